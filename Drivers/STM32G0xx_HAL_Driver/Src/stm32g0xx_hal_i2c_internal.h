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

#endif  // STM32G0XX_HAL_I2C_INTERNAL_H
