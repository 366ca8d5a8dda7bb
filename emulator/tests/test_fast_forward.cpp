// The idle proof's reading of the code: which Thumb instructions of
// ARMv6-M write memory. The encodings are the cross assembler's
// (arm-none-eabi-as for cortex-m0plus); whether each writes memory is the
// instruction's own meaning.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "fast_forward.h"

namespace tavrel::emu {
namespace {

struct Encoding {
  uint16_t first;
  const char *text;
  bool writes;
  bool wide;
};
void PrintTo(const Encoding &e, std::ostream *os) { *os << e.text; }

class ThumbDecode : public ::testing::TestWithParam<Encoding> {};

TEST_P(ThumbDecode, WritesMemoryAndWidth) {
  const Encoding &e = GetParam();
  EXPECT_EQ(thumbWritesMemory(e.first), e.writes);
  EXPECT_EQ(thumbIsWide(e.first), e.wide);
}

INSTANTIATE_TEST_SUITE_P(
    Armv6m, ThumbDecode,
    ::testing::Values(
        // Every store form.
        Encoding{0x6051, "str r1, [r2, #4]", true, false},
        Encoding{0x70D1, "strb r1, [r2, #3]", true, false},
        Encoding{0x8051, "strh r1, [r2, #2]", true, false},
        Encoding{0x9102, "str r1, [sp, #8]", true, false},
        Encoding{0x50D1, "str r1, [r2, r3]", true, false},
        Encoding{0x52D1, "strh r1, [r2, r3]", true, false},
        Encoding{0x54D1, "strb r1, [r2, r3]", true, false},
        Encoding{0xC006, "stmia r0!, {r1, r2}", true, false},
        Encoding{0xB510, "push {r4, lr}", true, false}, Encoding{0xB401, "push {r0}", true, false},
        // Their loads, next to them in the encoding space.
        Encoding{0x6851, "ldr r1, [r2, #4]", false, false},
        Encoding{0x78D1, "ldrb r1, [r2, #3]", false, false},
        Encoding{0x8851, "ldrh r1, [r2, #2]", false, false},
        Encoding{0x9902, "ldr r1, [sp, #8]", false, false},
        Encoding{0x58D1, "ldr r1, [r2, r3]", false, false},
        Encoding{0x56D1, "ldrsb r1, [r2, r3]", false, false},
        Encoding{0x5ED1, "ldrsh r1, [r2, r3]", false, false},
        Encoding{0xC806, "ldmia r0!, {r1, r2}", false, false},
        Encoding{0xBD10, "pop {r4, pc}", false, false},
        Encoding{0x490A, "ldr r1, [pc, #40]", false, false},
        // Neither.
        Encoding{0x18D1, "adds r1, r2, r3", false, false},
        Encoding{0x2001, "movs r0, #1", false, false}, Encoding{0x4288, "cmp r0, r1", false, false},
        Encoding{0xE7FE, "b.n .", false, false}, Encoding{0x4770, "bx lr", false, false},
        Encoding{0x4798, "blx r3", false, false}, Encoding{0xB002, "add sp, #8", false, false},
        Encoding{0xB082, "sub sp, #8", false, false}, Encoding{0xDF01, "svc 1", false, false},
        Encoding{0xBE00, "bkpt 0", false, false}, Encoding{0xB672, "cpsid i", false, false},
        Encoding{0x46C0, "nop", false, false},
        // The 32-bit ones, by their first halfword; none writes memory.
        // Their second halfwords (fffe, 8010, 8810, 8f4f) read as other
        // instructions, 8010 as a store: the decoder steps over them.
        Encoding{0xF7FF, "bl . (f7ff fffe)", false, true},
        Encoding{0xF3EF, "mrs r0, PRIMASK (f3ef 8010)", false, true},
        Encoding{0xF380, "msr PRIMASK, r0 (f380 8810)", false, true},
        Encoding{0xF3BF, "dsb sy (f3bf 8f4f)", false, true}),
    [](const ::testing::TestParamInfo<Encoding> &i) { return "Case" + std::to_string(i.index); });

}  // namespace
}  // namespace tavrel::emu
