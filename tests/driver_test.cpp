// Si5351 driver: worked register examples, refusals, bus failures, and the
// bounded readiness probe.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "test_support.h"

namespace tavrel::test {
namespace {

using Kind = sim::Si5351Fault::Kind;
using Field = uint32_t si5351Config_t::*;

// ---------------------------------------------------------------- worked examples

struct Example {
  const char *name;
  std::function<void()> before;  // earlier examples this one follows
  std::function<err_t()> op;
  err_t result;
  std::vector<Access> accesses;  // every register transfer, in order
  Field field;                   // recorded value, or nullptr
  uint32_t fieldValue;
};
void PrintTo(const Example &e, std::ostream *os) { *os << e.name; }

void pllExample2() { ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572), ERROR_NONE); }
void msExample3() {
  pllExample2();
  ASSERT_EQ(si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1), ERROR_NONE);
}
void pllExample6() { ASSERT_EQ(si5351_setupPLL(SI5351_PLL_B, 90, 0xFFFFF, 0xFFFFF), ERROR_NONE); }

const std::vector<uint8_t> kMs222 = {0x00, 0x01, 0x00, 0x6D, 0x00, 0x00, 0x00, 0x00};
// Both PLLs reset, closing every PLL set-up.
const std::vector<Access> kPllReset = {W(si5351::kRegPllReset, 0xA0)};

// clang-format off
const Example kExamples[] = {
    {"1_pll_a_integer", [] {}, [] { return si5351_setupPLL(SI5351_PLL_A, 36, 0, 1); }, ERROR_NONE,
     block(si5351::kRegPllA, {0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}) + kPllReset,
     &si5351Config_t::plla_freq, 864000000u},
    {"2_pll_a_fractional", [] {}, [] { return si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572); },
     ERROR_NONE,
     block(si5351::kRegPllA, {0xFF, 0xFC, 0x00, 0x0A, 0x92, 0xF1, 0xCA, 0xC8}) + kPllReset,
     &si5351Config_t::plla_freq, 603396032u},
    {"3_ms0_integer", pllExample2, [] { return si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1); },
     ERROR_NONE, block(msBlock(0), kMs222) + std::vector<Access>{W(clkControl(0), 0x4F)},
     &si5351Config_t::ms0_freq,
     2718000u},
    {"4_ms1_inverted", pllExample2,
     [] { return si5351_setupMultisynth(1, SI5351_PLL_A, 222, 0, 1); }, ERROR_NONE,
     block(msBlock(1), kMs222) + std::vector<Access>{W(clkControl(1), 0x5F)},
     &si5351Config_t::ms1_freq, 2718000u},
    {"5_rdiv_read_modify_write", msExample3, [] { return si5351_setupRdiv(0, SI5351_R_DIV_2); },
     ERROR_NONE, {R(msTop(0), 0x00), W(msTop(0), 0x10)}, &si5351Config_t::ms0_r_div, 2u},
    {"6_pll_b_num_equals_denom", [] {},
     [] { return si5351_setupPLL(SI5351_PLL_B, 90, 0xFFFFF, 0xFFFFF); }, ERROR_NONE,
     block(si5351::kRegPllB, {0xFF, 0xFF, 0x00, 0x2B, 0x80, 0xF0, 0x00, 0x00}) + kPllReset,
     &si5351Config_t::pllb_freq, 2184000000u},
    {"7_ms2_fractional_from_pll_b", pllExample6,
     [] { return si5351_setupMultisynth(2, SI5351_PLL_B, 6, 1, 3); }, ERROR_NONE,
     block(msBlock(2), {0x00, 0x03, 0x00, 0x01, 0x2A, 0x00, 0x00, 0x02}) +
         std::vector<Access>{W(clkControl(2), 0x2F)},
     &si5351Config_t::ms2_freq, 344842112u},
    {"10_enable_0_disables_all", [] {}, [] { return si5351_enableOutputs(0); }, ERROR_NONE,
     {W(si5351::kRegOutputEnable, 0xFF)}, nullptr, 0},
    {"10_enable_1_enables_all", [] {}, [] { return si5351_enableOutputs(1); }, ERROR_NONE,
     {W(si5351::kRegOutputEnable, 0x00)}, nullptr, 0},
    {"10_enable_FF_enables_all", [] {}, [] { return si5351_enableOutputs(0xFF); }, ERROR_NONE,
     {W(si5351::kRegOutputEnable, 0x00)}, nullptr, 0},
    // Example 14: a code outside si5351RDiv_t; bits 3-0 kept, bit 7 cleared.
    {"14_rdiv_code_9", [] { host::chip().setReg(msTop(0), 0xFF); },
     [] { return si5351_setupRdiv(0, static_cast<si5351RDiv_t>(9)); }, ERROR_NONE,
     {R(msTop(0), 0xFF), W(msTop(0), 0x1F)}, &si5351Config_t::ms0_r_div, 0u},
    // The ratio-encoding mend: the single-precision quotient of 128*b/c rounds
    // up onto 127; the exact floor gives P1 3454 (0xD7E), P2 1048574.
    {"mend_floor_pll_30_1040383_1048575", [] {},
     [] { return si5351_setupPLL(SI5351_PLL_A, 30, 1040383, 1048575); }, ERROR_NONE,
     block(si5351::kRegPllA, {0xFF, 0xFF, 0x00, 0x0D, 0x7E, 0xFF, 0xFF, 0xFE}) + kPllReset,
     nullptr, 0},
    // num above denom: 5/3 in single precision is 1.6666666, times 128 is
    // 213.33, floor 213; P1 = 3200 + 213 - 512 = 2901 (0xB55), P2 = 640 - 3 * 213
    // = 1, P3 = 3. 24 MHz * (25 + 5/3) rounds to 640000000 in single precision.
    {"pll_num_above_denom_25_5_3", [] {},
     [] { return si5351_setupPLL(SI5351_PLL_A, 25, 5, 3); }, ERROR_NONE,
     block(si5351::kRegPllA, {0x00, 0x03, 0x00, 0x0B, 0x55, 0x00, 0x00, 0x01}) + kPllReset,
     &si5351Config_t::plla_freq, 640000000u},
};
// clang-format on

class DriverExample : public HostTest, public ::testing::WithParamInterface<Example> {};

TEST_P(DriverExample, WritesTheWorkedBytesAndRecords) {
  const Example &ex = GetParam();
  initDriver();
  ex.before();
  host::chip().clearLog();
  EXPECT_EQ(ex.op(), ex.result);
  EXPECT_EQ(chipAccesses(), ex.accesses);
  if (ex.field != nullptr) {
    EXPECT_EQ(record().*ex.field, ex.fieldValue);
  }
}

INSTANTIATE_TEST_SUITE_P(Worked, DriverExample, ::testing::ValuesIn(kExamples),
                         [](const auto &info) { return std::string(info.param.name); });

// The chip decodes the fractional PLL of example 2 back to the ratio asked for.
TEST_F(HostTest, ChipDecodesTheEncodedPllRatio) {
  initDriver();
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572), ERROR_NONE);
  EXPECT_NEAR(host::chip().pll(0).ratio, 25.0 + 148373.0 / 1048572.0, 1e-12);
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 30, 1040383, 1048575), ERROR_NONE);
  EXPECT_NEAR(host::chip().pll(0).ratio, 30.0 + 1040383.0 / 1048575.0, 1e-12);
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 5, 3), ERROR_NONE);
  EXPECT_NEAR(host::chip().pll(0).ratio, 25.0 + 5.0 / 3.0, 1e-12);
}

// ---------------------------------------------------------------- PLL and source selection

