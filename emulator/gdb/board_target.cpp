/*
 * Lets a debugger control an emulated board. Execution goes through run(), which lets the board
 * run one bounded slice; callbacks fired inside that slice note what they saw in hit_ or
 * terminalText_, and run() turns those notes and the board's own result into a single stop reason.
 * The pc from which the next slice starts is kept in resumeAt_, so code here that moves the pc
 * must update it as well. Break and watch points live in two lists, and a change to either must be
 * passed on to the board before it takes effect.
 */
#include "board_target.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu::gdb {
namespace {

constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;
// Bits 31 to 27: the part of xPSR that reads take from the engine and the only part a write may
// change.
constexpr uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
constexpr uint32_t kXpsrThumb = 1u << 24;
// Bit 0 of a code address marks Thumb state. It is cleared in addresses that are shown or compared
// and set again when the pc is written.
constexpr uint32_t kThumb = 1u;

const char kHelp[] =
    "tavrel-emu monitor commands (the bench, by hand):\n"
    "  reset [halt]              the MCU restarts (NRST); halted at its reset vector\n"
    "  button press|release      the push button on PC14\n"
    "  chip absent|present       the Si5351 stops or starts answering on the bus\n"
    "  chip power-loss           the Si5351 loses power: its registers back to power-on\n"
    "  bus sda-low|scl-low       something holds SDA or SCL low\n"
    "  bus release               nothing holds the lines any more\n"
    "  time                      emulated time since power-on\n"
    "  help                      this text\n"
    "The inputs take effect at the current emulated time; time runs only while\n"
    "the board runs (continue, step).\n";

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Returns -1 for a number the engine has no register for here, which callers treat as "reads zero,
// ignores writes". The sum works because kR0 is 0 and Unicorn numbers R0 to R12 consecutively. SP
// and MSP share one engine register, as there is no separate process stack.
int ucRegister(int n) {
  if (n >= kR0 && n <= kR12) return UC_ARM_REG_R0 + n;
  switch (n) {
    case kSp:
    case kMsp:
      return UC_ARM_REG_SP;
    case kLr:
      return UC_ARM_REG_LR;
    case kPc:
      return UC_ARM_REG_PC;
    case kPrimask:
      return UC_ARM_REG_PRIMASK;
    case kControl:
      return UC_ARM_REG_CONTROL;
    default:
      return -1;
  }
}

}  // namespace

const char *BoardTarget::helpText() { return kHelp; }

// The board keeps a pointer to this object from here on, so it must outlive the target. Noting the
// pc lets a first continue leave a breakpoint set on the starting instruction.
BoardTarget::BoardTarget(Board &board, uint64_t endCycle, std::function<void()> afterSlice)
    : board_(board), end_(endCycle), afterSlice_(std::move(afterSlice)) {
  board_.addObserver(this);
  resumeAt_ = board_.pc() & ~kThumb;
}

// The board must forget both pointers, as hooks and as observer, before this object goes.
BoardTarget::~BoardTarget() {
  board_.setDebugHooks(nullptr, std::vector<uint32_t>{}, false);
  board_.removeObserver(this);
}

uint32_t BoardTarget::readRegister(int n) {
  switch (n) {
    case kPc:
      return board_.pc() & ~kThumb;
    case kXpsr: {
      // The engine keeps the flags; the exception number is the board's.
      const std::vector<uint32_t> &active = board_.activeExceptions();
      // The last active exception supplies the low bits, and an empty list means thread mode,
      // number 0. With only Z set inside HardFault (3) the result is 0x40000000 | 0x01000000 | 3 =
      // 0x41000003.
      const uint32_t ipsr = active.empty() ? 0u : active.back();
      return (board_.reg(UC_ARM_REG_XPSR) & kXpsrFlags) | kXpsrThumb | ipsr;
    }
    case kPsp:
      // The board's exception model runs everything on the main stack.
      return 0;
    case kPrimask:
      return board_.primask() ? 1u : 0u;
    default: {
      const int r = ucRegister(n);
      return r < 0 ? 0u : board_.reg(r);
    }
  }
}

void BoardTarget::writeRegister(int n, uint32_t v) {
  if (n == kXpsr) {
    // Writing 0x60000000 sets Z and C, clears N, V and Q, and leaves the other bits as the engine
    // had them.
    const uint32_t keep = board_.reg(UC_ARM_REG_XPSR) & ~kXpsrFlags;
    board_.setReg(UC_ARM_REG_XPSR, keep | (v & kXpsrFlags));
    return;
  }
  if (n == kPsp) return;
  const int r = ucRegister(n);
  if (r < 0) return;
  // 0x08000100 and 0x08000101 have the same effect: the engine gets the odd value and resumeAt_
  // the even one.
  if (n == kPc) {
    v |= kThumb;
    resumeAt_ = v & ~kThumb;
  }
  if (n == kPrimask) v &= 1u;
  board_.setReg(r, v);
}

