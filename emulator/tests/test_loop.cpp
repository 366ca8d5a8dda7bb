// The tuning loop of the real image: passes, held button, band wrap, a
// missing chip, the tick wrap, and fast-forward against plain stepping.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include "branch.h"
#include "firmware.h"

namespace tavrel::emu::test {
namespace {

// The enable writes of the loop (value 0x00), skipping the initialisation's 0xFF.
std::vector<EnableSample> loopEnables(const FirmwareRun &r) {
  std::vector<EnableSample> e;
  for (const EnableSample &s : r.enables) {
    if (s.value == 0x00) e.push_back(s);
  }
  return e;
}

void expectOutputsMatch(const EnableSample &s) {
  const OutputPair &o = s.out;
  EXPECT_TRUE(o.clk0.running);
  EXPECT_TRUE(o.clk1.running);
  EXPECT_NEAR(o.clk0.hz, static_cast<double>(s.frequenza), 0.008) << s.frequenza;
  EXPECT_EQ(o.clk1.hz, o.clk0.hz);
  EXPECT_FALSE(o.clk0.inverted);
  EXPECT_TRUE(o.clk1.inverted);
}

TEST(Loop, WithoutAPressOneEnablePerPassAndNoRetune) {
  FirmwareRun r;
  r.board.runUntil(cyclesFromSeconds(2.5));
  const auto e = loopEnables(r);
  ASSERT_GE(e.size(), 15u);
  for (std::size_t i = 1; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(e[i].cycle - e[i - 1].cycle, cyclesFromMs(100));
    EXPECT_LT(e[i].cycle - e[i - 1].cycle, cyclesFromMs(103));
    EXPECT_EQ(e[i].frequenza, 1359000u);
  }
  // After the first enable only register 3 is written.
  const auto w = writes(r.board.chip().log());
  bool afterFirst = false;
  for (const RegWrite &x : w) {
    if (x.reg == 3 && x.value == 0) afterFirst = true;
    if (afterFirst) {
      EXPECT_EQ(x.reg, 3) << "retune without a press";
    }
  }
  EXPECT_EQ(r.timeline.steps(), 0u);
}

TEST(Loop, HeldButtonStepsThroughTheTopAndWraps) {
  BoardOptions opt;
  opt.holds.push_back({cyclesFromSeconds(0.8), kNoEvent});
  FirmwareRun r(opt);
  r.board.runUntil(cyclesFromSeconds(11.5));
  const auto e = loopEnables(r);
  // Frequencies at each pass, after the pass's retune.
  std::vector<uint32_t> f;
  for (const EnableSample &s : e) f.push_back(s.frequenza);
  std::size_t top = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == 1800000u) top = i;
  }
  ASSERT_GT(top, 0u);
  ASSERT_LT(top + 1, f.size());
  EXPECT_EQ(f[top - 1], 1791000u);
  EXPECT_EQ(f[top + 1], 585000u);
  // Every held pass steps once, on the 9 kHz raster, more than 150 ms apart.
  std::size_t firstStep = 0;
  while (firstStep < f.size() && f[firstStep] == 1359000u) ++firstStep;
  ASSERT_LT(firstStep, f.size());
  for (std::size_t i = firstStep; i < f.size(); ++i) {
    SCOPED_TRACE(f[i]);
    const uint32_t prev = f[i - 1];
    EXPECT_EQ(f[i], prev == 1800000u ? 585000u : prev + 9000u);
    EXPECT_GT(e[i].cycle - e[i - 1].cycle, cyclesFromMs(150));
    expectOutputsMatch(e[i]);
  }
  // The board counts every change of `frequenza`; the run may end after a
  // pass's retune and before its enable.
  EXPECT_GE(r.timeline.steps(), f.size() - firstStep);
  EXPECT_LE(r.timeline.steps(), f.size() - firstStep + 1);
}

