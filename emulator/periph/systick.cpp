#include "systick.h"

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

using namespace extra;

SysTickTimer::SysTickTimer() : RegisterBlock("SysTick", SysTick_BASE, SysTick_SIZE, true) {
  reset();
}

void SysTickTimer::reset() {
  // LOAD and VAL are unknown at reset on the chip; the model starts LOAD at
  // 0 and VAL at powerOnValue.
  ctrl_ = 0;
  load_ = 0;
  countFlag_ = false;
  pending_ = false;
  tRef_ = 0;
  vRef_ = powerOnValue & SysTick_LOAD_RELOAD_Msk;
  nextZero_ = kNoEvent;
  zeros_ = 0;
}

bool SysTickTimer::enabled() const { return (ctrl_ & SysTick_CTRL_ENABLE) != 0; }
bool SysTickTimer::tickInterrupt() const { return (ctrl_ & SysTick_CTRL_TICKINT) != 0; }
bool SysTickTimer::processorClock() const { return (ctrl_ & SysTick_CTRL_CLKSOURCE) != 0; }
uint32_t SysTickTimer::divider() const { return processorClock() ? 1u : kSysTickRefDivider; }

bool SysTickTimer::readHasNoSideEffect(uint32_t offset) const {
  return offset != SysTick_CTRL_OFFSET && offset != SysTick_VAL_OFFSET;
}

uint32_t SysTickTimer::current(uint64_t now) const {
  if (!enabled() || now < tRef_) {
    return vRef_;
  }
  const uint64_t ticks = (now - tRef_) / divider();
  if (ticks <= vRef_) {
    return static_cast<uint32_t>(vRef_ - ticks);
  }
  // Reached zero at tick vRef_, reloaded at the next tick, then counts LOAD..0.
  const uint64_t period = static_cast<uint64_t>(load_) + 1u;
  const uint64_t after = ticks - vRef_ - 1u;
  return static_cast<uint32_t>(load_ - after % period);
}

void SysTickTimer::scheduleFromRef() {
  if (!enabled()) {
    nextZero_ = kNoEvent;
  } else if (vRef_ > 0) {
    nextZero_ = tRef_ + static_cast<uint64_t>(vRef_) * divider();
  } else if (load_ > 0) {
    nextZero_ = tRef_ + (static_cast<uint64_t>(load_) + 1u) * divider();
  } else {
    nextZero_ = kNoEvent;  // a reload of 0 never counts from 1 to 0
  }
}

// The value at `now` becomes the reference; the tick phase is kept.
void SysTickTimer::rebase(uint64_t now) {
  if (!enabled()) {
    return;
  }
  const uint32_t v = current(now);
  tRef_ += (now - tRef_) / divider() * divider();
  vRef_ = v;
}

uint64_t SysTickTimer::periodCycles() const {
  if (!enabled() || !tickInterrupt() || load_ == 0) return 0;
  return (static_cast<uint64_t>(load_) + 1u) * divider();
}

void SysTickTimer::advance(uint64_t now) {
  while (nextZero_ <= now) {
    countFlag_ = true;
    if (tickInterrupt()) {
      pending_ = true;
    }
    ++zeros_;
    nextZero_ = load_ > 0 ? nextZero_ + (static_cast<uint64_t>(load_) + 1u) * divider() : kNoEvent;
  }
}

bool SysTickTimer::readWord(uint32_t offset, uint32_t &value, uint64_t now) {
  switch (offset) {
    case SysTick_CTRL_OFFSET:
      value = ctrl_ | (countFlag_ ? SysTick_CTRL_COUNTFLAG : 0u);
      countFlag_ = false;
      return true;
    case SysTick_LOAD_OFFSET:
      value = load_;
      return true;
    case SysTick_VAL_OFFSET:
      value = current(now);
      return true;
    case SysTick_CALIB_OFFSET:
      value = SysTick_CALIB_G031;
      return true;
    default:
      return false;
  }
}

bool SysTickTimer::writeWord(uint32_t offset, uint32_t value, uint32_t, uint64_t now) {
  switch (offset) {
    case SysTick_CTRL_OFFSET: {
      const uint32_t next = value & kSysTickCtrlWritableMsk;
      if (enabled()) {
        vRef_ = current(now);  // freeze or re-base under the old clock
      }
      const bool starting = (next & SysTick_CTRL_ENABLE) != 0;
      const bool clockChanged = ((next ^ ctrl_) & SysTick_CTRL_CLKSOURCE) != 0;
      const bool wasOn = enabled();
      if (!wasOn || clockChanged) {
        tRef_ = now;  // counting (re)starts here
      } else {
        tRef_ += (now - tRef_) / divider() * divider();
      }
      ctrl_ = next;
      if (starting) {
        scheduleFromRef();
      } else {
        nextZero_ = kNoEvent;
      }
      return true;
    }
    case SysTick_LOAD_OFFSET:
      rebase(now);
      load_ = value & SysTick_LOAD_RELOAD_Msk;
      // The zero already scheduled stands; later periods use the new reload.
      if (enabled() && nextZero_ == kNoEvent) {
        scheduleFromRef();
      }
      return true;
    case SysTick_VAL_OFFSET:
      // Any write clears the counter and COUNTFLAG, without an exception.
      countFlag_ = false;
      vRef_ = 0;
      tRef_ = now;
      scheduleFromRef();
      return true;
    case SysTick_CALIB_OFFSET:
      return true;  // read-only
    default:
      return false;
  }
}

}  // namespace tavrel::emu