// Only SI5351_PLL_A selects PLL A's block; every other value programs PLL B.
struct PllPick {
  const char *name;
  uint8_t pll;
  uint8_t base;
  bool isA;
};
void PrintTo(const PllPick &p, std::ostream *os) { *os << p.name; }

class PllSelection : public HostTest, public ::testing::WithParamInterface<PllPick> {};

TEST_P(PllSelection, ProgramsTheChosenBlockAndMarksThatPllConfigured) {
  const PllPick &p = GetParam();
  initDriver();
  EXPECT_EQ(si5351_setupPLL(static_cast<si5351PLL_t>(p.pll), 36, 0, 1), ERROR_NONE);
  // 36 + 0/1: P1 = 128 * 36 - 512 = 4096, P3 = 1; 24 MHz * 36 = 864 MHz.
  EXPECT_EQ(chipAccesses(),
            block(p.base, {0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}) + kPllReset);
  EXPECT_EQ(record().plla_configured, p.isA ? 1u : 0u);
  EXPECT_EQ(record().plla_freq, p.isA ? 864000000u : 0u);
  EXPECT_EQ(record().pllb_configured, p.isA ? 0u : 1u);
  EXPECT_EQ(record().pllb_freq, p.isA ? 0u : 864000000u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, PllSelection,
                         ::testing::Values(PllPick{"pll_a", SI5351_PLL_A, si5351::kRegPllA, true},
                                           PllPick{"pll_b", SI5351_PLL_B, si5351::kRegPllB, false},
                                           PllPick{"value_2", 2, si5351::kRegPllB, false},
                                           PllPick{"value_255", 255, si5351::kRegPllB, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Multisynth control byte: 0x0F (own Multisynth, 8 mA), +0x10 on output 1
// (inverted), +0x20 for SI5351_PLL_B itself only, +0x40 when num is 0. The
// recorded frequency divides PLL A's for SI5351_PLL_A and PLL B's for any
// other source, so source 2 divides PLL B's frequency with PLL A's byte.
// PLL A runs at 600 MHz, PLL B at 864 MHz; 6 and 6 + 1/4 divide them exactly
// (100 / 144 MHz and 96 / 138.24 MHz).
struct MsControl {
  const char *name;
  uint8_t output;
  uint8_t source;
  uint32_t num, denom;
  uint8_t control;
  uint32_t msFreq;
};
void PrintTo(const MsControl &m, std::ostream *os) { *os << m.name; }

class MultisynthControl : public HostTest, public ::testing::WithParamInterface<MsControl> {};

TEST_P(MultisynthControl, ControlByteAndRecordedFrequency) {
  const MsControl &m = GetParam();
  initDriver();
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 0, 1), ERROR_NONE);
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_B, 36, 0, 1), ERROR_NONE);
  host::chip().clearLog();
  EXPECT_EQ(si5351_setupMultisynth(m.output, static_cast<si5351PLL_t>(m.source), 6, m.num, m.denom),
            ERROR_NONE);
  // 6 + 0/1: P1 256, P3 1. 6 + 1/4: P1 768 + 32 - 512 = 288 (0x120), P2 0, P3 4.
  const std::vector<uint8_t> bytes =
      m.num == 0 ? std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}
                 : std::vector<uint8_t>{0x00, 0x04, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00};
  EXPECT_EQ(chipAccesses(), block(msBlock(m.output), bytes) +
                                std::vector<Access>{W(clkControl(m.output), m.control)});
  const Field freq[] = {&si5351Config_t::ms0_freq, &si5351Config_t::ms1_freq,
                        &si5351Config_t::ms2_freq};
  EXPECT_EQ(record().*freq[m.output], m.msFreq);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultisynthControl,
    ::testing::Values(MsControl{"out0_a_fractional", 0, SI5351_PLL_A, 1, 4, 0x0F, 96000000u},
                      MsControl{"out0_b_integer", 0, SI5351_PLL_B, 0, 1, 0x6F, 144000000u},
                      MsControl{"out0_source2_fractional", 0, 2, 1, 4, 0x0F, 138240000u},
                      MsControl{"out1_a_integer", 1, SI5351_PLL_A, 0, 1, 0x5F, 100000000u},
                      MsControl{"out1_b_fractional", 1, SI5351_PLL_B, 1, 4, 0x3F, 138240000u},
                      MsControl{"out1_b_integer", 1, SI5351_PLL_B, 0, 1, 0x7F, 144000000u},
                      MsControl{"out1_source2_integer", 1, 2, 0, 1, 0x5F, 144000000u},
                      MsControl{"out2_a_integer", 2, SI5351_PLL_A, 0, 1, 0x4F, 100000000u},
                      MsControl{"out2_a_fractional", 2, SI5351_PLL_A, 1, 4, 0x0F, 96000000u},
                      MsControl{"out2_b_integer", 2, SI5351_PLL_B, 0, 1, 0x6F, 144000000u},
                      MsControl{"out2_b_fractional", 2, SI5351_PLL_B, 1, 4, 0x2F, 138240000u}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- R divider

// Read-modify-write of byte +2: bits 3-0 kept, code into bits 6-4, bit 7
// cleared; code n records a divisor of 2^n.
struct RdivCase {
  const char *name;
  uint8_t output;
  uint8_t code;
  uint8_t held, written;
  uint32_t divisor;
};
void PrintTo(const RdivCase &c, std::ostream *os) { *os << c.name; }

class RdivCodes : public HostTest, public ::testing::WithParamInterface<RdivCase> {};

TEST_P(RdivCodes, KeepsTheLowNibbleAndRecordsTheDivisor) {
  const RdivCase &c = GetParam();
  const uint8_t reg = msTop(c.output);
  initDriver();
  host::chip().setReg(reg, c.held);
  EXPECT_EQ(si5351_setupRdiv(c.output, static_cast<si5351RDiv_t>(c.code)), ERROR_NONE);
  EXPECT_EQ(chipAccesses(), (std::vector<Access>{R(reg, c.held), W(reg, c.written)}));
  EXPECT_EQ(host::chip().reg(reg), c.written);
  const Field div[] = {&si5351Config_t::ms0_r_div, &si5351Config_t::ms1_r_div,
                       &si5351Config_t::ms2_r_div};
  for (uint8_t n = 0; n < 3; ++n) {
    EXPECT_EQ(record().*div[n], n == c.output ? c.divisor : 0u) << "output " << unsigned(n);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Codes, RdivCodes,
    ::testing::Values(RdivCase{"out2_code1_keeps_0D", 2, 1, 0x0D, 0x1D, 2},
                      RdivCase{"out2_code1_clears_bit7", 2, 1, 0x8D, 0x1D, 2},
                      RdivCase{"out0_code0", 0, 0, 0x8D, 0x0D, 1},
                      RdivCase{"out1_code3_replaces_old_code", 1, 3, 0x72, 0x32, 8},
                      RdivCase{"out2_code5", 2, 5, 0x00, 0x50, 32},
                      RdivCase{"out0_code6", 0, 6, 0xF5, 0x65, 64},
                      RdivCase{"out1_code7", 1, 7, 0x0A, 0x7A, 128}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------- ratio encoding

struct RatioRow {
  uint32_t a, b, c;
  uint32_t p1, p2, p3;
};

TEST(RatioEncoding, WorkedParameters) {
  // clang-format off
  const RatioRow rows[] = {
      {36, 0, 1, 4096, 0, 1},
      {25, 148373, 1048572, 2706, 117448, 1048572},
      {222, 0, 1, 27904, 0, 1},
      {90, 0xFFFFF, 0xFFFFF, 11136, 0, 0xFFFFF},
      {6, 1, 3, 298, 2, 3},
      {30, 1040383, 1048575, 3454, 1048574, 1048575},  // mended floor
  };
  // clang-format on
  for (const RatioRow &r : rows) {
    const si5351Ratio_t e = si5351_encodeRatio(r.a, r.b, r.c);
    EXPECT_EQ(e.p1, r.p1) << r.a << " " << r.b << "/" << r.c;
    EXPECT_EQ(e.p2, r.p2) << r.a << " " << r.b << "/" << r.c;
    EXPECT_EQ(e.p3, r.p3) << r.a << " " << r.b << "/" << r.c;
    EXPECT_EQ(e.fits, 1u);
  }
}

// Inputs no caller should give: every one yields a defined result that is
// marked as not fitting (UBSan watches the arithmetic).
TEST(RatioEncoding, HostileInputsAreDefinedAndRejected) {
  const uint32_t M = 0xFFFFFFFFu;
  // clang-format off
  const uint32_t rows[][3] = {{0, 0, 1},   {3, 0, 1},          {2052, 0, 1},   {M, 0, 1},
                              {M, M, 1},   {0, 1, 0},          {M, M, 0},      {6, 0, 0x100000},
                              {0, 1, 2},   {6, 0x2000001, 0xFFFFF}, {0x2000004, 0, 1}};
  // clang-format on
  for (const auto &r : rows) {
    EXPECT_EQ(si5351_encodeRatio(r[0], r[1], r[2]).fits, 0u) << r[0] << " " << r[1] << "/" << r[2];
  }
}

TEST(Truncation, WholeUnsignedRangeWithoutUndefinedBehaviour) {
  const double inf = std::numeric_limits<double>::infinity();
  // clang-format off
  const struct {
    double in;
    uint32_t out;
  } rows[] = {
      {0.0, 0u},
      {0.999, 0u},
      {2147483648.0, 0x80000000u},  // 2^31 and above convert as unsigned
      {4294967295.75, 0xFFFFFFFFu},
      {-0.5, 0u},
      {-1.0, 0xFFFFFFFFu},  // wraps as the chip's conversion does
      {-1.5, 0xFFFFFFFFu},
      {4294967296.0, 0u},  // 2^32 itself wraps to 0
      {-4294967296.0, 0u},
      {4294967301.0, 5u},  // 2^32 + 5 wraps
      {-4294967301.0, 0xFFFFFFFBu},            // -(2^32 + 5)
      {9223372036854779904.0, 4096u},          // 2^63 + 4096
      {-9223372036854779904.0, 0xFFFFF000u},
      {4503599627370495.5, 0xFFFFFFFFu},       // 2^52 - 0.5
      {1e300, 0u},                             // a multiple of 2^32
      {-1e300, 0u},
      {inf, 0u},
      {-inf, 0u},
      {std::nan(""), 0u},
  };
  // clang-format on
  for (const auto &r : rows) {
    EXPECT_EQ(si5351_truncToU32(r.in), r.out) << r.in;
  }
}

// ---------------------------------------------------------------- argument tests

struct PllArgs {
  uint8_t mult;
  uint32_t num, denom;
  err_t result;
};
void PrintTo(const PllArgs &p, std::ostream *os) {
  *os << "mult " << unsigned(p.mult) << " num " << p.num << " denom " << p.denom;
}

class PllArguments : public HostTest, public ::testing::WithParamInterface<PllArgs> {};

TEST_P(PllArguments, AcceptedOrRefusedWithNothingWritten) {
  const PllArgs &p = GetParam();
  initDriver();
  EXPECT_EQ(si5351_setupPLL(SI5351_PLL_A, p.mult, p.num, p.denom), p.result);
  // Accepted: eight block bytes and the reset. Refused: not even a probe.
  EXPECT_EQ(host::chip().log().size(), p.result == ERROR_NONE ? 18u : 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Example8, PllArguments,
    ::testing::Values(PllArgs{15, 0, 1, ERROR_NONE}, PllArgs{90, 0, 1, ERROR_NONE},
                      PllArgs{14, 0, 1, ERROR_INVALIDPARAMETER},
                      PllArgs{91, 0, 1, ERROR_INVALIDPARAMETER},
                      PllArgs{0, 0, 1, ERROR_INVALIDPARAMETER},
                      PllArgs{255, 0, 1, ERROR_INVALIDPARAMETER},
                      PllArgs{25, 0xFFFFF, 0xFFFFF, ERROR_NONE},
                      PllArgs{25, 0x100000, 0xFFFFF, ERROR_INVALIDPARAMETER},
                      PllArgs{25, 0, 0, ERROR_INVALIDPARAMETER},
                      PllArgs{25, 0, 0x100000, ERROR_INVALIDPARAMETER}));
// clang-format on

// Multisynth ratios the chip cannot hold (the mend) and outputs above 2.
struct MsArgs {
  const char *name;
  uint8_t output;
  uint32_t div, num, denom;
  err_t result;
};
void PrintTo(const MsArgs &m, std::ostream *os) { *os << m.name; }

class MultisynthArguments : public HostTest, public ::testing::WithParamInterface<MsArgs> {};

TEST_P(MultisynthArguments, RefusedWithNothingWrittenOrAccepted) {
  const MsArgs &m = GetParam();
  initDriver();
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 0, 1), ERROR_NONE);
  host::chip().clearLog();
  const uint32_t before = record().ms0_freq;
  EXPECT_EQ(si5351_setupMultisynth(m.output, SI5351_PLL_A, m.div, m.num, m.denom), m.result);
  if (m.result == ERROR_NONE) {
    EXPECT_EQ(attemptedRegisters().size(), 9u);
  } else {
    EXPECT_TRUE(host::chip().log().empty());
    EXPECT_EQ(record().ms0_freq, before);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Refusals, MultisynthArguments,
    ::testing::Values(MsArgs{"output_3", 3, 6, 0, 1, ERROR_INVALIDPARAMETER},
                      MsArgs{"denom_0", 0, 6, 0, 0, ERROR_INVALIDPARAMETER},
                      MsArgs{"denom_0_fractional", 0, 6, 1, 0, ERROR_INVALIDPARAMETER},
                      MsArgs{"p1_negative_div_3", 0, 3, 0, 1, ERROR_INVALIDPARAMETER},
                      MsArgs{"p1_over_18_bits_div_2052", 0, 2052, 0, 1, ERROR_INVALIDPARAMETER},
                      MsArgs{"p1_largest_div_2051", 0, 2051, 0, 1, ERROR_NONE},
                      MsArgs{"p1_wraps_to_0_div_2p25_plus_4", 0, 0x2000004, 0, 1,
                             ERROR_INVALIDPARAMETER},
                      MsArgs{"p2_negative_num_wraps", 0, 6, 0x2000001, 0xFFFFF,
                             ERROR_INVALIDPARAMETER},
                      MsArgs{"p3_over_20_bits", 0, 6, 0, 0x100000, ERROR_INVALIDPARAMETER},
                      MsArgs{"fractional_ok", 0, 6, 1, 3, ERROR_NONE}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(HostTest, RdivRefusesOutputAbove2WithNothingReadOrWritten) {
  initDriver();
  EXPECT_EQ(si5351_setupRdiv(3, SI5351_R_DIV_2), ERROR_INVALIDPARAMETER);
  EXPECT_TRUE(host::chip().log().empty());
}

// Example 9: before si5351_Init only the R divider and raw transfers work.
TEST_F(HostTest, BeforeInitOnlyRdivWorks) {
  EXPECT_EQ(si5351_setupPLL(SI5351_PLL_A, 0, 0x100000, 0), ERROR_DEVICENOTINITIALISED);
  EXPECT_EQ(si5351_setupMultisynth(7, SI5351_PLL_A, 6, 0, 1), ERROR_DEVICENOTINITIALISED);
  EXPECT_EQ(si5351_enableOutputs(1), ERROR_DEVICENOTINITIALISED);
  EXPECT_TRUE(host::chip().log().empty());
  EXPECT_EQ(si5351_setupRdiv(3, SI5351_R_DIV_2), ERROR_INVALIDPARAMETER);
  EXPECT_TRUE(host::chip().log().empty());
  EXPECT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_2), ERROR_NONE);
  EXPECT_EQ(chipAccesses(), (std::vector<Access>{R(msTop(0), 0x00), W(msTop(0), 0x10)}));
  EXPECT_EQ(record().ms0_r_div, 2u);
}

TEST_F(HostTest, InitWritesDisablePowerDownAndLoadAndSetsDefaults) {
  EXPECT_EQ(si5351_Init(), ERROR_NONE);
  std::vector<Access> expected = {W(si5351::kRegOutputEnable, 0xFF)};
  for (uint8_t n = 0; n < si5351::kClockCount; ++n) {
    expected.push_back(W(clkControl(n), 0x80));
  }
  expected.push_back(W(si5351::kRegCrystalLoad, 0xC0));
  EXPECT_EQ(chipAccesses(), expected);
  EXPECT_EQ(record().initialised, 1u);
  EXPECT_EQ(record().crystalFreq, SI5351_CRYSTAL_FREQ_24MHZ);
  EXPECT_EQ(record().crystalLoad, SI5351_CRYSTAL_LOAD_10PF);
  EXPECT_EQ(record().crystalPPM, 30u);
}

// Re-running si5351_Init brings the recorded frequencies back to 0.
TEST_F(HostTest, InitAgainClearsTheRecord) {
  initDriver();
  msExample3();
  ASSERT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_2), ERROR_NONE);
  ASSERT_EQ(si5351_Init(), ERROR_NONE);
  EXPECT_EQ(record().plla_freq, 0u);
  EXPECT_EQ(record().plla_configured, 0u);
  EXPECT_EQ(record().ms0_freq, 0u);
  EXPECT_EQ(record().ms0_r_div, 0u);
  EXPECT_EQ(record().initialised, 1u);
}

// ---------------------------------------------------------------- bus failures

// The register numbers si5351_Init writes, in order.
std::vector<uint8_t> initRegisters() {
  std::vector<uint8_t> out = {si5351::kRegOutputEnable};
  for (uint8_t n = 0; n < si5351::kClockCount; ++n) {
    out.push_back(clkControl(n));
  }
  out.push_back(si5351::kRegCrystalLoad);
  return out;
}

// `count` consecutive registers from `first`.
std::vector<uint8_t> run(uint8_t first, uint8_t count) {
  std::vector<uint8_t> out;
  for (uint8_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(first + i));
  }
  return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One operation on a chip that fails one of its transfers: the code it
// reports, the registers it attempted (acknowledged or not), and what the
// record, the chip and the call log hold afterwards.
struct BusFailure {
  const char *name;
  bool initialised;                         // si5351_Init on a healthy chip first
  std::function<void()> before;             // earlier programming the case starts from
  std::function<sim::Si5351Fault()> fault;  // set once `before` is done
  std::function<err_t()> op;
  err_t result;
  std::vector<uint8_t> attempted;
  std::function<void()> after;
};
void PrintTo(const BusFailure &f, std::ostream *os) { *os << f.name; }

class DriverBusFailure : public HostTest, public ::testing::WithParamInterface<BusFailure> {};

TEST_P(DriverBusFailure, ReportsTheCodeAndStopsOrGoesOnAsDefined) {
  const BusFailure &f = GetParam();
  if (f.initialised) {
    initDriver();
  }
  f.before();
  host::chip().clearLog();
  host::clearCalls();
  host::chip().setFault(f.fault());
  EXPECT_EQ(f.op(), f.result);
  EXPECT_EQ(attemptedRegisters(), f.attempted);
  f.after();
}

// clang-format off
const BusFailure kBusFailures[] = {
    // Example 11: the chip stops acknowledging at the third write (CLK1's
    // control byte); the record holds its defaults, not initialised.
    {"init_stops_at_the_first_failing_write", false, [] {},
     [] { return fault(Kind::NackFrom, 3); }, [] { return si5351_Init(); }, ERROR_I2C_NOACK,
     {si5351::kRegOutputEnable, clkControl(0), clkControl(1)},
     [] {
       EXPECT_EQ(chipAccesses(),
                 (std::vector<Access>{W(si5351::kRegOutputEnable, 0xFF), W(clkControl(0), 0x80)}));
       EXPECT_EQ(record().initialised, 0u);
       EXPECT_EQ(record().crystalFreq, SI5351_CRYSTAL_FREQ_24MHZ);
       EXPECT_EQ(record().crystalLoad, SI5351_CRYSTAL_LOAD_10PF);
       EXPECT_EQ(record().crystalPPM, 30u);
       EXPECT_EQ(si5351_enableOutputs(1), ERROR_DEVICENOTINITIALISED);
     }},
    // Example 12: the fifth block write of a PLL fails; the earlier record stays.
    {"pll_stops_at_a_failing_block_write", true,
     [] { ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 36, 0, 1), ERROR_NONE); },
     [] { return fault(Kind::NackReg, 0, si5351::kRegPllA + 4); },
     [] { return si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572); }, ERROR_I2C_NOACK,
     run(si5351::kRegPllA, 5) + std::vector<uint8_t>{si5351::kRegPllA + 4, si5351::kRegPllA + 4},
     [] { EXPECT_EQ(record().plla_freq, 864000000u); }},
    {"pll_reset_write_failure_leaves_the_record", true, [] {},
     [] { return fault(Kind::NackReg, 0, si5351::kRegPllReset); },
     [] { return si5351_setupPLL(SI5351_PLL_B, 36, 0, 1); }, ERROR_I2C_NOACK,
     run(si5351::kRegPllB, si5351::kBlockSize) +
         std::vector<uint8_t>{si5351::kRegPllReset, si5351::kRegPllReset, si5351::kRegPllReset},
     [] {
       EXPECT_EQ(record().pllb_freq, 0u);
       EXPECT_EQ(record().pllb_configured, 0u);
     }},
    // Example 13 with the mend: a failing block write is reported, and every
    // other write and the bookkeeping still happen.
    {"multisynth_reports_a_block_write_failure_after_all_writes", true, pllExample2,
     [] { return fault(Kind::NackReg, 0, msBlock(0) + 3); },
     [] { return si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1); }, ERROR_I2C_NOACK,
     run(msBlock(0), 4) + std::vector<uint8_t>{msBlock(0) + 3, msBlock(0) + 3} +
         run(msBlock(0) + 4, 4) + std::vector<uint8_t>{clkControl(0)},
     [] {
       EXPECT_EQ(host::chip().reg(clkControl(0)), 0x4F);
       EXPECT_EQ(record().ms0_freq, 2718000u);
     }},
    {"multisynth_reports_a_failing_control_byte", true, pllExample2,
     [] { return fault(Kind::NackReg, 0, clkControl(1)); },
     [] { return si5351_setupMultisynth(1, SI5351_PLL_A, 222, 0, 1); }, ERROR_I2C_NOACK,
     run(msBlock(1), si5351::kBlockSize) +
         std::vector<uint8_t>{clkControl(1), clkControl(1), clkControl(1)},
     [] {
       EXPECT_EQ(chipAccesses(), block(msBlock(1), kMs222));
       EXPECT_EQ(record().ms1_freq, 2718000u);
     }},
    // The R-divider mend: a read that fails on all three attempts is
    // reported, and with no Multisynth programmed for the output there is
    // nothing known to keep, so nothing is written back.
    {"rdiv_failed_read_without_programmed_multisynth_writes_nothing", true,
     [] { host::chip().setReg(msTop(0), 0x03); },
     [] { return fault(Kind::NackReg, 0, msTop(0)); },
     [] { return si5351_setupRdiv(0, SI5351_R_DIV_4); }, ERROR_I2C_NOACK,
     {msTop(0), msTop(0), msTop(0)},
     [] {
       EXPECT_EQ(host::callsOf(host::Call::I2cMemRead).size(), 3u);
       EXPECT_TRUE(host::callsOf(host::Call::I2cMemWrite).empty());
       EXPECT_EQ(host::chip().reg(msTop(0)), 0x03);
       EXPECT_EQ(record().ms0_r_div, 4u);
     }},
    // The chip falls silent at the write-back: its first attempt is NACKed,
    // the other two find no chip; the first attempt's code is reported.
    {"rdiv_failed_write_is_reported", true, [] {},
     [] { return fault(Kind::NackFrom, host::chip().dataTransfers() + 2); },
     [] { return si5351_setupRdiv(1, SI5351_R_DIV_2); }, ERROR_I2C_NOACK, {msTop(1), msTop(1)},
     [] {
       EXPECT_EQ(host::callsOf(host::Call::I2cMemWrite).size(), 1u);
       EXPECT_EQ(host::callsOf(host::Call::I2cIsDeviceReady).size(), 1u + 1u + 2u * 3u);
       EXPECT_EQ(host::chip().reg(msTop(1)), 0x00);
     }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Faults, DriverBusFailure, ::testing::ValuesIn(kBusFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// si5351_Init failing at its first or last write: the record holds its
// defaults (also after earlier programming) and the driver stays
// uninitialised.
struct InitFailure {
  const char *name;
  uint8_t reg;
  bool programmedBefore;
  std::vector<uint8_t> attempted;
};
void PrintTo(const InitFailure &f, std::ostream *os) { *os << f.name; }

class InitFailures : public HostTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailures, StopAtTheFailingWriteWithTheRecordAtItsDefaults) {
  const InitFailure &f = GetParam();
  if (f.programmedBefore) {
    initDriver();
    msExample3();
    pllExample6();
    ASSERT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_2), ERROR_NONE);
    ASSERT_NE(record().plla_freq, 0u);
    ASSERT_NE(record().pllb_freq, 0u);
    host::chip().clearLog();
  }
  host::chip().setFault(fault(Kind::NackReg, 0, f.reg));
  EXPECT_NE(si5351_Init(), ERROR_NONE);
  EXPECT_EQ(attemptedRegisters(), f.attempted);
  std::vector<Access> made;  // all but the three attempts of the failing write
  for (size_t i = 0; i + 3 < f.attempted.size(); ++i) {
    made.push_back(W(f.attempted[i], f.attempted[i] == si5351::kRegOutputEnable ? 0xFF : 0x80));
  }
  EXPECT_EQ(chipAccesses(), made);

  const si5351Config_t &c = record();
  EXPECT_EQ(c.initialised, 0u);
  EXPECT_EQ(c.crystalFreq, SI5351_CRYSTAL_FREQ_24MHZ);
  EXPECT_EQ(c.crystalLoad, SI5351_CRYSTAL_LOAD_10PF);
  EXPECT_EQ(c.crystalPPM, 30u);
  EXPECT_EQ(c.plla_configured, 0u);
  EXPECT_EQ(c.pllb_configured, 0u);
  for (Field field :
       {&si5351Config_t::plla_freq, &si5351Config_t::pllb_freq, &si5351Config_t::ms0_freq,
        &si5351Config_t::ms1_freq, &si5351Config_t::ms2_freq, &si5351Config_t::ms0_r_div,
        &si5351Config_t::ms1_r_div, &si5351Config_t::ms2_r_div}) {
    EXPECT_EQ(c.*field, 0u);
  }
  EXPECT_EQ(si5351_setupPLL(SI5351_PLL_A, 36, 0, 1), ERROR_DEVICENOTINITIALISED);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writes, InitFailures,
    ::testing::Values(InitFailure{"first_write_reg_3", si5351::kRegOutputEnable, false,
                                  {si5351::kRegOutputEnable, si5351::kRegOutputEnable,
                                   si5351::kRegOutputEnable}},
                      InitFailure{"last_write_reg_183", si5351::kRegCrystalLoad, false,
                                  initRegisters() + std::vector<uint8_t>{si5351::kRegCrystalLoad,
                                                                         si5351::kRegCrystalLoad}},
                      InitFailure{"reg_3_after_programming", si5351::kRegOutputEnable, true,
                                  {si5351::kRegOutputEnable, si5351::kRegOutputEnable,
                                   si5351::kRegOutputEnable}},
                      InitFailure{"reg_183_after_programming", si5351::kRegCrystalLoad, true,
                                  initRegisters() + std::vector<uint8_t>{si5351::kRegCrystalLoad,
                                                                         si5351::kRegCrystalLoad}}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// A failed write of register 3 is reported by si5351_enableOutputs.
struct EnableFailure {
  const char *name;
  sim::Si5351Fault fault;
  uint8_t enabled;
};
void PrintTo(const EnableFailure &f, std::ostream *os) { *os << f.name; }

class EnableFailures : public HostTest, public ::testing::WithParamInterface<EnableFailure> {};

TEST_P(EnableFailures, ReportTheFailedWrite) {
  const EnableFailure &f = GetParam();
  initDriver();
  host::chip().setFault(f.fault);
  EXPECT_NE(si5351_enableOutputs(f.enabled), ERROR_NONE);
  EXPECT_TRUE(chipAccesses().empty());
  EXPECT_EQ(host::chip().reg(si5351::kRegOutputEnable), 0xFF);  // as si5351_Init left it
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, EnableFailures,
    ::testing::Values(EnableFailure{"nack_enable",
                                    fault(Kind::NackReg, 0, si5351::kRegOutputEnable), 1},
                      EnableFailure{"nack_disable",
                                    fault(Kind::NackReg, 0, si5351::kRegOutputEnable), 0},
                      EnableFailure{"absent_chip", fault(Kind::Absent), 1}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// Promises of the driver and the planner that the firmware's own paths do
// not take (a null pointer, a mixed failure, an odd quotient in the low
// range), each against its stated result.
struct Promise {
  const char *name;
  std::function<void()> check;
};
void PrintTo(const Promise &p, std::ostream *os) { *os << p.name; }
class PlatformPromise : public HostTest, public ::testing::WithParamInterface<Promise> {};
TEST_P(PlatformPromise, Holds) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Table, PlatformPromise,
                         ::testing::Values(
                             // No byte to store into: refused before the bus, the caller told.
                             Promise{"read8_null_pointer",
                                     [] {
                                       EXPECT_EQ(si5351_read8(3, nullptr), ERROR_INVALIDPARAMETER);
                                       EXPECT_TRUE(host::calls().empty());
                                       EXPECT_TRUE(host::chip().log().empty());
                                     }},
                             // A NACK, then time-outs on the later attempts: the first
                             // attempt's code is reported, the one a single attempt gives.
                             Promise{"read8_nack_then_time_outs",
                                     [] {
                                       host::chip().setFault(fault(Kind::NackReg, 0, 9));
                                       host::chip().setTransferListener(
                                           [](const Si5351Transfer &t) {
                                             if (t.kind == Si5351Transfer::Kind::Read || !t.acked) {
                                               host::setI2cStalled(false, true);
                                             }
                                           });
                                       uint8_t v = 0x5A;
                                       EXPECT_EQ(si5351_read8(9, &v), ERROR_I2C_NOACK);
                                       // Both later attempts ran into their 100 ms time-out.
                                       size_t timedOut = 0;
                                       for (const host::Event &e :
                                            host::callsOf(host::Call::I2cMemRead)) {
                                         timedOut += e.status == HAL_TIMEOUT ? 1u : 0u;
                                       }
                                       EXPECT_EQ(timedOut, 2u);
                                       EXPECT_EQ(v, 0x5A);
                                       host::chip().setTransferListener(nullptr);
                                       host::setI2cStalled(false, false);
                                     }},
                             // 100001 Hz: 2f = 200002 Hz lies in the low range, r = 2; the
                             // quotient 600 MHz / 400004 Hz = 1499.99 truncates to the odd 1499,
                             // raised to the even 1500, the smallest even ratio that puts the
                             // PLL at 600 MHz or more (1498 x 400004 Hz is 599.2 MHz).
                             Promise{"low_range_odd_quotient",
                                     [] {
                                       const si5351Plan_t p = CalcPlan(100001);
                                       ASSERT_EQ(p.valid, 1u);
                                       EXPECT_EQ(p.r, 2);
                                       uint32_t d = 2;
                                       while (uint64_t{d} * 2u * 2u * 100001u < 600000000u) d += 2;
                                       EXPECT_EQ(p.d, d);
                                       EXPECT_EQ(p.d, 1500u);
                                     }}),
                         [](const auto &info) { return std::string(info.param.name); });

// A transfer NACKed every time: three attempts, each after its own probe,
// then the failure; the caller's byte is left alone.
TEST_F(HostTest, RawTransferFailureIsAttemptedThreeTimes) {
  host::chip().setFault(fault(Kind::NackReg, 0, 9));
  uint8_t v = 0x5A;
  EXPECT_EQ(si5351_write8(9, 1), ERROR_I2C_NOACK);
  EXPECT_EQ(si5351_read8(9, &v), ERROR_I2C_NOACK);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(host::callsOf(host::Call::I2cMemWrite).size(), 3u);
  EXPECT_EQ(host::callsOf(host::Call::I2cMemRead).size(), 3u);
  EXPECT_EQ(attemptedRegisters(), (std::vector<uint8_t>{9, 9, 9, 9, 9, 9}));
  const auto &log = host::chip().log();
  ASSERT_EQ(log.size(), 12u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].kind == Si5351Transfer::Kind::Probe, i % 2 == 0) << "transaction " << i;
  }
}

