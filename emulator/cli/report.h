// Text and JSON forms of a board run: the timeline in emulated time, the
// bus trace and the closing summary, and the timeline's events as the JSON
// report's records.
#ifndef TAVREL_EMU_REPORT_H
#define TAVREL_EMU_REPORT_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "json_report.h"
#include "timeline.h"

namespace tavrel::emu {

struct RunSummary {
  double emulatedSeconds = 0;
  double hostSeconds = 0;
  uint64_t steps = 0;
  OutputPair final{};
  std::optional<uint32_t> frequenza;  // nullopt: unknown
  bool chipAnswered = false;          // the Si5351 acknowledged some transfer
  bool chipPresent = true;            // it answers at the end of the run
  uint32_t dataTransfers = 0;
  uint32_t probes = 0;
  Terminal terminal = Terminal::None;
  BoardStats stats{};
  uint64_t warnings = 0;                   // the board's and the timeline's
  std::optional<uint32_t> stackBytesUsed;  // nullopt: the image's stack bounds are unknown
};

RunSummary summarize(const Board &board, const Timeline &timeline, double hostSeconds);

std::string formatTime(uint64_t cycle);  // "[   0.701234 s]"
// "CLK0 ... Hz (frequenza ...)  CLK1 ... inverted"
std::string formatOutputs(const OutputPair &o, std::optional<uint32_t> frequenza);
std::string formatEvent(const TimelineEvent &e);  // one timeline line, without the time
std::string formatTransfer(const tavrel::sim::Si5351Transfer &t);
void writeSummary(std::ostream &os, const RunSummary &s);

// The records of the JSON report.
JsonEvent jsonEvent(const TimelineEvent &e);
JsonSummary jsonSummary(const RunSummary &s);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_REPORT_H
