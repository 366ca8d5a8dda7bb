/*
 * Works out which memory range a Thumb instruction touches, then walks a block for the first
 * instruction whose range holds a faulting address. The walk steps by thumbLength and puts each
 * halfword it lands on to thumbAccess. Every address comes from the one register snapshot passed
 * in; nothing is executed or updated between instructions.
 */
#include "thumb_access.h"

namespace tavrel::emu {
namespace {

uint32_t bits(uint16_t hw, unsigned lo, unsigned n) { return (hw >> lo) & ((1u << n) - 1u); }

uint32_t popcount8(uint32_t list) {
  uint32_t n = 0;
  for (; list != 0; list &= list - 1) ++n;
  return n;
}

}  // namespace

uint32_t thumbLength(uint16_t hw) {
  // 0b11101, 0b11110, 0b11111 in the top five bits: a 32-bit instruction.
  return (hw >> 11) >= 0x1Du ? 4u : 2u;
}

std::optional<ThumbAccess> thumbAccess(uint16_t hw, uint32_t pc, const CoreRegisters &r) {
  const uint32_t rn = bits(hw, 3, 3);
  const uint32_t rm = bits(hw, 6, 3);
  const uint32_t imm5 = bits(hw, 6, 5);
  switch (hw >> 12) {
    case 0x4:
      if (bits(hw, 11, 1) == 1u) {  // LDR (literal)
        // The base is pc + 4 rounded down to a word: pc 0x102 with an offset field of 1 gives
        // 0x104 + 4 = 0x108.
        return ThumbAccess{false, ((pc + 4u) & ~3u) + 4u * bits(hw, 0, 8), 4};
      }
      return std::nullopt;
    case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      static const uint32_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const uint32_t op = bits(hw, 9, 3);
      return ThumbAccess{op < 3, r[rn] + r[rm], kBytes[op]};
    }
    case 0x6:  // STR/LDR word, immediate
      return ThumbAccess{bits(hw, 11, 1) == 0u, r[rn] + 4u * imm5, 4};
    case 0x7:  // STRB/LDRB, immediate
      return ThumbAccess{bits(hw, 11, 1) == 0u, r[rn] + imm5, 1};
    case 0x8:  // STRH/LDRH, immediate
      return ThumbAccess{bits(hw, 11, 1) == 0u, r[rn] + 2u * imm5, 2};
    case 0x9:  // STR/LDR SP-relative
      return ThumbAccess{bits(hw, 11, 1) == 0u, r[kRegSp] + 4u * bits(hw, 0, 8), 4};
    case 0xB:
      if (bits(hw, 9, 2) == 2u) {  // PUSH (b11 = 0) / POP (b11 = 1), with LR / PC
        const uint32_t n = popcount8(bits(hw, 0, 8)) + bits(hw, 8, 1);
        const bool push = bits(hw, 11, 1) == 0u;
        // SP is taken as it was before the transfer: PUSH {r4, LR} at SP 0x20001000 has n = 2, so
        // 8 bytes from 0x20000FF8.
        return ThumbAccess{push, push ? r[kRegSp] - 4u * n : r[kRegSp], 4u * n};
      }
      return std::nullopt;
    case 0xC: {  // STM / LDM
      const uint32_t base = bits(hw, 8, 3);
      return ThumbAccess{bits(hw, 11, 1) == 0u, r[base], 4u * popcount8(bits(hw, 0, 8))};
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> faultingInstruction(
    const std::function<std::optional<uint16_t>(uint32_t)> &halfword, uint32_t start, uint32_t size,
    const CoreRegisters &r, uint32_t address, bool write) {
  for (uint32_t pc = start; pc < start + size;) {
    const std::optional<uint16_t> hw = halfword(pc);
    if (!hw) return std::nullopt;
    const std::optional<ThumbAccess> a = thumbAccess(*hw, pc, r);
    // An address below the range wraps to a huge difference, so this one unsigned compare checks
    // both ends.
    if (a && a->write == write && address - a->address < a->bytes) return pc;
    // Stepping over a whole 32-bit instruction keeps its second halfword from being decoded as an
    // instruction.
    pc += thumbLength(*hw);
  }
  return std::nullopt;
}

}  // namespace tavrel::emu
