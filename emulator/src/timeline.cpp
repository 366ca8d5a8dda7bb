#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bytes.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

namespace reg = tavrel::sim::si5351;

TimelineEvent event(TimelineEvent::Kind kind, uint64_t cycle, std::string text) {
  TimelineEvent e;
  e.kind = kind;
  e.cycle = cycle;
  e.text = std::move(text);
  return e;
}

// An output's frequency is frequenza's within the timeline's tolerance.
bool onFrequency(double hz, uint32_t f) {
  return std::fabs(hz - static_cast<double>(f)) <= Timeline::kToleranceHz;
}

// What a mend brings back: CLK0 enabled and running at frequenza, CLK1
// running at the same frequency, inverted.
bool rightFor(const OutputPair &o, std::optional<uint32_t> f) {
  return f && o.clk0.enabled && o.clk0.running && onFrequency(o.clk0.hz, *f) && o.clk1.running &&
         o.clk1.hz == o.clk0.hz && o.clk1.inverted;
}

}  // namespace

const char *eventKindName(TimelineEvent::Kind k) {
  switch (k) {
    case TimelineEvent::Kind::Outputs:
      return "outputs";
    case TimelineEvent::Kind::Frequency:
      return "frequency";
    case TimelineEvent::Kind::Button:
      return "button";
    case TimelineEvent::Kind::Warning:
      return "warning";
    case TimelineEvent::Kind::Fault:
      return "fault";
    case TimelineEvent::Kind::Terminal:
      return "terminal";
    case TimelineEvent::Kind::Reset:
      return "reset";
    case TimelineEvent::Kind::Chip:
      return "chip";
    case TimelineEvent::Kind::BusLine:
      return "bus";
    case TimelineEvent::Kind::Unsettled:
      return "unsettled";
  }
  return "?";
}

namespace {

bool sameEvent(const TimelineEvent &a, const TimelineEvent &b) {
  return a.kind == b.kind && a.text == b.text && a.pc == b.pc && a.address == b.address &&
         a.level == b.level && a.terminal == b.terminal && a.frequenza == b.frequenza &&
         SettledOutputs::sameSetting(a.out, b.out) && a.out.clk0.enabled == b.out.clk0.enabled &&
         a.out.clk1.enabled == b.out.clk1.enabled;
}

constexpr std::size_t kKinds = static_cast<std::size_t>(TimelineEvent::Kind::BusLine) + 1;

}  // namespace

Timeline::Timeline(const Board &board, Sink sink)
    : board_(board),
      out_(std::move(sink)),
      sink_([this](const TimelineEvent &e) { pass(e); }),
      outputs_(SettledOutputs::sameSetting, board.outputs()),
      unlisted_(kKinds) {
  frequenzaAddr_ = board.symbols().frequenza;
  lastReg3_ = board.chip().reg(reg::kRegOutputEnable);
}

std::optional<uint32_t> Timeline::frequenza() const {
  if (!frequenzaAddr_ || !frequenzaSet_) return std::nullopt;
  return board_.tryRead32(*frequenzaAddr_);
}

void Timeline::emit(TimelineEvent e) {
  if (outputs_.pending() && e.cycle >= outputs_.latestSince()) {
    held_.push_back(std::move(e));
    return;
  }
  sink_(e);
}

