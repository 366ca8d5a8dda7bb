// I2C2 master flows of the fact sheet, register by register, against a
// scripted bus device; byte timing from TIMINGR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i2c.h"
#include "i2c_test_fixture.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

using test::cr2Start;
using test::I2cMaster;
using test::ScriptedDevice;
using test::Strings;

using test::kByte;
using test::kPeriod;
using test::kRestart;
using test::kStart;
using test::kStop;

// Fixture for the flow tests: a device scripted to answer at 0x60, the peripheral under test on
// the same bus, and a master that drives its registers. A test checks a transfer from three sides:
// ISR flags with their cycle, what the device logged, and the events the observer collected.
class I2cFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.attach(device);
    i2c.setObserver([this](const I2cBusEvent &e) { events.push_back(e); });
    // The clock has already moved when a test body starts, so tests save m.now and check
    // differences from it, not absolute cycles.
    m.enable();
    m.skip(100);
  }

  // Declaration order matters: i2c is built with a pointer to bus and m with i2c itself, so each
  // must come after what it uses.
  sim::I2cBus bus;
  ScriptedDevice device{0x60};
  I2c i2c{&bus};
  I2cMaster m{i2c};
  std::vector<I2cBusEvent> events;
};

TEST_F(I2cFlow, WriteTwoBytesThenSoftwareStop) {
  // Register accesses cost no time in these sums: t0 is taken before a CR2 write and an ISR read,
  // yet the total below holds bus time alone.
  const uint64_t t0 = m.now;
  // The arguments after the address are read, byte count and AUTOEND: here a write of two bytes
  // that software has to end itself.
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, false));
  EXPECT_EQ(m.isr() & I2C_ISR_BUSY, I2C_ISR_BUSY);

  uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF);
  // NACKF is in the mask to show it is clear. The same pattern recurs below: wait for one of
  // several flags, then check that no other one in the mask came with it.
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_TXE | I2C_ISR_NACKF), I2C_ISR_TXIS | I2C_ISR_TXE);
  EXPECT_EQ(m.now, t0 + kStart + kByte);
  EXPECT_EQ(m.reg(I2C_CR2_OFFSET) & I2C_CR2_START, 0u);  // cleared after the address

  // Filling TXDR drops TXIS until this byte and its ACK bit are through, one kByte later.
  m.write(I2C_TXDR_OFFSET, 0x10);
  EXPECT_EQ(m.isr() & I2C_ISR_TXIS, 0u);
  const uint64_t t1 = m.now;
  isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC);
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC), I2C_ISR_TXIS);
  EXPECT_EQ(m.now, t1 + kByte);

  m.write(I2C_TXDR_OFFSET, 0x4F);
  const uint64_t t2 = m.now;
  // Both bytes of NBYTES = 2 are now sent, so TC comes where TXIS came before, and the bus stays
  // busy with no STOP.
  isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC);
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_TC | I2C_ISR_BUSY | I2C_ISR_STOPF),
            I2C_ISR_TC | I2C_ISR_BUSY);
  EXPECT_EQ(m.now, t2 + kByte);
  EXPECT_EQ(i2c.nextEvent(), kNoEvent);  // SCL held low until software acts
  EXPECT_EQ(device.log, (Strings{"SW+", "W10+", "W4F+"}));

  // START already reads back as 0, so OR-ing STOP into the current CR2 value keeps the other
  // fields without asking for another START.
  m.write(I2C_CR2_OFFSET, m.reg(I2C_CR2_OFFSET) | I2C_CR2_STOP);
  EXPECT_EQ(m.isr() & I2C_ISR_TC, 0u);
  const uint64_t t3 = m.now;
  isr = m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(isr & I2C_ISR_BUSY, 0u);
  EXPECT_EQ(m.now, t3 + kStop);
  EXPECT_EQ(m.reg(I2C_CR2_OFFSET) & I2C_CR2_STOP, 0u);
  EXPECT_EQ(device.log.back(), "P");

  m.write(I2C_ICR_OFFSET, I2C_ICR_STOPCF);
  // The whole register is compared: with STOPF cleared nothing but TXE may remain.
  EXPECT_EQ(m.isr(), I2C_ISR_TXE);

  // The events are Start, Write, Write, Stop. The address has no event of its own: Start carries
  // it and is stamped at the end of the address byte, not at the START edge.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, I2cBusEvent::Kind::Start);
  EXPECT_EQ(events[0].address7, 0x60);
  EXPECT_EQ(events[0].cycle, t0 + kStart + kByte);
  EXPECT_EQ(events[2].kind, I2cBusEvent::Kind::Write);
  EXPECT_EQ(events[2].byte, 0x4F);
  EXPECT_EQ(events[3].kind, I2cBusEvent::Kind::Stop);
  EXPECT_EQ(i2c.misuseCount(), 0u);
}

