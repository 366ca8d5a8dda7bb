// Idle fast-forward. A wait is skipped only when it is provably idle. At a
// block reached by a backward branch (a loop point) the detector keeps a
// snapshot of the core registers. When the core comes back to the same point
// with the same registers, having made no peripheral access but reads
// without side effects and taken no exception (the board calls markBusy()
// otherwise), and with SRAM as it was, the loop is provably idle: it will
// repeat exactly until a peripheral event, an input or a button edge
// changes what it reads. The board then skips whole loop periods up to that
// moment, so the event is delivered at the same block boundary as without
// skipping.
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
#include <vector>

#include "cortex_m0.h"

namespace tavrel::emu {

class IdleDetector {
 public:
  // The core's registers and SRAM are read through `cpu` (which outlives
  // the detector).
  explicit IdleDetector(const Cpu &cpu);

  void reset();
  // Something other than a quiet read happened since the snapshot.
  void markBusy() { clean_ = false; }
  // SRAM changed behind the core's back: anything that writes SRAM other
  // than the core's own instructions must say so.
  void ramChanged() { ramTouched_ = true; }
  // The block of `size` bytes at `address` runs (after visit() for it).
  void ranBlock(uint32_t address, uint32_t size) {
    if (!storedSince_ && mayStore(address, size)) storedSince_ = true;
  }

  struct Proof {
    bool idle = false;
    uint64_t period = 0;   // cycles of one loop pass
    bool primask = false;  // interrupts masked in the loop
  };
  // The core is at a loop point `address` at cycle `now`.
  Proof visit(uint32_t address, uint64_t now);
  // The board moved time on to `now` after an idle proof at the candidate.
  void skippedTo(uint64_t now);

 private:
  static constexpr std::size_t kSnapRegCount = 18;
  using Snapshot = std::array<uint32_t, kSnapRegCount>;

  void readSnapshot(Snapshot &s) const;
  void rememberIdle(uint32_t address);
  // From this visit on, SRAM is compared with SRAM now; a copy of it is
  // taken when the loop is known to store.
  void startRecord(bool copy);
  bool sramAsRecorded() const;
  bool knownStoringIdle(uint32_t address) const;
  bool mayStore(uint32_t address, uint32_t size);

  const Cpu &cpu_;
  const std::vector<uint8_t> &sram_;
  std::vector<uint8_t> snapRam_;

  uint32_t cand_ = 0;         // candidate loop point (0: none)
  bool clean_ = false;        // nothing but quiet reads since the snapshot
  bool recording_ = false;    // SRAM is being compared with the record's start
  bool storedSince_ = false;  // a block with a store instruction ran since then
  bool ramTouched_ = false;   // SRAM written from outside the core since then
  bool ramCopied_ = false;    // snapRam_ holds SRAM as of then
  // Per halfword of flash: the size of the block starting there as last
  // decoded, shifted left by one, with bit 0 set when it stores; 0: not yet.
  std::vector<uint16_t> blockStores_;
  uint64_t snapCycle_ = 0;
  uint32_t misses_ = 0;
  uint64_t candSince_ = 0;
  uint64_t cooldownUntil_ = 0;
  Snapshot snap_{};
  std::array<uint32_t, 16> knownIdle_{};
  std::size_t knownIdleNext_ = 0;
};

// Thumb instructions of ARMv6-M by their first halfword: whether the
// instruction writes memory (STR, STRH, STRB in every addressing form, STM,
// PUSH) and whether it is one of the 32-bit ones (BL, MSR, MRS, the
// barriers: none of them writes memory).
bool thumbWritesMemory(uint16_t first);
bool thumbIsWide(uint16_t first);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_FAST_FORWARD_H
