// tavrel-emu: runs the firmware image on the emulated board and prints what
// the outputs do, in emulated time.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "board.h"
#include "json_report.h"
#include "options.h"
#include "output_file.h"
#include "report.h"

using namespace tavrel::emu;

namespace {

int bad(const std::string &msg) {
  std::fprintf(stderr, "tavrel-emu: %s\n", msg.c_str());
  return 2;
}

// Options the parser knows and this board does not apply yet: refused
// rather than silently ignored. Each goes when the board applies it.
std::string notAppliedYet(const EmuOptions &o) {
  using K = tavrel::sim::Si5351Fault::Kind;
  const BoardOptions &b = o.board;
  const K k = b.chipFault.kind;
  if (k == K::NackAddress || k == K::NackRegister || k == K::NackData || k == K::CorruptRead) {
    return "--chip nack-address, nack-register, nack-data and corrupt-read";
  }
  if (!b.chipFaults.empty()) return "more than one transfer-numbered --chip fault";
  if (!b.chipAbsent.empty()) return "--chip absent=A-B";
  if (!b.chipPowerLoss.empty()) return "--chip power-loss=T";
  if (!b.sdaLow.empty() || !b.sclLow.empty()) return "--bus";
  if (!b.mcuResets.empty()) return "--reset";
  if (o.vcdPath) return "--vcd";
  if (o.serve) return "--serve";
  return "";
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
  if (const std::string what = notAppliedYet(o); !what.empty()) {
    return bad(what + ": not applied by the emulated board yet");
  }

  std::optional<OutputFile> jsonFile;
  try {
    if (o.jsonPath) jsonFile.emplace(OutputFile::open("--json", *o.jsonPath, {{o.image, "the image"}}));
  } catch (const OutputError &e) {
    return bad(e.what());
  }
  // With the JSON on standard output, the timeline goes to standard error.
  std::ostream &timeline = jsonFile && jsonFile->isStandardOutput() ? std::cerr : std::cout;
  auto failed = [&](const std::string &msg) {
    if (jsonFile && jsonFile->discard()) {
      return bad(msg + "\n(--json " + *o.jsonPath + " not written; the file there is from an earlier run)");
    }
    return bad(msg);
  };

  try {
    const ElfImage image = ElfImage::load(o.image);
    Board board(image, o.board);
    const bool frequenzaKnown = image.symbol("frequenza").has_value();
    std::optional<JsonReport> json;
    if (jsonFile) {
      json.emplace(jsonFile->stream(),
                   JsonRun{emuVersion(), o.image, secondsFromCycles(o.duration)});
    }
    std::size_t printed = 0;
    auto printEvents = [&](bool all) {
      // Frequency events are settled after the fact; print up to the time
      // before which nothing can still be inserted.
      const auto &ev = board.events();
      const uint64_t safe = all ? UINT64_MAX : (board.now() > Board::kSettleCycles ? board.now() - Board::kSettleCycles : 0);
      while (printed < ev.size() && ev[printed].cycle <= safe) {
        timeline << formatTime(ev[printed].cycle) << " " << formatEvent(ev[printed]) << "\n";
        if (json) json->event(jsonEvent(ev[printed], frequenzaKnown));
        ++printed;
      }
    };
    if (o.traceI2c) {
      board.setTransferObserver([&](const tavrel::sim::Si5351Transfer &t) {
        printEvents(false);
        timeline << formatTransfer(t) << "\n";
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Run in slices so that the timeline appears as it happens.
    const uint64_t slice = cyclesFromMs(250);
    Board::RunResult r{Terminal::None, 0};
    while (board.now() < o.duration) {
      r = board.runUntil(std::min(o.duration, board.now() + slice));
      printEvents(false);
      if (r.terminal != Terminal::None) break;
      // A JSON file that cannot be written ends the run now, not at its end.
      if (jsonFile && !jsonFile->good()) break;
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    board.flushFrequency();
    printEvents(true);
    const RunSummary s = summarize(board, host);
    writeSummary(timeline, s);
    if (json) {
      json->finish(jsonSummary(s));
      jsonFile->commit();
    }
    std::string why;
    if (!flushStandardOutput(why)) return bad(why);
    bool faulted = s.terminal != Terminal::None;
    for (const BoardEvent &e : board.events()) {
      faulted = faulted || e.kind == BoardEvent::Kind::Fault;
    }
    return faulted ? 1 : 0;
  } catch (const OutputError &e) {
    return failed(e.what());
  } catch (const std::exception &e) {
    return failed(e.what());
  }
}
