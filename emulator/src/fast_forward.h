// Idle fast-forward. A wait is skipped only when it is provably idle. At a
// block reached by a backward branch (a loop point) the detector keeps a
// snapshot of the core registers. When the core comes back to the same point
// with the same registers, having made no peripheral access but reads
// without side effects and taken no exception (the board calls markBusy()
// otherwise), the SRAM is captured; when it comes back once more with the
// same registers and the same SRAM, the loop is provably idle: it will repeat
// exactly until a peripheral event, an input or a button edge changes what
// it reads. The board then skips whole loop periods up to that moment, so
// the event is delivered at the same block boundary as without skipping.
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
  // SRAM changed behind the core's back.
  void ramChanged() { ramValid_ = false; }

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
  void captureRamIfKnownIdle(uint32_t address);
  void captureRam();

  const Cpu &cpu_;
  const std::vector<uint8_t> &sram_;
  std::vector<uint8_t> snapRam_;

  uint32_t cand_ = 0;      // candidate loop point (0: none)
  bool clean_ = false;     // nothing but quiet reads since the snapshot
  bool ramValid_ = false;  // snapRam_ holds the SRAM of the last visit
  uint64_t snapCycle_ = 0;
  uint32_t misses_ = 0;
  uint64_t candSince_ = 0;
  uint64_t cooldownUntil_ = 0;
  Snapshot snap_{};
  std::array<uint32_t, 16> knownIdle_{};
  std::size_t knownIdleNext_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_FAST_FORWARD_H