TEST_F(I2cFlow, AutoendSendsStopWithoutTc) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, true));
  for (uint8_t b : {0x03, 0xFF}) {
    // TC and STOPF are in the wait mask so that an early end of the transfer stops the wait and
    // fails the assertion, instead of being passed over.
    const uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC | I2C_ISR_STOPF);
    ASSERT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC | I2C_ISR_STOPF), I2C_ISR_TXIS);
    m.write(I2C_TXDR_OFFSET, b);
  }
  const uint64_t last = m.now;
  const uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_TC | I2C_ISR_STOPF);
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_TC | I2C_ISR_STOPF | I2C_ISR_BUSY), I2C_ISR_STOPF);
  // With AUTOEND the STOP follows the last byte directly: one byte time plus the STOP, with no
  // register write in between.
  EXPECT_EQ(m.now, last + kByte + kStop);
  EXPECT_EQ(device.log, (Strings{"SW+", "W03+", "WFF+", "P"}));
}

// AUTOEND is off here, yet the refused address still leads to a STOP without software asking for
// it. NACKF comes first, at the end of the address byte, and is still set when STOPF follows kStop
// later.
TEST_F(I2cFlow, AddressNackStopsByItself) {
  device.ackAddress = false;
  const uint64_t t0 = m.now;
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, false));
  uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF);
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF), I2C_ISR_NACKF);
  EXPECT_EQ(m.now, t0 + kStart + kByte);
  isr = m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(isr & (I2C_ISR_NACKF | I2C_ISR_STOPF | I2C_ISR_BUSY | I2C_ISR_TXIS),
            I2C_ISR_NACKF | I2C_ISR_STOPF);
  EXPECT_EQ(m.now, t0 + kStart + kByte + kStop);
  EXPECT_EQ(device.log, (Strings{"SW-", "P"}));
}

// Address-only probes (NBYTES = 0, AUTOEND): START, address, STOP.
TEST_F(I2cFlow, AddressOnlyProbe) {
  // The order of the two probes counts: the bus free time is expected for the second one only,
  // because it starts right at the STOP of the first.
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    device.ackAddress = present;
    device.log.clear();
    m.write(I2C_CR1_OFFSET, I2C_CR1_PE | I2C_CR1_NACKIE);  // interrupt line only, not used
    const uint64_t t0 = m.now;
    // The 7-bit address sits one bit up in CR2, so 0x60 is written as 0xC0. NBYTES is left at 0.
    m.write(I2C_CR2_OFFSET, (0x60u << 1) | I2C_CR2_AUTOEND | I2C_CR2_START);
    const uint32_t isr = m.waitFor(I2C_ISR_STOPF);
    // The second probe follows the first STOP at once: its START waits for
    // the bus free time (SCLL + 1).
    const uint64_t busFree = present ? 0 : 0x5B + 1;
    EXPECT_EQ(m.now, t0 + busFree + kStart + kByte + kStop);
    // With no bytes to send, a device that answers raises neither TXIS nor TC; the absence of
    // NACKF is what tells it is there.
    EXPECT_EQ(isr & (I2C_ISR_NACKF | I2C_ISR_TXIS | I2C_ISR_TC | I2C_ISR_BUSY),
              present ? 0u : I2C_ISR_NACKF);
    EXPECT_EQ(device.log, (Strings{present ? "SW+" : "SW-", "P"}));
    // NACKIE is the one enable set, so the STOPF that both probes end with does not request the
    // interrupt; only the refused probe does.
    EXPECT_EQ(i2c.interruptRequest(), !present);
    // Clearing STOPF also matters for the next round, whose wait for STOPF would otherwise end at
    // once on the old flag.
    m.write(I2C_ICR_OFFSET, I2C_ICR_NACKCF | I2C_ICR_STOPCF);
    EXPECT_FALSE(i2c.interruptRequest());
  }
}

