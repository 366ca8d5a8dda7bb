// The data accesses of the ARMv6-M Thumb instructions, decoded. The CPU
// engine stops on a faulting access with every register as the faulting
// instruction left it but with its PC at the start of the block; the board
// finds the instruction from the block's instructions and those registers:
// the one whose access, computed from them, covers the faulting address in
// the same direction. (Nothing before it in the block can have made that
// access with these registers, or it would have faulted there; an earlier
// access with the same address registers rewritten in between, to the
// same address again, is the one case this cannot tell apart, and it then
// names the earlier one.)
#ifndef TAVREL_EMU_THUMB_ACCESS_H
#define TAVREL_EMU_THUMB_ACCESS_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavrel::emu {

// r0-r12, SP, LR as the engine holds them at the fault.
using CoreRegisters = std::array<uint32_t, 15>;
constexpr int kRegSp = 13;

struct ThumbAccess {
  bool write = false;
  uint32_t address = 0;  // the lowest byte accessed
  uint32_t bytes = 0;    // 1, 2, 4 or 4 per register of a multiple transfer
};

// 2 or 4: the length of the Thumb instruction whose first halfword is `hw`.
uint32_t thumbLength(uint16_t hw);

// The data access of the instruction `hw` at `pc`, with the registers as
// they are when it runs; nullopt for an instruction that accesses no data.
std::optional<ThumbAccess> thumbAccess(uint16_t hw, uint32_t pc, const CoreRegisters &r);

// The instruction of the block [start, start + size) that made a faulting
// access at `address` (a write or a read); nullopt when none can have.
// `halfword` reads the code (nullopt outside memory).
std::optional<uint32_t> faultingInstruction(
    const std::function<std::optional<uint16_t>(uint32_t)> &halfword, uint32_t start, uint32_t size,
    const CoreRegisters &r, uint32_t address, bool write);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_THUMB_ACCESS_H
