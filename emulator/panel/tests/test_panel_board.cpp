// The panel's adapter on the real image: what it shows after start-up,
// while the button is held, across an MCU reset and a power cycle, and with
// the chip faults the page can switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "panel_board.h"

namespace tavrel::emu::panel {
namespace {

constexpr uint32_t kStart = 1359000;
constexpr uint32_t kStep = 9000;

const ElfImage &image() {
  static const ElfImage img = ElfImage::load(TAVREL_FIRMWARE_ELF);
  return img;
}

// The chip model decodes a frequency from the ratios: equal to the
// requested one within a small fraction of a hertz.
bool near(double hz, uint32_t want) { return std::fabs(hz - want) < 0.01; }

class PanelBoardTest : public ::testing::Test {
 protected:
  PanelBoard board{image(), {}};
  void runFor(uint64_t ms) { board.runUntil(board.now() + cyclesFromMs(ms)); }
};

TEST_F(PanelBoardTest, StartsAt1359kHzWithBothOutputsEnabledAndClk1Inverted) {
  runFor(1000);
  const PanelSnapshot s = board.snapshot();
  EXPECT_TRUE(s.terminal.empty()) << s.terminalText;
  EXPECT_TRUE(near(s.clk0.hz, kStart)) << s.clk0.hz;
  EXPECT_TRUE(s.clk0.running && s.clk0.enabled && !s.clk0.inverted);
  EXPECT_TRUE(near(s.clk1.hz, kStart) && s.clk1.running && s.clk1.inverted);
  EXPECT_FALSE(s.retuning);
  ASSERT_TRUE(s.frequenza);
  EXPECT_EQ(*s.frequenza, kStart);
  EXPECT_GT(s.transfers, 0u);
  ASSERT_FALSE(s.recent.empty());
  // The last transfer of a pass is the output enable (register 3, all on).
  EXPECT_EQ(s.recent.back().reg, 3);
  ASSERT_EQ(s.recent.back().data.size(), 1u);
  EXPECT_EQ(s.recent.back().data[0], 0x00);
  EXPECT_TRUE(s.recent.back().ack);
  for (std::size_t i = 1; i < s.recent.size(); ++i) {
    if (s.recent[i].kind != TransferView::Kind::Probe) {
      EXPECT_GT(s.recent[i].cycle, s.recent[i - 1].cycle);
    }
  }
}

TEST_F(PanelBoardTest, HeldButtonStepsBy9kHzWithEachStepOnTheBusAndSamplesHigh) {
  runFor(1000);
  board.setButton(true);
  uint32_t last = kStart;
  int steps = 0;
  uint64_t lastTransferSeen = board.snapshot().transfers;
  bool changeOnBus = false;
  for (int frame = 0; frame < 100; ++frame) {  // one second in 10 ms frames
    runFor(10);
    const PanelSnapshot s = board.snapshot();
    for (const TransferView &t : s.recent) {
      if (t.n > lastTransferSeen && t.clk0Hz && near(*t.clk0Hz, last + kStep)) changeOnBus = true;
    }
    if (!s.recent.empty())
      lastTransferSeen = std::max<uint64_t>(lastTransferSeen, s.recent.back().n);
    if (s.clk0.running && !near(s.clk0.hz, last)) {
      EXPECT_TRUE(near(s.clk0.hz, last + kStep)) << "from " << last << " to " << s.clk0.hz;
      EXPECT_TRUE(changeOnBus) << "the transfer that made " << s.clk0.hz << " Hz";
      last += kStep;
      ++steps;
      changeOnBus = false;
    }
  }
  // A pass with a step lasts more than 150 ms: 5 or 6 steps in a second.
  EXPECT_GE(steps, 5);
  EXPECT_LE(steps, 7);
  const PanelSnapshot held = board.snapshot();
  ASSERT_TRUE(held.lastSample);
  EXPECT_TRUE(held.lastSample->level);

  board.setButton(false);
  runFor(400);  // a step in progress ends, and its pass
  const PanelSnapshot released = board.snapshot();
  runFor(1000);
  const PanelSnapshot after = board.snapshot();
  EXPECT_EQ(*after.frequenza, *released.frequenza) << "the walk stops";
  EXPECT_TRUE(near(after.clk0.hz, *after.frequenza));
  ASSERT_TRUE(after.lastSample);
  EXPECT_FALSE(after.lastSample->level);
  // One sample per pass of a little over 100 ms.
  EXPECT_GE(after.samples - released.samples, 8u);
  EXPECT_LE(after.samples - released.samples, 10u);
  EXPECT_GT(after.lastSample->cycle, released.cycle);
  EXPECT_LE(after.lastSample->cycle, after.cycle);
}

TEST_F(PanelBoardTest, McuResetKeepsTheChipRunningUntilTheFirmwareInitialisesIt) {
  runFor(1000);
  board.setButton(true);
  runFor(700);
  board.setButton(false);
  runFor(400);
  const PanelSnapshot before = board.snapshot();
  ASSERT_GT(*before.frequenza, kStart);
  const double stepped = before.clk0.hz;
  ASSERT_TRUE(near(stepped, *before.frequenza));

  ASSERT_FALSE(board.mcuReset());
  EXPECT_EQ(board.now(), before.cycle) << "time goes on";
  runFor(60);  // before si5351_Init (100 ms after reset)
  PanelSnapshot s = board.snapshot();
  EXPECT_EQ(s.mcuResets, 1u);
  EXPECT_TRUE(s.clk0.running) << "the chip kept its registers";
  EXPECT_EQ(s.clk0.hz, stepped);
  runFor(100);  // si5351_Init has disabled the outputs
  s = board.snapshot();
  EXPECT_FALSE(s.clk0.enabled);
  runFor(900);
  s = board.snapshot();
  EXPECT_TRUE(near(s.clk0.hz, kStart) && s.clk0.running);
  EXPECT_EQ(*s.frequenza, kStart);
}

TEST_F(PanelBoardTest, PowerCycleStartsTheChipFromPowerOnToo) {
  runFor(1000);
  ASSERT_TRUE(board.snapshot().clk0.running);
  ASSERT_FALSE(board.powerCycle());
  PanelSnapshot s = board.snapshot();
  EXPECT_EQ(s.powerCycles, 1u);
  EXPECT_FALSE(s.clk0.enabled);
  EXPECT_TRUE(s.clk0.poweredDown);
  runFor(1000);
  s = board.snapshot();
  EXPECT_TRUE(near(s.clk0.hz, kStart) && s.clk0.running);
}

TEST_F(PanelBoardTest, AbsentChipAfterResetLeavesTheOutputsOffWhileTheLoopRuns) {
  runFor(1000);
  ASSERT_FALSE(board.setChipAbsent(true));
  EXPECT_FALSE(board.snapshot().chipPresent);
  ASSERT_FALSE(board.mcuReset());
  const uint64_t acked = board.snapshot().transfers;
  runFor(1000);
  board.setButton(true);
  runFor(1000);
  const PanelSnapshot s = board.snapshot();
  EXPECT_FALSE(s.chipPresent);
  EXPECT_FALSE(s.clk0.enabled || s.clk0.running || s.clk1.running);
  ASSERT_TRUE(s.frequenza);
  EXPECT_GT(*s.frequenza, kStart) << "the loop steps without the chip";
  EXPECT_EQ(s.transfers, acked) << "nothing but probes reach an absent chip";
  ASSERT_FALSE(s.recent.empty());
  EXPECT_EQ(s.recent.back().kind, TransferView::Kind::Probe);
  EXPECT_FALSE(s.recent.back().ack);
}

TEST_F(PanelBoardTest, NackFromNowOnStopsTheOutputFollowingTheRequestUntilSwitchedOff) {
  runFor(1000);
  board.setButton(true);
  ASSERT_FALSE(board.setNackFromNow(true));
  runFor(1000);
  PanelSnapshot s = board.snapshot();
  EXPECT_TRUE(s.nackFromNow);
  EXPECT_GT(*s.frequenza, kStart + kStep) << "the loop goes on stepping";
  EXPECT_TRUE(near(s.clk0.hz, kStart)) << "the chip heard none of it";
  ASSERT_FALSE(s.recent.empty());
  EXPECT_FALSE(s.recent.back().ack);

  ASSERT_FALSE(board.setNackFromNow(false));
  runFor(1000);
  s = board.snapshot();
  EXPECT_FALSE(s.nackFromNow);
  EXPECT_TRUE(s.recent.back().ack);
  EXPECT_TRUE(s.clk0.hz > kStart + 0.5) << "it follows again";
}

// SDA held low: no START gets onto the bus, so the chip keeps what it has
// while the loop steps the request; released, the next step goes through.
TEST_F(PanelBoardTest, StuckSdaKeepsTheChipFromHearingTheStep) {
  runFor(1000);
  ASSERT_TRUE(near(board.snapshot().clk0.hz, kStart));
  const uint64_t before = board.snapshot().transfers;
  ASSERT_FALSE(board.setSdaStuck(true));
  EXPECT_TRUE(board.snapshot().sdaStuck);
  board.setButton(true);
  runFor(300);
  board.setButton(false);
  runFor(300);
  PanelSnapshot s = board.snapshot();
  EXPECT_GT(*s.frequenza, kStart) << "the loop stepped the request";
  EXPECT_TRUE(near(s.clk0.hz, kStart)) << "the chip heard none of it";
  EXPECT_EQ(s.transfers, before) << "nothing reached the chip";
  ASSERT_FALSE(board.setSdaStuck(false));
  EXPECT_FALSE(board.snapshot().sdaStuck);
}

TEST(PanelBoardTerminal, AStoppedFirmwareIsShownAndTimeStandsStill) {
  BoardOptions opt;
  opt.hsiNeverReady = true;
  PanelBoard board(image(), opt);
  board.runUntil(cyclesFromMs(1000));
  const PanelSnapshot s = board.snapshot();
  EXPECT_EQ(s.terminal, "Error_Handler");
  EXPECT_FALSE(s.terminalText.empty());
  board.runUntil(cyclesFromMs(2000));
  EXPECT_EQ(board.now(), s.cycle);
}

}  // namespace
}  // namespace tavrel::emu::panel

