#include "board.h"

#include <algorithm>
#include <stdexcept>

#include "bytes.h"
#include "image_board.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kStackPaint = 0xC5A5C5A5u;

}  // namespace

const char *terminalName(Terminal t) {
  switch (t) {
    case Terminal::None:
      return "none";
    case Terminal::ErrorHandler:
      return "Error_Handler";
    case Terminal::HardFault:
      return "HardFault_Handler";
    case Terminal::Nmi:
      return "NMI_Handler";
    case Terminal::DefaultHandler:
      return "Default_Handler";
    case Terminal::MainReturned:
      return "main returned";
    case Terminal::Hang:
      return "hang";
    case Terminal::Lockup:
      return "lockup";
  }
  return "?";
}

const char *busLineName(BusLine l) { return l == BusLine::Sda ? "SDA" : "SCL"; }

const char *resetCauseName(ResetCause c) {
  switch (c) {
    case ResetCause::PowerOn:
      return "power-on";
    case ResetCause::Pin:
      return "NRST";
    case ResetCause::Software:
      return "SYSRESETREQ";
  }
  return "?";
}

// What the machine tells the board: its time, a reset the firmware
// requested, the button sampled, the phases on the I2C wire.
Machine::Wiring Board::wiring(Board *b) {
  Machine::Wiring w;
  w.now = [b] { return b->now_; };
  w.systemResetRequest = [b] { b->requestReset(ResetCause::Software); };
  w.buttonSampled = [b](uint64_t cycle, bool level) {
    b->notify([&](BoardObserver &o) { o.onButtonSampled(*b, cycle, level); });
  };
  w.busPhase = [b](const I2cBusEvent &e) {
    b->notify([&](BoardObserver &o) { o.onBusPhase(*b, e); });
  };
  return w;
}

// The tick counter the millisecond waits count on, when the image names it.
std::optional<uint32_t> tickCounterOf(const ElfImage &image) {
  const std::optional<ElfSymbol> s = image.symbol("uwTick");
  if (!s || s->size != 4u) return std::nullopt;
  return s->value;
}

uint32_t boardCrystalHz(const ElfImage &image, const BoardOptions &opt) {
  if (opt.crystalHz) return *opt.crystalHz;
  const std::optional<ImageBoard> b = imageBoard(image);
  return b ? b->crystalHz : kDefaultCrystalHz;
}

Board::Board(const ElfImage &image, BoardOptions options)
    : image_(image),
      symbols_(BoardSymbols::resolve(image)),
      opt_(std::move(options)),
      machine_(wiring(this), boardCrystalHz(image, opt_)),
      cpu_(*this, std::vector<BusWindow>(BusMap::windows().begin(), BusMap::windows().end())),
      exceptions_(cpu_, machine_.scb, machine_.nvic, machine_.sysTick),
      idle_(cpu_),
      period_(cpu_, tickCounterOf(image)),
      schedule_(inputsOf(opt_)) {
  machine_.chip.setTransferListener([this](const tavrel::sim::Si5351Transfer &t) {
    notify([&](BoardObserver &o) { o.onTransfer(*this, t); });
  });
  machine_.chip.setLogEnabled(opt_.keepChipLog);
  notesSeen_.assign(machine_.blocks().size(), 0);

  cpu_.loadImage(image_);
  // What holds from power-on.
  for (const Input &in : schedule_.takeInitialLevels()) {
    switch (in.kind) {
      case Input::Kind::Button:
        machine_.driveButton(in.level);
        break;
      case Input::Kind::ChipPresent:
        machine_.chip.setPresent(in.level);
        break;
      case Input::Kind::SdaLow:
        machine_.i2c2.setLineHeldLow(BusLine::Sda, in.level, now_);
        break;
      case Input::Kind::SclLow:
        machine_.i2c2.setLineHeldLow(BusLine::Scl, in.level, now_);
        break;
      default:
        break;
    }
  }
  cpu_.powerOnSram();
  machine_.chip.powerOn();
  applyChipFaults();
  resetMcu(ResetCause::PowerOn);
}

Board::~Board() = default;

void Board::onCallbackError(std::exception_ptr e) {
  if (!callbackError_) callbackError_ = e;
  stopEngine();
}

void Board::stopEngine() {
  stopRequested_ = true;
  horizon_ = 0;
  nextStart_ = now_;
  cpu_.stop();
}

