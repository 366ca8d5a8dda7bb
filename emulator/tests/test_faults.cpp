// Faults on the bus and at the Si5351, on the real image: every register
// transfer of start-up and of one retune struck once in each way the board
// can strike it, the faults the firmware cannot mend with what the outputs
// then are, and the loop's pass time under all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "branch.h"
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

// The longest pass the firmware's bound allows (main.h): si5351_Init with
// its clear of the sticky status, a retune (two PLL and two Multisynth
// blocks, each with its reset or control byte, two R-divider reads and
// writes), the status read, its clear and the enable, each of them failing
// for SI5351_TRANSFER_MAX_MS, the five pauses of the programming sequence
// and the loop's pause, each at most 1 ms longer than asked.
constexpr uint32_t kPassTransfersMax =
    1u + chip::kClockCount + 1u + 1u + 4u * (SI5351_BLOCK_SIZE + 1u) + 2u * 2u + 3u;
constexpr uint64_t kPassBoundMs = uint64_t{kPassTransfersMax} * SI5351_TRANSFER_MAX_MS +
                                  5u * (SI5351_PLAN_PAUSE_MS + 1u) + APP_PAUSE_PER_PASS_MS + 1u;
static_assert(kPassTransfersMax == APP_PASS_TRANSFERS_MAX && kPassBoundMs == APP_PASS_MAX_MS,
              "the firmware states the same bound");

// How long after a fault ends the outputs may take to be right again: two
// passes (the one whose status read finds the chip answering, at most
// 103 ms each without a step) and one programming (si5351_Init with its
// clear, the planner's 40 transfers, its five pauses of at most 11 ms: under
// 90 ms on a clean bus).
constexpr uint64_t kHealBoundMs = 2u * 103u + 90u;

// The pause between the loop's passes, as the chip sees it: an idle pass is
// the status read and one enable write after HAL_Delay(100), which waits 100
// to 101 ms, plus two probes, a read and a write (well under 1 ms).
bool idlePass(uint64_t cycles) { return cycles > cyclesFromMs(100) && cycles <= cyclesFromMs(103); }

double ms(uint64_t cycles) { return static_cast<double>(cycles) / static_cast<double>(kMs); }

// The loop's pass time: between two samples of the button (the first thing
// a pass does). A pass still running at the end of the run counts with the
// time it has taken so far; the start-up after an MCU reset is no pass.
struct PassMeter : BoardObserver {
  struct Sample {
    uint64_t cycle;
    bool pressed;
  };
  std::vector<Sample> samples;  // a few per run
  std::optional<uint64_t> last;
  uint64_t longest = 0;
  void onButtonSampled(const Board &, uint64_t cycle, bool level) override {
    samples.push_back({cycle, level});
    if (last) longest = std::max(longest, cycle - *last);
    last = cycle;
  }
  void onReset(const Board &, ResetCause, uint64_t) override { last.reset(); }
  uint64_t longestUntil(uint64_t now) const {
    return last ? std::max(longest, now - *last) : longest;
  }
};