// The image's own soft-float arithmetic against the worked plans of the
// band: at each enable the chip holds PLL A = 25 + b/c exactly as planned
// (P1..P3 derived here from a, b, c in integers) and Multisynth d. At
// 1800000 Hz, 209714/1048570 and not the equal-valued 209715/1048575.
TEST(Loop, ImageProgramsTheWorkedPlansOfTheBand) {
  struct Plan {
    uint32_t fout, d, a, b, c;
  };
  const Plan plans[] = {{585000, 514, 25, 60293, 1048574},
                        {594000, 506, 25, 49283, 1048574},
                        {1800000, 168, 25, 209714, 1048570}};
  struct Seen {
    uint32_t frequenza;
    tavrel::sim::PllState pll;
    double msRatio;
  };
  BoardOptions opt;
  opt.holds.push_back({0, kNoEvent});
  Board board(firmware(), opt);
  std::vector<Seen> seen;
  TransferHook hook;
  board.addObserver(&hook);
  hook.f = [&](const Si5351Transfer &t) {
    if (t.kind == Si5351Transfer::Kind::Write && t.acked && t.reg == 3 && t.data.size() == 1 &&
        t.data[0] == 0x00) {
      seen.push_back(
          {board.readSymbol32("frequenza"), board.chip().pll(0), board.chip().clock(0).msRatio});
    }
  };
  ;
  // Up from 1368 kHz through the top, the wrap and 594 kHz (1359 kHz: the
  // start-up tests check its register bytes).
  board.runUntil(cyclesFromSeconds(9.5));
  for (const Plan &p : plans) {
    SCOPED_TRACE(p.fout);
    const auto it = std::find_if(seen.begin(), seen.end(),
                                 [&](const Seen &x) { return x.frequenza == p.fout; });
    ASSERT_NE(it, seen.end());
    const uint32_t q = 128u * p.b / p.c;  // b < 2^20: 128 b fits 32 bits
    EXPECT_EQ(it->pll.p1, 128u * p.a + q - 512u);
    EXPECT_EQ(it->pll.p2, 128u * p.b - q * p.c);
    EXPECT_EQ(it->pll.p3, p.c);
    EXPECT_EQ(it->msRatio, static_cast<double>(p.d));
  }
}

// One transfer NACKed by the chip at its register byte: the platform clears
// the flags and leaves the bus idle, so every later transfer goes through,
// without a warning of the I2C model. The driver makes the NACKed transfer
// again at once. The 12th register transfer is the first PLL write of the
// first programming (after si5351_Init's ten and the clear of the sticky
// status), the 30th the R-divider read of output 0; the transfer
// after each is its second attempt, to the same register.
struct NackCase {
  uint32_t n;
  uint8_t reg;      // register of the NACKed transfer
  uint8_t nextReg;  // register of the transfer after it
};
void PrintTo(const NackCase &c, std::ostream *os) { *os << "transfer " << c.n; }

class BusRecovery : public ::testing::TestWithParam<NackCase> {};

TEST_P(BusRecovery, NextTransfersGoThrough) {
  const NackCase &c = GetParam();
  BoardOptions opt;
  opt.chipFault.kind = tavrel::sim::Si5351Fault::Kind::NackAt;
  opt.chipFault.n = c.n;
  FirmwareRun r(opt);
  r.board.runUntil(cyclesFromMs(1100));
  bool nacked = false;
  std::size_t later = 0;
  for (const Si5351Transfer &t : r.board.chip().log()) {
    if (t.number == c.n) {
      EXPECT_EQ(t.reg, c.reg);
      EXPECT_FALSE(t.acked);
      nacked = true;
    } else if (t.number > c.n) {
      if (t.number == c.n + 1) {
        EXPECT_EQ(t.reg, c.nextReg);
      }
      EXPECT_TRUE(t.acked) << "transfer " << t.number;
      ++later;
    }
  }
  EXPECT_TRUE(nacked);
  EXPECT_GT(later, 20u);  // the rest of the programming and the loop's enables
  EXPECT_EQ(r.board.stats().warnings, 0u);
  EXPECT_EQ(r.board.terminal(), Terminal::None);
  const auto e = loopEnables(r);
  ASSERT_GE(e.size(), 2u);
  EXPECT_TRUE(e.back().out.clk0.running);
}

INSTANTIATE_TEST_SUITE_P(Nack, BusRecovery,
                         ::testing::Values(NackCase{12, 26, 26}, NackCase{30, 44, 44}),
                         [](const auto &info) {
                           return "Transfer" + std::to_string(info.param.n);
                         });