// The stack region the board paints: from the end of .bss plus the heap
// reservation up to _estack, when the image says where they are and they
// lie in SRAM.
void Board::paintStack() {
  const std::optional<AddressRange> &r = symbols_.stackRegion;
  if (!r) return;
  std::vector<uint8_t> &sram = cpu_.sram();
  for (uint64_t a = r->base; a + 4u <= r->end(); a += 4u) {
    putLe32(sram.data() + (a - SRAM_BASE), kStackPaint);
  }
}

std::optional<uint32_t> Board::stackLowWater() const {
  const std::optional<AddressRange> &r = symbols_.stackRegion;
  if (!r) return std::nullopt;
  const std::vector<uint8_t> &sram = cpu_.sram();
  for (uint64_t a = r->base; a + 4u <= r->end(); a += 4u) {
    if (le32(sram.data() + (a - SRAM_BASE)) != kStackPaint) {
      return static_cast<uint32_t>(a);
    }
  }
  return static_cast<uint32_t>(r->end());
}

void Board::applyChipFaults() {
  std::vector<tavrel::sim::Si5351Fault> faults;
  if (opt_.chipFault.kind != tavrel::sim::Si5351Fault::Kind::None) faults.push_back(opt_.chipFault);
  faults.insert(faults.end(), opt_.chipFaults.begin(), opt_.chipFaults.end());
  machine_.chip.setFaults(faults);
}

// The MCU starts again: core, peripherals and exceptions to their reset
// state; SRAM keeps what it held (the stack region is painted anew so that
// the high-water mark is that of the new run). The chip is not touched.
void Board::resetMcu(ResetCause cause) {
  terminal_ = Terminal::None;
  stopRequested_ = false;
  resetPending_ = false;
  pendingFault_ = {};
  exceptions_.reset();
  idle_.reset();
  period_.forget();
  warnedAt_.clear();
  machine_.resetPeripherals({opt_.hsiNeverReady, opt_.clockSwitchNeverCompletes,
                             opt_.vosNeverSettles, opt_.sysTickPowerOnValue});
  notesSeen_.assign(machine_.blocks().size(), 0);
  paintStack();
  prevBlock_ = 0;
  nextStart_ = now_;
  if (cause != ResetCause::PowerOn || now_ != 0) ++stats_.resets;
  const uint32_t vector = cpu_.resetCore();
  invalidResetVector_.reset();
  if ((vector & kThumbBit) == 0) invalidResetVector_ = vector;
  recomputeDue();
  notify([&](BoardObserver &o) { o.onReset(*this, cause, now_); });
}

// Carried out between engine runs: the core must not be mid-block.
void Board::requestReset(ResetCause cause) {
  resetPending_ = true;
  pendingCause_ = cause;
  stopEngine();
  // SYSRESETREQ: the block ran up to the store that asked, a cycle per
  // halfword, so a firmware that resets at once still takes time, and a
  // reset storm moves on.
  if (cause == ResetCause::Software) {
    const std::optional<uint32_t> store = cpu_.accessingInstruction(lastRegisterWrite_, true);
    const uint64_t ran = store && *store >= curBlock_ ? (*store - curBlock_) / 2u + 1u : 1u;
    nextStart_ = now_ + std::min(ran, curBlockCost_);
  }
}

void Board::applyInput(const Input &in) {
  period_.disturb();
  switch (in.kind) {
    case Input::Kind::Button:
      setButton(in.level);
      break;
    case Input::Kind::ChipPresent:
      setChipPresent(in.level);
      break;
    case Input::Kind::ChipPowerLoss:
      chipPowerLoss();
      break;
    case Input::Kind::SdaLow:
      setBusLineLow(BusLine::Sda, in.level);
      break;
    case Input::Kind::SclLow:
      setBusLineLow(BusLine::Scl, in.level);
      break;
    case Input::Kind::McuReset:
      requestReset(ResetCause::Pin);
      break;
  }
}

void Board::setButton(bool pressed) {
  markChanged();
  if (pressed == machine_.button()) return;
  machine_.driveButton(pressed);
  notify([&](BoardObserver &o) { o.onButton(*this, now_, pressed); });
}

void Board::setChipPresent(bool present) {
  markChanged();
  if (present == machine_.chip.present()) return;
  machine_.chip.setPresent(present);
  notify([&](BoardObserver &o) { o.onChip(*this, now_, present, false); });
}

