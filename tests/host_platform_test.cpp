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
  ASSERT_EQ(si5351_write8(si5351::kRegOutputEnable, 0xFF), ERROR_NONE);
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

// The bus transfers reach the Si5351 model only as the board wires it: I2C2
// enabled and clocked, PA11/PA12 on alternate function 6. A peripheral that
// is off never completes; one whose pins are elsewhere is not answered.
struct BusPath {
  const char *name;
  std::function<void()> arrange;
  HAL_StatusTypeDef status;
  uint32_t error;
  bool chipSeesIt;
};
void PrintTo(const BusPath &p, std::ostream *os) { *os << p.name; }

class BusPaths : public HostTest, public ::testing::WithParamInterface<BusPath> {};

TEST_P(BusPaths, DecideWhatATransferMeets) {
  const BusPath &p = GetParam();
  p.arrange();
  uint8_t byte = 0x5A;
  const uint64_t t0 = host::nowNs();
  EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c2, SI5351_BUS_ADDRESS, 9, I2C_MEMADD_SIZE_8BIT, &byte, 1, 100),
            p.status);
  EXPECT_EQ(hi2c2.ErrorCode, p.error);
  EXPECT_EQ(hi2c2.State, HAL_I2C_STATE_READY);
  EXPECT_EQ(hi2c2.Lock, HAL_UNLOCKED);
  EXPECT_EQ(host::chip().log().size(), p.chipSeesIt ? 1u : 0u);
  EXPECT_EQ(host::chip().reg(9), p.status == HAL_OK ? 0x5A : 0x00);
  if (p.status == HAL_TIMEOUT) {
    EXPECT_GT(host::nowNs() - t0, 100 * MS);
    EXPECT_LE(host::nowNs() - t0, 102 * MS);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Board, BusPaths,
    ::testing::Values(
        BusPath{"as_wired", [] {}, HAL_OK, HAL_I2C_ERROR_NONE, true},
        BusPath{"i2c2_clock_off", [] { RCC->APBENR1 = RCC->APBENR1 & ~RCC_APBENR1_I2C2EN; },
                HAL_TIMEOUT, HAL_I2C_ERROR_TIMEOUT, false},
        BusPath{"i2c2_disabled", [] { I2C2->CR1 = I2C2->CR1 & ~I2C_CR1_PE; }, HAL_TIMEOUT,
                HAL_I2C_ERROR_TIMEOUT, false},
        BusPath{"pa12_an_input",
                [] {
                  GPIO_InitTypeDef in = {GPIO_PIN_12, GPIO_MODE_INPUT, GPIO_NOPULL,
                                         GPIO_SPEED_FREQ_LOW, 0};
                  HAL_GPIO_Init(GPIOA, &in);
                },
                HAL_ERROR, HAL_I2C_ERROR_AF, false},
        BusPath{"pa11_other_function",
                [] {
                  GPIO_InitTypeDef af = {GPIO_PIN_11, GPIO_MODE_AF_OD, GPIO_NOPULL,
                                         GPIO_SPEED_FREQ_LOW, 1};
                  HAL_GPIO_Init(GPIOA, &af);
                },
                HAL_ERROR, HAL_I2C_ERROR_AF, false},
        BusPath{"stalled_bus", [] { host::setI2cStalled(false, true); }, HAL_TIMEOUT,
                HAL_I2C_ERROR_TIMEOUT, false}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// The transfers check their arguments and the handle as the platform's own
// do: no handle or a bad argument is HAL_ERROR, a busy or locked handle
// HAL_BUSY, and neither reaches the bus.
TEST_F(HostTest, TransfersRefuseBadArgumentsAndBusyHandles) {
  uint8_t byte = 0;
  EXPECT_EQ(HAL_I2C_Mem_Write(nullptr, SI5351_BUS_ADDRESS, 3, I2C_MEMADD_SIZE_8BIT, &byte, 1, 10),
            HAL_ERROR);
  EXPECT_EQ(HAL_I2C_IsDeviceReady(nullptr, SI5351_BUS_ADDRESS, 1, 10), HAL_ERROR);
  EXPECT_EQ(HAL_I2C_Mem_Read(&hi2c2, SI5351_BUS_ADDRESS, 3, I2C_MEMADD_SIZE_8BIT, nullptr, 1, 10),
            HAL_ERROR);
  EXPECT_EQ(hi2c2.ErrorCode, HAL_I2C_ERROR_INVALID_PARAM);
  EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c2, SI5351_BUS_ADDRESS, 3, I2C_MEMADD_SIZE_8BIT, &byte, 0, 10),
            HAL_ERROR);
  EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c2, SI5351_BUS_ADDRESS, 3, 3, &byte, 1, 10), HAL_ERROR);
  hi2c2.Lock = HAL_LOCKED;
  EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c2, SI5351_BUS_ADDRESS, 3, I2C_MEMADD_SIZE_8BIT, &byte, 1, 10),
            HAL_BUSY);
  EXPECT_EQ(HAL_I2C_IsDeviceReady(&hi2c2, SI5351_BUS_ADDRESS, 1, 10), HAL_BUSY);
  EXPECT_TRUE(host::chip().log().empty());
}

}  // namespace
}  // namespace tavrel::test