// The interrupt request: an enable bit with its flag set, each pair on its
// own. Through a write of one byte to the device without AUTOEND the
// master holds TXIS, then TC, then (after a STOP) STOPF; with the device
// refusing its address, NACKF. At each, only the enable of the flag that is
// set requests the interrupt.
TEST_F(I2cFlow, OnlyAnEnabledFlagThatIsSetRequestsTheInterrupt) {
  // One enable bit of CR1 and the ISR flags it covers. TCIE and ERRIE cover several flags, and one
  // of them set is enough.
  struct Pair {
    uint32_t enable;
    uint32_t flags;
  };
  const Pair pairs[] = {
      {I2C_CR1_TXIE, I2C_ISR_TXIS},
      {I2C_CR1_RXIE, I2C_ISR_RXNE},
      {I2C_CR1_ADDRIE, I2C_ISR_ADDR},
      {I2C_CR1_NACKIE, I2C_ISR_NACKF},
      {I2C_CR1_STOPIE, I2C_ISR_STOPF},
      {I2C_CR1_TCIE, I2C_ISR_TC | I2C_ISR_TCR},
      {I2C_CR1_ERRIE, I2C_ISR_BERR | I2C_ISR_ARLO | I2C_ISR_OVR | I2C_ISR_PECERR | I2C_ISR_TIMEOUT |
                          I2C_ISR_ALERT},
  };
  // Tries each enable alone against the flags of the moment. The rows whose flag is clear matter
  // as much as the one that is set: they must not request anything.
  auto requests = [&](const char *where) {
    SCOPED_TRACE(where);
    const uint32_t isr = m.isr();
    for (const Pair &p : pairs) {
      // PE is written along with the enable because a CR1 write without it would reset the
      // transfer and lose the flag being tested.
      m.write(I2C_CR1_OFFSET, I2C_CR1_PE | p.enable);
      EXPECT_EQ(i2c.interruptRequest(), (isr & p.flags) != 0)
          << "enable 0x" << std::hex << p.enable << ", ISR 0x" << isr;
    }
    m.write(I2C_CR1_OFFSET, I2C_CR1_PE);
    EXPECT_FALSE(i2c.interruptRequest()) << "no enable bit";
    return isr;
  };
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
  EXPECT_NE(m.waitFor(I2C_ISR_TXIS) & I2C_ISR_TXIS, 0u);
  requests("TXIS");
  m.write(I2C_TXDR_OFFSET, 0x42);
  EXPECT_NE(m.waitFor(I2C_ISR_TC) & I2C_ISR_TC, 0u);
  requests("TC");
  // STOP alone is enough: the byte is already sent, and the next cr2Start writes the address and
  // count afresh.
  m.write(I2C_CR2_OFFSET, I2C_CR2_STOP);
  EXPECT_NE(m.waitFor(I2C_ISR_STOPF) & I2C_ISR_STOPF, 0u);
  requests("STOPF");
  m.write(I2C_ICR_OFFSET, I2C_ICR_STOPCF);
  device.ackAddress = false;
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
  // This wait ends at the NACK, a kStop before STOPF would be set, so NACKF is seen without STOPF
  // beside it.
  EXPECT_NE(m.waitFor(I2C_ISR_NACKF) & I2C_ISR_NACKF, 0u);
  requests("NACKF");
}

// Nobody answers at 0x61, which to the master looks just like a refusal. The empty log shows that
// the device at 0x60 was not involved.
TEST_F(I2cFlow, NoDeviceAtTheAddressIsANack) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x61, false, 1, true));
  const uint32_t isr = m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(isr & (I2C_ISR_NACKF | I2C_ISR_STOPF | I2C_ISR_BUSY), I2C_ISR_NACKF | I2C_ISR_STOPF);
  EXPECT_TRUE(device.log.empty());
}

