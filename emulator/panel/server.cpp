#include "server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "panel_assets.h"
#include "panel_board.h"
#include "panel_json.h"

namespace tavrel::emu::panel {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Each event stream holds one HTTP worker for as long as it is open; the
// rest serve the page, the inputs and idle keep-alive connections.
constexpr std::size_t kSpareWorkers = 8;
constexpr time_t kKeepAliveSeconds = 2;
constexpr time_t kIoTimeoutSeconds = 5;
// Emulated time never trails the wall clock by more than this: a host too
// slow to keep up (or a paused process) makes the board run slower, not
// catch up in a burst.
constexpr auto kMaxCatchUp = std::chrono::milliseconds(100);
constexpr auto kLoadWindow = std::chrono::seconds(1);
constexpr auto kIdleComment = std::chrono::seconds(1);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string hostPort(const std::string &host, bool ipv6, int port) {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

uint64_t cyclesFrom(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns <= 0 ? 0u : static_cast<uint64_t>(ns) * (kCoreHz / 1000000u) / 1000u;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void reply(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response &res, int status, const std::string &why) {
  reply(res, status, {{"error", why}});
}

const char *statusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "no such page";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request line too long";
    default:
      return status >= 500 ? "server error" : "request refused";
  }
}

}  // namespace

bool parseServeAddress(const std::string &text, ServeAddress &out, std::string &error) {
  std::string host, port;
  bool ipv6 = false;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "'" + text + "' is not [IPv6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    ipv6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "'" + text + "' has no port (want ADDR:PORT, e.g. " + kDefaultServeAddress + ")";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    error = "port '" + port + "' is not a number from 0 to 65535";
    return false;
  }
  const long p = std::stol(port);
  if (p > 65535) {
    error = "port " + port + " is above 65535";
    return false;
  }
  ServeAddress a;
  a.port = static_cast<int>(p);
  a.ipv6 = ipv6;
  if (!ipv6 && lower(host) == "localhost") host = "127.0.0.1";
  if (ipv6) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      error = "'" + host + "' is not an IPv6 address";
      return false;
    }
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    char b[INET6_ADDRSTRLEN];
    a.host = inet_ntop(AF_INET6, &v6, b, sizeof b);
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1) {
      error = "'" + host + "' is not an IPv4 address or localhost (names are not looked up)";
      return false;
    }
    a.loopback = (ntohl(v4.s_addr) >> 24) == 127u;
    a.host = host;
  }
  out = a;
  return true;
}

struct PanelServer::Impl {
  struct Pending {
    PanelInput input;
    Clock::time_point received;
    bool done = false;
    int status = 0;
    std::string error;
    double appliedAt = 0;  // emulated seconds
    double latencyMs = 0;  // host time from the request to the pin
    double lagMs = 0;      // how far emulated time trailed the wall clock then
  };

  Impl(const ElfImage &image, BoardOptions options, ServeAddress a, ServerLimits l)
      : board(image, std::move(options)), address(std::move(a)), limits(l) {}

  PanelBoard board;
  ServeAddress address;
  ServerLimits limits;
  httplib::Server http;
  std::thread httpThread, boardThread;
  int boundPort = 0;
  std::vector<std::string> allowedHosts;

  std::mutex m;
  std::condition_variable inputCv, snapCv, doneCv;
  std::deque<std::shared_ptr<Pending>> queue;
  std::shared_ptr<const std::string> snapshot;
  uint64_t seq = 0;
  bool stopping = false;
  bool started = false;
  bool stopped = false;
  std::atomic<std::size_t> clients{0};

  // Board thread state.
  Clock::time_point anchorWall;
  uint64_t anchorCycle = 0;
  Clock::duration loadHost{};
  uint64_t loadCycles = 0;
  Clock::time_point loadSince;
  double load = -1;

  bool hostAllowed(const std::string &host) const {
    const std::string h = lower(host);
    return std::find(allowedHosts.begin(), allowedHosts.end(), h) != allowedHosts.end();
  }

