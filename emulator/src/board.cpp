#include "board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "bytes.h"
#include "cortex_m0.h"
#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kFlashAlias = extra::kFlashAliasBase;
constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;
constexpr uint64_t kSramEnd = static_cast<uint64_t>(SRAM_BASE) + SRAM_SIZE;
// EXC_RETURN values are branches into the top of the address space; the
// board maps one page there and catches every block that starts in it.
constexpr uint32_t kTopPage = 0xFFFFF000u;
constexpr uint32_t kTopPageSize = 0x1000u;
constexpr uint32_t kThumbBit = 1u;
// The button: PC14, high while pressed.
constexpr unsigned kButtonPin = 14u;
constexpr uint32_t kGpioIdrOffset = offsetof(GPIO_TypeDef, IDR);

// The engine keeps its guest memory in one list of host blocks; a store
// into a block that shares the first 1 MiB of that list's offsets with
// translated code takes a slower path. A spacer mapped before SRAM (and
// unmapped once SRAM is in place) moves SRAM past it (docs/emulator.md).
constexpr uint32_t kSpacerBase = 0x60000000u;
constexpr uint32_t kSpacerSize = 0x100000u;

constexpr uint32_t kStackPaint = 0xC5A5C5A5u;
// SRAM content at power-on: a linear congruential sequence from a fixed seed.
constexpr uint32_t kPowerOnSeed = 0x2545F491u;
constexpr uint32_t kPowerOnMul = 1664525u;
constexpr uint32_t kPowerOnAdd = 1013904223u;

// Engine exception numbers reported to the interrupt hook.
constexpr uint32_t kExcpUdef = 1;
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpPrefetchAbort = 3;
constexpr uint32_t kExcpDataAbort = 4;
constexpr uint32_t kExcpBkpt = 7;
constexpr uint32_t kExcpInvState = 18;
constexpr uint32_t kExcpUnaligned = 22;

constexpr std::size_t kMaxWarningSites = 200;

// No C++ exception may unwind through the engine's C frames: every
// callback runs inside this guard.
template <typename F>
auto guarded(Board *b, F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    b->failInCallback(std::current_exception());
    return decltype(f())();
  }
}

void hookBlock(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *b = static_cast<Board *>(user);
  guarded(b, [&] { b->onBlock(address, size); });
}
void hookInterrupt(uc_engine *, uint32_t intno, void *user) {
  auto *b = static_cast<Board *>(user);
  guarded(b, [&] { b->onInterrupt(intno); });
}
bool hookBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *b = static_cast<Board *>(user);
  guarded(b, [&] { b->onBadAccess(type, address, size); });
  return false;
}
uint64_t mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *c = static_cast<Board::MmioCtx *>(user);
  return guarded(c->board, [&] {
    return c->board->onMmioRead(c->base + static_cast<uint32_t>(offset), size);
  });
}
void mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *c = static_cast<Board::MmioCtx *>(user);
  guarded(c->board,
          [&] { c->board->onMmioWrite(c->base + static_cast<uint32_t>(offset), size, value); });
}

void check(uc_err e, const char *what) { checkEngine(e, what); }

