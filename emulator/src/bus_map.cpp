/*
 * Holds the fixed table of register windows and the linear region search route() falls back on.
 */
#include "bus_map.h"

#include "stm32g031xx.h"

namespace tavrel::emu {

const std::array<BusWindow, BusMap::kWindowCount> &BusMap::windows() {
  static const std::array<BusWindow, kWindowCount> w = {{
      {0x40000000u, 0x16000u},  // APB
      {0x40020000u, 0x7000u},   // AHB
      {0x50000000u, 0x2000u},   // IOPORT
      {SCS_BASE, 0x1000u},      // SCS
  }};
  return w;
}

const BusMap::Region *BusMap::search(uint32_t address) const {
  for (const Region &r : regions_) {
    // An address below the base wraps to a huge offset, so one comparison checks both bounds.
    if (address - r.base < r.size) {
      last_ = &r;
      return &r;
    }
  }
  return nullptr;
}

}  // namespace tavrel::emu
