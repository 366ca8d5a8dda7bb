#include "board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kFlashAlias = 0x00000000u;
constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;
// EXC_RETURN values are branches into the top of the address space; the
// board maps one page there and catches every block that starts in it.
constexpr uint32_t kTopPage = 0xFFFFF000u;
constexpr uint32_t kTopPageSize = 0x1000u;
constexpr uint32_t kExcReturnArea = 0xFFFFFFF0u;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u;  // back to handler mode, MSP
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u;   // back to thread mode, MSP
constexpr uint32_t kThumbBit = 1u;
constexpr uint32_t kXpsrT = 1u << 24;
constexpr uint32_t kXpsrApsrMsk = 0xF8000000u;  // N Z C V Q
constexpr uint32_t kXpsrStackAlign = 1u << 9;   // stacked xPSR: 4 bytes of padding
constexpr uint32_t kFrameWords = 8;
constexpr uint32_t kFrameBytes = kFrameWords * 4;

// Exception entry and return each cost the core's 15-cycle latency.
constexpr uint64_t kExceptionEntryCycles = 15;
constexpr uint64_t kExceptionReturnCycles = 15;

constexpr uint32_t kStackPaint = 0xC5A5C5A5u;
// SRAM content at power-on: a linear congruential sequence from a fixed seed.
constexpr uint32_t kPowerOnSeed = 0x2545F491u;
constexpr uint32_t kPowerOnMul = 1664525u;
constexpr uint32_t kPowerOnAdd = 1013904223u;

// Priorities: lower is more urgent; thread mode runs below every level.
constexpr int kPriorityNmi = -2;
constexpr int kPriorityHardFault = -1;
constexpr int kPriorityThread = 4;

// Engine exception numbers reported to the interrupt hook.
constexpr uint32_t kExcpUdef = 1;
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpPrefetchAbort = 3;
constexpr uint32_t kExcpDataAbort = 4;
constexpr uint32_t kExcpBkpt = 7;
constexpr uint32_t kExcpInvState = 18;
constexpr uint32_t kExcpUnaligned = 22;

// Idle detection: give up on a loop point after this many visits with
// changing state, and look for a new one after this many cycles.
constexpr uint32_t kMaxMisses = 16;
constexpr uint64_t kStaleCycles = 512;
constexpr uint64_t kCooldownCycles = 512;
constexpr std::size_t kMaxWarningSites = 200;

const int kSnapRegs[18] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,     UC_ARM_REG_R4,
                           UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,     UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,  UC_ARM_REG_SP,     UC_ARM_REG_LR,
                           UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};

void hookBlock(uc_engine *, uint64_t address, uint32_t size, void *user) {
  static_cast<Board *>(user)->onBlock(address, size);
}
void hookInterrupt(uc_engine *, uint32_t intno, void *user) { static_cast<Board *>(user)->onInterrupt(intno); }
bool hookUnmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  return static_cast<Board *>(user)->onBadAccess(type, address, size, true);
}
bool hookProt(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  return static_cast<Board *>(user)->onBadAccess(type, address, size, false);
}

struct Window {
  uint32_t base;
  uint32_t size;
};
// Address windows that hold registers on the G031: the APB and AHB
// peripheral ranges, the IOPORT (GPIO) range and the core's system control
// space. Accesses there reach the models; elsewhere nothing answers.
constexpr Window kWindows[] = {
    {0x40000000u, 0x16000u},  // APB
    {0x40020000u, 0x7000u},   // AHB
    {0x50000000u, 0x2000u},   // IOPORT
    {SCS_BASE, 0x1000u},      // SCS
};

static_assert(sizeof kWindows / sizeof kWindows[0] == Board::kWindowCount, "one context per window");

uint64_t mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *c = static_cast<Board::MmioCtx *>(user);
  return c->board->onMmioRead(c->base + static_cast<uint32_t>(offset), size);
}
void mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *c = static_cast<Board::MmioCtx *>(user);
  c->board->onMmioWrite(c->base + static_cast<uint32_t>(offset), size, value);
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void putLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

bool sameSetting(const OutputPair &a, const OutputPair &b) {
  return a.clk0.hz == b.clk0.hz && a.clk1.hz == b.clk1.hz && a.clk0.inverted == b.clk0.inverted &&
         a.clk1.inverted == b.clk1.inverted && a.clk0.poweredDown == b.clk0.poweredDown &&
         a.clk1.poweredDown == b.clk1.poweredDown;
}

void check(uc_err e, const char *what) {
  if (e != UC_ERR_OK) {
    throw std::runtime_error(std::string("CPU engine: ") + what + ": " + uc_strerror(e));
  }
}

}  // namespace

// One register window of a modelled (or known but unmodelled) peripheral.
struct Board::Region {
  uint32_t base;
  uint32_t size;
  const char *name;
  Peripheral *periph;             // nullptr: known block, not modelled
  std::function<bool()> clocked;  // empty: always clocked
};

