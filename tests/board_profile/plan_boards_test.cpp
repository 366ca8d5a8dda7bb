// tavrel-plan for other boards, as a user runs it: --board NAME, --image
// Tavrel.elf and --crystal HZ. What each must give comes from the profile's
// row (Core/Inc/board_profile.h), the worst errors docs/hardware.md states,
// and the ratio the tool prints, decoded by hand with the board's crystal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board_profile.h"
#include "plan_tool_run.h"

namespace {

using tavrel::plan::test::ToolRun;
ToolRun plan(const std::vector<std::string> &args) { return tavrel::plan::test::runPlanTool(args); }

nlohmann::json bandOf(const std::vector<std::string> &args) {
  std::vector<std::string> a = {"--band", "--json"};
  a.insert(a.end(), args.begin(), args.end());
  const ToolRun r = plan(a);
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

std::string imagePath(const std::string &id) {
  return id == "24mhz-9khz" ? std::string(TAVREL_FIRMWARE_ELF)
                            : std::string(TAVREL_BOARD_IMAGES) + "/" + id + "/Tavrel.elf";
}

struct BoardCase {
  const char *board;
  uint32_t crystalHz;    // the board's crystal: the row's, or the one given
  const char *crystal;   // --crystal, or nullptr
  const char *image;     // the image built for the same board
  double statedWorstHz;  // docs/hardware.md
};

const BoardCase kBoards[] = {
    {"24mhz-9khz", 24000000u, nullptr, "24mhz-9khz", 0.008},
    {"25mhz-9khz", 25000000u, nullptr, "25mhz-9khz", 0.008},
    {"27mhz-9khz", 27000000u, nullptr, "27mhz-9khz", 0.016},
    {"25mhz-10khz", 25000000u, nullptr, "25mhz-10khz", 0.007},
    {"24mhz-9khz", 24000150u, "24000150", "24mhz-9khz-calibrated", 0.005},
};

class PlanForBoard : public ::testing::TestWithParam<BoardCase> {};

// Every channel of the board's band, on its raster; the output the tool
// reports is its ratio decoded with the board's crystal (a tool whose chip
// model kept 24 MHz would be 4 % off on a 25 MHz board), within the stated
// worst error of the channel.
TEST_P(PlanForBoard, BandIsTheBoardsWithinItsStatedError) {
  const BoardCase &c = GetParam();
  const BoardProfile_t *row = nullptr;
  for (const BoardProfile_t &p : BOARD_PROFILES) {
    if (std::string(p.name) == c.board) row = &p;
  }
  ASSERT_NE(row, nullptr);
  std::vector<std::string> args = {"--board", c.board};
  if (c.crystal != nullptr) args.insert(args.end(), {"--crystal", c.crystal});
  const nlohmann::json j = bandOf(args);
  EXPECT_EQ(j["board"]["name"], c.board);
  EXPECT_EQ(j["board"]["crystal_hz"], c.crystalHz);
  EXPECT_EQ(j["board"]["start_hz"], row->startHz);
  const auto &channels = j["channels"];
  ASSERT_EQ(channels.size(), (row->bandHighHz - row->bandLowHz) / row->rasterHz + 1u);
  double worst = 0.0;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const auto &ch = channels[k];
    const uint32_t f = row->bandLowHz + static_cast<uint32_t>(k) * row->rasterHz;
    ASSERT_EQ(ch["frequency_hz"], f);
    const double ratio = ch["a"].get<double>() + ch["b"].get<double>() / ch["c"].get<double>();
    const double decoded = c.crystalHz * ratio / (2.0 * ch["d"].get<double>());
    EXPECT_NEAR(ch["output_hz"].get<double>(), decoded, 1e-6) << f;
    EXPECT_LE(std::fabs(ch["output_hz"].get<double>() - f), c.statedWorstHz) << f;
    worst = std::max(worst, std::fabs(ch["error_hz"].get<double>()));
  }
  EXPECT_EQ(std::fabs(j["worst_error_hz"].get<double>()), worst);
}

// The image names its board: --image gives what --board (and --crystal)
// give for the board it was built for.
TEST_P(PlanForBoard, ImageGivesItsBoardsPlans) {
  const BoardCase &c = GetParam();
  std::vector<std::string> args = {"--board", c.board};
  if (c.crystal != nullptr) args.insert(args.end(), {"--crystal", c.crystal});
  EXPECT_EQ(bandOf({"--image", imagePath(c.image)}), bandOf(args));
}

INSTANTIATE_TEST_SUITE_P(Boards, PlanForBoard, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<BoardCase> &i) {
                           std::string n = i.param.image;
                           for (char &ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// The 1359 kHz plan's text names the crystal it planned with.
TEST(PlanForBoardText, VcoLineNamesTheCrystal) {
  const ToolRun r = plan({"1359k", "--crystal", "24.00015MHz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("= 24.00015 MHz x (25 + "), std::string::npos) << r.out;
}

struct BadBoard {
  std::vector<std::string> args;
  const char *message;
};

TEST(PlanForBoardBadInput, ExitTwoWithTheReason) {
  const BadBoard rows[] = {
      {{"--band", "--board", "26mhz-9khz"}, "--board '26mhz-9khz': no such board"},
      {{"--band", "--crystal", "26000000"},
       "--crystal '26000000': crystal 26000000 Hz: not within 1000 ppm of 24, 25 or 27 MHz"},
      {{"--band", "--crystal", "23975999"}, "not within 1000 ppm"},
      {{"--band", "--crystal", "fast"}, "--crystal: bad frequency 'fast'"},
      {{"--band", "--image", "/nonexistent/Tavrel.elf"}, "--image: /nonexistent/Tavrel.elf"},
      {{"--band", "--image", TAVREL_NOTELESS_ELF}, "has no board note"},
      {{"--band", "--board", "25mhz-9khz", "--image", TAVREL_FIRMWARE_ELF}, "excludes"},
  };
  for (const BadBoard &b : rows) {
    const ToolRun r = plan(b.args);
    EXPECT_EQ(r.status, 2) << b.message;
    EXPECT_TRUE(r.out.empty()) << b.message;
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
}

}  // namespace
