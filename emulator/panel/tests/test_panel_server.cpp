// The panel's server without a browser: what it serves, whom it refuses,
// the inputs it takes, the bound on event streams and its shutdown. Requests
// are written by hand on a socket so that every header is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server.h"

namespace tavrel::emu::panel {
namespace {

using Clock = std::chrono::steady_clock;

// The static local loads the ELF on the first call and reuses it after, so the fixture's server
// and the servers built by the last tests share one ElfImage that lives until the program exits.
const ElfImage &image() {
  static const ElfImage img = ElfImage::load(TAVREL_FIRMWARE_ELF);
  return img;
}

// Port 0 lets the kernel pick a free port, so callers must ask the started server for the real
// one. A text that does not parse is recorded with EXPECT, as ASSERT cannot be used in a function
// that returns a value, and a default address is returned.
ServeAddress loopbackAnyPort() {
  std::string error;
  const std::optional<ServeAddress> a = parseListenAddress("127.0.0.1:0", error);
  EXPECT_TRUE(a) << error;
  return a.value_or(ServeAddress{});
}

// One TCP connection to the server.
class Conn {
 public:
  // A failed connect is kept in connected_ and not asserted, because the shutdown test needs a
  // connection that is refused.
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The limit applies to each recv by itself: a silent server makes recv return -1 after 5 s
    // instead of hanging the test, and a piece that arrives starts the wait afresh.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~Conn() { close(); }
  // May be called more than once. Setting fd_ to -1 keeps the destructor from closing the same
  // number again, which by then could belong to another connection. Tests call it early to play a
  // peer that goes away.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error, where SIGPIPE
  // would end the whole test program. A partial write counts as failure too.
  bool send(const std::string &s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `until` appears in what came, the peer closes or 5 s pass.
  std::string readUntil(const std::string &until) {
    char b[4096];
    // The buffer is searched before the first recv, so text that came with an earlier read is
    // found without waiting. The result is all that was received since connecting, not just the
    // new part.
    while (got_.find(until) == std::string::npos) {
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        // Zero is an orderly close by the peer. A time-out or a reset gives -1 and leaves the flag
        // false.
        closedByPeer_ = n == 0;
        break;
      }
      got_.append(b, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // One more piece of what the peer sends (or the close).
  std::string readMore() {
    char b[4096];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n > 0) got_.append(b, static_cast<std::size_t>(n));
    // On a time-out the text comes back unchanged and the flag stays false, so a caller can simply
    // loop and try again.
    closedByPeer_ = n == 0;
    return got_;
  }
  bool closedByPeer() const { return closedByPeer_; }
  // Whether the peer has sent something (or closed) that is not read yet.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    // The zero time-out makes this a check that does not wait. A close counts as readable because
    // a recv would return at once.
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
  std::string got_;
};

// A status of 0 means that no HTTP/1.1 status line was received, for example after a time-out, so
// it fails a comparison with a real status.
struct Reply {
  int status = 0;
  std::string head, body;
  // A plain, case-sensitive search in the head. A prefix is enough: "Content-Type: text/html" also
  // matches when a charset follows it.
  bool has(const std::string &header) const { return head.find(header) != std::string::npos; }
};

Reply parse(const std::string &raw) {
  Reply r;
  // Without a blank line, end is npos: substr then takes the whole text as the head and the body
  // stays empty.
  const auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so atoi starts at the code: "HTTP/1.1 404 Not Found" gives
  // 404. rfind with position 0 matches at the very start and nowhere else.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

// One request on a fresh connection that the server is asked to close.
Reply request(int port, const std::string &method, const std::string &path,
              const std::vector<std::string> &headers, const std::string &body = "") {
  Conn c(port);
  // No Host header is added here. Callers pass it in headers, which lets the tests leave it out or
  // send a wrong one.
  std::string req = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
  for (const auto &h : headers) req += h + "\r\n";
  // A POST gets a length even when its body is empty; other methods get one when there is a body
  // to measure.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  // Four line ends in a row are not expected in a reply, so the read runs on until the server
  // closes and the body is complete. If the server kept the connection open, this would last until
  // the receive time-out.
  return parse(c.readUntil("\r\n\r\n\r\n\r\n"));  // to the close
}

// One server and one board serve all the cases of this suite, so what a case leaves behind (a held
// button, a fault, an open stream) is seen by the next. Cases that press or set a fault therefore
// undo it before they end.
class PanelServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<PanelServer>(image(), BoardOptions{}, loopbackAnyPort());
    server_->start();
  }
  // Destroying the server here matters for order: at program exit the static image, built later
  // than server_, would be destroyed before it.
  static void TearDownTestSuite() { server_.reset(); }
  static int port() { return server_->port(); }
  // The port has to be the real one, since the server answers 403 to a Host with another port or
  // with none.
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port()); }
  static Reply post(const std::string &body, const std::string &type = "application/json") {
    return request(port(), "POST", "/api/input", {host(), "Content-Type: " + type}, body);
  }
  // Reads the state over a fresh connection. A body that is not JSON makes parse throw, which
  // gtest reports as a failure of the running case.
  static nlohmann::json state() {
    return nlohmann::json::parse(request(port(), "GET", "/api/state", {host()}).body);
  }
  static std::unique_ptr<PanelServer> server_;
};
std::unique_ptr<PanelServer> PanelServerTest::server_;

TEST_F(PanelServerTest, ServesItsOwnPageAndNothingElse) {
  struct Case {
    const char *path;
    int status;
    const char *type;
  };
  // The type is compared for the 200 rows alone, so the others leave it empty. /api/input gets 405
  // and not 404 because the path exists but does not take GET.
  for (const Case &c :
       {Case{"/", 200, "text/html"}, Case{"/index.html", 200, "text/html"},
        Case{"/panel.css", 200, "text/css"}, Case{"/panel.js", 200, "text/javascript"},
        Case{"/panel.js/", 404, ""}, Case{"/assets/panel.js", 404, ""},
        Case{"/../panel.js", 404, ""}, Case{"/etc/passwd", 404, ""},
        Case{"/%2e%2e/CMakeLists.txt", 404, ""}, Case{"/api/input", 405, ""}}) {
    const Reply r = request(port(), "GET", c.path, {host()});
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_TRUE(r.has(std::string("Content-Type: ") + c.type)) << c.path << "\n" << r.head;
      EXPECT_TRUE(r.has("Content-Security-Policy: default-src 'self'")) << c.path;
      EXPECT_TRUE(r.has("X-Content-Type-Options: nosniff")) << c.path;
      EXPECT_FALSE(r.body.empty());
    }
  }
  // An element id from the markup shows that the body is the panel's page and not some other HTML
  // with status 200.
  EXPECT_NE(request(port(), "GET", "/", {host()}).body.find("id=\"clk0-readout\""),
            std::string::npos);
}