TEST_F(I2cFlow, DataNackStopsAndSendsNoMore) {
  // Data bytes are counted from 1, so 0xA1 is acknowledged and 0xA2 refused. NBYTES is 3, which
  // leaves one byte that must not be requested.
  device.nackAtByte = 2;
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 3, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0xA1);
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0xA2);
  uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC);
  EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_TC), I2C_ISR_NACKF);
  isr = m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(isr & (I2C_ISR_BUSY | I2C_ISR_TC | I2C_ISR_TXIS), 0u);
  EXPECT_EQ(device.log, (Strings{"SW+", "WA1+", "WA2-", "P"}));
  // Many byte times pass, so a stray third byte or second STOP would show up as a fifth log entry.
  m.skip(100000);
  EXPECT_EQ(device.log.size(), 4u);
}

TEST_F(I2cFlow, WriteThenRepeatedStartRead) {
  device.data = {0x11, 0x22, 0x33};
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0x00);
  uint32_t isr = m.waitFor(I2C_ISR_TC);
  EXPECT_EQ(isr & I2C_ISR_BUSY, I2C_ISR_BUSY);

  const uint64_t t0 = m.now;
  // START written while TC holds the bus gives a repeated START: the direction changes to read
  // with no STOP in between.
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 3, true));
  isr = m.isr();
  EXPECT_EQ(isr & (I2C_ISR_TC | I2C_ISR_BUSY), I2C_ISR_BUSY);  // START clears TC, bus kept
  std::vector<uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    isr = m.waitFor(I2C_ISR_RXNE | I2C_ISR_NACKF);
    ASSERT_EQ(isr & (I2C_ISR_RXNE | I2C_ISR_NACKF), I2C_ISR_RXNE);
    if (i == 0) {
      // RXNE comes after the eight data bits, before the ACK bit, hence 8 periods and not a full
      // kByte.
      EXPECT_EQ(m.now, t0 + kRestart + kByte + 8 * kPeriod);
    }
    // Reading RXDR is what clears RXNE, so each byte is read exactly once.
    got.push_back(static_cast<uint8_t>(m.reg(I2C_RXDR_OFFSET)));
    EXPECT_EQ(m.isr() & I2C_ISR_RXNE, 0u);
  }
  isr = m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(isr & I2C_ISR_BUSY, 0u);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  // The master acknowledges 0x11 and 0x22 but refuses 0x33, the last byte of NBYTES, before the
  // automatic STOP.
  EXPECT_EQ(device.log, (Strings{"SW+", "W00+", "SR+", "R11+", "R22+", "R33-", "P"}));
  ASSERT_GE(events.size(), 3u);
  // Index 2 is the second Start, after the first Start and the Write of 0x00.
  EXPECT_TRUE(events[2].repeated);
  EXPECT_TRUE(events[2].read);
}

// With RXDR still full the next byte waits in the shift register: SCL is
// stretched before its ACK bit until software reads RXDR.
TEST_F(I2cFlow, FullRxdrStretchesTheClock) {
  device.data = {0x5A, 0xA5};
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 2, true));
  m.waitFor(I2C_ISR_RXNE);
  m.skip(1000000);
  // Nothing is scheduled while the clock is stretched; time alone does not move the transfer on,
  // only the RXDR read does.
  EXPECT_EQ(i2c.nextEvent(), kNoEvent);
  EXPECT_EQ(m.isr() & (I2C_ISR_STOPF | I2C_ISR_BUSY | I2C_ISR_RXNE), I2C_ISR_BUSY | I2C_ISR_RXNE);
  EXPECT_EQ(m.reg(I2C_RXDR_OFFSET), 0x5Au);
  EXPECT_EQ(m.isr() & I2C_ISR_RXNE, I2C_ISR_RXNE);  // the held byte moved up
  const uint64_t t = m.now;
  EXPECT_EQ(m.reg(I2C_RXDR_OFFSET), 0xA5u);
  m.waitFor(I2C_ISR_STOPF);
  // The eight data bits of 0xA5 were clocked in before the stretch, so after the first read only
  // its ACK bit and the STOP are left.
  EXPECT_EQ(m.now, t + kPeriod + kStop);
  // Reading RXDR drives the transfer, as seen above, whereas an ISR read changes nothing.
  EXPECT_FALSE(i2c.readHasNoSideEffect(I2C_RXDR_OFFSET));
  EXPECT_TRUE(i2c.readHasNoSideEffect(I2C_ISR_OFFSET));
}

