// One GPIO port of the STM32G031 (the board instantiates A and C). Pins are
// driven from outside with setExternal(); a pin nobody drives reads its pull,
// and a read of a floating input (no pull, no driver) is counted and noted.
#ifndef TAVREL_EMU_GPIO_H
#define TAVREL_EMU_GPIO_H

#include <array>
#include <cstdint>
#include <functional>

#include "register_block.h"

namespace tavrel::emu {

class Gpio : public RegisterBlock {
 public:
  // port: 'A', 'B', 'C', 'D' or 'F'; the base and the reset values follow.
  explicit Gpio(char port);

  void reset() override;

  char port() const { return port_; }

  // Outside world.
  void setExternal(unsigned pin, bool level);
  void release(unsigned pin);
  bool driven(unsigned pin) const { return pin < 16 && driven_[pin]; }

  // Pin configuration (GPIO_MODER_* and GPIO_PUPDR_* codes).
  uint32_t mode(unsigned pin) const;
  uint32_t pull(unsigned pin) const;
  bool openDrain(unsigned pin) const;
  uint32_t speed(unsigned pin) const;
  uint32_t af(unsigned pin) const;
  uint32_t odr() const { return odr_; }
  // The level IDR shows for the pin, and whether it is floating.
  bool inputLevel(unsigned pin) const;
  bool floating(unsigned pin) const;
  uint32_t idr() const;
  uint32_t floatingReads(unsigned pin) const { return pin < 16 ? floatingReads_[pin] : 0u; }

  // Called with the value and the cycle of every IDR read (the firmware
  // sampling its inputs).
  void setInputReadHook(std::function<void(uint32_t idr, uint64_t now)> hook) {
    inputRead_ = std::move(hook);
  }

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  char port_;
  uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0;
  uint32_t afrl_ = 0, afrh_ = 0;
  std::array<bool, 16> driven_{};
  std::array<bool, 16> external_{};
  std::array<uint32_t, 16> floatingReads_{};
  std::function<void(uint32_t, uint64_t)> inputRead_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_GPIO_H
