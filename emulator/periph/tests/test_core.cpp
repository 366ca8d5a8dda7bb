// SysTick counting and COUNTFLAG, SCB and NVIC priority and pending bits.
#include <gtest/gtest.h>

#include <vector>

#include "periph_test_util.h"
#include "scb.h"
#include "systick.h"

namespace tavrel::emu {
namespace {

using test::rd;
using test::wr;

// Offsets and bits are plain numbers rather than device header names, so these tests also check
// which offsets the model decodes.
constexpr uint32_t kCTRL = 0x0, kLOAD = 0x4, kVAL = 0x8, kCALIB = 0xC;
constexpr uint32_t kENABLE = 1, kTICKINT = 2, kCLKSOURCE = 4, kCOUNTFLAG = 1u << 16;

// The 1 ms tick at 16 MHz: reload 15999, counter cleared, processor clock,
// interrupt and counter on.
class SysTickMs : public ::testing::Test {
 protected:
  // The counter starts from 0, so its first tick is the reload and the first arrival at zero comes
  // 15999 + 1 = 16000 cycles after t0.
  void SetUp() override {
    wr(st, kLOAD, 15999, t0);
    wr(st, kVAL, 0, t0);
    wr(st, kCTRL, kCLKSOURCE | kTICKINT | kENABLE, t0);
  }
  // Events up to t are handled before the read, so the timer sees time in order.
  uint32_t val(uint64_t t) {
    st.advance(t);
    return rd(st, kVAL, t);
  }
  SysTickTimer st;
  // A start other than 0 makes a mix-up of absolute and elapsed cycles show.
  const uint64_t t0 = 1000;
};

TEST_F(SysTickMs, CountsDownFromTheReloadEveryMillisecond) {
  struct Point {
    uint64_t dt;
    uint32_t val;
  };
  // The last point lies 112500 ticks after the start. One tick is the reload, and 112499 % 16000 =
  // 499, so the counter reads 15999 - 499 = 15500.
  const std::vector<Point> points = {{0, 0},     {1, 15999},     {2, 15998},
                                     {15999, 1}, {16000, 0},     {16001, 15999},
                                     {32000, 0}, {32001, 15999}, {16000 * 7 + 500, 15500}};
  for (const Point &p : points) {
    EXPECT_EQ(val(t0 + p.dt), p.val) << p.dt;
  }
}

TEST_F(SysTickMs, WrapRaisesCountflagAndThePendingException) {
  EXPECT_EQ(st.nextEvent(), t0 + 16000);
  // One cycle before the zero neither the flag nor the exception may be set.
  st.advance(t0 + 15999);
  EXPECT_FALSE(st.pending());
  EXPECT_EQ(rd(st, kCTRL, t0 + 15999) & kCOUNTFLAG, 0u);
  st.advance(t0 + 16000);
  EXPECT_TRUE(st.pending());
  EXPECT_EQ(st.nextEvent(), t0 + 32000);
  EXPECT_EQ(rd(st, kCTRL, t0 + 16000), kCOUNTFLAG | kCLKSOURCE | kTICKINT | kENABLE);
  EXPECT_EQ(rd(st, kCTRL, t0 + 16000) & kCOUNTFLAG, 0u);  // cleared by the read
  EXPECT_TRUE(st.takePending());
  EXPECT_FALSE(st.pending());
  // Five more periods at once: five arrivals at zero, one pending exception.
  st.advance(t0 + 6 * 16000);
  // The zero at t0 + 16000 counts too, so 1 + 5 = 6, while the pending state is a single bit and
  // cannot count.
  EXPECT_EQ(st.zeroCount(), 6u);
  EXPECT_TRUE(st.pending());
  EXPECT_FALSE(st.readHasNoSideEffect(kCTRL));
  EXPECT_FALSE(st.readHasNoSideEffect(kVAL));
  EXPECT_TRUE(st.readHasNoSideEffect(kLOAD));
}

TEST_F(SysTickMs, ValWriteRestartsWithoutException) {
  st.advance(t0 + 5000);
  wr(st, kVAL, 1234, t0 + 5000);  // any value clears
  EXPECT_EQ(rd(st, kVAL, t0 + 5000), 0u);
  EXPECT_EQ(st.nextEvent(), t0 + 5000 + 16000);
  // This time is past the zero first scheduled at t0 + 16000 but before the new one at t0 + 21000,
  // so a pending exception would mean the old event survived the write.
  st.advance(t0 + 20000);
  EXPECT_FALSE(st.pending());
}

TEST_F(SysTickMs, NewReloadTakesEffectAtTheNextWrap) {
  st.advance(t0 + 1000);
  wr(st, kLOAD, 99, t0 + 1000);
  // The running period keeps its end; only the zero after it uses the new reload, 99 + 1 = 100
  // cycles later.
  EXPECT_EQ(st.nextEvent(), t0 + 16000);
  st.advance(t0 + 16000);
  EXPECT_EQ(st.nextEvent(), t0 + 16100);
  EXPECT_EQ(val(t0 + 16001), 99u);
}

TEST_F(SysTickMs, DisableFreezesTheCounter) {
  st.advance(t0 + 100);
  wr(st, kCTRL, kCLKSOURCE | kTICKINT, t0 + 100);
  EXPECT_EQ(st.nextEvent(), kNoEvent);
  // The counter read 15999 - 99 = 15900 after 100 ticks, the first being the reload. It holds that
  // value while disabled, however far time moves.
  EXPECT_EQ(val(t0 + 50000), 15900u);
  wr(st, kCTRL, kCLKSOURCE | kTICKINT | kENABLE, t0 + 50000);
  // Counting resumes from 15900 without a reload, so the zero is 15900 cycles away, with no extra
  // tick.
  EXPECT_EQ(st.nextEvent(), t0 + 50000 + 15900);
}

TEST(SysTickTimer, ReferenceClockIsHclkOverEightAndTickintGatesThePending) {
  SysTickTimer st;
  wr(st, kLOAD, 999, 0);
  wr(st, kVAL, 0, 0);
  wr(st, kCTRL, kENABLE, 0);  // CLKSOURCE = 0, TICKINT = 0
  // A full period is 999 + 1 ticks of 8 cycles each. Cycle 7 is still inside the first tick, and
  // the reload shows at cycle 8.
  EXPECT_EQ(st.nextEvent(), 8u * 1000u);
  st.advance(7);
  EXPECT_EQ(rd(st, kVAL, 7), 0u);
  st.advance(8);
  EXPECT_EQ(rd(st, kVAL, 8), 999u);
  st.advance(8000);
  // COUNTFLAG is raised even with TICKINT off; only the exception depends on it.
  EXPECT_EQ(rd(st, kCTRL, 8000) & kCOUNTFLAG, kCOUNTFLAG);
  EXPECT_FALSE(st.pending());
  EXPECT_EQ(rd(st, kCALIB), 1000u);
}

TEST(SysTickTimer, ZeroReloadNeverWraps) {
  SysTickTimer st;
  // LOAD and VAL are both still 0 from reset, so enabling the counter finds no zero to schedule.
  wr(st, kCTRL, kCLKSOURCE | kTICKINT | kENABLE, 0);
  EXPECT_EQ(st.nextEvent(), kNoEvent);
  st.advance(100000);
  EXPECT_FALSE(st.pending());
}

// ---------------------------------------------------------------- SCB

constexpr uint32_t kICSR = 0x04, kVTOR = 0x08, kAIRCR = 0x0C, kSHPR2 = 0x1C, kSHPR3 = 0x20;

TEST(Scb, OnlyTheTopTwoPriorityBitsExist) {
  SysTickTimer st;
  Scb scb(st);
  wr(scb, kSHPR3, 0xFFFFFFFFu);
  // Bits 31:30 are the SysTick level and bits 23:22 the PendSV level; the rest of the word reads
  // 0.
  EXPECT_EQ(rd(scb, kSHPR3), 0xC0C00000u);
  wr(scb, kSHPR2, 0xFFFFFFFFu);
  EXPECT_EQ(rd(scb, kSHPR2), 0xC0000000u);
  // SysTick priority byte written as the firmware does: level << 6.
  for (uint32_t level = 0; level < 4; ++level) {
    // The low six bits are written as ones to show they are dropped: level 1 writes byte 0x7F and
    // is stored as 0x40. The masked read keeps the PendSV byte at level 3.
    wr(scb, kSHPR3, (rd(scb, kSHPR3) & 0x00FFFFFFu) | ((level << 6 | 0x3Fu) << 24));
    EXPECT_EQ(scb.sysTickPriority(), level);
    EXPECT_EQ(scb.pendSvPriority(), 3u);
  }
}

TEST(Scb, IcsrSetsAndClearsTheSysTickPending) {
  SysTickTimer st;
  Scb scb(st);
  wr(scb, kICSR, 1u << 26);  // PENDSTSET
  EXPECT_TRUE(st.pending());
  EXPECT_EQ(rd(scb, kICSR) & (1u << 26), 1u << 26);
  wr(scb, kICSR, 1u << 25);  // PENDSTCLR
  EXPECT_FALSE(st.pending());
  EXPECT_EQ(rd(scb, kICSR), 0u);
  wr(scb, kICSR, 1u << 28);  // PENDSVSET
  EXPECT_TRUE(scb.pendSvPending());
  wr(scb, kICSR, 1u << 27);
  EXPECT_FALSE(scb.pendSvPending());
  // Set directly on the timer, the bit must still appear in ICSR.
  st.setPending();
  EXPECT_EQ(rd(scb, kICSR) & (1u << 26), 1u << 26);
}

TEST(Scb, VtorAndResetRequest) {
  SysTickTimer st;
  Scb scb(st);
  wr(scb, kVTOR, 0x08000080u);
  EXPECT_EQ(scb.vtor(), 0x08000000u);  // 256-byte aligned on this core
  wr(scb, kAIRCR, 0x00000004u);        // no key
  EXPECT_FALSE(scb.takeResetRequest());
  // The upper half carries the key and bit 2 is the request. No hook is set, so the request waits,
  // and the first take consumes it.
  wr(scb, kAIRCR, 0x05FA0004u);
  EXPECT_TRUE(scb.takeResetRequest());
  EXPECT_FALSE(scb.takeResetRequest());
}

// ---------------------------------------------------------------- NVIC

TEST(Nvic, EnablePendingAndPriorities) {
  Nvic nvic;
  wr(nvic, 0x000, (1u << 24) | (1u << 5));  // ISER
  wr(nvic, 0x080, 1u << 5);                 // ICER
  EXPECT_EQ(rd(nvic, 0x000), 1u << 24);
  // ICER reads back the enable mask, not the value last written to it.
  EXPECT_EQ(rd(nvic, 0x080), 1u << 24);
  EXPECT_TRUE(nvic.enabled(24));
  EXPECT_FALSE(nvic.enabled(5));
  wr(nvic, 0x100, 1u << 24);  // ISPR
  EXPECT_TRUE(nvic.pending(24));
  wr(nvic, 0x180, 1u << 24);  // ICPR
  EXPECT_FALSE(nvic.pending(24));

  struct Case {
    unsigned irq;
    uint32_t offset;
    unsigned shift;
  };
  // IRQ n: byte n % 4 of IPR(n / 4); I2C2 (24) is IPR6 bits 7:6.
  const std::vector<Case> cases = {{0, 0x300, 0}, {5, 0x304, 8}, {24, 0x318, 0}, {31, 0x31C, 24}};
  for (const Case &c : cases) {
    // A fresh controller for each case keeps an earlier priority from showing up in the check of
    // the other lines.
    Nvic n;
    wr(n, c.offset, 0xFFu << c.shift);
    EXPECT_EQ(rd(n, c.offset), 0xC0u << c.shift);
    EXPECT_EQ(n.priority(c.irq), 3u) << c.irq;
    wr(n, c.offset, 0x40u << c.shift);
    EXPECT_EQ(n.priority(c.irq), 1u) << c.irq;
    // The priority write must stay in its own byte, so the other 31 lines still read level 0.
    for (unsigned other = 0; other < 32; ++other) {
      if (other != c.irq) {
        EXPECT_EQ(n.priority(other), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::emu