TEST_F(PanelServerTest, RefusesAHostHeaderThatIsNotThisServer) {
  const std::string p = std::to_string(port());
  // A neighbouring port that is sure to differ from the real one: 40000 gives 40001, and 65535
  // falls back to 1 because 65536 is not a port.
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  for (const Case &c : {Case{{"Host: 127.0.0.1:" + p}, 200}, Case{{"Host: localhost:" + p}, 200},
                        Case{{"Host: LocalHost:" + p}, 200}, Case{{"Host: [::1]:" + p}, 200},
                        Case{{"Host: evil.example:" + p}, 403}, Case{{"Host: evil.example"}, 403},
                        Case{{"Host: 127.0.0.1:" + other}, 403}, Case{{"Host: 127.0.0.1"}, 403},
                        Case{{"Host: 127.0.0.2:" + p}, 403}, Case{{}, 400}}) {
    const std::string name = c.headers.empty() ? "(no Host)" : c.headers[0];
    EXPECT_EQ(request(port(), "GET", "/", c.headers).status, c.status) << name;
    if (c.status != 200) {
      // The same refusal must hold for the event stream and for inputs. The posted body and its
      // type are valid, so the Host header is the one reason left to refuse it.
      EXPECT_EQ(request(port(), "GET", "/events", c.headers).status, c.status) << name;
      auto h = c.headers;
      h.push_back("Content-Type: application/json");
      EXPECT_EQ(request(port(), "POST", "/api/input", h, R"({"input":"reset"})").status, c.status)
          << name;
    }
  }
}

