// tavrel-emu: runs the firmware image on the emulated board and prints what
// the outputs do, in emulated time.
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "board.h"
#include "board_target.h"
#include "gdb_server.h"
#include "json_report.h"
#include "options.h"
#include "output_file.h"
#include "printable.h"
#include "report.h"
#include "server.h"
#include "stop_signal.h"
#include "timeline.h"
#include "vcd.h"

using namespace tavrel::emu;

namespace {

std::string seconds(uint64_t cycle) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f s", secondsFromCycles(cycle));
  return b;
}

// `--gdb`: the board runs when gdb lets it, until `end` or gdb's kill
// (true). Throws std::runtime_error when the server cannot listen.
bool debugged(Board &board, const ListenAddress &address, uint64_t end,
              std::function<void()> afterSlice) {
  gdb::BoardTarget target(board, end, std::move(afterSlice));
  gdb::GdbServer server(target, address);
  server.listen();
  const std::string where = address.text(server.port());
  if (!address.loopback())
    std::fprintf(stderr,
                 "tavrel-emu: warning: the GDB server listens on %s, not on loopback: anyone who "
                 "can reach this machine can drive the board\n",
                 where.c_str());
  std::fprintf(stderr,
               "tavrel-emu: GDB server on %s, the board halted at its reset vector (gdb: target "
               "extended-remote %s)\n",
               where.c_str(), where.c_str());
  std::fflush(stderr);
  const gdb::GdbServer::Outcome out = server.serve(
      [](const std::string &line) { std::fprintf(stderr, "tavrel-emu: %s\n", line.c_str()); },
      [] { return pendingStopSignal() != 0; });
  return out.end == gdb::GdbServer::End::Killed;
}

int bad(const std::string &msg) {
  std::fprintf(stderr, "tavrel-emu: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const ClosedStreams closed = reserveStandardStreams();
  const ParsedOptions parsed = parseOptions(argc, argv);
  if (parsed.action == ParsedOptions::Action::Exit) {
    if (parsed.exitCode != 0) {
      std::fputs(parsed.text.c_str(), stderr);
      return parsed.exitCode;
    }
    std::fputs(parsed.text.c_str(), stdout);
    std::string why;
    return flushStandardOutput(why) ? 0 : bad(why);
  }
  const EmuOptions &o = parsed.options;
  if (closed.out) return bad("standard output is closed; the timeline has nowhere to go");
  // From here on a stop signal ends the run cleanly: no temporary file is
  // left, earlier outputs stay, and the process ends with the signal.
  installStopSignals();

  // Output files are opened (and checked) before the image is loaded.
  std::optional<OutputFile> jsonFile, vcdFile;
  try {
    const KeptPath image{o.image, "the image"};
    if (o.jsonPath) {
      std::vector<KeptPath> keep{image};
      if (o.vcdPath) keep.push_back({*o.vcdPath, "the --vcd file"});
      jsonFile.emplace(OutputFile::open("--json", *o.jsonPath, keep));
    }
    if (o.vcdPath) vcdFile.emplace(OutputFile::open("--vcd", *o.vcdPath, {image}));
  } catch (const OutputError &e) {
    return bad(e.what());
  }
  // With the JSON on standard output, the timeline goes to standard error.
  std::ostream &text = jsonFile && jsonFile->isStandardOutput() ? std::cerr : std::cout;
  auto outputsGood = [&] {
    return (!jsonFile || jsonFile->good()) && (!vcdFile || vcdFile->good());
  };
  auto failed = [&](const std::string &msg) {
    std::string note;
    if (jsonFile && jsonFile->discard())
      note += "\n(--json " + printable(*o.jsonPath) +
              " not written; the file there is from an earlier run)";
    if (vcdFile && vcdFile->discard())
      note += "\n(--vcd " + printable(*o.vcdPath) +
              " not written; the file there is from an earlier run)";
    return bad(msg + note);
  };
  // A stop signal: the outputs are dropped, the reason said, and the
  // process ends with the signal's status.
  auto stopped = [&](int sig, const std::string &when) {
    failed(std::string("stopped by ") + stopSignalName(sig) + when);
    endWithSignal(sig);
  };
  // The timeline on standard output (a closed pipe, a full disk) ends the
  // run as any other output does.
  auto textGood = [&](std::string &why) { return &text != &std::cout || flushStandardOutput(why); };

  try {
    const ElfImage image = ElfImage::load(o.image);
    if (const int sig = pendingStopSignal()) stopped(sig, " before the run began");
    if (o.serve) {
      restoreStopSignals();  // the panel server handles its own
      return panel::servePanel(image, o.board, *o.serve);
    }
    Board board(image, o.board);
    std::optional<JsonReport> json;
    if (jsonFile)
      json.emplace(jsonFile->stream(),
                   JsonRun{emuVersion(), o.image, secondsFromCycles(o.duration)});
    bool faulted = false;
    Timeline timeline(board, [&](const TimelineEvent &e) {
      text << formatTime(e.cycle) << " " << formatEvent(e) << "\n";
      faulted = faulted || e.kind == TimelineEvent::Kind::Fault;
      if (json) json->event(jsonEvent(e));
    });
    for (const std::string &w : board.imageWarnings())
      std::fprintf(stderr, "tavrel-emu: warning: %s\n", w.c_str());
    board.addObserver(&timeline);
    struct Trace : BoardObserver {
      explicit Trace(std::ostream &os) : os_(os) {}
      void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override {
        os_ << formatTransfer(t) << "\n";
      }
      std::ostream &os_;
    } trace(text);
    if (o.traceI2c) board.addObserver(&trace);
    std::unique_ptr<VcdWriter> vcd;
    if (vcdFile) {
      const TimeWindow w = o.vcdWindow.value_or(TimeWindow{0, kNoEvent});
      vcd = std::make_unique<VcdWriter>(vcdFile->stream(), board, w.from, w.until);
      board.addObserver(vcd.get());
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool killed = false;
    if (o.gdb) {
      killed = debugged(board, *o.gdb, o.duration, [&] {
        timeline.flush(board.now());
        text.flush();
      });
    } else {
      // Run in slices so that the timeline appears as it happens.
      const uint64_t slice = cyclesFromMs(250);
      Board::RunResult r{Terminal::None, 0};
      while (board.now() < o.duration) {
        r = board.runUntil(std::min(o.duration, board.now() + slice));
        timeline.flush(board.now());
        if (r.terminal != Terminal::None) break;
        // An output that cannot be written ends the run now, not at its end.
        if (!outputsGood() || pendingStopSignal() != 0) break;
        std::string why;
        if (!textGood(why)) return failed(why);
      }
    }
    if (const int sig = pendingStopSignal())
      stopped(sig, " at " + seconds(board.now()) + " of emulated time");
    const double host =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timeline.flush(board.now(), true);
    if (vcd) vcd->finish(board.now());
    const RunSummary s = summarize(board, timeline, host);
    writeSummary(text, s);
    if (json) json->finish(jsonSummary(s));
    if (jsonFile) jsonFile->commit();
    if (vcdFile) vcdFile->commit();
    std::string why;
    if (!flushStandardOutput(why)) return bad(why);
    if (killed) return 0;  // gdb's kill ends the run as asked
    return faulted || s.terminal != Terminal::None ? 1 : 0;
  } catch (const std::exception &e) {
    if (const int sig = pendingStopSignal()) stopped(sig, "");
    return failed(e.what());
  }
}
