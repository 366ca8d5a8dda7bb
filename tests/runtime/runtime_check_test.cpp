// The compact run-time routines of the firmware (__aeabi_dsub as addition of
// the negated operand, __aeabi_dcmp* on the bit patterns, single-precision
// +, *, / and unsigned-to-float through the double routines) against the
// run-time library's originals, both taken from runtime_check.elf and run on
// an emulated Cortex-M0 (ARMv6-M: a 32-bit Thumb-2 instruction in either
// would fault). Every arithmetic result must give the original's bits (any
// NaN for a NaN) and the host's IEEE result; every comparison the original's
// answer and the host's. Each call returns within an instruction budget,
// keeps to the stack the firmware reserves (1 KiB) (nothing else of SRAM is mapped),
// and our routines leave the stack pointer and r4-r11 as they found them and
// write nothing below the lowest their stack pointer went.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cortex_m0.h"
#include "elf_image.h"

#ifndef TAVREL_RUNTIME_CHECK_IMAGE
#error "TAVREL_RUNTIME_CHECK_IMAGE must name runtime_check.elf"
#endif

namespace {

// Layout of the table at the image's entry point (tests/runtime/arm).
constexpr uint32_t kTableMagic = 0x4B435452u;  // "RTCK"
enum Routine : int {
  kDsub,
  kDcmpeq,
  kDcmplt,
  kDcmple,
  kDcmpgt,
  kDcmpge,
  kFadd,
  kFmul,
  kFdiv,
  kUi2f,
  kRoutineCount
};
constexpr std::array<const char *, kRoutineCount> kRoutineNames = {
    "__aeabi_dsub",   "__aeabi_dcmpeq", "__aeabi_dcmplt", "__aeabi_dcmple", "__aeabi_dcmpgt",
    "__aeabi_dcmpge", "__aeabi_fadd",   "__aeabi_fmul",   "__aeabi_fdiv",   "__aeabi_ui2f"};

// The stack is the top of the chip's SRAM, as large as the stack the
// firmware reserves (_Min_Stack_Size in its linker script); the rest of
// SRAM, where the firmware keeps its variables, is not mapped, so that a
// routine that reads or writes anything there fails its call. Calls are
// made from a page of its own that holds two instructions: `blx ip` makes
// a call, and the routine returns to the `b` after it, which leads back to
// the `blx`. The block callback sees the core reach the `b`: it checks the
// call that ended and loads the next one's arguments and entry (in ip), so
// that one start of the engine makes a whole batch of calls.
constexpr uint64_t kSramBase = 0x20000000u;
constexpr size_t kSramSize = 8 * 1024;
constexpr uint32_t kStackTop = kSramBase + kSramSize;
constexpr size_t kStackSize = TAVREL_FIRMWARE_STACK_SIZE;  // the linker script's _Min_Stack_Size
static_assert(kStackSize > 0 && kStackSize % 8 == 0 && kStackSize <= kSramSize,
              "the firmware's stack: a whole number of doublewords inside SRAM");
constexpr uint32_t kStackBase = kStackTop - kStackSize;
constexpr uint32_t kReturnPage = 0x1FFF0000u;  // the chip's system memory, unused by the image
constexpr uint32_t kCallAddress = kReturnPage;
constexpr uint32_t kReturnAddress = kReturnPage + 2;
constexpr uint8_t kCaller[] = {0xE0, 0x47,   // blx ip
                               0xFD, 0xE7};  // b kCallAddress
constexpr uint32_t kThumbBit = 1u;
constexpr size_t kPageSize = 4096;  // Unicorn maps whole pages
// Far more instructions than any of the routines needs for one call.
constexpr uint64_t kInstructionBudget = 20000;

// Callee-saved registers of the procedure call standard, with a distinct
// pattern each, checked after every call of our routines.
constexpr std::array<int, 8> kCalleeSaved = {UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,
                                             UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                             UC_ARM_REG_R10, UC_ARM_REG_R11};
constexpr uint32_t kCalleeSavedPattern = 0xC5A50000u;

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
  return buf;
}