TEST_F(HostTest, EveryTransferIsOneProbeThenOneSingleByteTransaction) {
  host::chip().setReg(0x42, 0x99);
  uint8_t v = 0;
  EXPECT_EQ(si5351_write8(0x41, 0x77), ERROR_NONE);
  EXPECT_EQ(si5351_read8(0x42, &v), ERROR_NONE);
  EXPECT_EQ(v, 0x99);
  const auto &log = host::chip().log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, Si5351Transfer::Kind::Probe);
  EXPECT_EQ(log[1].kind, Si5351Transfer::Kind::Write);
  EXPECT_EQ(log[2].kind, Si5351Transfer::Kind::Probe);
  EXPECT_EQ(log[3].kind, Si5351Transfer::Kind::Read);
  for (const host::Event &e : host::calls()) {
    EXPECT_EQ(e.device, 0xC0);
    EXPECT_EQ(e.timeout, 100u);
    if (e.call == host::Call::I2cIsDeviceReady) {
      EXPECT_EQ(e.arg, 3u);  // trials
    } else {
      EXPECT_EQ(e.size, 1u);
    }
  }
}

// ---------------------------------------------------------------- persistent faults

// A fault that stays: the transfer is attempted exactly three times, each
// attempt after its own bounded probe (three calls of three address trials
// while the chip does not answer), and then reports the code a single
// attempt gives. It never takes longer than the bound the header computes
// from the HAL time-outs.
struct ProbeCase {
  const char *name;
  std::function<void()> arrange;
  err_t result;
  uint32_t probeCalls;
  uint32_t transferCalls;
  uint64_t minMs;  // virtual time the waits must at least have taken
};
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class BoundedProbe : public HostTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(BoundedProbe, GivesUpWithACodeAfterThreeAttempts) {
  const ProbeCase &c = GetParam();
  c.arrange();
  const uint64_t t0 = host::nowNs();
  EXPECT_EQ(si5351_write8(si5351::kRegOutputEnable, 0x00), c.result);
  EXPECT_EQ(host::callsOf(host::Call::I2cIsDeviceReady).size(), c.probeCalls);
  EXPECT_EQ(host::callsOf(host::Call::I2cMemWrite).size(), c.transferCalls);
  const uint64_t took = host::nowNs() - t0;
  EXPECT_GE(took, c.minMs * 1000000u);
  EXPECT_LE(took, uint64_t{SI5351_TRANSFER_MAX_MS} * 1000000u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BoundedProbe,
    ::testing::Values(
        ProbeCase{"absent_chip", [] { host::chip().setFault(fault(Kind::Absent)); },
                  ERROR_I2C_DEVICENOTFOUND, 9, 0, 0},
        // Nine probe calls, each waiting out its 100 ms time-out (101 ticks).
        ProbeCase{"probe_times_out", [] { host::setI2cStalled(true, false); }, ERROR_I2C_TIMEOUT,
                  9, 0, 9 * 101},
        ProbeCase{"handle_busy", [] { hi2c2.State = HAL_I2C_STATE_BUSY; }, ERROR_I2C_NOACK, 9, 0,
                  0},
        ProbeCase{"transfer_times_out", [] { host::setI2cStalled(false, true); },
                  ERROR_I2C_TIMEOUT, 3, 3, 3 * 101},
        ProbeCase{"transfer_nacked", [] { host::chip().setFault(fault(Kind::NackReg, 0, si5351::kRegOutputEnable)); },
                  ERROR_I2C_NOACK, 3, 3, 0},
        // NACKed, then no chip: the first attempt's code.
        ProbeCase{"nacked_then_silent", [] { host::chip().setFault(fault(Kind::NackFrom, 1)); },
                  ERROR_I2C_NOACK, 1 + 2 * 3, 1, 0},
        ProbeCase{"healthy", [] {}, ERROR_NONE, 1, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// Each probe call is three address-only trials on the bus; three attempts
// make 27 of them and no data transfer.
TEST_F(HostTest, AbsentChipSeesTwentySevenAddressOnlyProbes) {
  host::chip().setFault(fault(Kind::Absent));
  uint8_t v = 0;
  EXPECT_EQ(si5351_read8(msTop(0), &v), ERROR_I2C_DEVICENOTFOUND);
  EXPECT_EQ(probeCount(), 27u);
  EXPECT_TRUE(attemptedRegisters().empty());
}

// ---------------------------------------------------------------- traffic without faults

// Without a fault every register costs one probe and one transaction and
// nothing else: a probe is START, address, STOP (11 bit times); a write
// START, address, register, data, STOP (29); a read START, address,
// register, repeated START, address, data, STOP (39). So a PLL or a
// Multisynth is nine probes and nine writes, and each operation lasts
// exactly the bus time of its transactions: no extra attempt, no wait.
struct TrafficCase {
  const char *name;
  std::function<void()> before;
  std::function<err_t()> op;
  uint32_t writes;
  uint32_t reads;
};
void PrintTo(const TrafficCase &c, std::ostream *os) { *os << c.name; }

class FaultFreeTraffic : public HostTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(FaultFreeTraffic, OneProbeAndOneTransactionPerRegister) {
  const TrafficCase &c = GetParam();
  c.before();
  host::chip().clearLog();
  host::clearCalls();
  const uint64_t t0 = host::nowNs();
  EXPECT_EQ(c.op(), ERROR_NONE);
  const uint64_t took = host::nowNs() - t0;

  const auto &log = host::chip().log();
  ASSERT_EQ(log.size(), 2u * (c.writes + c.reads));
  uint32_t writes = 0, reads = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(log[i].acked);
    EXPECT_EQ(log[i].kind == Si5351Transfer::Kind::Probe, i % 2 == 0);
    writes += log[i].kind == Si5351Transfer::Kind::Write ? 1u : 0u;
    reads += log[i].kind == Si5351Transfer::Kind::Read ? 1u : 0u;
  }
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(reads, c.reads);
  EXPECT_EQ(host::callsOf(host::Call::I2cIsDeviceReady).size(), c.writes + c.reads);
  EXPECT_EQ(took, ((11u + 29u) * c.writes + (11u + 39u) * c.reads) * host::I2C_BIT_NS);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FaultFreeTraffic,
    ::testing::Values(TrafficCase{"init", [] {}, [] { return si5351_Init(); }, 10, 0},
                      TrafficCase{"pll", [] { ASSERT_EQ(si5351_Init(), ERROR_NONE); },
                                  [] { return si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572); },
                                  9, 0},
                      TrafficCase{"multisynth",
                                  [] {
                                    ASSERT_EQ(si5351_Init(), ERROR_NONE);
                                    pllExample2();
                                  },
                                  [] { return si5351_setupMultisynth(1, SI5351_PLL_A, 222, 0, 1); },
                                  9, 0},
                      TrafficCase{"rdiv", [] { ASSERT_EQ(si5351_Init(), ERROR_NONE); },
                                  [] { return si5351_setupRdiv(0, SI5351_R_DIV_2); }, 1, 1},
                      TrafficCase{"enable", [] { ASSERT_EQ(si5351_Init(), ERROR_NONE); },
                                  [] { return si5351_enableOutputs(0xFF); }, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one fault, mended

// Start-up as the application runs it, for 1359000 Hz (the plan's worked
// values: PLL A 25 + 148373/1048572, Multisynth 222, R 2), then the enable.
// Its 51 register transfers: 10 of si5351_Init, 9 per PLL and Multisynth, 2
// per R divider, 1 enable.
constexpr uint32_t kStartUpTransfers = 10 + 9 + 9 + 2 + 9 + 2 + 9 + 1;

std::vector<err_t> startUpSequence() {
  return {si5351_Init(),
          si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572),
          si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1),
          si5351_setupRdiv(0, SI5351_R_DIV_2),
          si5351_setupMultisynth(1, SI5351_PLL_A, 222, 0, 1),
          si5351_setupRdiv(1, SI5351_R_DIV_2),
          si5351_setupPLL(SI5351_PLL_A, 25, 148373, 1048572),
          si5351_enableOutputs(0xFF)};
}

// What the sequence must leave, from the worked examples and the chip's
// decoding: both outputs on at 1359000.0032 Hz, CLK1 inverted.
void expectStartedAt1359kHz() {
  const sim::ClockOutput clk0 = host::chip().clock(0);
  const sim::ClockOutput clk1 = host::chip().clock(1);
  EXPECT_TRUE(clk0.running);
  EXPECT_TRUE(clk1.running);
  EXPECT_NEAR(clk0.hz, 1359000.0032, 0.0001);
  EXPECT_NEAR(clk1.hz, 1359000.0032, 0.0001);
  EXPECT_FALSE(clk0.inverted);
  EXPECT_TRUE(clk1.inverted);
  EXPECT_EQ(clk0.rDiv, 2u);
  EXPECT_EQ(clk1.rDiv, 2u);
  const si5351Config_t &c = record();
  EXPECT_EQ(c.initialised, 1u);
  EXPECT_EQ(c.plla_configured, 1u);
  EXPECT_EQ(c.plla_freq, 603396032u);
  EXPECT_EQ(c.ms0_freq, 2718000u);
  EXPECT_EQ(c.ms1_freq, 2718000u);
  EXPECT_EQ(c.ms0_r_div, 2u);
  EXPECT_EQ(c.ms1_r_div, 2u);
}

class OneFaultMended : public HostTest, public ::testing::WithParamInterface<OneFault> {};

// Every transfer of start-up struck once: every operation still succeeds,
// the outputs come out as without the fault, and the chip ends with the
// very register file of the fault-free run (checked above on its own).
TEST_P(OneFaultMended, EveryStartUpTransferStruckOnce) {
  const std::vector<err_t> ok(8, ERROR_NONE);
  EXPECT_EQ(startUpSequence(), ok);
  ASSERT_EQ(host::chip().dataTransfers(), kStartUpTransfers);
  expectStartedAt1359kHz();
  const auto healthy = host::chip().registers();
  const uint64_t healthyNs = host::nowNs();

  for (uint32_t n = 1; n <= kStartUpTransfers; ++n) {
    SCOPED_TRACE(testing::Message() << "transfer " << n);
    bringUp();
    strikeOnce(GetParam(), n);
    const uint32_t faults = si5351_getFaultCount();
    EXPECT_EQ(startUpSequence(), ok);
    expectStartedAt1359kHz();
    EXPECT_EQ(host::chip().registers(), healthy);
    // Mended by the retry: no fault counted, the chip is not out of step.
    EXPECT_EQ(si5351_getFaultCount(), faults);
    // The fault did strike, once; it cost a few bus transactions or one
    // time-out.
    expectStruckOnce(GetParam());
    EXPECT_GT(host::nowNs(), healthyNs);
    const uint64_t limit = GetParam() == OneFault::TransferTimesOut ? 102u : 2u;
    EXPECT_LE(host::nowNs() - healthyNs, limit * 1000000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneFaultMended,
                         ::testing::Values(OneFault::NackRegisterByte, OneFault::TransferTimesOut,
                                           OneFault::ChipAwayForAProbe),
                         [](const auto &info) { return std::string(name(info.param)); });

// ---------------------------------------------------------------- R divider without a read

// The chip NACKs the R-divider read on each of its three attempts (at the
// register number, so the model logs them as unacknowledged writes of it),
// and is back for the write-back: the fault ends at the third failure.
void unreadableForThreeReads(uint8_t reg) {
  host::chip().setFault(fault(Kind::NackReg, 0, reg));
  auto failed = std::make_shared<int>(0);
  host::chip().setTransferListener([failed, reg](const Si5351Transfer &t) {
    if (t.kind != Si5351Transfer::Kind::Probe && t.reg == reg && !t.acked && ++*failed == 3) {
      host::chip().setFault(sim::Si5351Fault{});
    }
  });
}

// After a Multisynth programming, byte +2 holds only P1 bits 17-16, which
// the driver just wrote: with the read failing it writes those bits with the
// new code, the byte a good read would have given. Integer ratio 1000 has
// P1 127488 (0x1F200), so bits 17-16 are 01; ratio 222 has P1 27904, 00.
struct BlindRdiv {
  const char *name;
  uint8_t output;
  uint32_t div;
  uint8_t code;
  uint8_t written;
};
void PrintTo(const BlindRdiv &c, std::ostream *os) { *os << c.name; }

class RdivWithoutRead : public HostTest, public ::testing::WithParamInterface<BlindRdiv> {};

TEST_P(RdivWithoutRead, WritesTheKnownP1BitsWithTheNewCode) {
  const BlindRdiv &c = GetParam();
  initDriver();
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 0, 1), ERROR_NONE);  // 600 MHz
  ASSERT_EQ(si5351_setupMultisynth(c.output, SI5351_PLL_A, c.div, 0, 1), ERROR_NONE);
  const uint8_t reg = static_cast<uint8_t>(44 + 8 * c.output);
  host::chip().clearLog();
  unreadableForThreeReads(reg);
  EXPECT_EQ(si5351_setupRdiv(c.output, static_cast<si5351RDiv_t>(c.code)), ERROR_NONE);
  EXPECT_EQ(attemptedRegisters(), (std::vector<uint8_t>{reg, reg, reg, reg}));
  EXPECT_EQ(chipAccesses(), (std::vector<Access>{W(reg, c.written)}));
  const sim::MultisynthState ms = host::chip().multisynth(c.output);
  EXPECT_EQ(ms.ratio, static_cast<double>(c.div));
  EXPECT_EQ(ms.rCode, c.code);
  EXPECT_FALSE(ms.divBy4);
  host::chip().setTransferListener(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RdivWithoutRead,
    ::testing::Values(BlindRdiv{"out0_ratio222_r2", 0, 222, SI5351_R_DIV_2, 0x10},
                      BlindRdiv{"out1_ratio1000_r2", 1, 1000, SI5351_R_DIV_2, 0x11},
                      BlindRdiv{"out2_ratio1000_r128", 2, 1000, SI5351_R_DIV_128, 0x71}),
    [](const auto &info) { return std::string(info.param.name); });

// The start-up case of the bus measurements: without the mend the failed
// read left R at 1 and CLK0 at twice the frequency (2718000 Hz).
TEST_F(HostTest, RdivWithoutReadKeepsCLK0AtThePlannedFrequency) {
  initDriver();
  pllExample2();
  ASSERT_EQ(si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1), ERROR_NONE);
  ASSERT_EQ(si5351_enableOutputs(1), ERROR_NONE);
  unreadableForThreeReads(44);
  EXPECT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_2), ERROR_NONE);
  EXPECT_NEAR(host::chip().clock(0).hz, 1359000.0032, 0.0001);
  host::chip().setTransferListener(nullptr);
}

// What the R divider keeps of byte +2 when the read went through: the bits
// the Multisynth programming just wrote, whatever the read says (a read
// that disagrees was corrupted on the way and counts as a fault); without
// such a programming since si5351_Init, the bits read.
struct RdivRead {
  const char *name;
  bool programmed;    // si5351_setupMultisynth(0, ..., 222, 0, 1) just before
  uint8_t chipHolds;  // byte 44 as the read returns it
  uint8_t written;    // byte 44 written for R code 2 (divide by 4)
  uint32_t faults;    // faults the driver counts
};
void PrintTo(const RdivRead &r, std::ostream *os) { *os << r.name; }
class RdivAfterRead : public HostTest, public ::testing::WithParamInterface<RdivRead> {};

TEST_P(RdivAfterRead, KeepsTheKnownBits) {
  const RdivRead &c = GetParam();
  initDriver();
  pllExample2();
  if (c.programmed) {
    ASSERT_EQ(si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1), ERROR_NONE);
  }
  host::chip().setReg(44, c.chipHolds);
  host::chip().clearLog();
  const uint32_t before = si5351_getFaultCount();
  EXPECT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_4), ERROR_NONE);
  EXPECT_EQ(chipAccesses(), (std::vector<Access>{R(44, c.chipHolds), W(44, c.written)}));
  EXPECT_EQ(si5351_getFaultCount() - before, c.faults);
}

