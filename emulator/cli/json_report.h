// The JSON form of a run (--json), written as the run goes: the head first,
// then one line per event as it happens (nothing is kept in memory), the
// summary at the end. The schema is in docs/emulator.md ("JSON output");
// kSchema changes whenever a key changes meaning or goes away.
//
// The writer knows nothing of the board: its input is the plain records
// below, filled by whoever watches the run. A value that is not known (the
// image has no `frequenza` symbol, no stack bounds) is std::nullopt and
// appears as the string "unknown".
#ifndef TAVREL_EMU_JSON_REPORT_H
#define TAVREL_EMU_JSON_REPORT_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tavrel::emu {

struct JsonClock {
  double hz = 0;  // as the chip model decodes it from its registers
  bool running = false;
  bool enabled = false;
  bool inverted = false;
  bool poweredDown = false;
};

struct JsonEvent {
  enum class Kind {
    Outputs,
    Frequency,
    Button,
    Warning,
    Fault,
    Terminal,
    Reset,
    Chip,
    Bus,
    Unsettled,
  };
  Kind kind = Kind::Warning;
  double t = 0;        // seconds since power-on
  uint64_t cycle = 0;  // core cycles since power-on
  // outputs: CLK0 enabled; button: pressed; chip: answering; bus: the line held low
  bool level = false;
  // outputs, frequency
  std::optional<uint32_t> frequenza;  // the firmware's requested frequency, Hz
  JsonClock clk0, clk1;
  // terminal: the state's name
  std::string state;
  // warning, fault, terminal
  uint32_t pc = 0;
  uint32_t address = 0;  // warning, fault: the address accessed
  // warning, fault, terminal, reset, chip, bus: what happened
  std::string text;
  // Any kind, when not 0: the event stands for `repeats` identical ones, or
  // is the first of `notListed` of its kind not listed one by one, up to
  // lastT / lastCycle.
  uint64_t repeats = 0;
  uint64_t notListed = 0;
  double lastT = 0;
  uint64_t lastCycle = 0;
};

struct JsonSummary {
  double emulatedSeconds = 0;
  double hostSeconds = 0;
  uint64_t steps = 0;
  std::optional<uint32_t> frequenza;
  bool chipAnswered = false;            // the Si5351 acknowledged some transfer
  bool chipPresent = true;              // it answers at the end of the run
  std::optional<JsonClock> clk0, clk1;  // nullopt: not known (a chip that does not answer)
  uint32_t dataTransfers = 0;
  uint32_t probes = 0;
  std::string terminal = "none";
  uint64_t warnings = 0;
  std::optional<uint32_t> stackBytesUsed;  // nullopt: the image's stack bounds are unknown
  uint64_t blocks = 0;
  uint64_t skippedCycles = 0;
};

// What was run, for the head of the file.
struct JsonRun {
  std::string version;  // of tavrel-emu
  std::string image;    // as given on the command line
  double forSeconds = 0;
};

const char *jsonKindName(JsonEvent::Kind k);

class JsonReport {
 public:
  static constexpr int kSchema = 1;

  // Writes the head at once.
  JsonReport(std::ostream &os, const JsonRun &run);
  JsonReport(const JsonReport &) = delete;
  JsonReport &operator=(const JsonReport &) = delete;

  void event(const JsonEvent &e);
  // Closes the document; events after it are ignored.
  void finish(const JsonSummary &s);
  bool finished() const { return finished_; }
  uint64_t eventCount() const { return count_; }

 private:
  std::ostream &os_;
  uint64_t count_ = 0;
  bool finished_ = false;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_JSON_REPORT_H
