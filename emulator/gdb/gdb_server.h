// The GDB remote server: one TCP listener, one debugger at a time, and the
// loop that runs the target between the debugger's requests.
//
// While the target is halted the loop waits for the debugger; while it
// runs, the loop runs it in slices and between two slices looks, without
// waiting, for an interrupt (Ctrl-C) or a new debugger. Nothing the
// debugger does or fails to do blocks the running target: the socket is
// non-blocking, what it sends is read into a bounded reader, what it does
// not read is held up to a bound and then the debugger is dropped. A
// debugger that goes away without a word is treated as one that detached:
// its break and watch points go, the target runs on. When the run ends
// (its time limit) the debugger is told the program exited; the server
// ends once the debugger leaves.
#ifndef TAVREL_EMU_GDB_GDB_SERVER_H
#define TAVREL_EMU_GDB_GDB_SERVER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "listen_address.h"
#include "rsp_packet.h"
#include "session.h"
#include "target.h"

namespace tavrel::emu::gdb {

struct ServerLimits {
  std::size_t maxPendingOutput = 256 * 1024;  // unread replies before the debugger is dropped
  std::size_t maxQueuedPackets = 16;          // packets sent while the target runs
};

class GdbServer {
 public:
  GdbServer(Target &target, ListenAddress address, ServerLimits limits = {});
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  // Binds and listens. Throws std::runtime_error naming the address.
  void listen();
  uint16_t port() const { return port_; }

  enum class End {
    Killed,   // the debugger killed the run
    Exited,   // the target's run ended (its time limit) or it stopped by itself unattended
    Stopped,  // `stopAsked` said so (a signal to the process)
  };
  struct Outcome {
    End end;
    StopReason last;  // what ended it
  };
  // Serves until the run ends. `log` gets one line per debugger event
  // (attached, detached, gone); it may be empty.
  // `stopAsked`, looked at between slices and while waiting, ends it early.
  Outcome serve(const std::function<void(const std::string &)> &log = {},
                const std::function<bool()> &stopAsked = {});

  // True while the target is halted by the debugger (for a front panel).
  bool halted() const { return halted_; }

 private:
  // Free: running without a debugger. Over: the run has ended and the
  // debugger was told; it may still ask '?' and then leaves (or kills).
  enum class Mode { Halted, Running, Stepping, Free, Over };
  void acceptOne();
  void dropClient(const char *why);
  bool readClient(bool wait, int timeoutMs);
  void onBytes(const char *data, std::size_t n);
  void handlePacket(const std::string &payload);
  void afterTheEnd(const std::string &payload);
  void send(const std::string &payload, bool binary = false);
  void sendRaw(const std::string &bytes);
  bool flush(bool wait);
  void stopped(const StopReason &why);
  void log(const std::string &line);

  Target &target_;
  ListenAddress address_;
  ServerLimits limits_;
  int listenFd_ = -1;
  int clientFd_ = -1;
  uint16_t port_ = 0;

  RspReader reader_;
  std::deque<std::string> queued_;  // packets that came while running
  std::string out_;                 // framed bytes not yet written
  std::string lastSent_;            // for a '-' in ack mode
  std::unique_ptr<Session> session_;
  Mode mode_ = Mode::Halted;
  bool halted_ = true;
  bool interruptRequested_ = false;
  bool ended_ = false;
  Outcome outcome_{End::Exited, {}};
  const std::function<void(const std::string &)> *log_ = nullptr;
};

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_GDB_SERVER_H