// Ratio 222: P1 27904 = 0x6D00, bits 17-16 are 0, divide-by-4 0.
INSTANTIATE_TEST_SUITE_P(Reads, RdivAfterRead,
                         ::testing::Values(RdivRead{"agrees", true, 0x00, 0x20, 0},
                                           RdivRead{"agrees_but_r_bits", true, 0x70, 0x20, 0},
                                           RdivRead{"divby4_bits_flipped", true, 0x0C, 0x20, 1},
                                           RdivRead{"p1_bit16_flipped", true, 0x01, 0x20, 1},
                                           RdivRead{"every_bit_flipped", true, 0xFF, 0x20, 1},
                                           RdivRead{"nothing_known", false, 0x0E, 0x2E, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A chip that is gone: the read fails, the stand-in write fails too, and
// the register keeps what it held; the write's code (no chip) is reported.
TEST_F(HostTest, RdivWithTheChipGoneChangesNothing) {
  initDriver();
  pllExample2();
  ASSERT_EQ(si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1), ERROR_NONE);
  host::chip().clearLog();
  host::clearCalls();
  host::chip().setFault(fault(Kind::Absent));
  const uint64_t t0 = host::nowNs();
  const uint32_t before = si5351_getFaultCount();
  EXPECT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_2), ERROR_I2C_DEVICENOTFOUND);
  EXPECT_TRUE(attemptedRegisters().empty());
  EXPECT_EQ(probeCount(), 2u * 27u);  // read and write, three attempts each
  EXPECT_EQ(host::chip().reg(44), 0x00);
  EXPECT_EQ(si5351_getFaultCount() - before, 2u);  // each transfer given up counts once
  EXPECT_EQ(record().ms0_r_div, 2u);
  EXPECT_LE(host::nowNs() - t0, 2u * uint64_t{SI5351_TRANSFER_MAX_MS} * 1000000u);
}

