/*
 * Stores the clock, reset and enable registers and derives the bus frequencies from their fields
 * on each call, so no cached frequency can go stale. Writes pass through writeWord(), which
 * compares the core clock before and after writeRegister() has stored the value. Status bits are
 * added when a register is read instead of being stored with the writable bits. Enable registers
 * also track their reads, and reset registers report newly set bits through a hook.
 */
#include "rcc.h"

#include <string>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

using namespace extra;

namespace {
// CR bits software may write (the ready flags are the hardware's).
constexpr uint32_t kCrWritable = RCC_CR_HSION | RCC_CR_HSIKERON | RCC_CR_HSIDIV_Msk | RCC_CR_HSEON |
                                 RCC_CR_HSEBYP | RCC_CR_CSSON | RCC_CR_PLLON;
constexpr uint32_t kCfgrWritable = RCC_CFGR_SW_Msk | RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE_Msk |
                                   RCC_CFGR_MCOSEL_Msk | RCC_CFGR_MCOPRE_Msk;
constexpr uint32_t kIcscrReset = (RCC_ICSCR_HSITRIM_RESET << RCC_ICSCR_HSITRIM_Pos) |
                                 (kRccHsiCalFactory << RCC_ICSCR_HSICAL_Pos);
// HPRE 0xxx: /1; 1000 /2 ... 1011 /16, then 1100 /64 ... 1111 /512 (no /32).
constexpr uint32_t kHpreShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
// PPRE 0xx: /1; 100 /2 ... 111 /16.
constexpr uint32_t kPpreDivideBit = 4u;
constexpr uint32_t kHpreDivideBit = 8u;
}  // namespace

Rcc::Rcc() : RegisterBlock("RCC", RCC_BASE, RCC_SIZE, false) { reset(); }

// The fault switches and the reset hook keep their settings. The reset registers are cleared
// directly, so the hook is not called, and the read counts and pending marks of the enable
// registers start again from zero.
void Rcc::reset() {
  // The mask keeps ready flags out of cr_; crValue() works out HSIRDY at each read, so a change of
  // hsiNeverReady shows at once.
  cr_ = RCC_CR_RESET & kCrWritable;
  icscr_ = kIcscrReset;
  cfgr_ = 0;
  sws_ = RCC_CFGR_SW_HSISYS;
  ioprstr_ = apbrstr1_ = apbrstr2_ = 0;
  iopenr_ = apbenr1_ = apbenr2_ = EnableReg{};
  ccipr_ = 0;
}

bool Rcc::hsiReady() const { return (cr_ & RCC_CR_HSION) != 0 && !hsiNeverReady; }

uint32_t Rcc::crValue() const { return cr_ | (hsiReady() ? RCC_CR_HSIRDY : 0u); }

uint32_t Rcc::cfgrValue() const { return cfgr_ | (sws_ << RCC_CFGR_SWS_Pos); }

// Casting const away is sound here because this overload is only called on a non-const Rcc, whose
// members are the ones returned.
Rcc::EnableReg *Rcc::enableReg(uint32_t offset) {
  return const_cast<EnableReg *>(static_cast<const Rcc *>(this)->enableReg(offset));
}

const Rcc::EnableReg *Rcc::enableReg(uint32_t offset) const {
  switch (offset) {
    case RCC_IOPENR_OFFSET:
      return &iopenr_;
    case RCC_APBENR1_OFFSET:
      return &apbenr1_;
    case RCC_APBENR2_OFFSET:
      return &apbenr2_;
    default:
      return nullptr;
  }
}

bool Rcc::readWord(uint32_t offset, uint32_t &value, uint64_t) {
  // A read has side effects here: it counts and it clears the pending mark. A byte or half-word
  // read does the same, since the base class turns it into a read of the whole word.
  if (EnableReg *e = enableReg(offset)) {
    ++e->reads;
    e->pending = false;
    value = e->value;
    return true;
  }
  switch (offset) {
    case RCC_CR_OFFSET:
      value = crValue();
      return true;
    case RCC_ICSCR_OFFSET:
      value = icscr_;
      return true;
    case RCC_CFGR_OFFSET:
      value = cfgrValue();
      return true;
    case RCC_IOPRSTR_OFFSET:
      value = ioprstr_;
      return true;
    case RCC_APBRSTR1_OFFSET:
      value = apbrstr1_;
      return true;
    case RCC_APBRSTR2_OFFSET:
      value = apbrstr2_;
      return true;
    case RCC_CCIPR_OFFSET:
      value = ccipr_;
      return true;
    default:
      return false;
  }
}

void Rcc::writeReset(uint32_t offset, uint32_t &reg, uint32_t value, uint32_t lanes,
                     uint32_t mask) {
  const uint32_t old = reg;
  reg = merge(reg, value, lanes, mask);
  // Only bits going from 0 to 1 reach the hook. With 0x1 stored, writing 0x3 reports 0x2; writing
  // 0x3 again reports nothing until a bit has been cleared and set once more.
  const uint32_t rising = reg & ~old;
  if (rising != 0 && resetHook_) {
    resetHook_(offset, rising);
  }
}

// The board's time base is the reset HCLK (HSI16): a firmware that divides
// the core clock is told once per change that emulated time does not follow.
bool Rcc::writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) {
  // Comparing the frequency around the write catches HSIDIV and HPRE changes alike. A return to 16
  // MHz gives no note, nor does a PPRE change, which leaves HCLK alone.
  const uint32_t before = hclkHz();
  const bool known = writeRegister(offset, value, lanes, now);
  const uint32_t after = hclkHz();
  if (after != before && after != HSI16_HZ) {
    note(now, "RCC: core clock set to " + std::to_string(after) +
                  " Hz; the emulated time base stays at 16 MHz");
  }
  return known;
}

