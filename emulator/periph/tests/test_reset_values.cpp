// Reset values of every modelled register against the fact sheet, and the
// rule that every other offset of a block answers Unmodelled.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "periph_test_util.h"
#include "pwr.h"
#include "rcc.h"
#include "scb.h"
#include "systick.h"

namespace tavrel::emu {
namespace {

using test::rd;
using test::wr;

struct Block {
  std::string name;
  std::function<std::unique_ptr<Peripheral>()> make;
  uint32_t base;
  uint32_t size;
  // offset -> reset value, straight from the fact sheet
  std::map<uint32_t, uint32_t> resets;
  // registers whose value the model derives (flags, counters): not
  // written with garbage in the reset test
  std::vector<uint32_t> volatileRegs;
};

SysTickTimer gSysTickForScb;

std::vector<Block> blocks() {
  return {
      {"RCC",
       [] { return std::make_unique<Rcc>(); },
       0x40021000u,
       0x400u,
       // CR: HSION | HSIRDY; ICSCR: HSITRIM 64, HSICAL 0x40 (the model's factory value)
       {{0x00, 0x00000500u},
        {0x04, 0x00004040u},
        {0x08, 0},
        {0x24, 0},
        {0x2C, 0},
        {0x30, 0},
        {0x34, 0},
        {0x3C, 0},
        {0x40, 0},
        {0x54, 0}},
       {}},
      {"PWR",
       [] { return std::make_unique<Pwr>(); },
       0x40007000u,
       0x400u,
       {{0x00, 0x00000208u}, {0x14, 0}},
       {0x14}},
      {"FLASH",
       [] { return std::make_unique<Flash>(); },
       0x40022000u,
       0x400u,
       {{0x00, 0x00040600u}},
       {}},
      {"GPIOA",
       [] { return std::make_unique<Gpio>('A'); },
       0x50000000u,
       0x400u,
       // IDR: PA13 (AF, pull-up) reads 1, PA14 (AF, pull-down) 0, analog pins 0
       {{0x00, 0xEBFFFFFFu},
        {0x04, 0},
        {0x08, 0x0C000000u},
        {0x0C, 0x24000000u},
        {0x10, 0x00002000u},
        {0x14, 0},
        {0x18, 0},
        {0x1C, 0},
        {0x20, 0},
        {0x24, 0},
        {0x28, 0}},
       {0x10}},
      {"GPIOC",
       [] { return std::make_unique<Gpio>('C'); },
       0x50000800u,
       0x400u,
       {{0x00, 0xFFFFFFFFu},
        {0x04, 0},
        {0x08, 0},
        {0x0C, 0},
        {0x10, 0},
        {0x14, 0},
        {0x18, 0},
        {0x1C, 0},
        {0x20, 0},
        {0x24, 0},
        {0x28, 0}},
       {0x10}},
      {"I2C2",
       [] { return std::make_unique<I2c>(); },
       0x40005800u,
       0x400u,
       {{0x00, 0},
        {0x04, 0},
        {0x08, 0},
        {0x0C, 0},
        {0x10, 0},
        {0x14, 0},
        {0x18, 0x00000001u},
        {0x1C, 0},
        {0x20, 0},
        {0x24, 0},
        {0x28, 0}},
       {0x04, 0x18, 0x1C, 0x24, 0x28}},
      {"SysTick",
       [] { return std::make_unique<SysTickTimer>(); },
       0xE000E010u,
       0x10u,
       // LOAD/VAL are unknown on the chip; the model starts them at 0. CALIB: 1000.
       {{0x0, 0}, {0x4, 0}, {0x8, 0}, {0xC, 1000u}},
       {0x0, 0x8}},
      {"NVIC",
       [] { return std::make_unique<Nvic>(); },
       0xE000E100u,
       0xC00u,
       {{0x000, 0},
        {0x080, 0},
        {0x100, 0},
        {0x180, 0},
        {0x300, 0},
        {0x304, 0},
        {0x308, 0},
        {0x30C, 0},
        {0x310, 0},
        {0x314, 0},
        {0x318, 0},
        {0x31C, 0}},
       {0x100, 0x180}},
      {"SCB",
       [] { return std::make_unique<Scb>(gSysTickForScb); },
       0xE000ED00u,
       0x300u,
       // CPUID Cortex-M0+ r0p1; AIRCR reads VECTKEYSTAT 0xFA05; CCR: STKALIGN, UNALIGN_TRP
       {{0x00, 0x410CC601u},
        {0x04, 0},
        {0x08, 0},
        {0x0C, 0xFA050000u},
        {0x10, 0},
        {0x14, 0x00000208u},
        {0x1C, 0},
        {0x20, 0}},
       {0x04, 0x0C}},
  };
}

class ResetValues : public ::testing::TestWithParam<Block> {};

TEST_P(ResetValues, MatchTheFactSheet) {
  const Block &b = GetParam();
  auto p = b.make();
  EXPECT_EQ(p->base(), b.base);
  EXPECT_EQ(p->size(), b.size);
  for (const auto &[off, value] : b.resets) {
    EXPECT_EQ(rd(*p, off), value) << b.name << " @0x" << std::hex << off;
  }
}

TEST_P(ResetValues, EveryOtherOffsetIsUnmodelled) {
  const Block &b = GetParam();
  auto p = b.make();
  for (uint32_t off = 0; off < b.size; off += 4) {
    uint32_t v = 0;
    const Access expected = b.resets.count(off) != 0 ? Access::Ok : Access::Unmodelled;
    EXPECT_EQ(p->read(off, 4, v, 0), expected) << b.name << " read @0x" << std::hex << off;
    if (expected == Access::Unmodelled) {
      EXPECT_EQ(p->write(off, 4, 0, 0), Access::Unmodelled) << b.name << " @0x" << std::hex << off;
    }
  }
  uint32_t v = 0;
  EXPECT_EQ(p->read(b.size, 4, v, 0), Access::Unmodelled);
  EXPECT_EQ(p->read(2, 4, v, 0), Access::Unmodelled);  // misaligned
  EXPECT_EQ(p->read(0, 3, v, 0), Access::Unmodelled);  // no such width
}

TEST_P(ResetValues, ResetRestoresThemAfterWrites) {
  const Block &b = GetParam();
  auto p = b.make();
  for (const auto &[off, value] : b.resets) {
    bool isVolatile = false;
    for (uint32_t v : b.volatileRegs) {
      isVolatile = isVolatile || v == off;
    }
    if (!isVolatile) {
      wr(*p, off, ~value & 0x7FFFFFFFu, 100);
    }
  }
  p->reset();
  for (const auto &[off, value] : b.resets) {
    EXPECT_EQ(rd(*p, off), value) << b.name << " @0x" << std::hex << off;
  }
}

INSTANTIATE_TEST_SUITE_P(AllBlocks, ResetValues, ::testing::ValuesIn(blocks()),
                         [](const auto &info) { return info.param.name; });

// Peripheral blocks take byte and half-word accesses on their lanes; the
// core's private blocks take words only.
TEST(AccessWidths, LanesAndWordOnlyBlocks) {
  Rcc rcc;
  uint32_t v = 0;
  ASSERT_EQ(rcc.read(1, 1, v, 0), Access::Ok);
  EXPECT_EQ(v, 0x05u);  // CR bits 15:8: HSION | HSIRDY
  ASSERT_EQ(rcc.read(0, 2, v, 0), Access::Ok);
  EXPECT_EQ(v, 0x0500u);
  EXPECT_EQ(rcc.read(1, 2, v, 0), Access::Unmodelled);
  // A byte write to ICSCR's trim lane leaves the other lanes alone.
  ASSERT_EQ(rcc.write(0x05, 1, 0x20, 0), Access::Ok);
  EXPECT_EQ(rd(rcc, 0x04), 0x00002040u);

  SysTickTimer st;
  Scb scb(st);
  Nvic nvic;
  EXPECT_EQ(scb.read(0x20, 1, v, 0), Access::Unmodelled);
  EXPECT_EQ(scb.write(0x23, 1, 0xC0, 0), Access::Unmodelled);  // SHPR3 byte of SysTick
  EXPECT_EQ(nvic.write(0x318, 1, 0xC0, 0), Access::Unmodelled);
  EXPECT_EQ(st.read(0x0, 2, v, 0), Access::Unmodelled);
}

}  // namespace
}  // namespace tavrel::emu
