// The emulated Tavrel board: an STM32G031 (Cortex-M0+ core on the CPU
// engine, flash, SRAM and the register-level peripheral models) with the
// Si5351 on its I2C2 bus and the push button on PC14.
//
// Time is one cycle counter at the core clock (16 MHz). The engine reports
// every basic block before it runs; the block's cost is one cycle per 16-bit
// instruction halfword. Peripheral events, button edges and interrupts are
// delivered at block boundaries. Idle waits are skipped (docs/emulator.md).
#ifndef TAVREL_EMU_BOARD_H
#define TAVREL_EMU_BOARD_H

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_map.h"
#include "cortex_m0.h"
#include "elf_image.h"
#include "exceptions.h"
#include "fast_forward.h"
#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "image_symbols.h"
#include "observer.h"
#include "pwr.h"
#include "rcc.h"
#include "scb.h"
#include "si5351_model.h"
#include "systick.h"

struct uc_struct;

namespace tavrel::emu {

constexpr uint64_t kCoreHz = 16000000u;
constexpr uint64_t cyclesFromSeconds(double s) { return static_cast<uint64_t>(s * kCoreHz + 0.5); }
constexpr double secondsFromCycles(uint64_t c) { return static_cast<double>(c) / kCoreHz; }
constexpr uint64_t cyclesFromMs(uint64_t ms) { return ms * (kCoreHz / 1000u); }

// Button held from `press` to `release` (core cycles; release kNoEvent: to the end).
struct HoldRange {
  uint64_t press;
  uint64_t release;
};

// A stretch of emulated time, in core cycles; until kNoEvent: to the end.
struct TimeWindow {
  uint64_t from;
  uint64_t until;
};

struct BoardOptions {
  tavrel::sim::Si5351Fault chipFault{};
  std::vector<tavrel::sim::Si5351Fault>
      chipFaults;                       // further transfer-numbered faults, all applied
  std::vector<TimeWindow> chipAbsent;   // the Si5351 does not answer (late power-up, loose wire)
  std::vector<uint64_t> chipPowerLoss;  // the Si5351 loses power: registers back to power-on values
  std::vector<TimeWindow> sdaLow;       // SDA held low by something on the bus
  std::vector<TimeWindow> sclLow;       // SCL held low
  std::vector<uint64_t>
      mcuResets;  // NRST pulled (or a brown-out): the MCU restarts, the chip keeps its registers
  bool hsiNeverReady = false;
  bool clockSwitchNeverCompletes = false;
  bool vosNeverSettles = false;
  std::vector<HoldRange> holds;
  bool fastForward = true;
  bool logAccesses = false;    // keep every peripheral register access (tests)
  bool keepChipLog = false;    // keep the chip model's transfer log (tests); off, memory stays flat
  bool stopOnTerminal = true;  // runUntil returns at a terminal state
  // Emulated time one CPU engine serves before the board opens a fresh one
  // on the same state (its buffer of translated code only fills).
  uint64_t engineLifetime = 600u * kCoreHz;
};

// What CLK0 and CLK1 put out, as the chip model decodes its registers.
struct OutputPair {
  tavrel::sim::ClockOutput clk0{};
  tavrel::sim::ClockOutput clk1{};
};

struct PeriphAccess {
  uint64_t cycle;
  uint32_t pc;
  uint32_t address;
  uint8_t width;
  bool write;
  uint32_t value;
};

struct BoardStats {
  uint64_t blocks = 0;          // basic blocks executed
  uint64_t executedCycles = 0;  // cycles of blocks actually run
  uint64_t skippedCycles = 0;   // cycles skipped by fast-forward
  uint64_t fastForwards = 0;
  uint64_t exceptions = 0;  // exception entries
  uint64_t warnings = 0;
  uint64_t resets = 0;  // MCU resets after the first power-on (pin, software, power cycles)
};

class Board {
 public:
  // Power-on at cycle 0. Throws std::runtime_error (and frees what it took)
  // when the image cannot be placed on the board.
  explicit Board(const ElfImage &image, BoardOptions options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Observers are not owned and must outlive the board or be removed.
  void addObserver(BoardObserver *o);
  void removeObserver(BoardObserver *o);

  struct RunResult {
    Terminal terminal;
    uint64_t cycle;
  };
  // Runs until the cycle counter reaches `cycle`, or a terminal state when
  // stopOnTerminal and no scheduled reset lies ahead. Inputs may change
  // between calls. Rethrows what an observer threw.
  RunResult runUntil(uint64_t cycle);
  RunResult runFor(uint64_t cycles) { return runUntil(now_ + cycles); }
  // Runs until the core is about to execute `address` (Thumb bit ignored),
  // at most until `limit`; true when it got there.
  bool runToAddress(uint32_t address, uint64_t limit);

  // Cycles at 16 MHz since the first power-on; resets do not set it back.
  uint64_t now() const { return now_; }
  double seconds() const { return secondsFromCycles(now_); }

  // Live inputs; each takes effect at now().
  void setButton(bool pressed);
  bool button() const { return buttonLevel_; }
  void setChipPresent(bool present);
  bool chipPresent() const { return chip_.present(); }
  void chipPowerLoss();
  void setChipFault(const tavrel::sim::Si5351Fault &fault);  // replaces every fault
  void setChipFaults(const tavrel::sim::Si5351Fault &fault,
                     const std::vector<tavrel::sim::Si5351Fault> &more);
  void setBusLineLow(BusLine line, bool low);
  bool busLineLow(BusLine line) const { return i2c2_.lineLow(line); }
  void mcuReset();  // NRST: the MCU starts again, the chip keeps its registers
  // Adds the scheduled inputs of `more` (holds, chip absences and power
  // losses, held bus lines, NRST pulses; its faults are not read) as if
  // they had been in the options from power-on: each is taken when time
  // reaches it. Throws std::invalid_argument for one before now().
  void scheduleInputs(const BoardOptions &more);
  void powerCycle();  // the whole board loses power and comes back

  // Core state.
  uint32_t reg(int ucReg) const;
  uint32_t pc() const;
  bool primask() const;
  Terminal terminal() const { return terminal_; }
  const std::vector<uint32_t> &activeExceptions() const { return exceptions_.active(); }

  // Memory as the core sees it: SRAM, flash and its boot alias. The
  // optional form answers nullopt outside them; read32 throws there.
  std::optional<uint32_t> tryRead32(uint32_t address) const;
  uint32_t read32(uint32_t address) const;
  void write32(uint32_t address, uint32_t value);  // SRAM only
  uint32_t symbolAddress(const std::string &name) const;
  uint32_t readSymbol32(const std::string &name) const { return read32(symbolAddress(name)); }
  void writeSymbol32(const std::string &name, uint32_t v) { write32(symbolAddress(name), v); }
  const ElfImage &image() const { return image_; }
  // The image's symbols the board and its observers use, checked.
  const BoardSymbols &symbols() const { return symbols_; }
  // What the image does not tell the board (stripped symbols, bounds outside SRAM).
  const std::vector<std::string> &imageWarnings() const { return symbols_.warnings; }

  // Lowest SRAM address written in the stack region (painted at each reset
  // between the end of the heap reservation and _estack); _estack if
  // untouched; nullopt when the image's stack bounds are not usable.
  std::optional<uint32_t> stackLowWater() const;
  std::optional<uint32_t> stackTop() const {
    const auto &r = symbols_.stackRegion;
    return r ? std::optional<uint32_t>(static_cast<uint32_t>(r->end())) : std::nullopt;
  }
  std::optional<uint32_t> stackRegionStart() const {
    const auto &r = symbols_.stackRegion;
    return r ? std::optional<uint32_t>(r->base) : std::nullopt;
  }

  // The parts.
  Rcc &rcc() { return rcc_; }
  Pwr &pwr() { return pwr_; }
  Flash &flashRegs() { return flash_; }
  Gpio &gpioA() { return gpioA_; }
  Gpio &gpioC() { return gpioC_; }
  I2c &i2c2() { return i2c2_; }
  SysTickTimer &sysTick() { return sysTick_; }
  Scb &scb() { return scb_; }
  Nvic &nvic() { return nvic_; }
  tavrel::sim::Si5351Model &chip() { return chip_; }
  const tavrel::sim::Si5351Model &chip() const { return chip_; }

  const std::vector<PeriphAccess> &accesses() const { return accesses_; }
  const BoardStats &stats() const { return stats_; }
  OutputPair outputs() const;

  // Engine callbacks (public for the C trampolines).
  struct MmioCtx {
    Board *board;
    uint32_t base;
  };
  void onBlock(uint64_t address, uint32_t size);
  void onInterrupt(uint32_t intno);
  void onBadAccess(int type, uint64_t address, int size);
  uint64_t onMmioRead(uint32_t address, unsigned size);
  void onMmioWrite(uint32_t address, unsigned size, uint64_t value);
  // Something thrown inside an engine callback: kept, and the run stopped
  // through the engine's own stop call.
  void failInCallback(std::exception_ptr e);

 private:
  // A scheduled input.
  struct Input {
    enum class Kind { Button, ChipPresent, ChipPowerLoss, SdaLow, SclLow, McuReset } kind;
    uint64_t cycle;
    bool level;
  };

  void setUpEngine();
  void renewEngine();
  void mapMemory();
  void loadImage();
  void paintStack();
  void powerOnSram();
  void resetMcu(ResetCause cause);
  void resetCore();
  void buildSchedule();
  std::vector<Input> inputsOf(const BoardOptions &o) const;
  void applyChipFaults();
  void applyInput(const Input &in);
  bool resetAhead() const;

  void deliverDue();
  void deliverDueAt(uint64_t at);
  uint64_t accessCycle(uint32_t &pcOut);
  void recomputeDue();
  uint64_t nextWake() const;  // earliest peripheral event or input
  bool deliverAndTakeException(uint32_t a);
  void afterEntry();
  void handle(const ExceptionModel::Result &r, uint32_t pc, uint32_t address);
  void fault(const std::string &why, uint32_t pc, uint32_t address);
  void stopWith(Terminal t, const std::string &why, uint32_t pc);
  void stopEngine();
  void onLoopPoint(uint32_t address);
  void markBusy() { idle_.markBusy(); }
  Terminal terminalAt(uint32_t pc) const;
  bool afterMmio(const BusMap::Region *r);

  void warn(uint32_t pc, uint32_t address, const std::string &text);
  void collectNotes();
  void onTransfer(const tavrel::sim::Si5351Transfer &t);
  template <typename F>
  void notify(F &&f) {
    for (BoardObserver *o : observers_) f(*o);
  }

  const ElfImage &image_;
  BoardSymbols symbols_;
  BoardOptions opt_;
  Engine uc_;

  std::vector<uint8_t> flashMem_;
  std::vector<uint8_t> sram_;
  std::vector<uint8_t> topPage_;

  tavrel::sim::I2cBus bus_;
  tavrel::sim::Si5351Model chip_;
  Rcc rcc_;
  Pwr pwr_;
  Flash flash_;
  Gpio gpioA_{'A'};
  Gpio gpioC_{'C'};
  I2c i2c2_;
  SysTickTimer sysTick_;
  Scb scb_{sysTick_};
  Nvic nvic_;
  BusMap map_;
  ExceptionModel exceptions_;
  IdleDetector idle_;
  std::array<MmioCtx, BusMap::kWindowCount> mmio_{};
  std::vector<Peripheral *> timed_;
  std::vector<RegisterBlock *> blocks_;
  std::vector<std::size_t> notesSeen_;
  std::vector<BoardObserver *> observers_;

  // Time.
  uint64_t now_ = 0;         // cycle at the start of the current block
  uint64_t nextStart_ = 0;   // cycle at which the next block starts
  uint64_t due_ = kNoEvent;  // earliest wake-up (peripheral event, input)
  uint32_t curBlock_ = 0;    // address and cost of the block being run
  uint64_t curBlockCost_ = 1;
  uint64_t accessSeq_ = 0;  // register accesses so far in this block
  uint64_t runEnd_ = 0;
  uint64_t engineStart_ = 0;  // emulated time the current engine was opened
  uint32_t prevBlock_ = 0;
  uint32_t breakAt_ = 0;  // runToAddress target (0: none)
  bool breakHit_ = false;

  // Inputs.
  std::vector<Input> schedule_;
  std::size_t nextInput_ = 0;
  bool buttonLevel_ = false;

  Terminal terminal_ = Terminal::None;
  bool stopRequested_ = false;
  bool resetPending_ = false;
  ResetCause pendingCause_ = ResetCause::Pin;
  std::exception_ptr callbackError_;
  struct PendingFault {
    bool set = false;
    std::string why;
    uint32_t address = 0;
  } pendingFault_;

  // Reporting.
  std::vector<PeriphAccess> accesses_;
  BoardStats stats_;
  std::vector<std::pair<uint32_t, uint32_t>> warnedAt_;  // (pc, address) reported once
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_BOARD_H
