// What a busy wait on the millisecond tick does between two looks at the
// tick: on the chip nothing, the SysTick interrupt moves the tick on. Looked
// up on the include path, so that a build for another machine can put its
// own clock here with a header of that name ahead on its path.
#ifndef STM32G0XX_HAL_IDLE_H
#define STM32G0XX_HAL_IDLE_H

static inline void halWaitIdle(void) {}

#endif  // STM32G0XX_HAL_IDLE_H
