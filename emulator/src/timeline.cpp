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

// Every event goes on through here. A repeat of a recent event is counted;
// the counts go on (as one event each, in time order) before the next event
// listed, at the end of each stretch of kCoalesceCycles and at the end of the
// run. Past kListedPerStretch in a stretch, new events are counted by kind.
void Timeline::pass(const TimelineEvent &e) {
  if (e.cycle >= stretchStart_ + kCoalesceCycles) {
    flushCoalesced();
    stretchStart_ = e.cycle;
    listed_ = 0;
  }
  for (Recent &r : recent_) {
    if (sameEvent(r.first, e)) {
      if (r.count++ == 0) r.held = e;
      r.held.lastCycle = e.cycle;
      return;
    }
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
  recent_.push_back({e, {}, 0});
  if (recent_.size() > kRecentEvents) recent_.pop_front();
}

void Timeline::flushCoalesced() {
  std::vector<TimelineEvent> due;
  for (Recent &r : recent_) {
    if (r.count == 0) continue;
    r.held.repeats = r.count;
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
  release();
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

// The firmware asked for a new frequency some time ago and the enabled
// outputs still show another one: whatever keeps the chip from following
// (a stuck bus, a chip that went away) leaves a wrong output.
void Timeline::checkFollowing(uint64_t now) {
  const std::optional<uint32_t> f = noteFrequenza(now);
  if (unfollowedWarned_ || outputs_.pending() || !f || now - requestSince_ < kFollowCycles) return;
  const OutputPair o = board_.outputs();
  if (!o.clk0.enabled) return;
  if (o.clk0.running && std::fabs(o.clk0.hz - static_cast<double>(*f)) <= kToleranceHz) return;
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
  TimelineEvent e = event(TimelineEvent::Kind::BusLine, cycle,
                          std::string(busLineName(line)) + (heldLow ? " held low" : " released"));
  e.level = heldLow;
  emit(e);
}

void Timeline::onChip(const Board &, uint64_t cycle, bool present, bool powerLost) {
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