// Merges windows that overlap or touch; drops empty ones.
std::vector<TimeWindow> merged(std::vector<TimeWindow> w) {
  std::sort(w.begin(), w.end(),
            [](const TimeWindow &a, const TimeWindow &b) { return a.from < b.from; });
  std::vector<TimeWindow> out;
  for (const TimeWindow &x : w) {
    if (x.until <= x.from) continue;
    if (!out.empty() && x.from <= out.back().until) {
      out.back().until = std::max(out.back().until, x.until);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

bool inSram(uint32_t address, uint32_t bytes) {
  return address >= SRAM_BASE && static_cast<uint64_t>(address) + bytes <= kSramEnd;
}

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

Board::Board(const ElfImage &image, BoardOptions options)
    : image_(image),
      symbols_(BoardSymbols::resolve(image)),
      opt_(std::move(options)),
      uc_(openCortexM0()),
      flashMem_(kFlashSize, 0xFFu),
      sram_(SRAM_SIZE, 0u),
      topPage_(kTopPageSize, 0u),
      i2c2_(&bus_),
      exceptions_(uc_.get(), sram_, SRAM_BASE, scb_, nvic_, sysTick_,
                  [this](uint32_t a) { return tryRead32(a); }),
      idle_(uc_.get(), sram_) {
  bus_.attach(chip_);
  chip_.setTimeSource([this] { return now_ * 125u / 2u; });  // 62.5 ns per cycle
  chip_.setTransferListener([this](const tavrel::sim::Si5351Transfer &t) { onTransfer(t); });
  chip_.setLogEnabled(opt_.keepChipLog);
  i2c2_.setObserver(
      [this](const I2cBusEvent &e) { notify([&](BoardObserver &o) { o.onBusPhase(*this, e); }); });

  map_.add({rcc_.base(), rcc_.size(), "RCC", &rcc_, {}});
  map_.add({pwr_.base(), pwr_.size(), "PWR", &pwr_, [this] { return rcc_.pwrClockOn(); }});
  map_.add({flash_.base(), flash_.size(), "FLASH", &flash_, {}});
  map_.add(
      {gpioA_.base(), gpioA_.size(), "GPIOA", &gpioA_, [this] { return rcc_.gpioClockOn(0); }});
  map_.add(
      {gpioC_.base(), gpioC_.size(), "GPIOC", &gpioC_, [this] { return rcc_.gpioClockOn(2); }});
  map_.add({i2c2_.base(), i2c2_.size(), "I2C2", &i2c2_, [this] { return rcc_.i2c2ClockOn(); }});
  map_.add({SYSCFG_BASE, SYSCFG_SIZE, "SYSCFG", nullptr, [this] { return rcc_.syscfgClockOn(); }});
  map_.add({sysTick_.base(), sysTick_.size(), "SysTick", &sysTick_, {}});
  map_.add({nvic_.base(), nvic_.size(), "NVIC", &nvic_, {}});
  map_.add({scb_.base(), scb_.size(), "SCB", &scb_, {}});
  timed_ = {&pwr_, &i2c2_, &sysTick_, &rcc_, &flash_, &gpioA_, &gpioC_, &scb_, &nvic_};
  blocks_ = {&rcc_, &pwr_, &flash_, &gpioA_, &gpioC_, &i2c2_, &sysTick_, &scb_, &nvic_};
  notesSeen_.assign(blocks_.size(), 0);

  rcc_.setResetHook([this](uint32_t offset, uint32_t bits) {
    if (offset == RCC_IOPRSTR_OFFSET) {
      if (bits & RCC_IOPRSTR_GPIOARST) gpioA_.reset();
      if (bits & RCC_IOPRSTR_GPIOCRST) gpioC_.reset();
    } else if (offset == RCC_APBRSTR1_OFFSET) {
      if (bits & RCC_APBRSTR1_I2C2RST) i2c2_.reset();
      if (bits & RCC_APBRSTR1_PWRRST) pwr_.reset();
    }
    // A port reset forgets nothing of the outside world.
    gpioC_.setExternal(kButtonPin, buttonLevel_);
    if (!buttonLevel_) gpioC_.release(kButtonPin);
  });

  setUpEngine();
  loadImage();
  buildSchedule();
  powerOnSram();
  chip_.powerOn();
  applyChipFaults();
  resetMcu(ResetCause::PowerOn);
}

Board::~Board() = default;

void Board::addObserver(BoardObserver *o) {
  if (o != nullptr) observers_.push_back(o);
}

void Board::removeObserver(BoardObserver *o) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

void Board::failInCallback(std::exception_ptr e) {
  if (!callbackError_) callbackError_ = e;
  stopEngine();
}

void Board::stopEngine() {
  stopRequested_ = true;
  nextStart_ = now_;
  uc_emu_stop(uc_.get());
}

void Board::setUpEngine() {
  mapMemory();
  uc_hook h;
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(hookBlock), this, 1, 0),
        "block hook");
  check(
      uc_hook_add(uc_.get(), &h, UC_HOOK_INTR, reinterpret_cast<void *>(hookInterrupt), this, 1, 0),
      "intr hook");
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                    reinterpret_cast<void *>(hookBadAccess), this, 1, 0),
        "bad access hook");
  engineStart_ = now_;
}