TEST(Loop, HeldFromPowerUpFirstEnabledAt1368kHz) {
  BoardOptions opt;
  opt.holds.push_back({0, kNoEvent});
  FirmwareRun r(opt);
  r.board.runUntil(cyclesFromSeconds(1.2));
  const auto e = loopEnables(r);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].frequenza, 1368000u);
  expectOutputsMatch(e[0]);
  EXPECT_NEAR(e[0].out.clk0.hz, 1368000.0, 0.008);
  // Two programming sequences (two PLL writes each) before the first enable.
  unsigned resets = 0;
  for (const RegWrite &w : writes(r.board.chip().log())) {
    if (w.cycle >= e[0].cycle) break;
    if (w.reg == tavrel::sim::si5351::kRegPllReset) ++resets;
  }
  EXPECT_EQ(resets, 4u);
}

TEST(Loop, ChipAbsentLoopKeepsRunningOutputsNeverEnabled) {
  BoardOptions opt;
  ASSERT_TRUE(tavrel::sim::parseSi5351Fault("absent", opt.chipFault));
  opt.holds.push_back({cyclesFromSeconds(1.0), cyclesFromSeconds(3.0)});
  FirmwareRun r(opt);
  r.board.runUntil(cyclesFromSeconds(2.0));
  const uint32_t tick2 = r.board.readSymbol32("uwTick");
  const uint32_t probes2 = r.board.chip().probes();
  const uint32_t f2 = r.board.readSymbol32("frequenza");
  r.board.runUntil(cyclesFromSeconds(4.0));
  EXPECT_EQ(r.board.terminal(), Terminal::None);
  EXPECT_GT(r.board.readSymbol32("uwTick"), tick2 + 1900u);
  EXPECT_GT(r.board.chip().probes(), probes2);       // still trying the bus
  EXPECT_GT(r.board.readSymbol32("frequenza"), f2);  // still stepping
  EXPECT_TRUE(writes(r.board.chip().log()).empty());
  EXPECT_FALSE(r.board.chip().clock(0).enabled);
  for (const TimelineEvent &ev : r.events) {
    EXPECT_NE(ev.kind, TimelineEvent::Kind::Outputs);
    EXPECT_NE(ev.kind, TimelineEvent::Kind::Fault) << ev.text;
  }
}

TEST(Loop, PassLengthAcrossTheTickWrap) {
  FirmwareRun r;
  // At the end of the sixth enable write (its STOP sets STOPF, which the
  // transfer's wait takes before any time-out), put the tick 20 ms below
  // the 32-bit wrap: the pass's 100 ms pause then spans the wrap.
  r.onEach = [&](const Si5351Transfer &t) {
    if (t.kind == Si5351Transfer::Kind::Write && t.acked && t.reg == 3 && t.data[0] == 0 &&
        r.enables.size() == 7) {  // the initialisation's disable and six enables
      r.board.writeSymbol32("uwTick", 0xFFFFFFFFu - 20u);
    }
  };
  r.board.runUntil(cyclesFromSeconds(1.6));
  ASSERT_GE(r.enables.size(), 8u);
  const uint64_t normal = r.enables[5].cycle - r.enables[4].cycle;
  const uint64_t wrapped = r.enables[7].cycle - r.enables[6].cycle;
  EXPECT_LT(r.board.readSymbol32("uwTick"), 1000u);  // it did wrap
  EXPECT_GT(wrapped, cyclesFromMs(100));
  EXPECT_LE(wrapped, cyclesFromMs(102));
  EXPECT_LE(std::llabs(static_cast<long long>(wrapped) - static_cast<long long>(normal)),
            static_cast<long long>(kMs));
  EXPECT_EQ(r.board.terminal(), Terminal::None);
}

// Every bus phase as the wire saw it, with its cycle.
struct PhaseRecorder : BoardObserver {
  struct Phase {
    I2cBusEvent::Kind kind;
    uint64_t cycle;
    uint8_t byte;
    bool ack;
    bool operator==(const Phase &o) const {
      return kind == o.kind && cycle == o.cycle && byte == o.byte && ack == o.ack;
    }
  };
  std::vector<Phase> phases;
  void onBusPhase(const Board &, const I2cBusEvent &e) override {
    phases.push_back({e.kind, e.cycle, e.byte, e.ack});
  }
};

