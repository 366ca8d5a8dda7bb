// The front panel's hold on the emulated board: the only file of the panel
// that calls the board. It runs the board in slices, takes the panel's live
// inputs between slices and keeps what the panel shows (the settled output
// setting, the recent bus transfers, the button and its sampling) in a
// snapshot of plain values.
//
// Time is the board's: core cycles (16 MHz) since the panel started,
// monotonic across resets and power cycles.
#ifndef TAVREL_EMU_PANEL_BOARD_H
#define TAVREL_EMU_PANEL_BOARD_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "image_board.h"
#include "settled_outputs.h"
#include "vcd.h"

namespace tavrel::emu::panel {

struct ClockView {
  double hz = 0;  // as the chip model decodes it (also when not running, if decodable)
  bool running = false;
  bool enabled = false;
  bool inverted = false;
  bool poweredDown = true;
};

struct TransferView {
  enum class Kind { Probe, Write, Read };
  uint64_t n = 0;      // 1-based count of data transfers since the panel started
  uint64_t cycle = 0;  // panel time at the end of the transaction
  Kind kind = Kind::Write;
  bool ack = false;
  uint8_t reg = 0;
  std::vector<uint8_t> data;     // the bytes after the register number (at most kMaxBytes)
  std::size_t bytes = 0;         // how many there were
  std::optional<double> clk0Hz;  // CLK0 just after, when this transfer changed its setting
  static constexpr std::size_t kMaxBytes = 8;
};

// The firmware's latest look at the button: when, and the level it saw.
struct SampleView {
  uint64_t cycle = 0;
  bool level = false;
};

// The band the image walks (its board note), for the page's scale and
// channel numbers.
struct BandView {
  std::string board;  // the named profile; empty for an image without a note
  uint32_t lowHz = 0, highHz = 0, rasterHz = 0;
};

// The chip's registers as the page decodes them: the raw image (register 0
// as the chip reports it now, registers 1 and 2 the sticky status and the
// mask it holds) and the PLLs, Multisynths and outputs the firmware uses,
// decoded by the chip model.
struct ChipView {
  std::array<uint8_t, 256> registers{};
  tavrel::sim::PllState pll[2]{};        // A, B
  tavrel::sim::MultisynthState ms[3]{};  // 0..2
  tavrel::sim::ClockOutput clock[3]{};   // CLK0..2
};

struct PanelSnapshot {
  uint64_t cycle = 0;
  BandView band;
  // The output setting once it has held for kSettleCycles; while the
  // firmware retunes, `retuning` is set and these still show the last one.
  ClockView clk0, clk1;
  bool retuning = false;
  bool chipPresent = true;
  std::optional<uint32_t> frequenza;  // nullopt when the image has no such symbol
  bool buttonPressed = false;
  std::optional<SampleView> lastSample;
  bool sampleApproximate = false;  // the board reports each read of PC14
  uint64_t samples = 0;
  uint64_t transfers = 0;  // data transfers since the panel started
  uint64_t probes = 0;
  std::vector<TransferView> recent;  // the newest last; data transfers and NACKed probes
  bool chipAbsent = false;
  bool nackFromNow = false;
  bool sdaStuck = false;
  bool sclLow = false;
  bool corruptReads = false;
  std::optional<uint8_t> nackRegister;
  std::optional<uint64_t> resetAt;  // a scheduled MCU reset still to come
  uint64_t chipPowerLosses = 0;
  ChipView chip;
  uint64_t mcuResets = 0;
  uint64_t powerCycles = 0;
  std::string terminal;      // empty: running
  std::string terminalText;  // what the board said when it stopped
  std::vector<std::pair<std::string, std::string>> unavailable;  // input name, why
};

// The board's pins as the bus capture (--vcd) draws them, kept for the last
// kCaptureSeconds (at most kMaxChanges changes).
struct PinChange {
  uint64_t ns;     // emulated time
  uint8_t signal;  // 0 SCL, 1 SDA, 2 BUTTON, 3 CLK0_ENABLED, 4 CLK1_ENABLED
  bool level;
};
struct PinCapture {
  static constexpr int kSignals = 5;
  static constexpr const char *kNames[kSignals] = {"SCL", "SDA", "BUTTON", "CLK0_ENABLED",
                                                   "CLK1_ENABLED"};
  uint64_t fromNs = 0, untilNs = 0;
  bool initial[kSignals] = {true, true, false, false, false};  // the levels at fromNs
  std::vector<PinChange> changes;                              // in time order
};

// An input the board can take now (nullopt) or the reason it cannot.
using InputResult = std::optional<std::string>;

class PanelBoard : public BoardObserver {
 public:
  static constexpr uint64_t kSettleCycles = SettledOutputs::kSettleCycles;
  static constexpr std::size_t kRecentTransfers = 48;

