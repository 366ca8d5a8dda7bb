// The machine description of the emulated Tavrel board: which peripherals
// the STM32G031 carries here, where each answers (the address map, with the
// clock gate of each), the interrupt lines, the reset wiring between RCC
// and the blocks it resets, and the pins the outside world drives (the push
// button on PC14, the Si5351 on I2C2). It knows nothing of the CPU engine
// or of the run loop; the board runs it.
#ifndef TAVREL_EMU_MACHINE_H
#define TAVREL_EMU_MACHINE_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus_map.h"
#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "pwr.h"
#include "rcc.h"
#include "scb.h"
#include "si5351_model.h"
#include "systick.h"

namespace tavrel::emu {

// The core clock the board's time base runs at (HSI16 after reset).
constexpr uint64_t kCoreHz = 16000000u;
constexpr uint64_t cyclesFromSeconds(double s) { return static_cast<uint64_t>(s * kCoreHz + 0.5); }
constexpr double secondsFromCycles(uint64_t c) { return static_cast<double>(c) / kCoreHz; }
constexpr uint64_t cyclesFromMs(uint64_t ms) { return ms * (kCoreHz / 1000u); }

// The push button: PC14, high while pressed.
constexpr unsigned kButtonPin = 14u;

class Machine {
 public:
  // What the machine tells the board that runs it.
  struct Wiring {
    std::function<uint64_t()> now;                                  // the core cycle counter
    std::function<void()> systemResetRequest;                       // SCB AIRCR.SYSRESETREQ
    std::function<void(uint64_t cycle, bool level)> buttonSampled;  // PC14 read through IDR
    std::function<void(const I2cBusEvent &)> busPhase;              // a phase on the I2C2 wire
  };
  // crystalHz: the Si5351's crystal.
  Machine(Wiring wiring, uint32_t crystalHz);
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The address map: the region holding `address`, or nullptr.
  const BusMap::Region *route(uint32_t address) const { return map_.route(address); }

  // Interrupt lines: what the peripherals request reaches the NVIC.
  void raiseInterruptLines() {
    if (i2c2.interruptRequest()) nvic.setPending(I2C2_IRQn);
  }

  // Every peripheral back to its reset values (the MCU resets), with the
  // fault knobs as given; the outside world's pins keep their levels.
  struct Knobs {
    bool hsiNeverReady = false;
    bool clockSwitchNeverCompletes = false;
    bool vosNeverSettles = false;
    uint32_t sysTickPowerOnValue = 0;  // SysTick VAL at reset
  };
  void resetPeripherals(const Knobs &knobs);

  // The earliest internal event of any peripheral; carry out those due.
  // Only the regulator settling, the bus master and the tick timer have
  // time of their own; the other blocks change only when the core accesses
  // them. Asked after every register access: the members are called
  // directly, with no walk over the blocks.
  uint64_t nextEvent() const {
    return std::min({pwr.nextEvent(), i2c2.nextEvent(), sysTick.nextEvent()});
  }
  void advance(uint64_t at);
  // The earliest internal event of any peripheral but `p`.
  uint64_t nextEventBesides(const Peripheral &p) const;

  // Pins driven from outside.
  void driveButton(bool pressed);
  bool button() const { return buttonLevel_; }

  // The register blocks with notes, in a fixed order.
  const std::vector<RegisterBlock *> &blocks() const { return blocks_; }
  // Notes stored by any of them so far: unchanged, none is new.
  uint64_t notesPosted() const { return notesPosted_; }

  tavrel::sim::I2cBus bus;
  tavrel::sim::Si5351Model chip;
  Rcc rcc;
  Pwr pwr;
  Flash flash;
  Gpio gpioA{'A'};
  Gpio gpioC{'C'};
  I2c i2c2;
  SysTickTimer sysTick;
  Scb scb{sysTick};
  Nvic nvic;

 private:
  void applyButton();

  BusMap map_;
  std::vector<RegisterBlock *> blocks_;
  uint64_t notesPosted_ = 0;
  bool buttonLevel_ = false;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_MACHINE_H