std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t bitsOf(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double doubleOf(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

uint32_t bitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float floatOf(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Instructions in the Thumb code `code[0, bytes)`: a halfword that starts a
// 32-bit encoding (top five bits 11101, 11110 or 11111) takes the next one.
uint64_t thumbInstructions(const uint8_t *code, size_t bytes) {
  uint64_t n = 0;
  for (size_t i = 0; i + 1 < bytes; ++n) {
    const unsigned top = code[i + 1] >> 3;
    i += top >= 0x1D ? 4 : 2;
  }
  return n;
}

// One call of a routine: its entry, the two doubles of the run-time ABI,
// whether our calling-convention checks apply, and r0/r1 once it returned.
struct Call {
  uint32_t entry;
  bool checkAbi;
  uint64_t a;
  uint64_t b;
  uint64_t result;
};

// An ARMv6-M core with a stack at the top of the SRAM window, for batches
// of calls of one routine at a time.
//
// The stack is backed by callbacks, not mapped memory: Unicorn 2.0 sends
// every store to mapped RAM through its check for self-modifying code, which
// allocates on each store and makes a call several times slower (under ASan
// most of all).
//
// A call is bounded and ended by one callback at the start of each
// translated block: it counts the block's instructions against
// kInstructionBudget, and when the core reaches the caller's `b` it checks
// the call and loads the next, or stops the engine after the batch's last
// call. Both are cheaper than what the engine offers for them: its own
// instruction count calls back before every instruction, and stopping at an
// end address leaves the engine by a long jump, on which AddressSanitizer
// clears the shadow of the whole host stack.
class Cortex {
 public:
  Cortex() : engine_(tavrel::emu::openCortexM0()), uc_(engine_.get()) {
    check(uc_mmio_map(uc_, kStackBase, kStackSize, stackRead, this, stackWrite, this), "stack map");
    check(uc_mem_map(uc_, kReturnPage, kPageSize, UC_PROT_READ | UC_PROT_EXEC), "return page map");
    check(uc_mem_write(uc_, kCallAddress, kCaller, sizeof kCaller), "return page write");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(onBlock), this, 1, 0),
          "block callback");
    in_[4] = kStackTop;
    for (size_t i = 0; i < kCalleeSaved.size(); ++i) in_[6 + i] = calleeSaved(i);
    for (size_t i = 0; i < kIn.size(); ++i) inPtr_[i] = &in_[i];
    for (size_t i = 0; i < kOut.size(); ++i) outPtr_[i] = &out_[i];
  }
  Cortex(const Cortex &) = delete;
  Cortex &operator=(const Cortex &) = delete;

  uc_engine *engine() { return uc_; }

  // Maps and fills every loadable segment of the image (read and checked by
  // the emulator's image reader); returns its entry point, the table.
  uint32_t load(const std::string &path) {
    tavrel::emu::MemoryLayout layout = tavrel::emu::boardLayout();
    layout.entryIsThumbCode = false;  // the entry is the table, not code
    const tavrel::emu::ElfImage image = tavrel::emu::ElfImage::load(path, layout);
    for (const tavrel::emu::ElfSegment &seg : image.segments()) {
      const uint64_t base = seg.vaddr & ~uint64_t{kPageSize - 1};
      const uint64_t end =
          (uint64_t{seg.vaddr} + seg.memsz + kPageSize - 1) & ~uint64_t{kPageSize - 1};
      check(uc_mem_map(uc_, base, end - base, UC_PROT_READ | UC_PROT_EXEC), "segment map");
      check(uc_mem_write(uc_, seg.vaddr, seg.data.data(), seg.data.size()), "segment write");
      if (seg.vaddr < kSramBase && code_.empty()) {
        codeBase_ = seg.vaddr;
        code_ = seg.data;
        blocks_.assign(code_.size() / 2, Block{});
        blockTable_ = blocks_.data();
        blockCount_ = blocks_.size();
      }
    }
    return image.entry();
  }

  uint32_t read32(uint32_t address) {
    uint8_t b[4];
    check(uc_mem_read(uc_, address, b, sizeof b), "memory read");
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }

  // Makes the calls `calls[0, n)` in order, in one run of the engine, and
  // fills in their results; throws for the first call that faults, runs
  // past the budget or (with checkAbi) breaks the calling convention.
  void run(Call *calls, size_t n) {
    if (n == 0) return;
    next_ = calls;
    end_ = calls + n;
    failure_.clear();
    if (!prepare(*next_)) throw std::runtime_error("register write for the " + describe(*next_));
    // No count, and an end address where nothing is mapped: the block
    // callback ends the batch.
    const uc_err err = uc_emu_start(uc_, kCallAddress | kThumbBit, 0, 0, 0);
    if (!failure_.empty()) throw std::runtime_error(failure_);
    if (err != UC_ERR_OK || next_ != end_) {
      uint32_t pc = 0;
      uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
      throw std::runtime_error(
          describe(*next_) + " stopped at pc=" + hex32(pc) + " after " + std::to_string(executed_) +
          " instructions: " +
          (err != UC_ERR_OK ? uc_strerror(err) : "no return within the instruction budget"));
    }
  }

 private:
  // The registers a call starts with, and those read when it returns: the
  // result in r0/r1, with checkAbi also sp and r4-r11.
  static constexpr std::array<int, 14> kIn = {
      UC_ARM_REG_R0,   UC_ARM_REG_R1,   UC_ARM_REG_R2,   UC_ARM_REG_R3,   UC_ARM_REG_SP,
      UC_ARM_REG_R12,  kCalleeSaved[0], kCalleeSaved[1], kCalleeSaved[2], kCalleeSaved[3],
      kCalleeSaved[4], kCalleeSaved[5], kCalleeSaved[6], kCalleeSaved[7]};
  static constexpr std::array<int, 11> kOut = {UC_ARM_REG_R0,   UC_ARM_REG_R1,   UC_ARM_REG_SP,
                                               kCalleeSaved[0], kCalleeSaved[1], kCalleeSaved[2],
                                               kCalleeSaved[3], kCalleeSaved[4], kCalleeSaved[5],
                                               kCalleeSaved[6], kCalleeSaved[7]};

  // A block start's size and instruction count, as last decoded.
  struct Block {
    uint32_t size;
    uint32_t instructions;
  };

  // A block of `size` bytes at `address` is about to run. It runs for every
  // block of millions of calls: what it calls rarely is kept out of line
  // (decode, seeStackPointer), so that it needs no stack frame of its own
  // under AddressSanitizer.
  static void onBlock(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
    auto *self = static_cast<Cortex *>(user);
    // A block of the image decoded before: its count (below the image's
    // start, `at` wraps and is out of range).
    const uint64_t at = (address - self->codeBase_) / 2;
    if (at < self->blockCount_ && self->blockTable_[at].size == size) {
      if (self->lowestWrite_ < self->lowestSp_) self->seeStackPointer();
      self->executed_ += self->blockTable_[at].instructions;
      if (self->executed_ > kInstructionBudget) uc_emu_stop(uc);
      return;
    }
    self->otherBlock(uc, address, size);
  }

  // The caller's blocks, and a block not yet decoded or not in the image.
  [[gnu::noinline]] void otherBlock(uc_engine *uc, uint64_t address, uint32_t size) {
    if (address == kReturnAddress) {
      returned(uc);
      return;
    }
    if (address == kCallAddress) return;  // the `blx`, not the routine's
    if (lowestWrite_ < lowestSp_) seeStackPointer();
    executed_ += decode(address, size);
    if (executed_ > kInstructionBudget) uc_emu_stop(uc);
  }

  // The instructions of the block at `address`: decoded from the image's
  // bytes (and kept for the next time), or from the stack; one per halfword
  // elsewhere (the engine runs no code anywhere else: a fetch there fails
  // the call).
  [[gnu::noinline]] uint64_t decode(uint64_t address, uint32_t size) {
    if (address >= codeBase_ && address + size <= codeBase_ + code_.size()) {
      const uint64_t instructions = thumbInstructions(code_.data() + (address - codeBase_), size);
      blocks_[(address - codeBase_) / 2] = {size, static_cast<uint32_t>(instructions)};
      return instructions;
    }
    if (address >= kStackBase && address + size <= kStackTop) {
      return thumbInstructions(stack_.data() + (address - kStackBase), size);
    }
    return size / 2;
  }

  // Registers for the call `c`: the run-time ABI's two doubles (a in r0/r1,
  // b in r2/r3, low word first), the stack pointer at the top of the stack,
  // the entry in ip, for the `blx`, and r4-r11 with their patterns; the
  // count and the stack's marks start anew. False if the engine refused.
  bool prepare(const Call &c) {
    in_[0] = static_cast<uint32_t>(c.a);
    in_[1] = static_cast<uint32_t>(c.a >> 32);
    in_[2] = static_cast<uint32_t>(c.b);
    in_[3] = static_cast<uint32_t>(c.b >> 32);
    in_[5] = c.entry | kThumbBit;
    executed_ = 0;
    lowestWrite_ = kStackTop;
    lowestSp_ = kStackTop;
    return uc_reg_write_batch(uc_, const_cast<int *>(kIn.data()), inPtr_.data(), kIn.size()) ==
           UC_ERR_OK;
  }

  static constexpr uint32_t calleeSaved(size_t i) {
    return kCalleeSavedPattern | static_cast<uint32_t>(i);
  }

  static std::string describe(const Call &c) {
    return "call of " + hex32(c.entry) + " with a=" + hex64(c.a) + " b=" + hex64(c.b);
  }

  // The call `*next_` has returned: its result in r0/r1; with checkAbi the
  // stack pointer and r4-r11 must be as it found them, and nothing written
  // below the lowest stack pointer seen. Then the next call, or the end of
  // the batch. No exception may leave a callback through the engine's C
  // frames: a failure is kept for run() and stops the engine.
  [[gnu::noinline]] void returned(uc_engine *uc) {
    Call &c = *next_;
    const std::array<uint32_t, kOut.size()> &out = out_;
    const int outCount = c.checkAbi ? static_cast<int>(kOut.size()) : 2;
    if (uc_reg_read_batch(uc, const_cast<int *>(kOut.data()), outPtr_.data(), outCount) !=
        UC_ERR_OK) {
      stopWith("register read after the " + describe(c));
      return;
    }
    if (c.checkAbi) {
      if (out[2] != kStackTop) {
        stopWith("stack pointer not restored, a=" + hex64(c.a));
        return;
      }
      if (lowestWrite_ < lowestSp_) {
        stopWith("write to " + hex32(lowestWrite_) + ", below the lowest stack pointer " +
                 hex32(lowestSp_) + ", a=" + hex64(c.a) + " b=" + hex64(c.b));
        return;
      }
      for (size_t i = 0; i < kCalleeSaved.size(); ++i) {
        if (out[3 + i] != calleeSaved(i)) {
          stopWith("callee-saved r" + std::to_string(4 + i) + " clobbered, a=" + hex64(c.a) +
                   " b=" + hex64(c.b));
          return;
        }
      }
    }
    c.result = uint64_t{out[0]} | uint64_t{out[1]} << 32;
    if (++next_ == end_) {
      uc_emu_stop(uc);
    } else if (!prepare(*next_)) {
      stopWith("register write for the " + describe(*next_));
    }
  }

  void stopWith(std::string why) {
    failure_ = std::move(why);
    uc_emu_stop(uc_);
  }

  // Where the stack has been written, against how far down the stack
  // pointer went. The engine stores the registers of a push before it
  // lowers the stack pointer, so a write below it is taken as wrong only
  // when no later look at the stack pointer (at the start of a block, at a
  // read below the lowest so far: the pop of the pushed words) and none at
  // the end of the call finds it at or below that write.
  [[gnu::noinline]] void seeStackPointer() {
    uint32_t sp = 0;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    if (sp < lowestSp_) lowestSp_ = sp;
  }

  // Unicorn calls these only for accesses inside the mapped window, of 1, 2
  // or 4 bytes.
  static uint64_t stackRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *self = static_cast<Cortex *>(user);
    if (kStackBase + offset < self->lowestSp_) self->seeStackPointer();
    const uint8_t *p = self->stack_.data() + offset;
    if (size == 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    if (size == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    uint64_t value = 0;
    std::memcpy(&value, p, size);
    return value;
  }
  static void stackWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *self = static_cast<Cortex *>(user);
    const auto address = static_cast<uint32_t>(kStackBase + offset);
    if (address < self->lowestWrite_) self->lowestWrite_ = address;
    uint8_t *p = self->stack_.data() + offset;
    if (size == 4) {
      const auto v = static_cast<uint32_t>(value);
      std::memcpy(p, &v, 4);
    } else if (size == 2) {
      const auto v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, 2);
    } else {
      std::memcpy(p, &value, size);
    }
  }

  static void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
  }

  std::array<uint8_t, kStackSize> stack_{};
  // The image's code (its first segment in flash), and what is known of the
  // blocks that start in it, by halfword.
  uint32_t codeBase_ = 0;
  std::vector<uint8_t> code_;
  std::vector<Block> blocks_;
  const Block *blockTable_ = nullptr;  // blocks_, as the block callback reads it
  size_t blockCount_ = 0;
  // The values of kIn and kOut, and the engine's pointers to them (set up
  // once: a call's registers pass through these, not through arrays of its
  // own).
  std::array<uint32_t, kIn.size()> in_{};
  std::array<void *, kIn.size()> inPtr_{};
  std::array<uint32_t, kOut.size()> out_{};
  std::array<void *, kOut.size()> outPtr_{};
  // The batch: the call running, the end, and why it stopped early.
  Call *next_ = nullptr;
  Call *end_ = nullptr;
  std::string failure_;
  uint64_t executed_ = 0;             // of this call
  uint32_t lowestWrite_ = kStackTop;  // of this call
  uint32_t lowestSp_ = kStackTop;     // of this call, as seen
  tavrel::emu::Engine engine_;
  uc_engine *uc_;
};

