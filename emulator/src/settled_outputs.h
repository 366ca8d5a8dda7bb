// The synthesizer's outputs as a listener takes them: a new setting counts
// once it has held for the settle time, stamped at the transfer that made
// it, so that a retune's intermediate states (each under 30 ms: a pause and
// a few transfers) never count. The timeline lists settled settings; the
// front panel shows them. Which differences make a new setting is the
// user's: the timeline follows the frequency setting (enabling an output is
// an event of its own there), the panel also the enable.
#ifndef TAVREL_EMU_SETTLED_OUTPUTS_H
#define TAVREL_EMU_SETTLED_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "board.h"

namespace tavrel::emu {

// A clock's frequency as the timeline and the report write it: hertz with
// four decimals (0.1 mHz, below the planner's worst error).
inline std::string hzText(double hz) {
  char b[48];
  std::snprintf(b, sizeof b, "%.4f", hz);
  return b;
}

// The clock values every view of the outputs shows (the panel's page, the
// JSON report), copied from the chip model's decoding into the view's own
// record `V` (fields hz, running, enabled, inverted, poweredDown).
template <typename V>
V clockValues(const tavrel::sim::ClockOutput &c) {
  V v;
  v.hz = c.hz;
  v.running = c.running;
  v.enabled = c.enabled;
  v.inverted = c.inverted;
  v.poweredDown = c.poweredDown;
  return v;
}

class SettledOutputs {
 public:
  static constexpr uint64_t kSettleCycles = cyclesFromMs(50);

  using Same = bool (*)(const OutputPair &, const OutputPair &);
  // Frequency, running, inversion and power-down of both clocks alike.
  static bool sameSetting(const OutputPair &a, const OutputPair &b) {
    return same(a.clk0, b.clk0, false) && same(a.clk1, b.clk1, false);
  }
  // The same setting with the same outputs enabled.
  static bool sameOutputs(const OutputPair &a, const OutputPair &b) {
    return same(a.clk0, b.clk0, true) && same(a.clk1, b.clk1, true);
  }
  // One clock alike: frequency, running, inversion, power-down (and, with
  // `enable`, the enable).
  static bool same(const tavrel::sim::ClockOutput &a, const tavrel::sim::ClockOutput &b,
                   bool enable) {
    return a.hz == b.hz && a.running == b.running && a.inverted == b.inverted &&
           a.poweredDown == b.poweredDown && (!enable || a.enabled == b.enabled);
  }

  SettledOutputs(Same same, const OutputPair &now) : same_(same), settled_(now), latest_(now) {}

  // The outputs as decoded at `cycle`: a different setting becomes the
  // latest, from `cycle` on. True when it was different.
  bool observe(const OutputPair &o, uint64_t cycle) {
    if (same_(o, latest_)) return false;
    latest_ = o;
    since_ = cycle;
    return true;
  }
  // The latest setting becomes the settled one once it has held the settle
  // time by `now` (with `final`: at once). True when it did.
  bool settle(uint64_t now, bool final = false) {
    if (!pending() || (!final && now - since_ < kSettleCycles)) return false;
    settled_ = latest_;
    return true;
  }
  // The outputs start afresh at `cycle` (a reset); with `settledToo` (the
  // chip too lost its state) they count as settled at once.
  void restart(const OutputPair &o, uint64_t cycle, bool settledToo) {
    latest_ = o;
    since_ = cycle;
    if (settledToo) settled_ = o;
  }

  // A setting waits to settle.
  bool pending() const { return !same_(latest_, settled_); }
  const OutputPair &settled() const { return settled_; }
  const OutputPair &latest() const { return latest_; }
  uint64_t latestSince() const { return since_; }

 private:
  Same same_;
  OutputPair settled_;
  OutputPair latest_;
  uint64_t since_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_SETTLED_OUTPUTS_H
