// Tick-bounded polling shared by the platform modules (not part of the
// platform interface).
#ifndef STM32G0XX_HAL_WAIT_H
#define STM32G0XX_HAL_WAIT_H

#include <cstdint>

// Polls until `done` holds, for more than timeoutMs (at most one tick more)
// on the tick. Time first, condition second: a condition that comes true
// just at the limit still counts. False on time-out.
bool halWaitUntil(bool (*done)(), uint32_t timeoutMs);

#endif  // STM32G0XX_HAL_WAIT_H