// The emulated core really is ARMv6-M: Thumb-1 runs, a Thumb-2-only
// instruction (MOVW) is rejected, so neither routine can pass by relying on
// instructions the Cortex-M0+ lacks.
TEST(RuntimeCheckCore, RunsThumb1AndRejectsThumb2) {
  Cortex core;
  uc_engine *uc = core.engine();
  const uint8_t movs[] = {0x2A, 0x20, 0x00, 0xBF};              // movs r0, #42 ; nop
  const uint8_t movw[] = {0x41, 0xF2, 0x34, 0x20, 0x00, 0xBF};  // movw r0, #0x1234 ; nop
  constexpr uint32_t kCode = 0x08000000u;                       // flash window
  uint32_t r0 = 0;

  ASSERT_EQ(uc_mem_map(uc, kCode, kPageSize, UC_PROT_ALL), UC_ERR_OK);

  ASSERT_EQ(uc_mem_write(uc, kCode, movs, sizeof movs), UC_ERR_OK);
  ASSERT_EQ(uc_emu_start(uc, kCode | kThumbBit, kCode + 2, 0, 0), UC_ERR_OK);
  ASSERT_EQ(uc_reg_read(uc, UC_ARM_REG_R0, &r0), UC_ERR_OK);
  EXPECT_EQ(r0, 42u);

  r0 = 0;
  ASSERT_EQ(uc_reg_write(uc, UC_ARM_REG_R0, &r0), UC_ERR_OK);
  ASSERT_EQ(uc_mem_write(uc, kCode, movw, sizeof movw), UC_ERR_OK);
  EXPECT_EQ(uc_emu_start(uc, kCode | kThumbBit, kCode + 4, 0, 0), UC_ERR_INSN_INVALID);
  ASSERT_EQ(uc_reg_read(uc, UC_ARM_REG_R0, &r0), UC_ERR_OK);
  EXPECT_EQ(r0, 0u);
}