// A board run with the pass meter; the timeline flushed every 250 ms of
// emulated time, as tavrel-emu does, and settled at the end.
struct BoardRun {
  explicit BoardRun(BoardOptions opt) : r(std::move(opt)) { r.board.addObserver(&passes); }
  void until(uint64_t cycle) {
    advance(cycle, true);
    r.timeline.flush(r.board.now(), true);
  }
  // To `cycle` in the slices of `until`. A stop that does not end the
  // run (`last` false, a branch point) ends no slice: the run goes on with
  // the same slices and flushes as if it had not stopped there.
  void advance(uint64_t cycle, bool last) {
    while (r.board.now() < cycle) {
      if (sliceEnd <= r.board.now()) sliceEnd = r.board.now() + cyclesFromMs(250);
      const Board::RunResult res = r.board.runUntil(std::min(cycle, sliceEnd));
      if (!last && r.board.now() < sliceEnd && res.terminal == Terminal::None) return;
      r.timeline.flush(r.board.now());
      if (res.terminal != Terminal::None) break;
    }
  }
  // Never a hang: the longest pass against the driver's bound.
  void expectPassesBounded() {
    const uint64_t longest = passes.longestUntil(r.board.now());
    record("longest_pass_ms", std::to_string(ms(longest)));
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
  uint64_t sliceEnd = 0;
};

// ---------------------------------------------------------------- branching off the fault-free run

// Runs with a fault share the fault-free run up to just before the fault
// can act: nothing before that depends on it. One fault-free run is taken
// forward through the rows (they come in time order; a row earlier than
// where it is starts it again), and at a row's branch point the process
// forks (branch.h). The child adds the row's fault to its copy of the
// board, exactly as the options of a board with the fault from power-on
// would have it, runs the rest and checks it.

// The fault-free run, at `cycle`.
BoardRun &faultFreeAt(uint64_t cycle) {
  static std::unique_ptr<BoardRun> run;
  if (!run || run->r.board.now() > cycle) run = std::make_unique<BoardRun>(pressedOnce());
  run->advance(cycle, false);
  return *run;
}

// Branches off the fault-free run at `at` with what `fault` adds to the
// options of a run without it (its chip faults, numbered after every
// transaction made so far, and its scheduled inputs, none before `at`),
// and runs `rest` on it.
void branchOff(uint64_t at, const BoardOptions &fault,
               const std::function<void(BoardRun &)> &rest) {
  BoardRun &shared = faultFreeAt(at);
  ASSERT_EQ(shared.r.board.now(), at);
  std::vector<Si5351Fault> chipFaults = fault.chipFaults;
  chipFaults.push_back(fault.chipFault);
  for (const Si5351Fault &f : chipFaults) {
    using K = Si5351Fault::Kind;
    if (f.kind == K::None) continue;
    ASSERT_TRUE(f.kind == K::NackAddress || f.kind == K::NackRegister || f.kind == K::NackData ||
                f.kind == K::CorruptRead)
        << "only faults numbered by transaction can be added on the way";
    ASSERT_GT(f.n, shared.r.board.chip().transactions())
        << "a fault that would have struck already";
  }
  inBranch([&] {
    shared.r.board.setChipFaults(fault.chipFault, fault.chipFaults);
    shared.r.board.scheduleInputs(fault);
    rest(shared);
  });
}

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
uint32_t planDivider(uint32_t fout) {
  uint32_t d = SI5351_PLAN_MS_MIN;
  while (static_cast<uint64_t>(d) * 2u * fout < SI5351_VCO_MIN_HZ) d += 2u;
  return d;
}
// The Multisynth ratio of the 1359 kHz plan (registers 00 01 00 6D 00 00 00
// 00: P1 27904 = 128 * 222 - 512).
constexpr uint32_t kStartDivider = 222u;

// ---------------------------------------------------------------- the transfers

// The register transfers of start-up and of one retune in their order:
// si5351_Init (register 3, the eight clock controls, the crystal load) and
// the clear of the sticky status (register 1), the programming sequence
// (PLL A with its reset, Multisynth 0 with its control, R divider 0 as a
// read and a write, the same for output 1, PLL A again), and the pass's
// status read, the clear that follows a complete programming and the enable.
struct Planned {
  bool read;
  uint8_t reg;
};

std::vector<Planned> programmingSequence() {
  std::vector<Planned> s;
  auto block = [&](uint8_t base) {
    for (uint8_t i = 0; i < chip::kBlockSize; ++i)
      s.push_back({false, static_cast<uint8_t>(base + i)});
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
    const uint8_t r =
        static_cast<uint8_t>(chip::kRegMultisynth0 + chip::kBlockSize * n + chip::kBlkP1Top);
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
  for (uint8_t n = 0; n < chip::kClockCount; ++n) {
    s.push_back({false, static_cast<uint8_t>(chip::kRegClkControl0 + n)});
  }
  s.push_back({false, chip::kRegCrystalLoad});
  s.push_back({false, chip::kRegStatusSticky});
  for (const Planned &p : programmingSequence()) s.push_back(p);
  s.push_back({true, chip::kRegStatusSticky});
  s.push_back({false, chip::kRegStatusSticky});
  s.push_back({false, chip::kRegOutputEnable});
  return s;
}

std::vector<Planned> retuneTransfers() {
  std::vector<Planned> s = programmingSequence();
  s.push_back({true, chip::kRegStatusSticky});
  s.push_back({false, chip::kRegStatusSticky});
  s.push_back({false, chip::kRegOutputEnable});
  return s;
}

// A data transfer of the fault-free run.
struct Seen {
  Kind kind;
  uint8_t reg;
  std::vector<uint8_t> data;
  uint32_t number;       // data-transfer number, 1-based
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
  std::vector<I2cBusEvent> phases;  // every address and byte sent, as it completed
  std::vector<uint64_t> stops;      // every STOP, as it completed
  uint64_t sclPeriod = 0;           // the bus's bit time, in core cycles
};

struct StopRecorder : BoardObserver {
  std::vector<uint64_t> stops;
  std::vector<I2cBusEvent> phases;
  void onBusPhase(const Board &, const I2cBusEvent &e) override {
    if (e.kind == I2cBusEvent::Kind::Stop) stops.push_back(e.cycle);
    if (e.kind == I2cBusEvent::Kind::Start || e.kind == I2cBusEvent::Kind::Write) {
      phases.push_back(e);
    }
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
      data.push_back({t.kind, t.reg, t.data, t.number, t.transaction, start, busFree, before});
      if (t.kind == Kind::Write && t.acked) x.written[t.reg] = true;
    }
    // Start-up: up to the first enable; the retune: from the first transfer
    // after it that is not an enable.
    std::size_t i = 0;
    while (i < data.size() &&
           !(data[i].reg == chip::kRegOutputEnable && data[i].data == std::vector<uint8_t>{0})) {
      ++i;
    }
    if (i < data.size())
      x.startUp.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i + 1));
    std::size_t j = i + 1;
    while (j < data.size() &&
           (data[j].reg == chip::kRegOutputEnable ||
            (data[j].reg == chip::kRegStatusSticky && data[j].kind == Kind::Read)))
      ++j;
    const std::size_t n =
        std::min(retuneTransfers().size(), data.size() - std::min(j, data.size()));
    x.retune.assign(data.begin() + static_cast<std::ptrdiff_t>(j),
                    data.begin() + static_cast<std::ptrdiff_t>(j + n));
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
    x.phases = std::move(stops.phases);
    x.stops = stops.stops;
    x.sclPeriod = run.r.board.i2c2().sclPeriodCycles();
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
  EXPECT_EQ(su.size(), 54u);
  EXPECT_EQ(rt.size(), 43u);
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
      // Each transfer after its one probe: data transfer n is transaction 2n.
      EXPECT_EQ(seen[i].transaction, 2u * seen[i].number);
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
  NackData,    // ... the data byte of a write: its last byte, the STOP already under way (AUTOEND)
  SdaTimeOut,  // SDA held low for one time-out
  SclTimeOut,  // SCL held low for one time-out
};
// A line held low from outside: the bus is not free for one time-out.
bool heldLine(Strike s) { return s == Strike::SdaTimeOut || s == Strike::SclTimeOut; }
const char *strikeName(Strike s) {
  switch (s) {
    case Strike::NackAddress:
      return "NackAddress";
    case Strike::NackRegister:
      return "NackRegister";
    case Strike::NackData:
      return "NackData";
    case Strike::SdaTimeOut:
      return "SdaTimeOut";
    case Strike::SclTimeOut:
      return "SclTimeOut";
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
uint64_t delayMax(Strike s) { return heldLine(s) ? kSdaHold + cyclesFromMs(2) : cyclesFromMs(2); }
uint64_t delayMin(Strike s) { return heldLine(s) ? kSdaHold - cyclesFromMs(1) : 0; }

struct Row {
  bool retune;        // false: start-up
  std::size_t index;  // 0-based within its phase
  Planned transfer;
  Strike strike;
};
void PrintTo(const Row &r, std::ostream *os) {
  *os << (r.retune ? "retune" : "start-up") << " transfer " << r.index + 1 << " ("
      << (r.transfer.read ? "read" : "write") << " of register " << int{r.transfer.reg} << "), "
      << strikeName(r.strike);
}

std::vector<Row> table() {
  std::vector<Row> rows;
  auto add = [&](bool retune, const std::vector<Planned> &planned) {
    for (std::size_t i = 0; i < planned.size(); ++i) {
      for (Strike s : {Strike::NackAddress, Strike::NackRegister, Strike::NackData,
                       Strike::SdaTimeOut, Strike::SclTimeOut}) {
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

// What a run with a fault mended must end as: the fault-free run's end.
struct Mended {
  bool inRetune;                // the fault struck the retune (else start-up)
  uint64_t delayMin, delayMax;  // what it may add to the first enable or to the retune's pass
  bool heldSettingFlagged;      // a half-done setting may hold its settle time during the retune
};

// Both outputs at 1368 kHz with CLK1 inverted, `frequenza` 1368000 after
// one step, every register the firmware writes as without the fault. The
// rhythm: the outputs right at every enable; idle passes 100 ms apart; the
// first enable (start-up) or the retune's enable (retune) later by the
// fault's delay; two idle passes after it. The timeline: nothing wrong
// once the last setting has settled (and nothing at all unless a half-done
// setting may have held). No fault of the core, no misuse of a peripheral,
// the passes bounded.
void expectEndsAsWithoutTheFault(BoardRun &run, const Mended &m) {
  const Reference &ref = reference();
  const Board &b = run.r.board;
  EXPECT_EQ(b.terminal(), Terminal::None);
  EXPECT_TRUE(run.r.notes.warnings.empty()) << run.r.notes.warnings.front().text;
  EXPECT_EQ(run.r.frequenza(), ref.frequenza);
  EXPECT_EQ(run.r.timeline.steps(), 1u);
  expectRight(b.outputs(), kSteppedHz);
  for (int reg = 0; reg < 256; ++reg) {
    if (ref.written[static_cast<std::size_t>(reg)]) {
      EXPECT_EQ(b.chip().reg(static_cast<uint8_t>(reg)),
                ref.finalRegs[static_cast<std::size_t>(reg)])
          << "register " << reg;
    }
  }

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
  const int64_t delay =
      m.inRetune ? static_cast<int64_t>(retunePass) - static_cast<int64_t>(refRetunePass)
                 : static_cast<int64_t>(e[0].cycle) - static_cast<int64_t>(ref.firstEnable);
  record("delay_us", std::to_string(delay / 16));
  EXPECT_GE(delay, static_cast<int64_t>(m.delayMin) - static_cast<int64_t>(kMs))
      << delay / 16 << " us";
  EXPECT_LE(delay, static_cast<int64_t>(m.delayMax)) << delay / 16 << " us";
  if (!m.inRetune) {
    EXPECT_LE(
        std::llabs(static_cast<long long>(retunePass) - static_cast<long long>(refRetunePass)),
        static_cast<long long>(kMs));
  }

  const auto warnings = run.eventsOf(TimelineEvent::Kind::Warning);
  const auto settings = run.eventsOf(TimelineEvent::Kind::Frequency);
  record("flagged", std::to_string(warnings.size()));
  ASSERT_FALSE(settings.empty());
  expectRight(settings.back().out, kSteppedHz);
  for (const TimelineEvent &w : warnings) {
    SCOPED_TRACE(w.text);
    EXPECT_TRUE(m.heldSettingFlagged);
    EXPECT_LT(w.cycle, settings.back().cycle);
  }
  EXPECT_TRUE(run.eventsOf(TimelineEvent::Kind::Fault).empty());
  // Mended by the retries: the chip never went out of step.
  for (const TimelineEvent &c : run.eventsOf(TimelineEvent::Kind::Chip)) {
    EXPECT_EQ(c.text.find("out of step"), std::string::npos) << c.text;
  }
  run.expectPassesBounded();
}

// What a strike adds to the options of the fault-free run (the button
// pressed once). Nothing of it acts before the transfer's readiness probe,
// where the row's run branches off the fault-free one.
BoardOptions strikeOptions(Strike s, const Seen &seen) {
  BoardOptions opt;
  switch (s) {
    case Strike::NackAddress:
      opt.chipFault = {Si5351Fault::Kind::NackAddress, seen.transaction};
      break;
    case Strike::NackRegister:
      opt.chipFault = {Si5351Fault::Kind::NackRegister, seen.transaction};
      break;
    case Strike::NackData:
      opt.chipFault = {Si5351Fault::Kind::NackData, seen.transaction};
      break;
    case Strike::SdaTimeOut:
      opt.sdaLow.push_back({seen.busFree, seen.busFree + kSdaHold});
      break;
    case Strike::SclTimeOut:
      opt.sclLow.push_back({seen.busFree, seen.busFree + kSdaHold});
      break;
  }
  return opt;
}

void checkStrikeMended(BoardRun &run, const Row &row, const Seen &seen);

class OneStrike : public ::testing::TestWithParam<Row> {};

// Each run ends exactly as the fault-free one, the struck transfer made
// again: a NACK on the last byte of a write, with the STOP the peripheral
// sends by itself after it (AUTOEND), is no success either.
TEST_P(OneStrike, EndsAsWithoutIt) {
  const Row &row = GetParam();
  const Reference &ref = reference();
  const std::vector<Seen> &phase = row.retune ? ref.retune : ref.startUp;
  ASSERT_LT(row.index, phase.size());
  const Seen &seen = phase[row.index];
  ASSERT_EQ(seen.reg, row.transfer.reg);

  branchOff(seen.probe, strikeOptions(row.strike, seen),
            [&](BoardRun &run) { checkStrikeMended(run, row, seen); });
}

INSTANTIATE_TEST_SUITE_P(Table, OneStrike, ::testing::ValuesIn(table()), rowName);

// The run of a row from where it branches off, and what it must show.
void checkStrikeMended(BoardRun &run, const Row &row, const Seen &seen) {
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
  const bool timedOut = heldLine(row.strike);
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

  expectEndsAsWithoutTheFault(run, {row.retune, delayMin(row.strike), delayMax(row.strike),
                                    row.retune && heldLine(row.strike)});
}

// ---------------------------------------------------------------- faults inside a transaction

// A line pulled low from outside while a transaction is under way, not
// before its START: a glitch of a few ms on SDA in the address byte, in the
// data byte or at the STOP, and SCL held past a time-out in the middle of a
// byte. Byte times from the bus rate: each byte with its acknowledge is
// nine bit times of 9.6 us, from the address byte's start (nine bit times
// before the chip's time stamp `Seen::start`, which it takes once the
// address is acknowledged): the register byte from 87 us, a data byte from
// 173 us, a one-byte write's STOP at about 260 us. The master must lose its
// arbitration or time out, free the bus and make the transfer again: the
// run ends as without the fault, later by no more than the line was held.
// An SDA glitch loses arbitration once, within the struck transaction (at
// the first 1 bit the master sends while SDA is held, or at the STOP).
constexpr uint64_t cyclesFromUs(uint64_t us) { return us * (kCoreHz / 1000000u); }

// The end of the address phase the chip stamped at `stamp` (a transfer's
// `Seen::start`, or its probe's `Seen::probe`), in the fault-free run's bus
// phases (the chip's stamp may lag it by less than a bit); 0 when there is
// none.
uint64_t addressEnd(uint64_t stamp, uint64_t period) {
  const std::vector<I2cBusEvent> &phases = reference().phases;
  auto it = std::find_if(phases.begin(), phases.end(), [&](const I2cBusEvent &e) {
    return e.kind == I2cBusEvent::Kind::Start && !e.repeated && e.cycle + period > stamp;
  });
  if (it == phases.end() || it->cycle > stamp + period) {
    ADD_FAILURE() << "no address phase at the chip's time stamp";
    return 0;
  }
  return it->cycle;
}

struct AbortCounter : BoardObserver {
  std::vector<uint64_t> aborts;
  void onBusPhase(const Board &, const I2cBusEvent &e) override {
    if (e.kind == I2cBusEvent::Kind::Abort) aborts.push_back(e.cycle);
  }
};

struct InsideCase {
  const char *name;
  bool scl;           // the line held: SCL, else SDA
  uint64_t offsetUs;  // from the address byte's start
  uint64_t holdUs;    // how long
  bool needsWrite;    // the offset lies past a read's short write phase
};
constexpr InsideCase kInside[] = {
    {"SdaGlitchInAddress", false, 30, 5000, false},
    {"SdaGlitchInDataByte", false, 200, 5000, true},
    {"SdaGlitchAtStop", false, 255, 5000, true},
    {"SclHeldMidByte", true, 40, 105000, false},
};

struct InsideRow {
  bool retune;
  std::size_t index;
  Planned transfer;
  std::size_t strike;  // into kInside
};
void PrintTo(const InsideRow &r, std::ostream *os) {
  *os << (r.retune ? "retune" : "start-up") << " transfer " << r.index + 1 << " ("
      << (r.transfer.read ? "read" : "write") << " of register " << int{r.transfer.reg} << "), "
      << kInside[r.strike].name;
}

// Some transfers of each kind: the first PLL write of start-up and of the
// retune, the retune's R-divider read, its status read and clear, and the
// enable after it.
struct InsideTransfer {
  bool retune;
  std::size_t index;
  Planned transfer;
};
std::vector<InsideTransfer> insideTransfers() {
  const std::vector<Planned> su = startUpTransfers(), rt = retuneTransfers();
  std::vector<InsideTransfer> t;
  auto add = [&](bool retune, const std::vector<Planned> &planned, std::size_t i) {
    t.push_back({retune, i, planned[i]});
  };
  add(false, su, 11);            // PLL A's first register
  add(true, rt, 0);              // the retune's PLL A
  add(true, rt, 18);             // the R-divider read of output 0
  add(true, rt, rt.size() - 3);  // the status read
  add(true, rt, rt.size() - 2);  // its clear
  add(true, rt, rt.size() - 1);  // the enable
  return t;
}

std::vector<InsideRow> insideTable() {
  std::vector<InsideRow> rows;
  for (const InsideTransfer &t : insideTransfers()) {
    for (std::size_t k = 0; k < std::size(kInside); ++k) {
      if (kInside[k].needsWrite && t.transfer.read) continue;
      rows.push_back({t.retune, t.index, t.transfer, k});
    }
  }
  return rows;
}

std::string insideName(const ::testing::TestParamInfo<InsideRow> &info) {
  const InsideRow &r = info.param;
  char b[80];
  std::snprintf(b, sizeof b, "%s%02zu_%s%u_%s", r.retune ? "Retune" : "StartUp", r.index + 1,
                r.transfer.read ? "Read" : "Write", unsigned{r.transfer.reg},
                kInside[r.strike].name);
  return b;
}

class InsideTransaction : public ::testing::TestWithParam<InsideRow> {};

TEST_P(InsideTransaction, EndsAsWithoutIt) {
  const InsideRow &row = GetParam();
  const InsideCase &c = kInside[row.strike];
  const Reference &ref = reference();
  const std::vector<Seen> &phase = row.retune ? ref.retune : ref.startUp;
  ASSERT_LT(row.index, phase.size());
  const Seen &seen = phase[row.index];
  ASSERT_EQ(seen.reg, row.transfer.reg);
  const uint64_t period = ref.sclPeriod;
  const uint64_t addressed = addressEnd(seen.start, period);
  ASSERT_GT(addressed, seen.probe);
  // The transaction's STOP in the fault-free run.
  const auto stop = std::upper_bound(ref.stops.begin(), ref.stops.end(), addressed);
  ASSERT_NE(stop, ref.stops.end());
  BoardOptions opt;
  const uint64_t from = addressed - 9u * period + cyclesFromUs(c.offsetUs);
  ASSERT_LT(from, *stop) << "inside the transaction";
  const TimeWindow w{from, from + cyclesFromUs(c.holdUs)};
  (c.scl ? opt.sclLow : opt.sdaLow).push_back(w);
  branchOff(seen.probe, opt, [&](BoardRun &run) {
    AbortCounter aborts;
    run.r.board.addObserver(&aborts);
    run.until(kRunEnd);
    // The transfer went through: made again after the line was let go.
    const uint64_t hold = cyclesFromUs(c.holdUs);
    std::vector<uint64_t> whole;  // the chip took it whole, at these times
    for (const Si5351Transfer &t : run.r.board.chip().log()) {
      const uint64_t at = nsToCycles(t.timeNs);
      if (at >= seen.start && at < from + hold + cyclesFromMs(2) && t.acked &&
          t.kind == seen.kind && t.reg == seen.reg && t.data == seen.data) {
        whole.push_back(at);
      }
    }
    ASSERT_FALSE(whole.empty());
    if (!c.scl) {
      ASSERT_EQ(aborts.aborts.size(), 1u) << "arbitration lost once";
      EXPECT_GT(aborts.aborts[0], from);
      EXPECT_LE(aborts.aborts[0], *stop) << "in the struck transaction";
      // Lost at the STOP (after the last byte: a glitch that meets no 1 bit
      // of the data, as in a byte of zeros): the chip has the whole write
      // already, and the retry writes it once more.
      const auto lastByte = std::find_if(ref.phases.rbegin(), ref.phases.rend(),
                                         [&](const I2cBusEvent &e) { return e.cycle < *stop; });
      const bool atStop = !seen.data.empty() && aborts.aborts[0] > lastByte->cycle;
      EXPECT_EQ(whole.size(), atStop ? 2u : 1u);
      if (atStop && whole.size() == 2u && seen.reg == chip::kRegOutputEnable) {
        // The loop's rhythm counts the enable once: the one made again.
        auto &e = run.r.enables;
        e.erase(std::remove_if(e.begin(), e.end(),
                               [&](const EnableSample &s) { return s.cycle == whole[0]; }),
                e.end());
      }
    }
    expectEndsAsWithoutTheFault(run, {row.retune, 0, hold + cyclesFromMs(2), row.retune});
  });
}

INSTANTIATE_TEST_SUITE_P(Inside, InsideTransaction, ::testing::ValuesIn(insideTable()), insideName);

// ---------------------------------------------------------------- arbitration lost

// SDA pulled low from outside for a moment (half an SCL period, under one
// bit) just where the master lets SDA go high for a 1 bit: around the end of
// that bit, where SDA is sampled. The master sees SDA low where it sends a
// 1 and loses arbitration (ISR.ARLO); the firmware's master takes ARLO as a
// bus error, resets the peripheral (PE = 0 lets go of the bus) and fails
// the attempt, and the driver makes the transfer again, with its own probe,
// at once. In the transfer's readiness probe the probe fails and the driver
// probes again. The run ends as without the pull, later by one failed
// attempt (well under 2 ms), and the master lost arbitration exactly once.
enum class OneBit {
  Probe,     // bit 7 of the readiness probe's address byte 0x60 << 1 (a 1)
  Address,   // bit 7 of the transfer's address byte
  Register,  // the register byte's first 1 bit
  Data,      // the first 1 bit of the data bytes of a write
};
const char *oneBitName(OneBit b) {
  static const char *const kNames[] = {"ProbeAddress", "Address", "RegisterByte", "DataByte"};
  return kNames[static_cast<int>(b)];
}

struct ArloRow {
  bool retune;
  std::size_t index;
  Planned transfer;
  OneBit bit;
};
void PrintTo(const ArloRow &r, std::ostream *os) {
  *os << (r.retune ? "retune" : "start-up") << " transfer " << r.index + 1 << " ("
      << (r.transfer.read ? "read" : "write") << " of register " << int{r.transfer.reg}
      << "), SDA pulled in a 1 bit of the " << oneBitName(r.bit);
}

// The transfers of the faults inside a transaction; a data byte for the
// writes but the sticky clear and the enable, whose one data byte is 0.
std::vector<ArloRow> arloTable() {
  std::vector<ArloRow> rows;
  for (const InsideTransfer &t : insideTransfers()) {
    for (OneBit b : {OneBit::Probe, OneBit::Address, OneBit::Register, OneBit::Data}) {
      const bool zeroData =
          t.transfer.reg == chip::kRegStatusSticky || t.transfer.reg == chip::kRegOutputEnable;
      if (b == OneBit::Data && (t.transfer.read || zeroData)) continue;
      rows.push_back({t.retune, t.index, t.transfer, b});
    }
  }
  return rows;
}

std::string arloName(const ::testing::TestParamInfo<ArloRow> &info) {
  const ArloRow &r = info.param;
  char b[80];
  std::snprintf(b, sizeof b, "%s%02zu_%s%u_SdaPulledInA1BitOf%s", r.retune ? "Retune" : "StartUp",
                r.index + 1, r.transfer.read ? "Read" : "Write", unsigned{r.transfer.reg},
                oneBitName(r.bit));
  return b;
}

// The end of the 1 bit of the row in the fault-free run: bit k (0 = MSB) of
// a byte ends 8 - k SCL periods before the byte with its acknowledge ends.
uint64_t oneBitEnd(const Seen &seen, OneBit bit, uint64_t period) {
  const std::vector<I2cBusEvent> &phases = reference().phases;
  // The address phase the chip stamped, then the bytes sent after it.
  const uint64_t addressed = addressEnd(bit == OneBit::Probe ? seen.probe : seen.start, period);
  auto it = std::find_if(phases.begin(), phases.end(), [&](const I2cBusEvent &e) {
    return e.kind == I2cBusEvent::Kind::Start && e.cycle == addressed;
  });
  if (it == phases.end()) return 0;
  const auto firstOne = [](uint8_t byte) {
    uint32_t k = 0;
    while (k < 8u && (byte & (0x80u >> k)) == 0u) ++k;
    return k;
  };
  const auto endOfBit = [period](uint64_t byteEnd, uint32_t k) {
    return byteEnd - (8u - k) * period;
  };
  if (bit == OneBit::Probe || bit == OneBit::Address) {
    return endOfBit(it->cycle, firstOne(0x60u << 1));
  }
  for (auto w = it + 1; w != phases.end() && w->kind == I2cBusEvent::Kind::Write; ++w) {
    const bool registerByte = w == it + 1;
    if (registerByte != (bit == OneBit::Register) || w->byte == 0u) continue;
    return endOfBit(w->cycle, firstOne(w->byte));
  }
  ADD_FAILURE() << "no byte with a 1 bit";
  return 0;
}

class ArbitrationLost : public ::testing::TestWithParam<ArloRow> {};

TEST_P(ArbitrationLost, EndsAsWithoutIt) {
  const ArloRow &row = GetParam();
  const Reference &ref = reference();
  const std::vector<Seen> &phase = row.retune ? ref.retune : ref.startUp;
  ASSERT_LT(row.index, phase.size());
  const Seen &seen = phase[row.index];
  ASSERT_EQ(seen.reg, row.transfer.reg);
  const uint64_t period = ref.sclPeriod;
  ASSERT_GT(period, 0u);
  const uint64_t end = oneBitEnd(seen, row.bit, period);
  // The probe's address lies before the probe's time stamp, where the
  // other rows branch off: this row branches a bit before its pull.
  const uint64_t at = row.bit == OneBit::Probe ? end - period : seen.probe;
  if (row.bit == OneBit::Probe) {
    ASSERT_TRUE(end < seen.probe && end + 9u * period > seen.probe) << "in the probe's address";
  } else {
    ASSERT_GT(end, seen.probe);
  }
  BoardOptions opt;
  opt.sdaLow.push_back({end - period / 4u, end + period / 4u});
  branchOff(at, opt, [&](BoardRun &run) {
    AbortCounter aborts;
    run.r.board.addObserver(&aborts);
    run.until(kRunEnd);
    ASSERT_EQ(aborts.aborts.size(), 1u) << "arbitration lost once";
    EXPECT_EQ(aborts.aborts[0], end) << "at the end of the 1 bit";
    bool through = false;
    for (const Si5351Transfer &t : run.r.board.chip().log()) {
      through = through || (nsToCycles(t.timeNs) > end && t.acked && t.kind == seen.kind &&
                            t.reg == seen.reg && t.data == seen.data);
    }
    EXPECT_TRUE(through) << "the transfer made again";
    expectEndsAsWithoutTheFault(run, {row.retune, 0, cyclesFromMs(2), false});
  });
}

INSTANTIATE_TEST_SUITE_P(OneBit, ArbitrationLost, ::testing::ValuesIn(arloTable()), arloName);

// What a run showed, in order: every transaction with the chip, the
// timeline's events, the button samples, where it ended.
std::string runRecord(const BoardRun &run) {
  std::string o;
  char line[96];
  for (const Si5351Transfer &t : run.r.board.chip().log()) {
    std::snprintf(line, sizeof line,
                  "tx %llu %d #%u/%u %s reg %u:", static_cast<unsigned long long>(t.timeNs),
                  static_cast<int>(t.kind), t.transaction, t.number, t.acked ? "ack" : "nack",
                  unsigned{t.reg});
    o += line;
    for (uint8_t d : t.data) o += " " + std::to_string(d);
    o += "\n";
  }
  for (const TimelineEvent &e : run.r.events) {
    o += "event " + std::string(eventKindName(e.kind)) + " " + std::to_string(e.cycle) + " " +
         e.text + "\n";
  }
  for (const PassMeter::Sample &p : run.passes.samples) {
    o += "sample " + std::to_string(p.cycle) + (p.pressed ? " pressed\n" : "\n");
  }
  o += "end " + std::to_string(run.r.board.now()) + " " + terminalName(run.r.board.terminal());
  return o;
}

// The first line where two records differ, with its number; empty when
// they are the same.
std::string firstDifference(const std::string &a, const std::string &b) {
  std::size_t i = 0, line = 1;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    if (a[i] == '\n') ++line;
    ++i;
  }
  if (i == a.size() && i == b.size()) return "";
  auto lineAt = [i](const std::string &s) {
    const std::size_t from = s.rfind('\n', i == 0 ? 0 : i - 1);
    const std::size_t begin = (from == std::string::npos || i == 0) ? 0 : from + 1;
    return s.substr(begin, s.find('\n', begin) - begin);
  };
  return "line " + std::to_string(line) + ": '" + lineAt(a) + "' against '" + lineAt(b) + "'";
}

// A run that branches off the fault-free one is the run with the fault
// from power-on: the same transactions at the same times, the same
// timeline, the same button samples. One row of each kind of strike.
TEST(BranchOff, RunsAsTheRunWithTheFaultFromPowerOn) {
  const Reference &ref = reference();
  const std::vector<Row> rows = {{false, 4, {}, Strike::NackAddress},
                                 {true, 0, {}, Strike::NackData},
                                 {true, 2, {}, Strike::SclTimeOut},
                                 {true, 10, {}, Strike::SdaTimeOut},
                                 {true, 20, {}, Strike::NackRegister}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row));
    const std::vector<Seen> &phase = row.retune ? ref.retune : ref.startUp;
    ASSERT_LT(row.index, phase.size());
    const Seen &seen = phase[row.index];
    const BoardOptions fault = strikeOptions(row.strike, seen);
    branchOff(seen.probe, fault, [&](BoardRun &run) {
      run.until(kRunEnd);
      BoardOptions opt = pressedOnce(fault);
      BoardRun fromPowerOn(opt);
      fromPowerOn.until(kRunEnd);
      EXPECT_EQ(firstDifference(runRecord(run), runRecord(fromPowerOn)), "");
      EXPECT_GT(run.r.board.chip().log().size(), 100u);
    });
  }
}

// ---------------------------------------------------------------- faults the firmware cannot mend

// The retune's transfer of this kind to this register (the first one).
const Seen &retuneTransfer(Kind kind, uint8_t reg) {
  for (const Seen &s : reference().retune) {
    if (s.kind == kind && s.reg == reg) return s;
  }
  throw std::runtime_error("no such transfer in the retune");
}

// PLL A of the 1368 kHz plan: 24 MHz x (25 + b/c), within the planner's
// accuracy of twice the frequency times the Multisynth ratio.
void expectPllAtSteppedPlan(const Board &b) {
  const double vco = 2.0 * kSteppedHz * planDivider(kSteppedHz);
  EXPECT_NEAR(b.chip().pll(0).hz, vco, 0.008 * 2.0 * planDivider(kSteppedHz));
}

// What an interrupted retune leaves when the new PLL A was programmed and
// nothing after it reached the chip: both Multisynths at the 1359 kHz ratio
// with their R dividers of 2, both outputs enabled at the new PLL over the
// old ratio, 1368 kHz x 220 / 222 = 1355675.68 Hz. A wrong frequency on
// enabled outputs, flagged by the timeline.
void expectNewPllOverOldDividers(const FirmwareRun &r) {
  const Board &b = r.board;
  expectPllAtSteppedPlan(b);
  const OutputPair o = b.outputs();
  for (const tavrel::sim::ClockOutput *c : {&o.clk0, &o.clk1}) {
    SCOPED_TRACE(c == &o.clk0 ? "CLK0" : "CLK1");
    EXPECT_TRUE(c->enabled);
    EXPECT_TRUE(c->running);
    EXPECT_EQ(c->msRatio, static_cast<double>(kStartDivider));
    EXPECT_EQ(c->rDiv, 2u);
    EXPECT_NEAR(c->hz, b.chip().pll(0).hz / (2.0 * kStartDivider), 1e-6);
  }
  EXPECT_NEAR(o.clk0.hz, kSteppedHz * static_cast<double>(planDivider(kSteppedHz)) / kStartDivider,
              0.008);
  EXPECT_TRUE(o.clk1.inverted);
  EXPECT_EQ(r.frequenza(), kSteppedHz);
  bool flagged = false;
  for (const TimelineEvent &e : r.events) {
    if (e.kind == TimelineEvent::Kind::Warning &&
        e.text.find("wrong output") != std::string::npos) {
      flagged = true;
    }
  }
  EXPECT_TRUE(flagged);
}

// A read that returns corrupted bits: I2C has no check, so the R-divider
// read of output 0 in the retune hands the driver 00 XOR mask (the
// Multisynth block has just set the byte to 00: P1 bits 17-16 of 220 are
// 0). The driver writes the bits the Multisynth programming just wrote
// with the R code of 2 (10), whatever the read says: CLK0 is right at once.
// Bits 3-0 that disagree put the chip out of step, and the next pass
// programs the whole setting again (two more PLL resets); bits 7-4, which
// the driver replaces anyway, do not.
struct CorruptCase {
  uint8_t mask;
  bool outOfStep;
};
void PrintTo(const CorruptCase &c, std::ostream *os) { *os << "mask " << int{c.mask}; }

class CorruptRead : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptRead, KnownBitsWrittenBack) {
  const CorruptCase &c = GetParam();
  const Seen &read = retuneTransfer(Kind::Read, chip::kRegMultisynth0 + chip::kBlkP1Top);
  BoardOptions opt = pressedOnce();
  opt.holds.push_back({kSecondPressAt, kSecondReleaseAt});
  opt.chipFault.kind = Si5351Fault::Kind::CorruptRead;
  opt.chipFault.n = read.transaction;
  opt.chipFault.mask = c.mask;
  BoardRun run(opt);
  run.until(kRunEnd);
  const Board &b = run.r.board;
  char hz[32];
  std::snprintf(hz, sizeof hz, "%.4f", b.outputs().clk0.hz);
  record("clk0_hz", hz);
  std::optional<std::vector<uint8_t>> writtenBack;
  uint32_t resetsAfter = 0;
  for (const Si5351Transfer &t : b.chip().log()) {
    if (t.transaction <= read.transaction || t.kind != Kind::Write || !t.acked) continue;
    if (!writtenBack && t.reg == read.reg) writtenBack = t.data;
    resetsAfter += t.reg == chip::kRegPllReset ? 1u : 0u;
  }
  ASSERT_TRUE(writtenBack.has_value());
  EXPECT_EQ(*writtenBack, std::vector<uint8_t>{0x10});
  EXPECT_EQ(resetsAfter, c.outOfStep ? 3u : 1u);
  EXPECT_EQ(run.r.frequenza(), kSteppedHz);
  expectRight(b.outputs(), kSteppedHz);
  EXPECT_TRUE(run.eventsOf(TimelineEvent::Kind::Warning).empty());
  run.expectPassesBounded();

  run.until(kSecondRunEnd);
  EXPECT_EQ(run.r.frequenza(), kSteppedTwiceHz);
  expectRight(b.outputs(), kSteppedTwiceHz);
  run.expectPassesBounded();
}

INSTANTIATE_TEST_SUITE_P(Masks, CorruptRead,
                         ::testing::Values(CorruptCase{0x01, true}, CorruptCase{0x02, true},
                                           CorruptCase{0x0C, true}, CorruptCase{0xFF, true},
                                           CorruptCase{0xF0, false}),
                         [](const auto &info) {
                           char b[16];
                           std::snprintf(b, sizeof b, "Mask%02X", unsigned{info.param.mask});
                           return std::string(b);
                         });

// Address trials of one transfer that finds no chip: each attempt's probe
// calls of their trials, for every attempt.
constexpr uint32_t kTrialsPerFailedTransfer =
    SI5351_TRANSFER_ATTEMPTS * SI5351_READY_PROBES * SI5351_READY_TRIALS;

// No chip on the bus from power-up: si5351_Init gives up at its first
// write, so the driver stays uninitialised; the loop runs on and steps
// `frequenza` on the button, but the outputs never come on (the outputs'
// register stays at its power-on value, all disabled). On the bus: that
// first write and the R-divider reads, which need no initialisation, of
// the start-up programming, then the one status read of each pass: a chip
// that does not answer is not programmed, the press only steps
// `frequenza`.
TEST(Persistent, ChipAbsentForGood) {
  BoardOptions opt = pressedOnce();
  opt.chipFault.kind = Si5351Fault::Kind::Absent;
  BoardRun run(opt);
  run.until(kRunEnd);
  const Board &b = run.r.board;
  EXPECT_EQ(run.r.frequenza(), kSteppedHz);
  EXPECT_EQ(run.r.timeline.steps(), 1u);
  EXPECT_EQ(b.chip().transactions(), (3u + run.passes.samples.size()) * kTrialsPerFailedTransfer);
  for (const Si5351Transfer &t : b.chip().log()) EXPECT_FALSE(t.acked);
  EXPECT_EQ(b.chip().reg(chip::kRegOutputEnable), chip::kPowerOnOutputEnable);
  EXPECT_FALSE(b.outputs().clk0.enabled);
  EXPECT_FALSE(b.outputs().clk1.enabled);
  EXPECT_FALSE(run.r.timeline.chipAnswered());
  EXPECT_TRUE(run.eventsOf(TimelineEvent::Kind::Outputs).empty());
  EXPECT_GE(run.passes.samples.size(), 5u);  // the loop goes on
  run.expectPassesBounded();
}

// The chip away for a while and back with its registers (a loose wire, a
// late power-up). Every transfer while it is away fails after its trials,
// which puts the chip out of step; a pass whose status read it answers
// again makes the next pass initialise it (when si5351_Init has not
// succeeded) and program `frequenza` again. So whatever the window covers,
// the outputs are right again within two passes and one programming after
// the chip is back:
// - During si5351_Init (from just before its first write's probe, 50 ms):
//   the initialisation gives up at that write; it runs again after the
//   chip is back, and the outputs come on.
// - Between two passes (from 50 ms after the retune's enable, 150 ms): only
//   status reads fail; the chip kept everything, it is programmed once more
//   and nothing is ever wrong on the outputs, nothing flagged.
// - In a retune (from just after its first PLL reset, 150 ms): everything
//   after the new PLL A fails, leaving the new PLL over the old Multisynth
//   ratio until the chip is back and programmed again.
struct AwayCase {
  const char *name;
  uint64_t (*from)();
  uint64_t length;
  bool wrongMeanwhile;  // the outputs are wrong while the chip is away
};
void PrintTo(const AwayCase &c, std::ostream *os) { *os << c.name; }

class ChipAway : public ::testing::TestWithParam<AwayCase> {};

TEST_P(ChipAway, AndBackWithItsRegisters) {
  const AwayCase &c = GetParam();
  const uint64_t from = c.from();
  const uint64_t back = from + c.length;
  BoardOptions opt = pressedOnce();
  opt.holds.push_back({kSecondPressAt, kSecondReleaseAt});
  opt.chipAbsent.push_back({from, back});
  BoardRun run(opt);
  run.until(back);
  const OutputPair meanwhile = run.r.board.outputs();
  const bool wrongAtBack = !(meanwhile.clk0.running && meanwhile.clk1.running &&
                             std::fabs(meanwhile.clk0.hz - run.r.frequenza()) < 0.008);
  EXPECT_EQ(wrongAtBack, c.wrongMeanwhile);
  run.until(std::max(kRunEnd, back + cyclesFromMs(kHealBoundMs)));
  const Board &b = run.r.board;
  EXPECT_EQ(run.r.frequenza(), kSteppedHz);
  expectRight(b.outputs(), kSteppedHz);
  if (!c.wrongMeanwhile) {
    EXPECT_TRUE(run.eventsOf(TimelineEvent::Kind::Warning).empty());
  }
  run.expectPassesBounded();

  run.until(kSecondRunEnd);
  EXPECT_EQ(run.r.frequenza(), kSteppedTwiceHz);
  expectRight(b.outputs(), kSteppedTwiceHz);
  run.expectPassesBounded();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ChipAway,
    ::testing::Values(
        AwayCase{"DuringInit", [] { return reference().startUp.front().probe - kMs; },
                 cyclesFromMs(50), true},
        AwayCase{"BetweenPasses", [] { return reference().retuneEnable + cyclesFromMs(50); },
                 cyclesFromMs(150), false},
        AwayCase{"DuringARetune",
                 [] { return retuneTransfer(Kind::Write, chip::kRegPllReset).start + kMs; },
                 cyclesFromMs(150), true}),
    [](const auto &info) { return std::string(info.param.name); });

// Every transaction from the retune's first Multisynth write on NACKed at
// its address, its register byte or its data byte (a chip gone silent, or
// one that takes no more data): the new PLL A over the old Multisynths, as
// above, for good (nothing reaches the chip again).
class NackedFromThenOn : public ::testing::TestWithParam<Si5351Fault::Kind> {};

TEST_P(NackedFromThenOn, NewPllOverOldDividers) {
  const Seen &first = retuneTransfer(Kind::Write, chip::kRegMultisynth0);
  BoardOptions opt = pressedOnce();
  opt.chipFault.kind = GetParam();
  opt.chipFault.n = first.transaction;
  opt.chipFault.onward = true;
  BoardRun run(opt);
  run.until(kRunEnd);
  expectNewPllOverOldDividers(run.r);
  for (const Si5351Transfer &t : run.r.board.chip().log()) {
    if (t.transaction >= first.transaction && t.kind == Kind::Write) {
      EXPECT_FALSE(t.acked);
    }
  }
  run.expectPassesBounded();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NackedFromThenOn,
                         ::testing::Values(Si5351Fault::Kind::NackAddress,
                                           Si5351Fault::Kind::NackRegister,
                                           Si5351Fault::Kind::NackData),
                         [](const auto &info) {
                           switch (info.param) {
                             case Si5351Fault::Kind::NackAddress:
                               return std::string("Address");
                             case Si5351Fault::Kind::NackRegister:
                               return std::string("Register");
                             default:
                               return std::string("Data");
                           }
                         });

// The chip loses power between two passes: its registers go back to their
// power-on values and SYS_INIT_STKY is set. The next pass's status read
// sees it; the pass after that runs si5351_Init (the crystal load too) and
// programs `frequenza` again: right again within two passes and one
// programming, with the registers of the fault-free run.
TEST(Persistent, ChipPowerLossInTheLoop) {
  const uint64_t lossAt = reference().retuneEnable + cyclesFromMs(150);
  BoardOptions opt = pressedOnce();
  opt.holds.push_back({kSecondPressAt, kSecondReleaseAt});
  opt.chipPowerLoss.push_back(lossAt);
  BoardRun run(opt);
  run.until(lossAt + cyclesFromMs(kHealBoundMs));
  const Board &b = run.r.board;
  expectRight(b.outputs(), kSteppedHz);
  for (int reg = 2; reg < 256; ++reg) {
    if (reference().written[static_cast<std::size_t>(reg)]) {
      EXPECT_EQ(b.chip().reg(static_cast<uint8_t>(reg)),
                reference().finalRegs[static_cast<std::size_t>(reg)])
          << "register " << reg;
    }
  }
  EXPECT_EQ(b.chip().reg(chip::kRegCrystalLoad), 0xC0);
  // The timeline tells the repair and the end of it, after the loss.
  std::optional<uint64_t> found, mended;
  for (const TimelineEvent &c : run.eventsOf(TimelineEvent::Kind::Chip)) {
    if (c.text.find("finds the chip out of step (after power loss") != std::string::npos) {
      found = c.cycle;
    }
    if (c.text.find("chip re-programmed after power loss") != std::string::npos) mended = c.cycle;
  }
  ASSERT_TRUE(found && mended);
  EXPECT_GT(*found, lossAt);
  EXPECT_GT(*mended, *found);
  EXPECT_LE(*mended, lossAt + cyclesFromMs(kHealBoundMs));
  run.until(kSecondRunEnd);
  EXPECT_EQ(run.r.frequenza(), kSteppedTwiceHz);
  expectRight(b.outputs(), kSteppedTwiceHz);
  run.expectPassesBounded();
}

// SDA held low for good from between two passes: the bus never comes free,
// so no transaction reaches the chip again and every transfer gives up
// after its three attempts of three probe calls, each running into the
// 100 ms time-out. The chip keeps its 1368 kHz setting and its outputs
// run on, while a press still steps `frequenza` to 1377 kHz: enabled
// outputs no longer at the requested frequency, until the line is let go
// and the line is let go. Every pass fails its one status read; after
// that the firmware sends nothing (no enable, and a press only steps
// `frequenza`, to be programmed once the chip answers), so a pass with a
// step takes as long as an idle one.
TEST(Persistent, SdaStuckLowForGood) {
  constexpr uint64_t heldFrom = cyclesFromMs(1000);
  constexpr uint32_t failingMin =
      SI5351_TRANSFER_ATTEMPTS * SI5351_READY_PROBES * SI5351_I2C_TIMEOUT_MS;
  constexpr uint32_t failingMax =
      SI5351_TRANSFER_ATTEMPTS * SI5351_READY_PROBES * SI5351_HAL_WAIT_MAX_MS;
  BoardOptions opt = pressedOnce();
  opt.sdaLow.push_back({heldFrom, kNoEvent});
  opt.holds.push_back({cyclesFromMs(1500), cyclesFromMs(2400)});
  BoardRun run(opt);
  run.until(cyclesFromMs(27500));
  const Board &b = run.r.board;
  for (const Si5351Transfer &t : b.chip().log()) EXPECT_LT(nsToCycles(t.timeNs), heldFrom);
  EXPECT_EQ(run.r.frequenza(), kSteppedTwiceHz);
  expectRight(b.outputs(), kSteppedHz);
  // The outputs stay at the old channel while the request moved on: the
  // timeline says so once the chip has had time to follow and did not.
  const auto warnings = run.eventsOf(TimelineEvent::Kind::Warning);
  record("flagged", std::to_string(warnings.size()));
  bool unfollowed = false;
  for (const TimelineEvent &w : warnings) {
    unfollowed = unfollowed || w.text.find("did not follow") != std::string::npos;
  }
  EXPECT_TRUE(unfollowed);

  const auto &s = run.passes.samples;
  std::size_t stepped = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].cycle > heldFrom && s[i].pressed) stepped = i;
  }
  ASSERT_LT(stepped + 2, s.size());
  const uint64_t steppedPass = s[stepped + 1].cycle - s[stepped].cycle;
  const uint64_t idle = s[stepped + 2].cycle - s[stepped + 1].cycle;
  record("stepping_pass_ms", std::to_string(ms(steppedPass)));
  record("idle_pass_ms", std::to_string(ms(idle)));
  EXPECT_GE(steppedPass, cyclesFromMs(failingMin + APP_PAUSE_PER_PASS_MS));
  EXPECT_LE(steppedPass, cyclesFromMs(failingMax + APP_PAUSE_PER_PASS_MS + 2u));
  EXPECT_GE(idle, cyclesFromMs(failingMin + APP_PAUSE_PER_PASS_MS));
  EXPECT_LE(idle, cyclesFromMs(failingMax + APP_PAUSE_PER_PASS_MS + 2u));
  run.expectPassesBounded();
}