std::size_t BoardTarget::readMemory(uint32_t address, uint8_t *out, std::size_t n) {
  return board_.debugRead(address, out, n);
}

std::size_t BoardTarget::writeMemory(uint32_t address, const uint8_t *data, std::size_t n) {
  return board_.debugWrite(address, data, n);
}

std::vector<MemoryRegion> BoardTarget::memoryMap() const {
  std::vector<MemoryRegion> m;
  m.push_back({MemoryRegion::Type::Rom, extra::kFlashAliasBase, kFlashSize, 0});
  m.push_back({MemoryRegion::Type::Flash, FLASH_BASE, kFlashSize, extra::kFlashPageSize});
  m.push_back({MemoryRegion::Type::Ram, SRAM_BASE, SRAM_SIZE, 0});
  // Register windows are listed as RAM because gdb by default refuses to access addresses that a
  // memory map leaves out.
  for (const BusWindow &w : Board::registerWindows())
    m.push_back({MemoryRegion::Type::Ram, w.base, w.size, 0});
  std::sort(m.begin(), m.end(),
            [](const MemoryRegion &a, const MemoryRegion &b) { return a.start < b.start; });
  return m;
}

// Hooks only while points are set, and code hooks only at the breakpoints.
void BoardTarget::updateHooks() {
  const bool memory = !watches_.empty();
  const bool any = memory || !breaks_.empty();
  board_.setDebugHooks(any ? static_cast<DebugHooks *>(this) : nullptr, breaks_, memory);
}

// Setting a point twice keeps one entry, so one removal clears it. The address must be even, since
// breakAt() clears bit 0 before it compares.
void BoardTarget::setBreakpoint(uint32_t address, bool on) {
  auto it = std::find(breaks_.begin(), breaks_.end(), address);
  if (on && it == breaks_.end()) breaks_.push_back(address);
  if (!on && it != breaks_.end()) breaks_.erase(it);
  updateHooks();
}

// Address, length and kind together identify a watchpoint, so a removal must repeat all three.
void BoardTarget::setWatchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (on && it == watches_.end()) watches_.push_back({address, length, kind});
  if (!on && it != watches_.end()) watches_.erase(it);
  updateHooks();
}

bool BoardTarget::breakAt(uint32_t address) {
  address &= ~kThumb;
  // Used up by the first call, whatever its address. Resumed on a breakpoint at 0x08000100, the
  // first call lets the instruction run; when a loop comes back to it in the same slice, the
  // second call stops.
  if (resumeAt_) {
    const bool first = *resumeAt_ == address;
    resumeAt_.reset();
    if (first) return false;
  }
  if (std::find(breaks_.begin(), breaks_.end(), address) == breaks_.end()) return false;
  hit_ = StopReason(StopReason::Kind::Breakpoint);
  return true;
}

bool BoardTarget::watch(bool write, uint32_t address, unsigned size, uint64_t) {
  for (const Watch &w : watches_) {
    // An Access point matches reads and writes; otherwise a Write point needs a write and a Read
    // point needs a read.
    const bool kindMatches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    // The sums are 64-bit so that a range ending at the top of the address space does not wrap to
    // 0. A 4-byte access at 0x20000000 hits a 1-byte watch at 0x20000002, because it starts below
    // 0x20000003 and ends above 0x20000002.
    const uint64_t end = static_cast<uint64_t>(address) + size;
    if (kindMatches && address < static_cast<uint64_t>(w.address) + w.length && end > w.address) {
      StopReason s(StopReason::Kind::Watchpoint);
      // Reports where the watchpoint starts, not the accessed address, so the debugger can tell
      // which point was hit.
      s.address = w.address;
      s.watch = w.kind;
      hit_ = s;
      return true;
    }
  }
  return false;
}

// The first cause in a slice wins, so a breakpoint or watchpoint already noted is kept. With no
// debugger attached the firmware's own handler deals with the fault.
void BoardTarget::onFault(const Board &, const BoardNote &note) {
  if (!attached_ || hit_) return;
  // The board goes on to stack the frame and enter the handler; the slice
  // ends before the handler's first instruction.
  hit_ = StopReason(StopReason::Kind::Fault, note.text);
  board_.requestStop();
}

void BoardTarget::attach(bool attached) {
  attached_ = attached;
  if (!attached) {
    breaks_.clear();
    watches_.clear();
    updateHooks();
  }
}

bool BoardTarget::flashErase(uint32_t address, uint32_t length, std::string &why) {
  if (!board_.eraseFlash(address, length)) {
    why = "not whole flash pages";
    return false;
  }
  flashTouched_ = true;
  return true;
}

bool BoardTarget::flashWrite(uint32_t address, const std::string &data, std::string &why) {
  if (!board_.writeFlash(address, reinterpret_cast<const uint8_t *>(data.data()), data.size())) {
    why = "outside flash";
    return false;
  }
  flashTouched_ = true;
  return true;
}

