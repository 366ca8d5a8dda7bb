// The timeline of a run as a user reads it: what the synthesizer's outputs
// do against what the firmware asked for. The only part of the emulator
// that knows the application: the firmware's `frequenza`, the output-enable
// register, the steps of the walk, and the rule that an enabled output must
// be at the requested frequency. It observes the board and hands its events,
// in time order and as they become final, to a sink (the printed timeline,
// the JSON writer); it keeps nothing that grows with the run. What it hands
// on is bounded per emulated second whatever the firmware does: an event
// identical to one of the last few distinct ones, and soon after it, is
// counted instead of listed, and handed on as one event with its count at
// the next different event or once a second; and past a budget of listed
// events in an emulated second, events are counted by kind and handed on
// the same way.
#ifndef TAVREL_EMU_TIMELINE_H
#define TAVREL_EMU_TIMELINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "settled_outputs.h"

namespace tavrel::emu {

struct TimelineEvent {
  enum class Kind {
    Outputs,    // register 3 switched CLK0 on or off
    Frequency,  // a new output setting that held for the settle time
    Button,     // the button's level changed
    Warning,    // something a user must not miss (an enabled output at the wrong frequency, misuse)
    Fault,      // a fault the core takes
    Terminal,   // a state the firmware does not leave
    Reset,      // the MCU (or the whole board) started again
    Chip,       // the Si5351 stopped or started answering, or lost power
    BusLine,    // a bus line held low or released
    Unsettled,  // at the end of a run: a setting that had not yet held the settle time
  } kind;
  uint64_t cycle = 0;
  std::string text;
  uint32_t pc = 0;
  uint32_t address = 0;
  OutputPair out{};  // Outputs, Frequency
  std::optional<uint32_t>
      frequenza;       // Outputs, Frequency: the firmware's request (nullopt: unknown)
  bool level = false;  // Outputs: enabled; Button: pressed; Chip: present; BusLine: held low
  Terminal terminal = Terminal::None;  // Terminal
  // Coalesced (see Timeline): this event stands for `repeats` identical
  // ones from `cycle` to `lastCycle` (a reset storm, a fault loop), or, past
  // the timeline's budget, for `notListed` events of its kind that were not
  // listed one by one (this one the first of them).
  uint64_t repeats = 0;
  uint64_t notListed = 0;
  uint64_t lastCycle = 0;
};
const char *eventKindName(TimelineEvent::Kind k);

class Timeline : public BoardObserver {
 public:
  using Sink = std::function<void(const TimelineEvent &)>;
  // A setting is listed once it has settled (settled_outputs.h).
  static constexpr uint64_t kSettleCycles = SettledOutputs::kSettleCycles;
  // An enabled output further than this from `frequenza` is flagged: above
  // the planner's own worst error on every named board profile (16 mHz on
  // 27mhz-9khz, docs/hardware.md), far below a crystal that is a ppm off.
  static constexpr double kToleranceHz = 0.05;
  // A request the outputs have not followed this long after it changed is
  // flagged too (a retune takes under 70 ms; a stuck bus holds the firmware
  // in its retries for seconds while the chip keeps the old setting).
  static constexpr uint64_t kFollowCycles = cyclesFromMs(500);
  // Coalescing: how many distinct recent events repeats are matched
  // against, the stretch a count covers at most, and the events listed one
  // by one in such a stretch.
  static constexpr std::size_t kRecentEvents = 8;
  static constexpr uint64_t kCoalesceCycles = cyclesFromMs(1000);
  // A repeat is counted when it comes this soon after the last of its kind
  // (a storm repeats within microseconds; a user's second press is listed).
  static constexpr uint64_t kRepeatGapCycles = cyclesFromMs(1);
  static constexpr uint64_t kListedPerStretch = 100;

  Timeline(const Board &board, Sink sink);

  // Hands on every event that is final at `now`; at the end of a run,
  // final = true settles what is pending.
  void flush(uint64_t now, bool final = false);