// An MCU reset (NRST, a brown-out of the MCU alone) in the middle of a
// retune, in the pause after the second Multisynth's control byte: the
// chip keeps what it has then -- CLK0 complete at 1368 kHz, CLK1 on its new
// Multisynth whose R divider is back at 1 (twice the frequency) -- and its
// outputs stay on for the 100 ms before si5351_Init disables them. The
// image then starts again as from power-up: at 1359 kHz with exactly the
// registers of a fault-free start-up, first enabled as long after the
// reset as after power-up.
TEST(Persistent, McuResetInTheMiddleOfARetune) {
  const Reference &ref = reference();
  const uint64_t at =
      retuneTransfer(Kind::Write, chip::kRegClkControl0 + 1).start + cyclesFromMs(2);
  BoardRun run(pressedOnce());
  std::optional<std::array<uint8_t, 256>> regsAtEnable;
  std::optional<uint64_t> firstEnable;
  run.r.onEach = [&](const Si5351Transfer &t) {
    if (!firstEnable && nsToCycles(t.timeNs) > at && t.kind == Kind::Write && t.acked &&
        t.reg == chip::kRegOutputEnable &&
        t.data == std::vector<uint8_t>{SI5351_OUTPUTS_ALL_ENABLED}) {
      firstEnable = nsToCycles(t.timeNs);
      regsAtEnable = run.r.board.chip().registers();
    }
  };
  run.r.board.runUntil(at);
  const OutputPair before = run.r.board.outputs();
  EXPECT_NEAR(before.clk0.hz, kSteppedHz, 0.008);
  EXPECT_TRUE(before.clk0.running);
  EXPECT_TRUE(before.clk1.running);
  EXPECT_TRUE(before.clk1.enabled);
  EXPECT_EQ(before.clk1.rDiv, 1u);
  EXPECT_NEAR(before.clk1.hz, 2.0 * kSteppedHz, 0.016);
  const std::size_t logged = run.r.board.chip().log().size();
  run.r.board.mcuReset();
  run.until(at + cyclesFromMs(900));
  const Board &b = run.r.board;
  EXPECT_EQ(b.stats().resets, 1u);

  // The previous output for the 100 ms pause: nothing reaches the chip
  // until si5351_Init's first write disables the outputs.
  const auto &log = b.chip().log();
  ASSERT_GT(log.size(), logged);
  const Si5351Transfer *disable = nullptr;
  for (std::size_t i = logged; i < log.size() && disable == nullptr; ++i) {
    EXPECT_GE(nsToCycles(log[i].timeNs), at + cyclesFromMs(APP_PAUSE_BEFORE_CHIP_INIT_MS));
    if (log[i].kind == Kind::Write) disable = &log[i];
  }
  ASSERT_NE(disable, nullptr);
  EXPECT_EQ(disable->reg, chip::kRegOutputEnable);
  EXPECT_EQ(disable->data, std::vector<uint8_t>{SI5351_OUTPUTS_ALL_DISABLED});
  EXPECT_LE(nsToCycles(disable->timeNs), at + cyclesFromMs(APP_PAUSE_BEFORE_CHIP_INIT_MS + 3u));
  record("disabled_after_ms", std::to_string(ms(nsToCycles(disable->timeNs) - at)));

  // Then a start-up as from power-up.
  ASSERT_TRUE(firstEnable);
  record("enabled_after_ms", std::to_string(ms(*firstEnable - at)));
  EXPECT_LE(std::llabs(static_cast<long long>(*firstEnable - at) -
                       static_cast<long long>(ref.firstEnable)),
            static_cast<long long>(kMs));
  for (int reg = 0; reg < 256; ++reg) {
    if (ref.written[static_cast<std::size_t>(reg)]) {
      EXPECT_EQ((*regsAtEnable)[static_cast<std::size_t>(reg)],
                ref.startUpRegs[static_cast<std::size_t>(reg)])
          << "register " << reg;
    }
  }
  EXPECT_EQ(run.r.frequenza(), kStartHz);
  expectRight(b.outputs(), kStartHz);
  EXPECT_FALSE(run.eventsOf(TimelineEvent::Kind::Reset).empty());
  run.expectPassesBounded();
}

