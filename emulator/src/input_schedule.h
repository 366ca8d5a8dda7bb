// The board's scheduled inputs: the button holds, the chip's absences and
// power losses, bus lines held low and NRST pulses, from the board's
// options, as one list in time order. The board takes them as emulated
// time reaches them.
#ifndef TAVREL_EMU_INPUT_SCHEDULE_H
#define TAVREL_EMU_INPUT_SCHEDULE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "peripheral.h"

namespace tavrel::emu {

// Button held from `press` to `release` (core cycles; release kNoEvent: to the end).
struct HoldRange {
  uint64_t press;
  uint64_t release;
};

// A stretch of emulated time, in core cycles; until kNoEvent: to the end.
struct TimeWindow {
  uint64_t from;
  uint64_t until;
};

// A scheduled input: at `cycle`, the input `kind` goes to `level`.
struct Input {
  enum class Kind { Button, ChipPresent, ChipPowerLoss, SdaLow, SclLow, McuReset } kind;
  uint64_t cycle;
  bool level;
};

class InputSchedule {
 public:
  struct Sources {
    const std::vector<HoldRange> &holds;
    const std::vector<TimeWindow> &chipAbsent;
    const std::vector<TimeWindow> &sdaLow;
    const std::vector<TimeWindow> &sclLow;
    const std::vector<uint64_t> &chipPowerLoss;
    const std::vector<uint64_t> &mcuResets;
  };
  // Every input in time order; windows that overlap or touch merged, empty
  // ones dropped; inputs at the same cycle keep the order of their kinds.
  explicit InputSchedule(const Sources &s);

  // Adds the inputs of `s` to those not yet taken, in the same order as if
  // they had been there from the start. Throws std::invalid_argument for
  // one before `now`.
  void add(const Sources &s, uint64_t now);

  // The levels that hold from power-on (inputs at cycle 0 other than
  // events), taken off the schedule.
  std::vector<Input> takeInitialLevels();

  // The next input, or nullptr when none is left.
  const Input *peek() const { return next_ < inputs_.size() ? &inputs_[next_] : nullptr; }
  void pop() { ++next_; }
  uint64_t nextCycle() const { return next_ < inputs_.size() ? inputs_[next_].cycle : kNoEvent; }
  // An NRST pulse is still to come.
  bool resetAhead() const;

 private:
  std::vector<Input> inputs_;
  std::size_t next_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_INPUT_SCHEDULE_H
