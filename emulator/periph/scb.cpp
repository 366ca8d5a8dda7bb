/*
 * Answers word accesses to the system control block and interrupt controller registers, and keeps
 * the exception state behind them. Each access picks a register by its offset; an offset that
 * matches none returns false. Firmware changes this state through the registers and the emulator
 * through the public methods, so both work on the same fields. The SysTick pending bit is held by
 * the timer object instead, and ICSR only forwards to it. No exception is delivered here: the
 * classes just supply the pending, enable and priority values.
 */
#include "scb.h"

#include <cstddef>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

using namespace extra;

namespace {

constexpr uint32_t kCpuid = offsetof(SCB_Type, CPUID);
constexpr uint32_t kIcsr = offsetof(SCB_Type, ICSR);
constexpr uint32_t kVtor = offsetof(SCB_Type, VTOR);
constexpr uint32_t kAircr = offsetof(SCB_Type, AIRCR);
constexpr uint32_t kScr = offsetof(SCB_Type, SCR);
constexpr uint32_t kCcr = offsetof(SCB_Type, CCR);
// The first word of the SHPR array is SHPR2; SHPR3 follows four bytes on.
constexpr uint32_t kShpr2 = offsetof(SCB_Type, SHPR);
constexpr uint32_t kShpr3 = offsetof(SCB_Type, SHPR) + sizeof(uint32_t);

constexpr uint32_t kIser = offsetof(NVIC_Type, ISER);
constexpr uint32_t kIcer = offsetof(NVIC_Type, ICER);
constexpr uint32_t kIspr = offsetof(NVIC_Type, ISPR);
constexpr uint32_t kIcpr = offsetof(NVIC_Type, ICPR);
constexpr uint32_t kIpr = offsetof(NVIC_Type, IPR);

constexpr uint32_t kPrioShift = 8u - NVIC_PRIO_BITS;  // level = byte >> 6
constexpr uint32_t kPrioLevelMsk = NVIC_PRIO_LEVELS - 1u;

// bytePos is the bit where a priority byte starts. With SHPR3 = 0x40C00000, the PendSV byte at bit
// 16 gives 0x40C00000 >> 22 = 0x103; the mask drops what is left of the SysTick byte above it and
// yields level 3.
uint32_t level(uint32_t reg, uint32_t bytePos) {
  return (reg >> (bytePos + kPrioShift)) & kPrioLevelMsk;
}

}  // namespace

// ---------------------------------------------------------------- SCB

Scb::Scb(SysTickTimer &sysTick)
    : RegisterBlock("SCB", SCB_BASE, SCB_SIZE, true), sysTick_(sysTick) {
  reset();
}

// The reset hook stays installed, and a pending SysTick exception survives, because that bit
// belongs to the timer and needs the timer's own reset.
void Scb::reset() {
  vtor_ = scr_ = shpr2_ = shpr3_ = active_ = 0;
  pendSv_ = nmi_ = resetRequest_ = false;
}

uint32_t Scb::sysTickPriority() const { return level(shpr3_, SCB_SHPR3_SYSTICK_Pos); }
uint32_t Scb::pendSvPriority() const { return level(shpr3_, SCB_SHPR3_PENDSV_Pos); }
uint32_t Scb::svCallPriority() const { return level(shpr2_, SCB_SHPR2_SVCALL_Pos); }

bool Scb::readWord(uint32_t offset, uint32_t &value, uint64_t) {
  switch (offset) {
    case kCpuid:
      value = SCB_CPUID_CM0PLUS_R0P1;
      return true;
    // The SysTick bit is fetched from the timer on each read, so there is no second copy to keep
    // in step.
    case kIcsr:
      // VECTPENDING and ISRPENDING are not modelled (read 0).
      value = (nmi_ ? SCB_ICSR_NMIPENDSET : 0u) | (pendSv_ ? SCB_ICSR_PENDSVSET : 0u) |
              (sysTick_.pending() ? SCB_ICSR_PENDSTSET : 0u) | (active_ & SCB_ICSR_VECTACTIVE_Msk);
      return true;
    case kVtor:
      value = vtor_;
      return true;
    case kAircr:
      value = SCB_AIRCR_VECTKEYSTAT;  // little endian, no request pending
      return true;
    case kScr:
      value = scr_;
      return true;
    case kCcr:
      value = kScbCcrValue;
      return true;
    case kShpr2:
      value = shpr2_;
      return true;
    case kShpr3:
      value = shpr3_;
      return true;
    default:
      return false;
  }
}

