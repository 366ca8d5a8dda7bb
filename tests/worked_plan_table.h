// The planner's worked plans: inputs and what the plan must be, from the
// planner's own table of worked values. Shared by the planner's unit tests
// and the register-plan tool's tests.
#ifndef TAVREL_TESTS_WORKED_PLAN_TABLE_H
#define TAVREL_TESTS_WORKED_PLAN_TABLE_H

#include <cstdint>
#include <ostream>
#include <vector>

namespace tavrel::test {

struct WorkedPlan {
  uint32_t fout;
  uint32_t d;
  uint32_t fvco;
  uint32_t a;
  uint32_t b;
  uint32_t c;
  double planned;  // Hz, to four decimals
};
inline void PrintTo(const WorkedPlan &w, std::ostream *os) { *os << w.fout << " Hz"; }

inline const std::vector<WorkedPlan> &workedPlans() {
  static const std::vector<WorkedPlan> rows = {
      {585000, 514, 601380000, 25, 60293, 1048574, 584999.9999},
      {594000, 506, 601128000, 25, 49283, 1048574, 594000.0005},
      {1000000, 300, 600000000, 25, 0, 1048575, 1000000.0000},
      {1359000, 222, 603396000, 25, 148373, 1048572, 1359000.0032},
      {1800000, 168, 604800000, 25, 209714, 1048570, 1800000.0000},
      {146485, 2048, 600002560, 25, 111, 1040625, 146485.0000},
      {50000000, 6, 600000000, 25, 0, 1048575, 50000000.0000},
      {60000000, 6, 720000000, 30, 0, 1048575, 60000000.0000},
      {75000000, 6, 900000000, 37, 524287, 1048574, 75000000.0000},
  };
  return rows;
}
}  // namespace tavrel::test

#endif  // TAVREL_TESTS_WORKED_PLAN_TABLE_H