// A driver that waits for TXE instead of TXIS fills TXDR before the address
// is acknowledged; the byte is held until it is needed.
TEST_F(I2cFlow, TxdrFilledAheadOfTheAddress) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 3, true));
  for (uint8_t b : {0xC1, 0xC2, 0xC3}) {
    // The first wait ends at once because TXE is set on an idle bus; the later ones end when the
    // previous byte leaves TXDR.
    m.waitFor(I2C_ISR_TXE);
    m.write(I2C_TXDR_OFFSET, b);
    EXPECT_EQ(m.isr() & I2C_ISR_TXE, 0u);
  }
  m.write(I2C_TXDR_OFFSET, 0xEE);  // TXE = 0: ignored
  EXPECT_EQ(i2c.misuseCount(), 1u);
  m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(device.log, (Strings{"SW+", "WC1+", "WC2+", "WC3+", "P"}));
}

TEST_F(I2cFlow, IcrClearsOnlyItsFlags) {
  device.ackAddress = false;
  // The value written to ICR, and the flags expected to survive it besides TXE.
  struct Case {
    uint32_t icr;
    uint32_t left;
  };
  // The last row writes the positions of flags that ICR cannot clear, so both NACKF and STOPF must
  // remain.
  const std::vector<Case> cases = {
      {0, I2C_ISR_NACKF | I2C_ISR_STOPF},
      {I2C_ICR_NACKCF, I2C_ISR_STOPF},
      {I2C_ICR_STOPCF, I2C_ISR_NACKF},
      {I2C_ICR_NACKCF | I2C_ICR_STOPCF, 0},
      {I2C_ISR_TC | I2C_ISR_TXIS | I2C_ISR_RXNE, I2C_ISR_NACKF | I2C_ISR_STOPF},
  };
  for (const Case &c : cases) {
    // Each case needs a fresh refused address, which sets NACKF and STOPF together.
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
    m.waitFor(I2C_ISR_STOPF);
    m.write(I2C_ICR_OFFSET, c.icr);
    EXPECT_EQ(m.isr(), I2C_ISR_TXE | c.left) << std::hex << c.icr;
    m.write(I2C_ICR_OFFSET, I2C_ICR_NACKCF | I2C_ICR_STOPCF);
  }
}