// The checks of a call on routines broken on purpose (Thumb code at the
// flash window, no image): each fails its call for its own reason, the
// call before it in the batch gets its result, and well-behaved calls go on
// past a call without the checks that clobbered r5.
TEST(RuntimeCheckCore, CallsOfBrokenRoutinesFailForTheirReason) {
  constexpr uint32_t kCode = 0x08000000u;
  constexpr uint32_t kAdd = kCode;  // adds r0, r0, r2 ; bx lr
  constexpr uint8_t kAddCode[] = {0x80, 0x18, 0x70, 0x47};
  constexpr uint32_t kClobberR5 = kCode + 0x20;  // movs r5, #0 ; bx lr
  constexpr uint32_t kPushPop = kCode + 0x40;    // push {r4, lr} ; movs r4, #1 ; pop {r4, pc}
  struct Broken {
    const char *what;
    std::vector<uint8_t> code;
    const char *failure;
  };
  const Broken broken[] = {
      {"movs r5, #0 ; bx lr", {0x00, 0x25, 0x70, 0x47}, "callee-saved r5 clobbered"},
      {"b .", {0xFE, 0xE7}, "no return within the instruction budget"},
      {"sub sp, #8 ; bx lr", {0x82, 0xB0, 0x70, 0x47}, "stack pointer not restored"},
      {"mov r1, sp ; subs r1, #64 ; str r0, [r1] ; bx lr",
       {0x69, 0x46, 0x40, 0x39, 0x08, 0x60, 0x70, 0x47},
       "below the lowest stack pointer"},
      {"mov r1, sp ; str r0, [r1] ; bx lr (the word above the stack)",
       {0x69, 0x46, 0x08, 0x60, 0x70, 0x47},
       "UC_ERR_WRITE_UNMAPPED"},
      {"ldr r1, =0x20000100 ; ldr r0, [r1] ; bx lr (a variable in SRAM)",
       {0x01, 0x49, 0x08, 0x68, 0x70, 0x47, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20},
       "UC_ERR_READ_UNMAPPED"},
  };
  Cortex core;
  uc_engine *uc = core.engine();
  ASSERT_EQ(uc_mem_map(uc, kCode, kPageSize, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
  ASSERT_EQ(uc_mem_write(uc, kAdd, kAddCode, sizeof kAddCode), UC_ERR_OK);
  ASSERT_EQ(uc_mem_write(uc, kClobberR5, broken[0].code.data(), broken[0].code.size()), UC_ERR_OK);
  const uint8_t pushPop[] = {0x10, 0xB5, 0x01, 0x24, 0x10, 0xBD};
  ASSERT_EQ(uc_mem_write(uc, kPushPop, pushPop, sizeof pushPop), UC_ERR_OK);

  Call good[] = {{kAdd, true, 5, 7, 0},
                 {kClobberR5, false, 0, 0, 0},
                 {kPushPop, true, 0x0000000300000002ull, 0, 0},
                 {kAdd, true, 0x0000000900000001ull, 2, 0}};
  ASSERT_NO_THROW(core.run(good, std::size(good)));
  EXPECT_EQ(good[0].result, 12u);
  EXPECT_EQ(good[2].result, 0x0000000300000002ull);
  EXPECT_EQ(good[3].result, 0x0000000900000003ull);

  for (size_t i = 0; i < std::size(broken); ++i) {
    SCOPED_TRACE(broken[i].what);
    const uint32_t entry = kCode + 0x100 + 0x40 * static_cast<uint32_t>(i);
    ASSERT_EQ(uc_mem_write(uc, entry, broken[i].code.data(), broken[i].code.size()), UC_ERR_OK);
    Call calls[] = {{kAdd, true, 1, 2, 0}, {entry, true, 3, 4, 0}, {kAdd, true, 5, 6, 0}};
    try {
      core.run(calls, std::size(calls));
      ADD_FAILURE() << "the batch passed";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(broken[i].failure), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls[0].result, 3u);
    EXPECT_EQ(calls[2].result, 0u) << "a call after the broken one ran";
  }
}

struct Entry {
  uint32_t ours;
  uint32_t original;
};

// Counts the pairs and routine calls checked, reports the first few
// mismatches in full and the number of all of them.
struct Tally {
  long pairs = 0;
  long mismatches = 0;

  void fail(const std::string &what, uint64_t a, uint64_t b) {
    if (++mismatches <= 12) {
      ADD_FAILURE() << what << " for a=" << hex64(a) << " (" << doubleOf(a) << ") b=" << hex64(b)
                    << " (" << doubleOf(b) << ")";
    }
  }
  void failSingle(const std::string &what, uint32_t a, uint32_t b) {
    if (++mismatches <= 12) {
      ADD_FAILURE() << what << " for a=" << hex32(a) << " (" << floatOf(a) << ") b=" << hex32(b)
                    << " (" << floatOf(b) << ")";
    }
  }
};

class RuntimeRoutines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core_ = new Cortex;
    try {
      const uint32_t table = core_->load(TAVREL_RUNTIME_CHECK_IMAGE);
      if (core_->read32(table) != kTableMagic) throw std::runtime_error("no routine table");
      const uint32_t count = core_->read32(table + 4);
      if (count != kRoutineCount) {
        throw std::runtime_error("table lists " + std::to_string(count) + " routines");
      }
      for (int r = 0; r < kRoutineCount; ++r) {
        entries_[r].ours = core_->read32(table + 8 + 8 * r);
        entries_[r].original = core_->read32(table + 12 + 8 * r);
      }
    } catch (const tavrel::emu::ImageError &e) {
      loadError_ =
          std::string(e.what()) + " (the cross build makes it; or set TAVREL_RUNTIME_CHECK_IMAGE)";
    } catch (const std::exception &e) {
      loadError_ = std::string(TAVREL_RUNTIME_CHECK_IMAGE) + ": " + e.what();
    }
  }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(loadError_.empty()) << loadError_; }

  // Operand pairs through all six routines, ours and the original, in one
  // batch of calls.
  static void check(const std::vector<std::pair<uint64_t, uint64_t>> &pairs, Tally &tally) {
    calls_.clear();
    for (const auto &[a, b] : pairs) {
      for (int r = kDsub; r <= kDcmpge; ++r) {
        calls_.push_back({entries_[r].ours, true, a, b, 0});
        calls_.push_back({entries_[r].original, false, a, b, 0});
      }
    }
    core_->run(calls_.data(), calls_.size());
    const Call *c = calls_.data();
    for (const auto &[a, b] : pairs) {
      compare(a, b, c, tally);
      c += 2 * (kDcmpge - kDsub + 1);
    }
  }

  // One pair's results: `c` holds ours and the original's of each routine.
  static void compare(uint64_t a, uint64_t b, const Call *c, Tally &tally) {
    ++tally.pairs;
    const double da = doubleOf(a);
    const double db = doubleOf(b);

    const uint64_t ours = c[0].result;
    const uint64_t original = c[1].result;
    const uint64_t host = bitsOf(da - db);
    const bool oursNan = std::isnan(doubleOf(ours));
    if (ours != original && !(oursNan && std::isnan(doubleOf(original)))) {
      tally.fail("dsub " + hex64(ours) + ", library's " + hex64(original), a, b);
    }
    if (ours != host && !(oursNan && std::isnan(da - db))) {
      tally.fail("dsub " + hex64(ours) + ", IEEE a-b " + hex64(host), a, b);
    }

    const std::array<bool, kDcmpge + 1> relation = {false, da == db, da<db, da <= db, da> db,
                                                    da >= db};
    for (int r = kDcmpeq; r <= kDcmpge; ++r) {
      // An int in r0; r1 is not part of the result.
      const auto o = static_cast<uint32_t>(c[2 * (r - kDsub)].result);
      const auto l = static_cast<uint32_t>(c[2 * (r - kDsub) + 1].result);
      if (o != l || o != (relation[r] ? 1u : 0u)) {
        tally.fail(std::string(kRoutineNames[r]) + " " + std::to_string(o) + ", library's " +
                       std::to_string(l) + ", host's " + (relation[r] ? "1" : "0"),
                   a, b);
      }
    }
  }

  // Float operand pairs through +, *, / (a in r0, b in r1, result in r0),
  // ours and the original, in one batch, against the host's IEEE single
  // arithmetic.
  static void checkSingle(const std::vector<std::pair<uint32_t, uint32_t>> &pairs, Tally &tally) {
    calls_.clear();
    for (const auto &[a, b] : pairs) {
      const uint64_t args = uint64_t{a} | uint64_t{b} << 32;
      for (int r = kFadd; r <= kFdiv; ++r) {
        calls_.push_back({entries_[r].ours, true, args, 0, 0});
        calls_.push_back({entries_[r].original, false, args, 0, 0});
      }
    }
    core_->run(calls_.data(), calls_.size());
    const Call *c = calls_.data();
    for (const auto &[a, b] : pairs) {
      compareSingle(a, b, c, tally);
      c += 2 * (kFdiv - kFadd + 1);
    }
  }

  static void compareSingle(uint32_t a, uint32_t b, const Call *c, Tally &tally) {
    ++tally.pairs;
    const float fa = floatOf(a);
    const float fb = floatOf(b);
    const std::array<float, 3> host = {fa + fb, fa * fb, fa / fb};
    for (int r = kFadd; r <= kFdiv; ++r) {
      const auto o = static_cast<uint32_t>(c[2 * (r - kFadd)].result);
      const auto l = static_cast<uint32_t>(c[2 * (r - kFadd) + 1].result);
      const float h = host[static_cast<size_t>(r - kFadd)];
      const bool oNan = std::isnan(floatOf(o));
      if (o != l && !(oNan && std::isnan(floatOf(l)))) {
        tally.failSingle(std::string(kRoutineNames[r]) + " " + hex32(o) + ", library's " + hex32(l),
                         a, b);
      }
      if (o != bitsOf(h) && !(oNan && std::isnan(h))) {
        tally.failSingle(
            std::string(kRoutineNames[r]) + " " + hex32(o) + ", IEEE " + hex32(bitsOf(h)), a, b);
      }
    }
  }

  static void checkUi2f(const std::vector<uint32_t> &values, Tally &tally) {
    calls_.clear();
    for (uint32_t x : values) {
      calls_.push_back({entries_[kUi2f].ours, true, x, 0, 0});
      calls_.push_back({entries_[kUi2f].original, false, x, 0, 0});
    }
    core_->run(calls_.data(), calls_.size());
    const Call *c = calls_.data();
    for (uint32_t x : values) {
      ++tally.pairs;
      const auto o = static_cast<uint32_t>(c[0].result);
      const auto l = static_cast<uint32_t>(c[1].result);
      const uint32_t h = bitsOf(static_cast<float>(x));
      if (o != l || o != h) {
        tally.failSingle(
            "__aeabi_ui2f " + hex32(o) + ", library's " + hex32(l) + ", IEEE " + hex32(h), x, 0);
      }
      c += 2;
    }
  }

  static Cortex *core_;
  static std::array<Entry, kRoutineCount> entries_;
  static std::string loadError_;
  static std::vector<Call> calls_;  // of the batch in hand, kept for the next
};

