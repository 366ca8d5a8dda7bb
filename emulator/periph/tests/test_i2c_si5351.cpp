// The I2C2 model driving the Si5351 register model: register writes and a
// register read land in the chip, an absent chip NACKs its address, and the
// chip's transaction faults and a held SDA show in the flags as a polled
// master reads them.
#include <gtest/gtest.h>

#include <vector>

#include "i2c.h"
#include "i2c_test_fixture.h"
#include "si5351_model.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

using test::cr2Start;
using test::I2cMaster;

class I2cSi5351 : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.attach(chip);
    m.enable();
  }

  // Register write: address, register number, data; AUTOEND.
  uint32_t writeRegs(uint8_t reg, const std::vector<uint8_t> &data) {
    m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1 + static_cast<uint32_t>(data.size()), true));
    std::vector<uint8_t> bytes{reg};
    bytes.insert(bytes.end(), data.begin(), data.end());
    for (uint8_t b : bytes) {
      const uint32_t isr = m.waitFor(I2C_ISR_TXIS | I2C_ISR_NACKF);
      if ((isr & I2C_ISR_NACKF) != 0) {
        break;
      }
      m.write(I2C_TXDR_OFFSET, b);
    }
    const uint32_t isr = m.waitFor(I2C_ISR_STOPF);
    m.write(I2C_ICR_OFFSET, I2C_ICR_STOPCF | I2C_ICR_NACKCF);
    return isr;
  }

  sim::I2cBus bus;
  sim::Si5351Model chip;
  I2c i2c{&bus};
  I2cMaster m{i2c};
};

TEST_F(I2cSi5351, RegisterWritesReachTheChip) {
  const uint32_t isr = writeRegs(16, {0x4F, 0x5F});
  EXPECT_EQ(isr & I2C_ISR_NACKF, 0u);
  EXPECT_EQ(chip.reg(16), 0x4F);
  EXPECT_EQ(chip.reg(17), 0x5F);
  ASSERT_EQ(chip.log().size(), 1u);
  EXPECT_EQ(chip.log()[0].kind, sim::Si5351Transfer::Kind::Write);
  EXPECT_EQ(chip.log()[0].reg, 16);
  EXPECT_EQ(chip.log()[0].data, (std::vector<uint8_t>{0x4F, 0x5F}));
}

TEST_F(I2cSi5351, RegisterReadWithRepeatedStart) {
  chip.setReg(4, 0x11);
  chip.setReg(5, 0x22);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 4);
  m.waitFor(I2C_ISR_TC);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 2, true));
  std::vector<uint8_t> got;
  for (int i = 0; i < 2; ++i) {
    m.waitFor(I2C_ISR_RXNE);
    got.push_back(static_cast<uint8_t>(m.reg(I2C_RXDR_OFFSET)));
  }
  m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x22}));
  ASSERT_EQ(chip.log().size(), 1u);
  EXPECT_EQ(chip.log()[0].kind, sim::Si5351Transfer::Kind::Read);
}

TEST_F(I2cSi5351, AbsentChipNacksTheAddress) {
  chip.setFault(sim::Si5351Fault{sim::Si5351Fault::Kind::Absent, 0, 0});
  const uint32_t isr = writeRegs(3, {0x00});
  EXPECT_EQ(isr & (I2C_ISR_NACKF | I2C_ISR_BUSY), I2C_ISR_NACKF);
  EXPECT_EQ(chip.reg(3), 0xFF);  // outputs stay disabled
}

TEST_F(I2cSi5351, NackedRegisterByteEndsTheTransfer) {
  chip.setFault(sim::Si5351Fault{sim::Si5351Fault::Kind::NackAt, 1, 0});
  const uint32_t isr = writeRegs(3, {0x00});
  EXPECT_EQ(isr & I2C_ISR_NACKF, I2C_ISR_NACKF);
  EXPECT_EQ(chip.reg(3), 0xFF);
  EXPECT_EQ(writeRegs(3, {0x00}) & I2C_ISR_NACKF, 0u);  // the next transfer goes through
  EXPECT_EQ(chip.reg(3), 0x00);
}

