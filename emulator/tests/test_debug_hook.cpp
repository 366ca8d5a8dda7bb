// The debugger's hook on the real image: slices bounded by instructions,
// breakpoints and watchpoints through DebugHooks, stop requests.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <thread>

#include "firmware.h"

namespace tavrel::emu::test {
namespace {

using Reason = Board::StopReason;

// Thumb: a halfword whose top five bits are 0b11101, 0b11110 or 0b11111
// starts a 32-bit instruction; any other a 16-bit one.
unsigned instructionBytes(const Board &b, uint32_t pc) {
  const uint32_t a = pc & ~1u;
  const uint32_t word = b.tryRead32(a & ~3u).value();
  const uint32_t half = (a & 2u) != 0 ? word >> 16 : word & 0xFFFFu;
  return (half >> 11) >= 0x1Du ? 4u : 2u;
}

constexpr uint64_t kLimit = cyclesFromMs(100);

struct Hooks : DebugHooks {
  uint32_t breakAddress = 0;
  uint32_t watchAddress = 0;
  uint32_t watchedValue = 0;
  unsigned breaks = 0;
  bool breakAt(uint32_t address) override {
    if ((address & ~1u) != breakAddress) return false;
    ++breaks;
    return true;
  }
  bool watch(bool write, uint32_t address, unsigned size, uint64_t value) override {
    if (!write || address != watchAddress || size != 4) return false;
    watchedValue = static_cast<uint32_t>(value);
    return true;
  }
};

// From reset, each single step charges the instruction's halfwords: the
// width comes from the encoding in flash, not from the board.
TEST(DebugHook, SingleStepsChargeOneCyclePerHalfword) {
  Board b(firmware());
  for (int i = 0; i < 300; ++i) {
    const uint32_t pc = b.pc();
    const uint64_t before = b.now();
    const Board::RunResult r = b.runSlice(kLimit, 1);
    ASSERT_EQ(r.reason, Reason::Instructions) << "step " << i;
    ASSERT_EQ(r.cycle - before, instructionBytes(b, pc) / 2u)
        << "step " << i << " at " << std::hex << pc;
  }
}

// Steps one by one and one slice of as many instructions end in the same
// state at the same cycle.
TEST(DebugHook, SteppedAndWholeSlicesAgree) {
  constexpr int kSteps = 700;
  Board stepped(firmware());
  for (int i = 0; i < kSteps; ++i) stepped.runSlice(kLimit, 1);
  Board whole(firmware());
  const Board::RunResult r = whole.runSlice(kLimit, kSteps);
  EXPECT_EQ(r.reason, Reason::Instructions);
  EXPECT_EQ(whole.now(), stepped.now());
  for (int reg : {UC_ARM_REG_PC, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_R0, UC_ARM_REG_R3}) {
    EXPECT_EQ(whole.reg(reg), stepped.reg(reg)) << "register " << reg;
  }
}

// A breakpoint at main stops before its first instruction, at the cycle
// the block-level runToAddress finds; once the debugger goes, the run goes
// on exactly as one that never had it.
TEST(DebugHook, BreakpointStopsWhereRunToAddressStopsAndLeavesNoTrace) {
  const uint32_t main = firmware().require("main").value & ~1u;
  Board reference(firmware());
  ASSERT_TRUE(reference.runToAddress(main, kLimit));

  Board b(firmware());
  Hooks hooks;
  hooks.breakAddress = main;
  b.setDebugHooks(&hooks, true, false);
  const Board::RunResult r = b.runSlice(kLimit, 0);
  EXPECT_EQ(r.reason, Reason::Breakpoint);
  EXPECT_EQ(b.pc() & ~1u, main);
  EXPECT_EQ(b.now(), reference.now());
  EXPECT_EQ(hooks.breaks, 1u);
  b.setDebugHooks(nullptr, false, false);

  const uint64_t end = cyclesFromMs(1500);
  reference.runUntil(end);
  const Board::RunResult rest = b.runUntil(end);
  EXPECT_EQ(rest.reason, Reason::Time);
  EXPECT_EQ(b.now(), end);
  EXPECT_EQ(b.readSymbol32("uwTick"), reference.readSymbol32("uwTick"));
  EXPECT_EQ(b.readSymbol32("frequenza"), reference.readSymbol32("frequenza"));
  EXPECT_EQ(b.outputs().clk0.hz, reference.outputs().clk0.hz);
  EXPECT_EQ(hooks.breaks, 1u) << "the hook was called after it was taken away";
}

// A watchpoint on the tick counter stops after the write, with the value
// written in memory; going on from it reaches the next write, later (the
// counter only changes once a millisecond).
TEST(DebugHook, WatchpointStopsAfterTheWriteAndGoesOn) {
  Board b(firmware());
  Hooks hooks;
  hooks.watchAddress = b.symbolAddress("uwTick");
  b.setDebugHooks(&hooks, false, true);
  uint64_t previous = 0;
  for (int hit = 0; hit < 4; ++hit) {
    const Board::RunResult r = b.runSlice(kLimit, 0);
    ASSERT_EQ(r.reason, Reason::Watchpoint) << "hit " << hit;
    EXPECT_EQ(b.readSymbol32("uwTick"), hooks.watchedValue) << "hit " << hit;
    if (hit >= 2) {
      EXPECT_GE(r.cycle - previous, cyclesFromMs(1) * 9 / 10) << "hit " << hit;
    }
    previous = r.cycle;
  }
  EXPECT_LT(b.now(), kLimit);
}

// A stop asked for before the slice ends it before anything runs; asked
// from another thread, it ends a long run early.
TEST(DebugHook, StopRequests) {
  Board b(firmware());
  b.requestStop();
  Board::RunResult r = b.runUntil(kLimit);
  EXPECT_EQ(r.reason, Reason::Requested);
  EXPECT_EQ(r.cycle, 0u);
  r = b.runUntil(kLimit);
  EXPECT_EQ(r.reason, Reason::Time);
  EXPECT_EQ(r.cycle, kLimit);

  const uint64_t far = cyclesFromSeconds(1e5);
  std::thread asker([&b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.requestStop();
  });
  r = b.runUntil(far);
  asker.join();
  EXPECT_EQ(r.reason, Reason::Requested);
  EXPECT_LT(r.cycle, far);
  EXPECT_GT(r.cycle, kLimit);
}

}  // namespace
}  // namespace tavrel::emu::test