TEST_F(PanelServerTest, RefusesAnotherOrigin) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string origin;
    int status;
  };
  // Scheme, host and port must all agree. An upper-case scheme is taken, but https, a longer host
  // that merely starts with the right text, and a trailing slash are refused. So is localhost with
  // the right port, while the request's Host says 127.0.0.1.
  for (const Case &c :
       {Case{"http://127.0.0.1:" + p, 200}, Case{"HTTP://127.0.0.1:" + p, 200},
        Case{"http://evil.example", 403}, Case{"null", 403}, Case{"http://localhost:" + p, 403},
        Case{"https://127.0.0.1:" + p, 403}, Case{"http://127.0.0.1:" + p + ".evil.example", 403},
        Case{"http://127.0.0.1:" + p + "/", 403}}) {
    const std::string origin = "Origin: " + c.origin;
    EXPECT_EQ(request(port(), "GET", "/", {host(), origin}).status, c.status) << origin;
    // The input is a release, so the rows that are accepted do not leave the shared board with its
    // button held.
    EXPECT_EQ(
        request(port(), "POST", "/api/input", {host(), origin, "Content-Type: application/json"},
                R"({"input":"button","pressed":false})")
            .status,
        c.status)
        << origin;
  }
}

TEST_F(PanelServerTest, RefusesBadAndOversizedInputsWithAReason) {
  struct Case {
    std::string body;
    std::string type;
    int status;
    const char *error;
  };
  // Valid JSON of 2074 bytes: 24 before the padding, 2048 of it and 2 after. Its size is thus the
  // one thing wrong with it.
  const std::string big = R"({"input":"reset","pad":")" + std::string(2048, 'x') + "\"}";
  for (const Case &c :
       {Case{"not json", "application/json", 400, "not JSON"},
        Case{R"({"input":"button","pressed":"yes"})", "application/json", 400, "'pressed'"},
        Case{R"({"input":"launch"})", "application/json", 400, "'input'"},
        Case{R"({"input":"reset"})", "text/plain", 415, "application/json"},
        Case{R"({"input":"reset"})", "application/x-www-form-urlencoded", 415, "application/json"},
        Case{big, "application/json", 413, "too large"},
        Case{R"({"input":"fault","fault":"sda-stuck","on":"yes"})", "application/json", 400,
             "'on'"}}) {
    const Reply r = post(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    // The last argument turns exceptions off: a reply that is not JSON becomes a discarded value,
    // and the ASSERT below then prints the body.
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_NE(j.value("error", "").find(c.error), std::string::npos) << r.body;
  }
  const Reply get =
      request(port(), "PUT", "/api/input", {host(), "Content-Type: application/json"}, "{}");
  EXPECT_GE(get.status, 400);
  // This holds only if earlier cases have released the button, as the board is shared.
  EXPECT_FALSE(state()["button"]["pressed"].get<bool>()) << "nothing refused reached the board";
}

