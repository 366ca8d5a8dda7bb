#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavrel::emu {
namespace {

std::string hz(double v) {
  char b[48];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

std::string jsonString(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += c;
        }
    }
  }
  return o + "\"";
}

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char b[48];
  std::snprintf(b, sizeof b, "%.6f", v);
  return b;
}

void jsonClock(std::ostream &os, const tavrel::sim::ClockOutput &c) {
  os << "{\"hz\":" << jsonNumber(c.hz) << ",\"running\":" << (c.running ? "true" : "false")
     << ",\"enabled\":" << (c.enabled ? "true" : "false") << ",\"inverted\":" << (c.inverted ? "true" : "false")
     << ",\"poweredDown\":" << (c.poweredDown ? "true" : "false") << "}";
}

}  // namespace

RunSummary summarize(const Board &board, const Timeline &timeline, double hostSeconds) {
  RunSummary s;
  s.emulatedSeconds = board.seconds();
  s.hostSeconds = hostSeconds;
  s.stats = board.stats();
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
  if (low && top) {
    s.stackBytesUsed = *top - *low;
  }
  return s;
}

std::string formatTime(uint64_t cycle) {
  char b[40];
  std::snprintf(b, sizeof b, "[%11.6f s]", secondsFromCycles(cycle));
  return b;
}

namespace {

std::string clock(const char *name, const tavrel::sim::ClockOutput &c) {
  std::string s = name;
  if (c.running) {
    s += " " + hz(c.hz) + " Hz";
  } else {
    s += " off";
  }
  return s;
}

std::string known(std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("unknown"); }

}  // namespace

std::string formatOutputs(const OutputPair &o, std::optional<uint32_t> frequenza) {
  std::ostringstream s;
  s << clock("CLK0", o.clk0) << " (frequenza " << known(frequenza) << ")  " << clock("CLK1", o.clk1);
  if (o.clk1.inverted) s << " inverted";
  if (o.clk0.poweredDown || o.clk1.poweredDown) s << "  [powered down]";
  if (!o.clk0.enabled || !o.clk1.enabled) s << "  [outputs disabled]";
  return s.str();
}

std::string formatEvent(const TimelineEvent &e) {
  char pc[24];
  std::snprintf(pc, sizeof pc, " (pc 0x%08X)", e.pc);
  switch (e.kind) {
    case TimelineEvent::Kind::Outputs:
      return std::string(e.level ? "outputs enabled   " : "outputs disabled  ") + formatOutputs(e.out, e.frequenza);
    case TimelineEvent::Kind::Frequency: return formatOutputs(e.out, e.frequenza);
    case TimelineEvent::Kind::Button:
    case TimelineEvent::Kind::Reset:
    case TimelineEvent::Kind::Chip:
    case TimelineEvent::Kind::BusLine: return e.text;
    case TimelineEvent::Kind::Warning: return "warning: " + e.text + (e.pc != 0 ? pc : "");
    case TimelineEvent::Kind::Fault: return "FAULT: " + e.text;
    case TimelineEvent::Kind::Terminal:
      return std::string("STOPPED: ") + terminalName(e.terminal) + ": " + e.text + pc;
  }
  return e.text;
}

