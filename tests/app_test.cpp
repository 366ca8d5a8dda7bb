// Application: start-up order and pauses, and the tuning loop, run through
// the firmware's own App_Start / App_Pass on the host platform.
#include <algorithm>

#include "test_support.h"

namespace tavrel::test {
namespace {

using host::Call;
using host::Event;
using Kind = sim::Si5351Fault::Kind;

constexpr uint64_t MS = 1000000u;

class App : public ::testing::Test {
 protected:
  void SetUp() override { host::reset(); }

  static size_t indexOf(std::function<bool(const Event &)> match, size_t from = 0) {
    const auto &c = host::calls();
    for (size_t i = from; i < c.size(); ++i) {
      if (match(c[i])) {
        return i;
      }
    }
    ADD_FAILURE() << "call not found";
    return c.size();
  }
  static std::function<bool(const Event &)> is(Call call) {
    return [call](const Event &e) { return e.call == call; };
  }
  static std::function<bool(const Event &)> delay(uint32_t ms) {
    return [ms](const Event &e) { return e.call == Call::Delay && e.arg == ms; };
  }
  static std::function<bool(const Event &)> write(uint32_t reg) {
    return [reg](const Event &e) { return e.call == Call::I2cMemWrite && e.arg == reg; };
  }

  // Writes of `value` to the output enable register in the chip's log, with
  // their times.
  static std::vector<uint64_t> enableWrites(uint8_t value) {
    std::vector<uint64_t> out;
    for (const auto &t : host::chip().log()) {
      if (isAckedWrite(t, si5351::kRegOutputEnable, value)) {
        out.push_back(t.timeNs);
      }
    }
    return out;
  }
  static size_t pllResets() { return host::chip().pll(0).resets; }
};

TEST_F(App, StartUpRunsInOrderWithItsPauses) {
  App_Start();
  EXPECT_EQ(frequenza, 1359000u);

  const size_t halInit = indexOf(is(Call::HalInit));
  const size_t clocks = indexOf(is(Call::RccClockConfig));
  const size_t gpio = indexOf([](const Event &e) {
    return e.call == Call::GpioInit && e.object == GPIOC && e.arg == 0x4000;
  });
  const size_t i2c = indexOf(is(Call::I2cInit));
  const size_t pause100 = indexOf(delay(100));
  const size_t chipInit = indexOf(write(si5351::kRegOutputEnable));
  const size_t load = indexOf(write(si5351::kRegCrystalLoad));
  const size_t pause500 = indexOf(delay(500));
  const size_t firstPll = indexOf(write(si5351::kRegPllA));
  EXPECT_EQ(halInit, 0u);
  EXPECT_LT(halInit, clocks);
  EXPECT_LT(clocks, gpio);
  EXPECT_LT(gpio, i2c);
  EXPECT_LT(i2c, pause100);
  EXPECT_LT(pause100, chipInit);
  EXPECT_LT(chipInit, load);
  EXPECT_LT(load, pause500);
  EXPECT_LT(pause500, firstPll);

  // Nothing reaches the bus before the 100 ms pause, and the button is not
  // read during start-up.
  const auto &c = host::calls();
  for (size_t i = 0; i < pause100; ++i) {
    EXPECT_NE(c[i].call, Call::I2cIsDeviceReady);
    EXPECT_NE(c[i].call, Call::I2cMemWrite);
  }
  EXPECT_TRUE(host::callsOf(Call::ReadPin).empty());

  // More than 100 ms before the chip's initialisation, more than 500 ms
  // between its last write and the first programming.
  EXPECT_GT(c[chipInit].timeNs - c[pause100].timeNs, 100 * MS);
  EXPECT_GT(c[firstPll].timeNs - c[load].timeNs, 500 * MS);

  // Programmed for 1359000 Hz, outputs still disabled.
  EXPECT_NEAR(host::chip().clock(0).hz, 1359000.0032, 0.0001);
  EXPECT_FALSE(host::chip().clock(0).enabled);
  EXPECT_EQ(pllResets(), 2u);
  EXPECT_EQ(host::chip().reg(si5351::kRegOutputEnable), 0xFF);
}

// Exactly the pauses of start-up: 100 ms, 500 ms and the five 10 ms pauses of
// the first programming sequence; start-up ends with that sequence's last
// write, so the loop's first sample follows at once.
TEST_F(App, StartUpPausesAreExactlyTheseAndNoneAtTheEnd) {
  App_Start();
  std::vector<uint32_t> pauses;
  for (const Event &e : host::callsOf(Call::Delay)) pauses.push_back(e.arg);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 500, 10, 10, 10, 10, 10}));
  const auto &c = host::calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back().call, Call::I2cMemWrite);
  EXPECT_EQ(c.back().arg, si5351::kRegPllReset);  // the PLL reset closing the sequence
}

