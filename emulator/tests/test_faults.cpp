// Faults on the bus and at the Si5351, on the real image: every register
// transfer of start-up and of one retune struck once in each way the board
// can strike it, the faults the firmware cannot mend with what the outputs
// then are, and the loop's pass time under all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "firmware.h"
#include "main.h"
#include "si5351.h"

namespace tavrel::emu::test {
namespace {

using tavrel::sim::Si5351Fault;
using Kind = Si5351Transfer::Kind;
namespace chip = tavrel::sim::si5351;

// ---------------------------------------------------------------- the run

constexpr uint32_t kStartHz = APP_START_FREQUENCY_HZ;
constexpr uint32_t kSteppedHz = APP_START_FREQUENCY_HZ + APP_STEP_HZ;
constexpr uint32_t kSteppedTwiceHz = kSteppedHz + APP_STEP_HZ;

// One press. An idle pass lasts 100 to 103 ms and a pass with a step more
// than 150 ms (five 10 ms pauses and the loop's 100 ms), so a hold of 150 ms
// always covers exactly one button sample, however much a fault delays the
// passes before it: one step, 1359 -> 1368 kHz.
constexpr uint64_t kPressAt = cyclesFromMs(800);
constexpr uint64_t kReleaseAt = cyclesFromMs(950);
// Long enough for the retune, one time-out in it and two idle passes after.
constexpr uint64_t kRunEnd = cyclesFromMs(1320);

BoardOptions pressedOnce(BoardOptions opt = {}) {
  opt.holds.push_back({kPressAt, kReleaseAt});
  return opt;
}

// A second press, for "right again at the next step".
constexpr uint64_t kSecondPressAt = cyclesFromMs(1500);
constexpr uint64_t kSecondReleaseAt = cyclesFromMs(1650);
constexpr uint64_t kSecondRunEnd = cyclesFromMs(1900);

// Transfers of one pass at most: a retune (two PLL and two Multisynth
// blocks, each with its reset or control byte, two R-divider reads and
// writes) and the enable. The longest pass the driver's bound allows: each
// of them failing for SI5351_TRANSFER_MAX_MS, the five pauses of the
// programming sequence and the loop's pause, each at most 1 ms longer than
// asked.
constexpr uint32_t kPassTransfersMax = 4u * (SI5351_BLOCK_SIZE + 1u) + 2u * 2u + 1u;
constexpr uint64_t kPassBoundMs = uint64_t{kPassTransfersMax} * SI5351_TRANSFER_MAX_MS +
                                  5u * (SI5351_PLAN_PAUSE_MS + 1u) + APP_PAUSE_PER_PASS_MS + 1u;
static_assert(kPassTransfersMax == 41u, "a retune and its enable");

// The pause between the loop's passes, as the chip sees it: an idle pass is
// one enable write after HAL_Delay(100), which waits 100 to 101 ms, plus a
// probe and a write (well under 1 ms).
bool idlePass(uint64_t cycles) { return cycles > cyclesFromMs(100) && cycles <= cyclesFromMs(103); }

double ms(uint64_t cycles) { return static_cast<double>(cycles) / static_cast<double>(kMs); }

// The loop's pass time: between two samples of the button (the first thing
// a pass does). A pass still running at the end of the run counts with the
// time it has taken so far; the start-up after an MCU reset is no pass.
struct PassMeter : BoardObserver {
  std::optional<uint64_t> last;
  uint64_t longest = 0;
  uint64_t passes = 0;
  void onButtonSampled(const Board &, uint64_t cycle, bool) override {
    if (last) {
      longest = std::max(longest, cycle - *last);
      ++passes;
    }
    last = cycle;
  }
  void onReset(const Board &, ResetCause, uint64_t) override { last.reset(); }
  uint64_t longestUntil(uint64_t now) const { return last ? std::max(longest, now - *last) : longest; }
};

// A board run with the pass meter; the timeline settled at the end.
struct BoardRun {
  explicit BoardRun(BoardOptions opt) : r(std::move(opt)) { r.board.addObserver(&passes); }
  void until(uint64_t cycle) {
    r.board.runUntil(cycle);
    r.timeline.flush(r.board.now(), true);
  }
  // Never a hang: the longest pass against the driver's bound.
  void expectPassesBounded() {
    const uint64_t longest = passes.longestUntil(r.board.now());
    ::testing::Test::RecordProperty("longest_pass_ms", std::to_string(ms(longest)));
    EXPECT_LE(longest, cyclesFromMs(kPassBoundMs)) << ms(longest) << " ms";
    EXPECT_EQ(r.board.terminal(), Terminal::None);
  }
  std::vector<EnableSample> loopEnables() const {
    std::vector<EnableSample> e;
    for (const EnableSample &s : r.enables) {
      if (s.value == SI5351_OUTPUTS_ALL_ENABLED) e.push_back(s);
    }
    return e;
  }
  std::vector<TimelineEvent> eventsOf(TimelineEvent::Kind k) const {
    std::vector<TimelineEvent> v;
    for (const TimelineEvent &e : r.events) {
      if (e.kind == k) v.push_back(e);
    }
    return v;
  }
  FirmwareRun r;
  PassMeter passes;
};

// Both outputs on at `fout` as the chip decodes them (within 0.008 Hz, the
// planner's accuracy over the band), CLK1 the inverted twin of CLK0.
void expectRight(const OutputPair &o, uint32_t fout) {
  for (const tavrel::sim::ClockOutput *c : {&o.clk0, &o.clk1}) {
    SCOPED_TRACE(c == &o.clk0 ? "CLK0" : "CLK1");
    EXPECT_TRUE(c->enabled);
    EXPECT_TRUE(c->running);
    EXPECT_NEAR(c->hz, static_cast<double>(fout), 0.008);
  }
  EXPECT_EQ(o.clk1.hz, o.clk0.hz);
  EXPECT_FALSE(o.clk0.inverted);
  EXPECT_TRUE(o.clk1.inverted);
}

// The Multisynth ratio of the plan for `fout`: the smallest even number of
// at least 6 that puts PLL A at 600 MHz or more for twice the frequency.
[[maybe_unused]] uint32_t planDivider(uint32_t fout) {
  uint32_t d = SI5351_PLAN_MS_MIN;
  while (static_cast<uint64_t>(d) * 2u * fout < SI5351_PLAN_VCO_MIN_HZ) d += 2u;
  return d;
}
// The Multisynth ratio of the 1359 kHz plan (registers 00 01 00 6D 00 00 00
// 00: P1 27904 = 128 * 222 - 512).
constexpr uint32_t kStartDivider = 222u;

// ---------------------------------------------------------------- the transfers

// The register transfers of start-up and of one retune in their order:
// si5351_Init (register 3, the eight clock controls, the crystal load), the
// programming sequence (PLL A with its reset, Multisynth 0 with its control,
// R divider 0 as a read and a write, the same for output 1, PLL A again),
// and the pass's enable write.
struct Planned {
  bool read;
  uint8_t reg;
};

std::vector<Planned> programmingSequence() {
  std::vector<Planned> s;
  auto block = [&](uint8_t base) {
    for (uint8_t i = 0; i < chip::kBlockSize; ++i) s.push_back({false, static_cast<uint8_t>(base + i)});
  };
  auto pll = [&] {
    block(chip::kRegPllA);
    s.push_back({false, chip::kRegPllReset});
  };
  auto multisynth = [&](uint8_t n) {
    block(static_cast<uint8_t>(chip::kRegMultisynth0 + chip::kBlockSize * n));
    s.push_back({false, static_cast<uint8_t>(chip::kRegClkControl0 + n)});
  };
  auto rDivider = [&](uint8_t n) {
    const uint8_t r = static_cast<uint8_t>(chip::kRegMultisynth0 + chip::kBlockSize * n + chip::kBlkP1Top);
    s.push_back({true, r});
    s.push_back({false, r});
  };
  pll();
  multisynth(0);
  rDivider(0);
  multisynth(1);
  rDivider(1);
  pll();
  return s;
}

std::vector<Planned> startUpTransfers() {
  std::vector<Planned> s{{false, chip::kRegOutputEnable}};
  for (uint8_t n = 0; n < chip::kClockCount; ++n) s.push_back({false, static_cast<uint8_t>(chip::kRegClkControl0 + n)});
  s.push_back({false, chip::kRegCrystalLoad});
  for (const Planned &p : programmingSequence()) s.push_back(p);
  s.push_back({false, chip::kRegOutputEnable});
  return s;
}

std::vector<Planned> retuneTransfers() {
  std::vector<Planned> s = programmingSequence();
  s.push_back({false, chip::kRegOutputEnable});
  return s;
}

// A data transfer of the fault-free run.
struct Seen {
  Kind kind;
  uint8_t reg;
  std::vector<uint8_t> data;
  uint32_t transaction;  // 1-based, probes included
  uint64_t start;        // the chip's time stamp: its address byte, just after the START
  uint64_t busFree;      // just after the STOP before it
  uint64_t probe;        // time stamp of the transaction before it (its readiness probe)
};

// The fault-free run the table is measured against.
struct Reference {
  std::vector<Seen> startUp, retune;
  std::array<uint8_t, 256> finalRegs{};
  std::array<bool, 256> written{};
  std::array<uint8_t, 256> startUpRegs{};  // at the first enable
  uint64_t firstEnable = 0;                // the first loop enable
  uint64_t enableBeforeRetune = 0;
  uint64_t retuneEnable = 0;
  std::size_t enablesAfterRetune = 0;
  std::size_t warnings = 0;
  OutputPair finalOut{};
  uint32_t frequenza = 0;
  std::size_t stepPasses = 0;
  uint64_t longestPass = 0;
};

struct StopRecorder : BoardObserver {
  std::vector<uint64_t> stops;
  void onBusPhase(const Board &, const I2cBusEvent &e) override {
    if (e.kind == I2cBusEvent::Kind::Stop) stops.push_back(e.cycle);
  }
};

const Reference &reference() {
  static const Reference ref = [] {
    Reference x;
    BoardRun run(pressedOnce());
    StopRecorder stops;
    run.r.board.addObserver(&stops);
    bool first = true;
    run.r.onEach = [&](const Si5351Transfer &t) {
      if (first && t.kind == Kind::Write && t.acked && t.reg == chip::kRegOutputEnable &&
          t.data == std::vector<uint8_t>{SI5351_OUTPUTS_ALL_ENABLED}) {
        x.startUpRegs = run.r.board.chip().registers();
        first = false;
      }
    };
    run.until(kRunEnd);
    const Board &b = run.r.board;
    std::vector<Seen> data;
    uint64_t before = 0;
    for (const Si5351Transfer &t : b.chip().log()) {
      const uint64_t start = nsToCycles(t.timeNs);
      if (t.kind == Kind::Probe) {
        before = start;
        continue;
      }
      auto it = std::lower_bound(stops.stops.begin(), stops.stops.end(), start);
      const uint64_t busFree = it == stops.stops.begin() ? 0 : *(it - 1) + 1;
      data.push_back({t.kind, t.reg, t.data, t.transaction, start, busFree, before});
      if (t.kind == Kind::Write && t.acked) x.written[t.reg] = true;
    }
    // Start-up: up to the first enable; the retune: from the first transfer
    // after it that is not an enable.
    std::size_t i = 0;
    while (i < data.size() && !(data[i].reg == chip::kRegOutputEnable && data[i].data == std::vector<uint8_t>{0})) ++i;
    if (i < data.size()) x.startUp.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i + 1));
    std::size_t j = i + 1;
    while (j < data.size() && data[j].reg == chip::kRegOutputEnable) ++j;
    const std::size_t n = std::min(retuneTransfers().size(), data.size() - std::min(j, data.size()));
    x.retune.assign(data.begin() + static_cast<std::ptrdiff_t>(j), data.begin() + static_cast<std::ptrdiff_t>(j + n));
    x.finalRegs = b.chip().registers();
    const auto e = run.loopEnables();
    for (std::size_t k = 0; k < e.size(); ++k) {
      if (k == 0) x.firstEnable = e[k].cycle;
      if (e[k].frequenza == kSteppedHz && x.retuneEnable == 0) {
        x.retuneEnable = e[k].cycle;
        x.enableBeforeRetune = k > 0 ? e[k - 1].cycle : 0;
        x.enablesAfterRetune = e.size() - 1 - k;
      }
    }
    x.warnings = run.eventsOf(TimelineEvent::Kind::Warning).size();
    x.finalOut = b.outputs();
    x.frequenza = run.r.frequenza();
    x.stepPasses = run.r.timeline.steps();
    x.longestPass = run.passes.longestUntil(b.now());
    return x;
  }();
  return ref;
}