// ---------------------------------------------------------------- against a run that steps every
// cycle

// The tests below hold runs that skip to runs that execute every cycle,
// with the same inputs. Up to where the first input acts, every run that
// steps is the same one without inputs, and stepping costs some twenty
// times what skipping does: its first 0.75 s (the start-up and a few idle
// passes, before any test's input) is emulated once in the process, and
// each test goes on from a copy of it (branch.h), its inputs added as if
// they had been in the options from power-on. The runs that skip start
// from power-on, as before.
constexpr uint64_t kSteppingBranch = cyclesFromMs(750);

BoardOptions steppingOptions() {
  BoardOptions o;
  o.fastForward = false;
  return withChipLog(o);
}

// The stepping run at kSteppingBranch, with every bus phase from power-on.
struct SteppingRun {
  SteppingRun() : board(firmware(), steppingOptions()) {
    board.addObserver(&phases);
    board.runUntil(kSteppingBranch);
  }
  Board board;
  PhaseRecorder phases;
};

// The chip saw the same transactions in both runs (at least `atLeast`):
// each at the same time, of the same kind, register and bytes, and
// acknowledged alike.
void expectSameTransfers(const Board &a, const Board &b, std::size_t atLeast = 0) {
  const auto &la = a.chip().log();
  const auto &lb = b.chip().log();
  ASSERT_GE(la.size(), atLeast);
  ASSERT_EQ(la.size(), lb.size());
  for (std::size_t i = 0; i < la.size(); ++i) {
    SCOPED_TRACE("transaction " + std::to_string(i));
    ASSERT_EQ(la[i].timeNs, lb[i].timeNs);
    EXPECT_EQ(la[i].kind, lb[i].kind);
    EXPECT_EQ(la[i].reg, lb[i].reg);
    EXPECT_EQ(la[i].acked, lb[i].acked);
    EXPECT_EQ(la[i].data, lb[i].data);
  }
}

// Runs `body` on a copy of the stepping run at kSteppingBranch with the
// scheduled inputs of `inputs` added; returns what the body passed to
// branchResult.
std::string fromStepping(const BoardOptions &inputs,
                         const std::function<void(Board &, const PhaseRecorder &)> &body) {
  static SteppingRun run;
  EXPECT_EQ(run.board.now(), kSteppingBranch);
  EXPECT_EQ(run.board.stats().skippedCycles, 0u);
  return inBranch([&] {
    run.board.scheduleInputs(inputs);
    body(run.board, run.phases);
  });
}

TEST(FastForward, SameBusTrafficAsSteppingEveryCycle) {
  BoardOptions stepping;
  stepping.fastForward = false;
  stepping.holds.push_back({cyclesFromSeconds(0.9), cyclesFromSeconds(1.3)});
  BoardOptions skipping = stepping;
  skipping.fastForward = true;
  fromStepping(stepping, [&](Board &a, const PhaseRecorder &) {
    Board b(firmware(), withChipLog(skipping));
    a.runUntil(cyclesFromSeconds(1.6));
    b.runUntil(cyclesFromSeconds(1.6));
    EXPECT_GT(b.stats().skippedCycles, cyclesFromSeconds(1.0));
    EXPECT_EQ(a.stats().skippedCycles, 0u);
    expectSameTransfers(a, b, 101u);
    EXPECT_EQ(a.readSymbol32("uwTick"), b.readSymbol32("uwTick"));
    EXPECT_EQ(a.stackLowWater(), b.stackLowWater());
  });
}

// Something that strikes a few microseconds into the first transaction of
// a pass, while the driver polls the I2C flags and the idle proof skips to
// the peripheral's next phase.
struct PollCase {
  const char *name;
  void (*add)(BoardOptions &, uint64_t start);
};

void PrintTo(const PollCase &c, std::ostream *os) { *os << c.name; }

