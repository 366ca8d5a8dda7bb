/*
 * Turns a board run into lines of text and into the records of the JSON report. summarize()
 * gathers the results of Board and Timeline into one RunSummary, from which both writeSummary()
 * and jsonSummary() work, so the two forms agree. A timeline event likewise goes two ways:
 * formatEvent() makes a readable line whose content depends on the kind, while jsonEvent() copies
 * the same set of fields for whatever kind it gets. Values that may be unknown stay optional up to
 * the output, where the text says "unknown".
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace tavrel::emu {
namespace {

JsonClock jsonClock(const tavrel::sim::ClockOutput &c) { return clockValues<JsonClock>(c); }

}  // namespace

RunSummary summarize(const Board &board, const Timeline &timeline, double hostSeconds) {
  RunSummary s;
  s.emulatedSeconds = board.seconds();
  s.hostSeconds = hostSeconds;
  s.stats = board.stats();
  // This total is what both summaries show; s.stats.warnings keeps the board's share alone.
  s.warnings = s.stats.warnings + timeline.outputWarnings();
  s.steps = timeline.steps();
  s.final = board.outputs();
  s.frequenza = timeline.frequenza();
  s.chipAnswered = timeline.chipAnswered();
  s.chipPresent = board.chipPresent();
  s.dataTransfers = board.chip().dataTransfers();
  s.probes = board.chip().probes();
  s.terminal = board.terminal();
  const auto low = board.stackLowWater();
  const auto top = board.stackTop();
  // The stack grows downwards, so the deepest use is the top less the lowest address reached:
  // 0x20002000 - 0x20001E00 = 0x200, or 512 bytes. If either end is missing the result stays
  // nullopt, which is not the same as 0 bytes used.
  if (low && top) {
    s.stackBytesUsed = *top - *low;
  }
  return s;
}

std::string formatTime(uint64_t cycle) {
  char b[40];
  // Width 11 keeps times below 10000 s in one column. The longest duration the options accept,
  // 1000000 s, takes 14 characters and still fits the buffer.
  std::snprintf(b, sizeof b, "[%11.6f s]", secondsFromCycles(cycle));
  return b;
}

namespace {

std::string clock(const char *name, const tavrel::sim::ClockOutput &c) {
  std::string s = name;
  if (c.running) {
    s += " " + hzText(c.hz) + " Hz";
  } else {
    s += " off";
  }
  return s;
}

std::string known(std::optional<uint32_t> v) {
  return v ? std::to_string(*v) : std::string("unknown");
}

}  // namespace

std::string formatOutputs(const OutputPair &o, std::optional<uint32_t> frequenza) {
  std::ostringstream s;
  s << clock("CLK0", o.clk0) << " (frequenza " << known(frequenza) << ")  "
    << clock("CLK1", o.clk1);
  if (o.clk1.inverted) s << " inverted";
  // One clock is enough to set either tag, so a tag does not say which of the two is powered down
  // or disabled.
  if (o.clk0.poweredDown || o.clk1.poweredDown) s << "  [powered down]";
  if (!o.clk0.enabled || !o.clk1.enabled) s << "  [outputs disabled]";
  return s.str();
}

namespace {

// Declared ahead because formatEvent() calls it before its definition further down, in the same
// unnamed namespace.
std::string formatOne(const TimelineEvent &e);

// " (x79999 to 0.999990 s)": what a coalesced event stands for.
std::string coalesced(const TimelineEvent &e) {
  char b[160];
  // Repeats are tried first, so an event that has both counts shows only this one. An event that
  // stands for itself alone gets an empty suffix.
  if (e.repeats > 0) {
    std::snprintf(b, sizeof b, "  (x%llu between %.6f s and %.6f s)",
                  static_cast<unsigned long long>(e.repeats), secondsFromCycles(e.cycle),
                  secondsFromCycles(e.lastCycle));
    return b;
  }
  if (e.notListed > 0) {
    std::snprintf(b, sizeof b,
                  "  (the first of %llu %s events up to %.6f s not listed one by one: over %llu in "
                  "one emulated second)",
                  static_cast<unsigned long long>(e.notListed), eventKindName(e.kind),
                  secondsFromCycles(e.lastCycle),
                  static_cast<unsigned long long>(Timeline::kListedPerStretch));
    return b;
  }
  return {};
}

}  // namespace

std::string formatEvent(const TimelineEvent &e) { return formatOne(e) + coalesced(e); }

namespace {

std::string formatOne(const TimelineEvent &e) {
  char pc[24];
  std::snprintf(pc, sizeof pc, " (pc 0x%08X)", e.pc);
  switch (e.kind) {
    case TimelineEvent::Kind::Outputs:
      // Both labels are padded to 18 characters, so the clock values after them line up.
      return std::string(e.level ? "outputs enabled   " : "outputs disabled  ") +
             formatOutputs(e.out, e.frequenza);
    case TimelineEvent::Kind::Frequency:
      return formatOutputs(e.out, e.frequenza);
    case TimelineEvent::Kind::Unsettled:
      return "unsettled at the end of the run: " + formatOutputs(e.out, e.frequenza) + " (" +
             e.text + ")";
    case TimelineEvent::Kind::Button:
    case TimelineEvent::Kind::Reset:
    case TimelineEvent::Kind::Chip:
    case TimelineEvent::Kind::BusLine:
      return e.text;
    case TimelineEvent::Kind::Warning:
      // A warning with pc 0 is printed without an address, while a Terminal event below shows its
      // pc whatever the value.
      return "warning: " + e.text + (e.pc != 0 ? pc : "");
    case TimelineEvent::Kind::Fault:
      return "FAULT: " + e.text;
    case TimelineEvent::Kind::Terminal:
      return std::string("STOPPED: ") + terminalName(e.terminal) + ": " + e.text + pc;
  }
  // A kind without a case above ends up here with its bare text. As the switch has no default
  // label, compilers can warn about such a kind.
  return e.text;
}

}  // namespace

std::string formatTransfer(const tavrel::sim::Si5351Transfer &t) {
  std::ostringstream s;
  char b[64];
  // Transfers are stamped in nanoseconds and formatTime() takes cycles, so the same layout is
  // built here: 701234000 ns prints as 0.701234 s.
  std::snprintf(b, sizeof b, "[%11.6f s] i2c ", static_cast<double>(t.timeNs) * 1e-9);
  s << b;
  switch (t.kind) {
    case tavrel::sim::Si5351Transfer::Kind::Probe:
      s << "probe 0x60";
      break;
    case tavrel::sim::Si5351Transfer::Kind::Write:
      // Register numbers are decimal and data bytes hexadecimal: one byte of 255 written to
      // register 3 reads "write reg 3 = FF". The read label has an extra space to keep the columns
      // aligned.
      s << "write reg " << static_cast<unsigned>(t.reg) << " =";
      break;
    case tavrel::sim::Si5351Transfer::Kind::Read:
      s << "read  reg " << static_cast<unsigned>(t.reg) << " ->";
      break;
  }
  for (uint8_t d : t.data) {
    // Sent to the stream directly, a uint8_t would come out as a character and not as a number.
    std::snprintf(b, sizeof b, " %02X", d);
    s << b;
  }
  s << (t.acked ? "" : "  NACK");
  // The numbers the faults take: bus transaction (every START..STOP) and
  // register transfer (the transactions that carry a register number).
  s << "  [transaction " << t.transaction;
  // A probe carries no register number, so it has a place in the transaction count only.
  if (t.kind != tavrel::sim::Si5351Transfer::Kind::Probe) s << ", register transfer " << t.number;
  s << "]";
  return s.str();
}

void writeSummary(std::ostream &os, const RunSummary &s) {
  os << "summary: " << s.steps << " steps, final ";
  // Tested before chipPresent, so a chip that never answered is not reported as one that stopped
  // answering. In both cases the clock values are left out.
  if (!s.chipAnswered) {
    os << "no output: the Si5351 never answered (frequenza " << known(s.frequenza) << ")\n";
  } else if (!s.chipPresent) {
    os << "no output known: the Si5351 is not answering (frequenza " << known(s.frequenza) << ")\n";
  } else {
    os << formatOutputs(s.final, s.frequenza) << "\n";
  }
  os << "         bus: " << s.dataTransfers << " register transfers, " << s.probes << " probes\n";
  char b[160];
  // Each ratio falls back to 0 when its time is 0, which avoids dividing by zero. For 10 s
  // emulated in 0.5 s of host time the speed is 20x, and 8 * kCoreHz skipped cycles out of those
  // 10 s make 80.0%.
  std::snprintf(b, sizeof b,
                "         time: %.3f s emulated in %.3f s host (%.0fx real time), %.1f%% of cycles "
                "skipped idle\n",
                s.emulatedSeconds, s.hostSeconds,
                s.hostSeconds > 0 ? s.emulatedSeconds / s.hostSeconds : 0.0,
                s.emulatedSeconds > 0 ? 100.0 * static_cast<double>(s.stats.skippedCycles) /
                                            (s.emulatedSeconds * static_cast<double>(kCoreHz))
                                      : 0.0);
  os << b;
  os << "         stack: "
     << (s.stackBytesUsed ? std::to_string(*s.stackBytesUsed) + " bytes used at most"
                          : std::string("unknown"))
     << "; " << s.warnings << " warnings";
  if (s.terminal != Terminal::None) os << "; stopped: " << terminalName(s.terminal);
  os << "\n";
}

JsonEvent jsonEvent(const TimelineEvent &e) {
  JsonEvent j;
  j.t = secondsFromCycles(e.cycle);
  j.cycle = e.cycle;
  // The two enums are separate types, so kinds are matched by name and not cast; BusLine becomes
  // Bus. A new timeline kind needs a case both here and in formatOne().
  switch (e.kind) {
    case TimelineEvent::Kind::Outputs:
      j.kind = JsonEvent::Kind::Outputs;
      break;
    case TimelineEvent::Kind::Frequency:
      j.kind = JsonEvent::Kind::Frequency;
      break;
    case TimelineEvent::Kind::Button:
      j.kind = JsonEvent::Kind::Button;
      break;
    case TimelineEvent::Kind::Warning:
      j.kind = JsonEvent::Kind::Warning;
      break;
    case TimelineEvent::Kind::Fault:
      j.kind = JsonEvent::Kind::Fault;
      break;
    case TimelineEvent::Kind::Terminal:
      j.kind = JsonEvent::Kind::Terminal;
      break;
    case TimelineEvent::Kind::Reset:
      j.kind = JsonEvent::Kind::Reset;
      break;
    case TimelineEvent::Kind::Chip:
      j.kind = JsonEvent::Kind::Chip;
      break;
    case TimelineEvent::Kind::BusLine:
      j.kind = JsonEvent::Kind::Bus;
      break;
    case TimelineEvent::Kind::Unsettled:
      j.kind = JsonEvent::Kind::Unsettled;
      break;
  }
  // Copied for every kind, so a record can hold fields that its kind makes no use of. Times go out
  // both in seconds and as the exact cycle number.
  j.level = e.level;
  j.frequenza = e.frequenza;
  j.clk0 = jsonClock(e.out.clk0);
  j.clk1 = jsonClock(e.out.clk1);
  j.state = terminalName(e.terminal);
  j.pc = e.pc;
  j.address = e.address;
  j.text = e.text;
  j.repeats = e.repeats;
  j.notListed = e.notListed;
  j.lastT = secondsFromCycles(e.lastCycle);
  j.lastCycle = e.lastCycle;
  return j;
}

JsonSummary jsonSummary(const RunSummary &s) {
  JsonSummary j;
  j.emulatedSeconds = s.emulatedSeconds;
  j.hostSeconds = s.hostSeconds;
  j.steps = s.steps;
  j.frequenza = s.frequenza;
  j.chipAnswered = s.chipAnswered;
  j.chipPresent = s.chipPresent;
  // What a chip that does not answer puts out is not known.
  if (s.chipAnswered && s.chipPresent) {
    // Under the same two conditions writeSummary() prints clock values. Otherwise both clocks keep
    // their initial state in JsonSummary, while the counters and frequenza are still reported.
    j.clk0 = jsonClock(s.final.clk0);
    j.clk1 = jsonClock(s.final.clk1);
  }
  j.dataTransfers = s.dataTransfers;
  j.probes = s.probes;
  j.terminal = terminalName(s.terminal);
  j.warnings = s.warnings;
  j.stackBytesUsed = s.stackBytesUsed;
  // Raw counts: the text summary turns skippedCycles into a percentage and does not show blocks.
  j.blocks = s.stats.blocks;
  j.skippedCycles = s.stats.skippedCycles;
  return j;
}

}  // namespace tavrel::emu