// PE = 0 at any point of a transfer: bus released, START/STOP cleared,
// every transfer flag back to reset (TXE = 1); the next transfer works.
TEST_F(I2cFlow, PeResetMidTransfer) {
  // The points at which PE is cleared, from just after the START request to after a refused
  // address and its STOP.
  enum class Stage { AfterStart, TxdrHeld, InByte, AtTc, InStop, AfterNack };
  for (Stage stage : {Stage::AfterStart, Stage::TxdrHeld, Stage::InByte, Stage::AtTc, Stage::InStop,
                      Stage::AfterNack}) {
    SCOPED_TRACE(static_cast<int>(stage));
    device.log.clear();
    device.ackAddress = stage != Stage::AfterNack;
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
    if (stage == Stage::TxdrHeld) {
      // No time passes between the START request and this write, so the byte is waiting in TXDR
      // when PE goes away.
      m.write(I2C_TXDR_OFFSET, 0x77);
    } else if (stage == Stage::InByte || stage == Stage::AtTc || stage == Stage::InStop) {
      m.waitFor(I2C_ISR_TXIS);
      m.write(I2C_TXDR_OFFSET, 0x77);
      if (stage == Stage::InByte) {
        m.skip(kByte / 2);
      } else {
        m.waitFor(I2C_ISR_TC);
        if (stage == Stage::InStop) {
          m.write(I2C_CR2_OFFSET, m.reg(I2C_CR2_OFFSET) | I2C_CR2_STOP);
          m.skip(kStop / 2);
        }
      }
    } else if (stage == Stage::AfterNack) {
      m.waitFor(I2C_ISR_STOPF);
    }
    m.write(I2C_CR1_OFFSET, 0);
    EXPECT_EQ(m.isr(), I2C_ISR_TXE);
    EXPECT_EQ(m.reg(I2C_CR2_OFFSET) & (I2C_CR2_START | I2C_CR2_STOP | I2C_CR2_NACK), 0u);
    EXPECT_EQ(i2c.nextEvent(), kNoEvent);
    // A stage cut off before the address reaches the device leaves no log, and then no STOP is
    // owed.
    if (!device.log.empty()) {
      EXPECT_EQ(device.log.back(), "P");  // the device is not left mid-transaction
    }
    EXPECT_EQ(m.reg(I2C_TIMINGR_OFFSET), test::kTiming);  // configuration kept
    // Longer than the 3 clocks PE has to stay low, so setting it again is not counted as misuse.
    m.skip(10);
    m.write(I2C_CR1_OFFSET, I2C_CR1_PE);

    device.ackAddress = true;
    device.log.clear();
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, true));
    m.waitFor(I2C_ISR_TXIS);
    m.write(I2C_TXDR_OFFSET, 0x42);
    m.waitFor(I2C_ISR_STOPF);
    // The 0x77 of the aborted transfer must not reappear: the device sees 0x42 as the first and
    // only byte.
    EXPECT_EQ(device.log, (Strings{"SW+", "W42+", "P"}));
    m.write(I2C_ICR_OFFSET, I2C_ICR_STOPCF);
  }
  EXPECT_EQ(i2c.misuseCount(), 0u);
}

// Byte time = 9 SCL periods, period = (SCLL + 1 + SCLH + 1) * (PRESC + 1)
// kernel clocks; the kernel clock is PCLK.
TEST(I2cTiming, ByteTakesNineSclPeriods) {
  // The period is counted in HCLK cycles, the unit of m.now, even where the kernel clock is
  // slower.
  struct Case {
    uint32_t timingr;
    uint32_t hclk, pclk;
    uint64_t periodCycles;
  };
  // Second row: PRESC 3, SCLH 15 and SCLL 19 give (20 + 16) * 4 = 144 cycles, so a byte takes 9 *
  // 144 = 1296. In the last row each kernel clock lasts two HCLK cycles, which doubles 154 to 308.
  const std::vector<Case> cases = {
      {0x00303D5Bu, 16000000, 16000000, 154},            // (92 + 62) * 1
      {0x30420F13u, 16000000, 16000000, (20 + 16) * 4},  // 100 kHz setting of the sheet
      {0x10320309u, 16000000, 16000000, (10 + 4) * 2},   // 400 kHz setting
      {0x00200204u, 16000000, 16000000, 5 + 3},          // 1 MHz setting
      {0x00303D5Bu, 16000000, 8000000, 154 * 2},         // APB at HCLK/2
  };
  for (const Case &c : cases) {
    sim::I2cBus bus;
    ScriptedDevice device(0x60);
    bus.attach(device);
    I2c i2c(&bus);
    i2c.setClocks(c.hclk, c.pclk);
    I2cMaster m(i2c);
    m.enable(c.timingr);
    EXPECT_EQ(i2c.sclPeriodCycles(), c.periodCycles) << std::hex << c.timingr;
    const double expectHz = static_cast<double>(c.hclk) / static_cast<double>(c.periodCycles);
    EXPECT_DOUBLE_EQ(i2c.sclHz(), expectHz);
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, true));
    m.waitFor(I2C_ISR_TXIS);
    m.write(I2C_TXDR_OFFSET, 1);
    // Taken at the TXDR write, when the byte starts; the next TXIS marks the end of its ACK bit,
    // nine periods on.
    const uint64_t t = m.now;
    m.waitFor(I2C_ISR_TXIS);
    EXPECT_EQ(m.now - t, 9 * c.periodCycles) << std::hex << c.timingr;
  }
}

