// Application: start-up order and pauses, and the tuning loop, run through
// the firmware's own App_Start / App_Pass on the host platform.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>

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

// The pass reads the sticky status (register 1) once; the first pass after
// start-up then clears it, as every pass after a complete programming does.
TEST_F(App, PassWithoutPressReadsTheStatusEnablesAndPauses) {
  App_Start();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    host::clearCalls();
    host::chip().clearLog();
    const uint64_t t0 = host::nowNs();
    App_Pass();
    EXPECT_EQ(frequenza, 1359000u);
    const auto reads = host::callsOf(Call::ReadPin);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].object, GPIOC);
    EXPECT_EQ(reads[0].arg, 0x4000u);
    const std::vector<Access> got = chipAccesses();
    const std::vector<Access> clear{W(si5351::kRegStatusSticky, 0x00)};
    ASSERT_EQ(got.size(), pass == 0 ? 3u : 2u);
    EXPECT_FALSE(got[0].write);
    EXPECT_EQ(got[0].reg, si5351::kRegStatusSticky);
    EXPECT_EQ(got[0].value & si5351::kStatusSysInit, 0);
    EXPECT_EQ(std::vector<Access>(got.begin() + 1, got.end()),
              (pass == 0 ? clear : std::vector<Access>{}) +
                  std::vector<Access>{W(si5351::kRegOutputEnable, 0x00)});
    const auto delays = host::callsOf(Call::Delay);
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0].arg, 100u);
    // Sample, status, enable, then pause.
    const size_t sample = indexOf(is(Call::ReadPin));
    const size_t status = indexOf(is(Call::I2cMemRead));
    const size_t enable = indexOf(write(si5351::kRegOutputEnable));
    const size_t pause = indexOf(delay(100));
    EXPECT_LT(sample, status);
    EXPECT_LT(status, enable);
    EXPECT_LT(enable, pause);
    EXPECT_EQ(pause + 1, host::calls().size());
    const uint64_t pass_ns = host::nowNs() - t0;
    EXPECT_GT(pass_ns, 100 * MS);
    EXPECT_LE(pass_ns, 102 * MS);
    EXPECT_TRUE(host::chip().clock(0).running);
    EXPECT_TRUE(host::chip().clock(1).running);
  }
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

// si5351_Init fails for good: the loop goes on stepping and the outputs
// never come on, and nothing hangs. A chip that does not answer is sent
// nothing but the one status read of each pass (one failing transfer: 27
// address trials); a chip that answers but refuses a register of the
// initialisation has it tried again in every pass from the second on,
// never completed.
struct InitFailure {
  const char *name;
  sim::Si5351Fault fault;
  bool answers;  // the chip takes the status read
};
void PrintTo(const InitFailure &f, std::ostream *os) { *os << f.name; }