// The engine's buffer of translated code only fills: stores to SRAM retire
// translations and new ones take fresh space, and it is never given back
// (starting the cache afresh through the engine touches the whole buffer).
// So from time to time, between two engine runs, the board opens a new
// engine on the same memory and the same core state; memory then stays
// flat over any run length.
void Board::renewEngine() {
  static const int kRegs[] = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
      UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
      UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
      UC_ARM_REG_PC,  UC_ARM_REG_APSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};
  constexpr int kCount = static_cast<int>(sizeof kRegs / sizeof kRegs[0]);
  uint32_t values[kCount];
  void *ptrs[kCount];
  for (int i = 0; i < kCount; ++i) ptrs[i] = &values[i];
  uc_reg_read_batch(uc_.get(), const_cast<int *>(kRegs), ptrs, kCount);
  values[15] |= kThumbBit;
  Engine fresh = openCortexM0();
  uc_.swap(fresh);
  fresh.reset();
  setUpEngine();
  exceptions_.setEngine(uc_.get());
  idle_.setEngine(uc_.get());
  idle_.reset();
  uc_reg_write_batch(uc_.get(), const_cast<int *>(kRegs), ptrs, kCount);
}

void Board::mapMemory() {
  uc_engine *uc = uc_.get();
  // One host buffer for flash, mapped at its own address and at the boot
  // alias; read-only, so a store to it faults.
  check(uc_mem_map_ptr(uc, FLASH_BASE, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc, kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.data()),
        "map flash alias");
  check(uc_mem_map(uc, kSpacerBase, kSpacerSize, UC_PROT_READ), "map spacer");
  check(uc_mem_map_ptr(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram_.data()), "map SRAM");
  check(uc_mem_unmap(uc, kSpacerBase, kSpacerSize), "unmap spacer");
  check(uc_mem_map_ptr(uc, kTopPage, kTopPageSize, UC_PROT_READ | UC_PROT_EXEC, topPage_.data()),
        "map exception return page");
  std::size_t i = 0;
  for (const BusWindow &w : BusMap::windows()) {
    mmio_[i] = {this, w.base};
    check(uc_mmio_map(uc, w.base, w.size, mmioRead, &mmio_[i], mmioWrite, &mmio_[i]),
          "map registers");
    ++i;
  }
}

void Board::loadImage() {
  std::fill(flashMem_.begin(), flashMem_.end(), 0xFFu);
  for (const ElfSegment &seg : image_.segments()) {
    uint64_t at = seg.paddr;
    if (at < kFlashAlias + kFlashSize) {
      at += FLASH_BASE - kFlashAlias;
    }
    if (at < FLASH_BASE || at - FLASH_BASE + seg.data.size() > kFlashSize) {
      throw std::runtime_error("image segment at " + hex32(seg.paddr) + " does not lie in flash");
    }
    std::memcpy(flashMem_.data() + (at - FLASH_BASE), seg.data.data(), seg.data.size());
  }
  // The engine may hold translations of a previous image.
  uc_ctl_remove_cache(uc_.get(), FLASH_BASE, FLASH_BASE + kFlashSize);
  uc_ctl_remove_cache(uc_.get(), kFlashAlias, kFlashAlias + kFlashSize);
}

void Board::powerOnSram() {
  // SRAM holds no defined value at power-on: a fixed pseudo-random pattern
  // (not zeros) makes the start-up code's zeroing of .bss count.
  uint32_t x = kPowerOnSeed;
  for (std::size_t i = 0; i + 4 <= sram_.size(); i += 4) {
    x = x * kPowerOnMul + kPowerOnAdd;
    putLe32(sram_.data() + i, x);
  }
}

// The stack region the board paints: from the end of .bss plus the heap
// reservation up to _estack, when the image says where they are and they
// lie in SRAM.
void Board::paintStack() {
  const std::optional<AddressRange> &r = symbols_.stackRegion;
  if (!r) return;
  for (uint64_t a = r->base; a + 4u <= r->end(); a += 4u) {
    putLe32(sram_.data() + (a - SRAM_BASE), kStackPaint);
  }
}

