// The command line of tavrel-emu: what a run is asked to do, parsed into the
// board's records (BoardOptions, the chip's faults) and the tool's own
// settings (duration, trace, output files, the front panel's address).
//
// parseOptions() never throws and never prints: it returns either the
// options to run with, or the text to print and the exit status (0 for
// --help and --version, 2 for a bad command line, every message naming the
// option and the value it did not accept).
#ifndef TAVREL_EMU_OPTIONS_H
#define TAVREL_EMU_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

#include "board.h"
#include "listen_address.h"

namespace tavrel::emu {

// Longest duration and latest time any option accepts, in seconds.
constexpr uint64_t kMaxSeconds = 1000000;
constexpr uint64_t kMaxCycles = kMaxSeconds * kCoreHz;
constexpr uint64_t kDefaultDuration = 10 * kCoreHz;
// --crystal: the range it accepts, in hertz.
constexpr uint64_t kMinCrystalHz = 10000000;
constexpr uint64_t kMaxCrystalHz = 40000000;

// --serve: where the front panel listens.
using ServeAddress = ListenAddress;
constexpr const char *kDefaultServeHost = "127.0.0.1";
constexpr uint16_t kDefaultServePort = 8351;
// --gdb: where the GDB server listens; OpenOCD's port, so that
// `target extended-remote :3333` reaches either board.
constexpr uint16_t kDefaultGdbPort = 3333;

struct EmuOptions {
  std::string image;
  uint64_t duration = kDefaultDuration;  // --for, core cycles
  BoardOptions board;     // --hold, --chip, --bus, --reset, --board, --crystal, --no-fast-forward
  bool traceI2c = false;  // --trace i2c
  std::optional<std::string> jsonPath;  // --json; "-" is standard output
  std::optional<std::string> vcdPath;   // --vcd
  std::optional<TimeWindow> vcdWindow;  // --vcd-window (until kNoEvent: to the end)
  std::optional<ServeAddress> serve;    // --serve
  std::optional<ListenAddress> gdb;     // --gdb (without --for the run has no limit but kMaxCycles)
};

struct ParsedOptions {
  enum class Action {
    Run,   // run with `options`
    Exit,  // print `text` (to stdout when exitCode is 0, else stderr) and exit
  } action = Action::Exit;
  EmuOptions options;
  int exitCode = 2;
  std::string text;
};

ParsedOptions parseOptions(int argc, const char *const *argv);

// The project version, as CMake knows it.
const char *emuVersion();

// Value parsers, for the options above and for tests.
//   parseDuration: "10s", "700ms", "2.5" (seconds), "250us"; 0 to 10^6 s,
//   rounded to the nearest core cycle. nullopt and `why` on bad text.
std::optional<uint64_t> parseDuration(const std::string &text, std::string &why);
//   parseWindow: "A-B" (B after A) or "A-" (until kNoEvent).
std::optional<TimeWindow> parseWindow(const std::string &text, std::string &why);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_OPTIONS_H