bool Scb::writeWord(uint32_t offset, uint32_t value, uint32_t, uint64_t now) {
  switch (offset) {
    case kCpuid:
    case kCcr:
      return true;  // read-only
    case kIcsr:
      // These two checks only log. The branches further down test the clear bit first, so clear
      // wins when both are written.
      if ((value & SCB_ICSR_PENDSVSET) != 0 && (value & SCB_ICSR_PENDSVCLR) != 0) {
        note(now, "SCB: ICSR PENDSVSET and PENDSVCLR written together");
      }
      if ((value & SCB_ICSR_PENDSTSET) != 0 && (value & SCB_ICSR_PENDSTCLR) != 0) {
        note(now, "SCB: ICSR PENDSTSET and PENDSTCLR written together");
      }
      // Writing 0 here leaves a pending NMI alone; only clearNmi() or reset() drops it.
      if ((value & SCB_ICSR_NMIPENDSET) != 0) {
        nmi_ = true;
      }
      if ((value & SCB_ICSR_PENDSVCLR) != 0) {
        pendSv_ = false;
      } else if ((value & SCB_ICSR_PENDSVSET) != 0) {
        pendSv_ = true;
      }
      if ((value & SCB_ICSR_PENDSTCLR) != 0) {
        sysTick_.clearPending();
      } else if ((value & SCB_ICSR_PENDSTSET) != 0) {
        sysTick_.setPending();
      }
      return true;
    case kVtor:
      vtor_ = value & SCB_VTOR_TBLOFF_Msk;
      return true;
    case kAircr:
      // The key is checked before any request bit. A write without it still returns true, since
      // the register exists, but changes nothing.
      if ((value & SCB_AIRCR_VECTKEY_Msk) != SCB_AIRCR_VECTKEY) {
        note(now, "SCB: AIRCR written without the key (ignored)");
        return true;
      }
      if ((value & SCB_AIRCR_VECTCLRACTIVE) != 0) {
        note(now, "SCB: AIRCR.VECTCLRACTIVE is for debuggers only");
      }
      if ((value & SCB_AIRCR_SYSRESETREQ) != 0) {
        // With a hook installed resetRequest_ stays false, so takeResetRequest() reports nothing
        // for this write.
        if (resetHook_) {
          resetHook_();
        } else {
          resetRequest_ = true;
        }
      }
      return true;
    case kScr:
      scr_ = value & kScbScrWritableMsk;
      return true;
    case kShpr2:
      shpr2_ = value & kScbShpr2WritableMsk;
      return true;
    case kShpr3:
      shpr3_ = value & kScbShpr3WritableMsk;
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- NVIC

Nvic::Nvic() : RegisterBlock("NVIC", NVIC_BASE, NVIC_SIZE, true) { reset(); }

void Nvic::reset() {
  enabled_ = pending_ = 0;
  for (uint32_t &r : ipr_) {
    r = 0;
  }
}

// The range check also keeps the shift below the width of the 32-bit mask. A line becomes pending
// whether or not it is enabled.
void Nvic::setPending(unsigned irq) {
  if (irq < NVIC_IRQ_COUNT) {
    pending_ |= 1u << irq;
  }
}

void Nvic::clearPending(unsigned irq) {
  if (irq < NVIC_IRQ_COUNT) {
    pending_ &= ~(1u << irq);
  }
}

uint32_t Nvic::priority(unsigned irq) const {
  if (irq >= NVIC_IRQ_COUNT) {
    return 0;
  }
  // Four lines share one word: IRQ 5 is in ipr_[1] with its byte at bit 8, so its level comes from
  // bits 15:14.
  return level(ipr_[irq / 4u], 8u * (irq % 4u));
}

bool Nvic::readWord(uint32_t offset, uint32_t &value, uint64_t) {
  // The set and clear registers are two views of one mask, so both read back the current state.
  if (offset == kIser || offset == kIcer) {
    value = enabled_;
    return true;
  }
  if (offset == kIspr || offset == kIcpr) {
    value = pending_;
    return true;
  }
  // The upper bound keeps the index inside ipr_. Offset 0x318 gives (0x318 - 0x300) / 4 = 6.
  if (offset >= kIpr && offset < kIpr + 4u * NVIC_IPR_COUNT) {
    value = ipr_[(offset - kIpr) / 4u];
    return true;
  }
  return false;
}

bool Nvic::writeWord(uint32_t offset, uint32_t value, uint32_t, uint64_t) {
  // Only the 1 bits of the value act on the enable and pending masks; 0 bits leave their lines
  // unchanged. Priority words are replaced whole instead.
  if (offset == kIser) {
    enabled_ |= value;
  } else if (offset == kIcer) {
    enabled_ &= ~value;
  } else if (offset == kIspr) {
    pending_ |= value;
  } else if (offset == kIcpr) {
    pending_ &= ~value;
  } else if (offset >= kIpr && offset < kIpr + 4u * NVIC_IPR_COUNT) {
    ipr_[(offset - kIpr) / 4u] = value & kNvicIprWritableMsk;
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrel::emu