std::optional<uint32_t> Board::stackLowWater() const {
  const std::optional<AddressRange> &r = symbols_.stackRegion;
  if (!r) return std::nullopt;
  for (uint64_t a = r->base; a + 4u <= r->end(); a += 4u) {
    if (le32(sram_.data() + (a - SRAM_BASE)) != kStackPaint) {
      return static_cast<uint32_t>(a);
    }
  }
  return static_cast<uint32_t>(r->end());
}

void Board::applyChipFaults() {
  std::vector<tavrel::sim::Si5351Fault> faults;
  if (opt_.chipFault.kind != tavrel::sim::Si5351Fault::Kind::None) faults.push_back(opt_.chipFault);
  faults.insert(faults.end(), opt_.chipFaults.begin(), opt_.chipFaults.end());
  chip_.setFaults(faults);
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
  warnedAt_.clear();
  for (RegisterBlock *b : blocks_) {
    b->reset();
    b->clearNotes();
  }
  notesSeen_.assign(blocks_.size(), 0);
  rcc_.hsiNeverReady = opt_.hsiNeverReady;
  rcc_.clockSwitchNeverCompletes = opt_.clockSwitchNeverCompletes;
  pwr_.vosNeverSettles = opt_.vosNeverSettles;
  if (buttonLevel_) {
    gpioC_.setExternal(kButtonPin, true);
  } else {
    gpioC_.release(kButtonPin);
  }
  paintStack();
  prevBlock_ = 0;
  nextStart_ = now_;
  if (cause != ResetCause::PowerOn || now_ != 0) ++stats_.resets;
  resetCore();
  recomputeDue();
  notify([&](BoardObserver &o) { o.onReset(*this, cause, now_); });
}

void Board::resetCore() {
  uc_engine *uc = uc_.get();
  uint32_t zero = 0;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uc_reg_write(uc, r, &zero);
  }
  uc_reg_write(uc, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc, UC_ARM_REG_CONTROL, &zero);
  // The core loads SP and PC from the vector table at the boot alias.
  uint32_t sp = le32(flashMem_.data());
  uint32_t pc = le32(flashMem_.data() + 4);
  uint32_t lr = 0xFFFFFFFFu;
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_LR, &lr);
  uint32_t thumbPc = pc | kThumbBit;
  uc_reg_write(uc, UC_ARM_REG_PC, &thumbPc);
  if ((pc & kThumbBit) == 0) {
    stopWith(Terminal::Lockup, "reset vector " + hex32(pc) + " has no Thumb bit", pc);
  }
}

// Every scheduled input in time order; inputs at the same cycle keep the
// order of their kinds below.
std::vector<Board::Input> Board::inputsOf(const BoardOptions &o) const {
  std::vector<Input> in;
  auto windows = [&](std::vector<TimeWindow> w, Input::Kind kind, bool onLevel) {
    for (const TimeWindow &x : merged(std::move(w))) {
      in.push_back({kind, x.from, onLevel});
      if (x.until != kNoEvent) in.push_back({kind, x.until, !onLevel});
    }
  };
  std::vector<TimeWindow> holds;
  for (const HoldRange &h : o.holds) holds.push_back({h.press, h.release});
  windows(holds, Input::Kind::Button, true);
  windows(o.chipAbsent, Input::Kind::ChipPresent, false);
  windows(o.sdaLow, Input::Kind::SdaLow, true);
  windows(o.sclLow, Input::Kind::SclLow, true);
  for (uint64_t t : o.chipPowerLoss) in.push_back({Input::Kind::ChipPowerLoss, t, true});
  for (uint64_t t : o.mcuResets) in.push_back({Input::Kind::McuReset, t, true});
  return in;
}

namespace {
template <typename It>
void sortInputs(It begin, It end) {
  using In = typename std::iterator_traits<It>::value_type;
  std::stable_sort(begin, end, [](const In &a, const In &b) {
    return a.cycle < b.cycle || (a.cycle == b.cycle && a.kind < b.kind);
  });
}
}  // namespace

