// The virtual front panel: one emulated board run against the wall clock,
// shown by a page in a browser. One thread runs the board in 10 ms frames
// and publishes a snapshot every 40 ms (25/s, whatever arrives); one I/O
// thread (http_server.h) serves every connection and hands inputs to the
// board thread, which takes them between slices: inputs to the same thing
// (the button of one client, one fault, reset, ...) waiting together are
// merged into the last one, so the queue is bounded and a burst of posts
// costs the board one slice at most.
//
//   GET  /, /panel.css, /panel.js   the page (embedded in the binary)
//   GET  /events[?client=ID]        server-sent events, one snapshot each
//   GET  /api/state                 a snapshot taken for this request
//   POST /api/input                 one input (panel_json.h), JSON, at most 1 KiB
//
// The button is held by clients: it is down while at least one client holds
// it. A client's press is a lease of kButtonLease: the page renews it while
// the button is held, and it ends with a release, when the lease runs out,
// or when the client's last event stream (?client=ID) closes.
//
// Every request must name the server in its Host header (the bound address,
// localhost or 127.0.0.1 with the port) and carry no Origin but its own;
// anything else is refused with 403, so that no other page can drive the
// board through the user's browser.
#ifndef TAVREL_EMU_PANEL_SERVER_H
#define TAVREL_EMU_PANEL_SERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "board.h"
#include "elf.h"
#include "listen_address.h"

namespace tavrel::emu::panel {

// Where the panel listens: the one listen-address type of the tool
// (listen_address.h), parsed by its command line.
using ServeAddress = ListenAddress;

constexpr std::chrono::milliseconds kButtonLease{1000};

struct ServerLimits {
  std::size_t maxEventClients = 8;             // further /events requests get 503
  std::size_t maxBodyBytes = 1024;             // larger bodies get 413
  std::size_t maxConnections = 256;            // further connections get 503
  std::size_t maxQueuedInputs = 32;            // distinct inputs waiting; further ones get 503
  std::size_t maxHolders = 16;                 // clients holding the button at once
  std::chrono::milliseconds frame{10};         // board pacing
  std::chrono::milliseconds publishEvery{40};  // snapshots per second: 25
  std::chrono::milliseconds inputTimeout{2000};
  std::chrono::milliseconds lease = kButtonLease;
};

class PanelServer {
 public:
  PanelServer(const ElfImage &image, BoardOptions options, ServeAddress address,
              ServerLimits limits = {});
  ~PanelServer();
  PanelServer(const PanelServer &) = delete;
  PanelServer &operator=(const PanelServer &) = delete;

  // Binds and starts the board and the HTTP threads. Throws
  // std::runtime_error naming the address when it cannot bind.
  void start();
  // Ends the event streams, stops the HTTP and the board threads. Idempotent.
  void stop();

  int port() const;
  std::string url() const;  // http://HOST:PORT/
  std::size_t eventClients() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `tavrel-emu IMAGE --serve [ADDR:PORT]`: serves until SIGINT or SIGTERM.
// Exit status 0 after a clean stop, 2 when it cannot serve.
int servePanel(const ElfImage &image, BoardOptions options, const ServeAddress &address);

}  // namespace tavrel::emu::panel

#endif  // TAVREL_EMU_PANEL_SERVER_H
