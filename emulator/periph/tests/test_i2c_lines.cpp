// I2C2 with a bus line held low from outside: a bus that is not free at
// START, a clock stretched by someone else, arbitration lost to a stuck SDA,
// and normal traffic once the line is released. Times follow from TIMINGR
// (see i2c_test_fixture.h) and the bit positions of the bytes on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "i2c.h"
#include "i2c_test_fixture.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

using test::cr2Start;
using test::kBusFree;
using test::kByte;
using test::kPeriod;
using test::kStart;
using test::kStop;
using test::ScriptedDevice;
using test::Strings;
using Line = I2c::Line;
using EK = I2cBusEvent::Kind;

constexpr uint32_t kTransferFlags = I2C_ISR_TXIS | I2C_ISR_RXNE | I2C_ISR_NACKF | I2C_ISR_STOPF |
                                    I2C_ISR_TC | I2C_ISR_TCR | I2C_ISR_BERR | I2C_ISR_ARLO;
constexpr uint64_t kLong = 1000000;  // far beyond any transfer: about 60 ms

class I2cLines : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.attach(device);
    i2c.setObserver([this](const I2cBusEvent &e) { events.push_back(e); });
    m.enable();
    m.skip(100);
  }

  void hold(Line line) { i2c.setLineHeldLow(line, true, m.now); }
  void release(Line line) { i2c.setLineHeldLow(line, false, m.now); }
  // Advances to `t` exactly.
  void at(uint64_t t) {
    ASSERT_GE(t, m.now);
    m.skip(t - m.now);
  }
  // What a polled master does after a bus error or a time-out: clear the
  // flags and cycle PE.
  void recover() {
    m.write(I2C_ICR_OFFSET, I2C_ICR_NACKCF | I2C_ICR_STOPCF | I2C_ICR_ARLOCF | I2C_ICR_BERRCF);
    m.write(I2C_CR1_OFFSET, 0);
    m.skip(3);
    m.write(I2C_CR1_OFFSET, I2C_CR1_PE);
  }
  // A one-byte write with AUTOEND from a free bus: normal traffic.
  void writeOneByte(uint8_t reg) {
    device.log.clear();
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
    m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF);
    m.write(I2C_TXDR_OFFSET, reg);
    const uint32_t isr = m.waitFor(I2C_ISR_STOPF);
    EXPECT_EQ(isr & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_STOPF);
    m.write(I2C_ICR_OFFSET, I2C_ICR_STOPCF);
    char w[8];
    std::snprintf(w, sizeof w, "W%02X+", reg);
    EXPECT_EQ(device.log, (Strings{"SW+", w, "P"}));
  }
  std::vector<EK> kinds() const {
    std::vector<EK> k;
    for (const I2cBusEvent &e : events) {
      k.push_back(e.kind);
    }
    return k;
  }

  sim::I2cBus bus;
  ScriptedDevice device{0x60};
  I2c i2c{&bus};
  test::I2cMaster m{i2c};
  std::vector<I2cBusEvent> events;
};

// ---------------------------------------------------------------------------
// A line held low when the master wants to START.

class I2cLineAtStart : public I2cLines, public ::testing::WithParamInterface<Line> {};