class InsideAPoll : public ::testing::TestWithParam<PollCase> {
 protected:
  // The first START after 0.75 s of a run that executes every cycle.
  static uint64_t passStart() {
    static const uint64_t start = [] {
      const std::string found = fromStepping({}, [](Board &b, const PhaseRecorder &rec) {
        const std::size_t from = rec.phases.size();
        b.runUntil(cyclesFromMs(860));
        for (std::size_t i = from; i < rec.phases.size(); ++i) {
          if (rec.phases[i].kind == I2cBusEvent::Kind::Start) {
            branchResult(std::to_string(rec.phases[i].cycle));
            return;
          }
        }
      });
      return found.empty() ? uint64_t{0} : uint64_t{std::stoull(found)};
    }();
    return start;
  }
};

// Each run that skips is held to one that executes every cycle: every bus
// phase at the same cycle, the chip's transactions, the tick, the
// exceptions taken and where the core is. A skip past the phase that ends
// a poll, past a time-out or past the input shows in the phases.
TEST_P(InsideAPoll, SameBusPhasesAsSteppingEveryCycle) {
  const uint64_t start = passStart();
  ASSERT_GT(start, cyclesFromMs(750));
  BoardOptions stepping;
  stepping.fastForward = false;
  GetParam().add(stepping, start);
  BoardOptions skipping = stepping;
  skipping.fastForward = true;
  fromStepping(stepping, [&](Board &a, const PhaseRecorder &pa) {
    Board b(firmware(), withChipLog(skipping));
    PhaseRecorder pb;
    b.addObserver(&pb);
    const uint64_t end = start + cyclesFromMs(330);
    a.runUntil(end);
    b.runUntil(end);
    EXPECT_GT(b.stats().skippedCycles, cyclesFromMs(500));
    ASSERT_GT(pa.phases.size(), 100u);
    ASSERT_EQ(pa.phases.size(), pb.phases.size());
    for (std::size_t i = 0; i < pa.phases.size(); ++i) {
      ASSERT_EQ(pa.phases[i], pb.phases[i]) << "phase " << i << " at cycle " << pa.phases[i].cycle;
    }
    expectSameTransfers(a, b);
    EXPECT_EQ(a.readSymbol32("uwTick"), b.readSymbol32("uwTick"));
    EXPECT_EQ(a.readSymbol32("frequenza"), b.readSymbol32("frequenza"));
    EXPECT_EQ(a.stats().exceptions, b.stats().exceptions);
    EXPECT_EQ(a.pc(), b.pc());
  });
}

INSTANTIATE_TEST_SUITE_P(FastForward, InsideAPoll,
                         ::testing::Values(
                             // SCL held through the transfer's 100 ms time-out, which fires while
                             // the master still waits for its clock.
                             PollCase{"SclHeldThroughATimeOut",
                                      [](BoardOptions &o, uint64_t t) {
                                        o.sclLow.push_back({t + 200u, t + cyclesFromMs(150)});
                                      }},
                             // SDA held low for 2 ms from inside the address byte: arbitration
                             // lost, the bus released later.
                             PollCase{"SdaHeldInsideTheAddress",
                                      [](BoardOptions &o, uint64_t t) {
                                        o.sdaLow.push_back({t + 300u, t + cyclesFromMs(2)});
                                      }},
                             // The chip stops answering in the middle of the pass's first
                             // transaction and comes back a quarter of a second later.
                             PollCase{"ChipGoneInsideAPoll",
                                      [](BoardOptions &o, uint64_t t) {
                                        o.chipAbsent.push_back({t + 700u, t + cyclesFromMs(250)});
                                      }},
                             // The button pressed while a flag is polled: the next pass steps.
                             PollCase{"PressInsideAPoll",
                                      [](BoardOptions &o, uint64_t t) {
                                        o.holds.push_back({t + 500u, t + cyclesFromMs(180)});
                                      }}),
                         [](const auto &info) { return std::string(info.param.name); });

