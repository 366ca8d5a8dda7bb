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
// unlocked. Every transfer, whichever module carries it out, takes it so.
inline HAL_StatusTypeDef i2cAcquire(I2C_HandleTypeDef *hi2c, HAL_I2C_StateTypeDef busyState) {
  if (hi2c->State != HAL_I2C_STATE_READY || hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hi2c->Lock = HAL_LOCKED;
  hi2c->State = busyState;
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  return HAL_OK;
}

// Most bytes one transfer direction carries (NBYTES, without RELOAD): 255.
constexpr uint32_t I2C_MAX_NBYTES = I2C_CR2_NBYTES_Msk >> I2C_CR2_NBYTES_Pos;

// What a register transfer accepts: data, a one- or two-byte register
// address, and no more bytes per direction than NBYTES holds.
static inline bool i2cMemArgumentsValid(uint16_t MemAddSize, const uint8_t *pData, uint16_t Size,
                                        bool read) {
  const uint32_t writeBytes = MemAddSize + (read ? 0u : Size);
  return pData != nullptr && Size != 0u &&
         (MemAddSize == I2C_MEMADD_SIZE_8BIT || MemAddSize == I2C_MEMADD_SIZE_16BIT) &&
         writeBytes <= I2C_MAX_NBYTES && Size <= I2C_MAX_NBYTES;
}

// How a readiness probe begins: HAL_ERROR without a handle, else the handle
// taken (i2cAcquire).
static inline HAL_StatusTypeDef i2cBeginProbe(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr) {
    return HAL_ERROR;
  }
  return i2cAcquire(hi2c, HAL_I2C_STATE_BUSY);
}

// The state a register write or read takes the handle in.
static inline HAL_I2C_StateTypeDef i2cMemTransferState(bool read) {
  return read ? HAL_I2C_STATE_BUSY_RX : HAL_I2C_STATE_BUSY_TX;
}

// How a register write or read begins, whichever module carries it out:
// HAL_ERROR without a handle; HAL_ERROR with HAL_I2C_ERROR_INVALID_PARAM
// when i2cMemArgumentsValid refuses (the handle not taken); else the handle
// taken (i2cAcquire) in i2cMemTransferState.
static inline HAL_StatusTypeDef i2cBeginMemTransfer(I2C_HandleTypeDef *hi2c, uint16_t MemAddSize,
                                                    const uint8_t *pData, uint16_t Size,
                                                    bool read) {
  if (hi2c == nullptr) {
    return HAL_ERROR;
  }
  if (!i2cMemArgumentsValid(MemAddSize, pData, Size, read)) {
    hi2c->ErrorCode = HAL_I2C_ERROR_INVALID_PARAM;
    return HAL_ERROR;
  }
  return i2cAcquire(hi2c, i2cMemTransferState(read));
}

#endif  // STM32G0XX_HAL_I2C_INTERNAL_H
