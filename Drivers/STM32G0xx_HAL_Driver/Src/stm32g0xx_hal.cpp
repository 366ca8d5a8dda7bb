// Platform start-up and the millisecond tick: flash prefetch, SysTick set-up
// and priority, the tick counter. The waits on the tick are in
// stm32g0xx_hal_wait.cpp.
#include "stm32g0xx_hal.h"

volatile uint32_t uwTick;
// Outside the valid range 0..3 until HAL_Init has set the tick: re-deriving
// the tick before then fails instead of picking a priority.
uint32_t uwTickPrio = TICK_PRIO_UNSET;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

namespace {

constexpr uint32_t kMillisecondsPerSecond = 1000u;
// SHPR3 bits 31:24 hold the SysTick priority; the core implements the top
// NVIC_PRIO_BITS of the byte. The register takes word accesses only.
constexpr uint32_t kSysTickPrioMsk = 0xFFu << SCB_SHPR3_SYSTICK_Pos;
constexpr uint32_t kPrioByteShift = 8u - NVIC_PRIO_BITS;
constexpr uint32_t kShpr3 = 1u;  // SCB->SHPR[1] is SHPR3

}  // namespace

HAL_StatusTypeDef HAL_Init(void) {
  // Read-modify-write: ACR also holds the debug-access enable.
  FLASH->ACR |= FLASH_ACR_PRFTEN;
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

// One SysTick interrupt every uwTickFreq ms, counted on the processor clock
// (SystemCoreClock Hz): reload = SystemCoreClock / (1000 / uwTickFreq) - 1.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  const uint32_t freq = static_cast<uint32_t>(uwTickFreq);
  if (freq == 0u || freq > kMillisecondsPerSecond || TickPriority >= NVIC_PRIO_LEVELS) {
    return HAL_ERROR;
  }
  const uint32_t ticks = SystemCoreClock / (kMillisecondsPerSecond / freq);
  if (ticks == 0u || ticks - 1u > SysTick_LOAD_RELOAD_Msk) {
    return HAL_ERROR;
  }

  SysTick->CTRL = 0u;  // stopped while it is reprogrammed
  SysTick->LOAD = ticks - 1u;
  SCB->SHPR[kShpr3] = (SCB->SHPR[kShpr3] & ~kSysTickPrioMsk) |
                      ((TickPriority << kPrioByteShift) << SCB_SHPR3_SYSTICK_Pos);
  SysTick->VAL = 0u;  // any write clears the counter
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  uwTickPrio = TickPriority;
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

void HAL_IncTick(void) { uwTick += static_cast<uint32_t>(uwTickFreq); }

uint32_t HAL_GetTick(void) { return uwTick; }