TEST_F(PanelServerTest, AnInputReachesTheBoardBeforeItIsAnswered) {
  // The state is read right after the answer, with no pause. If the server answered before the
  // board took the input, the old state could show up here.
  Reply r = post(R"({"input":"button","pressed":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = nlohmann::json::parse(r.body);
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_GE(j["t"].get<double>(), 0.0);
  // The board publishes a snapshot after each input.
  EXPECT_TRUE(state()["button"]["pressed"].get<bool>());
  r = post(R"({"input":"button","pressed":false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(state()["button"]["pressed"].get<bool>());
  r = post(R"({"input":"fault","fault":"chip-absent","on":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(state()["chip"]["present"].get<bool>());
  // Switching the fault off again is needed as well as tested: later cases run on the same board.
  ASSERT_EQ(post(R"({"input":"fault","fault":"chip-absent","on":false})").status, 200);
  EXPECT_TRUE(state()["chip"]["present"].get<bool>());
}

TEST_F(PanelServerTest, StreamsSnapshotsWithEmulatedTimeGoingOn) {
  Conn c(port());
  c.send("GET /events HTTP/1.1\r\n" + host() + "\r\n\r\n");
  // What arrives with the head may already hold the first events, so the whole text is kept and
  // searched below.
  std::string got = c.readUntil("\r\n\r\n");
  const Reply head = parse(got);
  ASSERT_EQ(head.status, 200) << head.head;
  EXPECT_TRUE(head.has("Content-Type: text/event-stream"));
  EXPECT_FALSE(head.has("Content-Encoding")) << "an event stream is not compressed";
  // Three snapshots, in order.
  std::vector<nlohmann::json> events;
  std::size_t at = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (events.size() < 3 && Clock::now() < deadline) {
    const auto d = got.find("data: ", at);
    // When no "data: " is found, e becomes npos as well, so the one test below covers both an
    // event that has not begun and one that has not ended.
    const auto e = d == std::string::npos ? d : got.find("\n\n", d);
    if (e == std::string::npos) {
      // The returned text is the whole buffer, which only grows, so the offset in at stays valid.
      got = c.readMore();
      ASSERT_FALSE(c.closedByPeer());
      continue;
    }
    // The JSON lies between the 6 characters of "data: " and the blank line. With d = 100 and e =
    // 150, it is the 44 characters from 106 on.
    events.push_back(nlohmann::json::parse(got.substr(d + 6, e - d - 6)));
    at = e;
  }
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["v"], 1);
    // The sequence number must grow with each snapshot, while emulated time may stand still
    // between two of them but not go back.
    EXPECT_GT(events[i]["seq"].get<uint64_t>(), events[i - 1]["seq"].get<uint64_t>());
    EXPECT_GE(events[i]["t"].get<double>(), events[i - 1]["t"].get<double>());
  }
}

TEST_F(PanelServerTest, BoundsTheNumberOfEventStreams) {
  const auto open = [&](Conn &c) {
    c.send("GET /events HTTP/1.1\r\n" + host() + "\r\n\r\n");
    return parse(c.readUntil("\r\n\r\n")).status;
  };
  // Streams closed by earlier cases are let go once the server notices.
  for (const auto until = Clock::now() + std::chrono::seconds(3);
       server_->eventClients() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A leftover stream would take one of the eight places and make the counts below wrong, so the
  // case stops here if one remains.
  ASSERT_EQ(server_->eventClients(), 0u);
  // Held by pointer because a growing vector would copy the Conn objects and destroy the old ones,
  // and their destructor would close sockets still in use.
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<Conn>(port()));
    EXPECT_EQ(open(*streams.back()), 200) << "stream " << i + 1;
  }
  {
    // The block closes this connection before the checks that follow.
    Conn ninth(port());
    ASSERT_EQ(open(ninth), 503);
  }
  // The page still loads and inputs still work while the streams are full.
  EXPECT_EQ(request(port(), "GET", "/", {host()}).status, 200);
  EXPECT_EQ(post(R"({"input":"button","pressed":false})").status, 200);
  // A closed stream frees its place once the server notices.
  streams.front()->close();
  // Each round tries a new connection, as a refused one has had its 503. The loop ends at the
  // first 200 or after 3 s, and the last status is what gets checked.
  int status = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(3);
       Clock::now() < until && status != 200;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Conn again(port());
    status = open(again);
  }
  EXPECT_EQ(status, 200);
}