Cortex *RuntimeRoutines::core_ = nullptr;
std::array<Entry, kRoutineCount> RuntimeRoutines::entries_{};
std::string RuntimeRoutines::loadError_;
std::vector<Call> RuntimeRoutines::calls_;

// The image holds two distinct versions of each routine, both Thumb code.
TEST_F(RuntimeRoutines, ImageHoldsOursAndTheLibrarysOriginals) {
  for (int r = 0; r < kRoutineCount; ++r) {
    SCOPED_TRACE(kRoutineNames[r]);
    EXPECT_NE(entries_[r].ours, entries_[r].original);
    EXPECT_EQ(entries_[r].ours & kThumbBit, kThumbBit);
    EXPECT_EQ(entries_[r].original & kThumbBit, kThumbBit);
  }
}

// Edge operands. Every ordered pair of these, each also with either sign:
// zeros, the subnormal and normal boundaries, values one ulp apart, the
// largest finite value, infinities and NaNs (quiet, signalling, for doubles
// with the payload only in the low or only in the high word).
// clang-format off
constexpr uint64_t kEdgeMagnitudes[] = {
    0x0000000000000000ull,  // 0
    0x0000000000000001ull,  // smallest subnormal
    0x0000000000000002ull,
    0x000FFFFFFFFFFFFFull,  // largest subnormal
    0x0008000000000000ull,
    0x0010000000000000ull,  // smallest normal
    0x0010000000000001ull,
    0x001FFFFFFFFFFFFFull,
    0x3CA0000000000000ull,  // 2^-53: half an ulp of 1
    0x3FEFFFFFFFFFFFFFull,  // 1 - ulp/2
    0x3FF0000000000000ull,  // 1
    0x3FF0000000000001ull,  // 1 + ulp
    0x3FF8000000000000ull,  // 1.5
    0x4000000000000000ull,  // 2
    0x4340000000000000ull,  // 2^53
    0x4340000000000001ull,
    0x4170000000000000ull,  // 2^24
    0x00000000FFFFFFFFull,  // low word only
    0x7FE0000000000000ull,
    0x7FEFFFFFFFFFFFFEull,
    0x7FEFFFFFFFFFFFFFull,  // largest finite
    0x7FF0000000000000ull,  // infinity
    0x7FF8000000000000ull,  // quiet NaN
    0x7FF8000000000001ull,
    0x7FF0000000000001ull,  // signalling NaN, payload in the low word
    0x7FF0000100000000ull,  // signalling NaN, payload in the high word
    0x7FFFFFFFFFFFFFFFull,
};
// clang-format on