void Board::chipPowerLoss() {
  markChanged();
  machine_.chip.powerLoss();
  notify([&](BoardObserver &o) { o.onChip(*this, now_, machine_.chip.present(), true); });
}

void Board::setChipFault(const tavrel::sim::Si5351Fault &fault) {
  markChanged();
  opt_.chipFault = fault;
  opt_.chipFaults.clear();
  applyChipFaults();
}

void Board::setChipFaults(const tavrel::sim::Si5351Fault &fault,
                          const std::vector<tavrel::sim::Si5351Fault> &more) {
  markChanged();
  opt_.chipFault = fault;
  opt_.chipFaults = more;
  applyChipFaults();
}

void Board::setBusLineLow(BusLine line, bool low) {
  markChanged();
  if (machine_.i2c2.lineLow(line) == low) return;
  machine_.i2c2.setLineHeldLow(line, low, now_);
  recomputeDue();
  notify([&](BoardObserver &o) { o.onBusLine(*this, now_, line, low); });
}

void Board::mcuReset() { resetMcu(ResetCause::Pin); }

InputSchedule::Sources Board::inputsOf(const BoardOptions &o) {
  return {o.holds, o.chipAbsent, o.sdaLow, o.sclLow, o.chipPowerLoss, o.mcuResets};
}

void Board::scheduleInputs(const BoardOptions &more) {
  schedule_.add(inputsOf(more), now_);
  recomputeDue();
}

void Board::powerCycle() {
  cpu_.powerOnSram();
  machine_.chip.powerOn();
  applyChipFaults();
  resetMcu(ResetCause::PowerOn);
}

uint64_t Board::nextWake() const { return std::min(machine_.nextEvent(), schedule_.nextCycle()); }

void Board::recomputeDue() {
  due_ = nextWake();
  refreshHorizon();
}

// What onBlock must look at before a block runs, folded into one cycle:
// the wake-up and the end of the run, or at once while a stop, a reset, a
// breakpoint address or a pending exception is there. Everything that
// changes one of them calls this (recomputeDue after a model changed,
// exception entry and return, the start of each engine run) or sets the
// horizon to 0 itself (stopEngine).
void Board::refreshHorizon() {
  const bool asked = stopRequested_ || resetPending_ || breakAt_ != 0 || exceptions_.anyPending();
  horizon_ = asked ? 0 : std::min(due_, runEnd_);
}

void Board::deliverDue() { deliverDueAt(now_); }

void Board::deliverDueAt(uint64_t at) {
  // Whatever changes here may change what the core reads next: no idle
  // proof may span it, unless all that was due is an I2C phase that leaves
  // the registers the core read since the last such change as they were
  // (a poll of ISR across the STOP that follows an acknowledged probe).
  const bool onlyBus = schedule_.nextCycle() > at && machine_.nextEventBesides(machine_.i2c2) > at;
  const std::array<uint32_t, 5> seen = machine_.i2c2.readable();
  const bool request = machine_.i2c2.interruptRequest();
  while (!resetPending_) {
    const Input *next = schedule_.peek();
    if (next == nullptr || next->cycle > at) break;
    const Input in = *next;
    schedule_.pop();
    applyInput(in);
  }
  machine_.advance(at);
  collectNotes();
  recomputeDue();
  bool quiet = onlyBus && machine_.i2c2.interruptRequest() == request;
  const std::array<uint32_t, 5> now = machine_.i2c2.readable();
  for (std::size_t i = 0; quiet && i < now.size(); ++i) {
    if ((busReads_ >> i & 1u) != 0 && now[i] != seen[i]) quiet = false;
  }
  if (!quiet) markBusy();
}

uint64_t Board::accessCycle(uint32_t &pcOut) {
  // The engine does not say which instruction of the block made the access
  // (its PC reads as the block's start). Each register access is placed one
  // cycle after the previous one of the same block, at most on the block's
  // last cycle, so that a write sequence is not seen as simultaneous.
  pcOut = curBlock_;
  const uint64_t t = now_ + std::min<uint64_t>(accessSeq_, curBlockCost_ - 1);
  ++accessSeq_;
  if (t >= due_) {
    deliverDueAt(t);
  }
  return t;
}

