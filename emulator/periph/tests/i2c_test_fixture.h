// A polled I2C2 master driven register by register, as the firmware does,
// with time jumping from event to event.
#ifndef TAVREL_EMU_I2C_TEST_FIXTURE_H
#define TAVREL_EMU_I2C_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "i2c.h"
#include "periph_test_util.h"
#include "stm32g031xx.h"

namespace tavrel::emu::test {

constexpr uint32_t kTiming = 0x00303D5Bu;
// kTiming at 16 MHz: SCLL 91, SCLH 61, PRESC 0.
constexpr uint64_t kPeriod = (0x5B + 1) + (0x3D + 1);  // 154 cycles
constexpr uint64_t kByte = 9 * kPeriod;
constexpr uint64_t kStart = 0x3D + 1;  // SCL high time after SDA falls
constexpr uint64_t kRestart = kPeriod + kStart;
constexpr uint64_t kStop = kPeriod;
constexpr uint64_t kBusFree = 0x5B + 1;  // SCLL + 1 after a STOP

using Strings = std::vector<std::string>;

// A bus device that answers as told and logs what it sees: "SW+" / "SR-"
// (START, direction, its ACK), "W4F+" (byte written, its ACK), "R11-" (byte
// it sent, the master's ACK), "P" (STOP).
class ScriptedDevice : public sim::I2cDevice {
 public:
  explicit ScriptedDevice(uint8_t address7) : address7_(address7) {}
  uint8_t address() const override { return address7_; }
  bool start(bool read) override {
    log.push_back(std::string(read ? "SR" : "SW") + (ackAddress ? "+" : "-"));
    written = 0;
    return ackAddress;
  }
  bool write(uint8_t byte) override {
    ++written;
    const bool ack = written != nackAtByte;
    log.push_back(hex('W', byte, ack));
    return ack;
  }
  uint8_t read(bool ack) override {
    const uint8_t b = data.empty() ? 0xFFu : data[readIndex++ % data.size()];
    log.push_back(hex('R', b, ack));
    return b;
  }
  void stop() override { log.push_back("P"); }

  bool ackAddress = true;
  int nackAtByte = 0;  // 1-based data byte to NACK; 0: none
  std::vector<uint8_t> data;
  Strings log;

 private:
  static std::string hex(char kind, uint8_t b, bool ack) {
    char s[8];
    std::snprintf(s, sizeof s, "%c%02X%c", kind, b, ack ? '+' : '-');
    return s;
  }
  uint8_t address7_;
  int written = 0;
  std::size_t readIndex = 0;
};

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