// A fresh engine every 40 ms of a held walk (the board's default is ten
// minutes) changes nothing the firmware does.
TEST(EngineRenewal, SameBusTrafficAsOneEngine) {
  BoardOptions one;
  one.holds.push_back({cyclesFromSeconds(0.7), cyclesFromSeconds(1.5)});
  BoardOptions many = one;
  many.engineLifetime = cyclesFromMs(40);
  Board a(firmware(), withChipLog(one));
  Board b(firmware(), withChipLog(many));
  a.runUntil(cyclesFromSeconds(1.8));
  b.runUntil(cyclesFromSeconds(1.8));
  expectSameTransfers(a, b, 201u);
  EXPECT_EQ(a.readSymbol32("frequenza"), b.readSymbol32("frequenza"));
  EXPECT_EQ(a.stackLowWater(), b.stackLowWater());
}

// Whole tick periods of HAL_Delay are skipped at once (tick_period.h). Each
// run with them is held to a run that executes every cycle, at ends chosen
// inside a pause, on both sides of the pause's last tick and across the
// transfers after it: the same time, core registers, SRAM (the tick
// counter, the stacked frames), tick interrupts taken, bus traffic. A skip
// one tick too long or too short, or one across the loop's exit, shows in
// the tick counter or the time of the next transfer.
TEST(TickPeriods, SameStateAsSteppingEveryCycle) {
  BoardOptions stepping;
  stepping.fastForward = false;
  BoardOptions skipping = stepping;
  skipping.fastForward = true;
  // The first transfer of a pass after 1 s: its pause ends one tick before.
  const std::string found = fromStepping({}, [](Board &a, const PhaseRecorder &) {
    a.runUntil(cyclesFromSeconds(1.0));
    const std::size_t before = a.chip().log().size();
    a.runUntil(cyclesFromSeconds(1.2));
    ASSERT_GT(a.chip().log().size(), before);
    branchResult(std::to_string(a.chip().log()[before].timeNs));
  });
  ASSERT_FALSE(found.empty());
  const uint64_t firstNs = std::stoull(found);
  const uint64_t exit = firstNs * 16u / 1000u;  // 16 cycles per microsecond
  std::vector<uint64_t> ends = {exit - cyclesFromMs(50), exit - cyclesFromMs(1) - 1,
                                exit - cyclesFromMs(1),  exit - cyclesFromMs(1) + 1,
                                exit - 300u * 16u,       exit - 1,
                                exit + 700u * 16u,       exit + cyclesFromMs(37)};
  ASSERT_GT(ends.front(), kSteppingBranch);
  const int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                       UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R12, UC_ARM_REG_SP,
                       UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
  fromStepping({}, [&](Board &ref, const PhaseRecorder &) {
    for (uint64_t end : ends) {
      SCOPED_TRACE(end);
      ref.runUntil(end);
      Board b(firmware(), withChipLog(skipping));
      b.runUntil(end);
      EXPECT_GT(b.stats().skippedTicks, 300u);
      ASSERT_EQ(ref.now(), b.now());
      for (int r : kRegs) EXPECT_EQ(ref.reg(r), b.reg(r)) << "register " << r;
      uint32_t words = 0;
      for (uint32_t at = Cpu::sramBase(); ref.tryRead32(at); at += 4u, ++words) {
        ASSERT_EQ(ref.read32(at), b.read32(at)) << "SRAM word " << std::hex << at;
      }
      EXPECT_GE(words, 2048u);
      EXPECT_EQ(ref.stats().exceptions, b.stats().exceptions);
      expectSameTransfers(ref, b);
    }
  });
}

// An input in the middle of a pause takes effect at its cycle: the skip
// stops short of it. The button pressed and released at odd instants
// inside pauses gives the same bus traffic and end state as stepping.
TEST(TickPeriods, InputsInsideAPauseKeepTheirCycle) {
  BoardOptions stepping;
  stepping.fastForward = false;
  stepping.holds.push_back({cyclesFromSeconds(1.0) + 12345u, cyclesFromSeconds(1.0) + 54321u});
  stepping.chipPowerLoss.push_back(cyclesFromSeconds(1.3) + 777u);
  BoardOptions skipping = stepping;
  skipping.fastForward = true;
  fromStepping(stepping, [&](Board &a, const PhaseRecorder &) {
    Board b(firmware(), withChipLog(skipping));
    a.runUntil(cyclesFromSeconds(1.7));
    b.runUntil(cyclesFromSeconds(1.7));
    EXPECT_GT(b.stats().skippedTicks, 500u);
    expectSameTransfers(a, b);
    EXPECT_EQ(a.readSymbol32("uwTick"), b.readSymbol32("uwTick"));
    EXPECT_EQ(a.stats().exceptions, b.stats().exceptions);
    EXPECT_EQ(a.pc(), b.pc());
  });
}