  PanelBoard(const ElfImage &image, BoardOptions options);
  ~PanelBoard() override;
  PanelBoard(const PanelBoard &) = delete;
  PanelBoard &operator=(const PanelBoard &) = delete;

  uint64_t now() const;
  // Runs the board to panel time `cycle` (or until it stops in a terminal
  // state; time then stands still until a reset or a power cycle).
  void runUntil(uint64_t cycle);

  // Live inputs, effective at now().
  void setButton(bool pressed);
  InputResult mcuReset();    // NRST: the MCU restarts, the chip keeps its registers
  InputResult powerCycle();  // both lose their state
  InputResult setChipAbsent(bool absent);
  InputResult setNackFromNow(bool on);
  InputResult setSdaStuck(bool stuck);
  InputResult setSclLow(bool low);
  InputResult setCorruptReads(bool on);  // every byte read from the next transaction on, inverted
  InputResult setNackRegister(std::optional<uint8_t> reg);  // every transfer to `reg` NACKed
  InputResult chipPowerLoss();                   // the chip alone loses power, the MCU runs on
  InputResult scheduleMcuReset(uint64_t cycle);  // NRST at panel time `cycle` (>= now())
  // Runs to the firmware's next look at the button (one pass of its loop),
  // at most `limit` cycles; true when it got there.
  bool runOnePass(uint64_t limit);

  PanelSnapshot snapshot() const;
  // The pins over the last `ns` nanoseconds of emulated time (or what is kept).
  PinCapture capture(uint64_t ns) const;
  static constexpr uint64_t kCaptureSeconds = 10;
  static constexpr std::size_t kMaxChanges = 400000;

  void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override;
  void onButtonSampled(const Board &, uint64_t cycle, bool level) override;
  void onTerminal(const Board &, Terminal t, const BoardNote &n) override;
  void onReset(const Board &, ResetCause cause, uint64_t cycle) override;

 private:
  void applyChipFault();
  std::optional<uint32_t> frequenza() const;

  void drainCapture();

  const ElfImage &image_;
  BandView band_;
  BoardOptions options_;
  std::unique_ptr<Board> board_;
  // The capture: the bus capture writes its text here; each slice's text is
  // read into a bounded list of changes.
  std::stringstream vcdText_;
  std::unique_ptr<VcdWriter> vcd_;
  std::string vcdLine_;
  bool vcdHeaderDone_ = false;
  uint64_t vcdNs_ = 0;
  std::deque<PinChange> pins_;
  bool pinsBefore_[PinCapture::kSignals] = {true, true, false, false, false};
  uint64_t pinsFromNs_ = 0;

  bool nackFromNow_ = false;
  bool corruptReads_ = false;
  uint32_t corruptFrom_ = 0;
  std::optional<uint8_t> nackRegister_;
  std::optional<uint64_t> resetAt_;
  uint64_t chipPowerLosses_ = 0;
  std::string terminalText_;

  // What the page shows: the outputs once they have settled.
  SettledOutputs outputs_{SettledOutputs::sameOutputs, OutputPair{}};

  uint64_t transfers_ = 0;
  uint64_t probes_ = 0;
  std::deque<TransferView> recent_;
  std::optional<SampleView> lastSample_;
  uint64_t samples_ = 0;
  uint64_t mcuResets_ = 0;
  uint64_t powerCycles_ = 0;
};

}  // namespace tavrel::emu::panel

#endif  // TAVREL_EMU_PANEL_BOARD_H
