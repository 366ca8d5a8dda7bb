/*
 * Serves the front panel over HTTP and runs the emulated board in step with the wall clock. Two
 * threads share the work: the HTTP side checks requests and puts them in an inbox guarded by `m`,
 * and the board thread, the only one to touch the board once started, empties the inbox, applies
 * the inputs, runs a stretch of emulated time and sends the answers and snapshots. Requests that
 * need the board are therefore deferred and answered later by id. start() binds the port before
 * either thread begins, and stop() ends the board thread before the HTTP server. servePanel()
 * wraps this for the command line and waits for a signal.
 */
#include "server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http_server.h"
#include "panel_assets.h"
#include "panel_board.h"
#include "panel_json.h"

namespace tavrel::emu::panel {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Emulated time never trails the wall clock by more than this: a host too
// slow to keep up (or a paused process) makes the board run slower, not
// catch up in a burst.
constexpr auto kMaxCatchUp = std::chrono::milliseconds(100);
// Least stretch of wall time over which `load` and `pace` are averaged.
constexpr auto kLoadWindow = std::chrono::seconds(1);

// Used to compare host names, origins and media types, which ignore case. The unsigned char
// parameter keeps tolower() defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The address as bound: localhost is 127.0.0.1.
ServeAddress bound(ServeAddress a) {
  a.host = a.bindHost();
  return a;
}

// Dividing kCoreHz first leaves a factor of 16, which keeps the product small: 1 ms is 1,000,000
// ns, times 16, over 1000, or 16,000 cycles. Zero and negative durations give 0.
uint64_t cyclesFrom(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns <= 0 ? 0u : static_cast<uint64_t>(ns) * (kCoreHz / 1000000u) / 1000u;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Members are built in the order declared, so board, address and limits exist before `http`.
// `http` receives *this while the members below it are still unbuilt, so no request may reach the
// handler before start().
struct PanelServer::Impl : HttpServer::Handler {
  using RequestId = HttpServer::RequestId;
  using Action = HttpServer::Action;

  // One input waiting for the board, with every request merged into it.
  struct Queued {
    // Names what the input acts on; inputs with the same key merge while they wait.
    std::string key;
    PanelInput input;
    std::vector<RequestId> waiting;
    // When the first of the merged requests came in. Later ones do not move it, so the reported
    // latency is that of the longest wait.
    Clock::time_point received;
  };
  // An answer held back until the whole batch has been applied and the button pin is settled.
  struct Answer {
    RequestId id;
    HttpResponse res;
  };

  Impl(const ElfImage &image, BoardOptions options, ServeAddress a, ServerLimits l)
      : board(image, std::move(options)),
        address(bound(std::move(a))),
        limits(l),
        http(*this, httpLimits(l), securityHeaders()) {}

  // Fields not set here keep the defaults of HttpLimits. The input timeout becomes the limit for
  // deferred requests, which are those the board thread answers.
  static HttpLimits httpLimits(const ServerLimits &l) {
    HttpLimits h;
    h.maxConnections = l.maxConnections;
    h.maxStreams = l.maxEventClients;
    h.maxBodyBytes = l.maxBodyBytes;
    h.deferred = l.inputTimeout;
    return h;
  }
  // The content policy allows scripts, styles and connections from this server alone, so inline
  // scripts or styles added to the page would be blocked. Images may also be data: URIs.
  static HeaderList securityHeaders() {
    return {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
         "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    };
  }

  PanelBoard board;
  ServeAddress address;
  ServerLimits limits;
  HttpServer http;
  std::thread boardThread;
  int boundPort = 0;
  // Lower-case Host values that are accepted. start() fills the list before the HTTP server runs
  // and nothing changes it afterwards, so it is read without a lock.
  std::vector<std::string> allowedHosts;
  bool started = false;
  bool stopped = false;

  // Handed from the I/O thread to the board thread.
  std::mutex m;
  std::condition_variable inboxCv;
  // Kept in order of arrival; merging into an entry does not move it.
  std::vector<Queued> inputs;
  std::vector<RequestId> stateQueries;
  struct CaptureQuery {
    RequestId id;
    bool vcd;
    uint64_t ns;
  };
  std::vector<CaptureQuery> captureQueries;
  std::vector<std::string> streamEnds;  // clients whose last stream closed
  bool stopping = false;

  // I/O thread only: the client of each open stream.
  std::map<RequestId, std::string> streamClient;

  // Board thread only.
  Clock::time_point anchorWall;
  // With anchorWall this fixes the line the board follows: at wall time w it should stand at
  // anchorCycle plus speed times (w - anchorWall). Whatever changes the speed or stops the clock
  // has to move both.
  uint64_t anchorCycle = 0;
  Clock::duration loadHost{};
  uint64_t loadCycles = 0;
  Clock::time_point loadSince;
  double load = -1;
  // Counts the snapshots made, including those for /api/state, so the ids seen on the event stream
  // can have gaps.
  uint64_t seq = 0;
  bool paused = false;
  double speed = 1;  // 0: as fast as the host can
  double pace = -1;  // emulated seconds per wall second over the last window
  std::map<std::string, Clock::time_point> holders;  // client -> end of its lease
  // Has the same clients as `holders`, but keeps the time of the first press while the lease is
  // renewed. The two maps must be erased together.
  std::map<std::string, double> holdingSince;        // client -> emulated seconds

  // Compares the whole value, port included. A page under another name that resolves to this
  // machine sends that name and is refused, and so is a missing header, which arrives here as an
  // empty string.
  bool hostAllowed(const std::string &host) const {
    const std::string h = lower(host);
    return std::find(allowedHosts.begin(), allowedHosts.end(), h) != allowedHosts.end();
  }

  Action onRequest(RequestId id, const HttpRequest &req, HttpResponse &res) override;
  void onStreamEnd(RequestId id) override;
  Action input(RequestId id, const HttpRequest &req, HttpResponse &res);

  void boardLoop();
  void runToWall(Clock::time_point publishAt);
  void apply(Queued &q, std::vector<Answer> &answers);
  void expireLeases(Clock::time_point now);
  void setPin();
  std::string snapshotText();
  HttpResponse captureResponse(const CaptureQuery &c);
};

// The capture as JSON for the page's strip, or as a VCD file.
HttpResponse PanelServer::Impl::captureResponse(const CaptureQuery &q) {
  const PinCapture c = board.capture(q.ns);
  HttpResponse res;
  if (!q.vcd) {
    json changes = json::array();
    // Each change is a compact [ns, signal, level] triple; `signal` indexes the `signals` list
    // below.
    for (const PinChange &p : c.changes) changes.push_back({p.ns, p.signal, p.level ? 1 : 0});
    json initial = json::array();
    for (bool b : c.initial) initial.push_back(b ? 1 : 0);
    res.type = "application/json";
    res.body = json({{"fromNs", c.fromNs},
                     {"untilNs", c.untilNs},
                     {"signals", {"SCL", "SDA", "BUTTON", "CLK0_ENABLED", "CLK1_ENABLED"}},
                     {"initial", initial},
                     {"changes", changes}})
                   .dump();
    return res;
  }
  // One VCD identifier per signal, in the order of kNames. PinChange::signal indexes this array
  // too, so the order must stay the same in all three.
  static const char kIds[] = {'!', '"', '#', '$', '%'};
  std::string v =
      "$comment Tavrel board pins, emulated time, from the front panel $end\n"
      "$timescale 1 ns $end\n$scope module board $end\n";
  for (int s = 0; s < PinCapture::kSignals; ++s) {
    v += std::string("$var wire 1 ") + kIds[s] + " " + PinCapture::kNames[s] + " $end\n";
  }
  // The $dumpvars block gives each signal its level at fromNs; without it a viewer would show
  // unknown levels up to the first change.
  v += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(c.fromNs) + "\n$dumpvars\n";
  for (int s = 0; s < PinCapture::kSignals; ++s) {
    v += std::string(c.initial[s] ? "1" : "0") + kIds[s] + "\n";
  }
  v += "$end\n";
  // A time line is written only when the time moves on. With fromNs 1000, changes at 1500 and 1500
  // and untilNs 2000, the file has #1000, #1500 followed by two changes, and #2000.
  uint64_t stamp = c.fromNs;
  for (const PinChange &p : c.changes) {
    if (p.ns != stamp) v += "#" + std::to_string(p.ns) + "\n";
    stamp = p.ns;
    v += std::string(p.level ? "1" : "0") + kIds[p.signal] + "\n";
  }
  // The closing time makes the last levels extend to the end of the capture and not stop at the
  // last change.
  if (c.untilNs > stamp) v += "#" + std::to_string(c.untilNs) + "\n";
  res.type = "text/plain; charset=us-ascii";
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"tavrel-panel.vcd\"");
  res.body = std::move(v);
  return res;
}

// Host and origin are checked before any path, so they cover the static pages as well as the API.
// Requests that need the board return Defer with their id in the inbox; the rest are answered
// here.
HttpServer::Action PanelServer::Impl::onRequest(RequestId id, const HttpRequest &req,
                                                HttpResponse &res) {
  const std::string *hostHeader = req.header("host");
  const std::string host = hostHeader ? *hostHeader : std::string();
  if (!hostAllowed(host)) {
    res = errorResponse(403, "Host '" + host + "' is not this server");
    return Action::Reply;
  }
  if (const std::string *origin = req.header("origin")) {
    if (lower(*origin) != "http://" + lower(host)) {
      res = errorResponse(403, "requests from another origin are refused");
      return Action::Reply;
    }
  }
  const bool get = req.method == "GET" || req.method == "HEAD";
  for (std::size_t i = 0; i < assets::kCount; ++i) {
    const assets::Asset &a = assets::kAll[i];
    if (req.path == a.path || (req.path == "/" && std::string(a.path) == "/index.html")) {
      if (!get) {
        res = errorResponse(405, req.method + " " + req.path + " is not served (GET only)");
        res.headers.emplace_back("Allow", "GET, HEAD");
        return Action::Reply;
      }
      res.type = a.type;
      res.body.assign(reinterpret_cast<const char *>(a.data), a.size);
      return Action::Reply;
    }
  }
  if (req.path == "/api/capture" || req.path == "/api/capture.vcd") {
    if (!get) {
      res = errorResponse(405, req.method + " " + req.path + " is not served (GET only)");
      res.headers.emplace_back("Allow", "GET, HEAD");
      return Action::Reply;
    }
    // ?ms=N (1..10000): the last N ms of emulated time.
    const std::string q = req.query;
    // Allows one to five digits after "ms=", so stoull() can neither throw nor overflow. 99999
    // gets through here and is refused by the range test.
    const bool digits =
        q.size() > 3 && q.size() <= 8 && q.rfind("ms=", 0) == 0 &&
        std::all_of(q.begin() + 3, q.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; });
    // 0 also stands for a malformed query, since the range test refuses both alike.
    const uint64_t n = digits ? std::stoull(q.substr(3)) : 0;
    if (n < 1 || n > PanelBoard::kCaptureSeconds * 1000) {
      res = errorResponse(400, "the query must be ms=N, N from 1 to " +
                                   std::to_string(PanelBoard::kCaptureSeconds * 1000));
      return Action::Reply;
    }
    std::lock_guard<std::mutex> lock(m);
    // The length is kept in nanoseconds: ms=250 becomes 250,000,000.
    captureQueries.push_back({id, req.path == "/api/capture.vcd", n * 1000000ull});
    inboxCv.notify_one();
    return Action::Defer;
  }
  if (req.path == "/api/state" || req.path == "/events") {
    if (!get) {
      res = errorResponse(405, req.method + " " + req.path + " is not served (GET only)");
      res.headers.emplace_back("Allow", "GET, HEAD");
      return Action::Reply;
    }
    if (req.path == "/api/state") {
      std::lock_guard<std::mutex> lock(m);
      stateQueries.push_back(id);
      inboxCv.notify_one();
      return Action::Defer;
    }
    // ?client=ID: the stream belongs to that client; its end ends the
    // client's hold on the button.
    std::string client;
    // A stream without a query is allowed and belongs to no client, so its end releases nothing.
    if (!req.query.empty()) {
      if (req.query.rfind("client=", 0) != 0 || !validClientId(req.query.substr(7))) {
        res = errorResponse(400, "the only query is client=ID (1 to 64 of A-Z a-z 0-9 - _)");
        return Action::Reply;
      }
      client = req.query.substr(7);
    }
    // HEAD opens no stream and has to leave before streamClient gets an entry, because only
    // onStreamEnd() removes entries.
    if (req.method == "HEAD") {
      res.type = "text/event-stream";
      return Action::Reply;
    }
    streamClient[id] = client;
    res.type = "text/event-stream";
    // Asks a reverse proxy that honours this header to pass each event on at once instead of
    // buffering the stream.
    res.headers.emplace_back("X-Accel-Buffering", "no");
    return Action::Stream;
  }
  if (req.path == "/api/input") {
    if (req.method != "POST") {
      res = errorResponse(405, req.method + " " + req.path + " is not served (POST only)");
      res.headers.emplace_back("Allow", "POST");
      return Action::Reply;
    }
    return input(id, req, res);
  }
  res = errorResponse(404, "no such page");
  return Action::Reply;
}

// Content-Type: application/json, optionally with parameters.
static bool isJsonType(const std::string *type) {
  if (type == nullptr) return false;
  // Without a ';' find() returns npos and substr() takes the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "application/json " and the trailing blank is trimmed below.
  const std::string t = lower(type->substr(0, type->find(';')));
  const auto e = t.find_last_not_of(" \t");
  return e != std::string::npos && t.substr(0, e + 1) == "application/json";
}

HttpServer::Action PanelServer::Impl::input(RequestId id, const HttpRequest &req,
                                            HttpResponse &res) {
  // A plain HTML form cannot send this type, so a browser page on another origin has to ask
  // permission first.
  if (!isJsonType(req.header("content-type"))) {
    res = errorResponse(415, "Content-Type must be application/json");
    return Action::Reply;
  }
  PanelInput in;
  std::string error;
  if (!parseInput(req.body, in, error)) {
    res = errorResponse(400, error);
    return Action::Reply;
  }
  // The key decides what merges. Each client has its own button key, so one page's release does
  // not overwrite another's press. Each fault has one key, so two nack-register requests with
  // different registers merge and the later register holds.
  std::string key;
  switch (in.kind) {
    case PanelInput::Kind::Button:
      key = "button:" + in.client;
      break;
    case PanelInput::Kind::Reset:
      key = "reset";
      break;
    case PanelInput::Kind::PowerCycle:
      key = "power-cycle";
      break;
    case PanelInput::Kind::PowerLoss:
      key = "power-loss";
      break;
    case PanelInput::Kind::Fault:
      key = std::string("fault:") + faultName(in.fault);
      break;
    case PanelInput::Kind::Run:
    case PanelInput::Kind::Pause:
      key = "run";  // the latest of run and pause wins
      break;
    case PanelInput::Kind::Step:
      key = "step";  // merged steps are run one after another
      break;
  }
  // A timed reset gets its own key, so it does not replace an immediate reset waiting in the same
  // batch.
  if (in.kind == PanelInput::Kind::Reset && in.at) key = "reset-at";
  std::lock_guard<std::mutex> lock(m);
  // Tested under the same lock that guards the inbox: once `stopping` is set the board loop leaves
  // without emptying it, and a request queued after that would get no answer from the loop.
  if (stopping) {
    res = errorResponse(503, "the panel is stopping");
    return Action::Reply;
  }
  auto q =
      std::find_if(inputs.begin(), inputs.end(), [&](const Queued &e) { return e.key == key; });
  if (q == inputs.end()) {
    // The limit is on different keys. A request that merges into a waiting entry is accepted even
    // when the inbox is full.
    if (inputs.size() >= limits.maxQueuedInputs) {
      res = errorResponse(503, "too many different inputs waiting for the board");
      res.headers.emplace_back("Retry-After", "1");
      return Action::Reply;
    }
    inputs.push_back(Queued{key, in, {}, Clock::now()});
    // push_back() may have moved the vector's storage, so the iterator is taken afresh.
    q = inputs.end() - 1;
  }
  // If a client's press and release both arrive before the board thread takes the batch, only the
  // release is applied, and both requests get its answer.
  q->input = in;  // the latest wins
  q->waiting.push_back(id);
  inboxCv.notify_one();
  return Action::Defer;
}

void PanelServer::Impl::onStreamEnd(RequestId id) {
  const auto it = streamClient.find(id);
  if (it == streamClient.end()) return;
  const std::string client = it->second;
  streamClient.erase(it);
  if (client.empty()) return;
  // A client may have several streams open; its hold on the button ends with the last one.
  for (const auto &kv : streamClient) {
    if (kv.second == client) return;  // another of its streams is still open
  }
  std::lock_guard<std::mutex> lock(m);
  streamEnds.push_back(client);
  inboxCv.notify_one();
}

// Runs the board up to the wall clock, in slices, until an input arrives or
// a snapshot is due at `publishAt`.
void PanelServer::Impl::runToWall(Clock::time_point publishAt) {
  const auto wall = Clock::now();
  const uint64_t slice = cyclesFrom(limits.frame);
  uint64_t target = board.now();
  // While paused the target stays at the present cycle and the anchor follows the wall clock, so
  // the paused time is not made up on resuming.
  if (paused) {
    anchorWall = wall;
    anchorCycle = board.now();
  } else if (speed == 0) {
    target = UINT64_MAX;  // slices until a snapshot is due or an input arrives
  } else {
    const auto scaled = [&](Clock::duration d) {
      return static_cast<uint64_t>(speed * static_cast<double>(cyclesFrom(d)));
    };
    target = anchorCycle + scaled(wall - anchorWall);
    const uint64_t maxAhead = scaled(kMaxCatchUp);
    // At speed 1 the allowance is 1,600,000 cycles. If the board is 500 ms (8,000,000 cycles)
    // behind, the anchor moves back by 6,400,000 and the other 400 ms are dropped. The unsigned
    // anchor may wrap below zero early on; adding the elapsed cycles wraps it back, so the sum is
    // still right.
    if (target > board.now() + maxAhead) {
      anchorCycle -= target - (board.now() + maxAhead);
      target = board.now() + maxAhead;
    }
  }
  // Slices of one frame, so that an input waits for one slice at most.
  while (board.now() < target) {
    const uint64_t before = board.now();
    const auto t0 = Clock::now();
    board.runUntil(std::min(target, before + slice));
    // Only time spent inside runUntil() counts as load; waiting and publishing do not.
    loadHost += Clock::now() - t0;
    loadCycles += board.now() - before;
    // Without this test a stopped board would keep the loop spinning, since its time no longer
    // advances towards the target.
    if (board.now() == before) break;  // stopped in a terminal state
    std::lock_guard<std::mutex> lock(m);
    if (!inputs.empty() || !stateQueries.empty() || !streamEnds.empty() ||
        !captureQueries.empty() || stopping) {
      break;
    }
    if (Clock::now() >= publishAt) break;
  }
  if (wall - loadSince >= kLoadWindow) {
    // 0.25 s of host time for 1 s of emulated time is a load of 0.25. If no cycles ran there is
    // nothing to divide by, and -1 marks the load as unmeasured.
    load = loadCycles > 0
               ? std::chrono::duration<double>(loadHost).count() / secondsFromCycles(loadCycles)
               : -1;
    pace = secondsFromCycles(loadCycles) / std::chrono::duration<double>(wall - loadSince).count();
    loadHost = {};
    loadCycles = 0;
    loadSince = wall;
  }
}

// The pin is down as long as at least one client holds it. The board is called only when the level
// changes, so renewing a lease makes no new edge.
void PanelServer::Impl::setPin() {
  const bool down = !holders.empty();
  if (board.snapshot().buttonPressed != down) board.setButton(down);
}

// A client keeps the button down by repeating its press before the lease ends, so a page that
// vanishes cannot hold it for good.
void PanelServer::Impl::expireLeases(Clock::time_point now) {
  for (auto it = holders.begin(); it != holders.end();) {
    if (it->second <= now) {
      // Has to come first, as erasing from `holders` destroys the key that `it` points to.
      holdingSince.erase(it->first);
      it = holders.erase(it);
    } else {
      ++it;
    }
  }
}

// Carries out one merged input and adds the same answer for each request waiting on it. An empty
// `r` means it was done; otherwise the text is the reason and `refusal` the HTTP status, 501
// unless a case sets another.
void PanelServer::Impl::apply(Queued &q, std::vector<Answer> &answers) {
  const PanelInput &in = q.input;
  InputResult r;
  int refusal = 501;
  switch (in.kind) {
    case PanelInput::Kind::Button:
      if (in.on) {
        // The limit applies to new holders only, so a client already holding can renew when the
        // list is full. Requests without a client id share the empty id and count as one holder.
        if (holders.count(in.client) == 0 && holders.size() >= limits.maxHolders) {
          r = "the button has " + std::to_string(limits.maxHolders) + " holders already";
          refusal = 503;
          break;
        }
        holders[in.client] = Clock::now() + limits.lease;
        // emplace() leaves an existing entry alone, so a renewed press keeps its original start
        // time.
        holdingSince.emplace(in.client, secondsFromCycles(board.now()));
      } else {
        holders.erase(in.client);
        holdingSince.erase(in.client);
      }
      setPin();
      break;
    case PanelInput::Kind::Reset:
      if (in.at) {
        // The time counts from the start of the panel, not from now: 2.5 s is cycle 40,000,000.
        r = board.scheduleMcuReset(cyclesFromSeconds(*in.at));
        refusal = 409;
      } else {
        r = board.mcuReset();
      }
      break;
    case PanelInput::Kind::PowerCycle:
      r = board.powerCycle();
      break;
    case PanelInput::Kind::PowerLoss:
      r = board.chipPowerLoss();
      break;
    case PanelInput::Kind::Run:
    case PanelInput::Kind::Pause:
      paused = in.kind == PanelInput::Kind::Pause;
      // Pausing leaves the speed as it was, so snapshots go on reporting the last one chosen.
      if (!paused) speed = in.speed;
      // Without a new anchor the time already passed would be rescaled: after 10 s at speed 1, a
      // change to 10 would put the target at 100 s.
      anchorWall = Clock::now();
      anchorCycle = board.now();
      break;
    case PanelInput::Kind::Step:
      if (!paused) {
        r = "pause the board before stepping it";
        refusal = 409;
        break;
      }
      // Each merged request is worth one pass, so three waiting steps run three. The first pass
      // that fails ends the loop, and all the merged requests get the refusal.
      for (std::size_t i = 0; i < q.waiting.size(); ++i) {
        if (!board.runOnePass(cyclesFromMs(1000))) {
          r = "the firmware did not look at the button within 1 s";
          refusal = 409;
          break;
        }
      }
      anchorCycle = board.now();
      break;
    case PanelInput::Kind::Fault:
      switch (in.fault) {
        case PanelInput::Fault::ChipAbsent:
          r = board.setChipAbsent(in.on);
          break;
        case PanelInput::Fault::Nack:
          r = board.setNackFromNow(in.on);
          break;
        case PanelInput::Fault::SdaStuck:
          r = board.setSdaStuck(in.on);
          break;
        case PanelInput::Fault::SclLow:
          r = board.setSclLow(in.on);
          break;
        case PanelInput::Fault::CorruptRead:
          r = board.setCorruptReads(in.on);
          break;
        case PanelInput::Fault::NackRegister:
          // Switching the fault off passes nullopt, whatever register the request named.
          r = board.setNackRegister(in.on ? std::optional<uint8_t>(in.reg) : std::nullopt);
          break;
      }
      break;
  }
  const auto now = Clock::now();
  HttpResponse res;
  if (r) {
    res = errorResponse(refusal, *r);
  } else {
    // The lag is how far the board trails the anchor plus the wall time since, at real-time pace.
    // The comparison gives 0 when the board is ahead and keeps the unsigned difference from
    // wrapping.
    const uint64_t wallCycle = anchorCycle + cyclesFrom(now - anchorWall);
    const double lagMs =
        wallCycle > board.now() ? 1000.0 * secondsFromCycles(wallCycle - board.now()) : 0.0;
    json body = {{"ok", true},
                 {"t", secondsFromCycles(board.now())},
                 {"latencyMs", ms(now - q.received)},
                 {"lagMs", lagMs},
                 {"merged", q.waiting.size()}};
    // Tells the page how soon it must repeat the press to keep the button down.
    if (in.kind == PanelInput::Kind::Button && in.on) {
      body["leaseMs"] = limits.lease.count();
    }
    res.type = "application/json";
    res.body = body.dump();
  }
  for (RequestId id : q.waiting) answers.push_back({id, res});
}

std::string PanelServer::Impl::snapshotText() {
  json j = snapshotJson(board.snapshot(), ++seq, load);
  json who = json::array();
  for (const auto &h : holders) {
    const auto since = holdingSince.find(h.first);
    who.push_back({{"client", h.first},
                   {"since", since == holdingSince.end() ? json(nullptr) : json(since->second)}});
  }
  // Adds to the `button` object that snapshotJson() has made; the holders, streams and run state
  // belong to the server and are not in PanelSnapshot.
  j["button"]["holders"] = who;
  j["button"]["leaseMs"] = limits.lease.count();
  j["panels"] = http.streams();
  j["run"] = {
      {"paused", paused}, {"speed", speed}, {"pace", pace >= 0 ? json(pace) : json(nullptr)}};
  return j.dump();
}

// Each round takes the inbox, applies it, answers, runs the board, publishes if due and sleeps
// until the next deadline or request.
void PanelServer::Impl::boardLoop() {
  anchorWall = loadSince = Clock::now();
  anchorCycle = board.now();
  auto nextFrame = anchorWall + limits.frame;
  // Due at once, so the first round publishes a snapshot without waiting a full interval.
  auto nextPublish = anchorWall;
  for (;;) {
    // Inputs first: a press waits for the board thread to wake, not for a
    // slice to run.
    std::vector<Queued> batch;
    std::vector<RequestId> queries;
    std::vector<std::string> ended;
    std::vector<CaptureQuery> captures;
    {
      std::lock_guard<std::mutex> lock(m);
      if (stopping) break;
      // Swapping empties the inbox in a moment and lets the work below run without the lock, so
      // request handling does not wait for the board.
      batch.swap(inputs);
      queries.swap(stateQueries);
      captures.swap(captureQueries);
      ended.swap(streamEnds);
    }
    std::vector<Answer> answers;
    for (Queued &q : batch) apply(q, answers);
    // Handled after the inputs, so a press that came in the same batch as the end of its client's
    // last stream does not stay held.
    for (const std::string &client : ended) {
      holders.erase(client);
      holdingSince.erase(client);
    }
    expireLeases(Clock::now());
    // Settles the pin after the ended streams and expired leases, before the replies go out and
    // the board runs on.
    setPin();
    for (Answer &a : answers) http.reply(a.id, std::move(a.res));
    answers.clear();
    for (const CaptureQuery &c : captures) http.reply(c.id, captureResponse(c));

    runToWall(nextPublish);

    const auto now = Clock::now();
    const bool due = now >= nextPublish;
    // State queries are answered after the run, with the same snapshot that is broadcast when one
    // is due.
    if (due || !queries.empty()) {
      auto text = std::make_shared<const std::string>(snapshotText());
      for (RequestId id : queries) {
        HttpResponse res;
        res.type = "application/json";
        res.body = *text;
        http.reply(id, std::move(res));
      }
      if (due) {
        // An event ends with a blank line. dump() without indentation escapes line breaks inside
        // strings, so the JSON fits on a single data line.
        const std::string event = "id: " + std::to_string(seq) + "\ndata: " + *text + "\n\n";
        http.broadcast(event);
        // On the grid; one late publish is made up for, a longer stall is not.
        nextPublish += limits.publishEvery;
        // With a 50 ms interval and a publish due at 0, one made at 60 leaves the next at 50, due
        // at once. One made at 120 moves the next to 170.
        if (nextPublish + limits.publishEvery <= now) nextPublish = now + limits.publishEvery;
      }
    }
    std::unique_lock<std::mutex> lock(m);
    // As fast as the host can: no waiting but for the lock.
    const auto until = !paused && speed == 0 ? Clock::now() : std::min(nextFrame, nextPublish);
    // The condition is tested before sleeping, so a request that arrived while the board was
    // running is taken at once.
    inboxCv.wait_until(lock, until, [&] {
      return stopping || !inputs.empty() || !stateQueries.empty() || !streamEnds.empty() ||
             !captureQueries.empty();
    });
    // Frames already past are skipped, not run one by one; runToWall() works out from the clock
    // how much to run.
    const auto after = Clock::now();
    while (nextFrame <= after) nextFrame += limits.frame;
  }
}

PanelServer::PanelServer(const ElfImage &image, BoardOptions options, ServeAddress address,
                         ServerLimits limits)
    : impl_(std::make_unique<Impl>(image, std::move(options), std::move(address), limits)) {}

// A std::thread destroyed while still joinable terminates the process, so stop() must have joined
// it.
PanelServer::~PanelServer() { stop(); }

// If bind() throws, `started` is still false, so start() can be tried again and stop() does
// nothing. The host list is complete before the first request can be handled.
void PanelServer::start() {
  Impl &s = *impl_;
  if (s.started) return;
  s.boundPort = s.http.bind(s.address.host, s.address.ipv6(), s.address.port);
  const std::string p = std::to_string(s.boundPort);
  s.allowedHosts = {lower(s.address.text(static_cast<uint16_t>(s.boundPort))), "localhost:" + p,
                    "127.0.0.1:" + p, "[::1]:" + p};
  // Clients leave the default port 80 out of the Host header, so the bare names have to be
  // accepted too.
  if (s.boundPort == 80) {
    s.allowedHosts.insert(s.allowedHosts.end(),
                          {lower(s.address.ipv6() ? "[" + s.address.host + "]" : s.address.host),
                           "localhost", "127.0.0.1", "[::1]"});
  }
  s.started = true;
  s.http.start();
  s.boardThread = std::thread([&s] { s.boardLoop(); });
}

// Safe to repeat, as only the first call after start() acts. `started` stays true, so a stopped
// server cannot be started again.
void PanelServer::stop() {
  Impl &s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard<std::mutex> lock(s.m);
    // Set under the lock so that the board thread cannot miss it between testing its condition and
    // going to sleep.
    s.stopping = true;
  }
  s.inboxCv.notify_all();
  // The board thread sends replies and events through `http` until it ends, so it is joined before
  // the HTTP server stops.
  if (s.boardThread.joinable()) s.boardThread.join();
  s.http.stop();
}

