// The fault soak (soak.h).
#include "soak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

namespace tavrel::emu::soak {
namespace {

using tavrel::sim::Si5351Fault;
using tavrel::sim::Si5351Transfer;

constexpr uint64_t kCyclesPerUs = kCoreHz / 1'000'000u;
uint64_t cyclesFromUs(uint64_t us) { return us * kCyclesPerUs; }
uint64_t usFromCycles(uint64_t c) { return c / kCyclesPerUs; }

// A uniform draw from [lo, hi] that every standard library makes alike.
struct Draw {
  std::mt19937_64 rng;
  uint64_t in(uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1u); }
  // Log-uniform: short and long windows alike (1 ms .. 2 s).
  uint64_t logIn(uint64_t lo, uint64_t hi) {
    const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    const double v =
        std::exp(std::log(static_cast<double>(lo)) +
                 u * (std::log(static_cast<double>(hi)) - std::log(static_cast<double>(lo))));
    return std::clamp(static_cast<uint64_t>(v), lo, hi);
  }
};

bool numbered(FaultKind k) {
  return k == FaultKind::Nack || k == FaultKind::NackBurst || k == FaultKind::CorruptRead;
}

// Records when the transaction-numbered faults struck.
struct Struck : BoardObserver {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // first, last transaction struck
  std::vector<uint64_t> at;                           // cycle of the last one seen, 0: not yet
  void onTransfer(const Board &, const Si5351Transfer &t) override {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (t.transaction >= ranges[i].first && t.transaction <= ranges[i].second) {
        at[i] = t.timeNs * 2u / 125u;  // ns -> 16 MHz cycles
      }
    }
  }
};

// What the recovery is measured from: the last reset and the first loop
// pass after it (its first button sample), and the register transfers the
// chip completed from `from` on (start and end, in cycles).
struct Marks : BoardObserver {
  uint64_t from = 0;
  uint64_t lastReset = 0;
  std::optional<uint64_t> firstPass;
  std::vector<std::pair<uint64_t, uint64_t>> completed;
  std::vector<uint64_t> samples;  // every button sample (keepSamples)
  bool keepSamples = false;
  void onReset(const Board &, ResetCause, uint64_t cycle) override {
    lastReset = cycle;
    firstPass.reset();
  }
  void onButtonSampled(const Board &, uint64_t cycle, bool) override {
    if (!firstPass) firstPass = cycle;
    if (keepSamples) samples.push_back(cycle);
  }
  // Whether the outputs are right, judged after every transaction (only a
  // write changes what the chip puts out) and every change of the chip's
  // power or of the MCU's, and when they last became right: exact, where
  // a judgement every few milliseconds would round every figure up to it.
  bool right = false;
  uint64_t becameRight = 0;
  void judge(const Board &b) {
    const std::optional<uint32_t> f =
        b.symbols().frequenza ? b.tryRead32(*b.symbols().frequenza) : std::nullopt;
    const bool now = f && outputsRight(b.outputs(), *f);
    if (now && !right) becameRight = b.now();
    right = now;
  }
  void onTransfer(const Board &b, const Si5351Transfer &t) override {
    const uint64_t start = t.timeNs * 2u / 125u;  // ns -> 16 MHz cycles
    if (t.acked && t.kind != Si5351Transfer::Kind::Probe && start >= from) {
      completed.push_back({start, b.now()});
    }
    judge(b);
  }
  void onChip(const Board &b, uint64_t, bool, bool) override { judge(b); }
};

}  // namespace

const char *kindName(FaultKind k) {
  switch (k) {
    case FaultKind::Nack:
      return "nack";
    case FaultKind::NackBurst:
      return "nack-burst";
    case FaultKind::CorruptRead:
      return "corrupt-read";
    case FaultKind::SdaLow:
      return "sda-low";
    case FaultKind::SclLow:
      return "scl-low";
    case FaultKind::ChipAway:
      return "chip-away";
    case FaultKind::PowerLoss:
      return "power-loss";
    case FaultKind::McuReset:
      return "mcu-reset";
    case FaultKind::Button:
      return "button";
  }
  return "?";
}