void BoardTarget::flashDone() {
  // As on the chip after programming: the MCU restarts from the new image.
  flashTouched_ = false;
  resetHalted();
}

// Nothing has to hold the board here: it executes only inside run(), so it waits at the reset
// vector.
void BoardTarget::resetHalted() {
  board_.mcuReset();
  resumeAt_ = board_.pc() & ~kThumb;
}

// A maxInstructions of 0 sets no instruction limit. An empty result means the slice was used up
// and the target is still running.
std::optional<StopReason> BoardTarget::run(uint64_t maxInstructions) {
  if (end_ != kNoEvent && board_.now() >= end_)
    return StopReason(StopReason::Kind::Exited, "the run reached its end (--for)");
  hit_.reset();
  const uint64_t until =
      end_ == kNoEvent ? board_.now() + kSliceCycles : std::min(end_, board_.now() + kSliceCycles);
  const Board::RunResult r = board_.runSlice(until, maxInstructions);
  if (afterSlice_) afterSlice_();
  resumeAt_ = board_.pc() & ~kThumb;
  // Checked before hit_, so that a fault noted in the same slice does not hide the lockup.
  if (r.terminal == Terminal::Lockup)
    return StopReason(StopReason::Kind::Lockup, terminalText_.empty() ? "lockup" : terminalText_);
  // Must come before the switch: onFault() ends the slice with requestStop(), which could
  // otherwise be reported as Interrupted.
  if (hit_) return hit_;
  switch (r.reason) {
    case Board::StopReason::Instructions:
      return StopReason(StopReason::Kind::Stepped);
    case Board::StopReason::Requested:
      return StopReason(StopReason::Kind::Interrupted);
    case Board::StopReason::Terminal:
      return StopReason(StopReason::Kind::Stopped,
                        terminalText_.empty() ? terminalName(r.terminal) : terminalText_);
    default:
      break;
  }
  if (end_ != kNoEvent && board_.now() >= end_)
    return StopReason(StopReason::Kind::Exited, "the run reached its end (--for)");
  // An instruction-limited run has to end in a stop, even when the board gave some other reason.
  if (maxInstructions != 0) return StopReason(StopReason::Kind::Stepped);
  return std::nullopt;
}

void BoardTarget::onTerminal(const Board &, Terminal, const BoardNote &note) {
  terminalText_ = note.text;
}

// Without this, a stop after the reset could be reported with the text of an earlier one.
void BoardTarget::onReset(const Board &, ResetCause, uint64_t) { terminalText_.clear(); }

StopReason BoardTarget::step() {
  const std::optional<StopReason> s = run(1);
  return s ? *s : StopReason(StopReason::Kind::Stepped);
}

std::optional<StopReason> BoardTarget::runSlice() { return run(0); }

std::string BoardTarget::monitor(const std::string &command, bool &ok) {
  const std::vector<std::string> w = words(command);
  ok = true;
  // Matches the whole command, so "reset now" is unknown. Comparing the counts first keeps w[i] in
  // range, and a match on two words makes w[1] valid below.
  auto is = [&](std::initializer_list<const char *> want) {
    if (w.size() != want.size()) return false;
    std::size_t i = 0;
    for (const char *x : want)
      if (w[i++] != x) return false;
    return true;
  };
  if (w.empty() || is({"help"})) return kHelp;
  if (is({"reset"}) || is({"reset", "halt"})) {
    resetHalted();
    return "MCU reset (NRST); halted at the reset vector\n";
  }
  if (is({"button", "press"}) || is({"button", "release"})) {
    board_.setButton(w[1] == "press");
    return std::string("button ") + (w[1] == "press" ? "pressed" : "released") + "\n";
  }
  if (is({"chip", "absent"}) || is({"chip", "present"})) {
    board_.setChipPresent(w[1] == "present");
    return "the Si5351 is " + w[1] + "\n";
  }
  if (is({"chip", "power-loss"})) {
    board_.chipPowerLoss();
    return "the Si5351 lost power: its registers are back to their power-on values\n";
  }
  if (is({"bus", "sda-low"}) || is({"bus", "scl-low"})) {
    board_.setBusLineLow(w[1] == "sda-low" ? BusLine::Sda : BusLine::Scl, true);
    return std::string(w[1] == "sda-low" ? "SDA" : "SCL") + " held low\n";
  }
  if (is({"bus", "release"})) {
    board_.setBusLineLow(BusLine::Sda, false);
    board_.setBusLineLow(BusLine::Scl, false);
    return "SDA and SCL released\n";
  }
  if (is({"time"})) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "emulated time %.6f s (%llu cycles at %g MHz)\n",
                  board_.seconds(), static_cast<unsigned long long>(board_.now()),
                  static_cast<double>(kCoreHz) / 1e6);
    return buf;
  }
  ok = false;
  return "tavrel-emu: unknown monitor command '" + command + "' (monitor help lists them)\n";
}

}  // namespace tavrel::emu::gdb
