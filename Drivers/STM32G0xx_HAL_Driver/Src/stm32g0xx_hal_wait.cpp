// The busy waits on the millisecond tick: HAL_Delay, and the tick-bounded
// polling the clock and power modules use. Between two looks at the tick
// each takes the idle step of stm32g0xx_hal_idle.h.
#include "stm32g0xx_hal_wait.h"

#include <stm32g0xx_hal_idle.h>

#include "stm32g0xx_hal.h"

bool halWaitUntil(bool (*done)(), uint32_t timeoutMs) {
  const uint32_t start = HAL_GetTick();
  for (;;) {
    const bool expired = (HAL_GetTick() - start) > timeoutMs;
    if (done()) {
      return true;
    }
    if (expired) {
      return false;
    }
    halWaitIdle();
  }
}

// Waits for Delay + 1 tick increments, so at least Delay full milliseconds
// pass whatever the phase of the tick at the call. Elapsed time is an
// unsigned difference, which stays right across the 2^32 wrap.
void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += static_cast<uint32_t>(uwTickFreq);
  }
  while ((HAL_GetTick() - start) < wait) {
    halWaitIdle();
  }
}
