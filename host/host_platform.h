// Host platform for tests. The firmware and its whole platform layer
// (Drivers/) run as they do on the chip, against RAM-backed register blocks;
// the host puts in their place only what a host has to (host/include and
// host_platform.cpp): the register blocks, the core's interrupt mask, a
// virtual clock for the idle step of the busy waits on the tick (HAL_Delay
// and the tick-bounded polls), and the three bus transfers
// (HAL_I2C_IsDeviceReady, HAL_I2C_Mem_Write, HAL_I2C_Mem_Read), which talk
// to the Si5351 model at 0x60. The button on
// PC14 drives GPIOC's input register. Nothing sleeps: every wait advances
// virtual time.
#ifndef TAVREL_HOST_PLATFORM_H
#define TAVREL_HOST_PLATFORM_H

#include <cstdint>
#include <vector>

#include "i2c_device.h"
#include "si5351_model.h"
#include "stm32g0xx_hal.h"

// The firmware's main, renamed in the host build (the test runner owns main).
extern "C" int tavrelFirmwareMain(void);

namespace tavrel::host {

// Platform calls recorded in the call log. The host's own functions (the
// three transfers) record themselves; the platform layer's are
// recorded on their way in from another module (the linker wraps them, see
// host/CMakeLists.txt), so a call inside one module is part of its caller's
// entry: HAL_Init's own tick set-up is in HalInit, and InitTick is the tick
// re-derived by the clock set-up.
enum class Call {
  HalInit,
  InitTick,
  Delay,
  GpioInit,
  ReadPin,
  I2cInit,
  I2cAnalogFilter,
  I2cDigitalFilter,
  I2cIsDeviceReady,
  I2cMemWrite,
  I2cMemRead,
  PwrVoltageScaling,
  RccOscConfig,
  RccClockConfig,
};

// One call, logged in the order the calls began.
struct Event {
  uint64_t timeNs;  // virtual time when the call began
  Call call;
  HAL_StatusTypeDef status;  // the call's result (HAL_OK for calls without one)
  const void *object;        // GPIO port or I2C handle, else nullptr
  uint32_t arg;              // Delay: ms; ReadPin/GpioInit: pin mask; IsDeviceReady: trials;
                             // Mem*: register; filters: value; PWR: scaling; InitTick: priority;
                             // I2cInit: Init.Timing
  uint32_t value;            // ReadPin: pin state; Mem*: first data byte (written, or read)
  uint32_t size;             // Mem*: data byte count
  uint16_t device;           // I2C calls: device address as passed (8-bit form)
  uint32_t timeout;          // I2C calls: time-out in ms
};

// Bus timing at about 104 kHz: 9 bit times per byte, one per START/STOP.
constexpr uint64_t I2C_BIT_NS = 9600u;
constexpr uint64_t I2C_BYTE_NS = 9u * I2C_BIT_NS;

// Everything back to power-on: virtual time 0, tick 0, the register blocks
// at their reset values, the platform layer's globals at their initial
// values, interrupts enabled, button released, bus not stalled, call log
// empty, a fresh bus with a fresh Si5351 model at 0x60, `frequenza` 0,
// `hi2c2` zeroed and the Si5351 driver record zeroed.
void reset();

uint64_t nowNs();
uint32_t nowMs();  // whole milliseconds of virtual time
// Moves virtual time on; the 1 ms tick follows while interrupts are enabled.
void advanceNs(uint64_t ns);

sim::I2cBus &bus();
sim::Si5351Model &chip();

// Button on PC14: a level set by the test, or'ed with pressed intervals
// [fromMs, untilMs) of virtual time. PC14's bit of GPIOC->IDR follows it once
// the pin is an input (an analog pin reads 0): high while pressed, else the
// level of its pull (low without one).
void setButton(bool pressed);
void holdButton(uint64_t fromMs, uint64_t untilMs);
bool buttonPressed();

// A bus that never completes: the calls selected run into their time-out
// (HAL_TIMEOUT after Timeout + 1 ms of virtual time). A transfer also times
// out on a peripheral that is off (I2C2 clock disabled or PE = 0), and meets
// no acknowledgement through any other peripheral than I2C2 or while PA11
// and PA12 are not I2C2's pins (alternate function 6).
void setI2cStalled(bool probes, bool transfers);

bool interruptsEnabled();

const std::vector<Event> &calls();
void clearCalls();
// The calls of one kind, in order.
std::vector<Event> callsOf(Call call);

}  // namespace tavrel::host

#endif  // TAVREL_HOST_PLATFORM_H