// After an exception entry: bookkeeping and the entry latency. After a skip
// now_ is ahead of the block's start; a fault inside a block comes after the
// block's cycles.
void Board::afterEntry() {
  ++stats_.exceptions;
  markBusy();
  prevBlock_ = 0;
  nextStart_ = std::max(nextStart_, now_) + kExceptionEntryCycles;
  refreshHorizon();
}

// A loop point: if the loop is proven idle, a terminal spin is named, an
// idle with nothing that could wake it is a hang, and time skips whole loop
// periods up to the next event.
void Board::onLoopPoint(uint32_t address) {
  // A loop may be proven from the pass that led to it where the skip would
  // end at an event other than the tick (the tick-period proof wants a
  // whole pass of the loop before a skip in its trace), and outside the
  // terminal spins, which are named at the visit their proof comes at.
  const uint64_t wake = nextWake();
  const Terminal t = terminalAt(address);
  const bool firstRepeat =
      wake < machine_.sysTick.nextEvent() && wake < runEnd_ && t == Terminal::None;
  const IdleDetector::Proof p = idle_.visit(address, now_, firstRepeat);
  if (!p.idle) return;
  if (t != Terminal::None && terminal_ == Terminal::None) {
    stopWith(t,
             std::string("spinning in ") + terminalName(t) +
                 (p.primask ? " with interrupts masked" : ""),
             address);
    if (stopRequested_) return;
  } else if (wake == kNoEvent && t == Terminal::None && terminal_ == Terminal::None) {
    stopWith(Terminal::Hang, "idle with no event pending", address);
    if (stopRequested_) return;
  }
  const uint64_t target = std::min(wake, runEnd_);
  if (target > now_ && p.period > 0) {
    const uint64_t k = (target - now_) / p.period;
    if (k > 0) {
      now_ += k * p.period;
      stats_.skippedCycles += k * p.period;
      ++stats_.fastForwards;
      period_.skipped(address);
    }
  }
  if (target == wake && wake == machine_.sysTick.nextEvent() && now_ < wake && debug_ == nullptr &&
      breakAt_ == 0) {
    skipTickPeriods(address);
  }
  idle_.skippedTo(now_);
}

// At a loop point just before a tick: whole tick periods that provably
// repeat (tick_period.h) are skipped, up to one period short of the next
// other event, input or the end of the run.
void Board::skipTickPeriods(uint32_t address) {
  SysTickTimer &st = machine_.sysTick;
  const uint64_t period = st.periodCycles();
  // (A stretch learned earlier is only taken where its ticks are taken.)
  if (period == 0 || st.pending() || exceptions_.anyPending() || !st.tickInterrupt() ||
      cpu_.primask()) {
    period_.reset();
    return;
  }
  const uint64_t limit = std::min({machine_.nextEventBesides(st), schedule_.nextCycle(), runEnd_});
  const uint64_t k =
      period_.atLoop(address, now_, period, st.zeroCount(), st.nextEvent(),
                     limit > now_ ? limit - now_ : 0, machine_.scb.vtor() + 4u * EXC_SYSTICK);
  stats_.recalledProofs = period_.recalled();
  if (k == 0) return;
  const uint64_t cycles = period_.skipCycles();
  now_ += cycles;
  // The k ticks were each taken and returned from: SysTick counted them,
  // its COUNTFLAG is set, no tick is left pending.
  st.advance(now_);
  st.clearPending();
  period_.shift(k, now_, st.zeroCount());
  idle_.ramChanged();
  stats_.exceptions += k;
  stats_.skippedTicks += k;
  stats_.skippedCycles += cycles;
  ++stats_.fastForwards;
  recomputeDue();
}

// Delivers what is due by now; takes a pending exception that can preempt,
// before the block at `a` runs. True when one was taken.
bool Board::deliverAndTakeException(uint32_t a) {
  if (now_ >= due_) {
    deliverDue();
  }
  if (resetPending_ || stopRequested_) {
    return true;
  }
  if (!exceptions_.anyPending()) {
    return false;
  }
  const std::optional<ExceptionModel::Result> r = exceptions_.takePending(a);
  if (!r) return false;
  if (r->outcome == ExceptionModel::Outcome::Done) {
    period_.entered(a);
    afterEntry();
  } else {
    handle(*r, a, 0);
  }
  return true;
}