const char *terminalName(Terminal t) {
  switch (t) {
    case Terminal::None: return "none";
    case Terminal::ErrorHandler: return "Error_Handler";
    case Terminal::HardFault: return "HardFault_Handler";
    case Terminal::Nmi: return "NMI_Handler";
    case Terminal::DefaultHandler: return "Default_Handler";
    case Terminal::MainReturned: return "main returned";
    case Terminal::Hang: return "hang";
    case Terminal::Lockup: return "lockup";
  }
  return "?";
}

const char *eventKindName(BoardEvent::Kind k) {
  switch (k) {
    case BoardEvent::Kind::Outputs: return "outputs";
    case BoardEvent::Kind::Frequency: return "frequency";
    case BoardEvent::Kind::Button: return "button";
    case BoardEvent::Kind::Warning: return "warning";
    case BoardEvent::Kind::Fault: return "fault";
    case BoardEvent::Kind::Terminal: return "terminal";
  }
  return "?";
}

Board::Board(const ElfImage &image, BoardOptions options)
    : image_(image), opt_(std::move(options)), flashMem_(kFlashSize, 0xFFu), sram_(SRAM_SIZE, 0u),
      topPage_(kTopPageSize, 0u), i2c2_(&bus_) {
  bus_.attach(chip_);
  chip_.setTimeSource([this] { return now_ * 125u / 2u; });  // 62.5 ns per cycle
  chip_.setTransferListener([this](const tavrel::sim::Si5351Transfer &t) { onTransfer(t); });

  regions_ = {
      {rcc_.base(), rcc_.size(), "RCC", &rcc_, {}},
      {pwr_.base(), pwr_.size(), "PWR", &pwr_, [this] { return rcc_.pwrClockOn(); }},
      {flash_.base(), flash_.size(), "FLASH", &flash_, {}},
      {gpioA_.base(), gpioA_.size(), "GPIOA", &gpioA_, [this] { return rcc_.gpioClockOn(0); }},
      {gpioC_.base(), gpioC_.size(), "GPIOC", &gpioC_, [this] { return rcc_.gpioClockOn(2); }},
      {i2c2_.base(), i2c2_.size(), "I2C2", &i2c2_, [this] { return rcc_.i2c2ClockOn(); }},
      {SYSCFG_BASE, 0x400u, "SYSCFG", nullptr, [this] { return rcc_.syscfgClockOn(); }},
      {sysTick_.base(), sysTick_.size(), "SysTick", &sysTick_, {}},
      {nvic_.base(), nvic_.size(), "NVIC", &nvic_, {}},
      {scb_.base(), scb_.size(), "SCB", &scb_, {}},
  };
  timed_ = {&pwr_, &i2c2_, &sysTick_, &rcc_, &flash_, &gpioA_, &gpioC_, &scb_, &nvic_};
  blocks_ = {&rcc_, &pwr_, &flash_, &gpioA_, &gpioC_, &i2c2_, &sysTick_, &scb_, &nvic_};
  notesSeen_.assign(blocks_.size(), 0);

  rcc_.setResetHook([this](uint32_t offset, uint32_t bits) {
    if (offset == RCC_IOPRSTR_OFFSET) {
      if (bits & extra::kRccIoprstrGpioaRst) gpioA_.reset();
      if (bits & extra::kRccIoprstrGpiocRst) gpioC_.reset();
    } else if (offset == RCC_APBRSTR1_OFFSET) {
      if (bits & RCC_APBRSTR1_I2C2RST) i2c2_.reset();
      if (bits & RCC_APBRSTR1_PWRRST) pwr_.reset();
    }
    buildButtonEdges();
  });

  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  // Plain Thumb mode with the Cortex-M0 model: an Armv6-M core (the M-class
  // mode flag would run later-architecture instructions).
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
  mapMemory();
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(hookBlock), this, 1, 0), "block hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(hookInterrupt), this, 1, 0), "intr hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(hookUnmapped), this, 1, 0),
        "unmapped hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(hookProt), this, 1, 0), "prot hook");
  reset();
}

Board::~Board() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void Board::mapMemory() {
  // One host buffer for flash, mapped at its own address and at the boot
  // alias; read-only, so a store to it faults.
  check(uc_mem_map_ptr(uc_, FLASH_BASE, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.data()), "map flash");
  check(uc_mem_map_ptr(uc_, kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.data()),
        "map flash alias");
  check(uc_mem_map_ptr(uc_, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram_.data()), "map SRAM");
  check(uc_mem_map_ptr(uc_, kTopPage, kTopPageSize, UC_PROT_READ | UC_PROT_EXEC, topPage_.data()),
        "map exception return page");
  std::size_t i = 0;
  for (const Window &w : kWindows) {
    mmio_[i] = {this, w.base};
    check(uc_mmio_map(uc_, w.base, w.size, mmioRead, &mmio_[i], mmioWrite, &mmio_[i]), "map registers");
    ++i;
  }
}

