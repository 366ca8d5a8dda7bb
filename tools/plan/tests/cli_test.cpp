// tavrel-plan as a user runs it: the worked plans through --json, the band
// in its three forms, the register map, and bad input with exit status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "plan.h"
#include "plan_tool_run.h"
#include "worked_plans.h"

namespace tavrel::plan::test {
namespace {

ToolRun tool(const std::vector<std::string> &args) { return runPlanTool(args); }

// EXPECT is used because ASSERT cannot stand in a function that returns a value. After a bad
// status the parse still runs, and output that is not JSON makes it throw, which also fails the
// test.
nlohmann::json jsonOf(const ToolRun &r) {
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

// ---------------------------------------------------------------- worked plans

class CliWorkedPlan : public ::testing::TestWithParam<WorkedPlan> {};

TEST_P(CliWorkedPlan, JsonCarriesThePlan) {
  const WorkedPlan &w = GetParam();
  const nlohmann::json j = jsonOf(tool({"--json", std::to_string(w.fout)}));
  EXPECT_EQ(j["frequency_hz"], w.fout);
  EXPECT_EQ(j["vco_hz"], w.fvco);
  const Params pll = exactParams(w.a, w.b, w.c);
  EXPECT_EQ(j["pll"]["a"], w.a);
  EXPECT_EQ(j["pll"]["b"], w.b);
  EXPECT_EQ(j["pll"]["c"], w.c);
  EXPECT_EQ(j["pll"]["p1"], pll.p1);
  EXPECT_EQ(j["pll"]["p2"], pll.p2);
  EXPECT_EQ(j["pll"]["p3"], pll.p3);
  EXPECT_EQ(j["multisynth"]["d"], w.d);
  // The divider is d + 0/1, so the fraction adds nothing to P1, P2 is 0 and P3 is the denominator
  // 1. For d = 222, P1 is 128 x 222 - 512 = 27904.
  EXPECT_EQ(j["multisynth"]["p1"], 128u * w.d - 512u);
  EXPECT_EQ(j["multisynth"]["p2"], 0u);
  EXPECT_EQ(j["multisynth"]["p3"], 1u);
  EXPECT_EQ(j["multisynth"]["r"], 2u);
  EXPECT_NEAR(j["clk0_hz"].get<double>(), w.planned, kPlannedTolerance);
  // The two clocks are compared exactly, with no tolerance, since they share PLL A and the same
  // multisynth parameters and R divider.
  EXPECT_EQ(j["clk1_hz"], j["clk0_hz"]);
  EXPECT_EQ(j["clk1_inverted"], true);
  EXPECT_NEAR(j["error_hz"].get<double>(), w.planned - w.fout, kPlannedTolerance);
  std::vector<Write> writes;
  for (const auto &x : j["writes"]) {
    writes.push_back({x["reg"].get<uint8_t>(), x["value"].get<uint8_t>()});
    EXPECT_EQ(x["name"], registerName(x["reg"].get<uint8_t>()));
  }
  // Comparing whole vectors checks order and count as well as values, so a missing, repeated or
  // swapped write fails.
  EXPECT_EQ(writes, expectedWrites(w));
}

// Each case is named after its frequency, so the table must not hold one frequency twice:
// GoogleTest requires unique names.
INSTANTIATE_TEST_SUITE_P(Table, CliWorkedPlan, ::testing::ValuesIn(workedPlans()),
                         [](const auto &info) { return std::to_string(info.param.fout); });

TEST(Cli, SpellingsOfOneFrequencyGiveOnePlan) {
  // The plain hertz spelling is the reference. The others must match it byte for byte, so the
  // output may not echo the argument as it was typed.
  const std::string reference = tool({"1359000"}).out;
  EXPECT_NE(reference.find("CLK1  1359000.003"), std::string::npos) << reference;
  EXPECT_NE(reference.find("inverted"), std::string::npos);
  for (const char *s : {"1359k", "1.359M", "1359kHz", "1.359MHz"}) {
    const ToolRun r = tool({s});
    EXPECT_EQ(r.status, 0) << s;
    EXPECT_EQ(r.out, reference) << s;
  }
}

TEST(Cli, UnreachableInputSaysSo) {
  // 300M is well formed and fits 32 bits, so the tool exits with 0 and reports that the clock does
  // not run. Status 2 is for input it cannot accept.
  const ToolRun text = tool({"300M"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("CLK0  does not run"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("si5351_setupPLL refuses"), std::string::npos) << text.out;
  // For 0 Hz the firmware plans nothing, so the lists are empty and the measured values are null,
  // with a note to explain it.
  const nlohmann::json j = jsonOf(tool({"--json", "0"}));
  EXPECT_EQ(j["planned"], false);
  EXPECT_TRUE(j["writes"].empty());
  EXPECT_TRUE(j["clk0_hz"].is_null());
  EXPECT_TRUE(j["error_hz"].is_null());
  EXPECT_FALSE(j["notes"].empty());
}

// ---------------------------------------------------------------- the band

TEST(Cli, BandInTextCsvAndJsonAgree) {
  const nlohmann::json j = jsonOf(tool({"--band", "--json"}));
  const auto &channels = j["channels"];
  // The numbers are written out instead of taken from plan.h, which ties this test to the default
  // raster: 585000 + 135 x 9000 = 1800000 Hz is the last of 136 channels.
  ASSERT_EQ(channels.size(), 136u);
  double worst = 0.0;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const auto &c = channels[k];
    EXPECT_EQ(c["channel"], k);
    EXPECT_EQ(c["frequency_hz"], 585000u + 9000u * k);
    const double err = c["error_hz"].get<double>();
    // The tolerance only has to cover the rounding of a subtraction between doubles near a
    // million.
    EXPECT_NEAR(c["output_hz"].get<double>() - c["frequency_hz"].get<double>(), err, 1e-9);
    worst = std::max(worst, std::abs(err));
  }
  EXPECT_LT(worst, 0.008);
  // Exact equality works because the summary repeats one of the channel values just scanned. The
  // sign is dropped since the worst error may lie below the request.
  EXPECT_EQ(std::abs(j["worst_error_hz"].get<double>()), worst);

  const ToolRun csv = tool({"--band", "--csv"});
  ASSERT_EQ(csv.status, 0);
  std::istringstream lines(csv.out);
  std::string line;
  // The header is taken off first, so that rows starts at 0 and indexes the JSON channels
  // directly.
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("channel,frequency_hz,", 0), 0u) << line;
  std::size_t rows = 0;
  while (std::getline(lines, line)) {
    const auto &c = channels[rows];
    // Channel 86, for example, is 585000 + 86 x 9000 = 1359000 Hz, and its row must begin with
    // 86,1359000,25+148373/1048572 and a comma.
    const std::string start =
        std::to_string(rows) + "," + std::to_string(c["frequency_hz"].get<uint32_t>()) + "," +
        std::to_string(c["a"].get<int>()) + "+" + std::to_string(c["b"].get<uint32_t>()) + "/" +
        std::to_string(c["c"].get<uint32_t>()) + ",";
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    // This picks error_hz, the second field from the end: rfind gives the last comma, the search
    // before it gives the one ahead of error_hz, and stod stops at the comma that follows the
    // number.
    const double err = std::stod(line.substr(line.find_last_of(',', line.rfind(',') - 1) + 1));
    // The CSV has six decimals, so rounding may move a value by up to half of the last place,
    // 5e-7.
    EXPECT_NEAR(err, c["error_hz"].get<double>(), 5e-7) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 136u);

  const ToolRun text = tool({"--band"});
  ASSERT_EQ(text.status, 0);
  // The two spaces are the gap between the frequency and ratio columns of writeBandText.
  EXPECT_NE(text.out.find("1359000  25+148373/1048572"), std::string::npos);
  EXPECT_NE(text.out.find("worst error"), std::string::npos);
}

// The status registers after the programming, with their bits named as
// the chip's fact sheet names them: register 0 b6 LOL_B (PLL B is never
// programmed), SYS_INIT over, revision 0 (the model's); the sticky copy
// cleared after the programming, as the firmware clears it; nothing masked.
TEST(Cli, ShowsTheStatusRegistersAfterTheEnable) {
  const nlohmann::json j = jsonOf(tool({"--json", "1359kHz"}));
  const auto &st = j["status_registers"];
  ASSERT_EQ(st.size(), 3u);
  using Names = std::vector<std::string>;
  // One table serves both forms, so the JSON fields and the text line are held to the same names,
  // values and wording. The value 0x40 has only bit 6 set.
  const struct {
    unsigned reg;
    const char *name;
    unsigned value;
    Names events;
    const char *text;
  } expected[] = {{0, "DEVICE_STATUS", 0x40, {"LOL_B"}, "LOL_B high, revision 0"},
                  {1, "INTERRUPT_STATUS_STICKY", 0x00, {}, "no event set"},
                  {2, "INTERRUPT_STATUS_MASK", 0x00, {}, "no event masked"}};
  const ToolRun text = tool({"1359kHz"});
  ASSERT_EQ(text.status, 0) << text.err;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(st[i]["reg"], expected[i].reg);
    EXPECT_EQ(st[i]["name"], expected[i].name);
    EXPECT_EQ(st[i]["value"], expected[i].value);
    EXPECT_EQ(st[i]["events"].get<Names>(), expected[i].events);
    EXPECT_EQ(st[i]["meaning"], expected[i].text);
    char line[128];
    // This repeats the end of writeText's status line, with the same name width and gaps, but
    // leaves out the register number in front.
    std::snprintf(line, sizeof line, "%-28s 0x%02X  %s\n", expected[i].name, expected[i].value,
                  expected[i].text);
    EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
  }
}

// ---------------------------------------------------------------- register map

TEST(Cli, RegmapIsTheWholeRegisterFile) {
  const WorkedPlan &start = workedPlans()[3];
  // The plan is picked by its place in the table, so this stops the test if the table is
  // reordered.
  ASSERT_EQ(start.fout, 1359000u);
  const ToolRun r = tool({"--regmap", "1359kHz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The chip's registers, except where the firmware writes: there the byte
  // it writes, so that a script loading the map programs what the firmware
  // does (the PLL reset, 0xA0, reads back 0 on the chip).
  auto expected = expectedImage(start);
  expected[kPllReset] = 0xA0;
  std::istringstream lines(r.out);
  std::string line;
  unsigned n = 0;
  while (std::getline(lines, line)) {
    unsigned reg = 0, value = 0;
    char tail = 0;
    // The extra %c catches trailing text: a clean line converts two items, and anything after the
    // value would make it three.
    ASSERT_EQ(std::sscanf(line.c_str(), "0x%2X,0x%2X%c", &reg, &value, &tail), 2) << line;
    // %2X also accepts a single digit, so the length is checked as well: 0xRR,0xVV is nine
    // characters.
    ASSERT_EQ(line.size(), 9u) << line;
    // Comparing with the line count proves that the registers come in rising order without gaps or
    // repeats, and the final count that all 256 are there.
    EXPECT_EQ(reg, n);
    EXPECT_EQ(value, expected[n]) << "register " << n;
    ++n;
  }
  EXPECT_EQ(n, 256u);
}

// ---------------------------------------------------------------- bad input

struct BadArgs {
  std::vector<std::string> args;
  const char *message;  // part of stderr
};
// GoogleTest finds this by name to print a failing case. The quotes make an empty argument
// visible.
void PrintTo(const BadArgs &b, std::ostream *os) {
  for (const std::string &a : b.args) *os << "'" << a << "' ";
}

class CliBadInput : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CliBadInput, ExitTwoWithAMessageAndNoOutput) {
  const ToolRun r = tool(GetParam().args);
  EXPECT_EQ(r.status, 2);
  // Standard output must stay empty, so a script that captures it never takes an error for a plan
  // or a register map.
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// An empty string is one empty argument, while empty braces pass none, and the messages differ.
// 4294967296 is one above the 32-bit limit as typed; 5000M passes it only once scaled. The last
// literal is split because a hex escape would otherwise swallow the digits 59. Cases are named by
// index, since their arguments hold characters that a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Table, CliBadInput,
    ::testing::Values(
        BadArgs{{""}, "bad frequency '': empty"}, BadArgs{{"-5"}, "bad frequency '-5': negative"},
        BadArgs{{"--json", "abc"}, "bad frequency 'abc': not a number"},
        BadArgs{{"4294967296"}, "bad frequency '4294967296': above 4294967295"},
        BadArgs{{"5000M"}, "bad frequency '5000M': above"},
        BadArgs{{"1359xHz"}, "unknown unit 'xHz'"}, BadArgs{{"1359.5"}, "whole number of hertz"},
        BadArgs{{"--regmap", "-1M"}, "bad frequency '-1M': negative"},
        BadArgs{{"--regmap", "fast"}, "bad frequency 'fast'"}, BadArgs{{}, "no frequency given"},
        BadArgs{{"--regmap"}, "--regmap"}, BadArgs{{"--band", "1M"}, "excludes"},
        BadArgs{{"--regmap", "1M", "--json"}, "excludes"},
        BadArgs{{"--csv", "--json", "1M"}, "excludes"}, BadArgs{{"--bogus"}, "--bogus"},
        BadArgs{{"1M", "2M"}, "2M"},
        BadArgs{{"--json=1", "1M"}, "--json '1': a flag takes no value"},
        BadArgs{{"--band=yes"}, "--band 'yes': a flag takes no value"},
        BadArgs{{"13\x1b"
                 "59k"},
                "'13\\x1B59k'"}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace tavrel::plan::test
