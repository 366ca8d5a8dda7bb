/*
 * Wires the peripherals into one machine: the constructor builds the address map with its clock
 * gates and installs the hooks between blocks, `resetPeripherals` returns them to their reset
 * state, and `advance` carries out their timed events. The button's level lives in `buttonLevel_`,
 * outside the GPIO block, so that it can be applied again after each reset. Most hooks and gates
 * capture `this`, so the machine must stay at one address.
 */
#include "machine.h"

#include <algorithm>

#include "stm32g031xx.h"

namespace tavrel::emu {

Machine::Machine(Wiring wiring, uint32_t crystalHz) : chip(crystalHz), i2c2(&bus) {
  bus.attach(chip);
  // The chip model counts nanoseconds: 62.5 ns per core cycle.
  chip.setTimeSource([now = wiring.now] { return now() * 125u / 2u; });
  i2c2.setObserver(std::move(wiring.busPhase));
  scb.setResetRequestHook(std::move(wiring.systemResetRequest));
  gpioC.setInputReadHook([sampled = std::move(wiring.buttonSampled)](uint32_t idr, uint64_t now) {
    if (sampled) sampled(now, ((idr >> kButtonPin) & 1u) != 0);
  });

  // The address map and the clock gate of each block.
  map_.add({rcc.base(), rcc.size(), "RCC", &rcc, {}});
  map_.add({pwr.base(), pwr.size(), "PWR", &pwr, [this] { return rcc.pwrClockOn(); }});
  map_.add({flash.base(), flash.size(), "FLASH", &flash, {}});
  map_.add({gpioA.base(), gpioA.size(), "GPIOA", &gpioA, [this] { return rcc.gpioClockOn(0); }});
  map_.add({gpioC.base(), gpioC.size(), "GPIOC", &gpioC, [this] { return rcc.gpioClockOn(2); }});
  map_.add({i2c2.base(), i2c2.size(), "I2C2", &i2c2, [this] { return rcc.i2c2ClockOn(); }});
  // Only the address range and the clock gate exist for SYSCFG; with no block object behind it, it
  // has no entry in `blocks_` and takes no part in resets.
  map_.add({SYSCFG_BASE, SYSCFG_SIZE, "SYSCFG", nullptr, [this] { return rcc.syscfgClockOn(); }});
  map_.add({sysTick.base(), sysTick.size(), "SysTick", &sysTick, {}});
  map_.add({nvic.base(), nvic.size(), "NVIC", &nvic, {}});
  map_.add({scb.base(), scb.size(), "SCB", &scb, {}});
  blocks_ = {&rcc, &pwr, &flash, &gpioA, &gpioC, &i2c2, &sysTick, &scb, &nvic};
  // All blocks count into the same total, so a caller can detect new notes by comparing one number
  // instead of walking the blocks.
  for (RegisterBlock *b : blocks_) b->countNotesIn(&notesPosted_);

  // Reset wiring: RCC's peripheral reset bits reset their blocks.
  rcc.setResetHook([this](uint32_t offset, uint32_t bits) {
    if (offset == RCC_IOPRSTR_OFFSET) {
      if (bits & RCC_IOPRSTR_GPIOARST) gpioA.reset();
      if (bits & RCC_IOPRSTR_GPIOCRST) gpioC.reset();
    } else if (offset == RCC_APBRSTR1_OFFSET) {
      // The bits are tested independently because one register write can reset several blocks.
      if (bits & RCC_APBRSTR1_I2C2RST) i2c2.reset();
      if (bits & RCC_APBRSTR1_PWRRST) pwr.reset();
    }
    // A port reset forgets nothing of the outside world.
    applyButton();
  });
}

void Machine::resetPeripherals(const Knobs &knobs) {
  // Set before the loop so that the timer's reset can use it. The RCC and PWR knobs follow the
  // loop, so they hold whatever those resets do.
  sysTick.powerOnValue = knobs.sysTickPowerOnValue;
  for (RegisterBlock *b : blocks_) {
    b->reset();
    b->clearNotes();
  }
  rcc.hsiNeverReady = knobs.hsiNeverReady;
  rcc.clockSwitchNeverCompletes = knobs.clockSwitchNeverCompletes;
  pwr.vosNeverSettles = knobs.vosNeverSettles;
  applyButton();
}

// The blocks with time of their own (see nextEvent), each asked directly.
uint64_t Machine::nextEventBesides(const Peripheral &p) const {
  // `kNoEvent` takes the place of the excluded block, so the minimum passes over it. For a
  // peripheral without timed events the result equals `nextEvent()`.
  const uint64_t a = &p == &pwr ? kNoEvent : pwr.nextEvent();
  const uint64_t b = &p == &i2c2 ? kNoEvent : i2c2.nextEvent();
  const uint64_t c = &p == &sysTick ? kNoEvent : sysTick.nextEvent();
  return std::min({a, b, c});
}

void Machine::advance(uint64_t at) {
  if (pwr.nextEvent() <= at) pwr.advance(at);
  if (i2c2.nextEvent() <= at) i2c2.advance(at);
  if (sysTick.nextEvent() <= at) sysTick.advance(at);
  // Comes last so that a request the I2C master raises in this very step reaches the NVIC before
  // the call returns.
  raiseInterruptLines();
}

void Machine::driveButton(bool pressed) {
  buttonLevel_ = pressed;
  applyButton();
}

void Machine::applyButton() {
  if (buttonLevel_) {
    gpioC.setExternal(kButtonPin, true);
  } else {
    // A button that is not pressed lets go of the pin rather than driving it low, leaving the
    // level to the port.
    gpioC.release(kButtonPin);
  }
}

}  // namespace tavrel::emu
