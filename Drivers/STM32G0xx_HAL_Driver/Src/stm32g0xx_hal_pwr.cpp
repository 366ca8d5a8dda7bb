// Core regulator voltage range.
#include "stm32g0xx_hal.h"

namespace {

// The regulator settles within tens of microseconds; like every other wait
// of the firmware, the wait for VOSF is bounded on the tick, which HAL_Init
// has started. More than 2 ms (up to 3) before it gives up.
constexpr uint32_t kVosTimeoutMs = 2u;

}  // namespace

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 &&
      VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | VoltageScaling;

  if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1) {
    // Range 1 is usable once VOSF reads 0. Time first, flag second: a flag
    // that clears just at the limit still counts.
    const uint32_t start = HAL_GetTick();
    for (;;) {
      const bool expired = (HAL_GetTick() - start) > kVosTimeoutMs;
      if ((PWR->SR2 & PWR_SR2_VOSF) == 0u) {
        break;
      }
      if (expired) {
        return HAL_TIMEOUT;
      }
    }
  }
  return HAL_OK;
}