bool Rcc::writeRegister(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) {
  if (EnableReg *e = enableReg(offset)) {
    const uint32_t mask = offset == RCC_IOPENR_OFFSET    ? kRccIopenrMask
                          : offset == RCC_APBENR1_OFFSET ? kRccApbr1Mask
                                                         : kRccApbr2Mask;
    // The mark is set even if the value stays the same or only one byte lane is written, so every
    // write asks for a new read-back.
    e->value = merge(e->value, value, lanes, mask);
    e->pending = true;
    return true;
  }
  switch (offset) {
    case RCC_CR_OFFSET: {
      uint32_t v = merge(cr_, value, lanes, kCrWritable);
      // The test uses sws_, the source in use, and not the SW request in cfgr_.
      if (sws_ == RCC_CFGR_SW_HSISYS && (v & RCC_CR_HSION) == 0) {
        v |= RCC_CR_HSION;  // the running system clock cannot be switched off
        note(now, "RCC: HSION cleared while HSISYS is the system clock (kept on)");
      }
      if ((v & (RCC_CR_HSEON | RCC_CR_PLLON)) != 0) {
        note(now, "RCC: HSE or PLL switched on; neither is modelled (never ready)");
      }
      cr_ = v;
      return true;
    }
    case RCC_ICSCR_OFFSET:
      icscr_ = merge(icscr_, value, lanes, RCC_ICSCR_HSITRIM_Msk);
      return true;
    case RCC_CFGR_OFFSET: {
      cfgr_ = merge(cfgr_, value, lanes, kCfgrWritable);
      const uint32_t sw = (cfgr_ & RCC_CFGR_SW_Msk) >> RCC_CFGR_SW_Pos;
      // The fault picks a status that differs from the request: LSI when HSISYS is asked for,
      // HSISYS for anything else. If HSISYS is requested while HSI is not ready, no branch below
      // applies and sws_ keeps its old value without a note.
      if (clockSwitchNeverCompletes) {
        sws_ = sw == RCC_CFGR_SW_HSISYS ? RCC_CFGR_SW_LSI : RCC_CFGR_SW_HSISYS;
      } else if (sw == RCC_CFGR_SW_HSISYS && hsiReady()) {
        sws_ = sw;  // the switch is immediate
      } else if (sw != RCC_CFGR_SW_HSISYS) {
        note(now, "RCC: SW selects a clock source that is not modelled; SWS unchanged");
      }
      return true;
    }
    case RCC_IOPRSTR_OFFSET:
      writeReset(offset, ioprstr_, value, lanes, kRccIoprstrMask);
      return true;
    case RCC_APBRSTR1_OFFSET:
      writeReset(offset, apbrstr1_, value, lanes, kRccApbr1Mask);
      return true;
    case RCC_APBRSTR2_OFFSET:
      writeReset(offset, apbrstr2_, value, lanes, kRccApbr2Mask);
      return true;
    case RCC_CCIPR_OFFSET:
      ccipr_ = merge(ccipr_, value, lanes, 0xFFFFFFFFu);
      return true;
    default:
      return false;
  }
}

// The port test comes first because shifting a 32-bit value by 32 or more is undefined.
bool Rcc::gpioClockOn(unsigned port) const {
  return port < 32 && (iopenr_.value & kRccIopenrMask & (1u << port)) != 0;
}
bool Rcc::i2c2ClockOn() const { return (apbenr1_.value & RCC_APBENR1_I2C2EN) != 0; }
bool Rcc::pwrClockOn() const { return (apbenr1_.value & RCC_APBENR1_PWREN) != 0; }
bool Rcc::syscfgClockOn() const { return (apbenr2_.value & RCC_APBENR2_SYSCFGEN) != 0; }

uint32_t Rcc::sysclkHz() const {
  // Only HSISYS can be selected (SWS never reports another source unless
  // the fault knob says so; the knob keeps the HSI frequency).
  const uint32_t div = (cr_ & RCC_CR_HSIDIV_Msk) >> RCC_CR_HSIDIV_Pos;
  // The divider field is a power of two: 3 gives 16 MHz >> 3 = 2 MHz.
  return HSI16_HZ >> div;
}

uint32_t Rcc::hclkHz() const {
  const uint32_t hpre = (cfgr_ & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos;
  // The top bit of HPRE turns division on and the low three index the table. HPRE 1011 takes entry
  // 3, a shift of 4, so 16 MHz becomes 1 MHz; 1100 takes entry 4, a shift of 6, giving 250 kHz.
  const uint32_t shift = (hpre & kHpreDivideBit) != 0 ? kHpreShift[hpre & 7u] : 0u;
  return sysclkHz() >> shift;
}

uint32_t Rcc::hclkPerPclk() const {
  const uint32_t ppre = (cfgr_ & RCC_CFGR_PPRE_Msk) >> RCC_CFGR_PPRE_Pos;
  // PPRE 101 gives 2 << 1 = 4, and 111 gives 2 << 3 = 16.
  return (ppre & kPpreDivideBit) != 0 ? 2u << (ppre & 3u) : 1u;
}

uint32_t Rcc::pclkHz() const { return hclkHz() / hclkPerPclk(); }

uint32_t Rcc::enableReads(uint32_t offset) const {
  const EnableReg *e = enableReg(offset);
  return e != nullptr ? e->reads : 0u;
}

bool Rcc::readBackPending(uint32_t offset) const {
  const EnableReg *e = enableReg(offset);
  return e != nullptr && e->pending;
}

}  // namespace tavrel::emu
