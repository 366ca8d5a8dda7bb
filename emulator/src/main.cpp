// tavrel-emu: runs the firmware image on the emulated board and prints what
// the outputs do, in emulated time.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "board.h"
#include "report.h"
#include "timeline.h"
#include "vcd.h"
#include "server.h"

using namespace tavrel::emu;

namespace {

const char kUsage[] =
    "usage: tavrel-emu Tavrel.elf [options]\n"
    "\n"
    "Runs the firmware image on an emulated STM32G031 board with a Si5351 on\n"
    "its I2C2 bus and a push button on PC14, and prints a timeline in emulated\n"
    "time: outputs enabled/disabled, each new CLK0/CLK1 frequency as the chip\n"
    "decodes it (with the firmware's requested `frequenza`), button edges,\n"
    "warnings, faults and terminal states; then a summary.\n"
    "\n"
    "options:\n"
    "  --for T            emulated duration (default 10s); T as 10s, 700ms, 2.5\n"
    "  --hold A-B         button held from A to B (e.g. 0.7s-5s); repeatable;\n"
    "                     A- holds it from A to the end (0s-: from power-up)\n"
    "  --chip F           Si5351 fault: absent | nack-at=N | nack-from=N | nack-reg=R\n"
    "                     (N counts register transfers from 1; R decimal or 0x..)\n"
    "  --board K          board fault: hsi-never-ready | clock-switch-never-completes |\n"
    "                     vos-never-settles; repeatable\n"
    "  --trace i2c        print every bus transaction with the chip\n"
    "  --json FILE        write the events and the summary as JSON\n"
    "  --no-fast-forward  execute every idle wait instead of skipping it\n"
    "  --serve [ADDR:PORT] serve the front panel to a browser instead (default\n"
    "                     127.0.0.1:8351), paced to the wall clock, until Ctrl-C\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 when the run reaches its end, 1 on a fault or terminal\n"
    "state (Error_Handler, hard fault, NMI, Default_Handler, main returned,\n"
    "hang, lockup), 2 on bad arguments or an unreadable image.\n";

int bad(const std::string &msg) {
  std::fprintf(stderr, "tavrel-emu: %s\n(try --help)\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string elfPath, jsonPath, vcdPath;
  TimeWindow vcdWindow{0, kNoEvent};
  uint64_t duration = cyclesFromSeconds(10.0);
  BoardOptions opt;
  bool traceI2c = false;
  std::string serveAt;  // empty: no --serve
  bool durationGiven = false;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *name) -> std::string {
      if (i + 1 >= argc) {
        throw std::runtime_error(std::string(name) + " needs a value");
      }
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--for") {
        auto d = parseDuration(value("--for"));
        if (!d || *d == 0) return bad("bad --for duration");
        duration = *d;
        durationGiven = true;
      } else if (a == "--hold") {
        const std::string v = value("--hold");
        auto h = parseHold(v);
        if (!h) return bad("bad --hold range '" + v + "' (want A-B or A-)");
        opt.holds.push_back(*h);
      } else if (a == "--chip") {
        const std::string v = value("--chip");
        if (!tavrel::sim::parseSi5351Fault(v, opt.chipFault)) return bad("bad --chip fault '" + v + "'");
      } else if (a == "--board") {
        const std::string v = value("--board");
        if (v == "hsi-never-ready") {
          opt.hsiNeverReady = true;
        } else if (v == "clock-switch-never-completes") {
          opt.clockSwitchNeverCompletes = true;
        } else if (v == "vos-never-settles") {
          opt.vosNeverSettles = true;
        } else {
          return bad("bad --board fault '" + v + "'");
        }
      } else if (a == "--trace") {
        const std::string v = value("--trace");
        if (v != "i2c") return bad("--trace knows only i2c");
        traceI2c = true;
      } else if (a == "--json") {
        jsonPath = value("--json");
      } else if (a == "--vcd") {
        vcdPath = value("--vcd");
      } else if (a == "--vcd-window") {
        const std::string v = value("--vcd-window");
        auto h = parseHold(v);
        if (!h) return bad("bad --vcd-window range '" + v + "' (want A-B or A-)");
        vcdWindow = {h->press, h->release};
      } else if (a == "--serve" || a.rfind("--serve=", 0) == 0) {
        const bool next = a == "--serve" && i + 1 < argc && argv[i + 1][0] != '-' && std::strchr(argv[i + 1], ':');
        serveAt = a != "--serve" ? a.substr(8) : next ? argv[++i] : tavrel::emu::panel::kDefaultServeAddress;
      } else if (a == "--no-fast-forward") {
        opt.fastForward = false;
      } else if (!a.empty() && a[0] == '-') {
        return bad("unknown option " + a);
      } else if (elfPath.empty()) {
        elfPath = a;
      } else {
        return bad("more than one image given");
      }
    } catch (const std::exception &e) {
      return bad(e.what());
    }
  }
  if (elfPath.empty()) return bad("no image given");
  if (!serveAt.empty() && (!jsonPath.empty() || traceI2c || !opt.holds.empty() || durationGiven)) {
    return bad("--serve takes the button from the page and runs until Ctrl-C: no --hold, --for, --json or --trace");
  }

  try {
    const ElfImage image = ElfImage::load(elfPath);
    if (!serveAt.empty()) return tavrel::emu::panel::servePanel(image, opt, serveAt);
    Board board(image, opt);
    std::vector<TimelineEvent> events;
    bool faulted = false;
    Timeline timeline(board, [&](const TimelineEvent &e) {
      std::cout << formatTime(e.cycle) << " " << formatEvent(e) << "\n";
      faulted = faulted || e.kind == TimelineEvent::Kind::Fault;
      if (!jsonPath.empty()) events.push_back(e);
    });
    for (const std::string &w : board.imageWarnings()) std::fprintf(stderr, "tavrel-emu: warning: %s\n", w.c_str());
    board.addObserver(&timeline);
    struct Trace : BoardObserver {
      void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override {
        std::cout << formatTransfer(t) << "\n";
      }
    } trace;
    if (traceI2c) board.addObserver(&trace);
    std::ofstream vcdFile;
    std::unique_ptr<VcdWriter> vcd;
    if (!vcdPath.empty()) {
      vcdFile.open(vcdPath);
      if (!vcdFile) {
        std::fprintf(stderr, "tavrel-emu: cannot write %s\n", vcdPath.c_str());
        return 2;
      }
      vcd = std::make_unique<VcdWriter>(vcdFile, board, vcdWindow.from, vcdWindow.until);
      board.addObserver(vcd.get());
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Run in slices so that the timeline appears as it happens.
    const uint64_t slice = cyclesFromMs(250);
    Board::RunResult r{Terminal::None, 0};
    while (board.now() < duration) {
      r = board.runUntil(std::min(duration, board.now() + slice));
      timeline.flush(board.now());
      if (r.terminal != Terminal::None) break;
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timeline.flush(board.now(), true);
    if (vcd) vcd->finish(board.now());
    const RunSummary s = summarize(board, timeline, host);
    writeSummary(std::cout, s);
    if (!jsonPath.empty()) {
      std::ofstream out(jsonPath);
      if (!out) {
        std::fprintf(stderr, "tavrel-emu: cannot write %s\n", jsonPath.c_str());
        return 2;
      }
      writeJson(out, events, s);
    }
    return faulted || s.terminal != Terminal::None ? 1 : 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tavrel-emu: %s\n", e.what());
    return 2;
  }
}
