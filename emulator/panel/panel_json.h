// The panel's two JSON forms: the snapshot it streams to the page and the
// input it accepts from the page.
#ifndef TAVREL_EMU_PANEL_JSON_H
#define TAVREL_EMU_PANEL_JSON_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "panel_board.h"

namespace tavrel::emu::panel {

constexpr int kSnapshotVersion = 1;

// seq: the snapshot's number; hostLoad: host seconds per emulated second
// over the last second of running (negative: not measured yet).
nlohmann::json snapshotJson(const PanelSnapshot &s, uint64_t seq, double hostLoad);

struct PanelInput {
  enum class Kind {
    Button,
    Reset,
    PowerCycle,
    PowerLoss,
    Fault,
    Run,
    Pause,
    Step
  } kind = Kind::Button;
  enum class Fault {
    ChipAbsent,
    Nack,
    SdaStuck,
    SclLow,
    CorruptRead,
    NackRegister
  } fault = Fault::ChipAbsent;
  bool on = false;           // Button: pressed; Fault: switched on
  uint8_t reg = 0;           // Fault NackRegister: the register
  std::optional<double> at;  // Reset: at this emulated time (seconds), not now
  double speed = 1;          // Run: emulated seconds per wall second; 0: as fast as the host can
  std::string client;        // who sent it (the page's own id); empty: not said
};

// A client id: 1 to 64 of A-Z a-z 0-9 - _.
bool validClientId(const std::string &id);

// Parses one input. The accepted bodies, and nothing else (no other keys
// but an optional "client": a client id, see validClientId):
//   {"input":"button","pressed":true|false}
//   {"input":"reset"}            an MCU reset (the chip keeps its registers)
//   {"input":"reset","at":T}     the same at emulated time T seconds
//   {"input":"power-cycle"}      MCU and chip lose power
//   {"input":"power-loss"}       the chip alone loses power
//   {"input":"fault","fault":F,"on":true|false}   F: chip-absent, nack (from now
//                                on), sda-stuck, scl-low, corrupt-read (every
//                                byte read inverted)
//   {"input":"fault","fault":"nack-register","reg":0..255,"on":true|false}
//   {"input":"run","speed":1|10|0}   0: as fast as the host can
//   {"input":"pause"}            the board stops; {"input":"step"}: one loop pass
// On bad input returns false with `error` saying what was wrong.
bool parseInput(const std::string &body, PanelInput &out, std::string &error);

const char *faultName(PanelInput::Fault f);

}  // namespace tavrel::emu::panel

#endif  // TAVREL_EMU_PANEL_JSON_H