TEST_F(App, PassWithoutPressOnlyEnablesAndPauses) {
  App_Start();
  host::clearCalls();
  host::chip().clearLog();
  const uint64_t t0 = host::nowNs();
  App_Pass();
  EXPECT_EQ(frequenza, 1359000u);
  const auto reads = host::callsOf(Call::ReadPin);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].object, GPIOC);
  EXPECT_EQ(reads[0].arg, 0x4000u);
  EXPECT_EQ(chipAccesses(), (std::vector<Access>{W(si5351::kRegOutputEnable, 0x00)}));
  const auto delays = host::callsOf(Call::Delay);
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0].arg, 100u);
  // Sample, enable, then pause.
  const size_t sample = indexOf(is(Call::ReadPin));
  const size_t enable = indexOf(write(si5351::kRegOutputEnable));
  const size_t pause = indexOf(delay(100));
  EXPECT_LT(sample, enable);
  EXPECT_LT(enable, pause);
  EXPECT_EQ(pause + 1, host::calls().size());
  const uint64_t pass = host::nowNs() - t0;
  EXPECT_GT(pass, 100 * MS);
  EXPECT_LE(pass, 102 * MS);
  EXPECT_TRUE(host::chip().clock(0).running);
  EXPECT_TRUE(host::chip().clock(1).running);
}

struct StepCase {
  uint32_t from;
  uint32_t to;
  uint32_t c;  // PLL A denominator of the new plan
  uint32_t d;  // Multisynth ratio of the new plan
};
void PrintTo(const StepCase &s, std::ostream *os) { *os << s.from << " -> " << s.to; }

class Step : public App, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Step, OnePressStepsOnceAndRetunes) {
  const StepCase &s = GetParam();
  App_Start();
  frequenza = s.from;
  host::setButton(true);
  host::chip().clearLog();
  const uint64_t t0 = host::nowNs();
  App_Pass();
  EXPECT_EQ(frequenza, s.to);
  EXPECT_GT(host::nowNs() - t0, 150 * MS);
  EXPECT_EQ(host::chip().pll(0).p3, s.c);
  EXPECT_EQ(host::chip().clock(0).msRatio, static_cast<double>(s.d));
  EXPECT_NEAR(host::chip().clock(0).hz, s.to, 0.008);
  EXPECT_NEAR(host::chip().clock(1).hz, s.to, 0.008);
  EXPECT_TRUE(host::chip().clock(1).inverted);
  EXPECT_TRUE(host::chip().clock(0).running);
}

INSTANTIATE_TEST_SUITE_P(Edges, Step,
                         ::testing::Values(StepCase{1791000, 1800000, 1048570, 168},
                                           StepCase{1800000, 585000, 1048574, 514}),
                         [](const auto &info) { return std::to_string(info.param.from); });

// Held from power-up: the first pass already steps; the outputs come on at
// 1368000 Hz after two programming sequences.
TEST_F(App, HeldFromPowerUpFirstEnablesAt1368kHz) {
  host::setButton(true);
  size_t resetsAtFirstEnable = 0;
  double hzAtFirstEnable = 0.0;
  host::chip().setTransferListener([&](const Si5351Transfer &t) {
    if (isAckedWrite(t, si5351::kRegOutputEnable, 0x00) && resetsAtFirstEnable == 0) {
      resetsAtFirstEnable = host::chip().pll(0).resets;
      hzAtFirstEnable = host::chip().clock(0).hz;
    }
  });
  App_Start();
  EXPECT_TRUE(enableWrites(0x00).empty());
  App_Pass();
  EXPECT_EQ(frequenza, 1368000u);
  EXPECT_EQ(resetsAtFirstEnable, 4u);  // two resets per sequence
  EXPECT_NEAR(hzAtFirstEnable, 1368000.0, 0.008);
  host::chip().setTransferListener(nullptr);
}

struct WalkCase {
  uint32_t passes;
  uint32_t frequency;
};
void PrintTo(const WalkCase &w, std::ostream *os) { *os << w.passes << " passes"; }

class HeldWalk : public App, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(HeldWalk, EveryPassStepsOnce) {
  const WalkCase &w = GetParam();
  host::setButton(true);
  App_Start();
  uint64_t last = host::nowNs();
  for (uint32_t i = 0; i < w.passes; ++i) {
    App_Pass();
    EXPECT_GT(host::nowNs() - last, 150 * MS);
    last = host::nowNs();
  }
  EXPECT_EQ(frequenza, w.frequency);
  EXPECT_EQ(pllResets(), 2u * (w.passes + 1u));
  EXPECT_NEAR(host::chip().clock(0).hz, w.frequency, 0.008);
}