TEST_P(I2cLineAtStart, NoStartUntilReleasedThenBusFreeTime) {
  const Line line = GetParam();
  const uint64_t heldAt = m.now;
  hold(line);
  EXPECT_TRUE(i2c.lineLow(line));
  EXPECT_FALSE(i2c.lineLow(line == Line::Sda ? Line::Scl : Line::Sda));
  EXPECT_EQ(m.isr(), I2C_ISR_TXE | I2C_ISR_BUSY) << "a held line is a busy bus";
  // PE = 0 clears BUSY; the line is still low once PE is back.
  m.write(I2C_CR1_OFFSET, 0);
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, 0u);
  m.skip(3);
  m.write(I2C_CR1_OFFSET, I2C_CR1_PE);
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, I2C_ISR_BUSY);

  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
  m.skip(kLong);
  EXPECT_TRUE(i2c.startPending());
  EXPECT_EQ(m.reg(I2C_CR2_OFFSET) & I2C_CR2_START, I2C_CR2_START);
  EXPECT_EQ(m.isr(), I2C_ISR_TXE | I2C_ISR_BUSY);
  EXPECT_EQ(i2c.nextEvent(), kNoEvent);
  EXPECT_TRUE(device.log.empty()) << "a START reached the device";

  const uint64_t releasedAt = m.now;
  release(line);
  EXPECT_FALSE(i2c.lineLow(line));
  const uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF);
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF), I2C_ISR_TXIS);
  EXPECT_EQ(m.now, releasedAt + kBusFree + kStart + kByte);
  EXPECT_FALSE(i2c.startPending());
  m.write(I2C_TXDR_OFFSET, 0x03);
  m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(device.log, (Strings{"SW+", "W03+", "P"}));

  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EK::LineLow);
  EXPECT_EQ(events[0].line, line);
  EXPECT_EQ(events[0].cycle, heldAt);
  EXPECT_EQ(events[1].kind, EK::LineReleased);
  EXPECT_EQ(events[1].line, line);
  EXPECT_EQ(events[1].cycle, releasedAt);
  EXPECT_EQ(kinds(),
            (std::vector<EK>{EK::LineLow, EK::LineReleased, EK::Start, EK::Write, EK::Stop}));
  EXPECT_EQ(i2c.misuseCount(), 0u);
}

// A START set just after a STOP waits the bus free time before it goes out;
// a line that drops in that wait keeps it off the wire.
TEST_P(I2cLineAtStart, LineDroppingInTheBusFreeWaitHoldsTheStart) {
  const Line line = GetParam();
  writeOneByte(0x10);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
  m.skip(kBusFree - 1);
  hold(line);
  m.skip(kLong);
  EXPECT_TRUE(i2c.startPending());
  EXPECT_EQ(device.log, (Strings{"SW+", "W10+", "P"}));
  const uint64_t releasedAt = m.now;
  release(line);
  m.waitFor(I2C_ISR_TXIS);
  EXPECT_EQ(m.now, releasedAt + kBusFree + kStart + kByte);
}

// Both lines held: released one by one, the START waits for the second.
TEST_F(I2cLines, StartWaitsForEveryLine) {
  hold(Line::Sda);
  hold(Line::Scl);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
  m.skip(1000);
  release(Line::Sda);
  m.skip(kLong);
  EXPECT_TRUE(i2c.startPending());
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, I2C_ISR_BUSY);
  EXPECT_TRUE(device.log.empty());
  const uint64_t releasedAt = m.now;
  release(Line::Scl);
  m.waitFor(I2C_ISR_TXIS);
  EXPECT_EQ(m.now, releasedAt + kBusFree + kStart + kByte);
}

// The polled master's way out: its wait for BUSY = 0 runs into its limit, it
// cycles PE and tries again; once the line is free the transfer goes through.
TEST_P(I2cLineAtStart, PolledMasterTimesOutThenRecovers) {
  const Line line = GetParam();
  hold(line);
  constexpr uint64_t kTimeout = 16000;  // 1 ms
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t start = m.now;
    while ((m.isr() & I2C_ISR_BUSY) != 0 && m.now - start <= kTimeout) {
      m.skip(100);
    }
    EXPECT_GT(m.now - start, kTimeout) << "BUSY cleared with the line held, attempt " << attempt;
    recover();
  }
  EXPECT_TRUE(device.log.empty());
  release(line);
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, 0u);
  writeOneByte(0x42);
}

INSTANTIATE_TEST_SUITE_P(Lines, I2cLineAtStart, ::testing::Values(Line::Sda, Line::Scl),
                         [](const auto &info) {
                           return std::string(info.param == Line::Sda ? "Sda" : "Scl");
                         });

// ---------------------------------------------------------------------------
// SCL held low by someone else during a transfer.

TEST_F(I2cLines, SclHeldMidByteStallsThenResumes) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0x10);
  const uint64_t byteStart = m.now;
  m.skip(kByte / 2);
  hold(Line::Scl);
  const uint32_t before = m.isr();
  m.skip(kLong);
  EXPECT_EQ(i2c.nextEvent(), kNoEvent);
  EXPECT_EQ(m.isr(), before) << "a flag moved while SCL was held";
  EXPECT_EQ(device.log, (Strings{"SW+"})) << "the byte finished while SCL was held";
  const uint64_t stall = m.now - (byteStart + kByte / 2);
  release(Line::Scl);
  m.waitFor(I2C_ISR_TXIS | I2C_ISR_TC);
  EXPECT_EQ(m.now, byteStart + kByte + stall);
  EXPECT_EQ(device.log, (Strings{"SW+", "W10+"}));

  // At TC the master holds SCL low itself; someone else holding it too
  // delays the STOP software then asks for.
  m.write(I2C_TXDR_OFFSET, 0x20);
  m.waitFor(I2C_ISR_TC);
  hold(Line::Scl);
  m.write(I2C_CR2_OFFSET, m.reg(I2C_CR2_OFFSET) | I2C_CR2_STOP);
  m.skip(kLong);
  EXPECT_EQ(m.isr() & (I2C_ISR_STOPF | I2C_ISR_BUSY), I2C_ISR_BUSY);
  const uint64_t releasedAt = m.now;
  release(Line::Scl);
  const uint32_t isr = m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(m.now, releasedAt + kStop);
  EXPECT_EQ(isr & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_STOPF);
  EXPECT_EQ(device.log, (Strings{"SW+", "W10+", "W20+", "P"}));
  EXPECT_EQ(kinds(), (std::vector<EK>{EK::Start, EK::LineLow, EK::LineReleased, EK::Write,
                                      EK::Write, EK::LineLow, EK::LineReleased, EK::Stop}));
}

TEST_F(I2cLines, SclHeldMidReadDelaysTheByte) {
  device.data = {0x5A};
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 1, true));
  const uint64_t t0 = m.now;
  const uint64_t rxAt = t0 + kStart + kByte + 8 * kPeriod;
  at(rxAt - 100);
  hold(Line::Scl);
  m.skip(kLong);
  EXPECT_EQ(m.isr() & I2C_ISR_RXNE, 0u);
  const uint64_t stall = m.now - (rxAt - 100);
  release(Line::Scl);
  m.waitFor(I2C_ISR_RXNE);
  EXPECT_EQ(m.now, rxAt + stall);
  EXPECT_EQ(m.reg(I2C_RXDR_OFFSET), 0x5Au);
  m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(m.now, rxAt + stall + kPeriod + kStop);
}

// SCL stuck for good: the polled master times out and cycles PE. The device
// is left mid-transaction until the bus goes idle; then traffic is normal.
TEST_F(I2cLines, SclStuckTimeOutAndRelease) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, true));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0x10);
  m.skip(100);
  hold(Line::Scl);
  m.skip(kLong);
  recover();
  EXPECT_EQ(kinds().back(), EK::Abort);
  EXPECT_EQ(device.log, (Strings{"SW+"})) << "STOP seen on a bus with SCL held low";
  EXPECT_EQ(m.isr() & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_BUSY);
  EXPECT_EQ(i2c.nextEvent(), kNoEvent);
  release(Line::Scl);
  EXPECT_EQ(device.log, (Strings{"SW+", "P"}));
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, 0u);
  writeOneByte(0x42);
}

// ---------------------------------------------------------------------------
// SDA held low during a transfer: the master loses arbitration at the first
// bit it sends as 1; bits it sends as 0 go out, and an ACK bit reads as ACK.

struct SdaCase {
  const char *name;
  uint8_t first;       // first data byte of a two-byte AUTOEND write
  uint64_t holdAfter;  // cycles into that byte at which SDA is held low
  bool deviceNacks;    // the device NACKs the first data byte
  uint64_t arloAfter;  // cycles after the byte's start at which ARLO is set
  Strings deviceLog;   // what the device saw before the release
};

void PrintTo(const SdaCase &k, std::ostream *os) { *os << k.name; }

class I2cSdaHeld : public I2cLines, public ::testing::WithParamInterface<SdaCase> {};

TEST_P(I2cSdaHeld, ArbitrationLostAtTheFirstOneBit) {
  const SdaCase &k = GetParam();
  device.nackAtByte = k.deviceNacks ? 1 : 0;
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, true));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, k.first);
  const uint64_t byteStart = m.now;
  m.write(I2C_TXDR_OFFSET, 0x00);  // the second byte waits in TXDR
  at(byteStart + k.holdAfter);
  hold(Line::Sda);
  const uint64_t arloAt = byteStart + k.arloAfter;
  at(arloAt - 1);
  EXPECT_EQ(m.isr() & I2C_ISR_ARLO, 0u) << "arbitration lost early";
  at(arloAt);
  const uint32_t isr = m.isr();
  EXPECT_EQ(isr & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_ARLO | I2C_ISR_BUSY);
  EXPECT_EQ(m.reg(I2C_CR2_OFFSET) & (I2C_CR2_START | I2C_CR2_STOP), 0u);
  EXPECT_EQ(kinds().back(), EK::Abort);
  EXPECT_EQ(kinds().back(), events.back().kind);
  EXPECT_EQ(events.back().cycle, arloAt);
  m.skip(kLong);
  EXPECT_EQ(m.isr(), isr) << "the master went on after losing arbitration";
  EXPECT_EQ(i2c.nextEvent(), kNoEvent);
  EXPECT_EQ(device.log, k.deviceLog);

  // The polled master sees ARLO, cycles PE; the bus stays busy while SDA is
  // held, and the device gets its STOP when SDA is released.
  recover();
  EXPECT_EQ(m.isr() & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_BUSY);
  release(Line::Sda);
  Strings withStop = k.deviceLog;
  withStop.push_back("P");
  EXPECT_EQ(device.log, withStop);
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, 0u);
  device.nackAtByte = 0;
  writeOneByte(0x42);
}

INSTANTIATE_TEST_SUITE_P(
    Table, I2cSdaHeld,
    ::testing::Values(
        // 0x03: bits 6 and 7 are ones; bit 6 ends 7 periods into the byte.
        SdaCase{"oneBitsAtTheEnd", 0x03, 0, false, 7 * kPeriod, {"SW+"}},
        SdaCase{"msbOne", 0x80, 0, false, kPeriod, {"SW+"}},
        // Held in the middle of bit 3 of 0x10 (a one): lost at its end.
        SdaCase{"heldInsideAOneBit", 0x10, 3 * kPeriod + 10, false, 4 * kPeriod, {"SW+"}},
        // 0x80 after its only one bit: the byte goes out, the STOP cannot
        // (SDA must rise), after the second byte 0x00.
        SdaCase{"afterTheLastOneBit",
                0x80,
                kPeriod + 1,
                false,
                2 * kByte + kStop,
                {"SW+", "W80+", "W00+"}},
        // All zeros: the byte goes out and SDA held low reads as its ACK even
        // though the device NACKs; no NACKF, the second byte follows.
        SdaCase{"zerosNackReadAsAck", 0x00, 0, true, 2 * kByte + kStop, {"SW+", "W00-", "W00+"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The address byte 0xC0 (0x60, write): ones in bits 0 and 1.
TEST_F(I2cLines, SdaHeldDuringTheAddress) {
  struct Case {
    uint64_t holdAfter;  // cycles into the address bits
    bool arlo;
    uint64_t eventAfter;  // ARLO, or TXIS
  };
  const Case cases[] = {{kPeriod + 1, true, 2 * kPeriod}, {2 * kPeriod + 1, false, kByte}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.holdAfter);
    device.log.clear();
    device.ackAddress = false;  // a held SDA answers for it
    m.skip(kBusFree);           // past the bus free time of the last release
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
    const uint64_t bits = m.now + kStart;
    at(bits + c.holdAfter);
    hold(Line::Sda);
    const uint32_t isr = m.waitFor(I2C_ISR_ARLO | I2C_ISR_TXIS | I2C_ISR_NACKF);
    EXPECT_EQ(m.now, bits + c.eventAfter);
    EXPECT_EQ(isr & (I2C_ISR_ARLO | I2C_ISR_TXIS | I2C_ISR_NACKF),
              c.arlo ? I2C_ISR_ARLO : I2C_ISR_TXIS);
    EXPECT_EQ(device.log, c.arlo ? Strings{} : Strings{"SW-"});
    if (!c.arlo) {
      m.write(I2C_TXDR_OFFSET, 0x00);
      m.waitFor(I2C_ISR_TC);  // all zeros, ACK read from the held line
    }
    recover();
    release(Line::Sda);
  }
  device.ackAddress = true;
  writeOneByte(0x42);
}

// A repeated START needs SDA high first: lost before its address.
TEST_F(I2cLines, SdaHeldBeforeARepeatedStart) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0x00);
  m.waitFor(I2C_ISR_TC);
  hold(Line::Sda);
  m.skip(500);
  const uint64_t t = m.now;
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 1, true));
  const uint32_t isr = m.waitFor(I2C_ISR_ARLO | I2C_ISR_RXNE | I2C_ISR_NACKF);
  EXPECT_EQ(isr & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_ARLO | I2C_ISR_BUSY);
  EXPECT_EQ(m.now, t + kPeriod);
  EXPECT_EQ(device.log, (Strings{"SW+", "W00+"}));
  recover();
  release(Line::Sda);
  EXPECT_EQ(device.log, (Strings{"SW+", "W00+", "P"}));
  writeOneByte(0x42);
}

