// Core regulator voltage range.
#include "stm32g0xx_hal.h"

namespace {

// The regulator settles within tens of microseconds. The wait for VOSF is
// bounded by a count of polling passes, not by the tick: this may run before
// the tick does. Each pass takes several core clocks, so the bound is longer
// than this many microseconds.
constexpr uint32_t kVosSettleUs = 50u;
constexpr uint32_t kHzPerMHz = 1000000u;

}  // namespace

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 &&
      VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | VoltageScaling;

  if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1) {
    // Range 1 is usable once VOSF reads 0.
    uint32_t passes = kVosSettleUs * (SystemCoreClock / kHzPerMHz) + 1u;
    while ((PWR->SR2 & PWR_SR2_VOSF) != 0u) {
      if (--passes == 0u) {
        return HAL_TIMEOUT;
      }
    }
  }
  return HAL_OK;
}
