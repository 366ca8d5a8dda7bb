/*
 * Serves HTTP/1.0 and 1.1 from one I/O thread that polls the listening socket, a wake-up
 * descriptor and the connections. Bytes read go into a connection's input buffer, are parsed into
 * requests and handed to the handler, which answers at once, defers the answer or opens an event
 * stream; output is buffered and written as the peer takes it. Connection state belongs to the I/O
 * thread alone. Other threads hand in deferred answers and broadcasts through queues under a
 * mutex, then wake the loop. bind() must come before start(), and stop() joins the thread.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace tavrel::emu::panel {
namespace {

using Clock = std::chrono::steady_clock;
// How long a connection whose sending side is shut down waits for the peer to finish before it is
// closed anyway.
constexpr auto kLinger = std::chrono::milliseconds(1000);

bool isTchar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string lower(std::string s) {
  // The cast matters: tolower() is undefined for a negative char, which a byte above 0x7F can be.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string hex(std::size_t n) {
  char b[20];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

// Whether the comma-separated list `value` holds the token `want`.
bool hasToken(const std::string &value, const char *want) {
  // `want` must be lower case, since only the items are lowered. For "keep-alive, Close" and
  // "close", the first item ends at 10, the second starts at 11 and is trimmed and lowered to a
  // match. Without a further comma the item ends at the value's size, and the next `at` lies past
  // it, which ends the loop.
  std::size_t at = 0;
  while (at <= value.size()) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    std::string item = value.substr(at, comma - at);
    const auto b = item.find_first_not_of(" \t");
    const auto e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? std::string() : lower(item.substr(b, e - b + 1));
    if (item == want) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace

// Finds the first field of that name, or null. parseHead() stores names in lower case, so a name
// with capitals never matches. The pointer is into `headers` and lasts only while that list is
// unchanged.
const std::string *HttpRequest::header(const std::string &lowerName) const {
  for (const auto &h : headers) {
    if (h.first == lowerName) return &h.second;
  }
  return nullptr;
}

const char *reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

HttpResponse errorResponse(int status, const std::string &why) {
  HttpResponse r;
  r.status = status;
  r.type = "application/json";
  // `why` can quote bytes from the request or an exception's text. The replace handler substitutes
  // invalid UTF-8, where the default one would throw in the middle of answering an error.
  r.body = nlohmann::json({{"error", why}})
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

struct HttpServer::Impl {
  // Reading takes requests from the input; Waiting holds one deferred request and takes no other;
  // Streaming sends chunks until the peer goes. An answer that ends the connection leads to
  // Closing until the output is written, then to Draining until the peer finishes or kLinger
  // passes.
  enum class State { Reading, Waiting, Streaming, Closing, Draining };
  struct Conn {
    int fd = -1;
    State state = State::Reading;
    std::string in;
    std::string out;
    // Bytes of `out` before this offset are already sent; pending() counts the rest.
    std::size_t outAt = 0;
    // The request being read: its head, once complete, and how much body.
    bool haveHead = false;
    HttpRequest req;
    std::size_t bodyNeed = 0;
    bool closeAfter = false;
    bool headOnly = false;    // HEAD: the answer without its body
    RequestId waiting = 0;    // Waiting: the request whose answer is awaited
    RequestId stream = 0;     // Streaming: the request that opened it
    Clock::time_point since;  // start of the current phase (deadlines)
    Clock::time_point lastWrite;
    // The peer has ended its sending side. It may still be reading, so an answer that is due is
    // still sent.
    bool peerClosed = false;
    std::size_t pending() const { return out.size() - outAt; }
  };

  Impl(HttpServer &o, Handler &h, HttpLimits l, HeaderList d)
      : owner(o), handler(h), limits(l), defaults(std::move(d)) {}

  HttpServer &owner;
  Handler &handler;
  HttpLimits limits;
  HeaderList defaults;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread thread;
  bool started = false, stopped = false;
  // Raised before each use, so the first id is 1 and 0 means none. Ids are not reused, so a late
  // reply to a request that timed out cannot reach a later request on the same connection.
  RequestId nextId = 0;
  std::map<int, Conn> conns;  // by fd
  std::string lastBroadcast;  // what a new stream starts with

  std::mutex m;  // guards what other threads hand in
  std::deque<std::pair<RequestId, HttpResponse>> replies;
  std::deque<std::string> broadcasts;
  bool stopping = false;

  // The eventfd adds up writes, so several wakes before the loop runs are cleared by one read.
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  std::string serialize(const HttpResponse &r, bool headOnly, bool close, bool stream) const {
    std::string s = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    if (!r.type.empty()) s += "Content-Type: " + r.type + "\r\n";
    if (stream) {
      s += "Transfer-Encoding: chunked\r\n";
    } else {
      // A HEAD answer states the size of the body it leaves out, so the length is taken from
      // r.body even when headOnly is set.
      s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    for (const auto &h : defaults) s += h.first + ": " + h.second + "\r\n";
    for (const auto &h : r.headers) s += h.first + ": " + h.second + "\r\n";
    if (close) s += "Connection: close\r\n";
    s += "\r\n";
    // A stream's body is left out here because it must be framed as a chunk; dispatch() sends it
    // after the head.
    if (!headOnly && !stream) s += r.body;
    return s;
  }

  // send() and chunk() run this before they append. With nothing pending, lastWrite may be long
  // past, and the write deadline would strike fresh output at once; with output pending, it must
  // stay, or a peer that reads nothing would be kept alive by new data.
  static void touchOut(Conn &c) {
    if (c.pending() == 0) c.lastWrite = Clock::now();
  }

  // Queues an answer and clears the request it belongs to, so the connection is ready for the next
  // one. Nothing is written to the socket here. Input already buffered stays, and callers run
  // process() to take a request that waits in it.
  void send(Conn &c, const HttpResponse &r) {
    touchOut(c);
    const bool close = r.close || c.closeAfter || c.peerClosed;
    c.out += serialize(r, c.headOnly, close, false);
    c.headOnly = false;
    c.haveHead = false;
    c.req = HttpRequest{};
    c.bodyNeed = 0;
    c.closeAfter = false;
    c.state = close ? State::Closing : State::Reading;
    c.since = Clock::now();
  }

  // Refused before a handler saw it: answered and the connection closed
  // (what follows on it cannot be trusted to be a request).
  void refuse(Conn &c, int status, const std::string &why) {
    // The buffered rest is dropped so that it is not parsed as a request, and closeAfter makes
    // send() choose Closing.
    c.in.clear();
    c.closeAfter = true;
    send(c, errorResponse(status, why));
  }

  void closeConn(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    // Copied before the erase, which destroys the connection these come from.
    const bool wasStream = it->second.state == State::Streaming;
    const RequestId id = it->second.stream;
    ::close(fd);
    conns.erase(it);
    owner.connections_.store(conns.size());
    if (wasStream) {
      --owner.streams_;
      // Told last, when the connection has left the map and the counts. A loop over `conns` must
      // not call closeConn() on the entry it stands on, which is why callers collect descriptors
      // first.
      handler.onStreamEnd(id);
    }
  }

  // Parses the head at the start of c.in (complete: ends in CRLF CRLF at
  // `end`). False after refusing it.
  bool parseHead(Conn &c, std::size_t end) {
    // `end` is where the blank line's CRLF CRLF starts, so 4 more bytes go with the head and c.in
    // then starts with the body.
    const std::string head = c.in.substr(0, end);
    c.in.erase(0, end + 4);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= head.size();) {
      // "GET / HTTP/1.1\r\nHost: x" has 23 bytes: the first line ends at 14, the second runs from
      // 16 to 23, and `at` becomes 25, which stops the loop. An empty head still gives one empty
      // line, so lines[0] exists.
      const std::size_t e = std::min(head.find("\r\n", at), head.size());
      lines.push_back(head.substr(at, e - at));
      at = e + 2;
    }
    for (const std::string &l : lines) {
      // A lone CR or LF left inside a line could be a line end to another parser, which would then
      // see different fields.
      if (l.find('\n') != std::string::npos || l.find('\r') != std::string::npos) {
        refuse(c, 400, "lines must end in CR LF");
        return false;
      }
    }
    // Request line: METHOD SP TARGET SP HTTP/1.x
    const std::string &rl = lines[0];
    const auto sp1 = rl.find(' ');
    // With no first space the second search is skipped, as npos + 1 wraps to 0 and would search
    // from the start.
    const auto sp2 = sp1 == std::string::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || rl.find(' ', sp2 + 1) != std::string::npos || sp1 == 0) {
      refuse(c, 400, "the request line is not METHOD TARGET HTTP/1.1");
      return false;
    }
    HttpRequest &q = c.req;
    q = HttpRequest{};
    q.method = rl.substr(0, sp1);
    q.target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = rl.substr(sp2 + 1);
    if (!std::all_of(q.method.begin(), q.method.end(),
                     [](unsigned char ch) { return isTchar(ch); })) {
      refuse(c, 400, "the method is not a token");
      return false;
    }
    // The size is tested first, so the indexes 5 to 7 below are in range.
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !std::isdigit(version[5]) ||
        version[6] != '.' || !std::isdigit(version[7])) {
      refuse(c, 400, "the request line is not METHOD TARGET HTTP/1.1");
      return false;
    }
    // Tested after the shape, so "HTTP/2.0" gets 505 while a malformed version gets 400.
    if (version[5] != '1') {
      refuse(c, 505, "only HTTP/1.0 and HTTP/1.1 are served");
      return false;
    }
    q.minorVersion = version[7] - '0';
    if (q.target.size() > limits.maxTargetBytes) {
      refuse(c, 414,
             "the target is longer than " + std::to_string(limits.maxTargetBytes) + " bytes");
      return false;
    }
    if (q.target.empty() || q.target[0] != '/' ||
        !std::all_of(q.target.begin(), q.target.end(),
                     [](unsigned char ch) { return ch > 0x20 && ch < 0x7F; })) {
      refuse(c, 400, "the target must be a path starting with '/', in printable ASCII");
      return false;
    }
    const auto qm = q.target.find('?');
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a '?', substr() with npos takes
    // the whole target. Neither part is percent-decoded.
    q.path = q.target.substr(0, qm);
    q.query = qm == std::string::npos ? std::string() : q.target.substr(qm + 1);

    // The request line is not a field, hence the minus one.
    if (lines.size() - 1 > limits.maxHeaders) {
      refuse(c, 431, "more than " + std::to_string(limits.maxHeaders) + " header fields");
      return false;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string &l = lines[i];
      // A line that starts with a blank would continue the value before it, in the old folded
      // form.
      if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
        refuse(c, 400, "folded header lines are not accepted");
        return false;
      }
      const auto colon = l.find(':');
      // A blank before the colon is refused too, since a space or tab is not a token character.
      if (colon == std::string::npos || colon == 0 ||
          !std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](unsigned char ch) { return isTchar(ch); })) {
        refuse(c, 400, "header line " + std::to_string(i) + " is not NAME: VALUE");
        return false;
      }
      std::string value = l.substr(colon + 1);
      for (unsigned char ch : value) {
        // Tested before trimming, so a control byte at either end is caught as well; a tab is
        // allowed.
        if ((ch < 0x20 && ch != '\t') || ch == 0x7F) {
          refuse(c, 400, "a control byte in header '" + l.substr(0, colon) + "'");
          return false;
        }
      }
      const auto b = value.find_first_not_of(" \t");
      const auto e = value.find_last_not_of(" \t");
      value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
      // The lowered name is what header() and the counts below compare with.
      q.headers.emplace_back(lower(l.substr(0, colon)), std::move(value));
    }
    const auto count = [&](const char *name) {
      return std::count_if(q.headers.begin(), q.headers.end(),
                           [&](const auto &h) { return h.first == name; });
    };
    if (count("host") > 1) {
      refuse(c, 400, "more than one Host header");
      return false;
    }
    // HTTP/1.0 did not require Host, so a 1.0 request may come without it.
    if (count("host") == 0 && q.minorVersion == 1) {
      refuse(c, 400, "an HTTP/1.1 request needs a Host header");
      return false;
    }
    if (const std::string *h = q.header("host")) {
      if (h->empty() || !std::all_of(h->begin(), h->end(),
                                     [](unsigned char ch) { return ch > 0x20 && ch < 0x7F; })) {
        refuse(c, 400, "the Host header must be printable ASCII");
        return false;
      }
    }
    // Content-Length is the one way a body's end is found here. A chunked body would be left in
    // c.in and read as the next request.
    if (q.header("transfer-encoding") != nullptr) {
      refuse(c, 501, "Transfer-Encoding is not accepted; send Content-Length");
      return false;
    }
    const auto lengths = count("content-length");
    // Refused even when the values agree, so that the body has a single stated length.
    if (lengths > 1) {
      refuse(c, 400, "more than one Content-Length header");
      return false;
    }
    std::size_t length = 0;
    if (lengths == 1) {
      const std::string &v = *q.header("content-length");
      // At most 18 digits: 999999999999999999 fits in 64 bits, so stoull() below cannot throw for
      // range.
      if (v.empty() || v.size() > 18 ||
          !std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
        refuse(c, 400, "Content-Length '" + v + "' is not a number of bytes");
        return false;
      }
      length = std::stoull(v);
      // Refused on the stated length, before the body is waited for.
      if (length > limits.maxBodyBytes) {
        refuse(
            c, 413,
            "request body too large (at most " + std::to_string(limits.maxBodyBytes) + " bytes)");
        return false;
      }
    } else if (q.method == "POST" || q.method == "PUT" || q.method == "PATCH") {
      refuse(c, 411, "a " + q.method + " needs a Content-Length");
      return false;
    }
    if (const std::string *x = q.header("expect")) {
      if (lower(*x) != "100-continue") {
        refuse(c, 417, "only 'Expect: 100-continue' is understood");
        return false;
      }
      // Sent only while none of the body has come, as the client may be holding it back for this
      // line.
      if (length > 0 && c.in.empty()) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    const std::string *conn = q.header("connection");
    // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
    c.closeAfter = q.minorVersion == 0 ? !(conn && hasToken(*conn, "keep-alive"))
                                       : (conn && hasToken(*conn, "close"));
    c.headOnly = q.method == "HEAD";
    c.haveHead = true;
    c.bodyNeed = length;
    // The body deadline starts here, apart from the time the head took.
    c.since = Clock::now();
    return true;
  }

  // Takes the requests that c.in holds, one at a time, in order.
  void process(Conn &c) {
    // Stops when a request is deferred, a stream opens or the connection is to close. It also
    // stops when too much output is unread, so a peer that sends many requests without reading
    // answers cannot grow `out` with each of them.
    while (c.state == State::Reading && c.pending() <= limits.maxPendingReply) {
      if (!c.haveHead) {
        // Empty lines before a request are skipped.
        std::size_t skip = 0;
        while (skip + 1 < c.in.size() && c.in[skip] == '\r' && c.in[skip + 1] == '\n') skip += 2;
        if (skip > 0) {
          c.in.erase(0, skip);
          c.since = Clock::now();
        }
        const auto end = c.in.find("\r\n\r\n");
        const auto head = std::min(end, c.in.size());
        // Looks for a bare LF even before the head is complete. Input such as "GET / HTTP/1.1\n\n"
        // never holds CRLF CRLF and would otherwise sit until the header deadline.
        for (std::size_t i = c.in.find('\n'); i < head; i = c.in.find('\n', i + 1)) {
          if (i == 0 || c.in[i - 1] != '\r') {
            refuse(c, 400, "lines must end in CR LF");
            return;
          }
        }
        if (end == std::string::npos) {
          if (c.in.size() > limits.maxHeaderBytes) {
            const auto eol = c.in.find("\r\n");
            // With no line end yet, the excess is in the request line, so the answer is 414 rather
            // than 431.
            if (eol == std::string::npos && c.in.size() > limits.maxTargetBytes + 32) {
              refuse(c, 414, "the request line is too long");
            } else {
              refuse(c, 431,
                     "the request head is larger than " + std::to_string(limits.maxHeaderBytes) +
                         " bytes");
            }
          }
          return;
        }
        // A whole head can arrive before the incomplete case above is ever tested, so the limit is
        // applied again.
        if (end > limits.maxHeaderBytes) {
          refuse(c, 431,
                 "the request head is larger than " + std::to_string(limits.maxHeaderBytes) +
                     " bytes");
          return;
        }
        if (!parseHead(c, end)) return;
      }
      // haveHead stays set, so the next call resumes here without parsing the head again.
      if (c.in.size() < c.bodyNeed) return;
      c.req.body = c.in.substr(0, c.bodyNeed);
      c.in.erase(0, c.bodyNeed);
      dispatch(c);
    }
  }

  // Gives one complete request to the handler, on the I/O thread; a slow handler therefore holds
  // up every connection.
  void dispatch(Conn &c) {
    const RequestId id = ++nextId;
    HttpResponse res;
    Action a;
    try {
      a = handler.onRequest(id, c.req, res);
    } catch (const std::exception &e) {
      // An exception becomes a 500 answer; let through, it would leave the thread's function and
      // end the process.
      a = Action::Reply;
      res = errorResponse(500, std::string("server error: ") + e.what());
    }
    switch (a) {
      case Action::Reply:
        send(c, res);
        break;
      case Action::Defer:
        // Another thread may reply before this state is set. The reply is only queued, and
        // takeHandedIn() looks for the connection later on this same thread, so it is not missed.
        c.state = State::Waiting;
        c.waiting = id;
        c.since = Clock::now();
        break;
      case Action::Stream: {
        // Dead streams are looked for only at the limit, as the search makes a system call for
        // each stream.
        if (owner.streams_.load() >= limits.maxStreams) reapStreams();
        if (owner.streams_.load() >= limits.maxStreams) {
          // The handler has already accepted this stream, and closeConn() will not report its end
          // because the state never becomes Streaming.
          handler.onStreamEnd(id);
          HttpResponse busy = errorResponse(
              503, "too many event streams open (" + std::to_string(limits.maxStreams) + ")");
          busy.headers.emplace_back("Retry-After", "3");
          send(c, busy);
          break;
        }
        c.out += serialize(res, false, true, true);
        c.state = State::Streaming;
        c.stream = id;
        c.in.clear();
        ++owner.streams_;
        // A new stream gets the handler's body, or else the latest broadcast, so the page need not
        // wait for the next one.
        const std::string &first = res.body.empty() ? lastBroadcast : res.body;
        if (!first.empty()) chunk(c, first);
        break;
      }
    }
  }

  // Streams whose peer has gone but whose close poll has not reported yet
  // (a page reloaded: its old stream ends as its new one opens).
  void reapStreams() {
    std::vector<int> gone;
    for (auto &kv : conns) {
      if (kv.second.state != State::Streaming) continue;
      char b;
      // Peeking takes nothing from the socket and does not block: 0 means the peer closed, and
      // "would block" means it is still there.
      const ssize_t n = ::recv(kv.first, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        gone.push_back(kv.first);
      }
    }
    // Closed in a second pass because closeConn() erases from the map. The connection being
    // dispatched is not a stream yet, so it survives, and references to other map entries stay
    // valid.
    for (int fd : gone) closeConn(fd);
  }

  // One HTTP chunk: the size in hex, then the data, so 26 bytes start with "1a". `data` must not
  // be empty, because a chunk of size 0 ends the stream.
  void chunk(Conn &c, const std::string &data) {
    touchOut(c);
    c.out += hex(data.size()) + "\r\n" + data + "\r\n";
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // The listening socket does not block, so an error here normally means that no connection is
      // left to take.
      if (fd < 0) return;
      int yes = 1;
      // Small writes such as short events go out at once instead of waiting to be joined with
      // later ones.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (conns.size() >= limits.maxConnections) {
        const std::string busy =
            serialize(errorResponse(503, "too many connections (" +
                                             std::to_string(limits.maxConnections) + ")"),
                      false, true, false);
        // One attempt without a Conn: over the limit, the refusal is sent if the socket takes it,
        // and the close follows either way.
        [[maybe_unused]] const ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      Conn c;
      c.fd = fd;
      // The idle deadline runs from the accept, so a peer that connects and sends nothing is
      // dropped too.
      c.since = c.lastWrite = Clock::now();
      conns.emplace(fd, std::move(c));
      owner.connections_.store(conns.size());
    }
  }

  // Reads what is there. False when the connection is to be closed now.
  bool readFrom(Conn &c) {
    char b[4096];
    for (;;) {
      const std::size_t room = limits.maxHeaderBytes + limits.maxBodyBytes + 8;
      // Unread bytes stay in the socket's buffer, which in time slows the sender. The test comes
      // before each read, so c.in can pass `room` by less than one buffer of 4096 bytes.
      if (c.state != State::Streaming && c.in.size() >= room) return true;  // reads on later
      const ssize_t n = ::recv(c.fd, b, sizeof b, 0);
      if (n > 0) {
        if (c.state == State::Streaming || c.state == State::Closing ||
            c.state == State::Draining) {
          // Read and dropped, so that unread input does not keep waking poll.
          continue;  // ignored
        }
        const bool begins = c.in.empty() && !c.haveHead;
        c.in.append(b, static_cast<std::size_t>(n));
        if (begins) c.since = Clock::now();  // the header deadline runs from the first byte
        continue;
      }
      if (n == 0) {
        // The peer sends no more: what it sent is still answered (a
        // waiting request too, then the connection closes), but a stream
        // or a connection without a whole request ends now (service()).
        c.peerClosed = true;
        return true;
      }
      // An interrupted read counts as fine, since poll reports the remaining bytes again.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  // Writes what it can. False when the connection is to be closed now.
  bool writeTo(Conn &c) {
    while (c.pending() > 0) {
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
      // default ends the process.
      const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.pending(), MSG_NOSIGNAL);
      if (n > 0) {
        c.outAt += static_cast<std::size_t>(n);
        c.lastWrite = Clock::now();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      return false;
    }
    if (c.pending() == 0) {
      c.out.clear();
      c.outAt = 0;
      if (c.state == State::Closing) {
        // A lingering close: the peer may still be sending what was
        // refused; closing on unread bytes would reset the connection and
        // could destroy the answer before the peer reads it.
        ::shutdown(c.fd, SHUT_WR);
        c.state = State::Draining;
        c.since = Clock::now();
        c.in.clear();
      }
    } else if (c.outAt > 65536) {
      // The sent part is cut off only after 64 KiB, so the rest is not moved down after each
      // partial write.
      c.out.erase(0, c.outAt);
      c.outAt = 0;
    }
    return true;
  }

  // Deadlines. False when the connection is to be closed now.
  bool checkTime(Conn &c, Clock::time_point now) {
    // Measured from the last progress, not from the start: a slow peer that keeps reading is kept.
    if (c.pending() > 0 && now - c.lastWrite >= limits.write) return false;
    switch (c.state) {
      case State::Reading:
        // Until the answers are written only the write deadline counts; the peer is not blamed for
        // a request it has yet to send.
        if (c.pending() > 0) return true;
        // No request has begun, so there is nothing to answer and the connection closes silently.
        if (!c.haveHead && c.in.empty()) return now - c.since < limits.idle;
        if (!c.haveHead && now - c.since >= limits.header) {
          refuse(c, 408,
                 "the request head did not arrive within " + std::to_string(limits.header.count()) +
                     " ms");
        } else if (c.haveHead && now - c.since >= limits.body) {
          refuse(c, 408,
                 "the request body did not arrive within " + std::to_string(limits.body.count()) +
                     " ms");
        }
        return true;
      case State::Waiting:
        if (now - c.since >= limits.deferred) {
          // This leaves Waiting, so the real answer is dropped if it comes later. process() then
          // takes requests that queued up behind this one.
          send(c, errorResponse(503, "the board did not take the request in time"));
          process(c);
        }
        return true;
      case State::Draining:
        return now - c.since < kLinger;
      // Closing is bounded by the write deadline above; a stream with nothing pending may stay
      // open without limit.
      case State::Closing:
      case State::Streaming:
        return true;
    }
    return true;
  }

  // Must follow the same cases as checkTime(). A time too early here would make the loop spin, and
  // one too late would let a deadline pass unnoticed; max() means none.
  Clock::time_point nextDeadline(const Conn &c) const {
    Clock::time_point t = Clock::time_point::max();
    if (c.pending() > 0) t = c.lastWrite + limits.write;
    switch (c.state) {
      case State::Reading:
        if (c.pending() > 0) break;
        t = std::min(t, c.since + (!c.haveHead && c.in.empty() ? limits.idle
                                   : c.haveHead                ? limits.body
                                                               : limits.header));
        break;
      case State::Waiting:
        t = std::min(t, c.since + limits.deferred);
        break;
      case State::Draining:
        t = std::min(t, c.since + kLinger);
        break;
      default:
        break;
    }
    return t;
  }

  // One connection after poll. False when it is to be closed now.
  bool service(Conn &c, short revents, Clock::time_point now) {
    if (revents & POLLERR) return false;
    if (revents & (POLLIN | POLLRDHUP | POLLHUP)) {
      if (!readFrom(c)) return false;
      if (revents & (POLLRDHUP | POLLHUP)) c.peerClosed = true;
    }
    // Runs without new input too, as the state or the room for output may have changed since the
    // last pass.
    process(c);
    if (c.pending() > 0 && !writeTo(c)) return false;
    if (!checkTime(c, now)) return false;
    // checkTime() may just have queued a 408 or 503, which is sent now.
    if (c.pending() > 0 && !writeTo(c)) return false;
    // Answers that were held back until the peer read the earlier ones.
    if (c.state == State::Reading && !c.in.empty()) {
      // Once the output has drained, no event need come for requests already in c.in, so they are
      // taken up here.
      process(c);
      if (c.pending() > 0 && !writeTo(c)) return false;
    }
    // A Waiting connection is kept although the peer sends no more, since its answer is still to
    // come.
    if (c.peerClosed && c.pending() == 0 &&
        (c.state == State::Streaming || c.state == State::Reading || c.state == State::Draining)) {
      return false;
    }
    return true;
  }

  void takeHandedIn() {
    uint64_t count;
    // The counter is cleared before the queues are taken. The other way round, an item handed in
    // between the two would lose its wake and sit until some other event.
    [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
    std::deque<std::pair<RequestId, HttpResponse>> rs;
    std::deque<std::string> bs;
    {
      std::lock_guard<std::mutex> lock(m);
      // Swapped out so that the lock is not held below: process() can call the handler, and a
      // handler that calls reply() would lock the same mutex again.
      rs.swap(replies);
      bs.swap(broadcasts);
    }
    for (auto &r : rs) {
      for (auto &kv : conns) {
        Conn &c = kv.second;
        // A reply whose connection has closed or timed out matches nothing and is dropped.
        if (c.state == State::Waiting && c.waiting == r.first) {
          send(c, r.second);
          process(c);
          break;
        }
      }
    }
    if (!bs.empty()) lastBroadcast = bs.back();
    for (const std::string &b : bs) {
      for (auto &kv : conns) {
        Conn &c = kv.second;
        // A stream that is too far behind misses this broadcast instead of piling up old ones; it
        // gets later ones once it has caught up.
        if (c.state == State::Streaming && c.pending() <= limits.maxStreamBacklog) chunk(c, b);
      }
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (stopping) break;
      }
      fds.clear();
      fds.push_back({listenFd, POLLIN, 0});
      fds.push_back({wakeFd, POLLIN, 0});
      auto deadline = Clock::time_point::max();
      for (const auto &kv : conns) {
        const Conn &c = kv.second;
        short ev = 0;
        const bool full = c.state != State::Streaming &&
                          c.in.size() >= limits.maxHeaderBytes + limits.maxBodyBytes + 8;
        // poll reports readable input for as long as it lies unread, so asking about a full or
        // ended connection would make the loop spin.
        if (!full && !c.peerClosed) ev |= POLLIN | POLLRDHUP;
        if (c.pending() > 0) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        deadline = std::min(deadline, nextDeadline(c));
      }
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast cuts fractions off, so 2.7 ms becomes 2; adding 1 makes poll wake after the
        // deadline, not just before it. A deadline already past gives 0, and the wait is capped at
        // 60 s.
        timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
      }
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) takeHandedIn();
      if (fds[0].revents & POLLIN) acceptAll();
      const auto now = Clock::now();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        const int fd = fds[i].fd;
        // Looked up again, because a connection that was polled may have been closed since, as
        // reapStreams() does.
        auto it = conns.find(fd);
        if (it != conns.end() && !service(it->second, fds[i].revents, now)) closeConn(fd);
      }
      // Connections that the wake touched (new answers, stream data) write
      // at once rather than after the next poll.
      std::vector<int> gone;
      for (auto &kv : conns) {
        if (kv.second.pending() > 0 && !writeTo(kv.second)) gone.push_back(kv.first);
      }
      for (int fd : gone) closeConn(fd);
    }
    // Stop: every stream gets its last chunk, then everything closes.
    for (auto &kv : conns) {
      Conn &c = kv.second;
      if (c.state == State::Streaming) {
        // The zero-size chunk ends the stream properly for the peer. The write is tried once and
        // its result ignored, as the close follows.
        c.out += "0\r\n\r\n";
        writeTo(c);
      }
    }
    while (!conns.empty()) closeConn(conns.begin()->first);
  }
};

HttpServer::HttpServer(Handler &handler, HttpLimits limits, HeaderList defaultHeaders)
    : impl_(std::make_unique<Impl>(*this, handler, limits, std::move(defaultHeaders))) {}

HttpServer::~HttpServer() {
  // The thread must have ended before its descriptors are closed.
  stop();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  // Closed here and not in stop(), because a reply() or broadcast() that passed its check just
  // before stopping may still write to it.
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

// Opens the listening socket and returns its port. Port 0 lets the system choose one, so the
// returned value is the one to use. `host` must be a numeric address, since inet_pton() resolves
// no names; failures throw.
int HttpServer::bind(const std::string &host, bool ipv6, int port) {
  Impl &s = *impl_;
  const std::string where = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket for " + where);
  int yes = 1;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share (and
  // take the requests of) this port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool ok = false;
  if (ipv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ok = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ok = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    len = sizeof *a;
  }
  if (!ok || ::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + where +
                             " (in use, or not an address of this machine)");
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  const int bound = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  // acceptAll() accepts until it gets an error, and on a blocking socket that would hang the I/O
  // thread.
  setNonBlocking(fd);
  s.listenFd = fd;
  return bound;
}

void HttpServer::start() {
  Impl &s = *impl_;
  // Does nothing without a bound socket or on a second call. `started` is never cleared, so a
  // stopped server cannot be started again.
  if (s.started || s.listenFd < 0) return;
  // Made before the thread, which polls it from its first pass.
  s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wakeFd < 0) throw std::runtime_error("cannot make the server's wake-up descriptor");
  s.started = true;
  s.thread = std::thread([&s] { s.loop(); });
}

// Ends the loop and waits for it, during which open streams are reported as ended. It must not be
// called from a handler's callback: those run on the I/O thread, which would then join itself.
void HttpServer::stop() {
  Impl &s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.stopping = true;
  }
  s.wake();
  if (s.thread.joinable()) s.thread.join();
  ::close(s.listenFd);
  s.listenFd = -1;
}

void HttpServer::reply(RequestId id, HttpResponse res) {
  Impl &s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.m);
    // After stop() has begun the answer is dropped, as the loop will not take it.
    if (s.stopping) return;
    s.replies.emplace_back(id, std::move(res));
  }
  s.wake();
}

void HttpServer::broadcast(std::string data) {
  Impl &s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.stopping) return;
    // A backlog of broadcasts the I/O thread has not taken yet is only the
    // newest one: streams want the latest snapshot, not a queue of them.
    if (s.broadcasts.size() >= 4) s.broadcasts.pop_front();
    // At most four wait: with A, B, C and D queued, E drops A first.
    s.broadcasts.push_back(std::move(data));
  }
  s.wake();
}

}  // namespace tavrel::emu::panel
