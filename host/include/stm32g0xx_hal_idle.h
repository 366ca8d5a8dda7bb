// The busy waits' idle step for the host build, in place of the platform's
// (Drivers/STM32G0xx_HAL_Driver/Inc/stm32g0xx_hal_idle.h; this folder comes
// first on the host's include path): virtual time moves on to the next tick
// (host_platform.cpp). With interrupts masked the tick never comes, and the
// host stops the run as the chip would spin for ever.
#ifndef STM32G0XX_HAL_IDLE_H
#define STM32G0XX_HAL_IDLE_H

void halWaitIdle(void);

#endif  // STM32G0XX_HAL_IDLE_H
