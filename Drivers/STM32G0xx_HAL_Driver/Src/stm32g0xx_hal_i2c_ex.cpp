// I2C noise filters. ANFOFF and DNF may only change while the peripheral is
// disabled, so each change is framed by PE = 0 ... PE = 1.
#include "stm32g0xx_hal.h"
#include "stm32g0xx_hal_i2c_internal.h"

namespace {

constexpr uint32_t kDnfMax = I2C_CR1_DNF_Msk >> I2C_CR1_DNF_Pos;  // 15 I2C clocks

// Rewrites the CR1 bits in `mask` with `bits` while PE = 0; HAL_BUSY unless
// the handle is ready and unlocked.
HAL_StatusTypeDef changeFilter(I2C_HandleTypeDef *hi2c, uint32_t mask, uint32_t bits) {
  if (hi2c->State != HAL_I2C_STATE_READY || hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hi2c->Lock = HAL_LOCKED;
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *const i2c = hi2c->Instance;
  i2c->CR1 &= ~I2C_CR1_PE;
  i2c->CR1 = (i2c->CR1 & ~mask) | bits;
  i2cHoldPeLow(i2c);
  i2c->CR1 |= I2C_CR1_PE;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

}  // namespace

// AnalogFilter: I2C_ANALOGFILTER_ENABLE (0) or I2C_ANALOGFILTER_DISABLE.
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter) {
  if (hi2c == nullptr || (AnalogFilter & ~I2C_CR1_ANFOFF) != 0u) {
    return HAL_ERROR;
  }
  return changeFilter(hi2c, I2C_CR1_ANFOFF, AnalogFilter);
}

// DigitalFilter: 0 (off) to 15 I2C clocks.
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter) {
  if (hi2c == nullptr || DigitalFilter > kDnfMax) {
    return HAL_ERROR;
  }
  return changeFilter(hi2c, I2C_CR1_DNF_Msk, DigitalFilter << I2C_CR1_DNF_Pos);
}
