// The emulated Tavrel board: an STM32G031 (Cortex-M0+ core on the CPU
// engine, flash, SRAM and the register-level peripheral models) with the
// Si5351 on its I2C2 bus and the push button on PC14.
//
// The board keeps the run loop: time, delivery of what is due, exception
// entry and return, the idle skip, the fault dispatch (board_faults.cpp) and
// what it tells its observers. What the machine is (peripherals, address
// map, clock gates, interrupt lines, reset wiring, pins) is machine.h; the
// engine and memory are the CPU part (cortex_m0.h); the scheduled inputs are
// input_schedule.h.
//
// Time is one cycle counter at the core clock (16 MHz). The engine reports
// every basic block before it runs; the block's cost is one cycle per 16-bit
// instruction halfword. Peripheral events, button edges and interrupts are
// delivered at block boundaries. Idle waits are skipped (docs/emulator.md).
//
// The debugger's hook. A debugger (the GDB server) drives the board with
// runSlice(), requestStop() and setDebugHooks() and nothing else:
//  - runSlice(limit, maxInstructions) runs like runUntil(limit) and also
//    ends after `maxInstructions` instructions (0: no bound), at a
//    breakpoint or watchpoint the DebugHooks report, or at requestStop().
//    The result says why. Between slices the board is at rest: registers,
//    memory and time may be read, inputs changed, and the next slice
//    continues exactly where this one ended. A slice bounded by
//    instructions may end inside a block; the time charged is that of the
//    instructions run (one cycle per halfword).
//  - requestStop() may be called from any thread; the slice in progress
//    ends at the next block boundary (a pending request also ends the next
//    slice before it runs anything).
//  - setDebugHooks(hooks, code, memory) asks the engine for a call before
//    every instruction (code: breakpoints) and on every core access to
//    memory (memory: watchpoints), only while they are asked for; with
//    neither, the translated code is exactly that of a run without a
//    debugger, so a board with no breakpoints and no watchpoints pays
//    nothing.
#ifndef TAVREL_EMU_BOARD_H
#define TAVREL_EMU_BOARD_H

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cortex_m0.h"
#include "elf_image.h"
#include "exceptions.h"
#include "fast_forward.h"
#include "image_symbols.h"
#include "input_schedule.h"
#include "machine.h"
#include "observer.h"
#include "si5351_model.h"
#include "tick_period.h"
#include "warnings.h"

namespace tavrel::emu {

struct BoardOptions {
  // The Si5351's crystal in Hz; nullopt: the one the image's board note
  // names (the crystal the image was built for), else 24 MHz.
  std::optional<uint32_t> crystalHz;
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
  // SysTick VAL at every reset: unknown on the chip (the model's default 0
  // hides a firmware that does not clear it before starting the counter).
  uint32_t sysTickPowerOnValue = 0;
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

// The crystal of a board for this image with these options (see
// BoardOptions::crystalHz). Throws ImageError for a malformed board note.
uint32_t boardCrystalHz(const ElfImage &image, const BoardOptions &opt);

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
  uint64_t skippedTicks = 0;    // whole tick periods skipped (within skippedCycles)
  uint64_t recalledProofs = 0;  // tick-period proofs answered from an earlier pause
  uint64_t exceptions = 0;      // exception entries
  uint64_t warnings = 0;
  uint64_t resets = 0;  // MCU resets after the first power-on (pin, software, power cycles)
};

// The debugger's breakpoints and watchpoints (see the header comment).
class DebugHooks {
 public:
  // The instruction at `address` is about to run; true stops the slice
  // before it.
  virtual bool breakAt(uint32_t address) = 0;
  // The core accessed memory (SRAM, flash); true stops the slice at the
  // end of the block that made the access (the access and the block's
  // other instructions done).
  virtual bool watch(bool write, uint32_t address, unsigned size, uint64_t value) = 0;