// Every event goes on through here. A repeat of a recent event, less than
// kRepeatGapCycles after the last of them, is counted;
// the counts go on (as one event each, in time order) before the next event
// listed, at the end of each stretch of kCoalesceCycles and at the end of the
// run. Past kListedPerStretch in a stretch, new events are counted by kind.
void Timeline::pass(const TimelineEvent &e) {
  if (e.cycle >= stretchStart_ + kCoalesceCycles) {
    flushCoalesced();
    stretchStart_ = e.cycle;
    listed_ = 0;
  }
  auto again = recent_.end();
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (!sameEvent(it->first, e)) continue;
    if (e.cycle - it->lastSeen < kRepeatGapCycles) {
      if (it->count++ == 0) it->held = e;
      it->held.lastCycle = e.cycle;
      it->lastSeen = e.cycle;
      return;
    }
    again = it;  // it comes again after a pause: listed anew
    break;
  }
  if (listed_ >= kListedPerStretch) {
    TimelineEvent &u = unlisted_[static_cast<std::size_t>(e.kind)];
    if (u.notListed++ == 0) {
      const uint64_t n = u.notListed;
      u = e;
      u.notListed = n;
    }
    u.lastCycle = e.cycle;
    return;
  }
  flushCoalesced();
  ++listed_;
  out_(e);
  if (again != recent_.end()) recent_.erase(again);
  recent_.push_back({e, {}, 0, e.cycle});
  if (recent_.size() > kRecentEvents) recent_.pop_front();
}

void Timeline::flushCoalesced() {
  std::vector<TimelineEvent> due;
  for (Recent &r : recent_) {
    if (r.count == 0) continue;
    // One repeat is the event itself (a button pressed again), listed late.
    r.held.repeats = r.count > 1 ? r.count : 0;
    if (r.count == 1) r.held.lastCycle = 0;
    due.push_back(r.held);
    r.count = 0;
  }
  for (TimelineEvent &u : unlisted_) {
    if (u.notListed == 0) continue;
    due.push_back(u);
    u.notListed = 0;
  }
  std::stable_sort(due.begin(), due.end(), [](const TimelineEvent &a, const TimelineEvent &b) {
    return a.cycle < b.cycle;
  });
  listed_ += due.size();
  for (const TimelineEvent &d : due) out_(d);
}

void Timeline::release() {
  while (!held_.empty()) {
    TimelineEvent e = std::move(held_.front());
    held_.pop_front();
    sink_(e);
  }
}

void Timeline::checkOutputs(const OutputPair &o, std::optional<uint32_t> f, uint64_t cycle) {
  if (!o.clk0.enabled || !f) return;
  std::string what;
  if (!o.clk0.running) {
    what = "CLK0 is enabled but not running";
  } else if (std::fabs(o.clk0.hz - static_cast<double>(*f)) > kToleranceHz) {
    // How far off, in hertz and in ppm of the request: a crystal that is
    // not the one the image was built for shows as the same ppm on every
    // channel.
    const double off = o.clk0.hz - static_cast<double>(*f);
    char by[64];
    std::snprintf(by, sizeof by, " (%+.4f Hz, %+.2f ppm)", off,
                  *f != 0 ? off / static_cast<double>(*f) * 1e6 : 0.0);
    what = "CLK0 is enabled at " + hzText(o.clk0.hz) + " Hz" + by;
  } else if (!o.clk1.running || o.clk1.hz != o.clk0.hz || !o.clk1.inverted) {
    what = "CLK1 is not the inverted twin of CLK0";
  } else {
    return;
  }
  TimelineEvent w = event(TimelineEvent::Kind::Warning, cycle,
                          what + " while frequenza is " + std::to_string(*f) + " Hz: wrong output");
  ++outputWarnings_;
  sink_(w);
}

void Timeline::promote(uint64_t now, bool final) {
  // A run that ends while a setting is still young (mid-retune) lists it as
  // unsettled, not as a setting, and judges nothing by it.
  if (final && outputs_.pending() && now - outputs_.latestSince() < kSettleCycles) {
    const uint64_t at = outputs_.latestSince();
    TimelineEvent e =
        event(TimelineEvent::Kind::Unsettled, at,
              "held " + std::to_string((now - at) / cyclesFromMs(1)) + " ms of the " +
                  std::to_string(kSettleCycles / cyclesFromMs(1)) + " ms a setting must hold");
    e.out = outputs_.latest();
    e.frequenza = candidateFrequenza_;
    sink_(e);
    release();
    return;
  }
  if (!outputs_.settle(now, final)) return;
  const uint64_t at = outputs_.latestSince();
  TimelineEvent e = event(TimelineEvent::Kind::Frequency, at, "frequency");
  e.out = outputs_.settled();
  e.frequenza = candidateFrequenza_;
  sink_(e);
  checkOutputs(outputs_.settled(), candidateFrequenza_, at);
  const OutputPair &o = outputs_.settled();
  if (rightFor(o, candidateFrequenza_)) {
    if (healing_) sink_(healed(at, o, candidateFrequenza_));
    healing_ = false;
    disturbance_.clear();
  }
  release();
}

