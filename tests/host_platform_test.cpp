// The host platform the other tests stand on: its clock and its waits.
#include "test_support.h"

namespace tavrel::test {
namespace {

constexpr uint64_t MS = 1000000u;

// HAL_Delay(d) waits for d + 1 tick increments: more than d ms, at most d + 1.
TEST(HostClock, DelayWaitsForDPlusOneTicks) {
  const uint64_t offsets[] = {0, 1, 300000, 999999};
  for (uint64_t offset : offsets) {
    host::reset();
    host::advanceNs(5 * MS + offset);
    const uint32_t tick0 = HAL_GetTick();
    const uint64_t t0 = host::nowNs();
    HAL_Delay(10);
    EXPECT_EQ(HAL_GetTick() - tick0, 11u) << offset;
    EXPECT_GT(host::nowNs() - t0, 10 * MS) << offset;
    EXPECT_LE(host::nowNs() - t0, 11 * MS) << offset;
  }
}

// The tick is the SysTick interrupt: masked interrupts stop it.
TEST(HostClock, TickStopsWhileInterruptsAreMasked) {
  host::reset();
  host::advanceNs(3 * MS);
  EXPECT_EQ(HAL_GetTick(), 3u);
  __disable_irq();
  host::advanceNs(5 * MS);
  EXPECT_EQ(HAL_GetTick(), 3u);
  __enable_irq();
  host::advanceNs(2 * MS);
  EXPECT_EQ(HAL_GetTick(), 5u);
}

// A transfer costs bus time at about 104 kHz: a probe and a one-byte
// register write are 1 + 3 bytes plus their START/STOP conditions.
TEST_F(HostTest, TransfersTakeBusTime) {
  const uint64_t t0 = host::nowNs();
  ASSERT_EQ(si5351_write8(3, 0xFF), ERROR_NONE);
  const uint64_t elapsed = host::nowNs() - t0;
  EXPECT_GT(elapsed, 300000u);  // 4 bytes of 9 bits at 100-110 kHz
  EXPECT_LT(elapsed, 450000u);
}

// PC14 reads the test's button only once it is an input.
TEST(HostButton, FollowsTheScheduleOnceConfigured) {
  host::reset();
  host::setButton(true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_14), GPIO_PIN_RESET);  // analog at reset
  GPIO_InitTypeDef in = {GPIO_PIN_14, GPIO_MODE_INPUT, GPIO_PULLDOWN, GPIO_SPEED_FREQ_LOW, 0};
  HAL_GPIO_Init(GPIOC, &in);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_14), GPIO_PIN_SET);
  host::setButton(false);
  host::holdButton(10, 20);
  host::advanceNs(9 * MS);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_14), GPIO_PIN_RESET);
  host::advanceNs(1 * MS);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_14), GPIO_PIN_SET);
  host::advanceNs(10 * MS);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_14), GPIO_PIN_RESET);
}

}  // namespace
}  // namespace tavrel::test