  // Changes of `frequenza` after its first value since a reset.
  uint64_t steps() const { return steps_; }
  // The firmware's request now; nullopt when the image has no usable
  // symbol or the firmware has not yet set it since the last reset.
  std::optional<uint32_t> frequenza() const;
  // Some transfer with the chip was acknowledged.
  bool chipAnswered() const { return chipAnswered_; }
  // The warnings the timeline itself gave (wrong outputs); the board's own
  // are in its statistics.
  uint64_t outputWarnings() const { return outputWarnings_; }

  void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override;
  void onButton(const Board &, uint64_t cycle, bool pressed) override;
  void onBusLine(const Board &, uint64_t cycle, BusLine line, bool heldLow) override;
  void onChip(const Board &, uint64_t cycle, bool present, bool powerLost) override;
  void onWarning(const Board &, const BoardNote &n) override;
  void onFault(const Board &, const BoardNote &n) override;
  void onTerminal(const Board &, Terminal t, const BoardNote &n) override;
  void onReset(const Board &, ResetCause cause, uint64_t cycle) override;

 private:
  void emit(TimelineEvent e);
  void pass(const TimelineEvent &e);
  void flushCoalesced();
  void release();
  void promote(uint64_t now, bool final);
  void checkOutputs(const OutputPair &o, std::optional<uint32_t> f, uint64_t cycle);
  void checkFollowing(uint64_t now);
  TimelineEvent healed(uint64_t at, const OutputPair &o, std::optional<uint32_t> f) const;
  std::optional<uint32_t> noteFrequenza(uint64_t now);

  const Board &board_;
  Sink out_;   // the user's sink
  Sink sink_;  // through the coalescing (pass)
  std::optional<uint32_t> frequenzaAddr_;

  // Events held back while a setting waits to settle (bounded: the settle
  // time of emulated events).
  std::deque<TimelineEvent> held_;
  // Listed: the settled setting; waiting: the latest, with the request
  // the firmware held for it.
  SettledOutputs outputs_;
  std::optional<uint32_t> candidateFrequenza_;

  bool frequenzaSet_ = false;  // a transfer since the last reset: the firmware has set it
  uint32_t lastFrequenza_ = 0;
  bool haveFrequenza_ = false;
  uint64_t steps_ = 0;
  uint64_t requestSince_ = 0;  // when frequenza took its current value
  bool unfollowedWarned_ = false;
  uint8_t lastReg3_ = tavrel::sim::si5351::kPowerOnOutputEnable;
  bool chipAnswered_ = false;

  // Coalescing.
  struct Recent {
    TimelineEvent first;  // the event as listed
    TimelineEvent held;   // its first repeat since, when `count` > 0
    uint64_t count = 0;
    uint64_t lastSeen = 0;  // the cycle of the last of them, listed or counted
  };
  std::deque<Recent> recent_;
  std::vector<TimelineEvent> unlisted_;  // per kind: the first past the budget, counted
  uint64_t stretchStart_ = 0;
  uint64_t listed_ = 0;
  uint64_t outputWarnings_ = 0;
  // The firmware's healing as the bus shows it: the first thing since the
  // outputs were last right that may have put the chip out of step; a
  // programming (or si5351_Init) that no step asked for; the outputs right
  // again after it.
  void noteDisturbance(uint64_t cycle, const std::string &what);
  void noteHealing(const tavrel::sim::Si5351Transfer &t, uint64_t now, std::optional<uint32_t> f);
  std::string disturbance_;
  uint64_t disturbanceAt_ = 0;
  bool healing_ = false;
  std::string healCause_;
  uint8_t lastDataReg_ = 0;
  unsigned quietEnables_ = 0;    // enables onto right outputs since the last failed transaction
  unsigned failedTrials_ = 0;    // address trials failed in a row
  unsigned failedAttempts_ = 0;  // attempts of one register failed in a row
  uint64_t heldSince_ = 0;       // when a bus line was last held low
  bool sawInit_ = false;         // si5351_Init's first write seen since the last reset
  std::optional<uint32_t> programmedFor_;  // frequenza when the last programming began
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_TIMELINE_H
