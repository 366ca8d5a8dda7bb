// Core exception handlers. Only the SysTick is in use; it advances the
// millisecond tick behind every wait.
#include "stm32g0xx_it.h"

#include "main.h"

void NMI_Handler(void) {
  for (;;) {
    __NOP();
  }
}

void HardFault_Handler(void) {
  for (;;) {
    __NOP();
  }
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }
