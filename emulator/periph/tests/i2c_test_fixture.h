// A polled I2C2 master driven register by register, as the firmware does,
// with time jumping from event to event.
#ifndef TAVREL_EMU_I2C_TEST_FIXTURE_H
#define TAVREL_EMU_I2C_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "i2c.h"
#include "periph_test_util.h"
#include "stm32g031xx.h"

namespace tavrel::emu::test {

constexpr uint32_t kTiming = 0x00303D5Bu;

inline uint32_t cr2Start(uint8_t addr7, bool read, uint32_t nbytes, bool autoend) {
  return (static_cast<uint32_t>(addr7) << 1) | (read ? I2C_CR2_RD_WRN : 0u) |
         (nbytes << I2C_CR2_NBYTES_Pos) | (autoend ? I2C_CR2_AUTOEND : 0u) | I2C_CR2_START;
}

class I2cMaster {
 public:
  explicit I2cMaster(I2c &i2c) : i2c_(i2c) {}

  uint64_t now = 0;

  uint32_t isr() { return rd(i2c_, I2C_ISR_OFFSET, now); }
  uint32_t reg(uint32_t off) { return rd(i2c_, off, now); }
  void write(uint32_t off, uint32_t v) { wr(i2c_, off, v, now); }
  void enable(uint32_t timing = kTiming) {
    write(I2C_CR1_OFFSET, 0);
    write(I2C_TIMINGR_OFFSET, timing);
    write(I2C_CR1_OFFSET, I2C_CR1_PE);
  }

  // Polls ISR until a flag of `mask` is set. Time jumps to each event; one
  // cycle before it ISR must still read as it did after the previous one.
  uint32_t waitFor(uint32_t mask, uint64_t limit = 10000000) {
    const uint64_t start = now;
    for (;;) {
      const uint32_t v = isr();
      if ((v & mask) != 0) {
        return v;
      }
      const uint64_t next = i2c_.nextEvent();
      if (next == kNoEvent || next > start + limit) {
        ADD_FAILURE() << "no event sets ISR mask 0x" << std::hex << mask << " (ISR 0x" << v << ")";
        return v;
      }
      if (next > now + 1) {
        i2c_.advance(next - 1);
        EXPECT_EQ(rd(i2c_, I2C_ISR_OFFSET, next - 1), v) << "ISR changed before its event";
      }
      now = next;
      i2c_.advance(now);
    }
  }

  void skip(uint64_t cycles) {
    now += cycles;
    i2c_.advance(now);
  }

 private:
  I2c &i2c_;
};

}  // namespace tavrel::emu::test

#endif  // TAVREL_EMU_I2C_TEST_FIXTURE_H
