// Benchmark of the front panel (not a test): the rate of the snapshots a
// page receives, and how long a press takes to reach the emulated pin. Runs
// the panel server in this process on a free loopback port and talks to it
// over HTTP as the page does.
//
//   tavrel-panel-bench [Tavrel.elf] [seconds]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server.h"

using namespace tavrel::emu;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, p90 = 0, max = 0;
};
Figures figures(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.median = v[v.size() / 2];
  f.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  f.max = v.back();
  return f;
}

// One event stream, as the page's EventSource reads it.
class Stream {
 public:
  explicit Stream(int port) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(5, 0);
    thread_ = std::thread([this] {
      cli_.Get("/events", [this](const char *data, std::size_t len) {
        buf_.append(data, len);
        for (auto end = buf_.find("\n\n"); end != std::string::npos; end = buf_.find("\n\n")) {
          const std::string ev = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          const auto d = ev.find("data: ");
          if (d == std::string::npos) continue;
          const auto j = nlohmann::json::parse(ev.substr(d + 6), nullptr, false);
          if (j.is_discarded()) continue;
          std::lock_guard<std::mutex> lock(m_);
          arrivals_.push_back(Clock::now());
          pressed_ = j["button"]["pressed"].get<bool>();
          cv_.notify_all();
        }
        return !stop_;
      });
    });
  }
  ~Stream() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard<std::mutex> lock(m_);
    return arrivals_;
  }
  // Waits until a snapshot shows the pin at `level`; the time it arrived.
  bool waitPin(bool level, Clock::time_point &at) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return pressed_ == level; }))
      return false;
    at = arrivals_.back();
    return true;
  }

 private:
  httplib::Client cli_;
  std::thread thread_;
  std::string buf_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> arrivals_;
  bool pressed_ = false;
};

}  // namespace

int main(int argc, char **argv) {
#ifdef TAVREL_FIRMWARE_ELF
  std::string path = TAVREL_FIRMWARE_ELF;
#else
  std::string path;
#endif
  if (argc > 1) path = argv[1];
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (path.empty()) {
    std::fprintf(stderr, "usage: tavrel-panel-bench Tavrel.elf [seconds]\n");
    return 2;
  }
  const ElfImage image = ElfImage::load(path);
  const panel::ServeAddress address{"127.0.0.1", 0};
  panel::PanelServer server(image, {}, address);
  server.start();
  std::printf("front panel benchmark on %s, %d s of updates, image %s\n", server.url().c_str(),
              seconds, path.c_str());

  // Update rate, with one page watching.
  {
    Stream s(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up and the first snapshot
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<double> gaps;
    std::size_t n = 0;
    Clock::time_point prev{};
    for (const auto &a : s.arrivals()) {
      if (a < t0) continue;
      if (n++ > 0) gaps.push_back(ms(a - prev));
      prev = a;
    }
    const Figures g = figures(gaps);
    std::printf(
        "updates: %.1f per second (%zu in %d s); interval median %.1f ms, p90 %.1f ms, max %.1f "
        "ms\n",
        static_cast<double>(n) / seconds, n, seconds, g.median, g.p90, g.max);
  }

  // Press to pin: the input's round trip (it answers once the pin is set),
  // the server's own time from the request to the pin, how far emulated time
  // trailed the wall clock then, and when the page sees the pin high.
  {
    Stream s(server.port());
    httplib::Client cli("127.0.0.1", server.port());
    std::vector<double> roundTrip, toPin, lag, toPage;
    constexpr int kPresses = 30;
    for (int i = 0; i < kPresses; ++i) {
      for (bool down : {true, false}) {
        const auto t0 = Clock::now();
        auto r = cli.Post(
            "/api/input",
            down ? R"({"input":"button","pressed":true})" : R"({"input":"button","pressed":false})",
            "application/json");
        const auto t1 = Clock::now();
        if (!r || r->status != 200) {
          std::fprintf(stderr, "input refused\n");
          return 1;
        }
        Clock::time_point seen;
        const bool shown = s.waitPin(down, seen);
        if (down) {
          const auto j = nlohmann::json::parse(r->body);
          roundTrip.push_back(ms(t1 - t0));
          toPin.push_back(j["latencyMs"].get<double>());
          lag.push_back(j["lagMs"].get<double>());
          if (shown) toPage.push_back(ms(seen - t0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(down ? 200 : 150));
      }
    }
    const Figures a = figures(toPin), b = figures(roundTrip), c = figures(lag), d = figures(toPage);
    std::printf(
        "press to pin (server, request received -> pin set): median %.3f ms, p90 %.3f ms, max %.3f "
        "ms\n",
        a.median, a.p90, a.max);
    std::printf(
        "press round trip (POST sent -> answered after the pin is set): median %.3f ms, p90 %.3f "
        "ms, max %.3f ms\n",
        b.median, b.p90, b.max);
    std::printf(
        "emulated time behind the wall clock at the press: median %.3f ms, p90 %.3f ms, max %.3f "
        "ms\n",
        c.median, c.p90, c.max);
    std::printf(
        "press to the page seeing the pin high (event stream): median %.1f ms, p90 %.1f ms, max "
        "%.1f ms (%zu of %d)\n",
        d.median, d.p90, d.max, toPage.size(), kPresses);
  }
  server.stop();
  return 0;
}
