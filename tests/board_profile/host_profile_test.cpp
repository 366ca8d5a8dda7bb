// The firmware's own code for another board, on the host platform: the
// driver's crystal load and crystal setting, the planner's reference and
// the tuning loop's band all follow the one board profile in use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "board_profile.h"
#include "host_platform.h"
#include "main.h"
#include "si5351.h"

namespace {

namespace chip = tavrel::sim::si5351;

// Keeps the profile in use for one test and puts the built one back.
struct UsingBoard {
  explicit UsingBoard(const BoardProfile_t &p) {
    boardProfileUse(p);
    tavrel::host::reset();
    // I2C2 as the board's set-up leaves it.
    hi2c2.Instance = I2C2;
    hi2c2.Init.Timing = BOARD_I2C2_TIMING;
    hi2c2.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    EXPECT_EQ(HAL_I2C_Init(&hi2c2), HAL_OK);
  }
  ~UsingBoard() { boardProfileUse(BOARD_PROFILE); }
  UsingBoard(const UsingBoard &) = delete;
  UsingBoard &operator=(const UsingBoard &) = delete;
};

BoardProfile_t withLoad(uint32_t pf) {
  BoardProfile_t p = BOARD_PROFILES[0];
  p.crystalLoadPf = pf;
  return p;
}

// Register 183: the load code in bits 7-6 (01 6 pF, 10 8 pF, 11 10 pF).
TEST(HostProfile, CrystalLoadReachesRegister183) {
  const struct {
    uint32_t pf;
    uint8_t reg183;
  } rows[] = {{6u, 0x40u}, {8u, 0x80u}, {10u, 0xC0u}};
  for (const auto &r : rows) {
    const UsingBoard board(withLoad(r.pf));
    ASSERT_EQ(si5351_Init(), ERROR_NONE);
    EXPECT_EQ(unsigned{tavrel::host::chip().reg(chip::kRegCrystalLoad)}, unsigned{r.reg183})
        << r.pf << " pF";
  }
}

// A measured crystal: the driver records it, and the planner plans with it,
// so that a chip with that crystal puts out the requested channel (the
// model's decode) and one with the nominal crystal does not.
TEST(HostProfile, PlannerAndDriverTakeTheSameCrystal) {
  BoardProfile_t p = BOARD_PROFILES[0];
  p.crystalHz = 24000150u;
  const UsingBoard board(p);
  ASSERT_EQ(si5351_Init(), ERROR_NONE);
  EXPECT_EQ(static_cast<uint32_t>(si5351_testConfig()->crystalFreq), 24000150u);
  CalcRegisters(1359000u);
  ASSERT_EQ(si5351_enableOutputs(1u), ERROR_NONE);
  EXPECT_EQ(tavrel::host::chip().crystalHz(), 24000150u);
  const tavrel::sim::ClockOutput clk0 = tavrel::host::chip().clock(0);
  ASSERT_TRUE(clk0.running);
  EXPECT_LE(std::fabs(clk0.hz - 1359000.0), 0.008);
  // The same registers on a 24 MHz crystal: 6.25 ppm low.
  const double onNominal = clk0.hz * 24000000.0 / 24000150.0;
  EXPECT_GT(1359000.0 - onNominal, 8.4);
}

// The tuning loop starts, steps and wraps on the band in use.
TEST(HostProfile, LoopWalksTheBandInUse) {
  const BoardProfile_t &p = BOARD_PROFILES[3];  // 25mhz-10khz
  ASSERT_STREQ(p.name, "25mhz-10khz");
  const UsingBoard board(p);
  App_Start();
  EXPECT_EQ(frequenza, 1360000u);
  frequenza = 1700000u;
  tavrel::host::setButton(true);
  App_Pass();
  EXPECT_EQ(frequenza, 530000u);
  App_Pass();
  EXPECT_EQ(frequenza, 540000u);
}

}  // namespace