namespace {
std::string secondsText(uint64_t cycle) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(cycle) / static_cast<double>(kCoreHz));
  return b;
}
}  // namespace

void Timeline::noteDisturbance(uint64_t cycle, const std::string &what) {
  quietEnables_ = 0;
  if (!disturbance_.empty()) return;
  disturbance_ = what;
  disturbanceAt_ = cycle;
}

// A programming begins with PLL A's first register, except the second PLL
// programming of the sequence, which follows the R divider of output 1, and
// a retry of that register.
// One that begins for the frequenza of the one before, or an si5351_Init
// after the start-up's, is the firmware mending a chip out of step.
void Timeline::noteHealing(const tavrel::sim::Si5351Transfer &t, uint64_t now,
                           std::optional<uint32_t> f) {
  using Kind = tavrel::sim::Si5351Transfer::Kind;
  const uint8_t rdiv1 =
      static_cast<uint8_t>(reg::kRegMultisynth0 + reg::kBlockSize + reg::kBlkP1Top);
  // A transfer the driver gave up: three failed attempts of one register,
  // or as many failed address trials as three attempts make.
  constexpr unsigned kGivenUpTrials = 27;  // 3 attempts x 3 probe calls x 3 trials
  constexpr unsigned kGivenUpAttempts = 3;
  if (!t.acked) quietEnables_ = 0;
  if (t.kind == Kind::Probe) {
    failedTrials_ = t.acked ? 0u : failedTrials_ + 1u;
    if (failedTrials_ == kGivenUpTrials) noteDisturbance(now, "a transfer the chip did not answer");
    return;
  }
  if (t.acked) {
    failedAttempts_ = 0;
  } else {
    failedAttempts_ = failedAttempts_ != 0 && t.reg == lastDataReg_ ? failedAttempts_ + 1u : 1u;
    if (failedAttempts_ == kGivenUpAttempts) {
      noteDisturbance(now, "register " + std::to_string(t.reg) + " refused three times");
    }
  }
  const uint8_t previous = lastDataReg_;
  lastDataReg_ = t.reg;
  auto mending = [&](const std::string &what) {
    if (healing_) return;
    healing_ = true;
    healCause_ = disturbance_.empty() ? std::string("a fault")
                                      : disturbance_ + " at " + secondsText(disturbanceAt_);
    TimelineEvent e =
        event(TimelineEvent::Kind::Chip, now,
              "the firmware finds the chip out of step (after " + healCause_ + ") and " + what);
    e.level = true;
    emit(e);
  };
  if (t.kind == Kind::Write && t.reg == reg::kRegPllA && previous != rdiv1 &&
      previous != reg::kRegPllA) {
    if (f && ((programmedFor_ && *programmedFor_ == *f) || !disturbance_.empty())) {
      mending("programs it for " + std::to_string(*f) + " Hz");
    }
    programmedFor_ = f;
  }
  if (!t.acked) return;
  // A read whose kept bits differ from what the register holds was
  // corrupted on the way: the firmware counts it.
  if (t.kind == Kind::Read && !t.data.empty() && t.reg >= reg::kRegMultisynth0 &&
      ((t.data[0] ^ board_.chip().reg(t.reg)) & (reg::kBlkDivBy4Mask | reg::kBlkP1TopMask)) != 0) {
    noteDisturbance(now, "a corrupted read of register " + std::to_string(t.reg));
  }
  if (t.kind == Kind::Read && t.reg == reg::kRegStatusSticky && !t.data.empty() &&
      (t.data[0] & reg::kStatusSysInit) != 0 && sawInit_) {
    noteDisturbance(now, "a restart of the chip");
    return;
  }
  if (t.kind != Kind::Write || t.data.empty()) return;
  if (t.reg == reg::kRegOutputEnable && t.data[0] == reg::kPowerOnOutputEnable) {
    if (sawInit_) mending("runs si5351_Init again");
    sawInit_ = true;
  } else if (t.reg == reg::kRegOutputEnable && !outputs_.pending()) {
    // The mended setting may be the one listed already (the chip kept it):
    // right again at the enable that follows the programming. An enable
    // onto right outputs also ends a disturbance the retries mended.
    const OutputPair o = board_.outputs();
    const bool right = rightFor(o, f);
    // The firmware mends within two passes of the chip answering: a third
    // enable onto right outputs with no failure between them means the
    // retries mended the disturbance.
    if (right && !healing_ && ++quietEnables_ >= 3) disturbance_.clear();
    if (right && healing_) {
      emit(healed(now, o, f));
      healing_ = false;
      disturbance_.clear();
    }
  }
}

