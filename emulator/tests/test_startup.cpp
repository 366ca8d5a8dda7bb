// Start-up of the real image as the chip sees it on its bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "firmware.h"
#include "stm32g031xx.h"

namespace tavrel::emu::test {
namespace {

class StartUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BoardOptions opt;
    opt.logAccesses = true;
    run_ = new FirmwareRun(opt);
    run_->board.runUntil(cyclesFromMs(900));
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  static Board &board() { return run_->board; }
  static FirmwareRun *run_;
};
FirmwareRun *StartUp::run_ = nullptr;

// The register bytes of one programming sequence at 1359000 Hz: PLL A
// 25 + 148373/1048572, Multisynth 222 on CLK0 and CLK1, R = 2 on both,
// then PLL A again (each PLL write set ends with the reset of both PLLs).
std::vector<std::pair<uint8_t, uint8_t>> programming1359() {
  std::vector<std::pair<uint8_t, uint8_t>> w;
  const uint8_t pll[8] = {0xFF, 0xFC, 0x00, 0x0A, 0x92, 0xF1, 0xCA, 0xC8};
  const uint8_t ms[8] = {0x00, 0x01, 0x00, 0x6D, 0x00, 0x00, 0x00, 0x00};
  auto block = [&](uint8_t base, const uint8_t *b) {
    for (uint8_t i = 0; i < 8; ++i) w.emplace_back(static_cast<uint8_t>(base + i), b[i]);
  };
  block(26, pll);
  w.emplace_back(177, 0xA0);
  block(42, ms);
  w.emplace_back(16, 0x4F);
  w.emplace_back(44, 0x10);
  block(50, ms);
  w.emplace_back(17, 0x5F);
  w.emplace_back(52, 0x10);
  block(26, pll);
  w.emplace_back(177, 0xA0);
  return w;
}

TEST_F(StartUp, ChipInitialisationComesAfterTheFirstPause) {
  const auto w = writes(board().chip().log());
  ASSERT_GE(w.size(), 10u);
  const std::pair<uint8_t, uint8_t> init[] = {{3, 0xFF},  {16, 0x80}, {17, 0x80}, {18, 0x80},
                                              {19, 0x80}, {20, 0x80}, {21, 0x80}, {22, 0x80},
                                              {23, 0x80}, {183, 0xC0}};
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w[i].reg, init[i].first);
    EXPECT_EQ(w[i].value, init[i].second);
  }
  EXPECT_GT(w[0].cycle, cyclesFromMs(100));
  // Every register transfer has its own readiness probe just before it.
  const auto &log = board().chip().log();
  for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].kind, Si5351Transfer::Kind::Probe);
    EXPECT_NE(log[i + 1].kind, Si5351Transfer::Kind::Probe);
  }
}

TEST_F(StartUp, NothingOnTheBusBeforeTheBoardIsSetUp) {
  const auto &log = board().chip().log();
  ASSERT_FALSE(log.empty());
  const uint64_t firstBus = nsToCycles(log.front().timeNs);
  // The last configuration access of the bring-up: clocks, pins, power,
  // flash, and the I2C2 set-up (everything before the first CR2 START).
  uint64_t lastSetup = 0;
  uint64_t firstStart = UINT64_MAX;
  for (const PeriphAccess &a : board().accesses()) {
    if (!a.write) continue;
    if (a.address == I2C2_BASE + I2C_CR2_OFFSET && (a.value & I2C_CR2_START) != 0) {
      firstStart = std::min(firstStart, a.cycle);
    }
    const bool setup = (a.address >= RCC_BASE && a.address < RCC_BASE + 0x400) ||
                       (a.address >= GPIOA_BASE && a.address < GPIOA_BASE + 0x400) ||
                       (a.address >= GPIOC_BASE && a.address < GPIOC_BASE + 0x400) ||
                       (a.address >= PWR_BASE && a.address < PWR_BASE + 0x400) ||
                       (a.address >= FLASH_R_BASE && a.address < FLASH_R_BASE + 0x400) ||
                       a.address == I2C2_BASE + I2C_CR1_OFFSET ||
                       a.address == I2C2_BASE + I2C_TIMINGR_OFFSET;
    if (setup && a.cycle < firstStart) lastSetup = std::max(lastSetup, a.cycle);
  }
  ASSERT_NE(firstStart, UINT64_MAX);
  EXPECT_LT(lastSetup, firstStart);
  EXPECT_LE(firstStart, firstBus);
  EXPECT_GT(firstBus, lastSetup + cyclesFromMs(100));
}

