// Host platform for tests: the platform layer the firmware calls
// (stm32g0xx_hal.h), implemented on a virtual clock, a driven PC14 button and
// a simulated I2C bus with the Si5351 model at 0x60. Nothing sleeps: every
// wait advances virtual time.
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

// Platform calls recorded in the call log.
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

struct Event {
  uint64_t timeNs;            // virtual time when the call began
  Call call;
  HAL_StatusTypeDef status;   // the call's result (HAL_OK for calls without one)
  const void *object;         // GPIO port or I2C handle, else nullptr
  uint32_t arg;               // Delay: ms; ReadPin/GpioInit: pin mask; IsDeviceReady: trials;
                              // Mem*: register; filters: value; PWR: scaling; InitTick: priority
  uint32_t value;             // ReadPin: pin state; Mem*: first data byte (written, or read)
  uint32_t size;              // Mem*: data byte count
  uint16_t device;            // I2C calls: device address as passed (8-bit form)
  uint32_t timeout;           // I2C calls: time-out in ms
};

// Bus timing at about 104 kHz: 9 bit times per byte, one per START/STOP.
constexpr uint64_t I2C_BIT_NS = 9600u;
constexpr uint64_t I2C_BYTE_NS = 9u * I2C_BIT_NS;

// Everything back to power-on: virtual time 0, tick 0, register objects at
// their reset values, interrupts enabled, button released, call log empty,
// a fresh bus with a fresh Si5351 model at 0x60, `frequenza` 0, `hi2c2`
// zeroed and the Si5351 driver record zeroed.
void reset();

uint64_t nowNs();
uint32_t nowMs();  // whole milliseconds of virtual time
// Moves virtual time on; the 1 ms tick follows while interrupts are enabled.
void advanceNs(uint64_t ns);

sim::I2cBus &bus();
sim::Si5351Model &chip();

// Button on PC14: a level set by the test, or'ed with pressed intervals
// [fromMs, untilMs) of virtual time.
void setButton(bool pressed);
void holdButton(uint64_t fromMs, uint64_t untilMs);
bool buttonPressed();

// A bus that never completes: the calls selected run into their time-out
// (HAL_TIMEOUT after Timeout + 1 ms of virtual time).
void setI2cStalled(bool probes, bool transfers);

bool interruptsEnabled();

const std::vector<Event> &calls();
void clearCalls();
// The calls of one kind, in order.
std::vector<Event> callsOf(Call call);

}  // namespace tavrel::host

#endif  // TAVREL_HOST_PLATFORM_H