void Board::scheduleInputs(const BoardOptions &more) {
  const std::vector<Input> in = inputsOf(more);
  for (const Input &i : in) {
    if (i.cycle < now_) {
      throw std::invalid_argument("an input scheduled at cycle " + std::to_string(i.cycle) +
                                  ", before now (" + std::to_string(now_) + ")");
    }
  }
  schedule_.insert(schedule_.end(), in.begin(), in.end());
  sortInputs(schedule_.begin() + static_cast<std::ptrdiff_t>(nextInput_), schedule_.end());
  recomputeDue();
}

void Board::buildSchedule() {
  schedule_ = inputsOf(opt_);
  sortInputs(schedule_.begin(), schedule_.end());
  nextInput_ = 0;
  // What holds from power-on.
  while (nextInput_ < schedule_.size() && schedule_[nextInput_].cycle == 0 &&
         schedule_[nextInput_].kind != Input::Kind::McuReset &&
         schedule_[nextInput_].kind != Input::Kind::ChipPowerLoss) {
    const Input &in = schedule_[nextInput_++];
    switch (in.kind) {
      case Input::Kind::Button:
        buttonLevel_ = in.level;
        break;
      case Input::Kind::ChipPresent:
        chip_.setPresent(in.level);
        break;
      case Input::Kind::SdaLow:
        i2c2_.setLineHeldLow(BusLine::Sda, in.level, now_);
        break;
      case Input::Kind::SclLow:
        i2c2_.setLineHeldLow(BusLine::Scl, in.level, now_);
        break;
      default:
        break;
    }
  }
}

bool Board::resetAhead() const {
  for (std::size_t i = nextInput_; i < schedule_.size(); ++i) {
    if (schedule_[i].kind == Input::Kind::McuReset) return true;
  }
  return false;
}

void Board::applyInput(const Input &in) {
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
      // Carried out between engine runs: the core must not be mid-block.
      resetPending_ = true;
      pendingCause_ = ResetCause::Pin;
      stopEngine();
      break;
  }
}

void Board::setButton(bool pressed) {
  markBusy();
  if (pressed == buttonLevel_) return;
  buttonLevel_ = pressed;
  if (pressed) {
    gpioC_.setExternal(kButtonPin, true);
  } else {
    gpioC_.release(kButtonPin);
  }
  notify([&](BoardObserver &o) { o.onButton(*this, now_, pressed); });
}

void Board::setChipPresent(bool present) {
  markBusy();
  if (present == chip_.present()) return;
  chip_.setPresent(present);
  notify([&](BoardObserver &o) { o.onChip(*this, now_, present, false); });
}

void Board::chipPowerLoss() {
  markBusy();
  chip_.powerLoss();
  notify([&](BoardObserver &o) { o.onChip(*this, now_, chip_.present(), true); });
}

void Board::setChipFault(const tavrel::sim::Si5351Fault &fault) {
  markBusy();
  opt_.chipFault = fault;
  opt_.chipFaults.clear();
  applyChipFaults();
}

void Board::setChipFaults(const tavrel::sim::Si5351Fault &fault,
                          const std::vector<tavrel::sim::Si5351Fault> &more) {
  markBusy();
  opt_.chipFault = fault;
  opt_.chipFaults = more;
  applyChipFaults();
}

void Board::setBusLineLow(BusLine line, bool low) {
  markBusy();
  if (i2c2_.lineLow(line) == low) return;
  i2c2_.setLineHeldLow(line, low, now_);
  recomputeDue();
  notify([&](BoardObserver &o) { o.onBusLine(*this, now_, line, low); });
}

void Board::mcuReset() { resetMcu(ResetCause::Pin); }

void Board::powerCycle() {
  powerOnSram();
  chip_.powerOn();
  applyChipFaults();
  resetMcu(ResetCause::PowerOn);
}

uint64_t Board::nextWake() const {
  uint64_t t = kNoEvent;
  for (const Peripheral *p : timed_) {
    t = std::min(t, p->nextEvent());
  }
  if (nextInput_ < schedule_.size()) {
    t = std::min(t, schedule_[nextInput_].cycle);
  }
  return t;
}

void Board::recomputeDue() { due_ = nextWake(); }

void Board::deliverDue() { deliverDueAt(now_); }

