// Images built for each named board profile, and for a calibrated crystal,
// run on the emulated board. What each must do comes from the profile's row
// (Core/Inc/board_profile.h, the builder's input) and from the worst
// channel error docs/hardware.md states for it; what it does is what the
// chip model decodes from the registers with the board's crystal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "board_profile.h"
#include "image_board.h"
#include "panel_board.h"
#include "panel_json.h"
#include "timeline.h"

namespace tavrel::emu {
namespace {

using tavrel::sim::Si5351Transfer;

std::string imagePath(const std::string &id) {
  return id == "24mhz-9khz" ? std::string(TAVREL_FIRMWARE_ELF)
                            : std::string(TAVREL_BOARD_IMAGES) + "/" + id + "/Tavrel.elf";
}

const BoardProfile_t &named(const std::string &name) {
  for (const BoardProfile_t &p : BOARD_PROFILES) {
    if (name == p.name) return p;
  }
  throw std::runtime_error("no profile " + name);
}

// One sample per loop pass: the request and the outputs at the pass's
// enable write, after the retune.
struct Sample {
  uint32_t frequenza;
  OutputPair out;
};

struct PassSampler : BoardObserver {
  std::vector<Sample> samples;
  void onTransfer(const Board &b, const Si5351Transfer &t) override {
    if (t.kind == Si5351Transfer::Kind::Write && t.acked &&
        t.reg == tavrel::sim::si5351::kRegOutputEnable && t.data.size() == 1 && t.data[0] == 0x00) {
      samples.push_back({b.readSymbol32("frequenza"), b.outputs()});
    }
  }
};

struct Warnings {
  std::vector<std::string> texts;
  Timeline::Sink sink() {
    return [this](const TimelineEvent &e) {
      if (e.kind == TimelineEvent::Kind::Warning) texts.push_back(e.text);
    };
  }
};

// ---------------------------------------------------------------- the named profiles

struct NamedCase {
  const char *board;
  double statedWorstHz;  // docs/hardware.md, from tavrel-plan --band
};

const NamedCase kNamed[] = {
    {"24mhz-9khz", 0.008},
    {"25mhz-9khz", 0.008},
    {"27mhz-9khz", 0.016},
    {"25mhz-10khz", 0.007},
};

class NamedProfile : public ::testing::TestWithParam<NamedCase> {};

// The image's note is the profile's row; the board, given no crystal, takes
// the note's.
TEST_P(NamedProfile, ImageNamesItsBoard) {
  const BoardProfile_t &p = named(GetParam().board);
  const ElfImage image = ElfImage::load(imagePath(p.name));
  const std::optional<ImageBoard> b = imageBoard(image);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, p.name);
  EXPECT_EQ(b->crystalHz, p.crystalHz);
  EXPECT_EQ(b->crystalLoadPf, p.crystalLoadPf);
  EXPECT_EQ(b->bandLowHz, p.bandLowHz);
  EXPECT_EQ(b->bandHighHz, p.bandHighHz);
  EXPECT_EQ(b->rasterHz, p.rasterHz);
  EXPECT_EQ(b->startHz, p.startHz);
  Board board(image);
  EXPECT_EQ(board.chip().crystalHz(), p.crystalHz);
}

// Power-up at the start channel, then the button held through one whole
// walk of the band and past the start again: every pass steps by the
// raster, the step past the high edge lands on the low edge, every channel
// of the band comes up, each within the stated worst error of its request
// as the chip decodes it, CLK1 its inverted twin, and the timeline flags
// nothing.
TEST_P(NamedProfile, HeldWalkCoversTheBandOnItsRaster) {
  const BoardProfile_t &p = named(GetParam().board);
  const double worst = GetParam().statedWorstHz;
  const uint32_t channels = (p.bandHighHz - p.bandLowHz) / p.rasterHz + 1u;
  const ElfImage image = ElfImage::load(imagePath(p.name));

  const uint64_t press = cyclesFromSeconds(1.0);
  BoardOptions opt;
  opt.holds.push_back({press, kNoEvent});
  Board board(image, opt);
  PassSampler sampler;
  Warnings warnings;
  Timeline timeline(board, warnings.sink());
  board.addObserver(&sampler);
  board.addObserver(&timeline);
  // A pass takes about 170 ms; the walk needs channels + 1 steps.
  const uint64_t end = press + cyclesFromSeconds(0.2 * (channels + 2));
  for (uint64_t t = press; t < end; t += cyclesFromSeconds(1.0)) {
    ASSERT_EQ(board.runUntil(std::min(end, t + cyclesFromSeconds(1.0))).terminal, Terminal::None);
    timeline.flush(board.now());
  }
  timeline.flush(board.now(), true);

  ASSERT_GT(sampler.samples.size(), channels + 2u);
  EXPECT_EQ(sampler.samples.front().frequenza, p.startHz) << "the first pass's request";
  std::set<uint32_t> seen;
  unsigned wraps = 0;
  for (std::size_t i = 0; i < sampler.samples.size(); ++i) {
    const Sample &s = sampler.samples[i];
    SCOPED_TRACE(s.frequenza);
    seen.insert(s.frequenza);
    ASSERT_TRUE(s.out.clk0.running);
    EXPECT_LE(std::fabs(s.out.clk0.hz - s.frequenza), worst);
    EXPECT_TRUE(s.out.clk1.running && s.out.clk1.inverted && s.out.clk1.hz == s.out.clk0.hz);
    if (i == 0) continue;
    const uint32_t before = sampler.samples[i - 1].frequenza;
    if (before == p.bandHighHz) {
      EXPECT_EQ(s.frequenza, p.bandLowHz) << "the step past the high edge";
      ++wraps;
    } else if (s.frequenza != before) {
      EXPECT_EQ(s.frequenza, before + p.rasterHz);
    }
  }
  EXPECT_EQ(wraps, 1u);
  EXPECT_EQ(seen.size(), channels);
  EXPECT_EQ(*seen.begin(), p.bandLowHz);
  EXPECT_EQ(*seen.rbegin(), p.bandHighHz);
  EXPECT_TRUE(warnings.texts.empty()) << warnings.texts.front();
}

// The front panel's band scale and channel numbers come from the image:
// its snapshot carries the image's band.
TEST_P(NamedProfile, PanelShowsTheImagesBand) {
  const BoardProfile_t &p = named(GetParam().board);
  const ElfImage image = ElfImage::load(imagePath(p.name));
  panel::PanelBoard panel(image, BoardOptions{});
  const nlohmann::json j = panel::snapshotJson(panel.snapshot(), 1, -1);
  EXPECT_EQ(j["band"]["board"], p.name);
  EXPECT_EQ(j["band"]["low"], p.bandLowHz);
  EXPECT_EQ(j["band"]["high"], p.bandHighHz);
  EXPECT_EQ(j["band"]["raster"], p.rasterHz);
}

INSTANTIATE_TEST_SUITE_P(Boards, NamedProfile, ::testing::ValuesIn(kNamed),
                         [](const ::testing::TestParamInfo<NamedCase> &i) {
                           std::string n = i.param.board;
                           for (char &c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

// ---------------------------------------------------------------- a calibrated crystal

// The image for a crystal measured at 24,000,150 Hz (24mhz-9khz with
// TAVREL_CRYSTAL_HZ=24000150), on a board that has that crystal and on one
// whose crystal is the nominal 24 MHz.
constexpr uint32_t kMeasuredHz = 24000150u;
constexpr uint32_t kNominalHz = 24000000u;
constexpr double kPlannerWorstHz = 0.008;  // the default profile's stated worst error

struct CrystalCase {
  const char *name;
  std::optional<uint32_t> boardCrystalHz;  // nullopt: the image's
  double scale;                            // what the outputs are, over the request
  bool flagged;                            // the timeline calls the outputs wrong
};

const CrystalCase kCrystals[] = {
    {"board_has_the_measured_crystal", std::nullopt, 1.0, false},
    {"board_has_the_measured_crystal_given", kMeasuredHz, 1.0, false},
    {"board_has_the_nominal_crystal", kNominalHz, double{kNominalHz} / kMeasuredHz, true},
};

class CalibratedCrystal : public ::testing::TestWithParam<CrystalCase> {};

TEST_P(CalibratedCrystal, ChannelsFollowTheBoardsCrystal) {
  const ElfImage image = ElfImage::load(imagePath("24mhz-9khz-calibrated"));
  const std::optional<ImageBoard> note = imageBoard(image);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->crystalHz, kMeasuredHz);
  EXPECT_EQ(note->name, "24mhz-9khz");

  const uint64_t press = cyclesFromSeconds(1.0);
  BoardOptions opt;
  opt.crystalHz = GetParam().boardCrystalHz;
  opt.holds.push_back({press, kNoEvent});
  Board board(image, opt);
  EXPECT_EQ(board.chip().crystalHz(), GetParam().boardCrystalHz.value_or(kMeasuredHz));
  PassSampler sampler;
  Warnings warnings;
  Timeline timeline(board, warnings.sink());
  board.addObserver(&sampler);
  board.addObserver(&timeline);
  ASSERT_EQ(board.runUntil(press + cyclesFromSeconds(1.0)).terminal, Terminal::None);
  timeline.flush(board.now(), true);

  ASSERT_GE(sampler.samples.size(), 4u);
  EXPECT_EQ(sampler.samples.front().frequenza, 1359000u);
  for (const Sample &s : sampler.samples) {
    SCOPED_TRACE(s.frequenza);
    const double expected = s.frequenza * GetParam().scale;
    EXPECT_LE(std::fabs(s.out.clk0.hz - expected), kPlannerWorstHz);
  }
  if (GetParam().flagged) {
    // -6.25 ppm: 1359 kHz comes out 8.49 Hz low.
    ASSERT_FALSE(warnings.texts.empty());
    EXPECT_NE(warnings.texts.front().find("1358991.5"), std::string::npos)
        << warnings.texts.front();
    EXPECT_NE(warnings.texts.front().find("-6.25 ppm"), std::string::npos)
        << warnings.texts.front();
  } else {
    EXPECT_TRUE(warnings.texts.empty()) << warnings.texts.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Crystal, CalibratedCrystal, ::testing::ValuesIn(kCrystals),
                         [](const ::testing::TestParamInfo<CrystalCase> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace tavrel::emu
