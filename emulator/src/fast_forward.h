// Idle fast-forward. A wait is skipped only when it is provably idle. At a
// block reached by a backward branch (a loop point; not the entry of a
// function called from a lower address) the detector keeps a snapshot of
// the core registers, for each of the few loop points visited last. When
// the core comes back to the same point with the same registers, having
// made no peripheral access but reads without side effects and taken no
// exception (the board calls markBusy() otherwise), and with SRAM as it
// was, the loop is provably idle: it will repeat exactly until a
// peripheral event, an input or a button edge changes what it reads. The
// board then skips whole loop periods up to that moment, so the event is
// delivered at the same block boundary as without skipping.
//
// Several loop points are watched at once so that a poll loop entered just
// after another wait (the I2C driver's flag polls follow each other and a
// pause) is proven at its second pass, without waiting for the earlier
// loop to be forgotten. A loop point not proven idle lately is snapshot
// from its second visit on, so code that passes through costs none; one
// inside a pass of the loop proven last is left to that loop's own point.
//
// A poll entered by falling into its head from inside a block before it
// has no snapshot at its first visit; it is proven there from the pass
// that led to it (lastPassRepeats) when that pass saw nothing but quiet
// reads, stored nothing and wrote no register it read first: the next pass
// then runs as it ran and leaves the same state.
//
// "SRAM as it was" is known without looking at SRAM when no block that ran
// since the snapshot holds a store instruction (the board reports every
// block it runs; each block's instructions are decoded once) and nothing
// else wrote SRAM (ramChanged()): the waits the firmware spends its time in
// store nothing. A loop that stores is compared with a copy of SRAM taken
// at one visit, as before, and proven idle at the next.
#ifndef TAVREL_EMU_FAST_FORWARD_H
#define TAVREL_EMU_FAST_FORWARD_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "cortex_m0.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

class IdleDetector {
 public:
  // The core's registers and SRAM are read through `cpu` (which outlives
  // the detector).
  explicit IdleDetector(const Cpu &cpu);

  void reset();
  // Flash was rewritten (the debugger's `load`): what was decoded of its
  // blocks (whether they store) and the loops proven idle are forgotten.
  void forgetCode();
  // Something other than a quiet read happened since the snapshots.
  void markBusy() {
    ++busy_;
    ++breaks_;
  }
  // SRAM changed behind the core's back: anything that writes SRAM other
  // than the core's own instructions must say so.
  void ramChanged() {
    ++ramTouched_;
    ++breaks_;
  }
  // The engine starts a run (it may start inside a block it left before).
  void engineStarted() { ++breaks_; }
  // The block of `size` bytes at `address` runs (after visit() for it).
  void ranBlock(uint32_t address, uint32_t size) {
    lastBlock_ = address;
    lastSize_ = size;
    ran_[ranNext_++ % kRan] = {address, size, breaks_};
    if (storeFresh_ && (factsOf(address, size) & kStores) != 0) {
      ++stores_;
      storeFresh_ = false;
    }
  }

  struct Proof {
    bool idle = false;
    uint64_t period = 0;   // cycles of one loop pass
    bool primask = false;  // interrupts masked in the loop
  };
  // The core is at a loop point `address` at cycle `now`: a block at or
  // below the one before, not reached by a call (cameByCall() false).
  // `firstRepeat`: the loop may be proven from the pass that led here
  // (lastPassRepeats) when no snapshot proves it.
  Proof visit(uint32_t address, uint64_t now, bool firstRepeat = false);
  // The block ranBlock() reported last ended with a BL: the block after it
  // is a call to a lower address, not a loop's back edge, and no loop point.
  bool cameByCall() { return lastSize_ != 0 && (factsOf(lastBlock_, lastSize_) & kCallEnd) != 0; }
  // The board moved time on to `now` after an idle proof at the candidate.
  void skippedTo(uint64_t now);

 private:
  static constexpr std::size_t kSnapRegCount = 18;
  static constexpr std::size_t kSlots = 4;
  using Snapshot = std::array<uint32_t, kSnapRegCount>;

  // A loop point being watched: its registers at the last visit, and the
  // counts of events (busy, stores, outside SRAM writes) as of then.
  struct Slot {
    uint32_t address = 0;  // 0: free
    bool snapped = false;  // regs and the counts hold a visit's
    bool copied = false;   // ramCopy_ holds SRAM as of that visit
    uint32_t misses = 0;
    uint64_t snapCycle = 0;
    uint64_t lastVisit = 0;
    uint64_t bannedUntil = 0;
    uint64_t busy = 0, stores = 0, ram = 0;
    Snapshot regs{};
  };

  // The blocks run last, each with breaks_ as it was before it ran.
  struct Ran {
    uint32_t address;
    uint32_t size;
    uint64_t breaks;
  };
  static constexpr uint32_t kRan = 16;
  // What the instructions from `from` to `end` read before they write and
  // write (ThumbRegisterUse), and their halfwords, for a range that runs
  // from an instruction of the block at `start`. ok false: one stores or is
  // outside the set. Kept by `from`: a loop's blocks are checked at every
  // pass.
  struct Span {
    uint32_t start = 0;  // 0: nothing kept
    uint32_t end = 0;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t halfwords = 0;
    bool ok = false;
  };
  const Span &spanOf(uint32_t start, uint32_t from, uint32_t end) const;