// The fault-free run does what the table assumes: the transfers of
// start-up and of the retune in the programming order, each acknowledged,
// each after its own acknowledged probe; both outputs right at the end and
// no warning of the timeline.
TEST(FaultFreeRun, TransfersInTheProgrammingOrder) {
  const Reference &ref = reference();
  const std::vector<Planned> su = startUpTransfers(), rt = retuneTransfers();
  EXPECT_EQ(su.size(), 51u);
  EXPECT_EQ(rt.size(), 41u);
  ASSERT_EQ(ref.startUp.size(), su.size());
  ASSERT_EQ(ref.retune.size(), rt.size());
  auto check = [](const std::vector<Seen> &seen, const std::vector<Planned> &planned) {
    for (std::size_t i = 0; i < planned.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].kind, planned[i].read ? Kind::Read : Kind::Write);
      EXPECT_EQ(seen[i].reg, planned[i].reg);
      EXPECT_EQ(seen[i].data.size(), 1u);
      // The STOP before the transfer is its probe's.
      EXPECT_LT(seen[i].probe, seen[i].busFree);
      EXPECT_LT(seen[i].busFree, seen[i].start);
      if (i > 0) {
        EXPECT_EQ(seen[i].transaction, seen[i - 1].transaction + 2);  // probe, transfer
      }
    }
  };
  check(ref.startUp, su);
  check(ref.retune, rt);
  expectRight(ref.finalOut, kSteppedHz);
  EXPECT_EQ(ref.frequenza, kSteppedHz);
  EXPECT_EQ(ref.stepPasses, 1u);
  EXPECT_EQ(ref.warnings, 0u);
  EXPECT_GE(ref.enablesAfterRetune, 2u);
  EXPECT_GT(ref.retuneEnable - ref.enableBeforeRetune, cyclesFromMs(150));
  EXPECT_LE(ref.longestPass, cyclesFromMs(kPassBoundMs));
}

