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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elf_image.h"
#include "flash.h"
#include "gpio.h"
#include "i2c.h"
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
  std::vector<tavrel::sim::Si5351Fault> chipFaults;  // further transfer-numbered faults, all applied
  std::vector<TimeWindow> chipAbsent;  // the Si5351 does not answer (late power-up, loose wire)
  std::vector<uint64_t> chipPowerLoss; // the Si5351 loses power: registers back to power-on values
  std::vector<TimeWindow> sdaLow;      // SDA held low by something on the bus
  std::vector<TimeWindow> sclLow;      // SCL held low
  std::vector<uint64_t> mcuResets;     // NRST pulled (or a brown-out): the MCU restarts, the chip keeps its registers
  bool hsiNeverReady = false;
  bool clockSwitchNeverCompletes = false;
  bool vosNeverSettles = false;
  std::vector<HoldRange> holds;
  bool fastForward = true;
  bool logAccesses = false;     // keep every peripheral register access
  bool stopOnTerminal = true;   // runUntil returns at a terminal state
};

enum class Terminal {
  None,
  ErrorHandler,    // Error_Handler spin
  HardFault,       // HardFault_Handler spin
  Nmi,             // NMI_Handler spin
  DefaultHandler,  // Default_Handler spin
  MainReturned,    // the spin after main in Reset_Handler
  Hang,            // idle with nothing left that could wake the core
  Lockup,          // a fault the core cannot take (fault in HardFault, bad stack)
};
const char *terminalName(Terminal t);

struct OutputPair {
  tavrel::sim::ClockOutput clk0{};
  tavrel::sim::ClockOutput clk1{};
  uint32_t frequenza = 0;  // the firmware's requested frequency at that moment
};

struct BoardEvent {
  enum class Kind { Outputs, Frequency, Button, Warning, Fault, Terminal } kind;
  uint64_t cycle;
  std::string text;   // Warning, Fault, Terminal: what happened
  uint32_t pc = 0;    // Warning, Fault, Terminal
  uint32_t address = 0;  // Warning, Fault: the address accessed
  OutputPair out{};   // Outputs, Frequency
  bool level = false; // Outputs: enabled (CLK0); Button: pressed
  Terminal terminal = Terminal::None;
};
const char *eventKindName(BoardEvent::Kind k);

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
  uint64_t exceptions = 0;      // exception entries
  uint64_t steps = 0;           // changes of `frequenza` after its first value
  uint64_t warnings = 0;
};

