// The worked plans of the planner and what the chip must hold for them,
// built from the register layout and the programming sequence alone (not
// from the driver's code): the expectations of tavrel-plan's tests.
#ifndef TAVREL_TOOLS_PLAN_TESTS_WORKED_PLANS_H
#define TAVREL_TOOLS_PLAN_TESTS_WORKED_PLANS_H

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "si5351_model.h"
#include "worked_plan_table.h"

namespace tavrel::plan::test {

using tavrel::test::WorkedPlan;
using tavrel::test::workedPlans;

// Four decimals of the table: the planned output is within half of the last one.
constexpr double kPlannedTolerance = 0.00005;

struct Params {
  uint32_t p1, p2, p3;
};

// a + b/c in the chip's encoding, in exact integers:
// P1 = 128a + floor(128b/c) - 512, P2 = 128b - c floor(128b/c), P3 = c.
inline Params exactParams(uint32_t a, uint32_t b, uint32_t c) {
  const uint64_t q = (uint64_t{128} * b) / c;
  return Params{static_cast<uint32_t>(128u * a + q - 512u),
                static_cast<uint32_t>(uint64_t{128} * b - q * c), c};
}

// The eight block bytes, +0 first.
inline std::array<uint8_t, 8> blockBytes(const Params &p) {
  return {static_cast<uint8_t>(p.p3 >> 8),
          static_cast<uint8_t>(p.p3),
          static_cast<uint8_t>((p.p1 >> 16) & 0x03u),
          static_cast<uint8_t>(p.p1 >> 8),
          static_cast<uint8_t>(p.p1),
          static_cast<uint8_t>((((p.p3 >> 16) & 0x0Fu) << 4) | ((p.p2 >> 16) & 0x0Fu)),
          static_cast<uint8_t>(p.p2 >> 8),
          static_cast<uint8_t>(p.p2)};
}

struct Write {
  uint8_t reg;
  uint8_t value;
  bool operator==(const Write &o) const { return reg == o.reg && value == o.value; }
};
inline std::ostream &operator<<(std::ostream &os, const Write &w) {
  return os << unsigned{w.reg} << "=" << unsigned{w.value};
}

constexpr uint8_t kPllA = 26, kMs0 = 42, kMs1 = 50, kPllReset = 177;
constexpr uint8_t kClk0 = 16, kClk1 = 17, kOutputEnable = 3, kCrystalLoad = 183;
constexpr uint8_t kRDivide2 = 0x10;  // R code 1 in bits 6-4 of block byte +2

// The programming sequence's writes for a plan: PLL A and its reset,
// Multisynth 0 with the CLK0 control byte (integer, PLL A, own Multisynth,
// 8 mA), R = 2 on output 0, the same for output 1 with CLK1 inverted, then
// PLL A and its reset again.
inline std::vector<Write> expectedWrites(const WorkedPlan &w) {
  std::vector<Write> out;
  const auto block = [&](uint8_t base, const Params &p) {
    const auto bytes = blockBytes(p);
    for (unsigned i = 0; i < bytes.size(); ++i) {
      out.push_back({static_cast<uint8_t>(base + i), bytes[i]});
    }
  };
  const Params pll = exactParams(w.a, w.b, w.c);
  const Params ms = exactParams(w.d, 0, 1);
  const uint8_t rByte = static_cast<uint8_t>((blockBytes(ms)[2] & 0x0Fu) | kRDivide2);
  block(kPllA, pll);
  out.push_back({kPllReset, 0xA0});
  block(kMs0, ms);
  out.push_back({kClk0, 0x4F});
  out.push_back({static_cast<uint8_t>(kMs0 + 2), rByte});
  block(kMs1, ms);
  out.push_back({kClk1, 0x5F});
  out.push_back({static_cast<uint8_t>(kMs1 + 2), rByte});
  block(kPllA, pll);
  out.push_back({kPllReset, 0xA0});
  return out;
}

// The whole register file after initialisation, this plan and the enable,
// on a part whose other registers power up as 0: outputs enabled, CLK2..7
// powered down, 10 pF crystal load, the PLL reset cleared by the chip.
inline std::array<uint8_t, 256> expectedImage(const WorkedPlan &w) {
  std::array<uint8_t, 256> image{};
  for (uint8_t r = kClk0; r < kClk0 + 8; ++r) {
    image[r] = 0x80;
  }
  image[kCrystalLoad] = 0xC0;
  for (const Write &x : expectedWrites(w)) {
    image[x.reg] = x.value;
  }
  image[kPllReset] = 0x00;
  image[kOutputEnable] = 0x00;
  // Status: initialisation long over, PLL A in range, PLL B never
  // programmed (loss of lock); the sticky copy cleared after programming.
  image[tavrel::sim::si5351::kRegStatus] = tavrel::sim::si5351::kStatusLolB;
  return image;
}

}  // namespace tavrel::plan::test

#endif  // TAVREL_TOOLS_PLAN_TESTS_WORKED_PLANS_H
