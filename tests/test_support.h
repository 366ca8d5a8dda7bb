// Shared fixture of the host tests: a reset host platform with the Si5351
// model on the bus and helpers that read back what reached the chip.
#ifndef TAVREL_TESTS_TEST_SUPPORT_H
#define TAVREL_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_platform.h"
#include "main.h"
#include "si5351.h"

namespace tavrel::test {

using sim::Si5351Transfer;

// The chip's register numbers and fields, as the model names them.
namespace si5351 = sim::si5351;

// Registers of Multisynth n's block and control byte, from the model's layout.
constexpr uint8_t msBlock(unsigned n) {
  return static_cast<uint8_t>(si5351::kRegMultisynth0 + si5351::kBlockSize * n);
}
// Byte +2 of Multisynth n's block: R code, divide-by-4, P1 bits 17-16.
constexpr uint8_t msTop(unsigned n) { return static_cast<uint8_t>(msBlock(n) + si5351::kBlkP1Top); }
constexpr uint8_t clkControl(unsigned n) {
  return static_cast<uint8_t>(si5351::kRegClkControl0 + n);
}

// The chip acknowledged a one-byte write of `value` to register `reg`.
inline bool isAckedWrite(const Si5351Transfer &t, uint8_t reg, uint8_t value) {
  return t.kind == Si5351Transfer::Kind::Write && t.acked && t.reg == reg && t.data.size() == 1 &&
         t.data[0] == value;
}

// One register transaction as the chip saw it.
struct Access {
  bool write;  // false: a read
  uint8_t reg;
  uint8_t value;
  bool operator==(const Access &o) const {
    return write == o.write && reg == o.reg && value == o.value;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Access &a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%u=%02X", a.write ? "W" : "R", a.reg, a.value);
  return os << buf;
}

inline Access W(uint8_t reg, uint8_t value) { return Access{true, reg, value}; }
inline Access R(uint8_t reg, uint8_t value) { return Access{false, reg, value}; }

// Writes of `bytes` to consecutive registers from `base`.
inline std::vector<Access> block(uint8_t base, const std::vector<uint8_t> &bytes) {
  std::vector<Access> out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(W(static_cast<uint8_t>(base + i), bytes[i]));
  }
  return out;
}

inline std::vector<Access> operator+(std::vector<Access> a, const std::vector<Access> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The acknowledged single-register transfers in the chip's log, in order.
inline std::vector<Access> chipAccesses() {
  std::vector<Access> out;
  for (const Si5351Transfer &t : host::chip().log()) {
    if (t.kind == Si5351Transfer::Kind::Probe || !t.acked) {
      continue;
    }
    for (size_t i = 0; i < t.data.size(); ++i) {
      out.push_back(Access{t.kind == Si5351Transfer::Kind::Write, static_cast<uint8_t>(t.reg + i),
                           t.data[i]});
    }
  }
  return out;
}

// Registers of every data transfer the driver attempted (acknowledged or not).
inline std::vector<uint8_t> attemptedRegisters() {
  std::vector<uint8_t> out;
  for (const Si5351Transfer &t : host::chip().log()) {
    if (t.kind != Si5351Transfer::Kind::Probe) {
      out.push_back(t.reg);
    }
  }
  return out;
}

inline size_t probeCount() {
  size_t n = 0;
  for (const Si5351Transfer &t : host::chip().log()) {
    n += t.kind == Si5351Transfer::Kind::Probe ? 1u : 0u;
  }
  return n;
}

inline const si5351Config_t &record() { return *si5351_testConfig(); }

inline sim::Si5351Fault fault(sim::Si5351Fault::Kind kind, uint32_t n = 0, uint8_t reg = 0) {
  sim::Si5351Fault f;
  f.kind = kind;
  f.n = n;
  f.reg = reg;
  return f;
}

// A reset platform with hi2c2 brought up the way the board does it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset();
    hi2c2.Instance = I2C2;
    hi2c2.Init.Timing = BOARD_I2C2_TIMING;
    hi2c2.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    ASSERT_EQ(HAL_I2C_Init(&hi2c2), HAL_OK);
    host::clearCalls();
  }

  // si5351_Init on a healthy chip, then a clean log.
  void initDriver() {
    ASSERT_EQ(si5351_Init(), ERROR_NONE);
    host::chip().clearLog();
    host::clearCalls();
  }
};

}  // namespace tavrel::test

#endif  // TAVREL_TESTS_TEST_SUPPORT_H