// Raw requests the server must refuse, or take, at once: each answered
// within half a second (no waiting for a time-out) with the status HTTP
// gives it. {H} stands for this server's Host header.
TEST_F(PanelServerTest, AnswersRawRequestsAsHttpSaysAtOnce) {
  struct Case {
    const char *name;
    std::string raw;
    int status;
    const char *header;  // must be in the answer's head ("" for none)
  };
  // A valid input of 34 bytes that changes nothing when the button is free. In the rows that use
  // it, the result depends on the method, path or headers and not on the body.
  const std::string press = R"({"input":"button","pressed":false})";
  const std::string len = "Content-Length: " + std::to_string(press.size()) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string close = "Connection: close\r\n";
  // Rows that expect 200, 405 or 415, and the bad stream query, ask for the close themselves; in
  // the rest the server has to decide it. When editing the \x escapes, mind that they swallow all
  // hex digits that follow: "\x01z" is fine, but "\x01a" would be one byte.
  const std::vector<Case> cases = {
      {"Host with byte 0xFF", "GET / HTTP/1.1\r\n{H}\xff\r\n\r\n", 400, ""},
      {"two Host headers", "GET / HTTP/1.1\r\n{H}\r\n{H}\r\n\r\n", 400, ""},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"two Content-Length",
       "POST /api/input HTTP/1.1\r\n{H}\r\n" + json + len + len + "\r\n" + press, 400, ""},
      {"Content-Length -1",
       "POST /api/input HTTP/1.1\r\n{H}\r\n" + json + "Content-Length: -1\r\n\r\n", 400, ""},
      {"Content-Length +5",
       "POST /api/input HTTP/1.1\r\n{H}\r\n" + json + "Content-Length: +5\r\n\r\n", 400, ""},
      {"POST without a length", "POST /api/input HTTP/1.1\r\n{H}\r\n" + json + "\r\n", 411, ""},
      {"chunked body",
       "POST /api/input HTTP/1.1\r\n{H}\r\n" + json +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       501, ""},
      {"application/jsonx",
       "POST /api/input HTTP/1.1\r\n{H}\r\nContent-Type: application/jsonx\r\n" + len + close +
           "\r\n" + press,
       415, ""},
      {"application/json with charset",
       "POST /api/input HTTP/1.1\r\n{H}\r\nContent-Type: application/json; charset=utf-8\r\n" +
           len + close + "\r\n" + press,
       200, ""},
      {"PUT", "PUT /api/input HTTP/1.1\r\n{H}\r\n" + json + len + close + "\r\n" + press, 405,
       "Allow: POST"},
      {"DELETE", "DELETE /api/input HTTP/1.1\r\n{H}\r\n" + close + "\r\n", 405, "Allow: POST"},
      {"PATCH", "PATCH /api/input HTTP/1.1\r\n{H}\r\n" + json + len + close + "\r\n" + press, 405,
       "Allow: POST"},
      {"OPTIONS", "OPTIONS /api/input HTTP/1.1\r\n{H}\r\n" + close + "\r\n", 405, "Allow: POST"},
      {"POST to the page", "POST / HTTP/1.1\r\n{H}\r\n" + json + len + close + "\r\n" + press, 405,
       "Allow: GET, HEAD"},
      {"GET of the input", "GET /api/input HTTP/1.1\r\n{H}\r\n" + close + "\r\n", 405,
       "Allow: POST"},
      {"HEAD of the page", "HEAD / HTTP/1.1\r\n{H}\r\n" + close + "\r\n", 200, "Content-Length: "},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n{H}\r\n\r\n", 505, ""},
      {"not HTTP", "GET / FTP/1.1\r\n{H}\r\n\r\n", 400, ""},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n{H}\r\n\r\n", 400, ""},
      {"bare LF line ends", "GET / HTTP/1.1\n{H}\n\n", 400, ""},
      {"folded header", "GET / HTTP/1.1\r\n{H}\r\nX-A: 1\r\n  2\r\n\r\n", 400, ""},
      {"space before colon", "GET / HTTP/1.1\r\n{H}\r\nX-A : 1\r\n\r\n", 400, ""},
      {"control byte in a value", "GET / HTTP/1.1\r\n{H}\r\nX-A: a\x01z\r\n\r\n", 400, ""},
      {"head over 8 KiB", "GET / HTTP/1.1\r\n{H}\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n",
       431, ""},
      {"target over 2 KiB", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n{H}\r\n\r\n", 414, ""},
      {"unknown Expect", "GET / HTTP/1.1\r\n{H}\r\nExpect: magic\r\n\r\n", 417, ""},
      {"bad stream query", "GET /events?client=a%20b HTTP/1.1\r\n{H}\r\n" + close + "\r\n", 400,
       ""},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 403, ""},
  };
  for (const Case &c : cases) {
    std::string raw = c.raw;
    // Replaces each {H}, so the row with two Host headers gets two. The loop ends because the
    // inserted text contains no {H}.
    for (auto at = raw.find("{H}"); at != std::string::npos; at = raw.find("{H}")) {
      raw.replace(at, 3, host());
    }
    Conn conn(port());
    // The clock starts after connecting, so it covers sending the request and getting the answer's
    // head.
    const auto t0 = Clock::now();
    ASSERT_TRUE(conn.send(raw)) << c.name;
    // Reading stops at the end of the head. Waiting for the close would add to the measured time,
    // and the body is not looked at.
    const Reply r = parse(conn.readUntil("\r\n\r\n"));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_LT(took, std::chrono::milliseconds(500)) << c.name;
    if (*c.header) {
      EXPECT_TRUE(r.has(c.header)) << c.name << "\n" << r.head;
    }
    // After a malformed request the server cannot tell where the next one begins, so it has to
    // announce the close. The 405 and 403 rows are not held to this.
    if (c.status >= 400 && c.status != 405 && c.status != 403) {
      EXPECT_TRUE(r.has("Connection: close")) << c.name << ": what follows is not trusted";
    }
  }
  // HEAD: the length of what GET gives, and no body.
  Conn head(port());
  head.send("HEAD /panel.css HTTP/1.1\r\n" + host() + "\r\nConnection: close\r\n\r\n");
  // Read to the close and not just to the blank line, so that a body sent by mistake would be
  // seen.
  const Reply h = parse(head.readUntil("\r\n\r\n\r\n\r\n"));
  EXPECT_TRUE(h.body.empty());
  EXPECT_TRUE(h.has("Content-Length: " +
                    std::to_string(request(port(), "GET", "/panel.css", {host()}).body.size())));
}