void Board::loadImage() {
  std::fill(flashMem_.begin(), flashMem_.end(), 0xFFu);
  for (const ElfSegment &seg : image_.segments()) {
    uint32_t at = seg.paddr;
    if (at < kFlashAlias + kFlashSize) {
      at += FLASH_BASE - kFlashAlias;
    }
    if (at < FLASH_BASE || at - FLASH_BASE + seg.data.size() > kFlashSize) {
      throw std::runtime_error("image segment at " + hex32(seg.paddr) + " does not lie in flash");
    }
    std::memcpy(flashMem_.data() + (at - FLASH_BASE), seg.data.data(), seg.data.size());
  }
  // The engine may hold translations of the previous image.
  uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + kFlashSize);
  uc_ctl_remove_cache(uc_, kFlashAlias, kFlashAlias + kFlashSize);
}

void Board::powerOnSram() {
  // SRAM holds no defined value at power-on: a fixed pseudo-random pattern
  // (not zeros) makes the start-up code's zeroing of .bss count.
  uint32_t x = kPowerOnSeed;
  for (std::size_t i = 0; i + 4 <= sram_.size(); i += 4) {
    x = x * kPowerOnMul + kPowerOnAdd;
    putLe32(sram_.data() + i, x);
  }
  estack_ = SRAM_BASE + SRAM_SIZE;
  paintStart_ = estack_;
  auto estack = image_.symbol("_estack");
  auto ebss = image_.symbol("_ebss");
  auto heap = image_.symbol("_Min_Heap_Size");
  if (estack && ebss) {
    estack_ = estack->value;
    paintStart_ = ebss->value + (heap ? heap->value : 0u);
    paintStart_ = (paintStart_ + 3u) & ~3u;
  }
  for (uint32_t a = paintStart_; a + 4 <= estack_ && a >= SRAM_BASE && a + 4 <= SRAM_BASE + SRAM_SIZE; a += 4) {
    putLe32(sram_.data() + (a - SRAM_BASE), kStackPaint);
  }
}

uint32_t Board::stackLowWater() const {
  for (uint32_t a = paintStart_; a + 4 <= estack_; a += 4) {
    if (le32(sram_.data() + (a - SRAM_BASE)) != kStackPaint) {
      return a;
    }
  }
  return estack_;
}

void Board::reset() {
  now_ = 0;
  nextStart_ = 0;
  terminal_ = Terminal::None;
  stopRequested_ = false;
  active_.clear();
  pendingFault_ = {};
  events_.clear();
  accesses_.clear();
  stats_ = {};
  warnedAt_.clear();

  for (RegisterBlock *b : blocks_) {
    b->reset();
    b->clearNotes();
  }
  notesSeen_.assign(blocks_.size(), 0);
  rcc_.hsiNeverReady = opt_.hsiNeverReady;
  rcc_.clockSwitchNeverCompletes = opt_.clockSwitchNeverCompletes;
  pwr_.vosNeverSettles = opt_.vosNeverSettles;
  gpioC_.release(14);
  chip_.setFault(opt_.chipFault);
  chip_.powerOn();

  loadImage();
  powerOnSram();
  resetCore();

  auto f = image_.symbol("frequenza");
  frequenzaAddr_ = f ? f->value : 0u;
  lastFrequenza_ = 0;
  lastReg3_ = chip_.reg(3);
  lastReported_ = outputs();
  haveLastOut_ = true;
  candidateOut_ = false;

  prevBlock_ = 0;
  cand_ = 0;
  clean_ = false;
  ramValid_ = false;
  misses_ = 0;
  cooldownUntil_ = 0;
  knownIdle_.fill(0);
  knownIdleNext_ = 0;
  buildButtonEdges();
  recomputeDue();
}

void Board::resetCore() {
  uint32_t zero = 0;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uc_reg_write(uc_, r, &zero);
  }
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  // The core loads SP and PC from the vector table at the boot alias.
  uint32_t sp = le32(flashMem_.data());
  uint32_t pc = le32(flashMem_.data() + 4);
  uint32_t lr = 0xFFFFFFFFu;
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  uint32_t thumbPc = pc | kThumbBit;
  uc_reg_write(uc_, UC_ARM_REG_PC, &thumbPc);
  if ((pc & kThumbBit) == 0) {
    stopWith(Terminal::Lockup, "reset vector " + hex32(pc) + " has no Thumb bit", pc);
  }
}

void Board::buildButtonEdges() {
  // Union of the hold ranges as press/release edges; applied from nextEdge_.
  std::vector<HoldRange> h = opt_.holds;
  std::sort(h.begin(), h.end(), [](const HoldRange &a, const HoldRange &b) { return a.press < b.press; });
  std::vector<std::pair<uint64_t, bool>> edges;
  for (std::size_t i = 0; i < h.size();) {
    uint64_t start = h[i].press;
    uint64_t end = h[i].release;
    ++i;
    while (i < h.size() && h[i].press <= end) {
      end = std::max(end, h[i].release);
      ++i;
    }
    if (end <= start) continue;
    edges.emplace_back(start, true);
    if (end != kNoEvent) edges.emplace_back(end, false);
  }
  buttonEdges_ = std::move(edges);
  nextEdge_ = 0;
  while (nextEdge_ < buttonEdges_.size() && buttonEdges_[nextEdge_].first < now_) {
    ++nextEdge_;
  }
  // The level at this moment.
  bool pressed = false;
  for (std::size_t i = 0; i < nextEdge_; ++i) pressed = buttonEdges_[i].second;
  if (pressed) {
    gpioC_.setExternal(14, true);
  } else {
    gpioC_.release(14);
  }
}

