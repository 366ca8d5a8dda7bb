// Shared by the I2C modules of the platform layer.
#ifndef STM32G0XX_HAL_I2C_INTERNAL_H
#define STM32G0XX_HAL_I2C_INTERNAL_H

#include "stm32g0xx_hal.h"

// PE must stay 0 for at least three APB clocks before it is set again. Each
// read-back of CR1 is an APB access; three of them cover that time.
inline void i2cHoldPeLow(I2C_TypeDef *i2c) {
  constexpr uint32_t kPeLowReadBacks = 3u;
  for (uint32_t n = 0u; n < kPeLowReadBacks; ++n) {
    (void)i2c->CR1;
  }
}

#endif  // STM32G0XX_HAL_I2C_INTERNAL_H