namespace tavrel::emu::panel {
namespace {

// The capture's changes (time, signal id, level) after the header of a VCD.
std::vector<std::tuple<uint64_t, char, char>> vcdChanges(const std::string &text, uint64_t until) {
  std::vector<std::tuple<uint64_t, char, char>> out;
  std::istringstream in(text);
  std::string line;
  bool header = true;
  uint64_t t = 0;
  while (std::getline(in, line)) {
    if (header) {
      header = line.rfind("$enddefinitions", 0) != 0;
      continue;
    }
    if (line.size() > 1 && line[0] == '#') {
      t = std::stoull(line.substr(1));
    } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && t <= until) {
      out.emplace_back(t, line[1], line[0]);
    }
  }
  return out;
}

// The panel's pin capture is the bus capture of the command line: over the
// first second, the same changes as a VCD written for the same run.
TEST(PanelCapture, IsTheBusCaptureOfTheSameRun) {
  PanelBoard board(image(), {});
  for (int i = 0; i < 120; ++i) board.runUntil(board.now() + cyclesFromMs(10));
  const PinCapture c = board.capture(1200000000ull);
  EXPECT_EQ(c.fromNs, 0u);
  std::string fromPanel;
  for (const PinChange &p : c.changes) {
    fromPanel += "#" + std::to_string(p.ns) + "\n" + (p.level ? "1" : "0") +
                 static_cast<char>('!' + p.signal) + "\n";
  }
  BoardOptions o;
  Board reference(image(), o);
  std::stringstream text;
  VcdWriter vcd(text, reference);
  reference.addObserver(&vcd);
  reference.runUntil(cyclesFromMs(1200));
  vcd.finish(reference.now());
  reference.removeObserver(&vcd);
  const auto want = vcdChanges(text.str(), 1000000000ull);
  const auto got = vcdChanges("$enddefinitions $end\n" + fromPanel, 1000000000ull);
  ASSERT_GT(want.size(), 1000u) << "the start-up's bus traffic";
  // The reference's initial $dumpvars are the panel's initial levels.
  std::size_t skip = 0;
  while (skip < want.size() && std::get<0>(want[skip]) == 0) ++skip;
  const std::vector<std::tuple<uint64_t, char, char>> wantChanges(want.begin() + skip, want.end());
  EXPECT_EQ(got.size(), wantChanges.size());
  EXPECT_TRUE(got == wantChanges);
}

}  // namespace
}  // namespace tavrel::emu::panel