  // The cycles of one pass when the code that ran since the instruction at
  // `address` last ran (from inside a block that began before it: a loop
  // entered by falling into its head) provably runs again from here as it
  // ran then, ending here in the same state: nothing but quiet reads
  // happened since that block began (no breaks_), no instruction of it
  // stores, and no register or flag it reads before writing it is written
  // (so the inputs of the pass are what they were, and each value it
  // writes comes out as it came out then). nullopt otherwise.
  std::optional<uint64_t> lastPassRepeats(uint32_t address) const;
  std::optional<uint16_t> halfwordAt(uint32_t address) const;
  void readSnapshot(Snapshot &s) const;
  Proof proven(Slot &s, const Snapshot &cur, uint64_t period, bool stored);
  void snap(Slot &s, const Snapshot &regs, uint64_t now, bool copy);
  bool sramAsRecorded(const Slot &s) const;
  Slot *slotFor(uint32_t address, bool &isNew);
  void rememberIdle(uint32_t address, bool stores);
  // 0: not proven idle lately; 1: proven idle; 2: proven idle with stores.
  int knownIdle(uint32_t address) const;
  // What a block's instructions say (decodeBlock): it may write memory, it
  // ends with a BL.
  static constexpr uint32_t kStores = 1u;
  static constexpr uint32_t kCallEnd = 2u;
  uint32_t decodeBlock(uint32_t address, uint32_t size);
  // decodeBlock() without the decoding for a block of flash decoded before
  // (as most blocks are: ranBlock() asks for every block run).
  uint32_t factsOf(uint32_t address, uint32_t size) {
    const uint32_t offset = address - FLASH_BASE;
    if (size != 0 && (offset & 1u) == 0 && offset / 2u < blockFacts_.size()) {
      const uint32_t known = blockFacts_[offset / 2u];
      if ((known >> 2) == size) return known & (kStores | kCallEnd);
    }
    return decodeBlock(address, size);
  }

  const Cpu &cpu_;
  const std::vector<uint8_t> &sram_;
  std::vector<uint8_t> ramCopy_;
  const Slot *copyOwner_ = nullptr;  // the slot whose visit ramCopy_ is of

  std::array<Slot, kSlots> slots_{};
  Slot *proved_ = nullptr;     // the slot of the last idle proof
  uint64_t provedPeriod_ = 0;  // and the period it found
  uint64_t busy_ = 0;          // markBusy() calls
  uint64_t stores_ = 0;        // storing blocks run, counted once after each snapshot
  uint64_t ramTouched_ = 0;    // ramChanged() calls
  // markBusy(), ramChanged(), skippedTo() and engineStarted() calls: a pass
  // whose blocks saw none of them is a function of its inputs and its time
  // the sum of its blocks' cycles.
  uint64_t breaks_ = 0;
  std::array<Ran, kRan> ran_{};
  uint32_t ranNext_ = 0;
  mutable std::vector<Span> spans_;  // by halfword of flash, made at the first use
  bool storeFresh_ = true;           // no storing block counted since the last snapshot
  uint32_t lastBlock_ = 0;           // the block ranBlock() reported last
  uint32_t lastSize_ = 0;
  // Per halfword of flash: the size of the block starting there as last
  // decoded, shifted left by two, with its kStores and kCallEnd bits; 0:
  // not yet decoded. Flash changes only through the debugger (forgetCode).
  std::vector<uint32_t> blockFacts_;
  // Loop points proven idle lately, with bit 0 set when their loop stores.
  std::array<uint32_t, 16> knownIdle_{};
  std::size_t knownIdleNext_ = 0;
};

// What a Thumb instruction of ARMv6-M reads and writes of the core's
// state: bits 0-14 for r0-r12, SP and LR, and the flags in three parts
// (N and Z, which every flag-setting instruction sets together; C; V). An
// immediate branch's target, the PC as an operand and the literal pool
// depend on the instruction's address alone and count as no register. `known` is false
// for an instruction outside the set (the special registers, hints but
// NOP, SVC, BKPT, UDF), `stores` for one that writes memory.
struct ThumbRegisterUse {
  static constexpr uint32_t kNZ = 1u << 16;
  static constexpr uint32_t kC = 1u << 17;
  static constexpr uint32_t kV = 1u << 18;
  bool known = false;
  bool stores = false;
  uint32_t reads = 0;
  uint32_t writes = 0;
};
// `first` and, for a 32-bit instruction, `second` halfword.
ThumbRegisterUse thumbRegisterUse(uint16_t first, uint16_t second);

// Thumb instructions of ARMv6-M by their first halfword: whether the
// instruction writes memory (STR, STRH, STRB in every addressing form, STM,
// PUSH) and whether it is one of the 32-bit ones (BL, MSR, MRS, the
// barriers: none of them writes memory).
bool thumbWritesMemory(uint16_t first);
bool thumbIsWide(uint16_t first);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_FAST_FORWARD_H
