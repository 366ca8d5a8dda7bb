// The panel's two JSON forms: the snapshot it streams to the page and the
// input it accepts from the page.
#ifndef TAVREL_EMU_PANEL_JSON_H
#define TAVREL_EMU_PANEL_JSON_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "panel_board.h"

namespace tavrel::emu::panel {

constexpr int kSnapshotVersion = 1;

// seq: the snapshot's number; hostLoad: host seconds per emulated second
// over the last second of running (negative: not measured yet).
nlohmann::json snapshotJson(const PanelSnapshot &s, uint64_t seq, double hostLoad);

struct PanelInput {
  enum class Kind { Button, Reset, PowerCycle, Fault } kind = Kind::Button;
  enum class Fault { ChipAbsent, Nack, SdaStuck } fault = Fault::ChipAbsent;
  bool on = false;     // Button: pressed; Fault: switched on
  std::string client;  // who sent it (the page's own id); empty: not said
};

// A client id: 1 to 64 of A-Z a-z 0-9 - _.
bool validClientId(const std::string &id);

// Parses one input. The accepted bodies, and nothing else (no other keys
// but an optional "client": a client id, see validClientId):
//   {"input":"button","pressed":true|false}
//   {"input":"reset"}            an MCU reset (the chip keeps its registers)
//   {"input":"power-cycle"}
//   {"input":"fault","fault":"chip-absent"|"nack"|"sda-stuck","on":true|false}
// On bad input returns false with `error` saying what was wrong.
bool parseInput(const std::string &body, PanelInput &out, std::string &error);

const char *faultName(PanelInput::Fault f);

}  // namespace tavrel::emu::panel

#endif  // TAVREL_EMU_PANEL_JSON_H