// A stretch of ticks proven in one pause is tried again, from the visit at
// the same phase of its tick, in the pauses after it. Over some forty
// passes the pauses begin at each phase; the run that skips keeps every
// transaction's time and ends in the state of the run that steps. Taking
// the learned stretch from a visit at another phase puts a pause a tick
// out (at 3.2 s).
TEST(TickPeriods, LearnedStretchHoldsInLaterPauses) {
  BoardOptions stepping;
  stepping.fastForward = false;
  BoardOptions skipping = stepping;
  skipping.fastForward = true;
  fromStepping(stepping, [&](Board &a, const PhaseRecorder &) {
    Board b(firmware(), withChipLog(skipping));
    // In the command line's slices of 250 ms, which end inside pauses.
    const uint64_t end = cyclesFromSeconds(4.5) + 4321u;
    a.runUntil(end);
    while (b.now() < end) b.runUntil(std::min(end, b.now() + cyclesFromMs(250)));
    EXPECT_GT(b.stats().skippedTicks, 3000u);
    expectSameTransfers(a, b, 151u);
    EXPECT_EQ(a.stats().exceptions, b.stats().exceptions);
    EXPECT_EQ(a.pc(), b.pc());
    for (uint32_t at = Cpu::sramBase(); a.tryRead32(at); at += 4u) {
      ASSERT_EQ(a.read32(at), b.read32(at)) << "SRAM word " << std::hex << at;
    }
  });
}

// A pause that starts at the same turn of the learned stretch as one
// before is answered from that pause's evaluation, with the tick counter
// and the pause's start tick moved on (TickPeriod::Memo). Around the
// recalled pauses come those it must not answer: the pauses of the
// programming a press starts (other lengths), the re-initialisation after
// the chip lost power, a reset (the stretch forgotten) and the run's end
// inside a pause, in slices that end inside pauses. Every transaction keeps
// its time and the run ends in the state of the run that steps. Recalling
// a pause with another length, or moving a value of the memo wrongly,
// puts the next transfer a tick or a pause out.
TEST(TickPeriods, RecalledPausesAsSteppingEveryCycle) {
  BoardOptions stepping;
  stepping.fastForward = false;
  stepping.holds.push_back({cyclesFromSeconds(2.0) + 333u, cyclesFromSeconds(2.25) + 4321u});
  stepping.chipPowerLoss.push_back(cyclesFromSeconds(2.7) + 99u);
  stepping.mcuResets.push_back(cyclesFromSeconds(3.3) + 5555u);
  BoardOptions skipping = stepping;
  skipping.fastForward = true;
  fromStepping(stepping, [&](Board &a, const PhaseRecorder &) {
    Board b(firmware(), withChipLog(skipping));
    const uint64_t end = cyclesFromSeconds(4.5) + 1234u;  // inside a pause
    a.runUntil(end);
    uint64_t beforePress = 0;
    while (b.now() < end) {
      b.runUntil(std::min(end, b.now() + cyclesFromMs(250)));
      if (b.now() <= cyclesFromSeconds(2.0)) beforePress = b.stats().recalledProofs;
    }
    EXPECT_GE(beforePress, 3u);
    EXPECT_GT(b.stats().recalledProofs, beforePress);  // and after the reset
    expectSameTransfers(a, b, 151u);
    EXPECT_EQ(a.stats().exceptions, b.stats().exceptions);
    EXPECT_EQ(a.stats().resets, b.stats().resets);
    EXPECT_EQ(a.pc(), b.pc());
    for (uint32_t at = Cpu::sramBase(); a.tryRead32(at); at += 4u) {
      ASSERT_EQ(a.read32(at), b.read32(at)) << "SRAM word " << std::hex << at;
    }
  });
}

}  // namespace
}  // namespace tavrel::emu::test