uint64_t Board::nextWake() const {
  uint64_t t = kNoEvent;
  for (const Peripheral *p : timed_) {
    t = std::min(t, p->nextEvent());
  }
  if (nextEdge_ < buttonEdges_.size()) {
    t = std::min(t, buttonEdges_[nextEdge_].first);
  }
  return t;
}

void Board::recomputeDue() { due_ = nextWake(); }

void Board::deliverDue() { deliverDueAt(now_); }

void Board::deliverDueAt(uint64_t at) {
  // Whatever changes here may change what the core reads next: no idle
  // proof may span it.
  markBusy();
  while (nextEdge_ < buttonEdges_.size() && buttonEdges_[nextEdge_].first <= at) {
    const bool pressed = buttonEdges_[nextEdge_].second;
    if (pressed) {
      gpioC_.setExternal(14, true);
    } else {
      gpioC_.release(14);
    }
    BoardEvent e{BoardEvent::Kind::Button, buttonEdges_[nextEdge_].first, pressed ? "button pressed" : "button released"};
    e.level = pressed;
    addEvent(std::move(e));
    ++nextEdge_;
  }
  for (Peripheral *p : timed_) {
    if (p->nextEvent() <= at) {
      p->advance(at);
    }
  }
  if (i2c2_.interruptRequest()) {
    nvic_.setPending(extra::kI2c2Irq);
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

int Board::exceptionPriority(uint32_t exc) const {
  switch (exc) {
    case EXC_NMI: return kPriorityNmi;
    case EXC_HARDFAULT: return kPriorityHardFault;
    case EXC_SVCALL: return static_cast<int>(scb_.svCallPriority());
    case EXC_PENDSV: return static_cast<int>(scb_.pendSvPriority());
    case EXC_SYSTICK: return static_cast<int>(scb_.sysTickPriority());
    default: return exc >= 16 ? static_cast<int>(nvic_.priority(exc - 16)) : kPriorityThread;
  }
}

int Board::executionPriority(bool pm) const {
  int p = kPriorityThread;
  for (uint32_t e : active_) {
    p = std::min(p, exceptionPriority(e));
  }
  if (pm) {
    p = std::min(p, 0);
  }
  return p;
}

bool Board::takePendingException(uint32_t returnAddress) {
  uint32_t best = 0;
  int bestPrio = kPriorityThread;
  auto consider = [&](uint32_t exc) {
    const int p = exceptionPriority(exc);
    if (best == 0 || p < bestPrio) {
      best = exc;
      bestPrio = p;
    }
  };
  if (scb_.nmiPending()) consider(EXC_NMI);
  if (scb_.pendSvPending()) consider(EXC_PENDSV);
  if (sysTick_.pending()) consider(EXC_SYSTICK);
  const uint32_t irqs = nvic_.pendingMask() & nvic_.enabledMask();
  for (uint32_t n = 0; n < extra::kNvicIrqCount; ++n) {
    if ((irqs >> n) & 1u) consider(16 + n);
  }
  if (best == 0) {
    return false;
  }
  // Same priority: the lower exception number wins (consider() keeps the first).
  if (bestPrio >= executionPriority(primask())) {
    return false;
  }
  switch (best) {
    case EXC_NMI: scb_.clearNmi(); break;
    case EXC_PENDSV: scb_.clearPendSv(); break;
    case EXC_SYSTICK: sysTick_.clearPending(); break;
    default: nvic_.clearPending(best - 16); break;
  }
  return enterException(best, returnAddress);
}

bool Board::enterException(uint32_t exc, uint32_t returnAddress) {
  // r0-r3, r12, lr, sp, xpsr in one engine call.
  static const int kEntryRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                    UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  uint32_t in[8];
  void *inPtr[8];
  for (int i = 0; i < 8; ++i) inPtr[i] = &in[i];
  uc_reg_read_batch(uc_, const_cast<int *>(kEntryRegs), inPtr, 8);
  uint32_t sp = in[6];
  const uint32_t xpsr = in[7];
  const uint32_t ipsr = active_.empty() ? 0u : active_.back();
  const bool pad = (sp & 4u) != 0;
  const uint32_t frame = (sp - kFrameBytes) & ~7u;
  if (frame < SRAM_BASE || frame + kFrameBytes > SRAM_BASE + SRAM_SIZE) {
    stopWith(Terminal::Lockup, "exception " + std::to_string(exc) + ": stack frame at " + hex32(frame) +
                                   " lies outside SRAM",
             returnAddress);
    return true;
  }
  const uint32_t words[kFrameWords] = {in[0],
                                       in[1],
                                       in[2],
                                       in[3],
                                       in[4],
                                       in[5],
                                       returnAddress & ~kThumbBit,
                                       (xpsr & (kXpsrApsrMsk | kXpsrT)) | ipsr | (pad ? kXpsrStackAlign : 0u)};
  for (uint32_t i = 0; i < kFrameWords; ++i) {
    putLe32(sram_.data() + (frame - SRAM_BASE) + 4 * i, words[i]);
  }
  const uint32_t vector = read32(scb_.vtor() + 4u * exc);
  if ((vector & kThumbBit) == 0) {
    // Loading a vector without the Thumb bit faults on the first instruction.
    if (exc == EXC_HARDFAULT || exc == EXC_NMI) {
      stopWith(Terminal::Lockup, "vector " + std::to_string(exc) + " is " + hex32(vector) + " (no Thumb bit)",
               returnAddress);
      return true;
    }
    BoardEvent e{BoardEvent::Kind::Fault, now_, "vector " + std::to_string(exc) + " is " + hex32(vector) +
                                                    " (no Thumb bit): hard fault"};
    e.pc = returnAddress;
    addEvent(std::move(e));
    return enterException(EXC_HARDFAULT, returnAddress);
  }
  sp = frame;
  uint32_t lr = active_.empty() ? kExcReturnThread : kExcReturnHandler;
  static const int kOutRegs[3] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
  uint32_t vectorPc = vector;
  void *outPtr[3] = {&sp, &lr, &vectorPc};
  uc_reg_write_batch(uc_, const_cast<int *>(kOutRegs), outPtr, 3);
  active_.push_back(exc);
  scb_.setActiveException(exc);
  ++stats_.exceptions;
  markBusy();
  prevBlock_ = 0;
  // After a skip now_ is ahead of the block's start; a fault inside a block
  // comes after the block's cycles.
  nextStart_ = std::max(nextStart_, now_) + kExceptionEntryCycles;
  return true;
}

void Board::exceptionReturn(uint32_t excReturn) {
  const uint32_t here = excReturn;
  if (active_.empty()) {
    fault("branch to " + hex32(here) + " outside an exception handler", here, here);
    return;
  }
  const bool toThread = active_.size() == 1;
  if (excReturn != (toThread ? kExcReturnThread : kExcReturnHandler)) {
    fault("exception return with EXC_RETURN " + hex32(excReturn) + " that does not match the active exceptions",
          here, here);
    return;
  }
  uint32_t sp = reg(UC_ARM_REG_SP);
  if (sp < SRAM_BASE || sp + kFrameBytes > SRAM_BASE + SRAM_SIZE) {
    stopWith(Terminal::Lockup, "exception return: stack frame at " + hex32(sp) + " lies outside SRAM", here);
    return;
  }
  uint32_t w[kFrameWords];
  for (uint32_t i = 0; i < kFrameWords; ++i) {
    w[i] = le32(sram_.data() + (sp - SRAM_BASE) + 4 * i);
  }
  sp += kFrameBytes + ((w[7] & kXpsrStackAlign) ? 4u : 0u);
  uint32_t apsr = w[7] & kXpsrApsrMsk;  // the flags; IPSR stays 0 in the engine
  uint32_t pc = w[6] | kThumbBit;
  static const int kRegsOut[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3, UC_ARM_REG_R12,
                                  UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_APSR, UC_ARM_REG_PC};
  void *outPtr[9] = {&w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &sp, &apsr, &pc};
  uc_reg_write_batch(uc_, const_cast<int *>(kRegsOut), outPtr, 9);
  active_.pop_back();
  scb_.setActiveException(active_.empty() ? 0u : active_.back());
  markBusy();
  prevBlock_ = 0;
  nextStart_ = now_ + kExceptionReturnCycles;
}

void Board::fault(const std::string &why, uint32_t pc, uint32_t address) {
  BoardEvent e{BoardEvent::Kind::Fault, now_, why};
  e.pc = pc;
  e.address = address;
  addEvent(std::move(e));
  for (uint32_t a : active_) {
    if (a == EXC_HARDFAULT || a == EXC_NMI) {
      stopWith(Terminal::Lockup, "fault inside " + std::string(a == EXC_NMI ? "NMI" : "HardFault") + ": " + why, pc);
      return;
    }
  }
  enterException(EXC_HARDFAULT, pc);
}

void Board::stopWith(Terminal t, const std::string &why, uint32_t pc) {
  if (terminal_ == Terminal::None) {
    terminal_ = t;
    BoardEvent e{BoardEvent::Kind::Terminal, now_, why};
    e.pc = pc;
    e.terminal = t;
    addEvent(std::move(e));
  }
  if (opt_.stopOnTerminal || t == Terminal::Lockup) {
    stopRequested_ = true;
    nextStart_ = now_;
    uc_emu_stop(uc_);
  }
}

Terminal Board::terminalAt(uint32_t pc) const {
  const ElfSymbol *f = image_.functionAt(pc);
  if (f == nullptr) return Terminal::None;
  if (f->name == "Error_Handler") return Terminal::ErrorHandler;
  if (f->name == "HardFault_Handler") return Terminal::HardFault;
  if (f->name == "NMI_Handler") return Terminal::Nmi;
  if (f->name == "Default_Handler") return Terminal::DefaultHandler;
  if (f->name == "Reset_Handler") return Terminal::MainReturned;
  return Terminal::None;
}

void Board::readSnapshot(Snapshot &s) const {
  void *ptrs[18];
  for (int i = 0; i < 18; ++i) ptrs[i] = &s.regs[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc_, const_cast<int *>(kSnapRegs), ptrs, 18);
}

// Fast-forward. At a block reached by a backward branch (a loop point) the
// board keeps a snapshot of the core registers. When the core comes back to
// the same point with the same registers, having made no peripheral access
// but reads without side effects and taken no exception, the SRAM is
// captured; when it comes back once more with the same registers and the
// same SRAM, the loop is provably idle: it will repeat exactly until a
// peripheral event or a button edge changes what it reads. The counter then
// skips whole loop periods up to that moment, landing on the loop point no
// later than the event, so the event is delivered at the same block boundary
// as without skipping.
void Board::checkIdle(uint32_t address) {
  if (address == cand_) {
    if (now_ == snapCycle_) {
      return;  // the same visit again (the engine restarted here)
    }
    candSince_ = now_;
    Snapshot cur;
    readSnapshot(cur);
    if (clean_ && cur.regs == snap_.regs) {
      if (ramValid_ && std::memcmp(snapRam_.data(), sram_.data(), SRAM_SIZE) == 0) {
        // Idle.
        misses_ = 0;
        rememberIdle(address);
        const uint64_t period = now_ - snapCycle_;
        const Terminal t = terminalAt(address);
        const uint64_t wake = nextWake();
        if (t != Terminal::None && terminal_ == Terminal::None) {
          stopWith(t, std::string("spinning in ") + terminalName(t) + (cur.regs[16] ? " with interrupts masked" : ""),
                   address);
          if (stopRequested_) return;
        } else if (wake == kNoEvent && t == Terminal::None && terminal_ == Terminal::None) {
          stopWith(Terminal::Hang, "idle with no event pending", address);
          if (stopRequested_) return;
        }
        const uint64_t target = std::min(wake, runEnd_);
        if (target > now_ && period > 0) {
          const uint64_t k = (target - now_) / period;
          if (k > 0) {
            now_ += k * period;
            stats_.skippedCycles += k * period;
            ++stats_.fastForwards;
          }
        }
        snapCycle_ = now_;
        candSince_ = now_;
        return;
      }
      std::memcpy(snapRam_.data(), sram_.data(), SRAM_SIZE);
      ramValid_ = true;
      snapCycle_ = now_;
      return;
    }
    snap_ = cur;
    clean_ = true;
    ramValid_ = false;
    snapCycle_ = now_;
    captureRamIfKnownIdle(address);
    if (++misses_ > kMaxMisses) {
      cand_ = 0;
      cooldownUntil_ = now_ + kCooldownCycles;
    }
    return;
  }
  const bool free = cand_ == 0 ? now_ >= cooldownUntil_ : now_ - candSince_ > kStaleCycles;
  if (free) {
    cand_ = address;
    candSince_ = now_;
    misses_ = 0;
    readSnapshot(snap_);
    clean_ = true;
    ramValid_ = false;
    snapCycle_ = now_;
    captureRamIfKnownIdle(address);
  }
}

// Loop points that were idle before are likely idle again: capturing the
// SRAM with the first register snapshot saves one loop period per proof.
void Board::rememberIdle(uint32_t address) {
  for (uint32_t a : knownIdle_) {
    if (a == address) return;
  }
  knownIdle_[knownIdleNext_] = address;
  knownIdleNext_ = (knownIdleNext_ + 1) % knownIdle_.size();
}

void Board::captureRamIfKnownIdle(uint32_t address) {
  for (uint32_t a : knownIdle_) {
    if (a == address) {
      std::memcpy(snapRam_.data(), sram_.data(), SRAM_SIZE);
      ramValid_ = true;
      return;
    }
  }
}

// Delivers what is due by now; takes a pending exception that can preempt,
// before the block at `a` runs. True when one was taken.
bool Board::deliverAndTakeException(uint32_t a) {
  if (now_ >= due_) {
    deliverDue();
  }
  if (sysTick_.pending() || scb_.pendSvPending() || scb_.nmiPending() ||
      (nvic_.pendingMask() & nvic_.enabledMask()) != 0) {
    return takePendingException(a);
  }
  return false;
}

void Board::onBlock(uint64_t address, uint32_t size) {
  now_ = nextStart_;
  ++stats_.blocks;
  const uint32_t a = static_cast<uint32_t>(address);
  if (a >= kTopPage) {
    if (a >= kExcReturnArea) {
      exceptionReturn(a | kThumbBit);
    } else {
      fault("execution at " + hex32(a) + " in the system region", a, a);
    }
    return;
  }
  if (now_ >= runEnd_ || stopRequested_) {
    nextStart_ = now_;
    uc_emu_stop(uc_);
    return;
  }
  if (deliverAndTakeException(a)) {
    return;
  }
  if (opt_.fastForward && a <= prevBlock_) {
    const uint64_t before = now_;
    checkIdle(a);
    if (stopRequested_) {
      return;
    }
    if (now_ != before) {
      if (now_ >= runEnd_) {
        nextStart_ = now_;
        uc_emu_stop(uc_);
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

bool Board::onInterrupt(uint32_t intno) {
  const uint32_t pc = this->pc();
  if (intno == kExcpSwi) {
    if (exceptionPriority(EXC_SVCALL) < executionPriority(primask())) {
      enterException(EXC_SVCALL, pc);
    } else {
      fault("SVC while SVCall cannot be taken", pc, 0);
    }
    return true;
  }
  const char *why = "CPU exception";
  switch (intno) {
    case kExcpUdef: why = "undefined instruction"; break;
    case kExcpPrefetchAbort: why = "instruction fetch fault"; break;
    case kExcpDataAbort: why = "data access fault (unaligned access)"; break;
    case kExcpBkpt: why = "breakpoint instruction without a debugger"; break;
    case kExcpInvState: why = "invalid state (no Thumb bit)"; break;
    case kExcpUnaligned: why = "unaligned access"; break;
    default: break;
  }
  fault(std::string(why) + " at " + hex32(pc), pc, 0);
  return true;
}

bool Board::onBadAccess(int type, uint64_t address, int size, bool unmapped) {
  const char *what = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "read of unmapped address"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped address"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped address"; break;
    case UC_MEM_WRITE_PROT: what = "write to read-only flash at"; break;
    case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable memory at"; break;
    case UC_MEM_READ_PROT: what = "read of protected memory at"; break;
    default: break;
  }
  (void)unmapped;
  pendingFault_.set = true;
  pendingFault_.why = std::string(what) + " " + hex32(static_cast<uint32_t>(address)) + " (" +
                      std::to_string(size) + " bytes)";
  pendingFault_.address = static_cast<uint32_t>(address);
  return false;
}

uint64_t Board::onMmioRead(uint32_t address, unsigned size) {
  uint32_t at = 0;
  const uint64_t t = accessCycle(at);
  Region *r = nullptr;
  for (Region &x : regions_) {
    if (address - x.base < x.size) {
      r = &x;
      break;
    }
  }
  uint32_t v = 0;
  if (r == nullptr || r->periph == nullptr) {
    warn(at, address, std::string("read of unmodelled address ") + hex32(address) + (r ? std::string(" (") + r->name + ")" : ""));
  } else if (r->clocked && !r->clocked()) {
    warn(at, address, std::string("read of ") + r->name + " at " + hex32(address) + " while its clock is off");
    markBusy();
  } else {
    const uint32_t off = address - r->base;
    if (r->periph->read(off, size, v, t) == Access::Unmodelled) {
      warn(at, address, std::string("read of unmodelled ") + r->name + " register " + hex32(address));
    }
    if (!r->periph->readHasNoSideEffect(off)) {
      markBusy();
    }
    if (i2c2_.interruptRequest()) nvic_.setPending(extra::kI2c2Irq);
    collectNotes();
    recomputeDue();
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
  Region *r = nullptr;
  for (Region &x : regions_) {
    if (address - x.base < x.size) {
      r = &x;
      break;
    }
  }
  if (r == nullptr || r->periph == nullptr) {
    warn(at, address, std::string("write of ") + hex32(v) + " to unmodelled address " + hex32(address) +
                            (r ? std::string(" (") + r->name + ")" : ""));
    return;
  }
  if (r->clocked && !r->clocked()) {
    warn(at, address, std::string("write to ") + r->name + " at " + hex32(address) + " while its clock is off");
    return;
  }
  if (r->periph->write(address - r->base, size, v, t) == Access::Unmodelled) {
    warn(at, address, std::string("write of ") + hex32(v) + " to unmodelled " + r->name + " register " + hex32(address));
  }
  if (r->periph == &rcc_ && rcc_.hclkHz() != kCoreHz) {
    warn(at, address, "core clock set to " + std::to_string(rcc_.hclkHz()) +
                            " Hz; the emulated time base stays at 16 MHz");
  }
  if (i2c2_.interruptRequest()) nvic_.setPending(extra::kI2c2Irq);
  collectNotes();
  recomputeDue();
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
  BoardEvent e{BoardEvent::Kind::Warning, now_, text};
  e.pc = pc;
  e.address = address;
  addEvent(std::move(e));
}

void Board::collectNotes() {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const auto &notes = blocks_[i]->notes();
    while (notesSeen_[i] < notes.size()) {
      const Note &n = notes[notesSeen_[i]++];
      ++stats_.warnings;
      BoardEvent e{BoardEvent::Kind::Warning, n.cycle, n.text};
      e.pc = pc();
      addEvent(std::move(e));
    }
  }
}

void Board::addEvent(BoardEvent e) {
  // Kept in time order (a settled frequency is listed after the fact).
  auto it = std::upper_bound(events_.begin(), events_.end(), e.cycle,
                             [](uint64_t c, const BoardEvent &x) { return c < x.cycle; });
  events_.insert(it, std::move(e));
}

OutputPair Board::outputs() const {
  OutputPair o;
  o.clk0 = chip_.clock(0);
  o.clk1 = chip_.clock(1);
  o.frequenza = frequenzaAddr_ ? read32(frequenzaAddr_) : 0u;
  return o;
}

void Board::onTransfer(const tavrel::sim::Si5351Transfer &t) {
  if (transferObserver_) {
    transferObserver_(t);
  }
  if (frequenzaAddr_ != 0) {
    const uint32_t f = read32(frequenzaAddr_);
    if (lastFrequenza_ != 0 && f != lastFrequenza_) {
      ++stats_.steps;
    }
    if (f != 0) lastFrequenza_ = f;
  }
  if (t.kind != tavrel::sim::Si5351Transfer::Kind::Write || !t.acked) {
    return;
  }
  const OutputPair o = outputs();
  const uint8_t r3 = chip_.reg(3);
  if (r3 != lastReg3_) {
    lastReg3_ = r3;
    BoardEvent e{BoardEvent::Kind::Outputs, now_, o.clk0.enabled ? "outputs enabled" : "outputs disabled"};
    e.out = o;
    e.level = o.clk0.enabled;
    addEvent(std::move(e));
  }
  if (candidateOut_ && sameSetting(o, candOut_)) {
    return;
  }
  flushFrequency();
  if (haveLastOut_ && sameSetting(o, lastReported_)) {
    candidateOut_ = false;
    return;
  }
  candOut_ = o;
  candOutCycle_ = now_;
  candidateOut_ = true;
}

void Board::flushFrequency() {
  if (!candidateOut_ || now_ - candOutCycle_ < kSettleCycles) {
    return;
  }
  candidateOut_ = false;
  if (haveLastOut_ && sameSetting(candOut_, lastReported_)) {
    return;
  }
  lastReported_ = candOut_;
  haveLastOut_ = true;
  BoardEvent e{BoardEvent::Kind::Frequency, candOutCycle_, "frequency"};
  e.out = candOut_;
  addEvent(std::move(e));
}

Board::RunResult Board::runUntil(uint64_t cycle) {
  runEnd_ = cycle;
  stopRequested_ = false;
  while (now_ < runEnd_ && !stopRequested_) {
    if (terminal_ == Terminal::Lockup || (terminal_ != Terminal::None && opt_.stopOnTerminal)) {
      break;
    }
    pendingFault_ = {};
    const uint32_t start = pc() | kThumbBit;
    const uc_err e = uc_emu_start(uc_, start, 0xFFFFFFFFu, 0, 0);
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
    if (now_ >= runEnd_) break;
  }
  if (now_ > runEnd_ && terminal_ == Terminal::None) {
    now_ = runEnd_;
  }
  flushFrequency();
  collectNotes();
  return {terminal_, now_};
}

uint32_t Board::reg(int ucReg) const {
  uint32_t v = 0;
  uc_reg_read(uc_, ucReg, &v);
  return v;
}

uint32_t Board::pc() const { return reg(UC_ARM_REG_PC); }
bool Board::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }

uint32_t Board::read32(uint32_t address) const {
  if (address >= SRAM_BASE && address - SRAM_BASE + 4 <= SRAM_SIZE) {
    return le32(sram_.data() + (address - SRAM_BASE));
  }
  if (address >= FLASH_BASE && address - FLASH_BASE + 4 <= kFlashSize) {
    return le32(flashMem_.data() + (address - FLASH_BASE));
  }
  if (address - kFlashAlias + 4 <= kFlashSize) {
    return le32(flashMem_.data() + (address - kFlashAlias));
  }
  throw std::runtime_error("read32: " + hex32(address) + " is neither SRAM nor flash");
}

void Board::write32(uint32_t address, uint32_t value) {
  if (address >= SRAM_BASE && address - SRAM_BASE + 4 <= SRAM_SIZE) {
    putLe32(sram_.data() + (address - SRAM_BASE), value);
    markBusy();
    ramValid_ = false;
    return;
  }
  throw std::runtime_error("write32: " + hex32(address) + " is not SRAM");
}

uint32_t Board::symbolAddress(const std::string &name) const { return image_.require(name).value; }

}  // namespace tavrel::emu