// ---------------------------------------------------------------- one strike per transfer

enum class Strike {
  NackAddress,   // the chip NACKs the address byte
  NackRegister,  // ... the register byte
  NackData,      // ... the data byte of a write: its last byte, the STOP already under way (AUTOEND)
  SdaTimeOut,    // SDA held low for one time-out
};
const char *strikeName(Strike s) {
  switch (s) {
    case Strike::NackAddress: return "NackAddress";
    case Strike::NackRegister: return "NackRegister";
    case Strike::NackData: return "NackData";
    case Strike::SdaTimeOut: return "SdaTimeOut";
  }
  return "?";
}

// SDA goes low just after the STOP of the transfer's readiness probe, so
// the probe went through and the transfer's own wait for a free bus meets
// the held line: it gives up after 100 to 101 ms (HAL_TIMEOUT). The driver's
// next attempt starts at once with its probe, which finds the line still
// held and waits; at 105 ms the line is let go and the probe and the
// transfer go through. Anything from just over 101 ms to just under 200 ms
// (when the probe's own time-out would expire too) gives exactly one
// time-out; 105 ms leaves 4 ms on one side and 95 ms on the other.
constexpr uint64_t kSdaHold = cyclesFromMs(105);
// What one failed attempt may add: a NACK costs a probe and a transfer
// (under 1 ms); the held line the length of the hold. A 10 ms pause may
// absorb up to 1 ms of it.
uint64_t delayMax(Strike s) { return s == Strike::SdaTimeOut ? kSdaHold + cyclesFromMs(2) : cyclesFromMs(2); }
uint64_t delayMin(Strike s) { return s == Strike::SdaTimeOut ? kSdaHold - cyclesFromMs(1) : 0; }