// clang-format off
constexpr uint32_t kEdgeMagnitudesF[] = {
    0x00000000u, 0x00000001u, 0x00000002u, 0x007FFFFFu, 0x00400000u, 0x00800000u,
    0x00800001u, 0x00FFFFFFu, 0x33800000u /* 2^-24 */, 0x3F7FFFFFu, 0x3F800000u /* 1 */,
    0x3F800001u, 0x3FC00000u, 0x40000000u, 0x4B800000u /* 2^24 */, 0x4B800001u,
    0x5F800000u /* 2^64 */, 0x1F800000u /* 2^-64 */, 0x7F000000u, 0x7F7FFFFEu,
    0x7F7FFFFFu /* largest finite */, 0x7F800000u /* infinity */, 0x7FC00000u, 0x7FC00001u,
    0x7F800001u /* signalling */, 0x7FFFFFFFu,
};
// clang-format on

// The IEEE fields of the two formats, by their bit patterns' type.
template <typename Bits>
struct Format;

template <>
struct Format<uint64_t> {
  static constexpr uint64_t kSign = 0x8000000000000000ull;
  static constexpr unsigned kExponentShift = 52;
  static constexpr uint64_t kExponentMax = 0x7FF;
  static constexpr uint64_t kExponentOfOne = 0x3FF;
  static constexpr uint64_t kNearExponents = 64;  // partner exponents up to this far from a's
  static constexpr const uint64_t *kEdges = kEdgeMagnitudes;
  static constexpr size_t kEdgeCount = std::size(kEdgeMagnitudes);
};