 protected:
  ~DebugHooks() = default;
};

class Board final : private CpuClient {
 public:
  // Power-on at cycle 0. Throws std::runtime_error (and frees what it took)
  // when the image cannot be placed on the board.
  explicit Board(const ElfImage &image, BoardOptions options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Observers are not owned and must outlive the board or be removed.
  void addObserver(BoardObserver *o) { observers_.add(o); }
  void removeObserver(BoardObserver *o) { observers_.remove(o); }

  // Why a run or a slice returned.
  enum class StopReason {
    Time,          // the cycle limit was reached
    Terminal,      // a terminal state (stopOnTerminal)
    Address,       // runToAddress's address
    Instructions,  // the slice's instruction bound
    Breakpoint,    // DebugHooks::breakAt
    Watchpoint,    // DebugHooks::watch
    Requested,     // requestStop()
  };
  struct RunResult {
    Terminal terminal;
    uint64_t cycle;
    StopReason reason = StopReason::Time;
  };
  // Runs until the cycle counter reaches `cycle`, or a terminal state when
  // stopOnTerminal and no scheduled reset lies ahead. Inputs may change
  // between calls. Rethrows what an observer threw.
  RunResult runUntil(uint64_t cycle) { return runSlice(cycle, 0); }
  RunResult runFor(uint64_t cycles) { return runUntil(now_ + cycles); }
  // Runs until the core is about to execute `address` (Thumb bit ignored),
  // at most until `limit`; true when it got there.
  bool runToAddress(uint32_t address, uint64_t limit);

  // The debugger's hook (see the header comment).
  RunResult runSlice(uint64_t cycle, uint64_t maxInstructions);
  void requestStop() { stopAsked_.store(true, std::memory_order_relaxed); }
  void setDebugHooks(DebugHooks *hooks, bool code, bool memory);
  // The same with calls only before the instructions at `breakAt`: a
  // breakpoint costs nothing where it is not.
  void setDebugHooks(DebugHooks *hooks, const std::vector<uint32_t> &breakAt, bool memory);

  // The debugger's access between slices (board_debug.cpp): core registers
  // (the engine's numbers), memory as the core reads and writes it (SRAM,
  // flash and its alias, the peripheral registers, with their side
  // effects; false or a short count where nothing answers), and flash
  // programming for `load` (whole pages erased, bytes written; the engine
  // forgets what it translated from them).
  void setReg(int ucReg, uint32_t value);
  std::size_t debugRead(uint32_t address, uint8_t *out, std::size_t n);
  std::size_t debugWrite(uint32_t address, const uint8_t *data, std::size_t n);
  bool eraseFlash(uint32_t address, uint32_t length);
  bool writeFlash(uint32_t address, const uint8_t *data, std::size_t n);
  // The register windows the engine hands to the board.
  static std::vector<BusWindow> registerWindows();

  // Cycles at 16 MHz since the first power-on; resets do not set it back.
  uint64_t now() const { return now_; }
  double seconds() const { return secondsFromCycles(now_); }

  // Live inputs; each takes effect at now().
  void setButton(bool pressed);
  bool button() const { return machine_.button(); }
  void setChipPresent(bool present);
  bool chipPresent() const { return machine_.chip.present(); }
  void chipPowerLoss();
  void setChipFault(const tavrel::sim::Si5351Fault &fault);  // replaces every fault
  void setChipFaults(const tavrel::sim::Si5351Fault &fault,
                     const std::vector<tavrel::sim::Si5351Fault> &more);
  void setBusLineLow(BusLine line, bool low);
  bool busLineLow(BusLine line) const { return machine_.i2c2.lineLow(line); }
  void mcuReset();  // NRST: the MCU starts again, the chip keeps its registers
  // Adds the scheduled inputs of `more` (holds, chip absences and power
  // losses, held bus lines, NRST pulses; its faults are not read) as if
  // they had been in the options from power-on: each is taken when time
  // reaches it. Throws std::invalid_argument for one before now().
  void scheduleInputs(const BoardOptions &more);
  void powerCycle();  // the whole board loses power and comes back

  // Core state.
  uint32_t reg(int ucReg) const { return cpu_.reg(ucReg); }
  uint32_t pc() const { return cpu_.pc(); }
  bool primask() const { return cpu_.primask(); }
  Terminal terminal() const { return terminal_; }
  const std::vector<uint32_t> &activeExceptions() const { return exceptions_.active(); }

  // Memory as the core sees it: SRAM, flash and its boot alias. The
  // optional form answers nullopt outside them; read32 throws there.
  std::optional<uint32_t> tryRead32(uint32_t address) const { return cpu_.tryRead32(address); }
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
  Rcc &rcc() { return machine_.rcc; }
  Pwr &pwr() { return machine_.pwr; }
  Flash &flashRegs() { return machine_.flash; }
  Gpio &gpioA() { return machine_.gpioA; }
  Gpio &gpioC() { return machine_.gpioC; }
  I2c &i2c2() { return machine_.i2c2; }
  SysTickTimer &sysTick() { return machine_.sysTick; }
  Scb &scb() { return machine_.scb; }
  Nvic &nvic() { return machine_.nvic; }
  tavrel::sim::Si5351Model &chip() { return machine_.chip; }
  const tavrel::sim::Si5351Model &chip() const { return machine_.chip; }

  const std::vector<PeriphAccess> &accesses() const { return accesses_; }
  const BoardStats &stats() const { return stats_; }
  OutputPair outputs() const;

 private:
  // The engine's reports (CpuClient).
  void onBlock(uint32_t address, uint32_t size) override;
  void onBlockSlow(uint32_t address, uint32_t size);
  void loopPointThenRun(uint32_t address, uint32_t size);
  void runBlock(uint32_t address, uint32_t size);
  void onSupervisorCall(uint32_t pc) override;
  void onCpuFault(const char *why, uint32_t pc) override;
  void onExceptionReturn(uint32_t excReturn) override;
  void onBadAccess(const char *what, uint32_t address, int size) override;
  uint32_t onRegisterRead(uint32_t address, unsigned size) override;
  void onRegisterWrite(uint32_t address, unsigned size, uint32_t value) override;
  void onCode(uint32_t address) override;
  void onMemoryAccess(bool write, uint32_t address, unsigned size, uint64_t value) override;
  void onCallbackError(std::exception_ptr e) override;

  static Machine::Wiring wiring(Board *b);
  static InputSchedule::Sources inputsOf(const BoardOptions &o);
  void paintStack();
  void resetMcu(ResetCause cause);
  void requestReset(ResetCause cause);
  bool softwareResetAfter(uint64_t cycle) const {
    return resetPending_ && pendingCause_ == ResetCause::Software && nextStart_ > cycle;
  }
  void applyChipFaults();
  void applyInput(const Input &in);
  bool resetAhead() const { return schedule_.resetAhead(); }
  void endEngineRun(const Cpu::RunExit &e);
  void chargeInstructionsOnly();

  void deliverDue();
  void deliverDueAt(uint64_t at);
  uint64_t accessCycle(uint32_t &pcOut);
  void recomputeDue();
  void refreshHorizon();
  uint64_t nextWake() const;  // earliest peripheral event or input
  bool deliverAndTakeException(uint32_t a);
  void afterEntry();
  void afterRegisterAccess();
  void stopEngine();
  void onLoopPoint(uint32_t address);
  void markBusy() {
    idle_.markBusy();
    busReads_ = 0;
  }
  // Something changed that the core did not do itself: neither a loop pass
  // nor a tick period that saw it repeats.
  void markChanged() {
    markBusy();
    period_.disturb();
  }
  void skipTickPeriods(uint32_t address);
  std::optional<uint32_t> debugRegister(uint32_t address, const uint32_t *write);

  // Fault dispatch (board_faults.cpp).
  void handle(const ExceptionModel::Result &r, uint32_t pc, uint32_t address);
  // `thumb` false: at an instruction the core met with EPSR.T clear.
  void fault(const std::string &why, uint32_t pc, uint32_t address, bool thumb = true);
  void stopWith(Terminal t, const std::string &why, uint32_t pc);
  Terminal terminalAt(uint32_t pc) const;

  void warn(uint32_t pc, uint32_t address, const std::string &text);
  void collectNotes();
  template <typename F>
  void notify(F &&f) {
    observers_.notify(std::forward<F>(f));
  }

  const ElfImage &image_;
  BoardSymbols symbols_;
  BoardOptions opt_;
  Machine machine_;
  Cpu cpu_;
  ExceptionModel exceptions_;
  IdleDetector idle_;
  TickPeriod period_;
  InputSchedule schedule_;
  std::vector<std::size_t> notesSeen_;
  uint64_t notesLooked_ = 0;  // Machine::notesPosted() when the notes were last read
  ObserverList observers_;

  // Time.
  uint64_t now_ = 0;         // cycle at the start of the current block
  uint64_t nextStart_ = 0;   // cycle at which the next block starts
  uint64_t due_ = kNoEvent;  // earliest wake-up (peripheral event, input)
  // Before this cycle a block needs nothing but its own bookkeeping (no
  // wake-up, no end of run, no stop, no pending exception: see
  // refreshHorizon); 0 while one of them may be there.
  uint64_t horizon_ = 0;
  uint32_t curBlock_ = 0;  // address and cost of the block being run
  uint64_t curBlockCost_ = 1;
  uint64_t accessSeq_ = 0;          // register accesses so far in this block
  uint32_t lastRegisterWrite_ = 0;  // the address of the register write in progress
  uint64_t runEnd_ = 0;
  uint64_t engineStart_ = 0;  // emulated time the current engine was opened
  uint32_t prevBlock_ = 0;    // the block run last (0: none since an entry or a reset)
  // The I2C registers (I2c::readableIndex bits) the core read without a
  // side effect since the last markBusy().
  uint32_t busReads_ = 0;
  uint32_t breakAt_ = 0;  // runToAddress target (0: none)
  bool breakHit_ = false;

  // The debugger's.
  DebugHooks *debug_ = nullptr;
  StopReason debugStop_ = StopReason::Time;  // Breakpoint or Watchpoint once one hit
  std::atomic<bool> stopAsked_{false};

  Terminal terminal_ = Terminal::None;
  bool stopRequested_ = false;
  bool resetPending_ = false;
  ResetCause pendingCause_ = ResetCause::Pin;
  // A reset vector without the Thumb bit: the core meets its first
  // instruction with EPSR.T clear and takes a HardFault there, in the
  // first engine run (when the observers are there to hear of it).
  std::optional<uint32_t> invalidResetVector_;
  std::exception_ptr callbackError_;
  struct PendingFault {
    bool set = false;
    std::string why;
    uint32_t address = 0;
  } pendingFault_;

  // outputs()' last decoding and the chip's registers it was made from
  // (the chip's crystal does not change).
  mutable std::optional<OutputPair> outputsKept_;
  mutable std::array<uint8_t, 256> outputsFrom_{};

  // Reporting.
  std::vector<PeriphAccess> accesses_;
  BoardStats stats_;
  WarningSites warnedAt_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_BOARD_H
