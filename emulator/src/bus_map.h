// The G031's register address map as the board routes it: the windows the
// engine hands to the board (APB, AHB, IOPORT, the core's system control
// space) and, inside them, the peripherals with their clock gates. One
// routing function, route(), serves every read and write.
#ifndef TAVREL_EMU_BUS_MAP_H
#define TAVREL_EMU_BUS_MAP_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "cortex_m0.h"
#include "peripheral.h"

namespace tavrel::emu {

class BusMap {
 public:
  // Register windows of the G031: APB and AHB peripherals, IOPORT (GPIO) and
  // the system control space. Elsewhere nothing answers.
  static constexpr std::size_t kWindowCount = 4;
  static const std::array<BusWindow, kWindowCount> &windows();

  struct Region {
    uint32_t base;
    uint32_t size;
    const char *name;
    Peripheral *periph;             // nullptr: a known block the board does not model
    std::function<bool()> clocked;  // empty: always clocked
  };

  void add(Region r) {
    regions_.push_back(std::move(r));
    last_ = nullptr;
  }
  // The region holding `address`, or nullptr. A polling loop asks for the
  // same region again and again: the last one found is tried first.
  const Region *route(uint32_t address) const {
    if (last_ != nullptr && address - last_->base < last_->size) return last_;
    return search(address);
  }

 private:
  const Region *search(uint32_t address) const;

  std::vector<Region> regions_;
  mutable const Region *last_ = nullptr;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_BUS_MAP_H
