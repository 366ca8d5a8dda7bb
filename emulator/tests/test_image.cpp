// The image's vector table and symbols, read from the ELF the build made.
#include <gtest/gtest.h>

#include <stdexcept>

#include "firmware.h"
#include "stm32g031xx.h"

namespace tavrel::emu::test {
namespace {

uint32_t slot(uint32_t n) { return firmware().loadWord(FLASH_BASE + 4u * n); }
uint32_t fn(const char *name) { return firmware().require(name).value; }

TEST(VectorTable, StackPointerAndResetHandler) {
  EXPECT_EQ(slot(0), 0x20002000u);
  EXPECT_EQ(slot(0), firmware().require("_estack").value);
  EXPECT_EQ(slot(1), fn("Reset_Handler") | 1u);
  EXPECT_TRUE(firmware().require("Reset_Handler").function);
}

TEST(VectorTable, CoreExceptionSlots) {
  struct Core {
    uint32_t n;
    const char *handler;  // nullptr: reserved, holds zero
  };
  const Core table[] = {{2, "NMI_Handler"},     {3, "HardFault_Handler"},
                        {4, nullptr},           {5, nullptr},
                        {6, nullptr},           {7, nullptr},
                        {8, nullptr},           {9, nullptr},
                        {10, nullptr},          {11, "SVC_Handler"},
                        {12, nullptr},          {13, nullptr},
                        {14, "PendSV_Handler"}, {15, "SysTick_Handler"}};
  for (const Core &c : table) {
    SCOPED_TRACE(c.n);
    if (c.handler == nullptr) {
      EXPECT_EQ(slot(c.n), 0u);
    } else {
      EXPECT_EQ(slot(c.n), fn(c.handler) | 1u) << c.handler;
    }
  }
}

TEST(VectorTable, DeviceSlotsGoToDefaultHandlerExceptReserved) {
  const uint32_t def = fn("Default_Handler") | 1u;
  for (uint32_t irq = 0; irq < 32; ++irq) {
    SCOPED_TRACE(irq);
    const bool reserved = irq == 8 || irq == 20 || irq == 30 || irq == 31;
    EXPECT_EQ(slot(16 + irq), reserved ? 0u : def);
  }
}

TEST(VectorTable, HandlersAreDistinctFunctions) {
  // The spinning handlers must be told apart by the emulator's terminal states.
  EXPECT_NE(fn("NMI_Handler"), fn("HardFault_Handler"));
  EXPECT_NE(fn("HardFault_Handler"), fn("Default_Handler"));
  EXPECT_NE(fn("Error_Handler"), fn("Default_Handler"));
}

// Initialised data in flash, as the reset handler copies it to SRAM: the
// tick's reset values and the core clock; the zero-initialised variables
// lie in .bss.
TEST(Image, DataInitialValuesAndZeroedVariables) {
  const ElfImage &im = firmware();
  const uint32_t sidata = im.require("_sidata").value;
  const uint32_t sdata = im.require("_sdata").value;
  const uint32_t edata = im.require("_edata").value;
  auto initial = [&](const char *name) {
    const uint32_t at = im.require(name).value;
    EXPECT_GE(at, sdata) << name;
    EXPECT_LT(at, edata) << name;
    return im.loadWord(sidata + (at - sdata));
  };
  EXPECT_EQ(initial("uwTickFreq"), 1u);
  EXPECT_EQ(initial("uwTickPrio"), 4u);
  EXPECT_EQ(initial("SystemCoreClock"), 16000000u);
  const uint32_t sbss = im.require("_sbss").value;
  const uint32_t ebss = im.require("_ebss").value;
  for (const char *name : {"uwTick", "frequenza", "hi2c2"}) {
    SCOPED_TRACE(name);
    const uint32_t at = im.require(name).value;
    EXPECT_GE(at, sbss);
    EXPECT_LT(at, ebss);
  }
}

// What the reset handler does before main, on the board: SRAM comes up
// holding a pattern of non-zero words, so a .bss left alone shows; at the
// entry of main every word from _sbss to _ebss is 0 and every word of .data
// holds its initial value from flash.
TEST(Image, StaticStorageInitialisedWhenMainIsEntered) {
  const ElfImage &im = firmware();
  const uint32_t sbss = im.require("_sbss").value;
  const uint32_t ebss = im.require("_ebss").value;
  const uint32_t sdata = im.require("_sdata").value;
  const uint32_t edata = im.require("_edata").value;
  const uint32_t sidata = im.require("_sidata").value;
  ASSERT_LT(sbss, ebss);
  ASSERT_EQ(sbss % 4u, 0u);
  ASSERT_EQ(ebss % 4u, 0u);
  Board board(im);
  uint32_t nonZero = 0;
  for (uint32_t a = sbss; a < ebss; a += 4u) nonZero += board.read32(a) != 0u ? 1u : 0u;
  EXPECT_GT(nonZero, (ebss - sbss) / 8u) << "the power-on pattern would hide a missing zeroing";

  ASSERT_TRUE(board.runToAddress(im.require("main").value, cyclesFromMs(10)));
  EXPECT_EQ(board.pc() & ~1u, im.require("main").value & ~1u);
  for (uint32_t a = sbss; a < ebss; a += 4u) {
    EXPECT_EQ(board.read32(a), 0u) << std::hex << "at 0x" << a;
  }
  for (uint32_t a = sdata; a < edata; a += 4u) {
    EXPECT_EQ(board.read32(a), im.loadWord(sidata + (a - sdata))) << std::hex << "at 0x" << a;
  }
}

// The linker script reserves at least 0x200 bytes of heap and 0x400 bytes
// of stack. The image carries the two sizes; nothing it places in SRAM lies
// past .bss, and the room from the end of .bss to the initial stack pointer
// holds both reservations.
TEST(Image, HeapAndStackReservations) {
  const ElfImage &im = firmware();
  const uint32_t heap = im.require("_Min_Heap_Size").value;
  const uint32_t stack = im.require("_Min_Stack_Size").value;
  EXPECT_GE(heap, 0x200u);
  EXPECT_GE(stack, 0x400u);
  const uint32_t ebss = im.require("_ebss").value;
  const uint32_t estack = im.require("_estack").value;
  EXPECT_EQ(estack, SRAM_BASE + SRAM_SIZE);
  for (const ElfSegment &seg : im.segments()) {
    if (seg.vaddr >= SRAM_BASE && seg.vaddr < estack) {
      EXPECT_LE(seg.vaddr + seg.memsz, ebss) << std::hex << "segment at 0x" << seg.vaddr;
    }
  }
  EXPECT_GE(estack - ebss, heap + stack);
}

TEST(ElfReader, RejectsTruncatedAndForeignFiles) {
  std::vector<uint8_t> bytes = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  EXPECT_THROW(ElfImage::parse(bytes, "short"), std::runtime_error);
  bytes.assign(64, 0);
  EXPECT_THROW(ElfImage::parse(bytes, "zeros"), std::runtime_error);
}

TEST(ElfReader, FunctionLookupByAddress) {
  const ElfSymbol &eh = firmware().require("Error_Handler");
  const ElfSymbol *f = firmware().functionAt((eh.value & ~1u) + eh.size - 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "Error_Handler");
}

}  // namespace
}  // namespace tavrel::emu::test