int PanelServer::port() const { return impl_->boundPort; }

std::string PanelServer::url() const {
  const ServeAddress &a = impl_->address;
  // A wildcard address is for listening, not for opening in a browser, so the loopback address is
  // shown in its place.
  const bool any = a.host == "0.0.0.0" || a.host == "::";
  return "http://" +
         (any ? std::string("127.0.0.1:") + std::to_string(impl_->boundPort)
              : a.text(static_cast<uint16_t>(impl_->boundPort))) +
         "/";
}

std::size_t PanelServer::eventClients() const { return impl_->http.streams(); }

int servePanel(const ElfImage &image, BoardOptions options, const ServeAddress &address) {
  // The signals are taken by this thread alone (sigwait), never by the
  // server's threads, which inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before the server exists, because threads inherit the mask at the moment they are
  // created.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  PanelServer server(image, std::move(options), address);
  try {
    server.start();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tavrel-emu: --serve: %s\n", e.what());
    return 2;
  }
  if (!address.loopback()) {
    std::fprintf(
        stderr,
        "tavrel-emu: warning: the front panel listens on %s, not on loopback: anyone who can reach "
        "this machine can drive the board\n",
        address.text(static_cast<uint16_t>(server.port())).c_str());
  }
  std::printf("tavrel-emu: front panel at %s (Ctrl-C stops)\n", server.url().c_str());
  // Output to a pipe is buffered, and the process now waits; without the flush a reader would not
  // see the address.
  std::fflush(stdout);
  int sig = 0;
  // A signal that arrived since the mask was set is still pending and is taken here, so a Ctrl-C
  // during startup is not lost.
  sigwait(&stopSignals, &sig);
  std::printf("tavrel-emu: %s, stopping\n", sig == SIGINT ? "interrupted" : "terminated");
  server.stop();
  std::printf("tavrel-emu: stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace tavrel::emu::panel