class Board {
 public:
  explicit Board(const ElfImage &image, BoardOptions options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Power-on reset of the whole board (also done by the constructor).
  void reset();

  struct RunResult {
    Terminal terminal;
    uint64_t cycle;
  };
  // Runs until the cycle counter reaches `cycle` (or a terminal state when
  // stopOnTerminal).
  RunResult runUntil(uint64_t cycle);
  RunResult runFor(uint64_t cycles) { return runUntil(now_ + cycles); }

  uint64_t now() const { return now_; }
  double seconds() const { return secondsFromCycles(now_); }

  // Core state.
  uint32_t reg(int ucReg) const;
  uint32_t pc() const;
  bool primask() const;
  Terminal terminal() const { return terminal_; }
  const std::vector<uint32_t> &activeExceptions() const { return active_; }

  // Memory: SRAM and flash (addresses as the core sees them).
  uint32_t read32(uint32_t address) const;
  void write32(uint32_t address, uint32_t value);  // SRAM only
  uint32_t symbolAddress(const std::string &name) const;
  uint32_t readSymbol32(const std::string &name) const { return read32(symbolAddress(name)); }
  void writeSymbol32(const std::string &name, uint32_t v) { write32(symbolAddress(name), v); }
  const ElfImage &image() const { return image_; }

  // Lowest SRAM address written in the stack region (painted at reset
  // between the end of heap and _estack); _estack if untouched.
  uint32_t stackLowWater() const;
  uint32_t stackRegionStart() const { return paintStart_; }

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

  const std::vector<BoardEvent> &events() const { return events_; }
  const std::vector<PeriphAccess> &accesses() const { return accesses_; }
  const BoardStats &stats() const { return stats_; }
  OutputPair outputs() const;
  // Called at the end of every bus transaction with the chip (--trace i2c).
  void setTransferObserver(std::function<void(const tavrel::sim::Si5351Transfer &)> f) {
    transferObserver_ = std::move(f);
  }

  // Frequency events are listed once a setting has held this long, time
  // stamped at the transfer that made it: a retune's intermediate states
  // (each under 30 ms: a pause and a few transfers) are not listed.
  static constexpr uint64_t kSettleCycles = cyclesFromMs(50);
  // Flushes a pending settled frequency (end of a run).
  void flushFrequency();

  // Engine callbacks (public for the C trampolines).
  struct MmioCtx {
    Board *board;
    uint32_t base;
  };
  static constexpr std::size_t kWindowCount = 4;
  void onBlock(uint64_t address, uint32_t size);
  bool onInterrupt(uint32_t intno);
  bool onBadAccess(int type, uint64_t address, int size, bool unmapped);
  uint64_t onMmioRead(uint32_t address, unsigned size);
  void onMmioWrite(uint32_t address, unsigned size, uint64_t value);

 private:
  struct Region;
  struct Snapshot {
    std::array<uint32_t, 18> regs{};
  };

  void mapMemory();
  void loadImage();
  void powerOnSram();
  void resetCore();
  void buildButtonEdges();

  void deliverDue();
  void deliverDueAt(uint64_t at);
  uint64_t accessCycle(uint32_t &pcOut);
  void recomputeDue();
  uint64_t nextWake() const;  // earliest peripheral event or button edge
  int executionPriority(bool primask) const;
  int exceptionPriority(uint32_t exc) const;
  bool takePendingException(uint32_t returnAddress);
  bool deliverAndTakeException(uint32_t a);
  bool enterException(uint32_t exc, uint32_t returnAddress);
  void exceptionReturn(uint32_t excReturn);
  void fault(const std::string &why, uint32_t pc, uint32_t address);
  void stopWith(Terminal t, const std::string &why, uint32_t pc);
  void checkIdle(uint32_t address);
  void rememberIdle(uint32_t address);
  void captureRamIfKnownIdle(uint32_t address);
  void readSnapshot(Snapshot &s) const;
  void markBusy() { clean_ = false; }
  Terminal terminalAt(uint32_t pc) const;

  void warn(uint32_t pc, uint32_t address, const std::string &text);
  void collectNotes();
  void onTransfer(const tavrel::sim::Si5351Transfer &t);
  void addEvent(BoardEvent e);

  const ElfImage &image_;
  BoardOptions opt_;
  uc_struct *uc_ = nullptr;

  std::vector<uint8_t> flashMem_;
  std::vector<uint8_t> sram_;
  std::vector<uint8_t> topPage_;
  std::array<uint8_t, 8192> snapRam_{};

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
  std::vector<Region> regions_;
  std::array<MmioCtx, kWindowCount> mmio_{};
  std::vector<Peripheral *> timed_;
  std::vector<RegisterBlock *> blocks_;
  std::vector<std::size_t> notesSeen_;

  // Time.
  uint64_t now_ = 0;        // cycle at the start of the current block
  uint64_t nextStart_ = 0;  // cycle at which the next block starts
  uint64_t due_ = kNoEvent; // earliest wake-up (peripheral event, button edge)
  uint32_t curBlock_ = 0;        // address and cost of the block being run
  uint64_t curBlockCost_ = 1;
  uint64_t accessSeq_ = 0;       // register accesses so far in this block
  uint64_t runEnd_ = 0;
  std::vector<std::pair<uint64_t, bool>> buttonEdges_;
  std::size_t nextEdge_ = 0;

  // Exceptions.
  std::vector<uint32_t> active_;
  struct PendingFault {
    bool set = false;
    std::string why;
    uint32_t address = 0;
  } pendingFault_;

  // Idle detection.
  uint32_t prevBlock_ = 0;
  uint32_t cand_ = 0;        // candidate loop point (0: none)
  bool clean_ = false;       // nothing but quiet reads since the snapshot
  bool ramValid_ = false;    // snapRam_ holds the SRAM of the last visit
  uint64_t snapCycle_ = 0;
  uint32_t misses_ = 0;
  uint64_t candSince_ = 0;
  uint64_t cooldownUntil_ = 0;
  Snapshot snap_{};
  std::array<uint32_t, 16> knownIdle_{};
  std::size_t knownIdleNext_ = 0;

  Terminal terminal_ = Terminal::None;
  bool stopRequested_ = false;

  // Stack painting.
  uint32_t paintStart_ = 0;
  uint32_t estack_ = 0;

  // Reporting.
  std::vector<BoardEvent> events_;
  std::vector<PeriphAccess> accesses_;
  BoardStats stats_;
  std::vector<std::pair<uint32_t, uint32_t>> warnedAt_;  // (pc, address) reported once
  bool haveLastOut_ = false;
  OutputPair lastReported_{};
  bool candidateOut_ = false;
  OutputPair candOut_{};
  uint64_t candOutCycle_ = 0;
  uint8_t lastReg3_ = 0xFF;
  uint32_t lastFrequenza_ = 0;
  uint32_t frequenzaAddr_ = 0;
  std::function<void(const tavrel::sim::Si5351Transfer &)> transferObserver_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_BOARD_H