TEST_F(StartUp, FirstProgrammingIs1359kHzWithTheWorkedRegisterBytes) {
  const auto w = writes(board().chip().log());
  const auto expected = programming1359();
  // si5351_Init's ten writes, then the clear of the sticky status (register
  // 1), then the programming.
  ASSERT_GE(w.size(), 11u + expected.size() + 2u);
  EXPECT_EQ(w[10].reg, 1);
  EXPECT_EQ(w[10].value, 0x00);
  EXPECT_LT(w[10].cycle - w[9].cycle, cyclesFromMs(1));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w[11 + i].reg, expected[i].first);
    EXPECT_EQ(w[11 + i].value, expected[i].second);
  }
  // More than 500 ms after the initialisation's last write.
  EXPECT_GT(w[11].cycle - w[10].cycle, cyclesFromMs(500));
  // Then the first pass: the status read, the clear after the complete
  // programming and the first enable of all outputs.
  const RegWrite &clear = w[11 + expected.size()];
  EXPECT_EQ(clear.reg, 1);
  EXPECT_EQ(clear.value, 0x00);
  const RegWrite &enable = w[12 + expected.size()];
  EXPECT_EQ(enable.reg, 3);
  EXPECT_EQ(enable.value, 0x00);
  // The loop follows at once: the first pass's sample, status read, clear
  // and enable write (three transfers of about half a millisecond each)
  // come within 2 ms of the sequence's last write.
  EXPECT_LT(enable.cycle - w[10 + expected.size()].cycle, cyclesFromMs(2));
  // The R-divider updates read their register first.
  std::vector<uint8_t> reads;
  for (const Si5351Transfer &t : board().chip().log()) {
    if (t.kind == Si5351Transfer::Kind::Read) reads.push_back(t.reg);
  }
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0], 44);
  EXPECT_EQ(reads[1], 52);
  EXPECT_EQ(reads[2], 1);  // the first pass's status read
}

TEST_F(StartUp, ProgrammingStepsAreSeparatedByTheTenMillisecondPauses) {
  const auto w = writes(board().chip().log());
  ASSERT_GE(w.size(), 11u + programming1359().size());
  // Step starts (after si5351_Init and the clear of the sticky status): PLL
  // block, MS0 block, R0, MS1 block, R1, second PLL block.
  const std::size_t starts[] = {11, 20, 29, 30, 39, 40};
  for (std::size_t i = 0; i + 1 < 6; ++i) {
    SCOPED_TRACE(i);
    // The pause follows the previous step's last write.
    EXPECT_GT(w[starts[i + 1]].cycle - w[starts[i + 1] - 1].cycle, cyclesFromMs(10));
    EXPECT_LT(w[starts[i + 1]].cycle - w[starts[i + 1] - 1].cycle, cyclesFromMs(13));
  }
}

TEST_F(StartUp, TheChipPutsOutTheRequestAndItsInverse) {
  ASSERT_GE(run_->enables.size(), 2u);
  const EnableSample &first = run_->enables[1];  // [0] is the initialisation's disable
  EXPECT_EQ(first.value, 0x00);
  EXPECT_EQ(first.frequenza, 1359000u);
  EXPECT_TRUE(first.out.clk0.running);
  EXPECT_TRUE(first.out.clk1.running);
  EXPECT_NEAR(first.out.clk0.hz, 1359000.0, 0.008);
  EXPECT_EQ(first.out.clk1.hz, first.out.clk0.hz);
  EXPECT_FALSE(first.out.clk0.inverted);
  EXPECT_TRUE(first.out.clk1.inverted);
  EXPECT_EQ(board().chip().pll(0).p1, 2706u);
  EXPECT_EQ(board().chip().pll(0).p2, 117448u);
  EXPECT_EQ(board().chip().pll(0).p3, 1048572u);
  EXPECT_EQ(board().terminal(), Terminal::None);
}

}  // namespace
}  // namespace tavrel::emu::test