void Board::deliverDueAt(uint64_t at) {
  // Whatever changes here may change what the core reads next: no idle
  // proof may span it.
  markBusy();
  while (nextInput_ < schedule_.size() && schedule_[nextInput_].cycle <= at && !resetPending_) {
    const Input in = schedule_[nextInput_++];
    applyInput(in);
  }
  for (Peripheral *p : timed_) {
    if (p->nextEvent() <= at) {
      p->advance(at);
    }
  }
  if (i2c2_.interruptRequest()) {
    nvic_.setPending(I2C2_IRQn);
  }
  collectNotes();
  recomputeDue();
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
}

void Board::handle(const ExceptionModel::Result &r, uint32_t pc, uint32_t address) {
  switch (r.outcome) {
    case ExceptionModel::Outcome::Done:
      break;
    case ExceptionModel::Outcome::Fault:
      fault(r.why, pc, address);
      break;
    case ExceptionModel::Outcome::Lockup:
      stopWith(Terminal::Lockup, r.why, pc);
      break;
  }
}

void Board::fault(const std::string &why, uint32_t pc, uint32_t address) {
  const BoardNote n{now_, pc, address, why};
  notify([&](BoardObserver &o) { o.onFault(*this, n); });
  if (exceptions_.inHardFaultOrNmi()) {
    const bool nmi = std::find(exceptions_.active().begin(), exceptions_.active().end(), EXC_NMI) !=
                     exceptions_.active().end();
    stopWith(Terminal::Lockup,
             std::string("fault inside ") + (nmi ? "NMI" : "HardFault") + ": " + why, pc);
    return;
  }
  const ExceptionModel::Result r = exceptions_.enter(EXC_HARDFAULT, pc);
  if (r.outcome == ExceptionModel::Outcome::Done) {
    afterEntry();
  } else {
    stopWith(Terminal::Lockup, r.why, pc);
  }
}

void Board::stopWith(Terminal t, const std::string &why, uint32_t pc) {
  if (terminal_ == Terminal::None) {
    terminal_ = t;
    const BoardNote n{now_, pc, 0, why};
    notify([&](BoardObserver &o) { o.onTerminal(*this, t, n); });
  }
  if ((opt_.stopOnTerminal && !resetAhead()) || t == Terminal::Lockup) {
    stopEngine();
  }
}

Terminal Board::terminalAt(uint32_t pc) const {
  const BoardSymbols::Handlers &h = symbols_.handlers;
  const uint32_t at = pc & ~kThumbBit;
  auto in = [at](const std::optional<AddressRange> &r) { return r && r->contains(at, 1); };
  if (in(h.errorHandler)) return Terminal::ErrorHandler;
  if (in(h.hardFault)) return Terminal::HardFault;
  if (in(h.nmi)) return Terminal::Nmi;
  if (in(h.defaultHandler)) return Terminal::DefaultHandler;
  if (in(h.reset)) return Terminal::MainReturned;
  return Terminal::None;
}

// A loop point: if the loop is proven idle, a terminal spin is named, an
// idle with nothing that could wake it is a hang, and time skips whole loop
// periods up to the next event.
void Board::onLoopPoint(uint32_t address) {
  const IdleDetector::Proof p = idle_.visit(address, now_);
  if (!p.idle) return;
  const Terminal t = terminalAt(address);
  const uint64_t wake = nextWake();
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
    }
  }
  idle_.skippedTo(now_);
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
    afterEntry();
  } else {
    handle(*r, a, 0);
  }
  return true;
}

