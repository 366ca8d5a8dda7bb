// System file of the STM32G031: the core clock figure and the hook the
// reset handler calls before memory is initialised.
#ifndef SYSTEM_STM32G0XX_H
#define SYSTEM_STM32G0XX_H

#include <cstdint>

extern "C" {
extern uint32_t SystemCoreClock;  // core clock in Hz
void SystemInit(void);
}

#endif  // SYSTEM_STM32G0XX_H