std::string formatTransfer(const tavrel::sim::Si5351Transfer &t) {
  std::ostringstream s;
  char b[64];
  std::snprintf(b, sizeof b, "[%11.6f s] i2c ", static_cast<double>(t.timeNs) * 1e-9);
  s << b;
  switch (t.kind) {
    case tavrel::sim::Si5351Transfer::Kind::Probe: s << "probe 0x60"; break;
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
  os << "summary: " << s.steps << " steps, final ";
  if (!s.chipAnswered) {
    os << "no output: the Si5351 never answered (frequenza " << known(s.frequenza) << ")\n";
  } else if (!s.chipPresent) {
    os << "no output known: the Si5351 is not answering (frequenza " << known(s.frequenza) << ")\n";
  } else {
    os << formatOutputs(s.final, s.frequenza) << "\n";
  }
  os << "         bus: " << s.dataTransfers << " register transfers, " << s.probes << " probes\n";
  char b[160];
  std::snprintf(b, sizeof b, "         time: %.3f s emulated in %.3f s host (%.0fx real time), %.1f%% of cycles skipped idle\n",
                s.emulatedSeconds, s.hostSeconds, s.hostSeconds > 0 ? s.emulatedSeconds / s.hostSeconds : 0.0,
                s.emulatedSeconds > 0 ? 100.0 * static_cast<double>(s.stats.skippedCycles) /
                                            (s.emulatedSeconds * static_cast<double>(kCoreHz))
                                      : 0.0);
  os << b;
  os << "         stack: " << (s.stackBytesUsed ? std::to_string(*s.stackBytesUsed) + " bytes used at most" : std::string("unknown"))
     << "; " << s.stats.warnings << " warnings";
  if (s.terminal != Terminal::None) os << "; stopped: " << terminalName(s.terminal);
  os << "\n";
}

void writeJson(std::ostream &os, const std::vector<TimelineEvent> &events, const RunSummary &s) {
  os << "{\n  \"events\": [\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TimelineEvent &e = events[i];
    os << "    {\"t\":" << jsonNumber(secondsFromCycles(e.cycle)) << ",\"cycle\":" << e.cycle << ",\"kind\":\""
       << eventKindName(e.kind) << "\"";
    switch (e.kind) {
      case TimelineEvent::Kind::Outputs:
      case TimelineEvent::Kind::Frequency:
        if (e.kind == TimelineEvent::Kind::Outputs) os << ",\"enabled\":" << (e.level ? "true" : "false");
        os << ",\"frequenza\":" << (e.frequenza ? std::to_string(*e.frequenza) : "\"unknown\"") << ",\"clk0\":";
        jsonClock(os, e.out.clk0);
        os << ",\"clk1\":";
        jsonClock(os, e.out.clk1);
        break;
      case TimelineEvent::Kind::Button: os << ",\"pressed\":" << (e.level ? "true" : "false"); break;
      case TimelineEvent::Kind::Reset:
      case TimelineEvent::Kind::Chip:
      case TimelineEvent::Kind::BusLine: os << ",\"text\":" << jsonString(e.text); break;
      case TimelineEvent::Kind::Terminal:
        os << ",\"state\":" << jsonString(terminalName(e.terminal));
        [[fallthrough]];
      case TimelineEvent::Kind::Warning:
      case TimelineEvent::Kind::Fault:
        os << ",\"pc\":" << e.pc << ",\"address\":" << e.address << ",\"text\":" << jsonString(e.text);
        break;
    }
    os << "}" << (i + 1 < events.size() ? "," : "") << "\n";
  }
  os << "  ],\n  \"summary\": {\"emulatedSeconds\":" << jsonNumber(s.emulatedSeconds)
     << ",\"hostSeconds\":" << jsonNumber(s.hostSeconds) << ",\"steps\":" << s.steps
     << ",\"frequenza\":" << (s.frequenza ? std::to_string(*s.frequenza) : "\"unknown\"") << ",\"clk0\":";
  jsonClock(os, s.final.clk0);
  os << ",\"clk1\":";
  jsonClock(os, s.final.clk1);
  os << ",\"dataTransfers\":" << s.dataTransfers << ",\"probes\":" << s.probes
     << ",\"terminal\":" << jsonString(s.terminal == Terminal::None ? "" : terminalName(s.terminal))
     << ",\"warnings\":" << s.stats.warnings << ",\"stackBytesUsed\":" << (s.stackBytesUsed ? std::to_string(*s.stackBytesUsed) : "\"unknown\"")
     << ",\"blocks\":" << s.stats.blocks << ",\"skippedCycles\":" << s.stats.skippedCycles << "}\n}\n";
}

std::optional<uint64_t> parseDuration(const std::string &text) {
  if (text.empty()) return std::nullopt;
  const char *p = text.c_str();
  char *end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p || !std::isfinite(v) || v < 0) return std::nullopt;
  const std::string unit(end);
  double seconds = v;
  if (unit == "ms") {
    seconds = v / 1000.0;
  } else if (unit == "us") {
    seconds = v / 1e6;
  } else if (!(unit.empty() || unit == "s")) {
    return std::nullopt;
  }
  if (seconds > 1e6) return std::nullopt;
  return cyclesFromSeconds(seconds);
}

std::optional<HoldRange> parseHold(const std::string &text) {
  // The separator is the first '-' after the first character (no negative times).
  const auto dash = text.find('-', 1);
  if (dash == std::string::npos) return std::nullopt;
  auto a = parseDuration(text.substr(0, dash));
  if (!a) return std::nullopt;
  const std::string rest = text.substr(dash + 1);
  if (rest.empty()) return HoldRange{*a, kNoEvent};
  auto b = parseDuration(rest);
  if (!b || *b <= *a) return std::nullopt;
  return HoldRange{*a, *b};
}

}  // namespace tavrel::emu
