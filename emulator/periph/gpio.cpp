/*
 * Models one GPIO port as a set of stored registers plus the levels that the outside world applies
 * to its pins. No pin level is stored: inputLevel() works it out from the mode, the output latch,
 * the outside driver and the pull, so a change to any of them shows at the next IDR read. ODR,
 * BSRR and BRR writes all meet in odr_. floating() follows the same decisions as inputLevel() and
 * must be kept in step with it.
 */
#include "gpio.h"

#include <string>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

namespace {

constexpr uint32_t kTwoBitMsk = 3u;
constexpr uint32_t kAfMsk = 0xFu;
constexpr unsigned kAfPinsPerReg = GPIO_AFR_PINS_PER_REG;
constexpr uint32_t kPinMsk = (1u << GPIO_PIN_COUNT) - 1u;
constexpr unsigned kBsrrResetShift = 16u;

uint32_t portBase(char port) {
  switch (port) {
    case 'A':
      return GPIOA_BASE;
    case 'B':
      return GPIOB_BASE;
    case 'C':
      return GPIOC_BASE;
    case 'D':
      return GPIOD_BASE;
    default:
      return GPIOF_BASE;
  }
}

const char *portName(char port) {
  switch (port) {
    case 'A':
      return "GPIOA";
    case 'B':
      return "GPIOB";
    case 'C':
      return "GPIOC";
    case 'D':
      return "GPIOD";
    default:
      return "GPIOF";
  }
}

// Each pin owns two bits, so pin 5 is read by shifting right by 10.
uint32_t field2(uint32_t reg, unsigned pin) { return (reg >> (2u * pin)) & kTwoBitMsk; }

}  // namespace

// An unknown letter becomes port F in the name, the base address and port_ alike, so the three
// agree.
Gpio::Gpio(char port)
    : RegisterBlock(portName(port), portBase(port), GPIO_SIZE, false),
      port_(port == 'A' || port == 'B' || port == 'C' || port == 'D' ? port : 'F') {
  reset();
}

void Gpio::reset() {
  // Port A has reset values of its own because its SWD pins start in alternate function mode.
  const bool a = port_ == 'A';
  moder_ = a ? GPIOA_MODER_RESET : GPIOX_MODER_RESET;
  ospeedr_ = a ? GPIOA_OSPEEDR_RESET : 0u;
  pupdr_ = a ? GPIOA_PUPDR_RESET : 0u;
  otyper_ = odr_ = lckr_ = afrl_ = afrh_ = 0;
  floatingReads_.fill(0);
  // The outside world is not part of the chip: drivers stay as they are.
}

void Gpio::setExternal(unsigned pin, bool level) {
  if (pin < GPIO_PIN_COUNT) {
    // The level is recorded in any mode, but inputLevel() consults it only when the port itself
    // does not decide the level.
    driven_[pin] = true;
    external_[pin] = level;
  }
}

void Gpio::release(unsigned pin) {
  if (pin < GPIO_PIN_COUNT) {
    // external_ keeps its old level; it is not looked at while driven_ is false.
    driven_[pin] = false;
  }
}

uint32_t Gpio::mode(unsigned pin) const { return pin < 16 ? field2(moder_, pin) : 0u; }
uint32_t Gpio::pull(unsigned pin) const { return pin < 16 ? field2(pupdr_, pin) : 0u; }
uint32_t Gpio::speed(unsigned pin) const { return pin < 16 ? field2(ospeedr_, pin) : 0u; }
bool Gpio::openDrain(unsigned pin) const { return pin < 16 && ((otyper_ >> pin) & 1u) != 0; }

uint32_t Gpio::af(unsigned pin) const {
  if (pin >= GPIO_PIN_COUNT) {
    return 0;
  }
  // Four bits per pin, eight pins per register: pin 10 is in AFRH at 10 % 8 = 2, a shift of 8.
  const uint32_t reg = pin < kAfPinsPerReg ? afrl_ : afrh_;
  return (reg >> (4u * (pin % kAfPinsPerReg))) & kAfMsk;
}

// A pin that the port does not drive: an outside driver wins, else the pull.
bool Gpio::floating(unsigned pin) const {
  if (pin >= GPIO_PIN_COUNT || driven_[pin]) {
    return false;
  }
  const uint32_t m = mode(pin);
  if (m == GPIO_MODER_ANALOG) {
    return false;
  }
  if (m == GPIO_MODER_OUTPUT && (!openDrain(pin) || ((odr_ >> pin) & 1u) == 0)) {
    return false;  // the port drives the pin
  }
  // Reached by inputs, alternate function pins and open-drain outputs whose latch is 1, since such
  // an output lets go of the pin.
  return pull(pin) != GPIO_PUPDR_UP && pull(pin) != GPIO_PUPDR_DOWN;
}

