// The real image on the emulated board, button held from power-up through
// the whole band: at every pass's enable write after a retune, the chip's
// 256 registers are what tavrel-plan's register map says for that channel.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firmware.h"
#include "plan.h"

namespace tavrel::emu::test {
namespace {

struct Settled {
  uint32_t frequenza;
  std::array<uint8_t, 256> registers;
};

TEST(PlanOnTheBoard, EveryBandChannelLeavesTheToolsRegisterMapInTheChip) {
  BoardOptions opt;
  opt.holds.push_back({0, kNoEvent});
  Board board(firmware(), opt);
  std::vector<Settled> settled;
  TransferHook hook;
  board.addObserver(&hook);
  hook.f = [&](const Si5351Transfer &t) {
    if (t.kind == Si5351Transfer::Kind::Write && t.acked &&
        t.reg == tavrel::sim::si5351::kRegOutputEnable && t.data.size() == 1 && t.data[0] == 0x00) {
      settled.push_back({board.readSymbol32("frequenza"), board.chip().registers()});
    }
  };
  // A step every pass: 136 passes of about 170 ms after 0.7 s of start-up.
  std::set<uint32_t> channelsSeen;
  for (uint64_t s = 1; s <= 40 && channelsSeen.size() < tavrel::plan::kChannels; ++s) {
    const Board::RunResult run = board.runUntil(cyclesFromSeconds(static_cast<double>(s)));
    ASSERT_EQ(run.terminal, Terminal::None);
    for (const Settled &x : settled) channelsSeen.insert(x.frequenza);
  }

  std::map<uint32_t, std::array<uint8_t, 256>> expected;
  for (uint32_t k = 0; k < tavrel::plan::kChannels; ++k) {
    const uint32_t f = tavrel::plan::channelHz(k);
    expected[f] = tavrel::plan::planFor(f).image;
  }
  ASSERT_FALSE(settled.empty());
  for (const Settled &x : settled) {
    SCOPED_TRACE(x.frequenza);
    const auto it = expected.find(x.frequenza);
    ASSERT_NE(it, expected.end()) << "not a band channel";
    for (unsigned r = 0; r < 256; ++r) {
      EXPECT_EQ(unsigned{x.registers[r]}, unsigned{it->second[r]}) << "register " << r;
    }
  }
  EXPECT_EQ(channelsSeen.size(), tavrel::plan::kChannels);
  // Held from power-up, the first enable comes after the first step.
  EXPECT_EQ(settled.front().frequenza, APP_START_FREQUENCY_HZ + APP_STEP_HZ);
}

}  // namespace
}  // namespace tavrel::emu::test
