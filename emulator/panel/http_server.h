// A small HTTP/1.1 server for the front panel: one I/O thread over
// non-blocking sockets (poll), so that a connection costs a few buffers and
// never a thread. A slow or idle client cannot hold anything another client
// needs: every phase of a request has a deadline, every buffer a bound, and
// event streams are plain connections the I/O thread writes to.
//
// It serves what the panel needs and refuses the rest plainly:
//   - request line and headers strictly parsed (CRLF, tokens, no obs-fold,
//     no control bytes); Host required once, printable ASCII only;
//     Content-Length at most once and digits only; no Transfer-Encoding (501);
//     POST needs a length (411); bodies above the bound are 413 at once;
//   - keep-alive and pipelining: requests on one connection are answered in
//     order; the next is read only after the previous one is answered;
//   - deadlines: `idle` for a connection between requests, `header` from the
//     first byte of a request to its blank line, `body` for the body (408
//     then close), `write` for a peer that stops reading (close);
//   - a handler answers at once, defers its answer (reply() from any
//     thread; 503 after `deferred`), or turns the connection into a stream
//     (chunked; broadcast() from any thread; a stream that does not read
//     misses events instead of growing a backlog).
// Errors are answered as JSON {"error": "..."}.
#ifndef TAVREL_EMU_PANEL_HTTP_SERVER_H
#define TAVREL_EMU_PANEL_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::emu::panel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent (methods are case-sensitive)
  std::string target;  // origin form: path and query
  std::string path;    // before '?'
  std::string query;   // after '?', not decoded
  int minorVersion = 1;
  HeaderList headers;  // names lower-case, in the order sent
  std::string body;
  // The value of the header `lowerName` (its first), or nullptr.
  const std::string *header(const std::string &lowerName) const;
};

struct HttpResponse {
  int status = 200;
  std::string type;  // Content-Type; empty: none
  std::string body;
  HeaderList headers;  // beyond Content-Type, Content-Length and the defaults
  bool close = false;  // close the connection after this answer
};

// JSON {"error": why} with `status`.
HttpResponse errorResponse(int status, const std::string &why);
const char *reasonPhrase(int status);

struct HttpLimits {
  std::size_t maxConnections = 256;  // further ones get 503 and are closed
  std::size_t maxStreams = 8;        // further stream requests get 503 with Retry-After
  std::size_t maxHeaderBytes = 8192;
  std::size_t maxHeaders = 64;
  std::size_t maxTargetBytes = 2048;
  std::size_t maxBodyBytes = 1024;
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds header{2000};
  std::chrono::milliseconds body{2000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds deferred{2500};
  std::size_t maxPendingReply = 256 * 1024;  // unread answers before it stops reading requests
  std::size_t maxStreamBacklog = 64 * 1024;  // unread stream bytes beyond which events are skipped
};

class HttpServer {
 public:
  using RequestId = uint64_t;  // unique for the server's life; a stream keeps its request's
  enum class Action { Reply, Defer, Stream };

  struct Handler {
    virtual ~Handler() = default;
    // Called on the I/O thread for each well-formed request. Reply: `res`
    // goes out now. Defer: reply(id, ...) later. Stream: `res` gives status,
    // type and headers; its body is the stream's first data (when empty:
    // the latest broadcast, so that a new stream starts with it and gets
    // each later one once).
    virtual Action onRequest(RequestId id, const HttpRequest &req, HttpResponse &res) = 0;
    // On the I/O thread when a stream ends (the peer went, or stop()).
    virtual void onStreamEnd(RequestId) {}
  };

  HttpServer(Handler &handler, HttpLimits limits, HeaderList defaultHeaders);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Binds and listens (SO_REUSEADDR only). Returns the bound port; throws
  // std::runtime_error naming the address when it cannot.
  int bind(const std::string &host, bool ipv6, int port);
  void start();  // the I/O thread
  // Ends every stream (its last chunk), answers nothing more, closes all
  // connections and joins the I/O thread. Idempotent.
  void stop();

  // Thread-safe. The answer to a deferred request; ignored when that
  // request is gone (its peer left, or the `deferred` deadline answered it).
  void reply(RequestId id, HttpResponse res);
  // Thread-safe. `data` to every stream (one chunk each).
  void broadcast(std::string data);

  std::size_t streams() const { return streams_.load(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> streams_{0}, connections_{0};
};

}  // namespace tavrel::emu::panel

#endif  // TAVREL_EMU_PANEL_HTTP_SERVER_H
