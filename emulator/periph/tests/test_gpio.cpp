// GPIO: pin configuration decoding, what IDR shows per mode, pull and outside
// driver, and the set/reset registers.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "gpio.h"
#include "periph_test_util.h"

namespace tavrel::emu {
namespace {

using test::modify;
using test::rd;
using test::wr;

constexpr uint32_t kMODER = 0x00, kOTYPER = 0x04, kPUPDR = 0x0C, kIDR = 0x10, kODR = 0x14,
                   kBSRR = 0x18, kAFRH = 0x24, kBRR = 0x28;
// The values are the two-bit field codes of MODER, and those of Pull the codes of PUPDR, so they
// can be shifted straight into place.
enum Mode : uint32_t { In = 0, Out = 1, Af = 2, An = 3 };
enum Pull : uint32_t { None = 0, Up = 1, Down = 2 };

// One row of the table: the pin's setup, then the expected IDR bit and floating state. An empty
// external means nothing outside drives the pin, which differs from driving it low.
struct PinCase {
  Mode mode;
  bool openDrain;
  Pull pull;
  bool odr;
  std::optional<bool> external;
  bool idr;
  bool floating;
};

// GoogleTest finds this function by argument type and uses it to describe a failing row. It prints
// the inputs only, not the expected results.
void PrintTo(const PinCase &c, std::ostream *os) {
  *os << "mode " << c.mode << (c.openDrain ? " od" : " pp") << " pull " << c.pull << " odr "
      << c.odr << " ext " << (c.external ? (*c.external ? "1" : "0") : "-");
}

class GpioPin : public ::testing::TestWithParam<PinCase> {};

TEST_P(GpioPin, IdrFollowsModePullAndDriver) {
  const PinCase &c = GetParam();
  // Each row runs on both ends of the port and two pins between, so a wrong shift for the one-bit
  // or two-bit fields shows up.
  for (unsigned pin : {0u, 7u, 14u, 15u}) {
    Gpio port('C');
    modify(port, kMODER, 3u << (2 * pin), c.mode << (2 * pin));
    modify(port, kOTYPER, 1u << pin, c.openDrain ? 1u << pin : 0u);
    modify(port, kPUPDR, 3u << (2 * pin), c.pull << (2 * pin));
    // The low half of BSRR sets and the high half resets: for pin 7, bit 7 drives ODR high and bit
    // 23 drives it low.
    wr(port, kBSRR, c.odr ? 1u << pin : 1u << (pin + 16));
    if (c.external) {
      port.setExternal(pin, *c.external);
    }
    EXPECT_EQ(port.mode(pin), c.mode);
    EXPECT_EQ(port.pull(pin), c.pull);
    EXPECT_EQ(port.openDrain(pin), c.openDrain);
    // The whole register is compared, so the other pins must read 0 too. The floating count and
    // the note checked below belong to this single IDR read; another read added before them could
    // upset the expected 1.
    EXPECT_EQ(rd(port, kIDR), c.idr ? 1u << pin : 0u) << "pin " << pin;
    EXPECT_EQ(port.floating(pin), c.floating);
    EXPECT_EQ(port.floatingReads(pin), c.floating ? 1u : 0u);
    EXPECT_EQ(port.notes().size(), c.floating ? 1u : 0u);
  }
}

// The rows fix who wins. An outside driver beats a pull on an input, an open-drain output with ODR
// 0 reads low even against a high driver, and an analog pin reads 0 without counting as floating.
// An open-drain output with ODR 1 lets go of the line, so with no pull and no driver it floats.
INSTANTIATE_TEST_SUITE_P(Table, GpioPin,
                         ::testing::Values(
                             // mode, open-drain, pull, ODR, outside driver -> IDR, floating
                             PinCase{In, false, None, false, std::nullopt, false, true},
                             PinCase{In, false, Up, false, std::nullopt, true, false},
                             PinCase{In, false, Down, false, std::nullopt, false, false},
                             PinCase{In, false, Down, false, true, true, false},
                             PinCase{In, false, Up, false, false, false, false},
                             PinCase{In, false, None, true, true, true, false},
                             PinCase{Af, true, None, false, std::nullopt, false, true},
                             PinCase{Af, true, Up, false, std::nullopt, true, false},
                             PinCase{Af, false, None, false, false, false, false},
                             PinCase{An, false, Up, false, true, false, false},
                             PinCase{An, false, None, false, std::nullopt, false, false},
                             PinCase{Out, false, None, true, std::nullopt, true, false},
                             PinCase{Out, false, Up, false, std::nullopt, false, false},
                             PinCase{Out, true, Up, false, true, false, false},
                             PinCase{Out, true, Up, true, std::nullopt, true, false},
                             PinCase{Out, true, Down, true, true, true, false},
                             PinCase{Out, true, None, true, std::nullopt, false, true}));

// PC14: input with pull-down; the button ties it to the supply.
TEST(Gpio, ButtonOnPc14) {
  Gpio port('C');
  modify(port, kMODER, 3u << 28, 0);
  // The pin's field starts at bit 2 * 14 = 28, and code 2 is pull-down.
  modify(port, kPUPDR, 3u << 28, 2u << 28);
  EXPECT_EQ(rd(port, kIDR) & (1u << 14), 0u);
  port.setExternal(14, true);
  EXPECT_EQ(rd(port, kIDR) & (1u << 14), 1u << 14);
  // Letting go of the pin hands it back to the pull-down. The pin has a defined level throughout,
  // so no note is expected.
  port.release(14);
  EXPECT_EQ(rd(port, kIDR) & (1u << 14), 0u);
  EXPECT_TRUE(port.notes().empty());
}

// PA11/PA12 as I2C2 SCL/SDA: AF6, open-drain, no pull.
TEST(Gpio, I2cPinsOnPortA) {
  Gpio port('A');
  // Pins 11 and 12 have their fields at bits 22 and 24. Changing only those fields matters on this
  // port, as a plain write would wipe the reset setup of pins 13 and 14 checked at the end.
  modify(port, kMODER, (3u << 22) | (3u << 24), (2u << 22) | (2u << 24));
  modify(port, kOTYPER, 0, (1u << 11) | (1u << 12));
  modify(port, kPUPDR, (3u << 22) | (3u << 24), 0);
  // AFRH holds four bits per pin from pin 8 up, so pin 11 starts at bit (11 - 8) * 4 = 12 and pin
  // 12 at bit 16.
  modify(port, kAFRH, 0xFFu << 12, 0x66u << 12);
  for (unsigned pin : {11u, 12u}) {
    EXPECT_EQ(port.mode(pin), uint32_t{Af});
    EXPECT_TRUE(port.openDrain(pin));
    EXPECT_EQ(port.pull(pin), uint32_t{None});
    EXPECT_EQ(port.af(pin), 6u);
  }
  EXPECT_EQ(rd(port, kAFRH), 0x00066000u);
  // The SWD pins keep their reset configuration.
  EXPECT_EQ(port.mode(13), uint32_t{Af});
  EXPECT_EQ(port.pull(13), uint32_t{Up});
  EXPECT_EQ(port.pull(14), uint32_t{Down});
}

TEST(Gpio, SetAndResetRegisters) {
  // Offset names the register, and byteOffset and width (in bytes) say which part of it is
  // written.
  struct Case {
    uint32_t odr;
    uint32_t offset;
    unsigned width;
    uint32_t byteOffset;
    uint32_t value;
    uint32_t expected;
  };
  // In the fourth row 0x80100002 resets bits 15 and 4 and sets bit 1, so 0x00F0 becomes 0x00E2. In
  // the fifth, a half-word 1 at byte 2 lands on bit 16 and resets bit 0.
  const std::vector<Case> cases = {
      {0x0000, kBSRR, 4, 0, 0x00000003u, 0x0003},
      {0xFFFF, kBSRR, 4, 0, 0x00050000u, 0xFFFA},
      {0x0001, kBSRR, 4, 0, 0x00010001u, 0x0001},  // set wins over reset
      {0x00F0, kBSRR, 4, 0, 0x80100002u, 0x00E2},
      {0xFFFF, kBSRR, 2, 2, 0x0001u, 0xFFFE},  // half-word to the reset half
      {0x0000, kBSRR, 1, 1, 0x80u, 0x8000},    // byte to bits 15:8 of the set half
      {0xFFFF, kBRR, 4, 0, 0x00008001u, 0x7FFE},
      {0xFFFF, kBRR, 4, 0, 0xFFFF0000u, 0xFFFF},  // BRR has no upper half
  };
  for (const Case &c : cases) {
    Gpio port('C');
    wr(port, kODR, c.odr);
    // The port is written directly because wr() makes word accesses only. A refused access ends
    // the test here, since the ODR check would mean nothing after it.
    ASSERT_EQ(port.write(c.offset + c.byteOffset, c.width, c.value, 0), Access::Ok);
    EXPECT_EQ(rd(port, kODR), c.expected) << std::hex << c.odr << " " << c.value;
    EXPECT_EQ(rd(port, c.offset), 0u);  // write-only
  }
}

}  // namespace
}  // namespace tavrel::emu
