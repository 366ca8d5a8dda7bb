/*
 * Converts the board's results into timeline text and into the structures the JSON report takes.
 * `summarize` copies the end state once, and both `writeSummary` and `jsonSummary` work from that
 * copy, so the two reports agree. Single events follow the same pattern, with `formatEvent` and
 * `jsonEvent` reading the same `BoardEvent`. Only `writeSummary` writes to a stream of the
 * caller's; the other functions return values.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace tavrel::emu {
namespace {

std::string hz(double v) {
  char b[48];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

JsonClock jsonClock(const tavrel::sim::ClockOutput &c) {
  JsonClock j;
  j.hz = c.hz;
  j.running = c.running;
  j.enabled = c.enabled;
  j.inverted = c.inverted;
  j.poweredDown = c.poweredDown;
  return j;
}

}  // namespace

RunSummary summarize(const Board &board, double hostSeconds) {
  RunSummary s;
  s.emulatedSeconds = board.seconds();
  s.hostSeconds = hostSeconds;
  s.stats = board.stats();
  s.steps = s.stats.steps;
  s.final = board.outputs();
  s.dataTransfers = board.chip().dataTransfers();
  s.probes = board.chip().probes();
  s.terminal = board.terminal();
  // The stack grows down from `_estack`, so the distance to the lowest address reached is the peak
  // use: 0x20002000 - 0x20001F00 is 256 bytes. Without the symbol there is no top to measure from,
  // and `stackKnown` records that.
  auto estack = board.image().symbol("_estack");
  if (estack) {
    s.stackBytesUsed = estack->value - board.stackLowWater();
  }
  s.stackKnown = estack.has_value();
  s.frequenzaKnown = board.image().symbol("frequenza").has_value();
  return s;
}

std::string formatTime(uint64_t cycle) {
  char b[40];
  // The width of 11 keeps the columns aligned up to 9999.999999 s. Cycle 8000000 prints as "[
  // 0.500000 s]".
  std::snprintf(b, sizeof b, "[%11.6f s]", secondsFromCycles(cycle));
  return b;
}

std::string formatOutputs(const OutputPair &o) {
  std::ostringstream s;
  s << "CLK0 " << hz(o.clk0.hz) << " Hz (frequenza " << o.frequenza << ")  CLK1 " << hz(o.clk1.hz) << " Hz";
  if (o.clk1.inverted) s << " inverted";
  // One tag serves both clocks: it appears when either is powered down and does not say which. The
  // disabled tag works the same way.
  if (o.clk0.poweredDown || o.clk1.poweredDown) s << "  [powered down]";
  if (!o.clk0.enabled || !o.clk1.enabled) s << "  [outputs disabled]";
  return s.str();
}

std::string formatEvent(const BoardEvent &e) {
  char pc[24];
  // Built before the switch but appended only to warnings and terminal states. The text takes 16
  // characters plus the terminator, so it fits.
  std::snprintf(pc, sizeof pc, " (pc 0x%08X)", e.pc);
  switch (e.kind) {
    case BoardEvent::Kind::Outputs:
      // Both labels are padded to 18 characters so that the clock values line up.
      return std::string(e.level ? "outputs enabled   " : "outputs disabled  ") + formatOutputs(e.out);
    case BoardEvent::Kind::Frequency: return formatOutputs(e.out);
    case BoardEvent::Kind::Button: return e.text;
    case BoardEvent::Kind::Warning: return "warning: " + e.text + pc;
    case BoardEvent::Kind::Fault: return "FAULT: " + e.text;
    case BoardEvent::Kind::Terminal:
      return std::string("STOPPED: ") + terminalName(e.terminal) + ": " + e.text + pc;
  }
  // Reached only if `kind` holds a value without a case above. Leaving out a default lets the
  // compiler point out a newly added kind.
  return e.text;
}

std::string formatTransfer(const tavrel::sim::Si5351Transfer &t) {
  std::ostringstream s;
  char b[64];
  // Transfers are stamped in nanoseconds, not cycles. The format repeats that of `formatTime` so
  // that these lines align with the events.
  std::snprintf(b, sizeof b, "[%11.6f s] i2c ", static_cast<double>(t.timeNs) * 1e-9);
  s << b;
  switch (t.kind) {
    case tavrel::sim::Si5351Transfer::Kind::Probe: s << "probe 0x60"; break;
    // The cast makes the register print as a decimal number; a byte-sized integer would be
    // streamed as a character. The data bytes below are in hex, as in "write reg 16 = 4F".
    case tavrel::sim::Si5351Transfer::Kind::Write: s << "write reg " << static_cast<unsigned>(t.reg) << " ="; break;
    case tavrel::sim::Si5351Transfer::Kind::Read: s << "read  reg " << static_cast<unsigned>(t.reg) << " ->"; break;
  }
  for (uint8_t d : t.data) {
    std::snprintf(b, sizeof b, " %02X", d);
    s << b;
  }
  s << (t.acked ? "" : "  NACK");
  return s.str();
}

void writeSummary(std::ostream &os, const RunSummary &s) {
  os << "summary: " << s.steps << " steps, final " << formatOutputs(s.final) << "\n";
  os << "         bus: " << s.dataTransfers << " register transfers, " << s.probes << " probes\n";
  char b[160];
  // Both ratios fall back to 0 when their divisor is not positive. As an example, 10 s emulated in
  // 0.5 s is 20x, and 120000000 skipped cycles out of the 160000000 in those 10 s is 75.0%.
  std::snprintf(b, sizeof b, "         time: %.3f s emulated in %.3f s host (%.0fx real time), %.1f%% of cycles skipped idle\n",
                s.emulatedSeconds, s.hostSeconds, s.hostSeconds > 0 ? s.emulatedSeconds / s.hostSeconds : 0.0,
                s.emulatedSeconds > 0 ? 100.0 * static_cast<double>(s.stats.skippedCycles) /
                                            (s.emulatedSeconds * static_cast<double>(kCoreHz))
                                      : 0.0);
  os << b;
  os << "         stack: " << s.stackBytesUsed << " bytes used at most; " << s.stats.warnings << " warnings";
  if (s.terminal != Terminal::None) os << "; stopped: " << terminalName(s.terminal);
  os << "\n";
}

JsonEvent jsonEvent(const BoardEvent &e, bool frequenzaKnown) {
  JsonEvent j;
  j.t = secondsFromCycles(e.cycle);
  j.cycle = e.cycle;
  // The two enums are matched by name rather than cast, so either can be reordered without
  // changing the report. A new event kind needs a case here and in `formatEvent`.
  switch (e.kind) {
    case BoardEvent::Kind::Outputs: j.kind = JsonEvent::Kind::Outputs; break;
    case BoardEvent::Kind::Frequency: j.kind = JsonEvent::Kind::Frequency; break;
    case BoardEvent::Kind::Button: j.kind = JsonEvent::Kind::Button; break;
    case BoardEvent::Kind::Warning: j.kind = JsonEvent::Kind::Warning; break;
    case BoardEvent::Kind::Fault: j.kind = JsonEvent::Kind::Fault; break;
    case BoardEvent::Kind::Terminal: j.kind = JsonEvent::Kind::Terminal; break;
  }
  // The event has a single level whose meaning depends on its kind, so both fields receive it, and
  // a reader must look at `kind` to know which one applies.
  j.enabled = e.level;
  j.pressed = e.level;
  // Assigned only when the image has the symbol, so that an unknown request is not reported as a
  // real value.
  if (frequenzaKnown) j.frequenza = e.out.frequenza;
  j.clk0 = jsonClock(e.out.clk0);
  j.clk1 = jsonClock(e.out.clk1);
  j.state = terminalName(e.terminal);
  j.pc = e.pc;
  j.address = e.address;
  j.text = e.text;
  return j;
}

JsonSummary jsonSummary(const RunSummary &s) {
  JsonSummary j;
  j.emulatedSeconds = s.emulatedSeconds;
  j.hostSeconds = s.hostSeconds;
  j.steps = s.steps;
  if (s.frequenzaKnown) j.frequenza = s.final.frequenza;
  j.clk0 = jsonClock(s.final.clk0);
  j.clk1 = jsonClock(s.final.clk1);
  j.dataTransfers = s.dataTransfers;
  j.probes = s.probes;
  j.terminal = terminalName(s.terminal);
  j.warnings = s.stats.warnings;
  // Follows the same rule as `frequenza`: without `_estack` the field is left unset instead of
  // showing a number that was not measured.
  if (s.stackKnown) j.stackBytesUsed = s.stackBytesUsed;
  j.blocks = s.stats.blocks;
  j.skippedCycles = s.stats.skippedCycles;
  return j;
}

}  // namespace tavrel::emu
