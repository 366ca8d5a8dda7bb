// Polled I2C master: the address-only readiness probe and the register write
// and read transactions.
//
// The peripheral does the bus work from CR2 (address, direction, NBYTES,
// AUTOEND, START); software feeds TXDR on TXIS, drains RXDR on RXNE and
// waits for TC (software end, before a repeated START) or STOPF (automatic
// STOP). A NACK makes the peripheral send STOP by itself; a NACK, a bus error
// or a time-out always ends with the flags cleared and the bus idle, so the
// next transfer starts clean.
#include "stm32g0xx_hal.h"
#include "stm32g0xx_hal_i2c_internal.h"

namespace {

constexpr uint32_t kBusErrors = I2C_ISR_BERR | I2C_ISR_ARLO;
constexpr uint32_t kClearAll = I2C_ICR_NACKCF | I2C_ICR_STOPCF | I2C_ICR_BERRCF | I2C_ICR_ARLOCF |
                               I2C_ICR_OVRCF | I2C_ICR_ADDRCF;

enum class Outcome : uint8_t { Ok, Nack, BusError, Timeout };

// One wait context: the peripheral, the time-out and which flags abort.
struct Waiter {
  I2C_TypeDef *i2c;
  uint32_t start;
  uint32_t timeout;
  uint32_t abortOn;  // NACKF and/or the bus error flags

  // Waits until `flag` reads as `set`. An abort flag ends the wait first: a
  // NACK on the last byte raises STOPF as well, and must not pass for success.
  Outcome waitFor(uint32_t flag, bool set = true) const {
    for (;;) {
      // Time first, flags second: a flag that arrives just before the limit
      // still counts.
      const bool expired = (HAL_GetTick() - start) > timeout;
      const uint32_t isr = i2c->ISR;
      if ((isr & abortOn & I2C_ISR_NACKF) != 0u) {
        return Outcome::Nack;
      }
      if ((isr & abortOn & kBusErrors) != 0u) {
        return Outcome::BusError;
      }
      if (((isr & flag) != 0u) == set) {
        return Outcome::Ok;
      }
      if (expired) {
        return Outcome::Timeout;
      }
    }
  }
};

// Software reset of the peripheral: PE = 0 releases SCL and SDA and returns
// START, STOP, BUSY and every flag to reset; the configuration stays.
void resetPeripheral(I2C_TypeDef *i2c) {
  i2c->CR1 &= ~I2C_CR1_PE;
  i2cHoldPeLow(i2c);
  i2c->CR1 |= I2C_CR1_PE;
}

// After a NACK the peripheral sends STOP by itself; wait for it (or force
// the bus idle), then clear both flags.
void recoverFromNack(I2C_TypeDef *i2c, uint32_t timeout) {
  const Waiter w{i2c, HAL_GetTick(), timeout, kBusErrors};
  if (w.waitFor(I2C_ISR_STOPF) != Outcome::Ok) {
    resetPeripheral(i2c);
  }
  i2c->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
}

// Ends an operation: flags cleared, TXDR flushed, CR2 back to zero, bus idle,
// handle ready and unlocked.
HAL_StatusTypeDef finish(I2C_HandleTypeDef *hi2c, Outcome outcome, uint32_t timeout) {
  I2C_TypeDef *const i2c = hi2c->Instance;
  HAL_StatusTypeDef status = HAL_OK;
  switch (outcome) {
    case Outcome::Ok:
      break;
    case Outcome::Nack:
      recoverFromNack(i2c, timeout);
      hi2c->ErrorCode |= HAL_I2C_ERROR_AF;
      status = HAL_ERROR;
      break;
    case Outcome::BusError:
      hi2c->ErrorCode |= (i2c->ISR & I2C_ISR_ARLO) != 0u ? HAL_I2C_ERROR_ARLO : HAL_I2C_ERROR_BERR;
      resetPeripheral(i2c);
      status = HAL_ERROR;
      break;
    case Outcome::Timeout:
      hi2c->ErrorCode |= HAL_I2C_ERROR_TIMEOUT;
      resetPeripheral(i2c);
      status = HAL_TIMEOUT;
      break;
  }
  i2c->ICR = kClearAll;
  i2c->ISR = I2C_ISR_TXE;  // writing TXE = 1 flushes a byte left in TXDR
  i2c->CR2 = 0u;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
  return status;
}

inline uint32_t nbytes(uint32_t n) { return n << I2C_CR2_NBYTES_Pos; }

// Feeds `count` bytes into TXDR, each on its TXIS.
Outcome sendBytes(const Waiter &w, const uint8_t *bytes, uint32_t count) {
  Outcome out = Outcome::Ok;
  for (uint32_t n = 0u; n < count && out == Outcome::Ok; ++n) {
    out = w.waitFor(I2C_ISR_TXIS);
    if (out == Outcome::Ok) {
      w.i2c->TXDR = bytes[n];
    }
  }
  return out;
}

// Takes `count` bytes from RXDR, each on its RXNE.
Outcome receiveBytes(const Waiter &w, uint8_t *bytes, uint32_t count) {
  Outcome out = Outcome::Ok;
  for (uint32_t n = 0u; n < count && out == Outcome::Ok; ++n) {
    out = w.waitFor(I2C_ISR_RXNE);
    if (out == Outcome::Ok) {
      bytes[n] = static_cast<uint8_t>(w.i2c->RXDR);
    }
  }
  return out;
}

// Register write or read: START, address + W, the register address bytes,
// then either the data bytes and an automatic STOP, or (read) TC, a repeated
// START, address + R, the data bytes and an automatic STOP.
HAL_StatusTypeDef memTransfer(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress,
                              uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout,
                              bool read) {
  const HAL_StatusTypeDef taken = i2cBeginMemTransfer(hi2c, MemAddSize, pData, Size, read);
  if (taken != HAL_OK) {
    return taken;
  }

  I2C_TypeDef *const i2c = hi2c->Instance;
  const Waiter w{i2c, HAL_GetTick(), Timeout, I2C_ISR_NACKF | kBusErrors};
  const uint32_t sadd = DevAddress & I2C_CR2_SADD_Msk;
  const uint32_t writeBytes = MemAddSize + (read ? 0u : Size);
  // Register address, most significant byte first.
  const uint8_t memBytes[2] = {static_cast<uint8_t>(MemAddress >> 8),
                               static_cast<uint8_t>(MemAddress)};

  // The previous transfer's STOP may still be on the bus.
  Outcome out = w.waitFor(I2C_ISR_BUSY, false);
  if (out == Outcome::Ok) {
    i2c->CR2 = sadd | nbytes(writeBytes) | (read ? 0u : I2C_CR2_AUTOEND) | I2C_CR2_START;
    out = sendBytes(w, &memBytes[2u - MemAddSize], MemAddSize);
  }
  if (read) {
    if (out == Outcome::Ok) {
      out = w.waitFor(I2C_ISR_TC);
    }
    if (out == Outcome::Ok) {
      // START while TC = 1 gives the repeated START.
      i2c->CR2 = sadd | I2C_CR2_RD_WRN | nbytes(Size) | I2C_CR2_AUTOEND | I2C_CR2_START;
      out = receiveBytes(w, pData, Size);
    }
  } else if (out == Outcome::Ok) {
    out = sendBytes(w, pData, Size);
  }
  if (out == Outcome::Ok) {
    out = w.waitFor(I2C_ISR_STOPF);
  }
  return finish(hi2c, out, Timeout);
}

}  // namespace