// The driver's one-byte register write (AUTOEND) under each transaction
// fault, numbered from a fault-free run: probe = transaction 1, write = 2.
// Every NACK, the one on the last byte too, leaves NACKF beside STOPF.
TEST_F(I2cSi5351, TransactionFaultsThroughThePeripheral) {
  using K = sim::Si5351Fault::Kind;
  struct Case {
    K kind;
    uint32_t n;
    bool nack;
  };
  const Case cases[] = {{K::None, 0, false},        {K::NackAddress, 2, true},
                        {K::NackAddress, 1, false}, {K::NackRegister, 2, true},
                        {K::NackData, 2, true},     {K::CorruptRead, 2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    chip.powerOn();
    sim::Si5351Fault f;
    f.kind = c.kind;
    f.n = c.n;
    chip.setFault(f);
    m.write(I2C_CR2_OFFSET, (0x60u << 1) | I2C_CR2_AUTOEND | I2C_CR2_START);  // probe
    const uint32_t probe = m.waitFor(I2C_ISR_STOPF);
    m.write(I2C_ICR_OFFSET, I2C_ICR_STOPCF | I2C_ICR_NACKCF);
    EXPECT_EQ(probe & I2C_ISR_NACKF, c.kind == K::NackAddress && c.n == 1 ? I2C_ISR_NACKF : 0u);
    const uint32_t isr = writeRegs(3, {0x00});
    EXPECT_EQ(isr & (I2C_ISR_NACKF | I2C_ISR_STOPF | I2C_ISR_BUSY),
              c.nack ? I2C_ISR_NACKF | I2C_ISR_STOPF : I2C_ISR_STOPF);
    EXPECT_EQ(chip.reg(3), c.nack ? 0xFF : 0x00);
    ASSERT_EQ(chip.log().size(), 2u);
    EXPECT_EQ(chip.log()[1].transaction, 2u);
    EXPECT_EQ(chip.log()[1].acked, !c.nack);
  }
}

TEST_F(I2cSi5351, CorruptReadReachesRxdr) {
  chip.setReg(44, 0x10);
  sim::Si5351Fault f;
  f.kind = sim::Si5351Fault::Kind::CorruptRead;
  f.n = 1;
  f.mask = 0x30;
  chip.setFault(f);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 44);
  m.waitFor(I2C_ISR_TC);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, true, 1, true));
  m.waitFor(I2C_ISR_RXNE);
  EXPECT_EQ(m.reg(I2C_RXDR_OFFSET), 0x20u);
  m.waitFor(I2C_ISR_STOPF);
  EXPECT_EQ(chip.reg(44), 0x10);
}

// Arbitration lost to a held SDA in the middle of a register write: the
// chip gets its STOP when SDA is released, logs the cut transaction with its
// number, and the next one is numbered after it.
TEST_F(I2cSi5351, HeldSdaCutsATransactionTheChipNumbers) {
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 2, true));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 3);  // 0x03: ones in its last two bits
  i2c.setLineHeldLow(I2c::Line::Sda, true, m.now);
  const uint32_t isr = m.waitFor(I2C_ISR_ARLO | I2C_ISR_TXIS | I2C_ISR_STOPF);
  EXPECT_EQ(isr & (I2C_ISR_ARLO | I2C_ISR_TXIS | I2C_ISR_STOPF), I2C_ISR_ARLO);
  EXPECT_TRUE(chip.log().empty());
  m.skip(1000);
  i2c.setLineHeldLow(I2c::Line::Sda, false, m.now);
  ASSERT_EQ(chip.log().size(), 1u);
  EXPECT_EQ(chip.log()[0].transaction, 1u);
  EXPECT_EQ(chip.log()[0].kind, sim::Si5351Transfer::Kind::Probe);  // no register byte landed
  m.write(I2C_ICR_OFFSET, I2C_ICR_ARLOCF);
  EXPECT_EQ(writeRegs(3, {0x00}) & (I2C_ISR_NACKF | I2C_ISR_ARLO), 0u);
  EXPECT_EQ(chip.reg(3), 0x00);
  ASSERT_EQ(chip.log().size(), 2u);
  EXPECT_EQ(chip.log()[1].transaction, 2u);
}

}  // namespace
}  // namespace tavrel::emu