void Board::onBlock(uint64_t address, uint32_t size) {
  now_ = nextStart_;
  ++stats_.blocks;
  const uint32_t a = static_cast<uint32_t>(address);
  if (a >= kTopPage) {
    if (a >= kExcReturnArea) {
      const ExceptionModel::Result r = exceptions_.exceptionReturn(a | kThumbBit);
      if (r.outcome == ExceptionModel::Outcome::Done) {
        markBusy();
        prevBlock_ = 0;
        nextStart_ = now_ + kExceptionReturnCycles;
      } else {
        handle(r, a | kThumbBit, a | kThumbBit);
      }
    } else {
      fault("execution at " + hex32(a) + " in the system region", a, a);
    }
    return;
  }
  if (now_ >= runEnd_ || stopRequested_) {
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
  if (opt_.fastForward && a <= prevBlock_) {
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
  }
  prevBlock_ = a;
  const uint64_t cost = std::max<uint32_t>(1u, size / 2u);
  curBlock_ = a;
  curBlockCost_ = cost;
  accessSeq_ = 0;
  stats_.executedCycles += cost;
  nextStart_ = now_ + cost;
}

void Board::onInterrupt(uint32_t intno) {
  const uint32_t pc = this->pc();
  if (intno == kExcpSwi) {
    if (exceptions_.priority(EXC_SVCALL) < exceptions_.executionPriority(primask())) {
      const ExceptionModel::Result r = exceptions_.enter(EXC_SVCALL, pc);
      if (r.outcome == ExceptionModel::Outcome::Done) {
        afterEntry();
      } else {
        handle(r, pc, 0);
      }
    } else {
      fault("SVC while SVCall cannot be taken", pc, 0);
    }
    return;
  }
  const char *why = "CPU exception";
  switch (intno) {
    case kExcpUdef:
      why = "undefined instruction";
      break;
    case kExcpPrefetchAbort:
      why = "instruction fetch fault";
      break;
    case kExcpDataAbort:
      why = "data access fault (unaligned access)";
      break;
    case kExcpBkpt:
      why = "breakpoint instruction without a debugger";
      break;
    case kExcpInvState:
      why = "invalid state (no Thumb bit)";
      break;
    case kExcpUnaligned:
      why = "unaligned access";
      break;
    default:
      break;
  }
  fault(std::string(why) + " at " + hex32(pc), pc, 0);
}

void Board::onBadAccess(int type, uint64_t address, int size) {
  const char *what = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read of unmapped address";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write to unmapped address";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      what = "instruction fetch from unmapped address";
      break;
    case UC_MEM_WRITE_PROT:
      what = "write to read-only flash at";
      break;
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch from non-executable memory at";
      break;
    case UC_MEM_READ_PROT:
      what = "read of protected memory at";
      break;
    default:
      break;
  }
  pendingFault_.set = true;
  pendingFault_.why = std::string(what) + " " + hex32(static_cast<uint32_t>(address)) + " (" +
                      std::to_string(size) + " bytes)";
  pendingFault_.address = static_cast<uint32_t>(address);
}

// After a model access: interrupt request lines, notes, the next event; a
// reset the firmware requested. True when the access may have changed what
// the core reads next.
bool Board::afterMmio(const BusMap::Region *r) {
  if (i2c2_.interruptRequest()) nvic_.setPending(I2C2_IRQn);
  collectNotes();
  recomputeDue();
  if (r != nullptr && r->periph == &scb_ && scb_.takeResetRequest()) {
    // SYSRESETREQ: the system resets once the write completes.
    resetPending_ = true;
    pendingCause_ = ResetCause::Software;
    stopEngine();
  }
  return true;
}

uint64_t Board::onMmioRead(uint32_t address, unsigned size) {
  uint32_t at = 0;
  const uint64_t t = accessCycle(at);
  const BusMap::Region *r = map_.route(address);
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
    }
    if (r->periph == &gpioC_ && (off & ~3u) == kGpioIdrOffset) {
      const bool level = ((v >> kButtonPin) & 1u) != 0;
      notify([&](BoardObserver &o) { o.onButtonSampled(*this, t, level); });
    }
    afterMmio(r);
  }
  if (opt_.logAccesses) {
    accesses_.push_back({t, at, address, static_cast<uint8_t>(size), false, v});
  }
  return v;
}

void Board::onMmioWrite(uint32_t address, unsigned size, uint64_t value) {
  markBusy();
  uint32_t at = 0;
  const uint64_t t = accessCycle(at);
  const uint32_t v = static_cast<uint32_t>(value);
  if (opt_.logAccesses) {
    accesses_.push_back({t, at, address, static_cast<uint8_t>(size), true, v});
  }
  const BusMap::Region *r = map_.route(address);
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
  if (r->periph == &rcc_ && rcc_.hclkHz() != kCoreHz) {
    warn(at, address,
         "core clock set to " + std::to_string(rcc_.hclkHz()) +
             " Hz; the emulated time base stays at 16 MHz");
  }
  afterMmio(r);
}