const char *outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Right:
      return "right";
    case Outcome::WrongFrequency:
      return "wrong frequency";
    case Outcome::NoOutput:
      return "no output";
    case Outcome::Stopped:
      return "firmware stopped";
  }
  return "?";
}

Schedule makeSchedule(uint64_t seed, uint32_t index, const Shape &shape) {
  Schedule s;
  s.seed = seed;
  s.index = index;
  Draw d{std::mt19937_64(seed * 0x9E3779B97F4A7C15ull + index)};
  const uint32_t faults = static_cast<uint32_t>(d.in(1, shape.maxFaults));
  std::vector<uint32_t> used;  // transactions already struck (the same fault twice is one)
  for (uint32_t i = 0; i < faults; ++i) {
    Fault f{static_cast<FaultKind>(d.in(0, kFaultKinds - 2))};
    f.fromUs = d.in(shape.spanFromUs, shape.spanToUs);
    f.toUs = f.fromUs + d.logIn(shape.windowMinUs, shape.windowMaxUs);
    if (numbered(f.kind)) {
      f.fromUs = f.toUs = 0;
      f.transaction = static_cast<uint32_t>(d.in(1, shape.maxTransaction));
      f.count = f.kind == FaultKind::NackBurst ? static_cast<uint32_t>(d.in(2, 3)) : 1u;
      f.part = static_cast<uint8_t>(d.in(0, 2));
      f.mask = static_cast<uint8_t>(d.in(1, 255));
      bool clash = false;
      for (uint32_t n = f.transaction; n < f.transaction + f.count; ++n) {
        clash = clash || std::find(used.begin(), used.end(), n) != used.end();
      }
      if (clash) continue;
      for (uint32_t n = f.transaction; n < f.transaction + f.count; ++n) used.push_back(n);
    } else if (f.kind == FaultKind::PowerLoss || f.kind == FaultKind::McuReset) {
      f.toUs = f.fromUs;
    }
    s.faults.push_back(f);
  }
  const uint32_t holds = static_cast<uint32_t>(d.in(0, 2));
  for (uint32_t i = 0; i < holds; ++i) {
    Fault h{FaultKind::Button};
    h.fromUs = d.in(shape.spanFromUs, shape.spanToUs);
    h.toUs = h.fromUs + d.in(50'000, 1'000'000);
    bool overlaps = false;
    for (const Fault &o : s.faults) {
      overlaps =
          overlaps || (o.kind == FaultKind::Button && h.fromUs <= o.toUs && o.fromUs <= h.toUs);
    }
    if (!overlaps) s.faults.push_back(h);
  }
  return s;
}

bool outputsRight(const OutputPair &o, uint32_t frequenza) {
  const double f = static_cast<double>(frequenza);
  for (const tavrel::sim::ClockOutput *c : {&o.clk0, &o.clk1}) {
    if (!c->enabled || !c->running || std::fabs(c->hz - f) > 0.008) return false;
  }
  return !o.clk0.inverted && o.clk1.inverted;
}

Result runSchedule(const ElfImage &image, const Schedule &s, const Shape &shape) {
  BoardOptions opt;
  Struck struck;
  uint64_t timedEnd = 0;  // cycles
  FaultKind timedLast = FaultKind::Button;
  std::vector<FaultKind> numberedKinds;
  for (const Fault &f : s.faults) {
    const uint64_t from = cyclesFromUs(f.fromUs), to = cyclesFromUs(f.toUs);
    if (!numbered(f.kind) && to >= timedEnd) {
      timedEnd = to;
      timedLast = f.kind;
    }
    switch (f.kind) {
      case FaultKind::Nack:
      case FaultKind::NackBurst:
      case FaultKind::CorruptRead:
        for (uint32_t n = f.transaction; n < f.transaction + f.count; ++n) {
          Si5351Fault g;
          g.kind = f.kind == FaultKind::CorruptRead ? Si5351Fault::Kind::CorruptRead
                   : f.kind == FaultKind::NackBurst ? Si5351Fault::Kind::NackAddress
                   : f.part == 0                    ? Si5351Fault::Kind::NackAddress
                   : f.part == 1                    ? Si5351Fault::Kind::NackRegister
                                                    : Si5351Fault::Kind::NackData;
          g.n = n;
          g.mask = f.mask;
          opt.chipFaults.push_back(g);
        }
        struck.ranges.push_back({f.transaction, f.transaction + f.count - 1});
        struck.at.push_back(0);
        numberedKinds.push_back(f.kind);
        break;
      case FaultKind::SdaLow:
        opt.sdaLow.push_back({from, to});
        break;
      case FaultKind::SclLow:
        opt.sclLow.push_back({from, to});
        break;
      case FaultKind::ChipAway:
        opt.chipAbsent.push_back({from, to});
        break;
      case FaultKind::PowerLoss:
        opt.chipPowerLoss.push_back(from);
        break;
      case FaultKind::McuReset:
        opt.mcuResets.push_back(from);
        break;
      case FaultKind::Button:
        opt.holds.push_back({from, to});
        break;
    }
  }
  Board board(image, opt);
  board.addObserver(&struck);
  Marks marks;
  marks.from = timedEnd;
  board.addObserver(&marks);
  Result r;
  auto stopped = [&] { return board.terminal() != Terminal::None; };
  // Every timed fault over; then every numbered fault struck (a transaction
  // number the run has not reached yet strikes later), within a bound.
  board.runUntil(timedEnd);
  const uint64_t waitLimit = timedEnd + cyclesFromUs(10'000'000);
  for (;;) {
    bool pending = false;
    for (std::size_t i = 0; i < struck.ranges.size(); ++i) {
      pending = pending || board.chip().transactions() < struck.ranges[i].second;
    }
    if (!pending || stopped() || board.now() >= waitLimit) break;
    board.runFor(cyclesFromUs(20'000));
  }
  uint64_t lastEnd = timedEnd;
  r.lastKind = timedLast;
  for (std::size_t i = 0; i < struck.at.size(); ++i) {
    if (struck.at[i] > lastEnd) {
      lastEnd = struck.at[i];
      r.lastKind = numberedKinds[i];
    }
  }
  r.lastEndUs = usFromCycles(lastEnd);
  // From the last end on: when were the outputs right for good? The
  // judgement also runs at its end (a step moves frequenza before the
  // transfers of its programming).
  const uint64_t judgeEnd = std::max(board.now(), lastEnd) + cyclesFromUs(shape.judgeUs);
  board.runUntil(judgeEnd);
  marks.judge(board);
  const bool right = marks.right && !stopped();
  const uint64_t rightSince = marks.becameRight;
  r.runUs = usFromCycles(board.now());
  r.lastResetUs = usFromCycles(marks.lastReset);
  r.firstPassUs = marks.firstPass ? usFromCycles(*marks.firstPass) : r.runUs;
  r.startUpUs = r.firstPassUs - r.lastResetUs;
  // The first transfer begun after the last end (strictly after it: a
  // corrupted read is itself a completed transfer) that the chip completed.
  for (const auto &[start, end] : marks.completed) {
    if (start > lastEnd || (start == lastEnd && !numbered(r.lastKind))) {
      r.answeredUs = usFromCycles(end);
      break;
    }
  }
  r.referenceUs = std::max({r.answeredUs, r.firstPassUs, r.lastEndUs});
  const OutputPair o = board.outputs();
  r.frequenza = board.readSymbol32("frequenza");
  r.clk0Hz = o.clk0.hz;
  r.clk1Hz = o.clk1.hz;
  r.clk0Running = o.clk0.enabled && o.clk0.running;
  r.clk1Running = o.clk1.enabled && o.clk1.running;
  if (stopped()) {
    r.outcome = Outcome::Stopped;
  } else if (right) {
    r.outcome = Outcome::Right;
    r.toRightUs = rightSince > lastEnd ? usFromCycles(rightSince - lastEnd) : 0u;
    uint64_t lastReset = 0;
    for (const Fault &f : s.faults) {
      if (f.kind == FaultKind::McuReset && cyclesFromUs(f.fromUs) <= lastEnd)
        lastReset = std::max(lastReset, cyclesFromUs(f.fromUs));
    }
    const uint64_t from = std::max(lastEnd, lastReset + cyclesFromUs(kStartUpUs));
    r.pastStartUpUs = rightSince > from ? usFromCycles(rightSince - from) : 0u;
    const uint64_t ref = cyclesFromUs(r.referenceUs);
    r.fromReferenceUs = rightSince > ref ? usFromCycles(rightSince - ref) : 0u;
  } else {
    r.outcome = r.clk0Running || r.clk1Running ? Outcome::WrongFrequency : Outcome::NoOutput;
  }
  return r;
}

PassTimes measurePassTimes(const ElfImage &image) {
  // The button samples of a fault-free run, with `options`' inputs, to `untilUs`.
  auto samples = [&](BoardOptions opt, uint64_t untilUs) {
    Board board(image, std::move(opt));
    Marks marks;
    marks.keepSamples = true;
    board.addObserver(&marks);
    board.runUntil(cyclesFromUs(untilUs));
    if (board.terminal() != Terminal::None || marks.samples.size() < 4) {
      throw std::runtime_error("the image does not run its loop on a fault-free board");
    }
    return marks.samples;
  };
  // The longest pass that began in [fromUs, toUs).
  auto longest = [](const std::vector<uint64_t> &at, uint64_t fromUs, uint64_t toUs) {
    uint64_t most = 0;
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
      if (at[i] >= cyclesFromUs(fromUs) && at[i] < cyclesFromUs(toUs)) {
        most = std::max(most, at[i + 1] - at[i]);
      }
    }
    return usFromCycles(most);
  };
  PassTimes p;
  const std::vector<uint64_t> idle = samples({}, 2'000'000);
  p.startUpUs = usFromCycles(idle.front());
  p.idlePassUs = longest(idle, 0, 2'000'000);
  BoardOptions held;
  held.holds.push_back({cyclesFromUs(1'000'000), cyclesFromUs(1'500'000)});
  p.stepPassUs = longest(samples(held, 2'000'000), 1'000'000, 1'500'000);
  // A power loss just after a pass's status read: the pass after next finds
  // the chip restarted and programs it.
  BoardOptions lost;
  lost.chipPowerLoss.push_back(idle.back() + cyclesFromUs(20'000));
  const uint64_t repairPass = longest(samples(lost, 3'000'000), 2'000'000, 3'000'000);
  p.programmingUs = repairPass > p.idlePassUs ? repairPass - p.idlePassUs : 0u;
  p.boundUs = 2u * p.idlePassUs + p.programmingUs + kBoundPauses * 1'000u;
  return p;
}

std::string commandLine(const Schedule &s, const Result &r, const std::string &image) {
  std::string c = "tavrel-emu " + image + " --for " + std::to_string(r.runUs) + "us";
  auto us = [](uint64_t v) { return std::to_string(v) + "us"; };
  for (const Fault &f : s.faults) {
    switch (f.kind) {
      case FaultKind::Nack:
      case FaultKind::NackBurst:
        for (uint32_t n = f.transaction; n < f.transaction + f.count; ++n) {
          const char *k = f.kind == FaultKind::NackBurst || f.part == 0 ? "nack-address"
                          : f.part == 1                                 ? "nack-register"
                                                                        : "nack-data";
          c += " --chip " + std::string(k) + "=" + std::to_string(n);
        }
        break;
      case FaultKind::CorruptRead: {
        char m[8];
        std::snprintf(m, sizeof m, "0x%02X", unsigned{f.mask});
        c += " --chip corrupt-read=" + std::to_string(f.transaction) + ":" + m;
        break;
      }
      case FaultKind::SdaLow:
        c += " --bus sda-low=" + us(f.fromUs) + "-" + us(f.toUs);
        break;
      case FaultKind::SclLow:
        c += " --bus scl-low=" + us(f.fromUs) + "-" + us(f.toUs);
        break;
      case FaultKind::ChipAway:
        c += " --chip absent=" + us(f.fromUs) + "-" + us(f.toUs);
        break;
      case FaultKind::PowerLoss:
        c += " --chip power-loss=" + us(f.fromUs);
        break;
      case FaultKind::McuReset:
        c += " --reset " + us(f.fromUs);
        break;
      case FaultKind::Button:
        c += " --hold " + us(f.fromUs) + "-" + us(f.toUs);
        break;
    }
  }
  return c;
}

}  // namespace tavrel::emu::soak
