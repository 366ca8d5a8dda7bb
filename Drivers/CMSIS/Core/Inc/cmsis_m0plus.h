// Cortex-M0+ core intrinsics used by the firmware. The host build (tests)
// replaces the instructions with calls into the host platform.
#ifndef CMSIS_M0PLUS_H
#define CMSIS_M0PLUS_H

#include <cstdint>

#if defined(TAVREL_HOST)
extern "C" void tavrelHostDisableIrq(void);
extern "C" void tavrelHostEnableIrq(void);
static inline void __disable_irq(void) { tavrelHostDisableIrq(); }
static inline void __enable_irq(void) { tavrelHostEnableIrq(); }
static inline void __NOP(void) { __asm__ volatile("" ::: "memory"); }
#else
// CPSID/CPSIE i set and clear PRIMASK: all maskable exceptions off/on.
static inline void __disable_irq(void) { __asm__ volatile("cpsid i" ::: "memory"); }
static inline void __enable_irq(void) { __asm__ volatile("cpsie i" ::: "memory"); }
static inline void __NOP(void) { __asm__ volatile("nop"); }
#endif

#endif  // CMSIS_M0PLUS_H