template <>
struct Format<uint32_t> {
  static constexpr uint32_t kSign = 0x80000000u;
  static constexpr unsigned kExponentShift = 23;
  static constexpr uint32_t kExponentMax = 0xFF;
  static constexpr uint32_t kExponentOfOne = 0x7F;
  static constexpr uint64_t kNearExponents = 40;
  static constexpr const uint32_t *kEdges = kEdgeMagnitudesF;
  static constexpr size_t kEdgeCount = std::size(kEdgeMagnitudesF);
};

// Deterministic operands (xorshift64, fixed seed) drawn from several kinds:
// edge values, subnormals, values near 1, any bit pattern; b is often tied
// to a (equal, one ulp away, negated, same exponent, nearby exponent) to
// reach exact and near cancellation, the alignment shifts and ties.
template <typename Bits>
class Operands {
  using F = Format<Bits>;
  static constexpr Bits kExponent = F::kExponentMax << F::kExponentShift;
  static constexpr Bits kMantissa = (Bits{1} << F::kExponentShift) - 1u;

 public:
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  Bits value() {
    constexpr Bits kSignAndMantissa = F::kSign | kMantissa;
    switch (next() % 8) {
      case 0: {
        const Bits m = F::kEdges[next() % F::kEdgeCount];
        return m | (bits() & F::kSign);
      }
      case 1:
        return bits() & kSignAndMantissa;  // subnormal or zero
      case 2:
        // 2^-15 to 2^16
        return (bits() & kSignAndMantissa) | static_cast<Bits>(F::kExponentOfOne - 15 + next() % 32)
                                                 << F::kExponentShift;
      default:
        return bits();
    }
  }

  Bits partner(Bits a) {
    switch (next() % 10) {
      case 0:
        return a;
      case 1:
        return a ^ 1u;  // one ulp away (or across zero for the smallest)
      case 2:
        return a ^ F::kSign;
      case 3:
        return (a & (F::kSign | kExponent)) | (bits() & kMantissa);  // same exponent
      case 4: {
        // Exponent up to kNearExponents below or above a's (wrapping):
        // partial cancellation and short alignment shifts.
        const uint64_t e = (a & kExponent) >> F::kExponentShift;
        const Bits near = static_cast<Bits>(
            (e + F::kNearExponents - next() % (2 * F::kNearExponents)) & F::kExponentMax);
        return (bits() & ~kExponent) | near << F::kExponentShift;
      }
      default:
        return value();
    }
  }

  // An unsigned integer of any width from 1 to 32 bits, so that every
  // rounding position of a conversion occurs.
  uint32_t integer() {
    const unsigned width = 1u + static_cast<unsigned>(next() % 32);
    const uint32_t x = static_cast<uint32_t>(next());
    return width == 32 ? x : x & ((1u << width) - 1u);
  }