// The request as the firmware holds it now; a change counts as a step and
// starts the time the outputs have to follow it.
std::optional<uint32_t> Timeline::noteFrequenza(uint64_t now) {
  const std::optional<uint32_t> f = frequenza();
  if (f) {
    if (!haveFrequenza_ || *f != lastFrequenza_) {
      if (haveFrequenza_) ++steps_;
      requestSince_ = now;
      unfollowedWarned_ = false;
    }
    lastFrequenza_ = *f;
    haveFrequenza_ = true;
  }
  return f;
}

// The event that ends a mend: the outputs right again at `at`.
TimelineEvent Timeline::healed(uint64_t at, const OutputPair &o, std::optional<uint32_t> f) const {
  TimelineEvent h = event(TimelineEvent::Kind::Chip, at,
                          "chip re-programmed after " + healCause_ + ": outputs right again");
  h.level = true;
  h.out = o;
  h.frequenza = f;
  return h;
}

// The firmware asked for a new frequency some time ago and the enabled
// outputs still show another one: whatever keeps the chip from following
// (a stuck bus, a chip that went away) leaves a wrong output.
void Timeline::checkFollowing(uint64_t now) {
  const std::optional<uint32_t> f = noteFrequenza(now);
  if (unfollowedWarned_ || outputs_.pending() || !f || now - requestSince_ < kFollowCycles) return;
  const OutputPair o = board_.outputs();
  if (!o.clk0.enabled) return;
  if (o.clk0.running && onFrequency(o.clk0.hz, *f)) return;
  unfollowedWarned_ = true;
  ++outputWarnings_;
  sink_(event(
      TimelineEvent::Kind::Warning, now,
      "frequenza has been " + std::to_string(*f) + " Hz for " +
          std::to_string((now - requestSince_) / cyclesFromMs(1)) + " ms and the enabled CLK0 is " +
          (o.clk0.running ? "at " + hzText(o.clk0.hz) + " Hz" : std::string("not running")) +
          ": the chip did not follow (wrong output)"));
}

void Timeline::flush(uint64_t now, bool final) {
  promote(now, final);
  checkFollowing(now);
  if (final) release();
  if (final || now >= stretchStart_ + kCoalesceCycles) {
    flushCoalesced();
    stretchStart_ = now;
    listed_ = 0;
  }
}

