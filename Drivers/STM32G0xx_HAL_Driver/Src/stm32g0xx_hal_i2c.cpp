// I2C set-up: timing, own addresses, general call and clock stretching, with
// the board callback for pins and clock on the handle's first use. The
// transfers are in stm32g0xx_hal_i2c_master.cpp, the noise filters in
// stm32g0xx_hal_i2c_ex.cpp.
#include "stm32g0xx_hal.h"

namespace {

constexpr uint32_t kTimingMsk = I2C_TIMINGR_PRESC_Msk | I2C_TIMINGR_SCLDEL_Msk |
                                I2C_TIMINGR_SDADEL_Msk | I2C_TIMINGR_SCLH_Msk |
                                I2C_TIMINGR_SCLL_Msk;

}  // namespace

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr || hi2c->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    // First use of the handle: pins and clock come from the board callback.
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *const i2c = hi2c->Instance;
  const I2C_InitTypeDef &init = hi2c->Init;
  const bool tenBit = init.AddressingMode == I2C_ADDRESSINGMODE_10BIT;

  // Timing and own addresses may only change while the peripheral is off.
  i2c->CR1 &= ~I2C_CR1_PE;
  i2c->TIMINGR = init.Timing & kTimingMsk;

  i2c->OAR1 &= ~I2C_OAR1_OA1EN;  // OA1 changes only while OA1EN = 0
  if (init.OwnAddress1 != 0u) {
    i2c->OAR1 =
        I2C_OAR1_OA1EN | (tenBit ? I2C_OAR1_OA1MODE : 0u) | (init.OwnAddress1 & I2C_OAR1_OA1_Msk);
  }

  // Master transfers write CR2 whole; the idle value only sets the
  // addressing mode and the automatic STOP.
  i2c->CR2 = I2C_CR2_AUTOEND | (tenBit ? I2C_CR2_ADD10 : 0u);

  i2c->OAR2 &= ~I2C_OAR2_OA2EN;
  i2c->OAR2 = (init.DualAddressMode != 0u ? I2C_OAR2_OA2EN : 0u) |
              (init.OwnAddress2 & I2C_OAR2_OA2_Msk) | (init.OwnAddress2Masks & I2C_OAR2_OA2MSK_Msk);

  i2c->CR1 = (i2c->CR1 & ~(I2C_CR1_GCEN | I2C_CR1_NOSTRETCH)) |
             (init.GeneralCallMode != 0u ? I2C_CR1_GCEN : 0u) |
             (init.NoStretchMode != 0u ? I2C_CR1_NOSTRETCH : 0u);
  i2c->CR1 |= I2C_CR1_PE;

  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c) { (void)hi2c; }
