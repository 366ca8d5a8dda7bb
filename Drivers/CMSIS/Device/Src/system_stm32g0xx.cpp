// System file of the STM32G031. The core runs from the 16 MHz internal
// oscillator as it comes out of reset; the clock set-up proper happens later
// in the board code, so nothing is done before memory initialisation.
#include "system_stm32g0xx.h"

#include "stm32g031xx.h"

// HCLK in Hz; the clock operations rewrite it whenever they change the tree.
uint32_t SystemCoreClock = HSI16_HZ;

// Called by the reset handler before .data and .bss are set up: it must not
// touch static storage. The vector table stays at the start of flash.
void SystemInit(void) {}
