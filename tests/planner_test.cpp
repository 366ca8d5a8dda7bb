// Frequency planner: the worked plans, every channel of the band as the chip
// decodes it, the programming sequence, and the inputs that plan nothing.
#include <cmath>

#include "test_support.h"
#include "worked_plan_table.h"

namespace tavrel::test {
namespace {

class PlanTable : public HostTest, public ::testing::WithParamInterface<WorkedPlan> {};

TEST_P(PlanTable, PlanMatchesAndTheChipPutsOutThePlannedFrequency) {
  const WorkedPlan &row = GetParam();
  const si5351Plan_t p = CalcPlan(row.fout);
  ASSERT_EQ(p.valid, 1u);
  EXPECT_EQ(p.twoFout, 2 * row.fout);
  EXPECT_EQ(p.r, 1);
  EXPECT_EQ(p.d, row.d);
  EXPECT_EQ(p.fvco, row.fvco);
  EXPECT_EQ(p.a, static_cast<int>(row.a));
  EXPECT_EQ(p.b, row.b);
  EXPECT_EQ(p.c, row.c);

  initDriver();
  CalcRegisters(row.fout);
  ASSERT_EQ(si5351_enableOutputs(1), ERROR_NONE);
  for (int n = 0; n < 2; ++n) {
    const sim::ClockOutput clk = host::chip().clock(n);
    EXPECT_TRUE(clk.running) << "CLK" << n;
    EXPECT_NEAR(clk.hz, row.planned, 0.0001) << "CLK" << n;
    EXPECT_EQ(clk.rDiv, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Worked, PlanTable, ::testing::ValuesIn(workedPlans()),
                         [](const auto &info) { return std::to_string(info.param.fout); });

// Just outside the main range on either side.
TEST(PlanRanges, LowAndHighRangeEdges) {
  // 146484 Hz: 2*fout = 292968 is already the low range; r = 2 (code 1),
  // d from 600 MHz / 585936 = 1024, raised to 1026.
  const si5351Plan_t low = CalcPlan(146484);
  ASSERT_EQ(low.valid, 1u);
  EXPECT_EQ(low.r, 2);
  EXPECT_EQ(low.rd, 1u);
  EXPECT_EQ(low.d, 1026u);
  EXPECT_EQ(low.fvco, 601170336u);
  EXPECT_EQ(low.msx_divby4, 0u);

  // 75000001 Hz: high range, d = 4 without a division, divide-by-4 bits.
  const si5351Plan_t high = CalcPlan(75000001);
  ASSERT_EQ(high.valid, 1u);
  EXPECT_EQ(high.r, 1);
  EXPECT_EQ(high.d, 4u);
  EXPECT_EQ(high.msx_divby4, 12u);
  EXPECT_EQ(high.fvco, 600000008u);
  EXPECT_EQ(high.a, 25);
}

// The low range programs only d and R = 2, so the chip puts out r * fout.
TEST_F(HostTest, LowRangePutsOutRTimesTheRequest) {
  initDriver();
  CalcRegisters(146484);
  ASSERT_EQ(si5351_enableOutputs(1), ERROR_NONE);
  EXPECT_NEAR(host::chip().clock(0).hz, 2.0 * 146484, 0.001);
}

// Every channel: even d, PLL A inside 600-900 MHz, CLK0 = CLK1 within
// 0.008 Hz of the request with CLK1 inverted; the encoded ratio is the
// exact one (0 <= P2 < P3 and (P1 + 512) * P3 + P2 = 128 * (a * c + b)).
TEST_F(HostTest, EveryBandChannelIsPutOutWithinEightMillihertz) {
  initDriver();
  ASSERT_EQ(si5351_enableOutputs(1), ERROR_NONE);
  for (uint32_t k = 0; k < 136; ++k) {
    const uint32_t f = 585000 + k * 9000;
    SCOPED_TRACE(f);
    const si5351Plan_t p = CalcPlan(f);
    ASSERT_EQ(p.valid, 1u);
    EXPECT_EQ(p.d % 2, 0u);
    EXPECT_GE(p.d, 168u);
    EXPECT_LE(p.d, 514u);
    EXPECT_EQ(p.a, 25);
    EXPECT_GE(p.fvco, 600084000u);
    EXPECT_LE(p.fvco, 606816000u);
    EXPECT_GE(p.c, 1u);

    const si5351Ratio_t e = si5351_encodeRatio(static_cast<uint32_t>(p.a), p.b, p.c);
    EXPECT_EQ(e.fits, 1u);
    EXPECT_LT(e.p2, e.p3);
    EXPECT_EQ((uint64_t{e.p1} + 512) * e.p3 + e.p2, 128 * (uint64_t(p.a) * p.c + p.b));

    CalcRegisters(f);
    const sim::PllState pll = host::chip().pll(0);
    EXPECT_TRUE(pll.inRange);
    EXPECT_GE(pll.hz, 600e6);
    EXPECT_LE(pll.hz, 900e6);
    const sim::ClockOutput clk0 = host::chip().clock(0);
    const sim::ClockOutput clk1 = host::chip().clock(1);
    EXPECT_TRUE(clk0.running);
    EXPECT_TRUE(clk1.running);
    EXPECT_NEAR(clk0.hz, f, 0.008);
    EXPECT_NEAR(clk1.hz, f, 0.008);
    EXPECT_EQ(clk0.hz, clk1.hz);
    EXPECT_FALSE(clk0.inverted);
    EXPECT_TRUE(clk1.inverted);
    EXPECT_EQ(clk0.msRatio, static_cast<double>(p.d));
  }
}

// ---------------------------------------------------------------- the programming sequence

// What one call does, as a list of register accesses and pauses.
std::vector<std::string> sequenceOfCalls() {
  std::vector<std::string> out;
  for (const host::Event &e : host::calls()) {
    char buf[32];
    if (e.call == host::Call::Delay) {
      std::snprintf(buf, sizeof buf, "D%u", e.arg);
    } else if (e.call == host::Call::I2cMemWrite) {
      std::snprintf(buf, sizeof buf, "W%u=%02X", e.arg, e.value);
    } else if (e.call == host::Call::I2cMemRead) {
      std::snprintf(buf, sizeof buf, "R%u=%02X", e.arg, e.value);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> text(const std::vector<Access> &accesses) {
  std::vector<std::string> out;
  for (const Access &a : accesses) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%u=%02X", a.write ? "W" : "R", a.reg, a.value);
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 1359000 Hz: PLL A 25 + 148373/1048572 and Multisynth 222 (the driver's
// worked examples 2 to 5), R = 2 on both outputs, PLL A again at the end.
TEST_F(HostTest, SequenceForTheStartFrequency) {
  initDriver();
  const auto pll = text(block(si5351::kRegPllA, {0xFF, 0xFC, 0x00, 0x0A, 0x92, 0xF1, 0xCA, 0xC8}) +
                        std::vector<Access>{W(si5351::kRegPllReset, 0xA0)});
  const std::vector<uint8_t> ms = {0x00, 0x01, 0x00, 0x6D, 0x00, 0x00, 0x00, 0x00};
  const std::vector<std::string> pause = {"D10"};
  const auto expected = pll + pause +
                        text(block(msBlock(0), ms) + std::vector<Access>{W(clkControl(0), 0x4F)}) +
                        pause + text({R(msTop(0), 0x00), W(msTop(0), 0x10)}) + pause +
                        text(block(msBlock(1), ms) + std::vector<Access>{W(clkControl(1), 0x5F)}) +
                        pause + text({R(msTop(1), 0x00), W(msTop(1), 0x10)}) + pause + pll;
  const uint64_t t0 = host::nowNs();
  CalcRegisters(1359000);
  EXPECT_EQ(sequenceOfCalls(), expected);
  EXPECT_GT(host::nowNs() - t0, 50u * 1000000u);
  EXPECT_EQ(host::chip().pll(0).resets, 2u);
}

// Outside the main range. Each plan worked by hand:
// 75000001 Hz: 2f = 150000002 > 150 MHz, so d = 4 and fvco = 600000008;
//   fmd = 25 + 1/3000000, b = trunc(1048575 / 3000000) = 0, c stays 1048575.
//   PLL P1 = 3200 - 512 = 2688 (0xA80), P3 0xFFFFF; Multisynth 4 + 0/1: P1 0.
// 1144 Hz: 2f = 2288, r doubles to 128 (r * 2f = 292864); 6e8 / 292864 =
//   2048.7 -> 2048, and 2048 * 292864 < 6e8 -> d = 2050; fvco = 600371200,
//   fmd = 25 + 29/1875, b = trunc(29/1875 * 1048575 = 16217.96) = 16217,
//   c = round(16217 * 1875/29 = 1048512.93) = 1048513. PLL: floor(128b/c) = 1,
//   P1 = 3200 + 1 - 512 = 2689, P2 = 2075776 - 1048513 = 1027263 (0xFACBF),
//   P3 0xFFFC1. Multisynth 2050: P1 = 262400 - 512 = 261888 (0x3FF00).
// 1143 Hz: 2f = 2286, r = 128 (292608); 6e8 / 292608 = 2050.5 -> 2050, raised
//   to 2052; P1 = 262656 - 512 = 262144 = 2^18 does not fit 18 bits, so both
//   Multisynth calls are refused. fvco = 600431616, fmd = 25 + 281/15625,
//   b = trunc(18857.57) = 18857, c = round(1048543.15) = 1048543; PLL: floor
//   (128b/c) = 2, P1 2690, P2 = 2413696 - 2097086 = 316610 (0x4D4C2).
struct EdgePlan {
  const char *name;
  uint32_t fout;
  int r;
  uint8_t rd, divby4;
  uint32_t d, fvco;
  uint32_t b, c;
  std::vector<uint8_t> pll;  // PLL A block
  std::vector<uint8_t> ms;   // Multisynth 0 and 1 blocks; empty when refused
};
void PrintTo(const EdgePlan &e, std::ostream *os) { *os << e.name; }

// One CalcRegisters call on a fresh chip: PLL A; per output its Multisynth
// block and control byte (none when refused) and the R read-modify-write,
// which finds byte +2 as the block left it; PLL A again; 10 ms between.
std::vector<std::string> planSequence(const std::vector<uint8_t> &pll,
                                      const std::vector<uint8_t> &ms) {
  const auto pllWrites =
      text(block(si5351::kRegPllA, pll) + std::vector<Access>{W(si5351::kRegPllReset, 0xA0)});
  const std::vector<std::string> pause = {"D10"};
  std::vector<std::string> out = pllWrites;
  for (uint8_t n = 0; n < 2; ++n) {
    std::vector<Access> msWrites;
    if (!ms.empty()) {
      msWrites =
          block(msBlock(n), ms) + std::vector<Access>{W(clkControl(n), n == 0 ? 0x4F : 0x5F)};
    }
    const uint8_t top = ms.empty() ? 0x00 : ms[si5351::kBlkP1Top];
    const uint8_t rReg = msTop(n);
    out = out + pause + text(msWrites) + pause +
          text({R(rReg, top), W(rReg, static_cast<uint8_t>(top | 0x10))});
  }
  return out + pause + pllWrites;
}

class EdgePlans : public HostTest, public ::testing::WithParamInterface<EdgePlan> {};

TEST_P(EdgePlans, PlanAndRegistersAsWorkedByHand) {
  const EdgePlan &e = GetParam();
  const si5351Plan_t p = CalcPlan(e.fout);
  ASSERT_EQ(p.valid, 1u);
  EXPECT_EQ(p.r, e.r);
  EXPECT_EQ(p.rd, e.rd);
  EXPECT_EQ(p.msx_divby4, e.divby4);
  EXPECT_EQ(p.d, e.d);
  EXPECT_EQ(p.fvco, e.fvco);
  EXPECT_EQ(p.a, 25);
  EXPECT_EQ(p.b, e.b);
  EXPECT_EQ(p.c, e.c);

  initDriver();
  CalcRegisters(e.fout);
  EXPECT_EQ(sequenceOfCalls(), planSequence(e.pll, e.ms));
  // The chip's decode of PLL A is the planned VCO over the crystal.
  EXPECT_NEAR(host::chip().pll(0).ratio, e.fvco / 24e6, 1e-6);
  for (int n = 0; n < 2; ++n) {
    const sim::MultisynthState ms = host::chip().multisynth(n);
    EXPECT_FALSE(ms.divBy4) << n;  // divide-by-4 never reaches the chip
    EXPECT_EQ(host::chip().reg(msTop(static_cast<unsigned>(n))) & si5351::kBlkDivBy4Mask, 0) << n;
    EXPECT_EQ(ms.rCode, 1u) << n;
    if (!e.ms.empty()) {
      EXPECT_EQ(ms.ratio, static_cast<double>(e.d)) << n;
      EXPECT_TRUE(ms.integerMode) << n;
    }
  }
  EXPECT_EQ(record().ms0_r_div, 2u);
  EXPECT_EQ(record().ms1_r_div, 2u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ranges, EdgePlans,
    ::testing::Values(
        EdgePlan{"high_75000001", 75000001, 1, 0, 12, 4, 600000008, 0, 1048575,
                 {0xFF, 0xFF, 0x00, 0x0A, 0x80, 0xF0, 0x00, 0x00},
                 {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        EdgePlan{"low_limit_1144", 1144, 128, 7, 0, 2050, 600371200, 16217, 1048513,
                 {0xFF, 0xC1, 0x00, 0x0A, 0x81, 0xFF, 0xAC, 0xBF},
                 {0x00, 0x01, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        EdgePlan{"low_p1_overflow_1143", 1143, 128, 7, 0, 2052, 600431616, 18857, 1048543,
                 {0xFF, 0xDF, 0x00, 0x0A, 0x82, 0xF4, 0xD4, 0xC2},
                 {}}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// A refusing driver does not stop the sequence: all six calls and five pauses.
TEST_F(HostTest, SequenceRunsOnAnUninitialisedDriver) {
  CalcRegisters(1359000);
  const std::vector<std::string> pause = {"D10"};
  EXPECT_EQ(sequenceOfCalls(), pause + pause + text({R(msTop(0), 0x00), W(msTop(0), 0x10)}) +
                                   pause + pause + text({R(msTop(1), 0x00), W(msTop(1), 0x10)}) +
                                   pause);
}

// 0 Hz and 2^31 Hz and above: no plan, no driver call, no pause.
TEST_F(HostTest, MeaninglessInputsPlanNothing) {
  initDriver();
  for (uint32_t f : {0u, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CalcPlan(f).valid, 0u) << f;
    CalcRegisters(f);
    EXPECT_TRUE(host::calls().empty()) << f;
    EXPECT_TRUE(host::chip().log().empty()) << f;
  }
  EXPECT_EQ(CalcPlan(0x7FFFFFFFu).valid, 1u);
}

// Every other input plans without undefined behaviour (UBSan watches) and
// keeps the PLL ratio's numerator below its denominator.
TEST(PlanRanges, WholeInputRangeIsDefined) {
  const uint32_t edges[] = {1,         2,         3,         1143,      1144,     1145,
                            146483,    146484,    146485,    74999999,  75000000, 75000001,
                            112500000, 536870911, 536870912, 0x7FFFFFFF};
  auto check = [](uint32_t f) {
    const si5351Plan_t p = CalcPlan(f);
    ASSERT_EQ(p.valid, 1u) << f;
    EXPECT_LE(p.b, p.c) << f;
    EXPECT_LE(p.c, 1048575u) << f;
    EXPECT_GE(p.c, 1u) << f;
  };
  for (uint32_t f : edges) {
    check(f);
  }
  for (uint64_t f = 1; f < 0x80000000u; f = f * 3 / 2 + 7) {
    check(static_cast<uint32_t>(f));
  }
}

}  // namespace
}  // namespace tavrel::test