INSTANTIATE_TEST_SUITE_P(Band, HeldWalk,
                         ::testing::Values(WalkCase{1, 1368000}, WalkCase{49, 1800000},
                                           WalkCase{50, 585000}, WalkCase{136, 1359000}),
                         [](const auto &info) { return std::to_string(info.param.passes); });

// A press seen by some samples: exactly one step per sampled pass.
TEST_F(App, PressBetweenSamplesIsNotSeenAndHeldPassesCount) {
  App_Start();
  const uint64_t now = host::nowMs();
  host::holdButton(now + 20, now + 60);  // inside the first pass's pause
  App_Pass();
  App_Pass();
  EXPECT_EQ(frequenza, 1359000u);
  const uint64_t t = host::nowMs();
  host::holdButton(t, t + 1);  // exactly at the next sample
  App_Pass();
  App_Pass();
  EXPECT_EQ(frequenza, 1368000u);
}

// si5351_Init fails: the loop goes on stepping, the outputs never come on,
// and nothing hangs (the probe is bounded).
struct InitFailure {
  const char *name;
  sim::Si5351Fault fault;
};
void PrintTo(const InitFailure &f, std::ostream *os) { *os << f.name; }

class FailedInit : public App, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(FailedInit, LoopKeepsSteppingWithOutputsOff) {
  host::chip().setFault(GetParam().fault);
  host::setButton(true);
  App_Start();
  EXPECT_EQ(si5351_testConfig()->initialised, 0u);
  host::chip().clearLog();
  for (uint32_t i = 0; i < 5; ++i) {
    const uint64_t t0 = host::nowNs();
    App_Pass();
    // Five pauses and the loop pause, plus a bounded amount of bus time.
    EXPECT_LT(host::nowNs() - t0, 200 * MS);
  }
  EXPECT_EQ(frequenza, 1359000u + 5 * 9000u);
  EXPECT_TRUE(enableWrites(0x00).empty());
  EXPECT_EQ(host::chip().reg(si5351::kRegOutputEnable), 0xFF);
  EXPECT_FALSE(host::chip().clock(0).running);
  EXPECT_EQ(pllResets(), 0u);
  // The initialisation is not tried again: none of its registers (the
  // enable register, the eight CLK controls, the crystal load) is addressed.
  for (const Si5351Transfer &t : host::chip().log()) {
    if (t.kind != Si5351Transfer::Kind::Write) continue;
    EXPECT_FALSE(t.reg == si5351::kRegOutputEnable ||
                 (t.reg >= clkControl(0) && t.reg < clkControl(si5351::kClockCount)) ||
                 t.reg == si5351::kRegCrystalLoad)
        << "write to register " << int{t.reg} << " after the failed initialisation";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedInit,
    ::testing::Values(InitFailure{"absent", fault(Kind::Absent)},
                      InitFailure{"silent_after_first_write", fault(Kind::NackFrom, 2)},
                      InitFailure{"load_register_nacked",
                                  fault(Kind::NackReg, 0, si5351::kRegCrystalLoad)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one fault on the bus

// Register transfers of start-up up to the first enable: 10 of
// si5351_Init, then the programming sequence (two PLLs and two Multisynths
// of 9 each, two R dividers of 2), then the pass's enable write. A retune
// pass is the sequence and the enable.
constexpr uint32_t kSequenceTransfers = 2 * 9 + 2 * 9 + 2 * 2;
constexpr uint32_t kStartUpTransfers = 10 + kSequenceTransfers + 1;
constexpr uint32_t kRetuneTransfers = kSequenceTransfers + 1;

// Both outputs on at the frequency the plan gives for `fout` (within 0.008
// Hz, as for every channel of the band), CLK1 the inverted twin.
void expectOutputsAt(uint32_t fout) {
  EXPECT_EQ(frequenza, fout);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(testing::Message() << "CLK" << n);
    const sim::ClockOutput clk = host::chip().clock(n);
    EXPECT_TRUE(clk.running);
    EXPECT_TRUE(clk.enabled);
    EXPECT_NEAR(clk.hz, fout, 0.008);
    EXPECT_EQ(clk.inverted, n == 1);
  }
}

class OneFaultOnTheBus : public App, public ::testing::WithParamInterface<OneFault> {
 protected:
  static uint64_t limitNs() {
    // A failed attempt costs a few bus transactions, or one 100 ms time-out.
    return (GetParam() == OneFault::TransferTimesOut ? 102u : 2u) * MS;
  }
};

// Every transfer of start-up struck once: the first pass finds both outputs
// at 1359 kHz and the chip holding exactly the registers of the fault-free
// run, at most one failed attempt later than without the fault.
TEST_P(OneFaultOnTheBus, StartUpEndsAsWithoutIt) {
  App_Start();
  App_Pass();
  ASSERT_EQ(host::chip().dataTransfers(), kStartUpTransfers);
  expectOutputsAt(1359000);
  const auto healthy = host::chip().registers();
  const uint64_t healthyNs = host::nowNs();

  for (uint32_t n = 1; n <= kStartUpTransfers; ++n) {
    SCOPED_TRACE(testing::Message() << "transfer " << n);
    host::reset();
    strikeOnce(GetParam(), n);
    App_Start();
    App_Pass();
    expectOutputsAt(1359000);
    EXPECT_EQ(host::chip().registers(), healthy);
    expectStruckOnce(GetParam());
    // Later, or not at all when a 10 ms pause absorbed the delay.
    EXPECT_GE(host::nowNs(), healthyNs);
    EXPECT_LE(host::nowNs() - healthyNs, limitNs());
  }
}

// Every transfer of one retune (1359 -> 1368 kHz) struck once: the pass
// ends at 1368 kHz with the fault-free registers, and the next pass keeps
// the loop's rhythm (its pause and one enable write).
TEST_P(OneFaultOnTheBus, RetuneEndsAsWithoutIt) {
  auto retune = [](bool strike, uint32_t n) {
    host::reset();
    App_Start();
    App_Pass();
    host::setButton(true);
    host::clearCalls();
    if (strike) {
      strikeOnce(GetParam(), n);
    }
    const uint64_t t0 = host::nowNs();
    const uint32_t before = host::chip().dataTransfers();
    App_Pass();
    host::setButton(false);
    // The NACKed attempt is a data transfer of its own on the bus.
    const bool nacked = strike && GetParam() == OneFault::NackRegisterByte;
    EXPECT_EQ(host::chip().dataTransfers() - before, kRetuneTransfers + (nacked ? 1u : 0u));
    return host::nowNs() - t0;
  };
  const uint64_t healthyPass = retune(false, 0);
  expectOutputsAt(1368000);
  const auto healthy = host::chip().registers();

  for (uint32_t n = 1; n <= kRetuneTransfers; ++n) {
    SCOPED_TRACE(testing::Message() << "transfer " << n);
    const uint64_t pass = retune(true, n);
    expectOutputsAt(1368000);
    EXPECT_EQ(host::chip().registers(), healthy);
    expectStruckOnce(GetParam());
    EXPECT_GE(pass, healthyPass);
    EXPECT_LE(pass - healthyPass, limitNs());
    const uint64_t t0 = host::nowNs();
    App_Pass();
    const uint64_t next = host::nowNs() - t0;
    EXPECT_GT(next, 100 * MS);
    EXPECT_LE(next, 102 * MS);
    expectOutputsAt(1368000);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneFaultOnTheBus,
                         ::testing::Values(OneFault::NackRegisterByte, OneFault::TransferTimesOut,
                                           OneFault::ChipAwayForAProbe),
                         [](const auto &info) { return std::string(name(info.param)); });

// ---------------------------------------------------------------- a bus stuck for good

// Every probe and transfer runs into its time-out from the retune on. The
// pass fails 25 transfers on all three attempts: the first PLL write (the
// operation stops there), all nine of each Multisynth, the read and the
// stand-in write of each R divider, the second PLL's first write and the
// enable. Each takes three attempts of three probe calls of 101 ms: 909 ms.
// With the five pauses and the loop pause that is 22.9 s, well inside the
// bound of 41 transfers of SI5351_TRANSFER_MAX_MS each. The next pass
// without a step is one failing enable and the pause.
TEST_F(App, PassOnAStuckBusStaysBounded) {
  App_Start();
  App_Pass();
  host::setI2cStalled(true, true);
  host::setButton(true);
  const uint64_t t0 = host::nowNs();
  App_Pass();
  const uint64_t pass = host::nowNs() - t0;
  EXPECT_EQ(frequenza, 1368000u);
  const uint64_t failing = 25u * 909u * MS;
  EXPECT_GT(pass, failing + (5 * 10 + 100) * MS);
  EXPECT_LE(pass, failing + (5 * 11 + 101) * MS);
  EXPECT_LE(pass, (41u * uint64_t{SI5351_TRANSFER_MAX_MS} + 5 * 11 + 101) * MS);

  host::setButton(false);
  const uint64_t t1 = host::nowNs();
  App_Pass();
  const uint64_t idle = host::nowNs() - t1;
  EXPECT_GT(idle, (909 + 100) * MS);
  EXPECT_LE(idle, (909 + 101) * MS);
  // The chip still holds the 1359 kHz setting and its outputs.
  EXPECT_NEAR(host::chip().clock(0).hz, 1359000.0032, 0.0001);
  EXPECT_TRUE(host::chip().clock(0).running);
}

}  // namespace
}  // namespace tavrel::test
