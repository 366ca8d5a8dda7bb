// RCC clock tree and enables, PWR regulator settling, FLASH ACR.
#include <gtest/gtest.h>

#include <vector>

#include "flash.h"
#include "periph_test_util.h"
#include "pwr.h"
#include "rcc.h"

namespace tavrel::emu {
namespace {

using test::modify;
using test::rd;
using test::wr;

// Drives the Rcc, Pwr and Flash register models through their register offsets and checks both the
// values read back and the models' own accessors, such as clock state, frequencies and notes.
// Tests start from newly built models, so no register state passes from one to the next. Time
// matters in the PWR tests alone: accesses carry a cycle count, and advance() moves the regulator
// on to the event that nextEvent() announced. Public knobs on the models, such as hsiNeverReady,
// hold a status flag in its failing state.
constexpr uint32_t kCR = 0x00, kICSCR = 0x04, kCFGR = 0x08, kAPBRSTR1 = 0x2C, kIOPENR = 0x34,
                   kAPBENR1 = 0x3C, kAPBENR2 = 0x40;

// ---------------------------------------------------------------- RCC

// The board's bring-up order: each enable followed by one read-back.
TEST(Rcc, EnableReadBacksAreCountedPerRegister) {
  Rcc rcc;
  struct Step {
    uint32_t reg;
    uint32_t bit;
  };
  const std::vector<Step> steps = {
      {kAPBENR2, 1u << 0},   // SYSCFG
      {kAPBENR1, 1u << 28},  // PWR
      {kIOPENR, 1u << 2},    // GPIOC
      {kIOPENR, 1u << 0},    // GPIOA
      {kAPBENR1, 1u << 22},  // I2C2
  };
  // Every step costs two counted reads, one inside modify and one read-back, so IOPENR and APBENR1
  // with two steps each end at 4 and APBENR2 at 2.
  uint32_t expectedReads[3] = {0, 0, 0};
  // Any register other than IOPENR and APBENR1 falls into slot 2, so a step on a further register
  // needs a slot of its own.
  const auto slot = [](uint32_t reg) { return reg == kIOPENR ? 0 : reg == kAPBENR1 ? 1 : 2; };
  for (const Step &s : steps) {
    modify(rcc, s.reg, 0, s.bit);  // read-modify-write: one read before the write
    ++expectedReads[slot(s.reg)];
    EXPECT_TRUE(rcc.readBackPending(s.reg));
    // This read is itself the read-back: it clears the pending state, so it has to stand between
    // the two readBackPending checks.
    EXPECT_EQ(rd(rcc, s.reg) & s.bit, s.bit);
    ++expectedReads[slot(s.reg)];
    EXPECT_FALSE(rcc.readBackPending(s.reg));
  }
  EXPECT_EQ(rcc.enableReads(kIOPENR), expectedReads[0]);
  EXPECT_EQ(rcc.enableReads(kAPBENR1), expectedReads[1]);
  EXPECT_EQ(rcc.enableReads(kAPBENR2), expectedReads[2]);
  EXPECT_TRUE(rcc.gpioClockOn(0));
  EXPECT_FALSE(rcc.gpioClockOn(1));
  EXPECT_TRUE(rcc.gpioClockOn(2));
  EXPECT_TRUE(rcc.i2c2ClockOn());
  EXPECT_TRUE(rcc.pwrClockOn());
  EXPECT_TRUE(rcc.syscfgClockOn());
}

TEST(Rcc, ClocksOffAtReset) {
  Rcc rcc;
  // Index 4 is left out because the STM32G031 has ports A to D and F, but no port E.
  for (unsigned port : {0u, 1u, 2u, 3u, 5u}) {
    EXPECT_FALSE(rcc.gpioClockOn(port)) << port;
  }
  EXPECT_FALSE(rcc.i2c2ClockOn());
  EXPECT_FALSE(rcc.pwrClockOn());
  EXPECT_FALSE(rcc.syscfgClockOn());
  EXPECT_EQ(rcc.hclkHz(), 16000000u);
  EXPECT_EQ(rcc.pclkHz(), 16000000u);
}

TEST(Rcc, HsiReadyFollowsHsionAndTheKnob) {
  Rcc rcc;
  EXPECT_EQ(rd(rcc, kCR) & (1u << 10), 1u << 10);
  rcc.hsiNeverReady = true;
  EXPECT_EQ(rd(rcc, kCR) & ((1u << 8) | (1u << 10)), 1u << 8);  // HSION, no HSIRDY
  rcc.hsiNeverReady = false;
  // HSI is the system clock: clearing HSION leaves it on (and is noted).
  wr(rcc, kCR, 0);
  EXPECT_EQ(rd(rcc, kCR) & ((1u << 8) | (1u << 10)), (1u << 8) | (1u << 10));
  EXPECT_FALSE(rcc.notes().empty());
}

TEST(Rcc, TrimIsWritableCalibrationIsNot) {
  Rcc rcc;
  wr(rcc, kICSCR, 0xFFFFFFFFu);
  EXPECT_EQ(rd(rcc, kICSCR), 0x7F40u);  // HSITRIM 7 bits, HSICAL factory 0x40 kept
  // The first write tried to set the calibration bits, this one tries to clear them; 0x40 survives
  // both, beside trim 64 in bits 14:8.
  wr(rcc, kICSCR, 64u << 8);
  EXPECT_EQ(rd(rcc, kICSCR), 0x4040u);
}

// Divider tables of the fact sheet: HSIDIV 16 MHz >> n; HPRE 0xxx /1,
// 1000 /2 ... 1011 /16, 1100 /64 ... 1111 /512; PPRE 0xx /1, 100 /2 ... 111 /16.
TEST(Rcc, DividersSetHclkAndPclk) {
  struct Case {
    uint32_t hsidiv, hpre, ppre;
    uint32_t hclk, pclk;
  };
  // The rows sit at the edges of the tables: 0x7 and 0x3 are the largest codes that still divide
  // by 1, and 0xB to 0xC jumps from /16 to /64. The last row combines all three: 16 MHz >> 2 is 4
  // MHz, /4 gives HCLK 1 MHz, /4 again gives PCLK 250 kHz.
  const std::vector<Case> cases = {
      {0, 0x0, 0x0, 16000000, 16000000}, {0, 0x7, 0x3, 16000000, 16000000},
      {1, 0x0, 0x0, 8000000, 8000000},   {7, 0x0, 0x0, 125000, 125000},
      {0, 0x8, 0x0, 8000000, 8000000},   {0, 0xB, 0x0, 1000000, 1000000},
      {0, 0xC, 0x0, 250000, 250000},     {0, 0xF, 0x0, 31250, 31250},
      {0, 0x0, 0x4, 16000000, 8000000},  {0, 0x0, 0x7, 16000000, 1000000},
      {2, 0x9, 0x5, 1000000, 250000},
  };
  for (const Case &c : cases) {
    Rcc rcc;
    // HSION stays set in the same write, so the divider is the one thing that changes in CR.
    wr(rcc, kCR, (1u << 8) | (c.hsidiv << 11));
    wr(rcc, kCFGR, (c.hpre << 8) | (c.ppre << 12));
    EXPECT_EQ(rcc.sysclkHz(), 16000000u >> c.hsidiv);
    EXPECT_EQ(rcc.hclkHz(), c.hclk) << c.hsidiv << " " << c.hpre << " " << c.ppre;
    EXPECT_EQ(rcc.pclkHz(), c.pclk) << c.hsidiv << " " << c.hpre << " " << c.ppre;
    EXPECT_EQ(rcc.hclkPerPclk() * rcc.pclkHz(), rcc.hclkHz());
  }
}

TEST(Rcc, SystemClockSwitch) {
  // SWS, the switch status, is in bits 5:3; the request SW is in bits 2:0.
  const auto sws = [](Rcc &r) { return (rd(r, kCFGR) >> 3) & 7u; };
  {
    Rcc rcc;
    wr(rcc, kCFGR, 0);  // HSISYS
    EXPECT_EQ(sws(rcc), 0u);
    wr(rcc, kCFGR, 1);  // HSE: there is no crystal, the switch never happens
    EXPECT_EQ(sws(rcc), 0u);
    // The request reads back as written although the status has not followed it.
    EXPECT_EQ(rd(rcc, kCFGR) & 7u, 1u);
    EXPECT_EQ(rd(rcc, kCR) & (1u << 17), 0u);  // HSERDY
  }
  {
    Rcc rcc;
    rcc.clockSwitchNeverCompletes = true;
    wr(rcc, kCFGR, 0);
    // HSISYS is code 0, so a stuck switch must show some other code; which one is left open.
    EXPECT_NE(sws(rcc), 0u);
  }
}

TEST(Rcc, ResetBitsCallTheHookOnTheRisingEdge) {
  Rcc rcc;
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  rcc.setResetHook([&](uint32_t off, uint32_t bits) { calls.emplace_back(off, bits); });
  wr(rcc, kAPBRSTR1, 1u << 22);
  wr(rcc, kAPBRSTR1, 1u << 22);  // held: no second reset
  wr(rcc, kAPBRSTR1, 0);
  // The write of 0 before this released bit 22, so it rises again, and both bits arrive in one
  // call.
  wr(rcc, kAPBRSTR1, (1u << 22) | (1u << 28));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(kAPBRSTR1, 1u << 22));
  EXPECT_EQ(calls[1], std::make_pair(kAPBRSTR1, (1u << 22) | (1u << 28)));
}

// ---------------------------------------------------------------- PWR

constexpr uint32_t kPwrCR1 = 0x00, kPwrSR2 = 0x14, kVOSF = 1u << 10;
constexpr uint32_t kRange1 = 0x200, kRange2 = 0x400;

TEST(Pwr, VosfSetWhileTheRegulatorSettles) {
  Pwr pwr;
  const uint64_t t0 = 5000;
  // Writing the range it already has changes nothing.
  wr(pwr, kPwrCR1, 0x208, t0);
  EXPECT_EQ(rd(pwr, kPwrSR2, t0), 0u);
  EXPECT_EQ(pwr.nextEvent(), kNoEvent);

  // Range 2 comes first because the regulator starts in Range 1; the other order would make the
  // first pass a write without a change.
  for (uint32_t range : {kRange2, kRange1}) {
    // The second change starts at 15000, well after the first has settled at 5320.
    const uint64_t t = t0 + (range == kRange1 ? 10000 : 0);
    modify(pwr, kPwrCR1, 0x600, range, t);
    EXPECT_EQ(rd(pwr, kPwrSR2, t) & kVOSF, kVOSF);
    ASSERT_EQ(pwr.nextEvent(), t + 320);  // 20 us at 16 MHz
    pwr.advance(t + 319);
    EXPECT_EQ(rd(pwr, kPwrSR2, t + 319) & kVOSF, kVOSF);
    pwr.advance(t + 320);
    EXPECT_EQ(rd(pwr, kPwrSR2, t + 320) & kVOSF, 0u);
    EXPECT_EQ(pwr.nextEvent(), kNoEvent);
    EXPECT_EQ(pwr.vos() << 9, range);
  }
}

TEST(Pwr, VosNeverSettlesKnob) {
  Pwr pwr;
  pwr.vosNeverSettles = true;
  // Range 1 is already selected after reset, so the flag seen below comes from the knob and not
  // from a range change.
  modify(pwr, kPwrCR1, 0x600, kRange1, 0);
  pwr.advance(1000000);
  EXPECT_EQ(rd(pwr, kPwrSR2, 1000000) & kVOSF, kVOSF);
}

// ---------------------------------------------------------------- FLASH

TEST(Flash, AcrReadModifyWriteKeepsDebugAndReservedBits) {
  Flash flash;
  // The firmware sets zero wait states and prefetch by read-modify-write.
  modify(flash, 0, 7u, 1u << 8);
  // The reset value 0x00040600 plus prefetch gives 0x00040700.
  EXPECT_EQ(rd(flash, 0), 0x00040600u | (1u << 8));
  EXPECT_EQ(flash.latency(), 0u);
  EXPECT_TRUE(flash.prefetchOn());
  EXPECT_TRUE(flash.icacheOn());
  EXPECT_TRUE(flash.debugEnabled());
  EXPECT_TRUE(flash.notes().empty());
  // A plain write of 0 clears DBG_SWEN (noted) but bit 10 still reads 1.
  wr(flash, 0, 1);
  EXPECT_EQ(rd(flash, 0), (1u << 10) | 1u);
  EXPECT_FALSE(flash.debugEnabled());
  EXPECT_EQ(flash.notes().size(), 1u);
}

}  // namespace
}  // namespace tavrel::emu
