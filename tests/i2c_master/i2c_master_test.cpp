// The I2C master's promises on its failure paths, which the firmware reaches
// only through the host's stand-in transfers: the status and ErrorCode of a
// time-out and of a NACK, AF after a probe NACKed on every trial, and
// ErrorCode cleared by each new operation. I2C2 is a plain register block; a
// scripted target answers each START from the tick (every HAL_GetTick is one
// millisecond), and ICR clears the ISR flags it names, as on the chip.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stm32g0xx_hal.h"

I2C_TypeDef tavrelHostI2c2;

namespace {

enum class Target { Acks, Nacks, Silent };
Target target = Target::Silent;
uint32_t nowMs = 0u;

// What the peripheral does between two looks of the master: ICR clears its
// flags; a START is answered by the target (an address ACK ends with the
// automatic STOP; a NACK raises NACKF, then the peripheral's own STOP).
void peripheralStep() {
  I2C_TypeDef *const i2c = &tavrelHostI2c2;
  i2c->ISR = i2c->ISR & ~i2c->ICR;
  i2c->ICR = 0u;
  if ((i2c->CR2 & I2C_CR2_START) == 0u) {
    return;
  }
  i2c->CR2 = i2c->CR2 & ~I2C_CR2_START;
  if (target == Target::Acks) {
    i2c->ISR = i2c->ISR | I2C_ISR_STOPF;
  } else if (target == Target::Nacks) {
    i2c->ISR = i2c->ISR | I2C_ISR_NACKF | I2C_ISR_STOPF;
  }
}

}  // namespace

uint32_t HAL_GetTick(void) {
  peripheralStep();
  return nowMs++;
}

namespace {

I2C_HandleTypeDef handle;
constexpr uint16_t kDevice = 0x60u << 1;
constexpr uint32_t kTimeoutMs = 10u;

void freshBus(Target t) {
  tavrelHostI2c2 = I2C_TypeDef{};
  tavrelHostI2c2.CR1 = I2C_CR1_PE;
  handle = I2C_HandleTypeDef{};
  handle.Instance = &tavrelHostI2c2;
  handle.State = HAL_I2C_STATE_READY;
  handle.Lock = HAL_UNLOCKED;
  target = t;
  nowMs = 0u;
}

HAL_StatusTypeDef probe(Target t, uint32_t trials = 3u) {
  target = t;
  return HAL_I2C_IsDeviceReady(&handle, kDevice, trials, kTimeoutMs);
}

HAL_StatusTypeDef writeOne(Target t) {
  target = t;
  uint8_t byte = 0x80u;
  return HAL_I2C_Mem_Write(&handle, kDevice, 3u, I2C_MEMADD_SIZE_8BIT, &byte, 1u, kTimeoutMs);
}

HAL_StatusTypeDef readOne(Target t) {
  target = t;
  uint8_t byte = 0u;
  return HAL_I2C_Mem_Read(&handle, kDevice, 177u, I2C_MEMADD_SIZE_8BIT, &byte, 1u, kTimeoutMs);
}

// One promise: `run` is the sequence of operations on a fresh bus, and the
// last one's status and the handle's ErrorCode after it must be as given.
struct MasterPromise {
  const char *name;
  std::function<HAL_StatusTypeDef()> run;
  HAL_StatusTypeDef status;
  uint32_t errorCode;
};
void PrintTo(const MasterPromise &p, std::ostream *os) { *os << p.name; }

class I2cMasterPromises : public ::testing::TestWithParam<MasterPromise> {};

TEST_P(I2cMasterPromises, Hold) {
  const MasterPromise &p = GetParam();
  freshBus(Target::Silent);
  EXPECT_EQ(p.run(), p.status);
  EXPECT_EQ(handle.ErrorCode, p.errorCode) << std::hex << "0x" << handle.ErrorCode;
  // Whatever the outcome, the operation leaves the handle ready and unlocked
  // and the peripheral's flags cleared.
  EXPECT_EQ(handle.State, HAL_I2C_STATE_READY);
  EXPECT_EQ(handle.Lock, HAL_UNLOCKED);
  EXPECT_EQ(tavrelHostI2c2.CR2, 0u);
}

// clang-format off
const MasterPromise kPromises[] = {
    // A time-out is HAL_TIMEOUT with TIMEOUT; a NACK is HAL_ERROR with AF.
    {"probe_acked", [] { return probe(Target::Acks); }, HAL_OK, HAL_I2C_ERROR_NONE},
    {"probe_silent_times_out", [] { return probe(Target::Silent); }, HAL_TIMEOUT,
     HAL_I2C_ERROR_TIMEOUT},
    {"probe_nacked_every_trial_is_af", [] { return probe(Target::Nacks); }, HAL_ERROR,
     HAL_I2C_ERROR_AF},
    {"probe_nacked_one_trial_is_af", [] { return probe(Target::Nacks, 1u); }, HAL_ERROR,
     HAL_I2C_ERROR_AF},
    {"write_silent_times_out", [] { return writeOne(Target::Silent); }, HAL_TIMEOUT,
     HAL_I2C_ERROR_TIMEOUT},
    {"write_nacked_is_af", [] { return writeOne(Target::Nacks); }, HAL_ERROR, HAL_I2C_ERROR_AF},
    {"read_silent_times_out", [] { return readOne(Target::Silent); }, HAL_TIMEOUT,
     HAL_I2C_ERROR_TIMEOUT},
    {"read_nacked_is_af", [] { return readOne(Target::Nacks); }, HAL_ERROR, HAL_I2C_ERROR_AF},
    // ErrorCode belongs to one operation: the next one starts from none.
    {"probe_after_nacked_write_clean",
     [] { (void)writeOne(Target::Nacks); return probe(Target::Acks); }, HAL_OK,
     HAL_I2C_ERROR_NONE},
    {"nack_after_time_out_only_af",
     [] { (void)writeOne(Target::Silent); return writeOne(Target::Nacks); }, HAL_ERROR,
     HAL_I2C_ERROR_AF},
    {"time_out_after_failed_probe_only_timeout",
     [] { (void)probe(Target::Nacks); return readOne(Target::Silent); }, HAL_TIMEOUT,
     HAL_I2C_ERROR_TIMEOUT},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Master, I2cMasterPromises, ::testing::ValuesIn(kPromises),
                         [](const auto &info) { return std::string(info.param.name); });

// A silent target is given up only once strictly more than the time-out has
// passed since the wait began.
TEST(I2cMasterTimeOut, GivesUpAfterMoreThanTheTimeOut) {
  freshBus(Target::Silent);
  const uint32_t t0 = nowMs;
  EXPECT_EQ(probe(Target::Silent, 1u), HAL_TIMEOUT);
  // Each look at the clock is 1 ms. The wait begins at tick 0; the look
  // that gives up is the first with more than 10 ms elapsed, tick 11, so
  // the clock reads 12 afterwards (11 if it gave up at exactly 10 ms).
  EXPECT_EQ(nowMs - t0, kTimeoutMs + 2u);
}

}  // namespace