void Board::warn(uint32_t pc, uint32_t address, const std::string &text) {
  for (const auto &w : warnedAt_) {
    if (w.first == pc && w.second == address) {
      return;
    }
  }
  ++stats_.warnings;
  if (warnedAt_.size() >= kMaxWarningSites) {
    return;
  }
  warnedAt_.emplace_back(pc, address);
  const BoardNote n{now_, pc, address, text};
  notify([&](BoardObserver &o) { o.onWarning(*this, n); });
}

void Board::collectNotes() {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const auto &notes = blocks_[i]->notes();
    while (notesSeen_[i] < notes.size()) {
      const Note &note = notes[notesSeen_[i]++];
      ++stats_.warnings;
      const BoardNote n{note.cycle, pc(), 0, note.text};
      notify([&](BoardObserver &o) { o.onWarning(*this, n); });
    }
  }
}

OutputPair Board::outputs() const {
  OutputPair o;
  o.clk0 = chip_.clock(0);
  o.clk1 = chip_.clock(1);
  return o;
}

void Board::onTransfer(const tavrel::sim::Si5351Transfer &t) {
  notify([&](BoardObserver &o) { o.onTransfer(*this, t); });
}

Board::RunResult Board::runUntil(uint64_t cycle) {
  runEnd_ = cycle;
  stopRequested_ = false;
  callbackError_ = nullptr;
  while (now_ < runEnd_) {
    if (resetPending_) {
      resetMcu(pendingCause_);
    }
    if (breakHit_) break;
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
    if (now_ - engineStart_ >= opt_.engineLifetime) renewEngine();
    const uint32_t start = pc() | kThumbBit;
    const uc_err e = uc_emu_start(uc_.get(), start, 0xFFFFFFFFu, 0, 0);
    if (callbackError_) {
      std::exception_ptr err = callbackError_;
      callbackError_ = nullptr;
      std::rethrow_exception(err);
    }
    if (e != UC_ERR_OK) {
      if (pendingFault_.set) {
        const uint32_t at = pc();
        pendingFault_.set = false;
        fault(pendingFault_.why + " at pc " + hex32(at), at, pendingFault_.address);
      } else if (e == UC_ERR_INSN_INVALID) {
        // The engine stops on an encoding it cannot decode (UDF and the
        // instructions ARMv6-M lacks) instead of raising its exception hook;
        // the core takes a HardFault there.
        const uint32_t at = pc();
        fault("undefined instruction at " + hex32(at), at, 0);
      } else {
        stopWith(Terminal::Lockup, std::string("CPU engine stopped: ") + uc_strerror(e), pc());
      }
    }
    if (breakHit_) break;
  }
  if (now_ > runEnd_ && terminal_ == Terminal::None) {
    now_ = runEnd_;
  }
  if (resetPending_ && now_ >= runEnd_) {
    resetMcu(pendingCause_);
  }
  collectNotes();
  return {terminal_, now_};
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

uint32_t Board::reg(int ucReg) const {
  uint32_t v = 0;
  uc_reg_read(uc_.get(), ucReg, &v);
  return v;
}

uint32_t Board::pc() const { return reg(UC_ARM_REG_PC); }
bool Board::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }

std::optional<uint32_t> Board::tryRead32(uint32_t address) const {
  if (inSram(address, 4)) {
    return le32(sram_.data() + (address - SRAM_BASE));
  }
  if (address >= FLASH_BASE && static_cast<uint64_t>(address) - FLASH_BASE + 4 <= kFlashSize) {
    return le32(flashMem_.data() + (address - FLASH_BASE));
  }
  if (static_cast<uint64_t>(address) - kFlashAlias + 4 <= kFlashSize) {
    return le32(flashMem_.data() + (address - kFlashAlias));
  }
  return std::nullopt;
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
  if (!inSram(address, 4)) {
    throw std::runtime_error("the board cannot write " + hex32(address) + ": not SRAM");
  }
  putLe32(sram_.data() + (address - SRAM_BASE), value);
  markBusy();
  idle_.ramChanged();
}

uint32_t Board::symbolAddress(const std::string &name) const { return image_.require(name).value; }

}  // namespace tavrel::emu