// si5351_Init forgets the bytes it knew: a later blind R divider has nothing
// to keep and writes nothing.
TEST_F(HostTest, RdivAfterInitAgainHasNothingKnown) {
  initDriver();
  pllExample2();
  ASSERT_EQ(si5351_setupMultisynth(0, SI5351_PLL_A, 222, 0, 1), ERROR_NONE);
  ASSERT_EQ(si5351_Init(), ERROR_NONE);
  host::chip().clearLog();
  unreadableForThreeReads(44);
  EXPECT_EQ(si5351_setupRdiv(0, SI5351_R_DIV_2), ERROR_I2C_NOACK);
  EXPECT_TRUE(chipAccesses().empty());
  host::chip().setTransferListener(nullptr);
}

// ---------------------------------------------------------------- encoding gaps

// num far above denom: P1 = 128 * 25 + 128 * 992640 / 128 - 512 = 995328
// (0xF3000) needs 20 bits; byte +2 carries only bits 17-16 (11), the bits above are
// dropped. P2 = 0, P3 = 128.
TEST_F(HostTest, PllByte2HoldsOnlyP1Bits17To16) {
  initDriver();
  EXPECT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 992640, 128), ERROR_NONE);
  EXPECT_EQ(chipAccesses(), block(26, {0x00, 0x80, 0x03, 0x30, 0x00, 0x00, 0x00, 0x00}) +
                                std::vector<Access>{W(177, 0xA0)});
}