// The block at `a` runs: its cycles, and what the idle proofs note of it.
inline void Board::runBlock(uint32_t a, uint32_t size) {
  prevBlock_ = a;
  idle_.ranBlock(a, size);
  period_.ranBlock(a, size);
  const uint64_t cost = std::max<uint32_t>(1u, size / 2u);
  curBlock_ = a;
  curBlockCost_ = cost;
  accessSeq_ = 0;
  stats_.executedCycles += cost;
  nextStart_ = now_ + cost;
}

// Most blocks need only their bookkeeping: nothing is due before the
// horizon, the block is no loop point (it lies past the one before, or the
// one before called it) and not in the exception-return page. A loop point
// with nothing due goes straight to the idle proof. The rest take the
// whole way.
void Board::onBlock(uint32_t a, uint32_t size) {
  now_ = nextStart_;
  ++stats_.blocks;
  if (now_ < horizon_ && a < Cpu::kTopPage && !stopAsked_.load(std::memory_order_relaxed)) {
    if (a > prevBlock_ || !opt_.fastForward || idle_.cameByCall()) {
      runBlock(a, size);
    } else {
      loopPointThenRun(a, size);
    }
    return;
  }
  onBlockSlow(a, size);
}

void Board::onBlockSlow(uint32_t a, uint32_t size) {
  if (a >= Cpu::kTopPage) {
    if (a >= kExcReturnArea) {
      period_.returned();
      onExceptionReturn(a | kThumbBit);
    } else {
      fault("execution at " + hex32(a) + " in the system region", a, a);
    }
    return;
  }
  if (now_ >= runEnd_ || stopRequested_ || stopAsked_.load(std::memory_order_relaxed)) {
    stopEngine();
    return;
  }
  if (breakAt_ != 0 && (a & ~kThumbBit) == breakAt_) {
    breakHit_ = true;
    stopEngine();
    return;
  }
  if (deliverAndTakeException(a)) {
    return;
  }
  if (opt_.fastForward && a <= prevBlock_ && !idle_.cameByCall()) {
    loopPointThenRun(a, size);
    return;
  }
  runBlock(a, size);
}

// The block at `a` is a loop point, and what was due by now is delivered:
// the idle proof may skip time, after which what is due then comes first.
void Board::loopPointThenRun(uint32_t a, uint32_t size) {
  const uint64_t before = now_;
  onLoopPoint(a);
  if (stopRequested_) {
    return;
  }
  if (now_ != before) {
    if (now_ >= runEnd_) {
      stopEngine();
      return;
    }
    if (deliverAndTakeException(a)) {
      return;
    }
  }
  runBlock(a, size);
}

// After a model access: interrupt request lines, notes, the next event.
void Board::afterRegisterAccess() {
  machine_.raiseInterruptLines();
  collectNotes();
  recomputeDue();
}

uint32_t Board::onRegisterRead(uint32_t address, unsigned size) {
  period_.disturb();
  uint32_t at = 0;
  const uint64_t t = accessCycle(at);
  const BusMap::Region *r = machine_.route(address);
  uint32_t v = 0;
  if (r == nullptr || r->periph == nullptr) {
    warn(at, address,
         std::string("read of unmodelled address ") + hex32(address) +
             (r ? std::string(" (") + r->name + ")" : ""));
  } else if (r->clocked && !r->clocked()) {
    warn(at, address,
         std::string("read of ") + r->name + " at " + hex32(address) + " while its clock is off");
    markBusy();
  } else {
    const uint32_t off = address - r->base;
    if (r->periph->read(off, size, v, t) == Access::Unmodelled) {
      warn(at, address,
           std::string("read of unmodelled ") + r->name + " register " + hex32(address));
    }
    if (!r->periph->readHasNoSideEffect(off)) {
      markBusy();
      afterRegisterAccess();
    } else {
      // A read that changes nothing in the block leaves its interrupt
      // request and its next event as they were; only a note it made (a
      // misuse) is new.
      if (r->periph == &machine_.i2c2) busReads_ |= I2c::readableIndex(off);
      collectNotes();
    }
  }
  if (opt_.logAccesses) {
    accesses_.push_back({t, at, address, static_cast<uint8_t>(size), false, v});
  }
  return v;
}