struct Row {
  bool retune;       // false: start-up
  std::size_t index; // 0-based within its phase
  Planned transfer;
  Strike strike;
};
void PrintTo(const Row &r, std::ostream *os) {
  *os << (r.retune ? "retune" : "start-up") << " transfer " << r.index + 1 << " (" << (r.transfer.read ? "read" : "write")
      << " of register " << int{r.transfer.reg} << "), " << strikeName(r.strike);
}

std::vector<Row> table() {
  std::vector<Row> rows;
  auto add = [&](bool retune, const std::vector<Planned> &planned) {
    for (std::size_t i = 0; i < planned.size(); ++i) {
      for (Strike s : {Strike::NackAddress, Strike::NackRegister, Strike::NackData, Strike::SdaTimeOut}) {
        if (s == Strike::NackData && planned[i].read) continue;  // a read writes no data byte
        rows.push_back({retune, i, planned[i], s});
      }
    }
  };
  add(false, startUpTransfers());
  add(true, retuneTransfers());
  return rows;
}

std::string rowName(const ::testing::TestParamInfo<Row> &info) {
  const Row &r = info.param;
  char b[64];
  std::snprintf(b, sizeof b, "%s%02zu_%s%u_%s", r.retune ? "Retune" : "StartUp", r.index + 1,
                r.transfer.read ? "Read" : "Write", unsigned{r.transfer.reg}, strikeName(r.strike));
  return b;
}

