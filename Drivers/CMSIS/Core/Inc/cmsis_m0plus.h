// Cortex-M0+ core intrinsics used by the firmware.
#ifndef CMSIS_M0PLUS_H
#define CMSIS_M0PLUS_H

#include <cstdint>

// CPSID/CPSIE i set and clear PRIMASK: all maskable exceptions off/on.
static inline void __disable_irq(void) { __asm__ volatile("cpsid i" ::: "memory"); }
static inline void __enable_irq(void) { __asm__ volatile("cpsie i" ::: "memory"); }
static inline void __NOP(void) { __asm__ volatile("nop"); }

#endif  // CMSIS_M0PLUS_H