 private:
  Bits bits() { return static_cast<Bits>(next()); }

  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Pairs go to the core in batches of this many: one start of the engine
// for each.
constexpr size_t kBatchPairs = 512;

// Collects pairs and hands them to `check` a batch at a time.
template <typename Bits, typename Check>
class Batches {
 public:
  explicit Batches(Check check) : check_(check) { pairs_.reserve(kBatchPairs); }
  void add(Bits a, Bits b) {
    pairs_.emplace_back(a, b);
    if (pairs_.size() == kBatchPairs) flush();
  }
  Tally finish() {
    flush();
    return tally_;
  }

 private:
  void flush() {
    if (!pairs_.empty()) check_(pairs_, tally_);
    pairs_.clear();
  }
  Check check_;
  std::vector<std::pair<Bits, Bits>> pairs_;
  Tally tally_;
};

// Every ordered pair of edge values, each with either sign, through `check`.
template <typename Bits, typename Check>
Tally edgePairs(Check check) {
  using F = Format<Bits>;
  std::vector<Bits> values;
  for (size_t i = 0; i < F::kEdgeCount; ++i) {
    values.push_back(F::kEdges[i]);
    values.push_back(F::kEdges[i] | F::kSign);
  }
  Batches<Bits, Check> batches(check);
  for (Bits a : values) {
    for (Bits b : values) batches.add(a, b);
  }
  return batches.finish();
}

// The pairs [first, first + count) of the one deterministic sequence, in
// its order: a shard of the random pairs checks the same pairs, in the
// same order, as one test of them all would.
template <typename Bits, typename Check>
Tally randomPairs(long first, long count, Check check) {
  Operands<Bits> gen;
  Batches<Bits, Check> batches(check);
  for (long i = 0; i < first + count; ++i) {
    const Bits a = gen.value();
    const Bits b = gen.partner(a);
    // Half the pairs in swapped order, so that ties to a go both ways.
    const bool inOrder = (gen.next() & 1u) != 0;
    if (i < first) continue;
    if (inOrder) {
      batches.add(a, b);
    } else {
      batches.add(b, a);
    }
  }
  return batches.finish();
}

TEST_F(RuntimeRoutines, EdgeOperandsAgreeWithLibraryAndIeee) {
  const Tally tally = edgePairs<uint64_t>(check);
  EXPECT_EQ(tally.mismatches, 0) << "of " << tally.pairs << " edge pairs";
}

TEST_F(RuntimeRoutines, SingleEdgeOperandsAgreeWithLibraryAndIeee) {
  const Tally tally = edgePairs<uint32_t>(checkSingle);
  EXPECT_EQ(tally.mismatches, 0) << "of " << tally.pairs << " edge pairs";
}

// The random pairs in shards of equal size, each a test (a process) of its
// own, so that CTest spreads them over the cores like the suite's other
// tests of a few seconds; together they check every pair of the sequence.
constexpr long kRandomPairs = 300000;
constexpr int kRandomShards = 4;
constexpr long kRandomSinglePairs = 200000;
constexpr int kRandomSingleShards = 2;
static_assert(kRandomPairs % kRandomShards == 0 && kRandomSinglePairs % kRandomSingleShards == 0,
              "shards of equal size cover every pair");

class RandomOperands : public RuntimeRoutines, public ::testing::WithParamInterface<int> {};
class SingleRandomOperands : public RuntimeRoutines, public ::testing::WithParamInterface<int> {};

TEST_P(RandomOperands, AgreeWithLibraryAndIeee) {
  constexpr long kShardPairs = kRandomPairs / kRandomShards;
  const Tally tally = randomPairs<uint64_t>(GetParam() * kShardPairs, kShardPairs, check);
  EXPECT_EQ(tally.pairs, kShardPairs);
  EXPECT_EQ(tally.mismatches, 0) << "of " << tally.pairs << " random pairs";
}

TEST_P(SingleRandomOperands, AgreeWithLibraryAndIeee) {
  constexpr long kShardPairs = kRandomSinglePairs / kRandomSingleShards;
  const Tally tally = randomPairs<uint32_t>(GetParam() * kShardPairs, kShardPairs, checkSingle);
  EXPECT_EQ(tally.pairs, kShardPairs);
  EXPECT_EQ(tally.mismatches, 0) << "of " << tally.pairs << " random pairs";
}

std::string shardName(const ::testing::TestParamInfo<int> &info) {
  return "Shard" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(RuntimeRoutines, RandomOperands, ::testing::Range(0, kRandomShards),
                         shardName);
INSTANTIATE_TEST_SUITE_P(RuntimeRoutines, SingleRandomOperands,
                         ::testing::Range(0, kRandomSingleShards), shardName);

// Unsigned integers to float: the rounding positions of 2^24 and above,
// ties to even both ways, the extremes, and random widths.
TEST_F(RuntimeRoutines, UnsignedToSingleAgreesWithLibraryAndIeee) {
  std::vector<uint32_t> values = {0u,          1u,          2u,          0x00FFFFFFu, 0x01000000u,
                                  0x01000001u, 0x01000002u, 0x01000003u, 0x02000002u, 0x02000006u,
                                  0x7FFFFFBFu, 0x7FFFFFC0u, 0x7FFFFFFFu, 0x80000000u, 0x80000080u,
                                  0x80000180u, 0xFFFFFF7Fu, 0xFFFFFF80u, 0xFFFFFFFFu};
  Operands<uint32_t> gen;
  for (int i = 0; i < 50000; ++i) values.push_back(gen.integer());
  Tally tally;
  checkUi2f(values, tally);
  EXPECT_EQ(tally.mismatches, 0) << "of " << tally.pairs << " integers";
}

}  // namespace
