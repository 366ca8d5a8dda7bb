// The I2C2 model driving the Si5351 register model: register writes and a
// register read land in the chip, and an absent chip NACKs its address.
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
  chip.setReg(0, 0x11);
  chip.setReg(1, 0x22);
  m.write(I2C_CR2_OFFSET, cr2Start(0x60, false, 1, false));
  m.waitFor(I2C_ISR_TXIS);
  m.write(I2C_TXDR_OFFSET, 0);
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

}  // namespace
}  // namespace tavrel::emu
