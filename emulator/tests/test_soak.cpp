// The fault soak in the suite: 200 seeded random schedules of 1 to 4
// faults that end (soak/soak.h: NACKs and bursts of them, corrupted reads,
// SDA or SCL held 1 ms to 2 s, the chip away 1 ms to 2 s, chip power loss,
// MCU reset, with button holds among them), on the real image. Every run
// must end with both outputs right, judged by the chip model's decoded
// frequency against `frequenza`, and right again soon: within two loop
// passes and one programming past the last end (or past the start-up that
// a reset or power-up put after it), with room for a failing transfer
// still under way when the fault ended.
#include <gtest/gtest.h>

#include <string>

#include "firmware.h"
#include "soak.h"

namespace tavrel::emu::test {
namespace {

using namespace tavrel::emu::soak;

constexpr uint64_t kSeed = 2026;
constexpr uint32_t kShards = 8;
constexpr uint32_t kPerShard = 25;
// Two passes (103 ms each), one programming (90 ms), and the start-up's
// own delays a fault may add to it (one transfer given up, 303 ms, and the
// pauses it shifts): the figures docs/faults.md states for the soak.
constexpr uint64_t kPastStartUpMaxUs = 700'000;

class Soak : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Soak, EveryRunEndsRightAndSoon) {
  const Shape shape;
  for (uint32_t i = GetParam() * kPerShard; i < (GetParam() + 1) * kPerShard; ++i) {
    const Schedule s = makeSchedule(kSeed, i, shape);
    const Result r = runSchedule(firmware(), s, shape);
    SCOPED_TRACE(testing::Message() << "schedule " << i << ": " << commandLine(s, r, "Tavrel.elf"));
    EXPECT_EQ(r.outcome, Outcome::Right)
        << outcomeName(r.outcome) << ", CLK0 " << r.clk0Hz << " Hz for " << r.frequenza;
    EXPECT_LE(r.pastStartUpUs, kPastStartUpMaxUs);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeded, Soak, ::testing::Range(0u, kShards),
                         [](const auto &info) { return "Shard" + std::to_string(info.param); });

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