// Sources are tried in order of strength: analog mode reads 0, then the port's own output, then
// the outside driver, then the pull. Alternate function pins are treated like inputs here, so a
// peripheral's signal shows only if it is applied with setExternal().
bool Gpio::inputLevel(unsigned pin) const {
  if (pin >= GPIO_PIN_COUNT) {
    return false;
  }
  const uint32_t m = mode(pin);
  if (m == GPIO_MODER_ANALOG) {
    return false;  // the input buffer is off
  }
  const bool out = ((odr_ >> pin) & 1u) != 0;
  if (m == GPIO_MODER_OUTPUT && !openDrain(pin)) {
    return out;
  }
  if (m == GPIO_MODER_OUTPUT && !out) {
    return false;  // open drain pulling low
  }
  if (driven_[pin]) {
    return external_[pin];
  }
  // Without a pull-up the result is 0, so a floating pin reads low in a repeatable way.
  return pull(pin) == GPIO_PUPDR_UP;
}

uint32_t Gpio::idr() const {
  uint32_t v = 0;
  for (unsigned pin = 0; pin < GPIO_PIN_COUNT; ++pin) {
    v |= inputLevel(pin) ? 1u << pin : 0u;
  }
  return v;
}

bool Gpio::readWord(uint32_t offset, uint32_t &value, uint64_t now) {
  switch (offset) {
    case GPIO_MODER_OFFSET:
      value = moder_;
      return true;
    case GPIO_OTYPER_OFFSET:
      value = otyper_;
      return true;
    case GPIO_OSPEEDR_OFFSET:
      value = ospeedr_;
      return true;
    case GPIO_PUPDR_OFFSET:
      value = pupdr_;
      return true;
    case GPIO_IDR_OFFSET:
      for (unsigned pin = 0; pin < GPIO_PIN_COUNT; ++pin) {
        if (floating(pin)) {
          // The post-increment counts every floating read but lets only the first one per pin
          // since reset produce a note, so a polling loop does not flood the log.
          if (floatingReads_[pin]++ == 0) {
            note(now, std::string(name()) + ": IDR read with pin " + std::to_string(pin) +
                          " floating (no pull, nothing drives it)");
          }
        }
      }
      value = idr();
      // The value is fixed before the hook runs, so a hook that changes a pin affects the next
      // read, not this one.
      if (inputRead_) inputRead_(value, now);
      return true;
    case GPIO_ODR_OFFSET:
      value = odr_;
      return true;
    case GPIO_BSRR_OFFSET:
    case GPIO_BRR_OFFSET:
      value = 0;  // write-only
      return true;
    case GPIO_LCKR_OFFSET:
      value = lckr_;
      return true;
    case GPIO_AFRL_OFFSET:
      value = afrl_;
      return true;
    case GPIO_AFRH_OFFSET:
      value = afrh_;
      return true;
    default:
      return false;
  }
}

bool Gpio::writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) {
  switch (offset) {
    case GPIO_MODER_OFFSET:
      moder_ = merge(moder_, value, lanes, 0xFFFFFFFFu);
      return true;
    case GPIO_OTYPER_OFFSET:
      otyper_ = merge(otyper_, value, lanes, kPinMsk);
      return true;
    case GPIO_OSPEEDR_OFFSET:
      ospeedr_ = merge(ospeedr_, value, lanes, 0xFFFFFFFFu);
      return true;
    case GPIO_PUPDR_OFFSET:
      pupdr_ = merge(pupdr_, value, lanes, 0xFFFFFFFFu);
      return true;
    case GPIO_IDR_OFFSET:
      return true;  // read-only
    case GPIO_ODR_OFFSET:
      odr_ = merge(odr_, value, lanes, kPinMsk);
      return true;
    case GPIO_BSRR_OFFSET: {
      // Lanes that are not written count as zeros, which neither set nor clear. With ODR = 0x0006,
      // writing 0x00050001 gives set = 0x0001 and clear = 0x0005, so ODR becomes 0x0003.
      const uint32_t set = value & lanes & kPinMsk;
      const uint32_t clear = ((value & lanes) >> kBsrrResetShift) & kPinMsk;
      odr_ = (odr_ & ~clear) | set;  // set wins when both are given
      return true;
    }
    case GPIO_BRR_OFFSET:
      odr_ &= ~(value & lanes & kPinMsk);
      return true;
    case GPIO_LCKR_OFFSET:
      lckr_ = merge(lckr_, value, lanes, extra::kGpioLckrMsk);
      // Tests the stored register, so a later write that leaves LCKK set reports again; the
      // configuration registers remain writable.
      if ((lckr_ & GPIO_LCKR_LCKK) != 0) {
        note(now, std::string(name()) + ": LCKR lock key written; locking is not modelled");
      }
      return true;
    case GPIO_AFRL_OFFSET:
      afrl_ = merge(afrl_, value, lanes, 0xFFFFFFFFu);
      return true;
    case GPIO_AFRH_OFFSET:
      afrh_ = merge(afrh_, value, lanes, 0xFFFFFFFFu);
      return true;
    default:
      return false;
  }
}

}  // namespace tavrel::emu
