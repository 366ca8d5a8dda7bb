// Shared by the I2C modules of the platform layer.
#ifndef STM32G0XX_HAL_I2C_INTERNAL_H
#define STM32G0XX_HAL_I2C_INTERNAL_H

#include "stm32g0xx_hal.h"

// PE must stay 0 for I2C_PE_LOW_MIN_APB_CLOCKS before it is set again. Each
// read-back of CR1 is an APB access of at least one APB clock; as many
// read-backs as clocks cover that time.
inline void i2cHoldPeLow(I2C_TypeDef *i2c) {
  for (uint32_t n = 0u; n < I2C_PE_LOW_MIN_APB_CLOCKS; ++n) {
    (void)i2c->CR1;
  }
}

// Takes the handle for one operation: HAL_BUSY unless it is ready and
// unlocked. (The host's stand-in transfers take it the same way.)
inline HAL_StatusTypeDef i2cAcquire(I2C_HandleTypeDef *hi2c, HAL_I2C_StateTypeDef busyState) {
  if (hi2c->State != HAL_I2C_STATE_READY || hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hi2c->Lock = HAL_LOCKED;
  hi2c->State = busyState;
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  return HAL_OK;
}

#endif  // STM32G0XX_HAL_I2C_INTERNAL_H
