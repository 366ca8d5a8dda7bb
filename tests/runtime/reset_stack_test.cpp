// The start-up code's promise on the stack: Reset_Handler sets SP to the top
// of SRAM again before it calls anything, so start-up does not depend on the
// value the core took from the vector table (a debugger or a jump into the
// reset handler leaves SP elsewhere). The firmware image runs from
// Reset_Handler with SP deliberately wrong, up to the call of SystemInit.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "cortex_m0.h"
#include "elf_image.h"

#ifndef TAVREL_FIRMWARE_ELF
#error "TAVREL_FIRMWARE_ELF must name the firmware image"
#endif

namespace {

// SRAM: 8 KiB at 0x2000_0000, so its top (the initial stack) is 0x2000_2000.
constexpr uint32_t kSramBase = 0x20000000u;
constexpr uint32_t kSramSize = 8u * 1024u;
constexpr uint32_t kSramTop = 0x20002000u;
constexpr uint32_t kWrongSp = kSramBase + 0x400u;
constexpr uint32_t kPage = 4096u;
constexpr uint32_t kThumbBit = 1u;

TEST(ResetHandler, LoadsTheInitialStackPointerBeforeSystemInit) {
  const tavrel::emu::ElfImage image = tavrel::emu::ElfImage::load(TAVREL_FIRMWARE_ELF);
  tavrel::emu::Engine engine = tavrel::emu::openCortexM0();
  uc_engine *uc = engine.get();
  ASSERT_EQ(uc_mem_map(uc, kSramBase, kSramSize, UC_PROT_ALL), UC_ERR_OK);
  for (const tavrel::emu::ElfSegment &seg : image.segments()) {
    if (seg.data.empty() || seg.vaddr >= kSramBase) {
      continue;  // initialised data is copied by the code under test, later
    }
    const uint64_t base = seg.vaddr & ~uint64_t{kPage - 1u};
    const uint64_t end =
        (uint64_t{seg.vaddr} + seg.data.size() + kPage - 1u) & ~uint64_t{kPage - 1u};
    ASSERT_EQ(uc_mem_map(uc, base, end - base, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    ASSERT_EQ(uc_mem_write(uc, seg.vaddr, seg.data.data(), seg.data.size()), UC_ERR_OK);
  }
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