void Board::onRegisterWrite(uint32_t address, unsigned size, uint32_t v) {
  markChanged();
  lastRegisterWrite_ = address;
  uint32_t at = 0;
  const uint64_t t = accessCycle(at);
  if (opt_.logAccesses) {
    accesses_.push_back({t, at, address, static_cast<uint8_t>(size), true, v});
  }
  const BusMap::Region *r = machine_.route(address);
  if (r == nullptr || r->periph == nullptr) {
    warn(at, address,
         std::string("write of ") + hex32(v) + " to unmodelled address " + hex32(address) +
             (r ? std::string(" (") + r->name + ")" : ""));
    return;
  }
  if (r->clocked && !r->clocked()) {
    warn(at, address,
         std::string("write to ") + r->name + " at " + hex32(address) + " while its clock is off");
    return;
  }
  if (r->periph->write(address - r->base, size, v, t) == Access::Unmodelled) {
    warn(at, address,
         std::string("write of ") + hex32(v) + " to unmodelled " + r->name + " register " +
             hex32(address));
  }
  afterRegisterAccess();
}

void Board::warn(uint32_t pc, uint32_t address, const std::string &text) {
  const WarningSites::Verdict v = warnedAt_.admit(pc, address);
  if (v.count) ++stats_.warnings;
  if (!v.report) return;
  const BoardNote n{now_, pc, address, text};
  notify([&](BoardObserver &o) { o.onWarning(*this, n); });
}

void Board::collectNotes() {
  // Asked after every register access: most find nothing new.
  if (machine_.notesPosted() == notesLooked_) return;
  notesLooked_ = machine_.notesPosted();
  const std::vector<RegisterBlock *> &blocks = machine_.blocks();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto &notes = blocks[i]->notes();
    while (notesSeen_[i] < notes.size()) {
      const Note &note = notes[notesSeen_[i]++];
      ++stats_.warnings;
      const BoardNote n{note.cycle, pc(), 0, note.text};
      notify([&](BoardObserver &o) { o.onWarning(*this, n); });
    }
  }
}

OutputPair Board::outputs() const {
  // A timeline asks after every register write the chip acknowledges, and
  // most leave the outputs' registers as they were: the decoding is kept
  // with the register file it was made from.
  const std::array<uint8_t, 256> &regs = machine_.chip.registers();
  if (outputsKept_ && regs == outputsFrom_) return *outputsKept_;
  OutputPair o;
  o.clk0 = machine_.chip.clock(0);
  o.clk1 = machine_.chip.clock(1);
  outputsFrom_ = regs;
  outputsKept_ = o;
  return o;
}

Board::RunResult Board::runSlice(uint64_t cycle, uint64_t maxInstructions) {
  runEnd_ = cycle;
  stopRequested_ = false;
  callbackError_ = nullptr;
  debugStop_ = StopReason::Time;
  StopReason reason = StopReason::Time;
  while (now_ < runEnd_) {
    if (resetPending_) {
      // A reset the firmware asked for comes after the instructions that
      // ran up to the store that asked (requestReset); past this slice, in
      // the next one.
      if (softwareResetAfter(runEnd_)) {
        now_ = runEnd_;
        break;
      }
      if (pendingCause_ == ResetCause::Software) now_ = std::max(now_, nextStart_);
      resetMcu(pendingCause_);
    }
    if (breakHit_) break;
    if (stopAsked_.exchange(false, std::memory_order_relaxed)) {
      reason = StopReason::Requested;
      break;
    }
    if (terminal_ == Terminal::Lockup) {
      // A locked-up core executes nothing; it waits for a scheduled reset.
      if (!resetAhead()) break;
      const uint64_t next = std::min(nextWake(), runEnd_);
      if (next > now_) now_ = next;
      deliverDueAt(now_);
      continue;
    }
    if (terminal_ != Terminal::None && opt_.stopOnTerminal && !resetAhead()) break;
    stopRequested_ = false;
    pendingFault_ = {};
    if (now_ - engineStart_ >= opt_.engineLifetime) {
      cpu_.renew();
      idle_.reset();
      period_.forget();
      engineStart_ = now_;
    }
    if (invalidResetVector_) {
      const uint32_t at = *invalidResetVector_;
      invalidResetVector_.reset();
      fault("invalid state: the reset vector " + hex32(at) + " has no Thumb bit", at, 0, false);
      continue;
    }
    refreshHorizon();
    idle_.engineStarted();
    const Cpu::RunExit e = cpu_.run(pc(), maxInstructions);
    if (callbackError_) {
      std::exception_ptr err = callbackError_;
      callbackError_ = nullptr;
      std::rethrow_exception(err);
    }
    endEngineRun(e);
    if (breakHit_) break;
    if (debugStop_ != StopReason::Time) {
      // A breakpoint stops before an instruction, perhaps inside a block;
      // a watchpoint at the next block boundary, with its block run.
      if (debugStop_ == StopReason::Breakpoint) chargeInstructionsOnly();
      reason = debugStop_;
      break;
    }
    if (maxInstructions != 0 && !stopRequested_ && e.exit == Cpu::Exit::Ok) {
      // The engine came back by itself: it ran the instructions it was
      // given, perhaps ending inside a block.
      chargeInstructionsOnly();
      reason = StopReason::Instructions;
      break;
    }
  }
  if (now_ > runEnd_ && terminal_ == Terminal::None) {
    now_ = runEnd_;
  }
  if (resetPending_ && now_ >= runEnd_ && !softwareResetAfter(now_)) {
    resetMcu(pendingCause_);
  }
  collectNotes();
  if (reason == StopReason::Time) {
    if (breakHit_) {
      reason = StopReason::Address;
    } else if (terminal_ != Terminal::None && now_ < runEnd_) {
      reason = StopReason::Terminal;
    }
  }
  return {terminal_, now_, reason};
}