// Address-only transactions (START, address + W, automatic STOP) until one is
// acknowledged. Every trial waits up to Timeout ms for STOPF or NACKF.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                        uint32_t Trials, uint32_t Timeout) {
  const HAL_StatusTypeDef taken = i2cBeginProbe(hi2c);
  if (taken != HAL_OK) {
    return taken;
  }
  I2C_TypeDef *const i2c = hi2c->Instance;
  const uint32_t sadd = DevAddress & I2C_CR2_SADD_Msk;

  for (uint32_t trial = 0u; trial < Trials; ++trial) {
    const Waiter w{i2c, HAL_GetTick(), Timeout, kBusErrors};
    Outcome out = w.waitFor(I2C_ISR_BUSY, false);
    if (out == Outcome::Ok) {
      i2c->CR2 = sadd | I2C_CR2_AUTOEND | I2C_CR2_START;
      out = w.waitFor(I2C_ISR_STOPF | I2C_ISR_NACKF);
    }
    if (out != Outcome::Ok) {
      return finish(hi2c, out, Timeout);
    }
    if ((i2c->ISR & I2C_ISR_NACKF) == 0u) {
      return finish(hi2c, Outcome::Ok, Timeout);  // acknowledged
    }
    recoverFromNack(i2c, Timeout);
  }
  (void)finish(hi2c, Outcome::Ok, Timeout);
  hi2c->ErrorCode |= HAL_I2C_ERROR_AF;
  return HAL_ERROR;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
  return memTransfer(hi2c, DevAddress, MemAddress, MemAddSize, pData, Size, Timeout, false);
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout) {
  return memTransfer(hi2c, DevAddress, MemAddress, MemAddSize, pData, Size, Timeout, true);
}
