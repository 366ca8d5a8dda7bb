/*
 * Turns button holds, time windows and single instants into one flat list of level changes, sorted
 * by cycle and handed out through the cursor `next_`. The constructor and `add` both go through
 * `inputsOf` and `sortInputs`, so later additions obey the same tie rules as the first ones.
 * Entries before `next_` have been taken and keep their place; whatever reorders the list may
 * touch only the part from `next_` on.
 */
#include "input_schedule.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tavrel::emu {
namespace {

// Merges windows that overlap or touch; drops empty ones.
std::vector<TimeWindow> merged(std::vector<TimeWindow> w) {
  // The loop below compares a window only with the last one kept, so it needs them ordered by
  // start. For example [20,30), [5,10), [10,12) becomes [5,12), [20,30).
  std::sort(w.begin(), w.end(),
            [](const TimeWindow &a, const TimeWindow &b) { return a.from < b.from; });
  std::vector<TimeWindow> out;
  for (const TimeWindow &x : w) {
    if (x.until <= x.from) continue;
    // Touching windows count as one; otherwise the line would be released and taken again within
    // the same cycle.
    if (!out.empty() && x.from <= out.back().until) {
      out.back().until = std::max(out.back().until, x.until);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

std::vector<Input> inputsOf(const InputSchedule::Sources &s) {
  std::vector<Input> in;
  auto windows = [&](std::vector<TimeWindow> w, Input::Kind kind, bool onLevel) {
    for (const TimeWindow &x : merged(std::move(w))) {
      in.push_back({kind, x.from, onLevel});
      // A window that lasts to the end gets no closing input, so its level simply stays.
      if (x.until != kNoEvent) in.push_back({kind, x.until, !onLevel});
    }
  };
  std::vector<TimeWindow> holds;
  for (const HoldRange &h : s.holds) holds.push_back({h.press, h.release});
  windows(holds, Input::Kind::Button, true);
  windows(s.chipAbsent, Input::Kind::ChipPresent, false);
  windows(s.sdaLow, Input::Kind::SdaLow, true);
  windows(s.sclLow, Input::Kind::SclLow, true);
  for (uint64_t t : s.chipPowerLoss) in.push_back({Input::Kind::ChipPowerLoss, t, true});
  for (uint64_t t : s.mcuResets) in.push_back({Input::Kind::McuReset, t, true});
  return in;
}

// Time order; inputs at the same cycle keep the order of their kinds.
void sortInputs(std::vector<Input>::iterator begin, std::vector<Input>::iterator end) {
  // At equal cycles the declaration order of `Input::Kind` decides, which puts McuReset after the
  // level changes of that cycle. Reordering the enum changes behaviour.
  std::stable_sort(begin, end, [](const Input &a, const Input &b) {
    return a.cycle < b.cycle || (a.cycle == b.cycle && a.kind < b.kind);
  });
}

}  // namespace

InputSchedule::InputSchedule(const Sources &s) : inputs_(inputsOf(s)) {
  sortInputs(inputs_.begin(), inputs_.end());
}

void InputSchedule::add(const Sources &s, uint64_t now) {
  const std::vector<Input> in = inputsOf(s);
  // The whole batch is checked before anything is inserted, so a throw leaves the schedule as it
  // was. An input exactly at `now` is accepted.
  for (const Input &i : in) {
    if (i.cycle < now) {
      throw std::invalid_argument("an input scheduled at cycle " + std::to_string(i.cycle) +
                                  ", before now (" + std::to_string(now) + ")");
    }
  }
  inputs_.insert(inputs_.end(), in.begin(), in.end());
  sortInputs(inputs_.begin() + static_cast<std::ptrdiff_t>(next_), inputs_.end());
}

std::vector<Input> InputSchedule::takeInitialLevels() {
  std::vector<Input> out;
  while (next_ < inputs_.size() && inputs_[next_].cycle == 0 &&
         inputs_[next_].kind != Input::Kind::McuReset &&
         inputs_[next_].kind != Input::Kind::ChipPowerLoss) {
    out.push_back(inputs_[next_++]);
  }
  return out;
}

bool InputSchedule::resetAhead() const {
  for (std::size_t i = next_; i < inputs_.size(); ++i) {
    if (inputs_[i].kind == Input::Kind::McuReset) return true;
  }
  return false;
}

}  // namespace tavrel::emu
