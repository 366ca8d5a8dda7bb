// Core regulator voltage range.
#include "stm32g0xx_hal.h"
#include "stm32g0xx_hal_wait.h"

namespace {

// The regulator settles within tens of microseconds; like every other wait
// of the firmware, the wait for VOSF is bounded on the tick, which HAL_Init
// has started. More than 2 ms (up to 3) before it gives up.
constexpr uint32_t kVosTimeoutMs = 2u;

// Range 1 is usable once VOSF reads 0.
bool regulatorSettled() { return (PWR->SR2 & PWR_SR2_VOSF) == 0u; }

}  // namespace

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 &&
      VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | VoltageScaling;
  if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1 &&
      !halWaitUntil(regulatorSettled, kVosTimeoutMs)) {
    return HAL_TIMEOUT;
  }
  return HAL_OK;
}
