// The core intrinsics for the host build, in place of the platform's
// (Drivers/CMSIS/Core/Inc/cmsis_m0plus.h; this folder comes first on the
// host's include path): interrupt masking is the host platform's state, a
// NOP only keeps the compiler from dropping a wait loop.
#ifndef CMSIS_M0PLUS_H
#define CMSIS_M0PLUS_H

#include <cstdint>

extern "C" void tavrelHostDisableIrq(void);
extern "C" void tavrelHostEnableIrq(void);
static inline void __disable_irq(void) { tavrelHostDisableIrq(); }
static inline void __enable_irq(void) { tavrelHostEnableIrq(); }
static inline void __NOP(void) { __asm__ volatile("" ::: "memory"); }

#endif  // CMSIS_M0PLUS_H
