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

// What each instruction reads and writes of the core's state, as the
// architecture defines it (encodings from the cross assembler). The proof
// of a loop from its first pass rests on these sets: a register missing
// from `reads`, or a flag an instruction only partly sets counted as
// written, lets a pass that does not repeat pass for one that does.
struct Use {
  uint16_t first;
  uint16_t second;
  const char *text;
  bool known;
  bool stores;
  uint32_t reads;
  uint32_t writes;
};
void PrintTo(const Use &u, std::ostream *os) { *os << u.text; }

constexpr uint32_t r(unsigned n) { return 1u << n; }
constexpr uint32_t kSp = 1u << 13;
constexpr uint32_t kLr = 1u << 14;
constexpr uint32_t NZ = ThumbRegisterUse::kNZ;
constexpr uint32_t C = ThumbRegisterUse::kC;
constexpr uint32_t V = ThumbRegisterUse::kV;

class ThumbUse : public ::testing::TestWithParam<Use> {};

TEST_P(ThumbUse, ReadsAndWrites) {
  const Use &e = GetParam();
  const ThumbRegisterUse u = thumbRegisterUse(e.first, e.second);
  EXPECT_EQ(u.known, e.known);
  if (!e.known) return;
  EXPECT_EQ(u.stores, e.stores);
  EXPECT_EQ(u.reads, e.reads) << std::hex << u.reads;
  EXPECT_EQ(u.writes, e.writes) << std::hex << u.writes;
}

INSTANTIATE_TEST_SUITE_P(
    Armv6m, ThumbUse,
    ::testing::Values(
        // Shifts set C but for LSLS #0 (MOVS Rd, Rm), which leaves C alone;
        // by a register they may leave it, so C counts as read too.
        Use{0x00D1, 0, "lsls r1, r2, #3", true, false, r(2), r(1) | NZ | C},
        Use{0x0011, 0, "movs r1, r2", true, false, r(2), r(1) | NZ},
        Use{0x0851, 0, "lsrs r1, r2, #1", true, false, r(2), r(1) | NZ | C},
        Use{0x4091, 0, "lsls r1, r2", true, false, r(1) | r(2) | C, r(1) | NZ | C},
        // Arithmetic sets all four; the carry-in ones read C.
        Use{0x18D1, 0, "adds r1, r2, r3", true, false, r(2) | r(3), r(1) | NZ | C | V},
        Use{0x1E51, 0, "subs r1, r2, #1", true, false, r(2), r(1) | NZ | C | V},
        Use{0x3201, 0, "adds r2, #1", true, false, r(2), r(2) | NZ | C | V},
        Use{0x41BB, 0, "sbcs r3, r7", true, false, r(3) | r(7) | C, r(3) | NZ | C | V},
        Use{0x417B, 0, "adcs r3, r7", true, false, r(3) | r(7) | C, r(3) | NZ | C | V},
        Use{0x4251, 0, "negs r1, r2", true, false, r(2), r(1) | NZ | C | V},
        Use{0x42AB, 0, "cmp r3, r5", true, false, r(3) | r(5), NZ | C | V},
        Use{0x2A04, 0, "cmp r2, #4", true, false, r(2), NZ | C | V},
        // Moves and logic set N and Z only.
        Use{0x2310, 0, "movs r3, #16", true, false, 0, r(3) | NZ},
        Use{0x4018, 0, "ands r0, r3", true, false, r(0) | r(3), r(0) | NZ},
        Use{0x4238, 0, "tst r0, r7", true, false, r(0) | r(7), NZ},
        Use{0x43D1, 0, "mvns r1, r2", true, false, r(2), r(1) | NZ},
        Use{0x4351, 0, "muls r1, r2", true, false, r(1) | r(2), r(1) | NZ},
        // High registers, no flags; MOV r8, r8 is the assembler's NOP.
        Use{0x4684, 0, "mov ip, r0", true, false, r(0), r(12)},
        Use{0x4667, 0, "mov r7, ip", true, false, r(12), r(7)},
        Use{0x4441, 0, "add r1, r8", true, false, r(1) | r(8), r(1)},
        Use{0x46C0, 0, "nop (mov r8, r8)", true, false, 0, 0},
        Use{0xB2D1, 0, "uxtb r1, r2", true, false, r(2), r(1)},
        Use{0xBA11, 0, "rev r1, r2", true, false, r(2), r(1)},
        // Loads and stores: the address registers are read; the PC-relative
        // ones read no register.
        Use{0x69A3, 0, "ldr r3, [r4, #24]", true, false, r(4), r(3)},
        Use{0x7863, 0, "ldrb r3, [r4, #1]", true, false, r(4), r(3)},
        Use{0x9F01, 0, "ldr r7, [sp, #4]", true, false, kSp, r(7)},
        Use{0x4902, 0, "ldr r1, [pc, #8]", true, false, 0, r(1)},
        Use{0xA101, 0, "adr r1, .+8", true, false, 0, r(1)},
        Use{0x58D1, 0, "ldr r1, [r2, r3]", true, false, r(2) | r(3), r(1)},
        Use{0x6051, 0, "str r1, [r2, #4]", true, true, r(1) | r(2), 0},
        Use{0x9101, 0, "str r1, [sp, #4]", true, true, r(1) | kSp, 0},
        Use{0xA902, 0, "add r1, sp, #8", true, false, kSp, r(1)},
        Use{0xB002, 0, "add sp, #8", true, false, kSp, kSp},
        Use{0xB510, 0, "push {r4, lr}", true, true, r(4) | kLr | kSp, kSp},
        Use{0xBD10, 0, "pop {r4, pc}", true, false, kSp, r(4) | kSp},
        Use{0xC806, 0, "ldmia r0!, {r1, r2}", true, false, r(0), r(0) | r(1) | r(2)},
        Use{0xC803, 0, "ldmia r0, {r0, r1}", true, false, r(0), r(0) | r(1)},
        Use{0xC006, 0, "stmia r0!, {r1, r2}", true, true, r(0) | r(1) | r(2), r(0)},
        // Branches read the flags of their condition, BL and BLX write LR.
        Use{0xD0FE, 0, "beq .", true, false, NZ, 0},
        Use{0xD9FE, 0, "bls .", true, false, C | NZ, 0},
        Use{0xDAFE, 0, "bge .", true, false, NZ | V, 0}, Use{0xD6FE, 0, "bvs .", true, false, V, 0},
        Use{0xE7FE, 0, "b .", true, false, 0, 0}, Use{0x4770, 0, "bx lr", true, false, kLr, 0},
        Use{0x4798, 0, "blx r3", true, false, r(3), kLr},
        Use{0xF7FF, 0xFFFE, "bl .", true, false, 0, kLr},
        // Outside the set: the proof gives up on them.
        Use{0xBF30, 0, "wfi", false, false, 0, 0}, Use{0xB672, 0, "cpsid i", false, false, 0, 0},
        Use{0xDF01, 0, "svc 1", false, false, 0, 0}, Use{0xDE00, 0, "udf 0", false, false, 0, 0},
        Use{0xF3EF, 0x8010, "mrs r0, PRIMASK", false, false, 0, 0},
        Use{0xF3BF, 0x8F4F, "dsb sy", false, false, 0, 0}),
    [](const ::testing::TestParamInfo<Use> &i) { return "Case" + std::to_string(i.index); });

}  // namespace
}  // namespace tavrel::emu