// A slice bounded by instructions may end inside a block: the time charged
// is that of the halfwords run, and the next slice starts a new block at
// the core's PC.
void Board::chargeInstructionsOnly() {
  period_.disturb();
  const uint32_t at = pc() & ~kThumbBit;
  if (at < curBlock_ || at >= curBlock_ + 2 * curBlockCost_) return;
  const uint64_t ran = (at - curBlock_) / 2u;
  stats_.executedCycles -= curBlockCost_ - ran;
  nextStart_ = now_ + ran;
  now_ = nextStart_;
  prevBlock_ = 0;
}

bool Board::runToAddress(uint32_t address, uint64_t limit) {
  breakAt_ = address & ~kThumbBit;
  breakHit_ = false;
  runUntil(limit);
  const bool hit = breakHit_;
  breakAt_ = 0;
  breakHit_ = false;
  return hit;
}

void Board::setDebugHooks(DebugHooks *hooks, bool code, bool memory) {
  debug_ = hooks;
  cpu_.setCodeHook(hooks != nullptr && code);
  cpu_.setMemoryHook(hooks != nullptr && memory);
}

void Board::setDebugHooks(DebugHooks *hooks, const std::vector<uint32_t> &breakAt, bool memory) {
  debug_ = hooks;
  cpu_.setCodeHooks(hooks != nullptr ? breakAt : std::vector<uint32_t>{});
  cpu_.setMemoryHook(hooks != nullptr && memory);
}

void Board::onCode(uint32_t address) {
  if (debug_ != nullptr && debugStop_ == StopReason::Time && debug_->breakAt(address)) {
    debugStop_ = StopReason::Breakpoint;
    stopEngine();
  }
}

void Board::onMemoryAccess(bool write, uint32_t address, unsigned size, uint64_t value) {
  if (debug_ != nullptr && debugStop_ == StopReason::Time &&
      debug_->watch(write, address, size, value)) {
    // Stopped here, the engine would leave the core at the accessing
    // instruction, done, and the next slice would run it again: the rest
    // of the block runs and the slice ends at the next block boundary.
    debugStop_ = StopReason::Watchpoint;
    stopRequested_ = true;
    horizon_ = 0;
  }
}

uint32_t Board::read32(uint32_t address) const {
  const std::optional<uint32_t> v = tryRead32(address);
  if (!v) {
    throw std::runtime_error("the board has no memory at " + hex32(address) +
                             " (neither SRAM nor flash)");
  }
  return *v;
}

void Board::write32(uint32_t address, uint32_t value) {
  if (!cpu_.writeSram32(address, value)) {
    throw std::runtime_error("the board cannot write " + hex32(address) + ": not SRAM");
  }
  markChanged();
  idle_.ramChanged();
}

uint32_t Board::symbolAddress(const std::string &name) const { return image_.require(name).value; }

}  // namespace tavrel::emu
