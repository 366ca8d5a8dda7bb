// Register access helpers for the peripheral tests: every access must be a
// modelled one.
#ifndef TAVREL_EMU_PERIPH_TEST_UTIL_H
#define TAVREL_EMU_PERIPH_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>

#include "peripheral.h"

namespace tavrel::emu::test {

inline uint32_t rd(Peripheral &p, uint32_t offset, uint64_t now = 0) {
  uint32_t v = 0xDEADBEEFu;
  EXPECT_EQ(p.read(offset, 4, v, now), Access::Ok) << p.name() << " read @" << offset;
  return v;
}

inline void wr(Peripheral &p, uint32_t offset, uint32_t value, uint64_t now = 0) {
  EXPECT_EQ(p.write(offset, 4, value, now), Access::Ok) << p.name() << " write @" << offset;
}

inline void modify(Peripheral &p, uint32_t offset, uint32_t clear, uint32_t set, uint64_t now = 0) {
  wr(p, offset, (rd(p, offset, now) & ~clear) | set, now);
}

}  // namespace tavrel::emu::test

#endif  // TAVREL_EMU_PERIPH_TEST_UTIL_H