class FailedInit : public App, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(FailedInit, LoopKeepsSteppingWithOutputsOff) {
  const InitFailure &c = GetParam();
  host::chip().setFault(c.fault);
  host::setButton(true);
  App_Start();
  EXPECT_EQ(si5351_testConfig()->initialised, 0u);
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    host::chip().clearLog();
    const uint64_t t0 = host::nowNs();
    App_Pass();
    // Five pauses and the loop pause, plus a bounded amount of bus time.
    EXPECT_LT(host::nowNs() - t0, 200 * MS);
    size_t inits = 0;
    for (const Si5351Transfer &t : host::chip().log()) {
      inits += t.kind == Si5351Transfer::Kind::Write && t.reg == si5351::kRegOutputEnable &&
                       t.data == std::vector<uint8_t>{0xFF}
                   ? 1u
                   : 0u;
    }
    if (c.answers) {
      // After a start-up that failed, the first pass looks at the chip;
      // every pass after that tries again.
      EXPECT_EQ(inits, i == 0 ? 0u : 1u) << "si5351_Init tried again once per pass";
    } else {
      EXPECT_TRUE(attemptedRegisters().empty());
      EXPECT_EQ(probeCount(), SI5351_TRANSFER_ATTEMPTS * SI5351_READY_PROBES * SI5351_READY_TRIALS);
    }
  }
  EXPECT_EQ(frequenza, 1359000u + 5 * 9000u);
  EXPECT_TRUE(enableWrites(0x00).empty());
  EXPECT_EQ(host::chip().reg(si5351::kRegOutputEnable), 0xFF);
  EXPECT_FALSE(host::chip().clock(0).running);
  EXPECT_EQ(pllResets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedInit,
    ::testing::Values(InitFailure{"absent", fault(Kind::Absent), false},
                      InitFailure{"silent_after_first_write", fault(Kind::NackFrom, 2), false},
                      InitFailure{"load_register_nacked",
                                  fault(Kind::NackReg, 0, si5351::kRegCrystalLoad), true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one fault on the bus

// Register transfers of start-up up to the first enable: 10 of
// si5351_Init and the clear of the sticky status, then the programming
// sequence (two PLLs and two Multisynths of 9 each, two R dividers of 2),
// then the pass's status read, clear and enable write. A retune pass is the
// sequence, the status read, the clear and the enable.
constexpr uint32_t kSequenceTransfers = 2 * 9 + 2 * 9 + 2 * 2;
constexpr uint32_t kStartUpTransfers = 10 + 1 + kSequenceTransfers + 3;
constexpr uint32_t kRetuneTransfers = kSequenceTransfers + 3;
static_assert(kStartUpTransfers == APP_INIT_TRANSFERS + APP_SEQUENCE_TRANSFERS + 3);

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
// status read (a chip that does not answer is not sent the clear nor the
// enable). Each takes three attempts of three probe calls of 101 ms: 909
// ms. With the five pauses and the loop pause that is 22.9 s, well inside
// the pass bound (APP_PASS_MAX_MS). The next pass without a step is one
// failing status read and the pause: nothing is programmed while the chip
// does not answer.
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
  EXPECT_LE(pass, uint64_t{APP_PASS_MAX_MS} * MS);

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

// ---------------------------------------------------------------- faults that end

// The register file of the fault-free run after the same presses: every
// register but the status pair, which holds the moment's state.
std::array<uint8_t, 256> withoutStatus(std::array<uint8_t, 256> r) {
  r[si5351::kRegStatus] = 0;
  r[si5351::kRegStatusSticky] = 0;
  return r;
}

// A fault that ends. `during` runs the firmware with the fault in place
// (from App_Start on) and ends it; the check then allows two passes (plus
// the programming they make) for the outputs to be right again, with the
// registers of a fault-free run that ends at the same frequency.
struct EndingFault {
  const char *name;
  std::function<void()> during;
  uint32_t endsAt;  // frequenza once over
};
void PrintTo(const EndingFault &f, std::ostream *os) { *os << f.name; }

// Arms `act` for the n-th data transfer from now on (1-based), once.
void atTransfer(uint32_t n, std::function<void()> act) {
  const uint32_t target = host::chip().dataTransfers() + n;
  auto done = std::make_shared<bool>(false);
  host::chip().setTransferListener([target, done, act](const Si5351Transfer &t) {
    if (!*done && t.number == target) {
      *done = true;
      act();
    }
  });
}

// One press: the pass steps 1359 -> 1368 kHz.
void pressedPass() {
  host::setButton(true);
  App_Pass();
  host::setButton(false);
}

// Transfers of a retune in their order (1-based): PLL A 1-9, Multisynth 0
// 10-18, R divider 0 19 (read) and 20, Multisynth 1 21-29, R divider 1 30
// and 31, PLL A 32-40.
constexpr uint32_t kRdiv0Read = 19;
constexpr uint32_t kMs1First = 21;
// The pass's status read follows the retune's 40 transfers.
constexpr uint32_t kRetuneStatusRead = 41;

std::vector<EndingFault> endingFaults() {
  return {
      {"power_loss_between_passes",
       [] {
         App_Start();
         App_Pass();
         host::chip().powerLoss();
       },
       1359000},
      {"power_loss_inside_a_retune",
       [] {
         App_Start();
         App_Pass();
         atTransfer(kMs1First, [] { host::chip().powerLoss(); });
         pressedPass();
       },
       1368000},
      {"power_loss_hidden_by_a_corrupted_status_read",
       [] {
         // The chip restarts inside a retune that then completes without a
         // failed transfer; the pass's status read comes back with
         // SYS_INIT_STKY flipped off (the loss-of-lock bits still set), the
         // one read that could have told.
         App_Start();
         App_Pass();
         atTransfer(kMs1First, [] { host::chip().powerLoss(); });
         sim::Si5351Fault f =
             fault(Kind::CorruptRead, host::chip().transactions() + 2 * kRetuneStatusRead);
         f.mask = si5351::kStatusSysInit;
         host::chip().setFault(f);
         pressedPass();
         host::chip().setFault(sim::Si5351Fault{});
       },
       1368000},
      {"chip_away_for_half_a_retune",
       [] {
         App_Start();
         App_Pass();
         atTransfer(kMs1First, [] { host::chip().setPresent(false); });
         pressedPass();
         App_Pass();
         host::chip().setPresent(true);
       },
       1368000},
      {"three_nacks_on_one_transfer",
       [] {
         App_Start();
         App_Pass();
         host::chip().setFault(fault(Kind::NackReg, 0, msBlock(1) + 3));
         pressedPass();
         host::chip().setFault(sim::Si5351Fault{});
       },
       1368000},
      {"corrupted_r_divider_read",
       [] {
         App_Start();
         App_Pass();
         // The read is data transfer 19 of the retune, after its probe:
         // transaction 2 * 19 from here.
         sim::Si5351Fault f =
             fault(Kind::CorruptRead, host::chip().transactions() + 2 * kRdiv0Read);
         f.mask = 0x01;
         host::chip().setFault(f);
         pressedPass();
         host::chip().setFault(sim::Si5351Fault{});
       },
       1368000},
      {"chip_late_at_power_up",
       [] {
         host::chip().setPresent(false);
         App_Start();
         host::chip().setPresent(true);
       },
       1359000},
      {"init_fails_after_an_mcu_reset",
       [] {
         // The chip keeps 1368 kHz over a reset of the MCU whose
         // si5351_Init meets a chip that refuses register 3.
         App_Start();
         App_Pass();
         pressedPass();
         host::chip().setFault(fault(Kind::NackReg, 0, si5351::kRegOutputEnable));
         App_Start();
         host::chip().setFault(sim::Si5351Fault{});
       },
       1359000},
  };
}

class FaultThatEnds : public App, public ::testing::WithParamInterface<EndingFault> {};

TEST_P(FaultThatEnds, RightAgainWithinTwoPasses) {
  const EndingFault &c = GetParam();
  // The fault-free registers at the same frequency.
  App_Start();
  App_Pass();
  if (c.endsAt != 1359000u) pressedPass();
  App_Pass();
  const auto healthy = withoutStatus(host::chip().registers());
  host::reset();

  c.during();
  host::chip().setTransferListener(nullptr);
  App_Pass();
  App_Pass();
  expectOutputsAt(c.endsAt);
  EXPECT_EQ(withoutStatus(host::chip().registers()), healthy);
  // Then in step: an idle pass is the status read and the enable again.
  host::chip().clearLog();
  const uint64_t t0 = host::nowNs();
  App_Pass();
  EXPECT_LE(host::nowNs() - t0, 102 * MS);
  ASSERT_EQ(chipAccesses().size(), 2u);
  EXPECT_EQ(chipAccesses()[1], W(si5351::kRegOutputEnable, 0x00));
  expectOutputsAt(c.endsAt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultThatEnds, ::testing::ValuesIn(endingFaults()),
                         [](const auto &info) { return std::string(info.param.name); });

// Without the mends these stay wrong: the fault leaves the chip wrong at
// the moment it ends (so the cases above test the healing, not a fault that
// did nothing).
TEST_P(FaultThatEnds, IsWrongWhenItEnds) {
  const EndingFault &c = GetParam();
  c.during();
  host::chip().setTransferListener(nullptr);
  bool right = host::chip().reg(si5351::kRegCrystalLoad) == 0xC0 && frequenza == c.endsAt;
  for (int n = 0; n < 2; ++n) {
    const sim::ClockOutput clk = host::chip().clock(n);
    right = right && clk.running && clk.enabled && std::fabs(clk.hz - c.endsAt) < 0.008;
  }
  // A corrupted R-divider read is mended at once (the known bits written):
  // right already, and the next passes must keep it so.
  EXPECT_EQ(right, std::string(c.name) == "corrupted_r_divider_read");
}

}  // namespace
}  // namespace tavrel::test