  void routes();
  void boardLoop();
  void runToWall();
  void apply(Pending &p);
  void publish();
};

void PanelServer::Impl::routes() {
  http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    const std::string host = req.get_header_value("Host");
    if (!hostAllowed(host)) {
      refuse(res, 403, "Host '" + host + "' is not this server");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") &&
        lower(req.get_header_value("Origin")) != "http://" + lower(host)) {
      refuse(res, 403, "requests from another origin are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
          refuse(res, res.status, statusText(res.status));
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  for (std::size_t i = 0; i < assets::kCount; ++i) {
    const assets::Asset &a = assets::kAll[i];
    auto serve = [&a](const httplib::Request &, httplib::Response &res) {
      res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
    };
    http.Get(a.path, serve);
    if (std::string(a.path) == "/index.html") http.Get("/", serve);
  }

  http.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
    std::shared_ptr<const std::string> s;
    {
      std::lock_guard<std::mutex> lock(m);
      s = snapshot;
    }
    res.set_content(s ? *s : std::string("null"), "application/json");
  });

  http.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
    std::size_t c = clients.load();
    do {
      if (c >= limits.maxEventClients) {
        res.set_header("Retry-After", "5");
        refuse(res, 503, "too many panels open (" + std::to_string(limits.maxEventClients) + ")");
        return;
      }
    } while (!clients.compare_exchange_weak(c, c + 1));
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, last = uint64_t{0}](std::size_t, httplib::DataSink &sink) mutable {
          std::shared_ptr<const std::string> s;
          {
            std::unique_lock<std::mutex> lock(m);
            const bool fresh =
                snapCv.wait_for(lock, kIdleComment, [&] { return stopping || seq != last; });
            if (stopping) {
              lock.unlock();
              sink.done();
              return true;
            }
            if (!fresh || !snapshot) {
              lock.unlock();
              static const char kIdle[] = ": idle\n\n";
              return sink.write(kIdle, sizeof kIdle - 1);
            }
            s = snapshot;
            last = seq;
          }
          const std::string msg = "id: " + std::to_string(last) + "\ndata: " + *s + "\n\n";
          return sink.write(msg.data(), msg.size());
        },
        [this](bool) { --clients; });
  });

  http.Post("/api/input", [this](const httplib::Request &req, httplib::Response &res) {
    const std::string type = lower(req.get_header_value("Content-Type"));
    if (type.rfind("application/json", 0) != 0) {
      refuse(res, 415, "Content-Type must be application/json");
      return;
    }
    PanelInput in;
    std::string error;
    if (!parseInput(req.body, in, error)) {
      refuse(res, 400, error);
      return;
    }
    auto p = std::make_shared<Pending>();
    p->input = in;
    p->received = Clock::now();
    std::unique_lock<std::mutex> lock(m);
    if (stopping) {
      refuse(res, 503, "the panel is stopping");
      return;
    }
    queue.push_back(p);
    inputCv.notify_one();
    doneCv.wait_for(lock, limits.inputTimeout, [&] { return p->done || stopping; });
    if (!p->done) {
      refuse(res, 503,
             stopping ? "the panel is stopping" : "the board did not take the input in time");
      return;
    }
    if (p->status != 200) {
      refuse(res, p->status, p->error);
      return;
    }
    reply(res, 200,
          {{"ok", true}, {"t", p->appliedAt}, {"latencyMs", p->latencyMs}, {"lagMs", p->lagMs}});
  });
}

