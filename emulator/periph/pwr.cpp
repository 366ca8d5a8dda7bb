/*
 * Models a voltage range register and its settling flag. A write that changes the range raises the
 * flag and sets a deadline, which nextEvent() hands out and advance() uses to drop the flag.
 * Status reads never compare times, so advance() has to run up to the current cycle first.
 */
#include "pwr.h"

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

Pwr::Pwr(uint64_t settleCycles)
    : RegisterBlock("PWR", PWR_BASE, PWR_SIZE, false), settleCycles_(settleCycles) {
  reset();
}

void Pwr::reset() {
  cr1_ = PWR_CR1_RESET;
  vosf_ = false;
  settledAt_ = kNoEvent;
}

void Pwr::advance(uint64_t now) {
  if (settledAt_ <= now) {
    vosf_ = false;
    settledAt_ = kNoEvent;
  }
}

uint32_t Pwr::vos() const { return (cr1_ & PWR_CR1_VOS_Msk) >> PWR_CR1_VOS_Pos; }

bool Pwr::readWord(uint32_t offset, uint32_t &value, uint64_t) {
  switch (offset) {
    case PWR_CR1_OFFSET:
      value = cr1_;
      return true;
    case PWR_SR2_OFFSET:
      value = vosfSet() ? PWR_SR2_VOSF : 0u;
      return true;
    default:
      return false;
  }
}

bool Pwr::writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) {
  switch (offset) {
    case PWR_CR1_OFFSET: {
      const uint32_t old = cr1_;
      cr1_ = merge(cr1_, value, lanes, extra::kPwrCr1WritableMsk);
      const uint32_t v = cr1_ & PWR_CR1_VOS_Msk;
      if (v != PWR_CR1_VOS_RANGE1 && v != PWR_CR1_VOS_RANGE2) {
        note(now, "PWR: CR1.VOS written with a reserved range code");
      }
      // Rewriting the same range starts no wait, while another change during settling restarts it.
      // With the default 320 cycles, a change at cycle 1000 settles at 1320.
      if (v != (old & PWR_CR1_VOS_Msk)) {
        vosf_ = true;
        settledAt_ = now + settleCycles_;
      }
      return true;
    }
    case PWR_SR2_OFFSET:
      return true;  // read-only
    default:
      return false;
  }
}

}  // namespace tavrel::emu