// Requests sent back to back on one connection are all answered, in order:
// a press, the state it made, a release, the state after.
TEST_F(PanelServerTest, AnswersPipelinedRequestsInOrder) {
  // Inside this case, post and state hide the fixture's helpers of the same names. These only
  // build the text of a request, so that several can go out in one send.
  const auto post = [&](bool pressed) {
    const std::string b = std::string(R"({"input":"button","client":"pipe","pressed":)") +
                          (pressed ? "true" : "false") + "}";
    return "POST /api/input HTTP/1.1\r\n" + host() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
           "\r\n\r\n" + b;
  };
  const std::string state = "GET /api/state HTTP/1.1\r\n" + host() + "\r\n\r\n";
  Conn c(port());
  // Only the last of the five requests asks for the close, which is what lets the read below
  // finish.
  ASSERT_TRUE(c.send(post(true) + state + post(false) + state + "GET /panel.css HTTP/1.1\r\n" +
                     host() + "\r\nConnection: close\r\n\r\n"));
  const std::string all = c.readUntil("\r\n\r\n\r\n\r\n");  // to the close
  std::vector<Reply> replies;
  for (std::size_t at = 0; at < all.size();) {
    const auto headEnd = all.find("\r\n\r\n", at);
    ASSERT_NE(headEnd, std::string::npos);
    // Only the head is passed to parse, because the text after it also holds the later replies.
    // The body is cut out below by its length.
    Reply r = parse(all.substr(at, headEnd + 4 - at));
    const auto cl = r.head.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos) << r.head;
    const std::size_t n = std::stoul(r.head.substr(cl + 16));
    r.body = all.substr(headEnd + 4, n);
    // The next reply starts right after this body. With headEnd at 150 and a length of 40, the
    // body is at 154 to 193 and the next head begins at 194.
    at = headEnd + 4 + n;
    replies.push_back(r);
  }
  ASSERT_EQ(replies.size(), 5u) << all;
  for (const Reply &r : replies) EXPECT_EQ(r.status, 200) << r.head;
  // Replies 0 and 2 answer the press and the release, so the states they made are in 1 and 3, and
  // the style sheet is in 4.
  const auto held = nlohmann::json::parse(replies[1].body);
  EXPECT_TRUE(held["button"]["pressed"].get<bool>());
  ASSERT_EQ(held["button"]["holders"].size(), 1u);
  EXPECT_EQ(held["button"]["holders"][0]["client"], "pipe");
  EXPECT_FALSE(nlohmann::json::parse(replies[3].body)["button"]["pressed"].get<bool>());
  EXPECT_TRUE(replies[4].has("Content-Type: text/css"));
}

