// Text and JSON forms of a board run: the timeline in emulated time, the
// bus trace and the closing summary, and the board's events as the JSON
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

namespace tavrel::emu {

struct RunSummary {
  double emulatedSeconds = 0;
  double hostSeconds = 0;
  uint64_t steps = 0;
  OutputPair final{};
  uint32_t dataTransfers = 0;
  uint32_t probes = 0;
  Terminal terminal = Terminal::None;
  BoardStats stats{};
  uint32_t stackBytesUsed = 0;
  bool frequenzaKnown = false;  // the image has the `frequenza` symbol
  bool stackKnown = false;      // the image has the `_estack` symbol
};

RunSummary summarize(const Board &board, double hostSeconds);

std::string formatTime(uint64_t cycle);                   // "[   0.701234 s]"
std::string formatOutputs(const OutputPair &o);           // "CLK0 ... Hz (frequenza ...)  CLK1 ... inverted"
std::string formatEvent(const BoardEvent &e);             // one timeline line, without the time
std::string formatTransfer(const tavrel::sim::Si5351Transfer &t);
void writeSummary(std::ostream &os, const RunSummary &s);

// The records of the JSON report.
JsonEvent jsonEvent(const BoardEvent &e, bool frequenzaKnown);
JsonSummary jsonSummary(const RunSummary &s);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_REPORT_H