void PanelServer::Impl::runToWall() {
  const auto wall = Clock::now();
  uint64_t target = anchorCycle + cyclesFrom(wall - anchorWall);
  const uint64_t maxAhead = cyclesFrom(kMaxCatchUp);
  if (target > board.now() + maxAhead) {
    anchorCycle -= target - (board.now() + maxAhead);
    target = board.now() + maxAhead;
  }
  // Slices of one frame, so that an input waits for one slice at most.
  const uint64_t slice = cyclesFrom(limits.frame);
  while (board.now() < target) {
    const uint64_t before = board.now();
    const auto t0 = Clock::now();
    board.runUntil(std::min(target, before + slice));
    loadHost += Clock::now() - t0;
    loadCycles += board.now() - before;
    if (board.now() == before) break;  // stopped in a terminal state
    std::lock_guard<std::mutex> lock(m);
    if (!queue.empty() || stopping) break;
  }
  if (wall - loadSince >= kLoadWindow) {
    load = loadCycles > 0
               ? std::chrono::duration<double>(loadHost).count() / secondsFromCycles(loadCycles)
               : -1;
    loadHost = {};
    loadCycles = 0;
    loadSince = wall;
  }
}

void PanelServer::Impl::apply(Pending &p) {
  InputResult r;
  switch (p.input.kind) {
    case PanelInput::Kind::Button:
      board.setButton(p.input.on);
      break;
    case PanelInput::Kind::Reset:
      r = board.mcuReset();
      break;
    case PanelInput::Kind::PowerCycle:
      r = board.powerCycle();
      break;
    case PanelInput::Kind::Fault:
      switch (p.input.fault) {
        case PanelInput::Fault::ChipAbsent:
          r = board.setChipAbsent(p.input.on);
          break;
        case PanelInput::Fault::Nack:
          r = board.setNackFromNow(p.input.on);
          break;
        case PanelInput::Fault::SdaStuck:
          r = board.setSdaStuck(p.input.on);
          break;
      }
      break;
  }
  const auto now = Clock::now();
  p.status = r ? 501 : 200;
  p.error = r ? *r : std::string();
  p.appliedAt = secondsFromCycles(board.now());
  p.latencyMs = ms(now - p.received);
  const uint64_t wallCycle = anchorCycle + cyclesFrom(now - anchorWall);
  p.lagMs = wallCycle > board.now() ? 1000.0 * secondsFromCycles(wallCycle - board.now()) : 0.0;
}

void PanelServer::Impl::publish() {
  auto text =
      std::make_shared<const std::string>(snapshotJson(board.snapshot(), seq + 1, load).dump());
  {
    std::lock_guard<std::mutex> lock(m);
    snapshot = std::move(text);
    ++seq;
  }
  snapCv.notify_all();
}

void PanelServer::Impl::boardLoop() {
  anchorWall = loadSince = Clock::now();
  anchorCycle = board.now();
  auto nextFrame = anchorWall + limits.frame;
  auto nextPublish = anchorWall;
  for (;;) {
    runToWall();
    std::deque<std::shared_ptr<Pending>> batch;
    {
      std::lock_guard<std::mutex> lock(m);
      if (stopping) break;
      batch.swap(queue);
    }
    for (auto &p : batch) apply(*p);
    const auto now = Clock::now();
    if (!batch.empty() || now >= nextPublish) {
      publish();
      nextPublish += limits.publishEvery;  // on the frame grid, not drifting by a frame each time
      if (nextPublish <= now) nextPublish = now + limits.publishEvery;
    }
    std::unique_lock<std::mutex> lock(m);
    for (auto &p : batch) p->done = true;
    if (!batch.empty()) doneCv.notify_all();
    inputCv.wait_until(lock, nextFrame, [&] { return stopping || !queue.empty(); });
    const auto after = Clock::now();
    while (nextFrame <= after) nextFrame += limits.frame;
  }
  std::lock_guard<std::mutex> lock(m);
  queue.clear();
  doneCv.notify_all();
}

PanelServer::PanelServer(const ElfImage &image, BoardOptions options, ServeAddress address,
                         ServerLimits limits)
    : impl_(std::make_unique<Impl>(image, std::move(options), std::move(address), limits)) {}

PanelServer::~PanelServer() { stop(); }