// A head sent a byte at a time, or a body that stops short, is cut at its
// deadline (2 s) with 408; neither keeps the connection much longer.
TEST_F(PanelServerTest, CutsSlowHeadsAndBodiesAtTheirDeadlines) {
  const auto slowHead = [&] {
    Conn c(port());
    // At one byte per 300 ms this head of about 60 bytes would take some 18 s. About seven bytes
    // are out when the 2 s are up. A limit on the gap between bytes would not fire here, so the
    // deadline must cover the head as a whole.
    const std::string req = "GET / HTTP/1.1\r\n" + host() + "\r\nX-Slow: abcdefghij\r\n\r\n";
    const auto t0 = Clock::now();
    for (char ch : req) {
      // Sending stops once an answer is waiting: more bytes to a closed connection can cause a
      // reset, and that could throw away the unread 408.
      if (c.readable() || !c.send(std::string(1, ch))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Ends the loop if the server sets no deadline; the upper bound checked below then fails.
      if (Clock::now() - t0 > std::chrono::seconds(4)) break;
    }
    const Reply r = parse(c.readUntil("\r\n\r\n"));
    return std::make_pair(r.status, Clock::now() - t0);
  };
  const auto shortBody = [&] {
    Conn c(port());
    const auto t0 = Clock::now();
    // Promises 40 bytes and sends 8, so the server is left waiting for the other 32.
    c.send("POST /api/input HTTP/1.1\r\n" + host() +
           "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"input\"");
    const Reply r = parse(c.readUntil("\r\n\r\n"));
    return std::make_pair(r.status, Clock::now() - t0);
  };
  // Each thread writes its own pair, and both are read only after the joins, so no lock is needed.
  // Running side by side, the two waits take about 2 s and not 4.
  std::pair<int, Clock::duration> head, body;
  std::thread a([&] { head = slowHead(); });
  std::thread b([&] { body = shortBody(); });
  a.join();
  b.join();
  EXPECT_EQ(head.first, 408);
  // The lower bound shows that the 408 came from the deadline and not from an early refusal, with
  // 100 ms of slack for the clocks.
  EXPECT_GE(head.second, std::chrono::milliseconds(1900));
  EXPECT_LT(head.second, std::chrono::milliseconds(3000));
  EXPECT_EQ(body.first, 408);
  EXPECT_GE(body.second, std::chrono::milliseconds(1900));
  EXPECT_LT(body.second, std::chrono::milliseconds(3000));
}

// A stream's place is free as soon as its peer goes: a thousand pages
// opening and closing one after another are all served.
TEST_F(PanelServerTest, AClosedStreamFreesItsPlaceAtOnce) {
  int refused = 0;
  // Each connection closes at the end of its round and the next opens with no pause. With eight
  // places, closed streams that lingered would soon lead to a 503.
  for (int i = 0; i < 1000; ++i) {
    Conn c(port());
    c.send("GET /events HTTP/1.1\r\n" + host() + "\r\n\r\n");
    if (parse(c.readUntil("\r\n\r\n")).status != 200) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

// The button's lease: a press not renewed ends after the lease, one renewed
// stays; a client's press ends when its event stream closes; two clients
// hold it together.
TEST_F(PanelServerTest, APressIsHeldByItsClientForItsLease) {
  // The client name identifies the holder: press("quiet", true) posts
  // {"input":"button","client":"quiet","pressed":true}.
  const auto press = [&](const char *client, bool on) {
    return post(std::string(R"({"input":"button","client":")") + client + R"(","pressed":)" +
                (on ? "true" : "false") + "}")
        .status;
  };
  const auto pressed = [&] { return state()["button"]["pressed"].get<bool>(); };
  // Polls the state until the button is up and returns the time since t0. It gives up after 3 s,
  // so a button that stays down fails the upper bounds instead of hanging the case.
  const auto releasedAfter = [&](Clock::time_point t0) {
    while (pressed() && Clock::now() - t0 < std::chrono::seconds(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Clock::now() - t0;
  };
  ASSERT_EQ(press("quiet", true), 200);
  auto t0 = Clock::now();
  // Seven tenths of the lease is well inside it, yet leaves time for the state request to finish
  // before it ends.
  std::this_thread::sleep_for(kButtonLease * 7 / 10);
  EXPECT_TRUE(pressed()) << "released before its lease";
  const auto quiet = releasedAfter(t0);
  EXPECT_GE(quiet, kButtonLease);
  EXPECT_LT(quiet, kButtonLease + std::chrono::milliseconds(400)) << "the lease ran out";

  t0 = Clock::now();
  // Renewing every quarter of a lease for two whole leases: the first press alone would have run
  // out halfway, so the renewals are what keep the button down.
  while (Clock::now() - t0 < kButtonLease * 2) {
    ASSERT_EQ(press("renewing", true), 200);
    std::this_thread::sleep_for(kButtonLease / 4);
    EXPECT_TRUE(pressed()) << "a renewed press dropped";
  }
  // The second client presses before the first lets go, so there is no moment without a holder and
  // the button must stay down.
  ASSERT_EQ(press("other", true), 200);
  ASSERT_EQ(press("renewing", false), 200);
  EXPECT_TRUE(pressed()) << "another client still holds it";
  ASSERT_EQ(press("other", false), 200);
  EXPECT_FALSE(pressed());

  Conn stream(port());
  // The client in the query ties this stream to the presses posted under the same name.
  stream.send("GET /events?client=tab-1 HTTP/1.1\r\n" + host() + "\r\n\r\n");
  ASSERT_EQ(parse(stream.readUntil("\r\n\r\n")).status, 200);
  ASSERT_EQ(press("tab-1", true), 200);
  EXPECT_TRUE(pressed());
  t0 = Clock::now();
  stream.close();
  // Half a lease is too short for the press to have run out, so the release must come from the
  // closed stream.
  EXPECT_LT(releasedAfter(t0), kButtonLease / 2) << "the tab's stream closed, not its lease";
}

// A burst of posts from many connections is answered in full, and the
// inputs waiting together are merged into one.
TEST_F(PanelServerTest, MergesABurstOfInputsAndAnswersEveryPost) {
  // Atomic because 16 threads count at once; the totals are read after all of them have joined.
  std::atomic<int> ok{0}, merged{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Switches off a fault that no case here switches on, so hundreds of these posts leave the
        // board as it was.
        const Reply r = post(R"({"input":"fault","fault":"nack","on":false})");
        if (r.status == 200) ++ok;
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        // A reply without the field reads as 0. More than 1 means that this post was handled
        // together with others.
        if (j.is_object() && j.value("merged", 0) > 1) ++merged;
        (void)t;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(ok.load(), 16 * 25);
  // How many posts meet in the queue depends on timing, so one merged reply is enough, whereas all
  // 400 posts must get their 200.
  EXPECT_GT(merged.load(), 0) << "posts waiting together were merged";
}

TEST(PanelServerStop, EndsTheStreamsAndStopsListening) {
  // A server of its own, since stopping the shared one would break the fixture's cases.
  PanelServer server(image(), {}, loopbackAnyPort());
  server.start();
  const int port = server.port();
  Conn stream(port);
  stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_EQ(parse(stream.readUntil("\r\n\r\n")).status, 200);
  // Makes sure that stop() really has an open stream to end.
  ASSERT_EQ(server.eventClients(), 1u);
  const auto t0 = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  stream.readUntil("\r\n0\r\n\r\n");  // the stream's last chunk, then the close
  // Either sign will do: the close itself, or the zero-length chunk that ends a chunked body. If
  // the chunk is already in the buffer, the second readUntil returns at once.
  EXPECT_TRUE(stream.closedByPeer() ||
              stream.readUntil("\r\n0\r\n\r\n").find("\r\n0\r\n\r\n") != std::string::npos);
  Conn late(port);
  // A refused connect shows that the listening socket is gone, not just the streams.
  EXPECT_FALSE(late.connected());
  server.stop();  // again: nothing happens
}

TEST(PanelServerStart, AnAddressInUseIsAClearError) {
  PanelServer first(image(), {}, loopbackAnyPort());
  first.start();
  ServeAddress same = loopbackAnyPort();
  same.port = first.port();
  // Built outside the try block: the error is expected from start(), where the address is bound,
  // and not from the constructor.
  PanelServer second(image(), {}, same);
  try {
    second.start();
    FAIL() << "bound twice";
  } catch (const std::runtime_error &e) {
    // The message has to name the address and port, so that the user can see which one is taken.
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << e.what();
  }
}

// One row of the table. When ok is false, the fields after it are not read.
struct AddressCase {
  const char *text;
  bool ok;
  const char *host;
  int port;
  bool loopback;
};

class ServeAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServeAddresses, AreReadWithoutLookingNamesUp) {
  const AddressCase &c = GetParam();
  std::string error;
  const std::optional<ServeAddress> parsed = parseListenAddress(c.text, error);
  ASSERT_EQ(parsed.has_value(), c.ok) << c.text << ": " << error;
  if (!c.ok) {
    // A refusal must come with a reason for the user. The error text is also shown if a row that
    // should parse does not.
    EXPECT_FALSE(error.empty());
    return;
  }
  const ServeAddress &a = *parsed;
  // The host comes back ready to bind: "[::1]:9000" gives "::1" without its brackets, and
  // "localhost" gives 127.0.0.1.
  EXPECT_EQ(a.bindHost(), c.host);
  EXPECT_EQ(a.port, c.port);
  EXPECT_EQ(a.loopback(), c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServeAddresses,
    ::testing::Values(AddressCase{"127.0.0.1:8351", true, "127.0.0.1", 8351, true},
                      AddressCase{"localhost:8351", true, "127.0.0.1", 8351, true},
                      AddressCase{"127.1.2.3:0", true, "127.1.2.3", 0, true},
                      AddressCase{"[::1]:9000", true, "::1", 9000, true},
                      AddressCase{"0.0.0.0:8351", true, "0.0.0.0", 8351, false},
                      AddressCase{"192.168.1.5:8351", true, "192.168.1.5", 8351, false},
                      AddressCase{"[::]:8351", true, "::", 8351, false},
                      AddressCase{"8351", false, "", 0, false},
                      AddressCase{"127.0.0.1", false, "", 0, false},
                      AddressCase{"127.0.0.1:", false, "", 0, false},
                      AddressCase{"127.0.0.1:65536", false, "", 0, false},
                      AddressCase{"127.0.0.1:-1", false, "", 0, false},
                      AddressCase{"127.0.0.1:80x", false, "", 0, false},
                      AddressCase{"example.com:8351", false, "", 0, false},
                      AddressCase{"::1:8351", false, "", 0, false},
                      AddressCase{"[::1]8351", false, "", 0, false},
                      AddressCase{"[nope]:8351", false, "", 0, false},
                      AddressCase{":8351", false, "", 0, false}));

}  // namespace
}  // namespace tavrel::emu::panel