TEST(I2cTiming, FirmwareSettingIsAbout104kHz) {
  // Neither a bus nor setClocks is needed: the rate follows from TIMINGR and the default clock.
  I2c i2c;
  I2cMaster m(i2c);
  m.enable();
  EXPECT_NEAR(i2c.sclHz(), 103896.1, 0.1);  // 16 MHz / 154
}

// The firmware's set-up: timing with PE = 0, then the analog and digital
// filters each in a PE = 0 window. The same writes with PE = 1 are ignored
// and counted as misuse.
TEST(I2cConfig, FilterAndTimingOnlyWhilePeIsClear) {
  I2c i2c;
  I2cMaster m(i2c);
  m.write(I2C_CR1_OFFSET, 0);
  m.write(I2C_TIMINGR_OFFSET, test::kTiming);
  m.write(I2C_OAR1_OFFSET, 0);
  // ANFOFF is accepted together with PE = 1 because PE was still 0 before this write; what counts
  // is the state the write finds.
  m.write(I2C_CR1_OFFSET, I2C_CR1_ANFOFF | I2C_CR1_PE);
  m.skip(10);
  // PE is cleared in a write of its own and the filter bit changed in the next one, so the change
  // falls inside the PE = 0 window.
  m.write(I2C_CR1_OFFSET, m.reg(I2C_CR1_OFFSET) & ~I2C_CR1_PE);
  // Three clocks are the least PE must stay low; the last check of this test shows that two are
  // too few.
  m.skip(3);
  m.write(I2C_CR1_OFFSET, m.reg(I2C_CR1_OFFSET) & ~I2C_CR1_ANFOFF);
  m.write(I2C_CR1_OFFSET, m.reg(I2C_CR1_OFFSET) | I2C_CR1_PE);
  m.skip(10);
  m.write(I2C_CR1_OFFSET, m.reg(I2C_CR1_OFFSET) & ~I2C_CR1_PE);
  m.skip(3);
  m.write(I2C_CR1_OFFSET, m.reg(I2C_CR1_OFFSET) & ~I2C_CR1_DNF_Msk);
  m.write(I2C_CR1_OFFSET, m.reg(I2C_CR1_OFFSET) | I2C_CR1_PE);
  EXPECT_EQ(i2c.timingr(), test::kTiming);
  EXPECT_TRUE(i2c.analogFilterOn());
  EXPECT_EQ(i2c.digitalFilter(), 0u);
  EXPECT_EQ(i2c.misuseCount(), 0u);

  struct Misuse {
    uint32_t offset;
    uint32_t value;
  };
  // PE is set at this point, so each of these writes tries to change a locked field: the timing,
  // the analog filter, the digital filter.
  const std::vector<Misuse> misuses = {
      {I2C_TIMINGR_OFFSET, 0x10320309u},
      {I2C_CR1_OFFSET, I2C_CR1_PE | I2C_CR1_ANFOFF},
      {I2C_CR1_OFFSET, I2C_CR1_PE | (5u << I2C_CR1_DNF_Pos)},
  };
  uint32_t n = 0;
  for (const Misuse &mu : misuses) {
    m.write(mu.offset, mu.value);
    // Each write must add exactly one misuse and leave all three settings as they were.
    EXPECT_EQ(i2c.misuseCount(), ++n);
    EXPECT_EQ(i2c.timingr(), test::kTiming);
    EXPECT_TRUE(i2c.analogFilterOn());
    EXPECT_EQ(i2c.digitalFilter(), 0u);
  }
  EXPECT_EQ(i2c.notes().size(), misuses.size());

  // PE back on within 3 kernel clocks of clearing it.
  m.write(I2C_CR1_OFFSET, 0);
  m.skip(2);
  m.write(I2C_CR1_OFFSET, I2C_CR1_PE);
  // Clearing PE is legal in itself, so the one extra count comes from setting it a clock too soon.
  EXPECT_EQ(i2c.misuseCount(), n + 1);
}

}  // namespace
}  // namespace tavrel::emu