// The 32-bit millisecond tick wraps in the middle of a retune: every pause
// and time-out is a difference of tick values, so the retune ends as
// without the wrap; also when the wrap falls inside a time-out (SDA held
// on the R-divider read for one time-out), which still lasts 100 ms.
struct WrapCase {
  const char *name;
  bool withTimeOut;
};
void PrintTo(const WrapCase &c, std::ostream *os) { *os << c.name; }

class TickWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(TickWrap, InTheMiddleOfARetune) {
  const Reference &ref = reference();
  const Seen &read = retuneTransfer(Kind::Read, chip::kRegMultisynth0 + chip::kBlkP1Top);
  const uint64_t wrapAt = GetParam().withTimeOut ? read.busFree + cyclesFromMs(50)
                                                 : ref.retune.front().start + cyclesFromMs(30);
  BoardOptions opt = pressedOnce();
  if (GetParam().withTimeOut) opt.sdaLow.push_back({read.busFree, read.busFree + kSdaHold});
  BoardRun run(opt);
  // At the end of the enable before the retune (its STOP has set STOPF,
  // which the transfer's wait takes before any time-out), put the tick as
  // many milliseconds below the wrap as there are to `wrapAt`.
  run.r.onEach = [&](const Si5351Transfer &t) {
    if (t.kind == Kind::Write && t.acked && nsToCycles(t.timeNs) == ref.enableBeforeRetune) {
      const uint64_t toWrap = (wrapAt - run.r.board.now()) / kMs;
      run.r.board.writeSymbol32("uwTick", 0u - static_cast<uint32_t>(toWrap));
    }
  };
  run.until(kRunEnd);
  const uint32_t sinceWrap = run.r.board.readSymbol32("uwTick");
  EXPECT_NEAR(static_cast<double>(sinceWrap), ms(kRunEnd - wrapAt), 2.0);
  expectEndsAsWithoutTheFault(
      run, {true, GetParam().withTimeOut ? kSdaHold - kMs : 0,
            GetParam().withTimeOut ? kSdaHold + cyclesFromMs(2) : kMs, GetParam().withTimeOut});
}

INSTANTIATE_TEST_SUITE_P(Cases, TickWrap,
                         ::testing::Values(WrapCase{"Plain", false},
                                           WrapCase{"InsideATimeOut", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::emu::test