// Bits read while SDA is held come in as 0; the master's NACK of the last
// byte is a one and loses arbitration.
TEST_F(I2cLines, SdaHeldWhileReading) {
  device.data = {0xFF, 0xFF};
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 2, true));
  const uint64_t bits = m.now + kStart + kByte;  // first data bit
  // Held early in bit 3, before its SCL high: bits 3..7 of the first byte
  // read as 0.
  at(bits + 3 * kPeriod + 10);
  hold(Line::Sda);
  m.waitFor(I2C_ISR_RXNE);
  EXPECT_EQ(m.now, bits + 8 * kPeriod);
  EXPECT_EQ(m.reg(I2C_RXDR_OFFSET), 0xE0u);
  m.waitFor(I2C_ISR_RXNE | I2C_ISR_ARLO);
  EXPECT_EQ(m.now, bits + 17 * kPeriod);
  EXPECT_EQ(m.reg(I2C_RXDR_OFFSET), 0x00u);
  const uint32_t isr = m.waitFor(I2C_ISR_ARLO | I2C_ISR_STOPF);
  EXPECT_EQ(m.now, bits + 18 * kPeriod);
  EXPECT_EQ(isr & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_ARLO | I2C_ISR_BUSY);
  std::vector<uint8_t> read;
  for (const I2cBusEvent &e : events) {
    if (e.kind == EK::Read) {
      read.push_back(e.byte);
    }
  }
  EXPECT_EQ(read, (std::vector<uint8_t>{0xE0, 0x00})) << "observer sees the wire";
  recover();
  release(Line::Sda);
  EXPECT_EQ(device.log, (Strings{"SR+", "RFF+", "RFF-", "P"}));
  writeOneByte(0x42);
}

// SDA held and released again before the master drives a one: nothing lost.
TEST_F(I2cLines, SdaReleasedBeforeAOneBitIsHarmless) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0x01);  // its one bit ends 8 periods in
  const uint64_t byteStart = m.now;
  at(byteStart + kPeriod);
  hold(Line::Sda);
  at(byteStart + 7 * kPeriod);
  release(Line::Sda);
  const uint32_t isr = m.waitFor(I2C_ISR_STOPF | I2C_ISR_ARLO);
  EXPECT_EQ(isr & (kTransferFlags | I2C_ISR_BUSY), I2C_ISR_STOPF);
  EXPECT_EQ(m.now, byteStart + kByte + kStop);
  EXPECT_EQ(device.log, (Strings{"SW+", "W01+", "P"}));
}

}  // namespace
}  // namespace tavrel::emu
