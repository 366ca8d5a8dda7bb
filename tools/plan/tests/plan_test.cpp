// tavrel-plan's library: frequency parsing, the worked plans, the band, and
// the inputs the firmware refuses or no output reaches.
#include "plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "worked_plans.h"

namespace tavrel::plan::test {
namespace {

// ---------------------------------------------------------------- parsing

struct Spelling {
  const char *text;
  uint32_t hz;
};
// GoogleTest finds this overload through the argument's namespace and uses it in failure messages;
// without it the struct would be dumped as raw bytes. The quotes make blanks at either end
// visible.
void PrintTo(const Spelling &s, std::ostream *os) { *os << "'" << s.text << "'"; }

class ParseGood : public ::testing::TestWithParam<Spelling> {};

TEST_P(ParseGood, ExactHertz) {
  const ParsedFrequency f = parseFrequency(GetParam().text);
  // The assertion ends the case here on a refusal, so the parser's own message is shown instead of
  // a misleading mismatch in hertz.
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.hz, GetParam().hz);
}

// 4294.967295M is exactly 2^32 - 1, the largest uint32_t, and 1359.0 passes because its fraction
// is zero. Cases are named by index because GoogleTest names cannot hold points or blanks, so an
// entry inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Spellings, ParseGood,
    ::testing::Values(Spelling{"1359000", 1359000}, Spelling{"1359k", 1359000},
                      Spelling{"1359kHz", 1359000}, Spelling{"1.359M", 1359000},
                      Spelling{"1.359MHz", 1359000}, Spelling{"1359000Hz", 1359000},
                      Spelling{"1359KHZ", 1359000}, Spelling{"0.585M", 585000},
                      Spelling{"1.8M", 1800000}, Spelling{"1.800000M", 1800000},
                      // Decimals a binary fraction cannot hold exactly.
                      Spelling{"0.3k", 300}, Spelling{"4294.967295M", 4294967295u},
                      Spelling{"1359.0", 1359}, Spelling{"0", 0},
                      Spelling{"4294967295", 4294967295u}, Spelling{"000001359k", 1359000}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

struct BadSpelling {
  const char *text;
  // Matched as a substring, so the rest of the message may be reworded without touching the table.
  const char *reason;  // part of the message
};
void PrintTo(const BadSpelling &s, std::ostream *os) { *os << "'" << s.text << "'"; }

class ParseBad : public ::testing::TestWithParam<BadSpelling> {};

TEST_P(ParseBad, RefusedNamingTheInput) {
  const ParsedFrequency f = parseFrequency(GetParam().text);
  EXPECT_FALSE(f.ok);
  // The input must come back whole and in quotes, unit and blanks included. For the empty spelling
  // this looks for two adjacent quotes.
  EXPECT_NE(f.error.find(std::string("'") + GetParam().text + "'"), std::string::npos) << f.error;
  EXPECT_NE(f.error.find(GetParam().reason), std::string::npos) << f.error;
}

// 4294967.296k is 2^32 Hz, one past the largest accepted value, and 1.3595k is 1359.5 Hz, refused
// just like 1359.5 without a unit. Inputs with two possible faults pin which one is reported:
// -1359k must be called negative, not "not a number".
INSTANTIATE_TEST_SUITE_P(
    Spellings, ParseBad,
    ::testing::Values(
        BadSpelling{"", "empty"}, BadSpelling{"   ", "blank"}, BadSpelling{"-5", "negative"},
        // One strict form: nothing around the number, digits on both sides
        // of a point.
        BadSpelling{" 1359000", "blank"}, BadSpelling{"1359000 ", "blank"},
        BadSpelling{"1359 kHz", "blank"}, BadSpelling{"1359k ", "blank"},
        BadSpelling{".5M", "digits on both sides"}, BadSpelling{"1.", "digits on both sides"},
        BadSpelling{"1.M", "digits on both sides"}, BadSpelling{"-1359k", "negative"},
        BadSpelling{"abc", "not a number"}, BadSpelling{"k", "not a number"},
        BadSpelling{"1e6", "not a number"}, BadSpelling{"1.2.3", "not a number"},
        BadSpelling{"+5", "not a number"}, BadSpelling{"0x10", "not a number"},
        BadSpelling{"4294967296", "above 4294967295"},
        BadSpelling{"99999999999999999999999", "above 4294967295"},
        BadSpelling{"4294967.296k", "above 4294967295"}, BadSpelling{"5000M", "above 4294967295"},
        BadSpelling{"1359xHz", "unknown unit 'xHz'"}, BadSpelling{"1359furlongs", "unknown unit"},
        BadSpelling{"1359GHz", "unknown unit"}, BadSpelling{"1.359m", "ambiguous"},
        BadSpelling{"1359.5", "whole number"}, BadSpelling{"1.3595k", "whole number"}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------- worked plans

class WorkedPlanTest : public ::testing::TestWithParam<WorkedPlan> {};

TEST_P(WorkedPlanTest, PlanWritesAndDecodedOutputs) {
  const WorkedPlan &w = GetParam();
  const Plan p = planFor(w.fout);
  // The checks below, R = 2 among them, hold for main-range plans, so another range ends the case
  // here.
  ASSERT_EQ(p.range, Range::Main);
  EXPECT_EQ(p.plan.d, w.d);
  EXPECT_EQ(p.plan.fvco, w.fvco);
  EXPECT_EQ(static_cast<uint32_t>(p.plan.a), w.a);
  EXPECT_EQ(p.plan.b, w.b);
  EXPECT_EQ(p.plan.c, w.c);
  EXPECT_EQ(p.rDivider, 2u);

  const Params pll = exactParams(w.a, w.b, w.c);
  EXPECT_EQ(p.pll.p1, pll.p1);
  EXPECT_EQ(p.pll.p2, pll.p2);
  EXPECT_EQ(p.pll.p3, pll.p3);
  // An integer ratio is b = 0, c = 1 in the same encoding as the PLL. For d = 222, P1 = 128 * 222
  // - 512 = 27904 = 0x6D00, the 0x6D, 0x00 pair in the start-frequency bytes below.
  EXPECT_EQ(p.multisynth.p1, 128u * w.d - 512u);
  EXPECT_EQ(p.multisynth.p2, 0u);
  EXPECT_EQ(p.multisynth.p3, 1u);
  // The chip model reads the same parameters back out of its registers.
  EXPECT_EQ(p.chipPll.p1, pll.p1);
  EXPECT_EQ(p.chipPll.p2, pll.p2);
  EXPECT_EQ(p.chipPll.p3, pll.p3);

  std::vector<Write> writes;
  for (const BusAccess &a : p.writes()) writes.push_back({a.reg, a.value});
  // Comparing vectors checks order and repeats as well as values, so a missing second PLL write or
  // reset fails even though the final registers would be the same.
  EXPECT_EQ(writes, expectedWrites(w));
  // The enable is held apart from writes(), so expectedWrites() has no entry for register 3.
  EXPECT_EQ(p.enable.reg, kOutputEnable);
  EXPECT_EQ(p.enable.value, 0x00);

  ASSERT_TRUE(p.runs);
  EXPECT_NEAR(p.clk0.hz, w.planned, kPlannedTolerance);
  // Exact equality is intended: both outputs divide the same PLL by the same ratio, so no rounding
  // can separate them.
  EXPECT_EQ(p.clk1.hz, p.clk0.hz);
  EXPECT_FALSE(p.clk0.inverted);
  EXPECT_TRUE(p.clk1.inverted);
  EXPECT_NEAR(p.errorHz, w.planned - w.fout, kPlannedTolerance);
  EXPECT_DOUBLE_EQ(p.errorPpm, p.errorHz / w.fout * 1e6);
  EXPECT_TRUE(p.notes.empty());
  // All 256 registers are compared, which also catches a stray write to a register the plan does
  // not own.
  EXPECT_EQ(p.image, expectedImage(w));
}

// Names come from fout, so each frequency may appear only once in the table; GoogleTest rejects
// duplicate names.
INSTANTIATE_TEST_SUITE_P(Table, WorkedPlanTest, ::testing::ValuesIn(workedPlans()),
                         [](const auto &info) { return std::to_string(info.param.fout); });

// The start frequency's bytes as the driver's worked examples give them.
TEST(Plan, StartFrequencyBytes) {
  // Register 44 appears first as 0x00 and later as 0x10. The block write clears the R bits sharing
  // that byte, so the R write has to follow the block; 52 does the same for output 1.
  const std::vector<Write> expected = {
      {26, 0xFF}, {27, 0xFC},  {28, 0x00}, {29, 0x0A}, {30, 0x92}, {31, 0xF1}, {32, 0xCA},
      {33, 0xC8}, {177, 0xA0}, {42, 0x00}, {43, 0x01}, {44, 0x00}, {45, 0x6D}, {46, 0x00},
      {47, 0x00}, {48, 0x00},  {49, 0x00}, {16, 0x4F}, {44, 0x10}, {50, 0x00}, {51, 0x01},
      {52, 0x00}, {53, 0x6D},  {54, 0x00}, {55, 0x00}, {56, 0x00}, {57, 0x00}, {17, 0x5F},
      {52, 0x10}, {26, 0xFF},  {27, 0xFC}, {28, 0x00}, {29, 0x0A}, {30, 0x92}, {31, 0xF1},
      {32, 0xCA}, {33, 0xC8},  {177, 0xA0}};
  std::vector<Write> writes;
  for (const BusAccess &a : planFor(1359000).writes()) writes.push_back({a.reg, a.value});
  EXPECT_EQ(writes, expected);
}

// ---------------------------------------------------------------- the band

TEST(Band, EveryChannelWithinEightMillihertz) {
  const std::vector<Plan> channels = band();
  // 585 kHz to 1800 kHz in 9 kHz steps: 1215000 / 9000 + 1 = 136.
  ASSERT_EQ(channels.size(), 136u);
  double worst = 0.0;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const Plan &p = channels[k];
    SCOPED_TRACE(p.frequencyHz);
    EXPECT_EQ(p.frequencyHz, 585000u + 9000u * k);
    EXPECT_EQ(p.range, Range::Main);
    EXPECT_EQ(p.plan.a, 25);
    EXPECT_EQ(p.plan.d % 2, 0u);
    // The divider may repeat between neighbours but never grows with frequency, since the VCO
    // stays in the narrow window checked below.
    if (k > 0) {
      EXPECT_LE(p.plan.d, channels[k - 1].plan.d);
    }
    EXPECT_GE(p.plan.fvco, 600084000u);
    EXPECT_LE(p.plan.fvco, 606816000u);
    ASSERT_TRUE(p.runs);
    EXPECT_TRUE(p.chipPll.inRange);
    EXPECT_EQ(p.clk1.hz, p.clk0.hz);
    EXPECT_TRUE(p.clk1.inverted);
    EXPECT_EQ(p.clk0.msRatio, static_cast<double>(p.plan.d));
    EXPECT_EQ(p.clk0.rDiv, 2u);
    EXPECT_DOUBLE_EQ(p.errorHz, p.clk0.hz - p.frequencyHz);
    worst = std::max(worst, std::abs(p.errorHz));
  }
  // The VCO runs at fout * 2 * d: 585000 * 2 * 514 = 601.38 MHz here, and 1800000 * 2 * 168 =
  // 604.8 MHz at the top channel.
  EXPECT_EQ(channels.front().plan.d, 514u);
  EXPECT_EQ(channels.back().plan.d, 168u);
  EXPECT_LT(worst, 0.008);
  EXPECT_GT(worst, 0.0);  // the fractional plans are not all exact
}

// ---------------------------------------------------------------- refused and unreachable

bool wroteReg(const Plan &p, uint8_t reg) {
  // Only the register number counts, not the value or how often it was written.
  for (const BusAccess &a : p.writes()) {
    if (a.reg == reg) return true;
  }
  return false;
}

struct Outside {
  uint32_t hz;
  Range range;
  bool pllWritten;  // PLL A block and its reset
  bool msWritten;   // Multisynth blocks and control bytes
  bool runs;
  // Ignored when runs is false; those rows hold 0.
  double outputHz;   // when it runs
  const char *note;  // part of a note
};
void PrintTo(const Outside &o, std::ostream *os) { *os << o.hz << " Hz"; }

class OutsideTest : public ::testing::TestWithParam<Outside> {};

TEST_P(OutsideTest, SaysWhatTheFirmwareWrites) {
  const Outside &o = GetParam();
  const Plan p = planFor(o.hz);
  EXPECT_EQ(p.range, o.range);
  // The first register of a block stands for the whole block.
  EXPECT_EQ(wroteReg(p, kPllA), o.pllWritten);
  EXPECT_EQ(wroteReg(p, kPllReset), o.pllWritten);
  EXPECT_EQ(wroteReg(p, kMs0), o.msWritten);
  EXPECT_EQ(wroteReg(p, kClk0), o.msWritten);
  EXPECT_EQ(wroteReg(p, kClk1), o.msWritten);
  if (o.range == Range::None) {
    EXPECT_TRUE(p.sequence.empty());
  } else {
    // The R dividers are set whatever else the driver refused.
    EXPECT_TRUE(wroteReg(p, kMs0 + 2));
    // Byte +2 is written by the R step too, so it appears even when the Multisynth block was
    // refused, as at 1143 Hz. That is why the block checks above look at byte +0.
    EXPECT_TRUE(wroteReg(p, kMs1 + 2));
  }
  EXPECT_EQ(p.runs, o.runs);
  if (o.runs) {
    EXPECT_NEAR(p.clk0.hz, o.outputHz, 0.001);
  }
  // Notes are joined so the expected text may sit in any of them; the newline keeps a match from
  // spanning two.
  std::string notes;
  for (const std::string &n : p.notes) notes += n + "\n";
  EXPECT_NE(notes.find(o.note), std::string::npos) << notes;
}

// The rows sit on the edges. d = 2050 gives P1 = 128 * 2050 - 512 = 261888, which fits 18 bits,
// while d = 2052 gives 262144 = 2^18, one too many. At 75000001 Hz, d = 6 would need a VCO of
// 900000012 Hz, just past 900 MHz, which leaves d = 4.
INSTANTIATE_TEST_SUITE_P(
    Table, OutsideTest,
    ::testing::Values(
        Outside{0, Range::None, false, false, false, 0, "plans nothing for 0 Hz"},
        Outside{2147483648u, Range::None, false, false, false, 0, "2^31 Hz and above"},
        Outside{4294967295u, Range::None, false, false, false, 0, "2^31 Hz and above"},
        // Low range: r reaches no register, so the outputs run at r x fout.
        Outside{146484, Range::Low, true, true, true, 292968, "r = 2"},
        // d = 2050: written, but above the largest ratio the chip divides by.
        Outside{1144, Range::Low, true, true, false, 0, "not one the chip divides by"},
        // d = 2052: P1 no longer fits 18 bits, the driver refuses it.
        Outside{1143, Range::Low, true, false, false, 0, "si5351_setupMultisynth refuses"},
        // d = 4 without divide-by-4 mode is no ratio the chip takes.
        Outside{75000001, Range::High, true, true, false, 0, "divide-by-4 bits reach no register"},
        // VCO 1.6 GHz.
        Outside{200000000, Range::High, true, true, false, 0, "outside 600-900 MHz"},
        // Multiplier 100: above 90, the driver refuses PLL A.
        Outside{300000000, Range::High, false, true, false, 0, "si5351_setupPLL refuses"}),
    [](const auto &info) { return std::to_string(info.param.hz); });

TEST(RegisterNames, FromTheDriverAndThePllBlocks) {
  EXPECT_EQ(registerName(3), "OUTPUT_ENABLE_CONTROL");
  EXPECT_EQ(registerName(17), "CLK1_CONTROL");
  EXPECT_EQ(registerName(26), "PLLA_PARAMETERS_1");
  // Parameter numbers count from 1 in blocks of eight: PLL A takes 26 to 33, so 41 is the eighth
  // byte of PLL B.
  EXPECT_EQ(registerName(41), "PLLB_PARAMETERS_8");
  EXPECT_EQ(registerName(44), "MULTISYNTH0_PARAMETERS_3");
  EXPECT_EQ(registerName(92), "CLOCK_6_7_OUTPUT_DIVIDER");
  EXPECT_EQ(registerName(177), "PLL_RESET");
  EXPECT_EQ(registerName(183), "CRYSTAL_INTERNAL_LOAD_CAPACITANCE");
  // A register without a name yields an empty string, not an error.
  EXPECT_EQ(registerName(149), "");
}

}  // namespace
}  // namespace tavrel::plan::test