void Timeline::onTransfer(const Board &b, const tavrel::sim::Si5351Transfer &t) {
  const uint64_t now = b.now();
  promote(now, false);
  frequenzaSet_ = true;
  const std::optional<uint32_t> f = noteFrequenza(now);
  if (t.acked && t.kind != tavrel::sim::Si5351Transfer::Kind::Probe) chipAnswered_ = true;
  noteHealing(t, now, f);
  if (t.kind != tavrel::sim::Si5351Transfer::Kind::Write || !t.acked) {
    return;
  }
  const OutputPair o = b.outputs();
  const uint8_t r3 = b.chip().reg(reg::kRegOutputEnable);
  if (r3 != lastReg3_) {
    lastReg3_ = r3;
    TimelineEvent e = event(TimelineEvent::Kind::Outputs, now,
                            o.clk0.enabled ? "outputs enabled" : "outputs disabled");
    e.out = o;
    e.frequenza = f;
    e.level = o.clk0.enabled;
    emit(e);
    if (!outputs_.pending() && o.clk0.enabled) checkOutputs(o, f, now);
  }
  const bool waiting = outputs_.pending();
  if (!outputs_.observe(o, now)) {
    if (waiting) candidateFrequenza_ = f;
    return;
  }
  // A different setting: the pending one did not hold.
  if (waiting) release();
  candidateFrequenza_ = f;
}

void Timeline::onButton(const Board &, uint64_t cycle, bool pressed) {
  TimelineEvent e =
      event(TimelineEvent::Kind::Button, cycle, pressed ? "button pressed" : "button released");
  e.level = pressed;
  emit(e);
}

void Timeline::onBusLine(const Board &, uint64_t cycle, BusLine line, bool heldLow) {
  // Held for longer than two time-outs, a line makes a transfer give up
  // (after 0.7 to 0.9 s) when a transfer meets it early enough.
  constexpr uint64_t kGivesUpCycles = cyclesFromMs(250);
  if (heldLow) {
    heldSince_ = cycle;
  } else if (cycle - heldSince_ >= kGivesUpCycles) {
    noteDisturbance(heldSince_, std::string(busLineName(line)) + " held low");
  }
  TimelineEvent e = event(TimelineEvent::Kind::BusLine, cycle,
                          std::string(busLineName(line)) + (heldLow ? " held low" : " released"));
  e.level = heldLow;
  emit(e);
}

void Timeline::onChip(const Board &, uint64_t cycle, bool present, bool powerLost) {
  if (powerLost || !present) noteDisturbance(cycle, powerLost ? "power loss" : "the chip away");
  TimelineEvent e =
      event(TimelineEvent::Kind::Chip, cycle,
            powerLost ? "Si5351 lost power (registers back to power-on values)"
                      : (present ? "Si5351 answers again" : "Si5351 stopped answering"));
  e.level = present;
  emit(e);
}

void Timeline::onWarning(const Board &, const BoardNote &n) {
  TimelineEvent e = event(TimelineEvent::Kind::Warning, n.cycle, n.text);
  e.pc = n.pc;
  e.address = n.address;
  emit(e);
}

void Timeline::onFault(const Board &, const BoardNote &n) {
  TimelineEvent e = event(TimelineEvent::Kind::Fault, n.cycle, n.text);
  e.pc = n.pc;
  e.address = n.address;
  emit(e);
}

void Timeline::onTerminal(const Board &, Terminal t, const BoardNote &n) {
  TimelineEvent e = event(TimelineEvent::Kind::Terminal, n.cycle, n.text);
  e.pc = n.pc;
  e.terminal = t;
  emit(e);
}

void Timeline::onReset(const Board &b, ResetCause cause, uint64_t cycle) {
  frequenzaSet_ = false;
  haveFrequenza_ = false;
  sawInit_ = false;
  programmedFor_.reset();
  healing_ = false;
  disturbance_.clear();
  if (cause == ResetCause::PowerOn && cycle == 0) return;  // the start of the run
  lastReg3_ = b.chip().reg(reg::kRegOutputEnable);
  TimelineEvent e =
      event(TimelineEvent::Kind::Reset, cycle,
            cause == ResetCause::PowerOn ? "power cycle: MCU and Si5351 start again"
                                         : std::string("MCU reset (") + resetCauseName(cause) +
                                               "): the Si5351 keeps its registers");
  emit(e);
}

}  // namespace tavrel::emu