class OneStrike : public ::testing::TestWithParam<Row> {};

// Each run ends exactly as the fault-free one: the struck transfer made
// again, both outputs at 1368 kHz with CLK1 inverted, `frequenza` 1368000,
// every register the firmware writes as without the fault, the setting at
// most one failed attempt later, the loop's passes 100 ms apart again, and
// no wrong output flagged once the outputs settled.
TEST_P(OneStrike, EndsAsWithoutIt) {
  const Row &row = GetParam();
  const Reference &ref = reference();
  const std::vector<Seen> &phase = row.retune ? ref.retune : ref.startUp;
  ASSERT_LT(row.index, phase.size());
  const Seen &seen = phase[row.index];
  ASSERT_EQ(seen.reg, row.transfer.reg);

  BoardOptions opt = pressedOnce();
  switch (row.strike) {
    case Strike::NackAddress: opt.chipFault = {Si5351Fault::Kind::NackAddress, seen.transaction}; break;
    case Strike::NackRegister: opt.chipFault = {Si5351Fault::Kind::NackRegister, seen.transaction}; break;
    case Strike::NackData: opt.chipFault = {Si5351Fault::Kind::NackData, seen.transaction}; break;
    case Strike::SdaTimeOut: opt.sdaLow.push_back({seen.busFree, seen.busFree + kSdaHold}); break;
  }
  BoardRun run(opt);
  run.until(kRunEnd);
  const Board &b = run.r.board;

  // The struck transfer is made again. After a NACK the failed transaction
  // is on the bus, then the next attempt's probe, then the transfer itself.
  // After the time-out nothing of the failed attempt reached the chip (its
  // START never went out): the next attempt's probe follows the last one,
  // once the line is let go.
  const auto &log = b.chip().log();
  auto byNumber = [&](uint32_t n) -> const Si5351Transfer * {
    for (const Si5351Transfer &t : log) {
      if (t.transaction == n) return &t;
    }
    return nullptr;
  };
  const bool timedOut = row.strike == Strike::SdaTimeOut;
  const Si5351Transfer *probe = byNumber(seen.transaction + (timedOut ? 0 : 1));
  const Si5351Transfer *again = byNumber(seen.transaction + (timedOut ? 1 : 2));
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(again, nullptr);
  if (timedOut) {
    EXPECT_GE(nsToCycles(probe->timeNs), seen.busFree + kSdaHold);
  } else {
    const Si5351Transfer *struck = byNumber(seen.transaction);
    ASSERT_NE(struck, nullptr);
    EXPECT_FALSE(struck->acked);
    EXPECT_EQ(nsToCycles(struck->timeNs), seen.start);
  }
  EXPECT_EQ(probe->kind, Kind::Probe);
  EXPECT_TRUE(probe->acked);
  EXPECT_EQ(again->kind, seen.kind);
  EXPECT_EQ(again->reg, seen.reg);
  EXPECT_EQ(again->data, seen.data);
  EXPECT_TRUE(again->acked);

  // The end: as without the fault.
  EXPECT_EQ(b.terminal(), Terminal::None);
  EXPECT_TRUE(run.r.notes.warnings.empty()) << run.r.notes.warnings.front().text;
  EXPECT_EQ(run.r.frequenza(), ref.frequenza);
  EXPECT_EQ(run.r.timeline.steps(), 1u);
  expectRight(b.outputs(), kSteppedHz);
  for (int reg = 0; reg < 256; ++reg) {
    if (ref.written[static_cast<std::size_t>(reg)]) {
      EXPECT_EQ(b.chip().reg(static_cast<uint8_t>(reg)), ref.finalRegs[static_cast<std::size_t>(reg)]) << "register " << reg;
    }
  }

  // The rhythm: the outputs right at every enable; idle passes 100 ms
  // apart; the first enable (start-up) or the retune's enable (retune) at
  // most one failed attempt later than without the fault; two idle passes
  // after it.
  const auto e = run.loopEnables();
  std::size_t retune = e.size();
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i].frequenza == kSteppedHz && retune == e.size()) retune = i;
  }
  ASSERT_LT(retune, e.size());
  ASSERT_GE(retune, 1u);
  ASSERT_GE(e.size() - 1 - retune, 2u);
  for (std::size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].frequenza, i < retune ? kStartHz : kSteppedHz);
    expectRight(e[i].out, e[i].frequenza);
    if (i > 0 && i != retune) {
      EXPECT_TRUE(idlePass(e[i].cycle - e[i - 1].cycle)) << ms(e[i].cycle - e[i - 1].cycle);
    }
  }
  const uint64_t refRetunePass = ref.retuneEnable - ref.enableBeforeRetune;
  const uint64_t retunePass = e[retune].cycle - e[retune - 1].cycle;
  const int64_t delay = row.retune ? static_cast<int64_t>(retunePass) - static_cast<int64_t>(refRetunePass)
                                   : static_cast<int64_t>(e[0].cycle) - static_cast<int64_t>(ref.firstEnable);
  ::testing::Test::RecordProperty("delay_us", std::to_string(delay / 16));
  EXPECT_GE(delay, static_cast<int64_t>(delayMin(row.strike)) - static_cast<int64_t>(kMs)) << ms(static_cast<uint64_t>(std::llabs(delay)));
  EXPECT_LE(delay, static_cast<int64_t>(delayMax(row.strike))) << ms(static_cast<uint64_t>(std::llabs(delay)));
  if (!row.retune) {
    EXPECT_LE(std::llabs(static_cast<long long>(retunePass) - static_cast<long long>(refRetunePass)),
              static_cast<long long>(kMs));
  }

  // The timeline: a NACK costs too little for a half-done setting to hold
  // its settle time, so nothing is flagged; a time-out in a retune holds
  // one for 100 ms (flagged as it should be), but once the last setting
  // has settled nothing is wrong.
  const auto warnings = run.eventsOf(TimelineEvent::Kind::Warning);
  const auto settings = run.eventsOf(TimelineEvent::Kind::Frequency);
  ASSERT_FALSE(settings.empty());
  expectRight(settings.back().out, kSteppedHz);
  for (const TimelineEvent &w : warnings) {
    SCOPED_TRACE(w.text);
    EXPECT_TRUE(row.retune && row.strike == Strike::SdaTimeOut);
    EXPECT_LT(w.cycle, settings.back().cycle);
  }
  EXPECT_TRUE(run.eventsOf(TimelineEvent::Kind::Fault).empty());
  run.expectPassesBounded();
}

INSTANTIATE_TEST_SUITE_P(Table, OneStrike, ::testing::ValuesIn(table()), rowName);

}  // namespace
}  // namespace tavrel::emu::test