void PanelServer::start() {
  Impl &s = *impl_;
  if (s.started) return;
  const std::size_t workers = s.limits.maxEventClients + kSpareWorkers;
  s.http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server share (and take the requests of) this port.
  s.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void *>(&yes), sizeof yes);
  });
  // Small writes (events, short answers) go out at once, not after the
  // peer's delayed ACK.
  s.http.set_tcp_nodelay(true);
  s.http.set_payload_max_length(s.limits.maxBodyBytes);
  s.http.set_keep_alive_timeout(kKeepAliveSeconds);
  s.http.set_read_timeout(kIoTimeoutSeconds);
  s.http.set_write_timeout(kIoTimeoutSeconds);
  s.http.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src "
       "'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });
  s.routes();
  const std::string where = hostPort(s.address.host, s.address.ipv6, s.address.port);
  if (s.address.port == 0) {
    s.boundPort = s.http.bind_to_any_port(s.address.host);
  } else {
    s.boundPort = s.http.bind_to_port(s.address.host, s.address.port) ? s.address.port : -1;
  }
  if (s.boundPort <= 0) {
    throw std::runtime_error("cannot listen on " + where +
                             " (in use, or not an address of this machine)");
  }
  const std::string p = std::to_string(s.boundPort);
  s.allowedHosts = {lower(hostPort(s.address.host, s.address.ipv6, s.boundPort)), "localhost:" + p,
                    "127.0.0.1:" + p, "[::1]:" + p};
  if (s.boundPort == 80) {
    s.allowedHosts.insert(s.allowedHosts.end(),
                          {lower(s.address.ipv6 ? "[" + s.address.host + "]" : s.address.host),
                           "localhost", "127.0.0.1", "[::1]"});
  }
  s.started = true;
  s.publish();
  s.boardThread = std::thread([&s] { s.boardLoop(); });
  s.httpThread = std::thread([&s] { s.http.listen_after_bind(); });
  // stop() must find the server listening, or listen would start after it.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!s.http.is_running() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PanelServer::stop() {
  Impl &s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.stopping = true;
  }
  s.snapCv.notify_all();
  s.inputCv.notify_all();
  s.doneCv.notify_all();
  s.http.stop();
  if (s.httpThread.joinable()) s.httpThread.join();
  if (s.boardThread.joinable()) s.boardThread.join();
}

int PanelServer::port() const { return impl_->boundPort; }

std::string PanelServer::url() const {
  const ServeAddress &a = impl_->address;
  const bool any = a.host == "0.0.0.0" || a.host == "::";
  return "http://" +
         (any ? std::string("127.0.0.1:") + std::to_string(impl_->boundPort)
              : hostPort(a.host, a.ipv6, impl_->boundPort)) +
         "/";
}

std::size_t PanelServer::eventClients() const { return impl_->clients.load(); }

int servePanel(const ElfImage &image, BoardOptions options, const std::string &addrPort) {
  ServeAddress address;
  std::string error;
  if (!parseServeAddress(addrPort, address, error)) {
    std::fprintf(stderr, "tavrel-emu: --serve: %s\n", error.c_str());
    return 2;
  }
  // The signals are taken by this thread alone (sigwait), never by the
  // server's threads, which inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  PanelServer server(image, std::move(options), address);
  try {
    server.start();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tavrel-emu: --serve: %s\n", e.what());
    return 2;
  }
  if (!address.loopback) {
    std::fprintf(
        stderr,
        "tavrel-emu: warning: the front panel listens on %s, not on loopback: anyone who can reach "
        "this machine can drive the board\n",
        hostPort(address.host, address.ipv6, server.port()).c_str());
  }
  std::printf("tavrel-emu: front panel at %s (Ctrl-C stops)\n", server.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("tavrel-emu: %s, stopping\n", sig == SIGINT ? "interrupted" : "terminated");
  server.stop();
  std::printf("tavrel-emu: stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace tavrel::emu::panel
