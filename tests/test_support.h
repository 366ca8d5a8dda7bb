// Shared fixture of the host tests: a reset host platform with the Si5351
// model on the bus and helpers that read back what reached the chip.
#ifndef TAVREL_TESTS_TEST_SUPPORT_H
#define TAVREL_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

// One fault that strikes a single register transfer once; the next attempt
// of that transfer finds the bus and the chip healthy again.
enum class OneFault {
  NackRegisterByte,   // the chip NACKs the register number
  TransferTimesOut,   // the transfer runs into its HAL time-out (bus stuck meanwhile)
  ChipAwayForAProbe,  // the chip answers no address during one whole readiness probe
};

inline const char *name(OneFault f) {
  switch (f) {
    case OneFault::NackRegisterByte:
      return "nack_register_byte";
    case OneFault::TransferTimesOut:
      return "transfer_times_out";
    case OneFault::ChipAwayForAProbe:
      return "chip_away_for_a_probe";
  }
  return "?";
}

// Arms `kind` for the n-th data transfer (1-based) from now on. Uses the
// chip's transfer listener, which it replaces.
inline void strikeOnce(OneFault kind, uint32_t n) {
  sim::Si5351Model &chip = host::chip();
  const uint32_t target = chip.dataTransfers() + n;
  switch (kind) {
    case OneFault::NackRegisterByte: {
      sim::Si5351Fault f;
      f.kind = sim::Si5351Fault::Kind::NackAt;
      f.n = target;
      chip.setFault(f);
      chip.setTransferListener(nullptr);
      break;
    }
    case OneFault::TransferTimesOut: {
      // The probe before transfer `target` stalls the bus for the transfer
      // that follows; the next probe (the retry's) frees it.
      auto phase = std::make_shared<int>(0);
      chip.setTransferListener([target, phase](const Si5351Transfer &t) {
        if (t.kind != Si5351Transfer::Kind::Probe || !t.acked) {
          return;
        }
        if (*phase == 0 && host::chip().dataTransfers() + 1 == target) {
          host::setI2cStalled(false, true);
          *phase = 1;
        } else if (*phase == 1) {
          host::setI2cStalled(false, false);
          *phase = 2;
        }
      });
      break;
    }
    case OneFault::ChipAwayForAProbe: {
      // Absent from just before transfer `target` for as many address
      // trials as one readiness probe makes.
      constexpr uint32_t trials = SI5351_READY_PROBES * SI5351_READY_TRIALS;
      auto nacked = std::make_shared<uint32_t>(0);
      auto absent = [] {
        sim::Si5351Fault f;
        f.kind = sim::Si5351Fault::Kind::Absent;
        host::chip().setFault(f);
      };
      if (n == 1) {
        absent();
      }
      chip.setTransferListener([target, nacked, absent](const Si5351Transfer &t) {
        if (t.kind != Si5351Transfer::Kind::Probe && t.number + 1 == target) {
          absent();
        } else if (t.kind == Si5351Transfer::Kind::Probe && !t.acked && ++*nacked == trials) {
          host::chip().setFault(sim::Si5351Fault{});
        }
      });
      break;
    }
  }
}

// The platform calls that failed since the call log was last cleared: one
// failed transaction for a NACK or a time-out, the three calls of one
// readiness probe for a chip away for a probe.
inline void expectStruckOnce(OneFault kind) {
  size_t transfers = 0, probes = 0;
  for (const host::Event &e : host::calls()) {
    const bool transfer = e.call == host::Call::I2cMemWrite || e.call == host::Call::I2cMemRead;
    transfers += transfer && e.status != HAL_OK ? 1u : 0u;
    probes += e.call == host::Call::I2cIsDeviceReady && e.status != HAL_OK ? 1u : 0u;
  }
  const bool away = kind == OneFault::ChipAwayForAProbe;
  EXPECT_EQ(transfers, away ? 0u : 1u) << "failed transactions";
  EXPECT_EQ(probes, away ? SI5351_READY_PROBES : 0u) << "failed probe calls";
}

// A reset platform with hi2c2 brought up the way the board does it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { bringUp(); }

  // Power-on of the whole host board, then hi2c2 as the board sets it up.
  static void bringUp() {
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
