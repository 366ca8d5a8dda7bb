// The start-up code's promise on the stack: Reset_Handler sets SP to the top
// of SRAM again before it calls anything, so start-up does not depend on the
// value the core took from the vector table (a debugger or a jump into the
// reset handler leaves SP elsewhere). The firmware image runs from
// Reset_Handler with SP deliberately wrong, up to the call of SystemInit.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>

#include "image_on_engine.h"

#ifndef TAVREL_FIRMWARE_ELF
#error "TAVREL_FIRMWARE_ELF must name the firmware image"
#endif

namespace {

using namespace tavrel::test;

constexpr uint32_t kWrongSp = kSramBase + 0x400u;

TEST(ResetHandler, LoadsTheInitialStackPointerBeforeSystemInit) {
  const tavrel::emu::ElfImage image = tavrel::emu::ElfImage::load(TAVREL_FIRMWARE_ELF);
  tavrel::emu::Engine engine = tavrel::emu::openCortexM0();
  uc_engine *uc = engine.get();
  ASSERT_EQ(mapImage(uc, image), "");
  const uint32_t reset = image.require("Reset_Handler").value & ~kThumbBit;
  const uint32_t systemInit = image.require("SystemInit").value & ~kThumbBit;
  uint32_t sp = kWrongSp;
  ASSERT_EQ(uc_reg_write(uc, UC_ARM_REG_SP, &sp), UC_ERR_OK);
  ASSERT_EQ(uc_emu_start(uc, reset | kThumbBit, systemInit, 0, 64), UC_ERR_OK);
  uint32_t pc = 0u;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  ASSERT_EQ(pc, systemInit) << "did not reach SystemInit within 64 instructions";
  uc_reg_read(uc, UC_ARM_REG_SP, &sp);
  EXPECT_EQ(sp, kSramTop);
}

}  // namespace
