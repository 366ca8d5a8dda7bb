// The fault soak in the suite: 200 seeded random schedules of 1 to 4
// faults that end (soak/soak.h: NACKs and bursts of them, corrupted reads,
// SDA or SCL held 1 ms to 2 s, the chip away 1 ms to 2 s, chip power loss,
// MCU reset, with button holds among them), on the real image. Every run
// must end with both outputs right, judged by the chip model's decoded
// frequency against `frequenza`, and right again soon: within two loop
// passes and one programming after the chip answers again (the first
// register transfer the chip model completed after the last end) or after
// the firmware's first loop pass since its last reset, whichever is later.
// The passes and the programming are those of the fault-free loop on the
// same image, measured here and checked against the loop's own timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware.h"
#include "soak.h"

namespace tavrel::emu::test {
namespace {

using namespace tavrel::emu::soak;

constexpr uint64_t kSeed = 2026;
constexpr uint32_t kShards = 8;
constexpr uint32_t kPerShard = 25;
// The older, looser measure, kept beside the bound: from the last end or
// 680 ms after the last reset, whichever is later. Two passes (103 ms
// each), one programming (90 ms), and the start-up's own delays a fault may
// add to it (one transfer given up, 303 ms, and the pauses it shifts).
constexpr uint64_t kPastStartUpMaxUs = 700'000;

const PassTimes &passTimes() {
  static const PassTimes p = measurePassTimes(firmware());
  return p;
}

// The durations the bound is made of, against the loop's timing: the
// start-up's pauses of more than 100 ms and 500 ms and the five of the
// planner, more than 10 ms each; a pass's pause of more than 100 ms, at
// most 101 ms, and a few transfers of well under a millisecond each; a
// step adds one programming. A bound taken from a loop that stalls, or
// skips its pause, fails here.
TEST(SoakBound, MadeOfTheFaultFreeLoopsPasses) {
  const PassTimes &p = passTimes();
  RecordProperty("start_up_us", std::to_string(p.startUpUs));
  RecordProperty("idle_pass_us", std::to_string(p.idlePassUs));
  RecordProperty("step_pass_us", std::to_string(p.stepPassUs));
  RecordProperty("programming_us", std::to_string(p.programmingUs));
  RecordProperty("bound_us", std::to_string(p.boundUs));
  EXPECT_GT(p.startUpUs, 100'000u + 500'000u + 5u * 10'000u);
  EXPECT_LT(p.startUpUs, 700'000u);
  EXPECT_GT(p.idlePassUs, 100'000u);
  EXPECT_LT(p.idlePassUs, 103'000u);
  EXPECT_GT(p.programmingUs, 5u * 10'000u);
  EXPECT_LT(p.programmingUs, 100'000u);
  EXPECT_GT(p.stepPassUs, p.idlePassUs + 5u * 10'000u);
  EXPECT_LT(p.stepPassUs, p.idlePassUs + p.programmingUs);
  EXPECT_EQ(p.boundUs, 2u * p.idlePassUs + p.programmingUs + kBoundPauses * 1'000u);
}

class Soak : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Soak, EveryRunEndsRightAndSoon) {
  const Shape shape;
  const uint64_t bound = passTimes().boundUs;
  for (uint32_t i = GetParam() * kPerShard; i < (GetParam() + 1) * kPerShard; ++i) {
    const Schedule s = makeSchedule(kSeed, i, shape);
    const Result r = runSchedule(firmware(), s, shape);
    SCOPED_TRACE(testing::Message() << "schedule " << i << ": " << commandLine(s, r, "Tavrel.elf"));
    EXPECT_EQ(r.outcome, Outcome::Right)
        << outcomeName(r.outcome) << ", CLK0 " << r.clk0Hz << " Hz for " << r.frequenza;
    EXPECT_LE(r.pastStartUpUs, kPastStartUpMaxUs);
    EXPECT_LE(r.fromReferenceUs, bound)
        << "right " << r.fromReferenceUs << " us after " << r.referenceUs
        << " us (the chip answered at " << r.answeredUs << " us, first pass at " << r.firstPassUs
        << " us)";
    // The reference is a moment of the run, after the last end, and the
    // first pass comes after the start-up's pauses: 100 ms, 500 ms and the
    // planner's five of 10 ms (a start-up that meets no chip makes no other
    // wait).
    EXPECT_GE(r.referenceUs, r.lastEndUs);
    EXPECT_GT(r.firstPassUs, r.lastResetUs + 100'000u + 500'000u + 5u * 10'000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeded, Soak, ::testing::Range(0u, kShards),
                         [](const auto &info) { return "Shard" + std::to_string(info.param); });

// The cases the bound is made for, placed on the fault-free loop's own
// passes: the chip restarts during the enable that follows a pass's status
// read (the chip answers that enable, and only the next pass's read can
// see the restart), or restarts and the next read comes back with
// SYS_INIT_STKY flipped off; or it is away over a status read. The pass
// after the read that sees it programs: at most two passes and one
// programming after the chip answers again. The random schedules seldom
// come this close to the bound, so a loop that waited one pass longer
// would pass them; not these.
struct PassTransfers {
  uint64_t readUs;  // the status read's START
  uint32_t readTransaction;
  uint64_t enableUs;  // the enable's START, after it
};
std::vector<PassTransfers> faultFreePasses() {
  struct Reads : BoardObserver {
    std::vector<PassTransfers> seen;
    void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override {
      using Kind = tavrel::sim::Si5351Transfer::Kind;
      if (t.kind == Kind::Read && t.reg == 1u) {
        seen.push_back({t.timeNs / 1000u, t.transaction, 0u});
      } else if (t.kind == Kind::Write && t.reg == 3u && !seen.empty() &&
                 seen.back().enableUs == 0u) {
        seen.back().enableUs = t.timeNs / 1000u;
      }
    }
  } reads;
  Board board(firmware());
  board.addObserver(&reads);
  board.runUntil(cyclesFromMs(1500));
  return reads.seen;
}

TEST(SoakBound, HoldsWhereTheStatusReadMissesTheChip) {
  const std::vector<PassTransfers> passes = faultFreePasses();
  ASSERT_GE(passes.size(), 6u);
  const PassTransfers at = passes[4], next = passes[5];  // in the loop's steady rhythm
  ASSERT_GT(at.enableUs, at.readUs);
  Fault loss{FaultKind::PowerLoss};
  loss.fromUs = loss.toUs =
      at.enableUs + 50u;                    // inside the enable: it fails once, then goes through
  Fault lossInPause{FaultKind::PowerLoss};  // the pass's transfers and their numbers as without it
  lossInPause.fromUs = lossInPause.toUs = at.readUs + 20'000u;
  Fault away{FaultKind::ChipAway};
  away.fromUs = at.readUs - 1'000u;
  away.toUs = at.readUs + 20'000u;
  Fault hidden{FaultKind::CorruptRead};
  hidden.transaction = next.readTransaction;
  hidden.mask = 0x80;  // SYS_INIT_STKY
  const struct {
    const char *name;
    std::vector<Fault> faults;
  } cases[] = {
      {"power loss in the enable after a status read", {loss}},
      {"chip away over a status read", {away}},
      {"power loss, then a status read that hides it", {lossInPause, hidden}},
  };
  const Shape shape;
  int n = 0;
  for (const auto &c : cases) {
    Schedule s;
    s.faults = c.faults;
    const Result r = runSchedule(firmware(), s, shape);
    SCOPED_TRACE(testing::Message() << c.name << ": " << commandLine(s, r, "Tavrel.elf"));
    RecordProperty("case_" + std::to_string(n++) + "_right_after_us",
                   std::to_string(r.fromReferenceUs));
    EXPECT_EQ(r.outcome, Outcome::Right);
    EXPECT_GT(r.answeredUs, 0u);
    EXPECT_LE(r.fromReferenceUs, passTimes().boundUs)
        << "right " << r.fromReferenceUs << " us after " << r.referenceUs << " us";
  }
}

// The schedules are what the seed says, on every machine: the same seed and
// index give the same faults, another seed others; every schedule has 1 to
// 4 faults and every window ends after it begins, within the shape.
TEST(SoakSchedule, SeededAndWithinItsShape) {
  const Shape shape;
  const Schedule a = makeSchedule(kSeed, 5, shape), b = makeSchedule(kSeed, 5, shape);
  EXPECT_EQ(commandLine(a, Result{}, "x"), commandLine(b, Result{}, "x"));
  EXPECT_NE(commandLine(a, Result{}, "x"),
            commandLine(makeSchedule(kSeed + 1, 5, shape), Result{}, "x"));
  for (uint32_t i = 0; i < 500; ++i) {
    const Schedule s = makeSchedule(kSeed, i, shape);
    std::size_t faults = 0;
    for (const Fault &f : s.faults) {
      if (f.kind == FaultKind::Button) continue;
      ++faults;
      if (f.transaction != 0) {
        EXPECT_GE(f.transaction, 1u);
        EXPECT_LE(f.transaction, shape.maxTransaction);
      } else {
        EXPECT_GE(f.fromUs, shape.spanFromUs);
        EXPECT_LE(f.fromUs, shape.spanToUs);
        EXPECT_LE(f.toUs - f.fromUs, shape.windowMaxUs);
      }
    }
    EXPECT_LE(faults, shape.maxFaults);
  }
}

}  // namespace
}  // namespace tavrel::emu::test