// The integer-mode bit follows num alone: set for 6 + 0/5, clear for
// 6 + 1/1 although that ratio (7) is an integer. 6 + 0/5: P1 256, P3 5.
// 6 + 1/1: P1 768 + 128 - 512 = 384 (0x180), P2 128 - 128 = 0, P3 1.
struct IntegerBit {
  const char *name;
  uint32_t num, denom;
  std::vector<uint8_t> bytes;
  uint8_t control;
};
void PrintTo(const IntegerBit &c, std::ostream *os) { *os << c.name; }

class MultisynthIntegerBit : public HostTest, public ::testing::WithParamInterface<IntegerBit> {};

TEST_P(MultisynthIntegerBit, FollowsTheNumeratorOnly) {
  const IntegerBit &c = GetParam();
  initDriver();
  ASSERT_EQ(si5351_setupPLL(SI5351_PLL_A, 25, 0, 1), ERROR_NONE);
  host::chip().clearLog();
  EXPECT_EQ(si5351_setupMultisynth(0, SI5351_PLL_A, 6, c.num, c.denom), ERROR_NONE);
  EXPECT_EQ(chipAccesses(), block(42, c.bytes) + std::vector<Access>{W(16, c.control)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultisynthIntegerBit,
    ::testing::Values(
        IntegerBit{"num0_denom5", 0, 5, {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 0x4F},
        IntegerBit{"num1_denom1", 1, 1, {0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00}, 0x0F}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
