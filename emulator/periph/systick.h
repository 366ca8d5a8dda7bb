// SysTick of the Cortex-M0+ core: a 24-bit down-counter at HCLK
// (CLKSOURCE = 1) or HCLK/8, reloading from LOAD, with COUNTFLAG and the
// exception request it raises on reaching zero when TICKINT is set. One core
// cycle is one HCLK cycle. The counter is not stepped: its value follows from
// the cycle it was last re-based at, and each arrival at zero is an event.
//
// The class is not called SysTick: the device header names the register
// block instance so.
#ifndef TAVREL_EMU_SYSTICK_H
#define TAVREL_EMU_SYSTICK_H

#include <cstdint>

#include "register_block.h"

namespace tavrel::emu {

class SysTickTimer : public RegisterBlock {
 public:
  SysTickTimer();

  void reset() override;
  uint64_t nextEvent() const override { return nextZero_; }
  void advance(uint64_t now) override;
  // CTRL (COUNTFLAG cleared by the read) and VAL (changes every tick) are
  // not quiet reads.
  bool readHasNoSideEffect(uint32_t offset) const override;

  // The SysTick exception's pending state (also ICSR.PENDSTSET/PENDSTCLR).
  bool pending() const { return pending_; }
  void setPending() { pending_ = true; }
  void clearPending() { pending_ = false; }
  bool takePending() {
    const bool p = pending_;
    pending_ = false;
    return p;
  }

  bool enabled() const;
  bool tickInterrupt() const;
  bool processorClock() const;  // CLKSOURCE
  uint32_t reload() const { return load_; }
  uint32_t current(uint64_t now) const;
  uint64_t zeroCount() const { return zeros_; }  // arrivals at zero so far
  // Cycles from one arrival at zero to the next while it counts with its
  // interrupt on (0 otherwise).
  uint64_t periodCycles() const;

  // VAL at reset: unknown on the chip, so the firmware must clear it before
  // it starts the counter. 0 unless the board says otherwise (taken at the
  // next reset; only the low 24 bits count).
  uint32_t powerOnValue = 0;

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  uint32_t divider() const;
  void rebase(uint64_t now);
  void scheduleFromRef();

  uint32_t ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE
  uint32_t load_ = 0;
  bool countFlag_ = false;
  bool pending_ = false;
  uint64_t tRef_ = 0;  // cycle at which the counter held vRef_ (on a tick boundary)
  uint32_t vRef_ = 0;  // counter value then (the frozen value while disabled)
  uint64_t nextZero_ = kNoEvent;
  uint64_t zeros_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_SYSTICK_H
