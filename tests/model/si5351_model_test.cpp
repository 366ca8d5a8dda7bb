// Tests of the Si5351 register model: bus behaviour, faults, the log and the
// decoding of the registers into output frequencies.
#include "si5351_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "i2c_device.h"

namespace tavrel::sim {
namespace {

using namespace si5351;
using Bytes = std::vector<uint8_t>;
// The plain 7-bit address. The direction travels as the separate bool of start(), so this must not
// be shifted left the way the HAL's device addresses are.
constexpr uint8_t kAddr = 0x60;

// A bus master that behaves like the HAL: it gives up at the first NACK.
class Master {
 public:
  // The bus keeps working on the model passed in: tests change faults, registers or presence on m
  // afterwards and see the effect on the next byte. The model must therefore outlive this object.
  explicit Master(Si5351Model &m) { bus_.attach(m); }

  // An address and a STOP with no byte between them. The model counts such a transaction under
  // probes() and not under dataTransfers(), which the count checks further down rely on.
  bool probe() {
    const bool ack = bus_.start(kAddr, false);
    bus_.stop();
    return ack;
  }
  // The && and the loop condition both stop at the first refused byte, so a NACKed address sends
  // no register number and a NACKed data byte is the last one sent. An empty data vector only
  // moves the chip's register pointer.
  bool write(uint8_t reg, const Bytes &data) {
    bool ok = bus_.start(kAddr, false) && bus_.write(reg);
    for (std::size_t i = 0; ok && i < data.size(); ++i) {
      ok = bus_.write(data[i]);
    }
    // Sent on failure too. The model reports a transfer at its STOP, so without this a NACKed
    // transaction would stay open and the next start() would be taken as a repeated START.
    bus_.stop();
    return ok;
  }
  // Register number, repeated START, n reads.
  bool read(uint8_t reg, std::size_t n, Bytes &out) {
    // No stop() stands between the two starts, which is what makes the second a repeated START and
    // keeps register number and read in one transaction. If a step is refused, the later ones are
    // skipped and out is left as it was.
    const bool ok = bus_.start(kAddr, false) && bus_.write(reg) && bus_.start(kAddr, true);
    if (ok) {
      readBytes(n, out);
    }
    bus_.stop();
    return ok;
  }
  // A read straight after START, from the chip's register pointer.
  bool readHere(std::size_t n, Bytes &out) {
    // With no register byte the model has nothing to aim a register NACK at, and it counts this as
    // a data transfer even when the address is refused. On failure out keeps its old contents.
    const bool ok = bus_.start(kAddr, true);
    if (ok) {
      readBytes(n, out);
    }
    bus_.stop();
    return ok;
  }
  // One register as the driver moves it: a probe, then the transfer.
  bool driverWrite(uint8_t reg, uint8_t v) { return probe() && write(reg, {v}); }
  // Makes two transactions, so log entries and transaction numbers advance by two for each
  // register moved, against one for a plain read().
  bool driverRead(uint8_t reg, uint8_t &v) {
    Bytes b;
    const bool ok = probe() && read(reg, 1, b);
    // read() fills b only on success, so b[0] may be touched only when ok is true. A failed read
    // gives 0, which is also a possible register value: callers have to check the result.
    v = ok ? b[0] : 0;
    return ok;
  }
  // Eight bytes make eight probes and eight one-byte writes, not one auto-incremented block. The
  // results are dropped, so a NACK here shows only later, in the decoded values or the counts.
  void driverBlock(uint8_t base, const Bytes &bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      driverWrite(static_cast<uint8_t>(base + i), bytes[i]);
    }
  }

  I2cBus &bus() { return bus_; }

 private:
  void readBytes(std::size_t n, Bytes &out) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // The argument is the master's ACK: true for each byte but the last, whose NACK tells the
      // chip to stop sending. For n = 2 the calls are read(true), then read(false). Writing i + 1
      // < n instead of i < n - 1 avoids the wrap of an unsigned n - 1 at zero.
      out.push_back(bus_.read(i + 1 < n));
    }
  }
  I2cBus bus_;
};

// Block bytes from P1..P3 in the chip's layout (+2 carries P1[17:16] only).
Bytes blockFromP(uint32_t p1, uint32_t p2, uint32_t p3) {
  // Byte +5 is shared: the top four bits of P3 go in its high nibble, those of P2 in its low one.
  // With P3 = 0xFFFFC and P2 = 0x1CAC8 it becomes 0xF1. Byte +2 leaves its upper bits zero, so
  // tests that need an R code or the divide-by-4 bits must OR them in afterwards.
  return {static_cast<uint8_t>(p3 >> 8),
          static_cast<uint8_t>(p3),
          static_cast<uint8_t>((p1 >> 16) & 0x3),
          static_cast<uint8_t>(p1 >> 8),
          static_cast<uint8_t>(p1),
          static_cast<uint8_t>(((p3 >> 16) << 4) | ((p2 >> 16) & 0xF)),
          static_cast<uint8_t>(p2 >> 8),
          static_cast<uint8_t>(p2)};
}

// A ratio a + b/c; c = 0 stands for an unprogrammed block (all zero).
struct Ratio {
  uint32_t a, b, c;
  // Converting b before the division keeps the fraction. For the unprogrammed {0, 0, 0} the
  // division is 0/0 in floating point and gives NaN, so such rows must not compare against this
  // value; the running table marks them HzFrom::Zero.
  long double value() const {
    return static_cast<long double>(a) + static_cast<long double>(b) / c;
  }
};

// P1 = 128a + floor(128b/c) - 512, P2 = 128b - c*floor(128b/c), P3 = c.
Bytes blockFromRatio(const Ratio &r) {
  // Needed before the integer division below, which must not divide by zero.
  if (r.c == 0) {
    return Bytes(8, 0);
  }
  // For 25 + 148373/1048572: 128b = 18991744, f = 18, so P1 = 3200 + 18 - 512 = 2706 and P2 =
  // 18991744 - 18 * 1048572 = 117448. The ratio has to be at least 4, since a smaller one would
  // make P1 negative and wrap; the tables keep to that apart from the all-zero block handled
  // above.
  const uint64_t f = 128ull * r.b / r.c;
  return blockFromP(static_cast<uint32_t>(128ull * r.a + f - 512),
                    static_cast<uint32_t>(128ull * r.b - r.c * f), r.c);
}

// Goes through setReg() and not the bus, so it adds no log entry, count or transaction number and
// no fault can strike it. Tests of decoding use it to set up; tests of transfers go through a
// master.
void setBlock(Si5351Model &m, uint8_t base, const Bytes &bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    m.setReg(static_cast<uint8_t>(base + i), bytes[i]);
  }
}

// Blocks lie one after another, kBlockSize apart. Byte kBlkP1Top of block 0 is register 44, the
// one the read steps of the fault scripts aim at.
uint8_t msBase(int n) { return static_cast<uint8_t>(kRegMultisynth0 + kBlockSize * n); }

// ---------------------------------------------------------------------------

// At power-up the chip initialises (SYS_INIT) with both PLLs unprogrammed
// (LOL_A, LOL_B): all three rise, so all three sticky bits are set; 10 ms
// later SYS_INIT is low again, the sticky copy stays until 0 is written.
TEST(Si5351ModelPowerOn, UnprogrammedPartHoldsOutputsOffAndInitialises) {
  // The model reads this variable through the lambda each time it needs the time, so assigning to
  // it moves the chip's clock with no waiting.
  uint64_t now = 0;
  Si5351Model m;
  m.setTimeSource([&now] { return now; });
  m.powerOn();
  constexpr uint8_t kRisen = kStatusSysInit | kStatusLolA | kStatusLolB;
  for (int r = 0; r < 256; ++r) {
    const bool clkCtrl = r >= kRegClkControl0 && r < kRegClkControl0 + kClockCount;
    const bool status = r == kRegStatus || r == kRegStatusSticky;
    // Register 3 powers up as 0xFF because a set bit disables its output, and the control
    // registers as 0x80 because bit 7 powers the output down. Each alone keeps a clock off, so the
    // loop after this one finds no clock running.
    const uint8_t expect = r == kRegOutputEnable ? 0xFF : clkCtrl ? 0x80 : status ? kRisen : 0x00;
    EXPECT_EQ(m.reg(static_cast<uint8_t>(r)), expect) << "register " << r;
  }
  for (int n = 0; n < kClockCount; ++n) {
    EXPECT_FALSE(m.clock(n).running) << "CLK" << n;
  }
  Master bus(m);
  uint8_t status = 0;
  // The last nanosecond in which the bit is still set. Together with the check at exactly
  // kSysInitNs this pins the boundary: the initialisation is over once the full time has passed,
  // not one step later.
  now = kSysInitNs - 1;
  ASSERT_TRUE(bus.driverRead(kRegStatus, status));
  EXPECT_EQ(status, kRisen) << "SYS_INIT over before 10 ms";
  now = kSysInitNs;
  ASSERT_TRUE(bus.driverRead(kRegStatus, status));
  EXPECT_EQ(status, kStatusLolA | kStatusLolB) << "SYS_INIT still set";
  // The sticky copy: writing 1 keeps a bit, writing 0 clears it.
  ASSERT_TRUE(bus.driverRead(kRegStatusSticky, status));
  EXPECT_EQ(status, kRisen);
  // Ones neither clear nor set anything: a model that stored the byte would read back 0xFF here
  // and fail the next check.
  ASSERT_TRUE(bus.write(kRegStatusSticky, {0xFF}));
  EXPECT_EQ(m.reg(kRegStatusSticky), kRisen);
  ASSERT_TRUE(bus.write(kRegStatusSticky, {kStatusLolA | kStatusLolB}));
  EXPECT_EQ(m.reg(kRegStatusSticky), kStatusLolA | kStatusLolB);
  ASSERT_TRUE(bus.write(kRegStatusSticky, {0x00}));
  EXPECT_EQ(m.reg(kRegStatusSticky), 0);
  // The mask register holds what it is given.
  ASSERT_TRUE(bus.write(kRegStatusMask, {0xF8}));
  EXPECT_EQ(m.reg(kRegStatusMask), 0xF8);
  // The status register is read-only.
  ASSERT_TRUE(bus.write(kRegStatus, {0xFF}));
  // The write before it is ACKed like any other; only its value is ignored. A caller cannot tell
  // from the ACK that a register took the byte.
  EXPECT_EQ(m.reg(kRegStatus), kStatusLolA | kStatusLolB);
  // A power loss starts the initialisation again: SYS_INIT_STKY set anew.
  m.powerLoss();
  EXPECT_EQ(m.reg(kRegStatusSticky), kRisen);
  // The 10 ms run from the power loss, not from the start of the test. The clock stood at
  // kSysInitNs when the supply failed, so the bit falls at twice that.
  now += kSysInitNs;
  EXPECT_EQ(m.reg(kRegStatus), kStatusLolA | kStatusLolB);
  EXPECT_EQ(m.reg(kRegStatusSticky), kRisen);

  // powerOn() brings back the same state after programming.
  m.setReg(kRegOutputEnable, 0);
  m.setReg(kRegClkControl0, 0x4F);
  m.powerOn();
  EXPECT_EQ(m.reg(kRegOutputEnable), 0xFF);
  EXPECT_EQ(m.reg(kRegClkControl0), 0x80);
  // The transfers made above have left entries and counts, and powerOn() empties them all.
  // powerLoss() resets the registers but keeps the log and the numbering, so the two are not
  // interchangeable in a test that checks numbers.
  EXPECT_TRUE(m.log().empty());
  EXPECT_EQ(m.dataTransfers(), 0u);
  EXPECT_EQ(m.probes(), 0u);
}

// ---------------------------------------------------------------------------
// Decodes worked out in the chip's fact sheet (24 MHz crystal, R = 1).

struct WorkedDecode {
  const char *name;
  // The PLL is described twice on purpose: its P values are what the test writes, its ratio is
  // only compared with the decoded one, so an error in blockFromRatio() cannot hide an error in
  // the decoding. The Multisynth goes the other way, from the ratio to an expected P1.
  Ratio pll;
  uint32_t pllP1, pllP2, pllP3;
  double pllHz;
  Ratio ms;
  uint32_t msP1;
  double outHz;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes in place of its name.
void PrintTo(const WorkedDecode &w, std::ostream *os) { *os << w.name; }

class Si5351WorkedDecode : public ::testing::TestWithParam<WorkedDecode> {};

TEST_P(Si5351WorkedDecode, DecodesParametersAndFrequency) {
  const WorkedDecode &w = GetParam();
  Si5351Model m;
  setBlock(m, kRegPllA, blockFromP(w.pllP1, w.pllP2, w.pllP3));
  setBlock(m, msBase(0), blockFromRatio(w.ms));
  m.setReg(kRegClkControl0, 0x4F);  // integer mode, PLL A, own Multisynth, 8 mA
  m.setReg(kRegOutputEnable, 0x00);

  const PllState p = m.pll(0);
  EXPECT_EQ(p.p1, w.pllP1);
  EXPECT_EQ(p.p2, w.pllP2);
  EXPECT_EQ(p.p3, w.pllP3);
  EXPECT_DOUBLE_EQ(p.ratio, static_cast<double>(w.pll.value()));
  // Exact equality holds because the table's products are whole numbers that a double represents
  // exactly: 24 MHz * 29.25 = 702 MHz. A new row with a fraction that does not divide evenly would
  // need a tolerance.
  EXPECT_EQ(p.hz, w.pllHz);
  EXPECT_TRUE(p.inRange);

  const MultisynthState ms = m.multisynth(0);
  EXPECT_EQ(ms.p1, w.msP1);
  EXPECT_EQ(ms.p2, 0u);
  EXPECT_EQ(ms.p3, 1u);
  EXPECT_EQ(ms.ratio, static_cast<double>(w.ms.value()));
  EXPECT_TRUE(ms.valid);

  const ClockOutput c = m.clock(0);
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.hz, w.outHz);
  EXPECT_EQ(c.msRatio, ms.ratio);
  EXPECT_EQ(c.rDiv, 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    FactSheet, Si5351WorkedDecode,
    ::testing::Values(
        WorkedDecode{"kHz585_ms1200_pll29quarter", {29, 1, 4}, 3232, 0, 4, 702e6, {1200, 0, 1},
                     128 * 1200 - 512, 585e3},
        WorkedDecode{"kHz1800_ms400_pll30", {30, 0, 1}, 3328, 0, 1, 720e6, {400, 0, 1},
                     128 * 400 - 512, 1800e3},
        WorkedDecode{"ms1000_integer", {36, 0, 1}, 4096, 0, 1, 864e6, {1000, 0, 1}, 127488,
                     864e3}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------
// The driver's worked examples, moved over the bus as the driver moves them:
// every register its own probe and its own single-byte transfer.

class Si5351DriverExamples : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, and bus takes m in its constructor. Swapping
  // these two lines would attach the bus to a model that does not exist yet.
  Si5351Model m;
  Master bus{m};
};

TEST_F(Si5351DriverExamples, PllA36Integer) {
  // P1 = 128 * 36 - 512 = 4096 = 0x1000, so its only non-zero byte is 0x10 at +3. The 0x01 at +1
  // is the low byte of P3 = 1.
  bus.driverBlock(kRegPllA, {0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00});
  bus.driverWrite(kRegPllReset, 0xA0);
  const PllState p = m.pll(0);
  EXPECT_EQ(p.p1, 4096u);
  EXPECT_EQ(p.p2, 0u);
  EXPECT_EQ(p.p3, 1u);
  EXPECT_EQ(p.hz, 864e6);
  EXPECT_TRUE(p.inRange);
  // 0xA0 resets both PLLs; the register clears itself.
  EXPECT_EQ(p.resets, 1u);
  // PLL B counts a reset although it has not been programmed: the count follows the bits written
  // and not the state of the PLL.
  EXPECT_EQ(m.pll(1).resets, 1u);
  EXPECT_EQ(m.reg(kRegPllReset), 0);
  // Nine probes and nine single-byte writes.
  EXPECT_EQ(m.probes(), 9u);
  EXPECT_EQ(m.dataTransfers(), 9u);
}

TEST_F(Si5351DriverExamples, FractionalPllAThenMultisynth0And1ThenRdiv) {
  // Example 2: PLL A 25 + 148373/1048572.
  bus.driverBlock(kRegPllA, {0xFF, 0xFC, 0x00, 0x0A, 0x92, 0xF1, 0xCA, 0xC8});
  bus.driverWrite(kRegPllReset, 0xA0);
  const PllState p = m.pll(0);
  // The bytes 0x0A 0x92 are P1 = 0xA92. The shared byte 0xF1 gives the leading F of P3 = 0xFFFFC
  // and the leading 1 of P2 = 0x1CAC8, so exchanging its nibbles in the decoder would fail the
  // next two checks.
  EXPECT_EQ(p.p1, 2706u);
  EXPECT_EQ(p.p2, 117448u);
  EXPECT_EQ(p.p3, 1048572u);
  // The L suffixes keep the whole product in long double. Computed in plain double, the reference
  // would carry rounding of its own into the comparison at 1e-6 Hz.
  const long double vco = 24e6L * (25.0L + 148373.0L / 1048572.0L);
  EXPECT_NEAR(p.hz, 603396001.4, 0.05);  // the exact product, to one decimal
  EXPECT_NEAR(p.hz, static_cast<double>(vco), 1e-6);
  EXPECT_TRUE(p.inRange);

  // Example 3: Multisynth 0 integer 222 from PLL A.
  bus.driverBlock(msBase(0), {0x00, 0x01, 0x00, 0x6D, 0x00, 0x00, 0x00, 0x00});
  bus.driverWrite(kRegClkControl0, 0x4F);
  // Example 4: Multisynth 1 alike, inverted.
  bus.driverBlock(msBase(1), {0x00, 0x01, 0x00, 0x6D, 0x00, 0x00, 0x00, 0x00});
  // 0x5F is 0x4F with bit 0x10 added, and that bit inverts the output. Everything else about
  // output 1 matches output 0, so the loop below can check both with one set of values.
  bus.driverWrite(kRegClkControl0 + 1, 0x5F);
  bus.driverWrite(kRegOutputEnable, 0x00);

  const MultisynthState ms0 = m.multisynth(0);
  // 128 * 222 - 512 = 27904 = 0x6D00, which explains the single 0x6D in the block.
  EXPECT_EQ(ms0.p1, 27904u);
  EXPECT_EQ(ms0.p2, 0u);
  EXPECT_EQ(ms0.p3, 1u);
  EXPECT_TRUE(ms0.integerMode);
  for (int n : {0, 1}) {
    const ClockOutput c = m.clock(n);
    EXPECT_TRUE(c.running) << "CLK" << n;
    EXPECT_EQ(c.msRatio, 222.0);
    EXPECT_EQ(c.pll, 0);
    EXPECT_EQ(c.inverted, n == 1);
    EXPECT_NEAR(c.hz, static_cast<double>(vco / 222), 1e-7);
    // The frequency is about 2718000.0064 Hz. The floor shows that the small error of the fraction
    // lies above the whole number and has not fallen below it.
    EXPECT_EQ(std::floor(c.hz), 2718000.0);
  }

  // Example 5: read-modify-write of register 44 sets R = 2 on output 0.
  uint8_t v = 0xFF;
  ASSERT_TRUE(bus.driverRead(msBase(0) + kBlkP1Top, v));
  EXPECT_EQ(v, 0x00);
  // The R code sits in bits 6:4 and divides by two to the power of the code, so code 1 gives 2.
  // The byte read back was 0x00, so writing 0x10 loses nothing; for a ratio with bits of P1 in
  // this byte they would have to be kept.
  bus.driverWrite(msBase(0) + kBlkP1Top, 0x10);
  const ClockOutput c0 = m.clock(0);
  EXPECT_EQ(c0.rDiv, 2u);
  EXPECT_EQ(m.multisynth(0).p1, 27904u) << "R code disturbed P1";
  // The planned start frequency: 1359000.0032 Hz.
  EXPECT_NEAR(c0.hz, 1359000.0032, 0.00005);
  EXPECT_NEAR(c0.hz, static_cast<double>(vco / 444), 1e-7);
  EXPECT_EQ(m.clock(1).rDiv, 1u);
}

TEST_F(Si5351DriverExamples, PllB91OutOfRangeAndFractionalMultisynth2) {
  // Example 6: PLL B 90 + 0xFFFFF/0xFFFFF = 91, beyond the chip's range.
  bus.driverBlock(kRegPllB, {0xFF, 0xFF, 0x00, 0x2B, 0x80, 0xF0, 0x00, 0x00});
  bus.driverWrite(kRegPllReset, 0xA0);
  const PllState p = m.pll(1);
  // With b = c the fraction is a whole 1: floor(128b/c) = 128, so P1 = 128 * 90 + 128 - 512 =
  // 11136 and P2 = 0. The decoder has to arrive at 91 although the integer part written was 90.
  EXPECT_EQ(p.p1, 11136u);
  EXPECT_EQ(p.p2, 0u);
  EXPECT_EQ(p.p3, 0xFFFFFu);
  EXPECT_EQ(p.ratio, 91.0);
  EXPECT_EQ(p.hz, 2184e6);
  EXPECT_FALSE(p.inRange);

  // Example 7: Multisynth 2 = 6 + 1/3 from PLL B, fractional mode.
  bus.driverBlock(msBase(2), {0x00, 0x03, 0x00, 0x01, 0x2A, 0x00, 0x00, 0x02});
  bus.driverWrite(kRegClkControl0 + 2, 0x2F);
  bus.driverWrite(kRegOutputEnable, 0x00);
  const MultisynthState ms = m.multisynth(2);
  // 128 * 6 + floor(128/3) - 512 = 768 + 42 - 512 = 298, and the remainder 128 - 3 * 42 = 2 is P2.
  // The control byte 0x2F lacks the integer-mode bit 0x40 and has 0x20, which selects PLL B.
  EXPECT_EQ(ms.p1, 298u);
  EXPECT_EQ(ms.p2, 2u);
  EXPECT_EQ(ms.p3, 3u);
  EXPECT_FALSE(ms.integerMode);
  EXPECT_DOUBLE_EQ(ms.ratio, 6.0 + 1.0 / 3.0);
  EXPECT_FALSE(ms.valid) << "6 + 1/3 lies between the integer 6 and the fractional range";
  const ClockOutput c = m.clock(2);
  EXPECT_EQ(c.pll, 1);
  EXPECT_FALSE(c.inverted);
  // Two conditions fail at once here, the PLL range and the Multisynth ratio, so this line does
  // not show which of them stops the clock. The running table below tests them one at a time.
  EXPECT_FALSE(c.running);
  // A frequency is decoded even though the output does not run. Code that uses hz as a real signal
  // must look at running first.
  EXPECT_NEAR(c.hz, static_cast<double>(2184e6L * 3 / 19), 1e-6);
}

// ---------------------------------------------------------------------------

TEST(Si5351ModelBus, AutoIncrementWritesAndReads) {
  Si5351Model m;
  Master bus(m);
  const Bytes block = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_TRUE(bus.write(kRegPllA, block));
  for (std::size_t i = 0; i < block.size(); ++i) {
    EXPECT_EQ(m.reg(static_cast<uint8_t>(kRegPllA + i)), block[i]);
  }
  // The registers on both sides of the block stay zero, which catches an increment that happens
  // before the store or a register number taken as data.
  EXPECT_EQ(m.reg(kRegPllA + 8), 0) << "wrote past the data";
  EXPECT_EQ(m.reg(kRegPllA - 1), 0) << "wrote before the register number";

  Bytes got;
  ASSERT_TRUE(bus.read(kRegPllA, 8, got));
  EXPECT_EQ(got, block);
  // A read straight after START goes on from where the pointer stopped.
  m.setReg(kRegPllA + 8, 0xA5);
  // setReg() leaves the bus-side pointer alone, so the two values can be planted after the block
  // read and still be met by the next bare read.
  m.setReg(kRegPllA + 9, 0x5A);
  ASSERT_TRUE(bus.readHere(2, got));
  EXPECT_EQ(got, (Bytes{0xA5, 0x5A}));
  // The pointer wraps from 255 to 0 (the status).
  m.setReg(255, 0x3C);
  ASSERT_TRUE(bus.read(255, 2, got));
  // The second byte comes from register 0, whose content depends on the model's time and PLL
  // state, so the expected value is taken from status() and not written as a constant.
  EXPECT_EQ(got, (Bytes{0x3C, m.status()}));

  // One block write, one block read, one pointer read, one wrap read.
  EXPECT_EQ(m.dataTransfers(), 4u);
  EXPECT_EQ(m.probes(), 0u);
}

TEST(Si5351ModelBus, PllResetRegisterCountsAndClearsItself) {
  struct Case {
    // 0x20 resets PLL A and 0x80 PLL B. The last value, 0x5F, has ones in many places but in
    // neither of these two, and must count nothing.
    uint8_t value;
    uint32_t resetsA, resetsB;
  };
  const Case cases[] = {{0x20, 1, 0}, {0x80, 0, 1}, {0xA0, 1, 1}, {0x00, 0, 0}, {0x5F, 0, 0}};
  for (const Case &k : cases) {
    Si5351Model m;
    Master bus(m);
    ASSERT_TRUE(bus.write(kRegPllReset, {k.value}));
    // The same value a second time must count again. If the register kept its bits and only a
    // rising bit counted, the totals would stay at half of what is expected below.
    ASSERT_TRUE(bus.write(kRegPllReset, {k.value}));
    EXPECT_EQ(m.pll(0).resets, 2 * k.resetsA) << std::hex << int(k.value);
    EXPECT_EQ(m.pll(1).resets, 2 * k.resetsB) << std::hex << int(k.value);
    Bytes got;
    ASSERT_TRUE(bus.read(kRegPllReset, 1, got));
    // Only the two reset bits are required to read back as zero; what the other bits of the
    // register do is left open by this test.
    EXPECT_EQ(got[0] & (kPllResetA | kPllResetB), 0) << std::hex << int(k.value);
    m.powerOn();
    EXPECT_EQ(m.pll(0).resets + m.pll(1).resets, 0u);
  }
}

// ---------------------------------------------------------------------------
// Faults: the same script of probes and transfers under each fault.

struct FaultCase {
  const char *name;
  Si5351Fault fault;
  // One entry for each of the eight steps: a probe and a transfer in turn, with writes to
  // registers 3, 16 and 17 and a read of 44. Data transfer k is therefore step 2k, so a fault at
  // transfer 2 makes the fourth entry false.
  std::vector<bool> acks;  // one per step of the script
  // The two counts add up to 8 in each row. A step refused at its write address moves from the
  // first to the second, which is how nackFrom2 gets 2 and 6: its striking transfer still counts
  // as data, the two after it do not.
  uint32_t dataTransfers, probes;
  uint8_t reg3, reg16, reg17;
};

void PrintTo(const FaultCase &k, std::ostream *os) { *os << k.name; }

class Si5351FaultScript : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Si5351FaultScript, AcksCountsAndRegisters) {
  const FaultCase &k = GetParam();
  Si5351Model m;
  // A non-zero value, planted before the fault is armed, so that the read in the script can tell
  // real data from a register that was left at its reset value.
  m.setReg(msBase(0) + kBlkP1Top, 0x10);
  m.setFault(k.fault);
  Master bus(m);
  Bytes got;
  std::vector<bool> acks;
  acks.push_back(bus.probe());
  acks.push_back(bus.write(kRegOutputEnable, {0x00}));  // data transfer 1
  acks.push_back(bus.probe());
  acks.push_back(bus.write(kRegClkControl0, {0x4F}));  // data transfer 2
  acks.push_back(bus.probe());
  acks.push_back(bus.read(msBase(0) + kBlkP1Top, 1, got));  // data transfer 3
  // After a NACKed read got is still empty, so comparing it would fail in the rows that expect the
  // read to be refused.
  if (acks.back()) {
    EXPECT_EQ(got, Bytes{0x10});
  }
  acks.push_back(bus.probe());
  acks.push_back(bus.write(kRegClkControl0 + 1, {0x5F}));  // data transfer 4
  EXPECT_EQ(acks, k.acks);
  EXPECT_EQ(m.dataTransfers(), k.dataTransfers);
  EXPECT_EQ(m.probes(), k.probes);
  EXPECT_EQ(m.reg(kRegOutputEnable), k.reg3);
  EXPECT_EQ(m.reg(kRegClkControl0), k.reg16);
  EXPECT_EQ(m.reg(kRegClkControl0 + 1), k.reg17);
  // The log agrees with what the master saw.
  ASSERT_EQ(m.log().size(), acks.size());
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(m.log()[i].acked, acks[i]) << "step " << i;
  }
}

using FK = Si5351Fault::Kind;
// Short names so that eight acknowledgements fit on a table row. The template parameter F of row()
// further down hides this F inside that template.
constexpr bool T = true, F = false;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Si5351FaultScript,
    ::testing::Values(
        FaultCase{"none", {}, {T, T, T, T, T, T, T, T}, 4, 4, 0x00, 0x4F, 0x5F},
        // Every address NACKed: the master never gets past it, all are probes.
        FaultCase{"absent", {FK::Absent}, {F, F, F, F, F, F, F, F}, 0, 8, 0xFF, 0x80, 0x80},
        FaultCase{"nackAt2", {FK::NackAt, 2}, {T, T, T, F, T, T, T, T}, 4, 4, 0x00, 0x80, 0x5F},
        FaultCase{"nackAt3_read", {FK::NackAt, 3}, {T, T, T, T, T, F, T, T}, 4, 4, 0x00, 0x4F,
                  0x5F},
        FaultCase{"nackAt9_beyond", {FK::NackAt, 9}, {T, T, T, T, T, T, T, T}, 4, 4, 0x00, 0x4F,
                  0x5F},
        // Silent from transfer 2: later transfers end at their address (probes).
        FaultCase{"nackFrom2", {FK::NackFrom, 2}, {T, T, T, F, F, F, F, F}, 2, 6, 0x00, 0x80,
                  0x80},
        FaultCase{"nackFrom1", {FK::NackFrom, 1}, {T, F, F, F, F, F, F, F}, 1, 7, 0xFF, 0x80,
                  0x80},
        FaultCase{"nackReg16", {FK::NackReg, 0, 16}, {T, T, T, F, T, T, T, T}, 4, 4, 0x00, 0x80,
                  0x5F},
        FaultCase{"nackReg44_read", {FK::NackReg, 0, 44}, {T, T, T, T, T, F, T, T}, 4, 4, 0x00,
                  0x4F, 0x5F}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST(Si5351ModelFault, NackedByteChangesNothingAndEndsTheTransaction) {
  // Master would give up at the first NACK, so the test drives the bus itself to show that the
  // chip ignores the rest of the transaction even when bytes keep coming.
  Si5351Model m;
  m.setFault({FK::NackReg, 0, kRegPllA});
  Master bus(m);
  // The master ignores the NACK and goes on sending: nothing lands.
  I2cBus &b = bus.bus();
  ASSERT_TRUE(b.start(kAddr, false));
  EXPECT_FALSE(b.write(kRegPllA));
  EXPECT_FALSE(b.write(0x12));
  EXPECT_FALSE(b.write(0x34));
  b.stop();
  EXPECT_EQ(m.reg(kRegPllA), 0);
  EXPECT_EQ(m.reg(kRegPllA + 1), 0);
  // The pointer did not move to the NACKed register either.
  Bytes got;
  ASSERT_TRUE(bus.readHere(1, got));
  // The logged register of a bare read is where the pointer stood. It is still 0, its power-on
  // value, so the refused register number was never taken over.
  EXPECT_EQ(m.log().back().reg, 0);
}

TEST(Si5351ModelFault, PowerOnWakesASilentChip) {
  Si5351Model m;
  // The first write starts data transfer 1 and is refused at its register byte; from then on the
  // chip also refuses its address, which is why the probe after it fails.
  m.setFault({FK::NackFrom, 1});
  Master bus(m);
  EXPECT_FALSE(bus.write(kRegOutputEnable, {0x00}));
  EXPECT_FALSE(bus.probe());
  m.powerOn();
  EXPECT_TRUE(bus.probe());
  // powerOn() ended the silence and set the transfer count back to zero but kept the fault, so
  // this write is transfer 1 once more. It takes setFault({}) to remove the fault itself.
  EXPECT_FALSE(bus.write(kRegOutputEnable, {0x00})) << "strikes again at transfer 1";
  m.setFault({});
  EXPECT_TRUE(bus.write(kRegOutputEnable, {0x00}));
  EXPECT_EQ(m.reg(kRegOutputEnable), 0x00);
}

TEST(Si5351ModelFault, ReadWithoutRegisterNumberIsADataTransfer) {
  Si5351Model m;
  Master bus(m);
  Bytes got;
  ASSERT_TRUE(bus.readHere(1, got));
  EXPECT_EQ(m.dataTransfers(), 1u);
  EXPECT_EQ(m.probes(), 0u);
  // The fault has no register byte to NACK, so it NACKs the address.
  m.setFault({FK::NackAt, 2});
  // Refused at the address, yet still counted as data transfer 2. A transaction refused at a write
  // address counts as a probe instead, so the direction bit decides.
  EXPECT_FALSE(bus.readHere(1, got));
  EXPECT_EQ(m.dataTransfers(), 2u);
  // NackAt strikes its one transfer and no more: this is data transfer 3 and goes through.
  EXPECT_TRUE(bus.readHere(1, got));
}

// ---------------------------------------------------------------------------
// Transaction-numbered faults: one script of six transactions, each byte's
// ACK recorded as the wire shows it. The master gives up at the first NACK.
//   T1 probe; T2 write 3 = 00; T3 probe; T4 read 44 (register, repeated
//   START, one byte); T5 write 16 = 4F 5F; T6 probe.

class WireMaster {
 public:
  explicit WireMaster(Si5351Model &m) { bus_.attach(m); }

  // "S+" / "S-" for an address, "xx+" / "xx-" for a byte written, "Sr+" for
  // the repeated START of a read, "rxx" for a byte read; blank-separated.
  std::string probe() {
    std::string s = addr("S", false);
    bus_.stop();
    return s;
  }
  std::string write(uint8_t reg, const Bytes &data) {
    std::string s = addr("S", false);
    // The mark that addr() put at the end of the text doubles as the result, so the text and the
    // decision to go on cannot disagree.
    bool ok = s.back() == '+';
    if (ok) {
      s += byte(reg, ok);
    }
    for (std::size_t i = 0; ok && i < data.size(); ++i) {
      s += byte(data[i], ok);
    }
    bus_.stop();
    return s;
  }
  std::string read(uint8_t reg) {
    std::string s = addr("S", false);
    bool ok = s.back() == '+';
    if (ok) {
      s += byte(reg, ok);
    }
    if (ok) {
      // Sent only after the register byte was taken. A wire text without "Sr" therefore shows that
      // the read ended before its repeated START.
      s += " " + addr("Sr", true);
      ok = s.back() == '+';
    }
    if (ok) {
      char t[8];
      std::snprintf(t, sizeof t, " r%02X", bus_.read(false));
      s += t;
    }
    bus_.stop();
    return s;
  }
  I2cBus &bus() { return bus_; }

 private:
  std::string addr(const char *what, bool read) {
    return std::string(what) + (bus_.start(kAddr, read) ? "+" : "-");
  }
  std::string byte(uint8_t b, bool &ok) {
    // The result goes back through the reference while the return value is the text, so the
    // caller's loop stops after recording the refused byte: the NACK itself still appears on the
    // wire.
    ok = bus_.write(b);
    char t[8];
    std::snprintf(t, sizeof t, " %02X%c", b, ok ? '+' : '-');
    return t;
  }
  I2cBus bus_;
};

struct WireCase {
  const char *name;
  // A list, because several faults can be armed together. The last rows of the table use two at
  // once to show that they act side by side.
  std::vector<Si5351Fault> faults;
  std::vector<std::string> wire;  // T1..T6
  uint8_t reg3, reg16, reg17;
};

void PrintTo(const WireCase &k, std::ostream *os) { *os << k.name; }

class Si5351TransactionFaults : public ::testing::TestWithParam<WireCase> {};

TEST_P(Si5351TransactionFaults, StrikeTheNumberedTransactionOnly) {
  const WireCase &k = GetParam();
  Si5351Model m;
  m.setReg(msBase(0) + kBlkP1Top, 0x10);
  m.setFaults(k.faults);
  WireMaster bus(m);
  // Elements of a braced initialiser are evaluated from left to right, so the six transactions run
  // in the order T1 to T6 and get the numbers 1 to 6. As arguments of a function call their order
  // would not be guaranteed.
  const std::vector<std::string> wire = {bus.probe(),
                                         bus.write(kRegOutputEnable, {0x00}),
                                         bus.probe(),
                                         bus.read(msBase(0) + kBlkP1Top),
                                         bus.write(kRegClkControl0, {0x4F, 0x5F}),
                                         bus.probe()};
  EXPECT_EQ(wire, k.wire);
  // A NACKed byte lands nowhere; a corrupted read leaves the register alone.
  EXPECT_EQ(m.reg(kRegOutputEnable), k.reg3);
  EXPECT_EQ(m.reg(kRegClkControl0), k.reg16);
  EXPECT_EQ(m.reg(kRegClkControl0 + 1), k.reg17);
  // The corruption happens on the way to the master only. The register still holds the planted
  // value in each row, also where the wire showed rEF or r11.
  EXPECT_EQ(m.reg(msBase(0) + kBlkP1Top), 0x10);
  // Numbering: every transaction, whatever the fault did to it.
  ASSERT_EQ(m.log().size(), wire.size());
  EXPECT_EQ(m.transactions(), wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    EXPECT_EQ(m.log()[i].transaction, i + 1) << "entry " << i;
    // One minus sign anywhere in the text makes the whole transaction unacknowledged, be it on the
    // address, the register number or a data byte.
    EXPECT_EQ(m.log()[i].acked, wire[i].find('-') == std::string::npos) << "T" << i + 1;
  }
}

// Without onward the fault strikes transaction n alone, with it n and all later ones that have the
// byte in question. The mask is XORed into bytes read: the default 0xFF turns the planted 0x10
// into 0xEF.
Si5351Fault tf(FK kind, uint32_t n, bool onward = false, uint8_t mask = 0xFF) {
  Si5351Fault f;
  f.kind = kind;
  f.n = n;
  f.onward = onward;
  f.mask = mask;
  return f;
}

const std::string kT2 = "S+ 03+ 00+", kT4 = "S+ 2C+ Sr+ r10", kT5 = "S+ 10+ 4F+ 5F+";

// Corruptions add up by XOR: 0x10 ^ 0x03 ^ 0x06 = 0x15 in twoCorruptionsXor, where the second
// fault reaches T4 through onward. A data NACK hits the first data byte after the register number,
// so nackDataBlockWrite refuses 4F, the master stops, and registers 16 and 17 both keep 0x80. A
// fault aimed at a transaction that lacks its byte, such as a register NACK on a probe, changes
// nothing and does not move on to the next transaction.
INSTANTIATE_TEST_SUITE_P(
    Table, Si5351TransactionFaults,
    ::testing::Values(WireCase{"none", {}, {"S+", kT2, "S+", kT4, kT5, "S+"}, 0x00, 0x4F, 0x5F},
                      WireCase{"nackAddressProbe",
                               {tf(FK::NackAddress, 3)},
                               {"S+", kT2, "S-", kT4, kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"nackAddressWrite",
                               {tf(FK::NackAddress, 2)},
                               {"S+", "S-", "S+", kT4, kT5, "S+"},
                               0xFF,
                               0x4F,
                               0x5F},
                      // The first address of the read; its repeated START is never reached.
                      WireCase{"nackAddressRead",
                               {tf(FK::NackAddress, 4)},
                               {"S+", kT2, "S+", "S-", kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"nackAddressFrom4",
                               {tf(FK::NackAddress, 4, true)},
                               {"S+", kT2, "S+", "S-", "S-", "S-"},
                               0x00,
                               0x80,
                               0x80},
                      WireCase{"nackAddressBeyond",
                               {tf(FK::NackAddress, 7)},
                               {"S+", kT2, "S+", kT4, kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      // A probe has no register byte.
                      WireCase{"nackRegisterProbe",
                               {tf(FK::NackRegister, 1)},
                               {"S+", kT2, "S+", kT4, kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"nackRegisterWrite",
                               {tf(FK::NackRegister, 2)},
                               {"S+", "S+ 03-", "S+", kT4, kT5, "S+"},
                               0xFF,
                               0x4F,
                               0x5F},
                      WireCase{"nackRegisterRead",
                               {tf(FK::NackRegister, 4)},
                               {"S+", kT2, "S+", "S+ 2C-", kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"nackRegisterFrom2",
                               {tf(FK::NackRegister, 2, true)},
                               {"S+", "S+ 03-", "S+", "S+ 2C-", "S+ 10-", "S+"},
                               0xFF,
                               0x80,
                               0x80},
                      // The only data byte of a one-byte write: its last byte.
                      WireCase{"nackDataOneByteWrite",
                               {tf(FK::NackData, 2)},
                               {"S+", "S+ 03+ 00-", "S+", kT4, kT5, "S+"},
                               0xFF,
                               0x4F,
                               0x5F},
                      WireCase{"nackDataBlockWrite",
                               {tf(FK::NackData, 5)},
                               {"S+", kT2, "S+", kT4, "S+ 10+ 4F-", "S+"},
                               0x00,
                               0x80,
                               0x80},
                      // A register read writes no data byte.
                      WireCase{"nackDataRead",
                               {tf(FK::NackData, 4)},
                               {"S+", kT2, "S+", kT4, kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"nackDataFrom1",
                               {tf(FK::NackData, 1, true)},
                               {"S+", "S+ 03+ 00-", "S+", kT4, "S+ 10+ 4F-", "S+"},
                               0xFF,
                               0x80,
                               0x80},
                      WireCase{"corruptReadAllBits",
                               {tf(FK::CorruptRead, 4)},
                               {"S+", kT2, "S+", "S+ 2C+ Sr+ rEF", kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"corruptReadOneBit",
                               {tf(FK::CorruptRead, 4, false, 0x01)},
                               {"S+", kT2, "S+", "S+ 2C+ Sr+ r11", kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"corruptReadOtherTransaction",
                               {tf(FK::CorruptRead, 5, false, 0x01)},
                               {"S+", kT2, "S+", kT4, kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{"corruptReadFrom1",
                               {tf(FK::CorruptRead, 1, true, 0x80)},
                               {"S+", kT2, "S+", "S+ 2C+ Sr+ r90", kT5, "S+"},
                               0x00,
                               0x4F,
                               0x5F},
                      WireCase{
                          "twoCorruptionsXor",
                          {tf(FK::CorruptRead, 4, false, 0x03), tf(FK::CorruptRead, 2, true, 0x06)},
                          {"S+", kT2, "S+", "S+ 2C+ Sr+ r15", kT5, "S+"},
                          0x00,
                          0x4F,
                          0x5F},
                      WireCase{"nackDataAndCorruptRead",
                               {tf(FK::NackData, 2), tf(FK::CorruptRead, 4, false, 0x0F)},
                               {"S+", "S+ 03+ 00-", "S+", "S+ 2C+ Sr+ r1F", kT5, "S+"},
                               0xFF,
                               0x4F,
                               0x5F},
                      // Data-transfer numbers skip the probes: data transfer 2 is T4.
                      WireCase{"nackAtBesideNackAddress",
                               {tf(FK::NackAt, 2), tf(FK::NackAddress, 5)},
                               {"S+", kT2, "S+", "S+ 2C-", "S-", "S+"},
                               0x00,
                               0x80,
                               0x80},
                      WireCase{"absentAmongOthers",
                               {tf(FK::NackData, 2), Si5351Fault{FK::Absent}},
                               {"S-", "S-", "S-", "S-", "S-", "S-"},
                               0xFF,
                               0x80,
                               0x80}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Si5351ModelFault, NackedDataByteChangesNothingEvenIfTheMasterGoesOn) {
  Si5351Model m;
  // This lets the register number through and refuses the first byte after it, unlike the register
  // fault tested earlier. The byte after the refused one must be refused as well, or it would land
  // in the register meant for 0x12.
  m.setFault(tf(FK::NackData, 1));
  I2cBus b;
  b.attach(m);
  ASSERT_TRUE(b.start(kAddr, false));
  EXPECT_TRUE(b.write(kRegPllA));
  EXPECT_FALSE(b.write(0x12));
  EXPECT_FALSE(b.write(0x34));
  b.stop();
  EXPECT_EQ(m.reg(kRegPllA), 0);
  EXPECT_EQ(m.reg(kRegPllA + 1), 0);
  ASSERT_EQ(m.log().size(), 1u);
  // A refused byte is left out of the log's data, so the entry lists only what the chip took.
  EXPECT_TRUE(m.log()[0].data.empty());
  // A repeated START that begins a new transaction is a new number: the
  // fault for transaction 2 strikes its address, not a later byte of 1.
  m.setFault(tf(FK::NackAddress, 3));
  ASSERT_TRUE(b.start(kAddr, false));
  EXPECT_TRUE(b.write(kRegPllA));
  EXPECT_TRUE(b.write(0x12));
  // The open transaction has already written data, so this START closes it and opens the next
  // number without a STOP. What it wrote stays in place, and the log gains a separate, refused
  // entry.
  EXPECT_FALSE(b.start(kAddr, false));  // transaction 3
  b.stop();
  EXPECT_EQ(m.reg(kRegPllA), 0x12);
  ASSERT_EQ(m.log().size(), 3u);
  EXPECT_EQ(m.log()[2].transaction, 3u);
  EXPECT_FALSE(m.log()[2].acked);
}

TEST(Si5351ModelFault, SetFaultReplacesAddFaultAdds) {
  Si5351Model m;
  m.setFaults({tf(FK::NackAddress, 1), tf(FK::NackAddress, 2)});
  m.addFault(tf(FK::NackAddress, 3));
  m.addFault(Si5351Fault{});  // None adds nothing
  EXPECT_EQ(m.faults().size(), 3u);
  Master bus(m);
  EXPECT_FALSE(bus.probe());
  EXPECT_FALSE(bus.probe());
  EXPECT_FALSE(bus.probe());
  EXPECT_TRUE(bus.probe());
  // Replaces the three older faults. Four transactions are over, so the next probe is number 5 and
  // passes, and the one after it is number 6 and is struck.
  m.setFault(tf(FK::NackAddress, 6));
  ASSERT_EQ(m.faults().size(), 1u);
  EXPECT_TRUE(bus.probe());
  EXPECT_FALSE(bus.probe());
  m.setFault(Si5351Fault{});
  EXPECT_TRUE(m.faults().empty());
  EXPECT_TRUE(bus.probe());
  // Set while transaction 8 runs, past its first address: a read's repeated
  // START is not that address; transaction 9 is struck.
  I2cBus &b = bus.bus();
  ASSERT_TRUE(b.start(kAddr, false));
  ASSERT_TRUE(b.write(kRegOutputEnable));
  // Armed after the address of transaction 8 was already ACKed. The register number sent before it
  // points the read at register 3, so the byte that comes back can be checked against the power-on
  // value.
  m.setFault(tf(FK::NackAddress, 8, true));
  EXPECT_TRUE(b.start(kAddr, true));
  EXPECT_EQ(b.read(false), kPowerOnOutputEnable);
  b.stop();
  EXPECT_EQ(m.log().back().transaction, 8u);
  EXPECT_TRUE(m.log().back().acked);
  EXPECT_FALSE(bus.probe());
}

// ---------------------------------------------------------------------------
// Presence and power loss.

// The chip programmed with a few registers, through the bus.
class Si5351Programmed : public ::testing::Test {
 protected:
  // These are transactions 1 to 3 and also data transfers 1 to 3; the tests below count on from
  // there. Changing the number of writes here shifts each number they expect. The second write
  // fills registers 16 and 17 in one go through the auto-increment.
  void SetUp() override {
    ASSERT_TRUE(bus.write(kRegOutputEnable, {0x00}));
    ASSERT_TRUE(bus.write(kRegClkControl0, {0x4F, 0x5F}));
    ASSERT_TRUE(bus.write(kRegPllReset, {0xA0}));
  }
  // Must stand before bus, which is attached to it on construction.
  Si5351Model m;
  Master bus{m};
};

TEST_F(Si5351Programmed, AbsentChipNacksEverythingAndKeepsItsRegisters) {
  // A copy taken by value, so it stays as it was while the refused transactions below run and can
  // be compared with the array after them.
  const std::array<uint8_t, 256> before = m.registers();
  m.setPresent(false);
  EXPECT_FALSE(m.present());
  EXPECT_FALSE(bus.probe());
  EXPECT_FALSE(bus.write(kRegOutputEnable, {0xFF}));
  Bytes got;
  EXPECT_FALSE(bus.read(kRegClkControl0, 1, got));
  EXPECT_EQ(m.registers(), before);
  // Logged and numbered, as probes NACKed at the address.
  ASSERT_EQ(m.log().size(), 6u);
  // Entries 0 to 2 are the writes from SetUp. The three attempts on the absent chip were a probe,
  // a write and a read, but none got past its address, so all are logged as probes.
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(m.log()[i].transaction, i + 1);
    EXPECT_EQ(m.log()[i].kind, Si5351Transfer::Kind::Probe);
    EXPECT_FALSE(m.log()[i].acked);
  }
  m.setPresent(true);
  ASSERT_TRUE(bus.read(kRegClkControl0, 2, got));
  EXPECT_EQ(got, (Bytes{0x4F, 0x5F}));
  EXPECT_EQ(m.log().back().transaction, 7u);
}

TEST_F(Si5351Programmed, WireLostMidTransactionDropsTheRest) {
  I2cBus &b = bus.bus();
  ASSERT_TRUE(b.start(kAddr, false));
  ASSERT_TRUE(b.write(kRegClkControl0));
  m.setPresent(false);
  // The register number had been taken while the chip was there, so the pointer is already at
  // register 16. A byte accepted here would overwrite the 0x4F written in SetUp.
  EXPECT_FALSE(b.write(0x80));
  m.setPresent(true);  // back, but this transaction stays lost
  EXPECT_FALSE(b.write(0x80));
  b.stop();
  EXPECT_EQ(m.reg(kRegClkControl0), 0x4F);
  EXPECT_EQ(m.reg(kRegClkControl0 + 1), 0x5F);
  EXPECT_FALSE(m.log().back().acked);
  // A read losing its wire gets the pull-ups.
  ASSERT_TRUE(b.start(kAddr, false));
  ASSERT_TRUE(b.write(kRegClkControl0));
  ASSERT_TRUE(b.start(kAddr, true));
  EXPECT_EQ(b.read(true), 0x4F);
  m.setPresent(false);
  // With nobody driving the data line the pull-ups leave it high, and eight high bits read as
  // 0xFF. The master gets no error from this: a lost wire looks like a register full of ones.
  EXPECT_EQ(b.read(false), 0xFF);
  b.stop();
  m.setPresent(true);
  EXPECT_TRUE(bus.probe());
}

TEST_F(Si5351Programmed, PowerLossResetsRegistersNotTheNumbering) {
  const std::size_t logged = m.log().size();
  const uint32_t transfers = m.dataTransfers();
  m.powerLoss();
  // A freshly built model supplies the expected values, so this check follows the model's own
  // power-on state and needs no second list of constants.
  EXPECT_EQ(m.registers(), Si5351Model().registers()) << "not the power-on values";
  EXPECT_EQ(m.log().size(), logged) << "log lost";
  EXPECT_EQ(m.dataTransfers(), transfers);
  // The one reset written in SetUp is still counted: powerLoss() keeps the reset count along with
  // the log and the transfer numbers. powerOn() sets it back to zero.
  EXPECT_EQ(m.pll(0).resets, 1u);
  EXPECT_FALSE(m.clock(0).running);
  // The pointer is back at 0: a bare read gives registers 0..3.
  Bytes got;
  // Without a register number the read starts wherever the pointer is. Had it survived the power
  // loss, the bytes would come from the registers behind the last write and not from 0 to 3.
  ASSERT_TRUE(bus.readHere(4, got));
  // Registers 0 and 1: initialising, both PLLs unprogrammed, all risen.
  constexpr uint8_t kRisen = kStatusSysInit | kStatusLolA | kStatusLolB;
  EXPECT_EQ(got, (Bytes{kRisen, kRisen, 0x00, kPowerOnOutputEnable}));
  EXPECT_EQ(m.log().back().transaction, logged + 1);
  EXPECT_EQ(m.log().back().number, transfers + 1);
  // Transaction faults keep aiming at the continued numbers.
  m.setFault(tf(FK::NackRegister, static_cast<uint32_t>(logged) + 2));
  // The bare read above used up number logged + 1, so the next write is logged + 2 and is struck
  // at its register byte. The repeat after it has a new number and goes through.
  EXPECT_FALSE(bus.write(kRegOutputEnable, {0x00}));
  EXPECT_TRUE(bus.write(kRegOutputEnable, {0x00}));
  EXPECT_EQ(m.reg(kRegOutputEnable), 0x00);
}

TEST_F(Si5351Programmed, PowerLossMidTransactionAnswersNoMoreUntilStop) {
  I2cBus &b = bus.bus();
  ASSERT_TRUE(b.start(kAddr, false));
  ASSERT_TRUE(b.write(kRegOutputEnable));
  m.powerLoss();
  // The address and register number were ACKed before the supply failed, but the chip has
  // forgotten the transaction and refuses the rest. Taking this byte would clear register 3 right
  // after its reset.
  EXPECT_FALSE(b.write(0x00));
  b.stop();
  EXPECT_EQ(m.reg(kRegOutputEnable), kPowerOnOutputEnable);
  EXPECT_FALSE(m.log().back().acked);
  EXPECT_TRUE(bus.write(kRegOutputEnable, {0x00}));
  EXPECT_EQ(m.reg(kRegOutputEnable), 0x00);
}

TEST(Si5351ModelFault, PowerLossLeavesANackFromSilence) {
  Si5351Model m;
  m.setFault({FK::NackFrom, 1});
  Master bus(m);
  EXPECT_FALSE(bus.write(kRegOutputEnable, {0x00}));
  m.powerLoss();
  // The refused write made the chip fall silent, and a power loss does not wake it. Only powerOn()
  // does, and the probe after that passes because a probe is not a data transfer and so does not
  // trigger the fault again.
  EXPECT_FALSE(bus.probe());
  m.powerOn();
  EXPECT_TRUE(bus.probe());
}

// ---------------------------------------------------------------------------

TEST(Si5351ModelLog, EntriesTimeStampsAndListener) {
  Si5351Model m;
  uint64_t now = 0;
  m.setTimeSource([&now] { return now; });
  std::vector<Si5351Transfer> heard;
  // Stores a copy of each transfer, so the entries stay valid after the log is cleared or switched
  // off below.
  m.setTransferListener([&heard](const Si5351Transfer &t) { heard.push_back(t); });
  m.setReg(msBase(0) + kBlkP1Top, 0x10);
  Master bus(m);
  I2cBus &b = bus.bus();

  now = 100;
  EXPECT_TRUE(bus.probe());
  // A write whose STOP comes later than its START: stamped at START,
  // reported at STOP.
  now = 200;
  ASSERT_TRUE(b.start(kAddr, false));
  now = 250;
  ASSERT_TRUE(b.write(kRegOutputEnable));
  ASSERT_TRUE(b.write(0x00));
  // Only the first probe has been heard. The running write is finished in content but not on the
  // bus: a repeated START could still follow, so it is handed on at STOP.
  EXPECT_EQ(heard.size(), 1u) << "reported before STOP";
  b.stop();
  EXPECT_EQ(heard.size(), 2u);
  now = 300;
  Bytes got;
  ASSERT_TRUE(bus.read(msBase(0) + kBlkP1Top, 1, got));
  now = 400;
  // The write and the read before this were data transfers 1 and 2, with the probe not counted.
  // The next write is therefore number 3 and is refused at its register byte.
  m.setFault({FK::NackAt, 3});
  EXPECT_FALSE(bus.write(kRegClkControl0, {0x4F}));

  using K = Si5351Transfer::Kind;
  struct Expect {
    K kind;
    uint64_t t;
    uint32_t transaction;
    // The number among data transfers, 0 for a probe. It lags behind the transaction number by the
    // probes so far, here by one.
    uint32_t number;
    bool acked;
    uint8_t reg;
    Bytes data;
  };
  const Expect expect[] = {{K::Probe, 100, 1, 0, true, 0, {}},
                           {K::Write, 200, 2, 1, true, kRegOutputEnable, {0x00}},
                           {K::Read, 300, 3, 2, true, 44, {0x10}},
                           {K::Write, 400, 4, 3, false, kRegClkControl0, {}}};
  ASSERT_EQ(m.log().size(), 4u);
  ASSERT_EQ(heard.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The log entry and the copy given to the listener are checked against the same expectation,
    // so the two ways of observing a transfer cannot drift apart.
    const Si5351Transfer *both[] = {&m.log()[i], &heard[i]};
    for (const Si5351Transfer *t : both) {
      EXPECT_EQ(t->kind, expect[i].kind) << i;
      EXPECT_EQ(t->timeNs, expect[i].t) << i;
      EXPECT_EQ(t->transaction, expect[i].transaction) << i;
      EXPECT_EQ(t->number, expect[i].number) << i;
      EXPECT_EQ(t->acked, expect[i].acked) << i;
      EXPECT_EQ(t->reg, expect[i].reg) << i;
      EXPECT_EQ(t->data, expect[i].data) << i;
    }
  }
  m.clearLog();
  EXPECT_TRUE(m.log().empty());
  EXPECT_EQ(m.dataTransfers(), 3u) << "clearing the log keeps the counts";

  // With the log off the listener still hears every transfer.
  m.setLogEnabled(false);
  EXPECT_TRUE(bus.probe());
  EXPECT_TRUE(m.log().empty());
  // Four transfers from before and the probe just made. Switching the log off affects only what is
  // stored; listener and counters carry on.
  EXPECT_EQ(heard.size(), 5u);
  EXPECT_EQ(m.probes(), 2u);
}

TEST(Si5351ModelLog, RepeatedStartAfterDataBeginsANewTransfer) {
  Si5351Model m;
  Master bus(m);
  I2cBus &b = bus.bus();
  m.setReg(kRegPllA + 1, 0x77);
  ASSERT_TRUE(b.start(kAddr, false));
  ASSERT_TRUE(b.write(kRegPllA));
  ASSERT_TRUE(b.write(0x42));
  ASSERT_TRUE(b.start(kAddr, true));  // goes on from register 27
  EXPECT_EQ(b.read(false), 0x77);
  b.stop();
  ASSERT_EQ(m.log().size(), 2u);
  EXPECT_EQ(m.log()[0].kind, Si5351Transfer::Kind::Write);
  EXPECT_EQ(m.log()[0].data, Bytes{0x42});
  EXPECT_EQ(m.log()[1].kind, Si5351Transfer::Kind::Read);
  // No register number was sent in this second transfer. The entry shows where the pointer stood
  // when the read began, one past the register written just before.
  EXPECT_EQ(m.log()[1].reg, kRegPllA + 1);
  EXPECT_EQ(m.log()[1].number, 2u);
  EXPECT_EQ(m.log()[0].transaction, 1u);
  EXPECT_EQ(m.log()[1].transaction, 2u);
  EXPECT_EQ(m.dataTransfers(), 2u);
}

TEST(Si5351ModelLog, LimitKeepsTheLatestTransfers) {
  Si5351Model m;
  uint32_t heard = 0;
  m.setTransferListener([&heard](const Si5351Transfer &) { ++heard; });
  // Set before the first transfer. Of the five probes only the last three stay, while the listener
  // and the counters see all five.
  m.setLogLimit(3);
  Master bus(m);
  for (int i = 0; i < 5; ++i) {
    bus.probe();
  }
  // Reads the log afresh on each call, so one helper serves all the checks below and shows by
  // transaction number which entries survived.
  const auto numbers = [&m] {
    std::vector<uint32_t> v;
    for (const Si5351Transfer &t : m.log()) {
      v.push_back(t.transaction);
    }
    return v;
  };
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(heard, 5u);
  EXPECT_EQ(m.probes(), 5u);
  m.setLogLimit(2);  // trims at once
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{4, 5}));
  bus.write(kRegOutputEnable, {0x00});
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{5, 6}));
  // A limit of zero stores nothing at all and is not a way to say unlimited; kNoLogLimit does
  // that. Transfers are still made and heard: five probes, one write and one more probe give the 7
  // below.
  m.setLogLimit(0);
  EXPECT_TRUE(m.log().empty());
  bus.probe();
  EXPECT_TRUE(m.log().empty());
  EXPECT_EQ(heard, 7u);
  m.setLogLimit(Si5351Model::kNoLogLimit);
  for (int i = 0; i < 4; ++i) {
    bus.probe();
  }
  // Lifting the limit does not bring back dropped entries. Seven transactions ran before, so the
  // four new ones are 8 to 11.
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{8, 9, 10, 11}));
}

// ---------------------------------------------------------------------------
// When CLK0 runs. Each row changes one thing in a good setting: PLL A 36
// (864 MHz), Multisynth 0 integer 1200, R 1, control 0x4F, enabled.

enum class HzFrom { Path, Crystal, Zero };

// The defaults describe a clock that runs at 864 MHz / 1200 = 720 kHz, and a row states only what
// differs from them. Changing a default therefore changes the meaning of the whole table.
struct RunCase {
  const char *name;
  bool running;
  // Kept apart from running because the model gives a frequency for a stopped clock too. Path
  // means the full chain through PLL, Multisynth and R; Crystal skips the first two; Zero is for a
  // source that gives no frequency.
  HzFrom hzFrom = HzFrom::Path;
  uint32_t xtal = 24000000;
  Ratio pll{36, 0, 1};
  Ratio ms{1200, 0, 1};
  uint8_t ctrl = 0x4F;
  uint8_t oe = 0x00;
  // The divider is two to the power of this code, so 3 divides by 8 and 7 by 128.
  unsigned rCode = 0;
  // Both bits, 0x0C, are needed to select divide-by-4. A row with only 0x04 shows that half of the
  // pattern does not make a ratio of 4 valid.
  uint8_t divBy4 = 0;  // bits 3:2 of byte +2
  uint8_t pllSource = 0;
};

RunCase row(const char *name, bool running) {
  RunCase r;
  r.name = name;
  r.running = running;
  return r;
}

// Applies the change to a row that already holds the good setting, so each lambda names just the
// fields it spoils. Fields it does not touch keep the defaults of RunCase.
template <typename F>
RunCase row(const char *name, bool running, F change) {
  RunCase r = row(name, running);
  change(r);
  return r;
}

void PrintTo(const RunCase &k, std::ostream *os) { *os << k.name; }

// The rows walk both sides of each limit. To test a PLL ratio alone, they also change the crystal
// so that the VCO stays within 600 to 900 MHz: 14 * 50 MHz = 700 MHz fails only on the ratio,
// while 90 * 10 MHz = 900 MHz passes. In the same way 91 * 9.5 MHz = 864.5 MHz fails only because
// the ratio exceeds 90.
class Si5351Running : public ::testing::TestWithParam<RunCase> {};

TEST_P(Si5351Running, RunsOnlyWhenEveryConditionHolds) {
  const RunCase &k = GetParam();
  Si5351Model m(k.xtal);
  setBlock(m, kRegPllA, blockFromRatio(k.pll));
  // Held in a local so that the R code and divide-by-4 bits can be ORed into byte +2. That byte
  // also carries the top bits of P1: for 1200 they are 0x02, and assigning the byte would lose
  // them.
  Bytes ms = blockFromRatio(k.ms);
  ms[kBlkP1Top] = static_cast<uint8_t>(ms[kBlkP1Top] | (k.rCode << 4) | k.divBy4);
  setBlock(m, msBase(0), ms);
  m.setReg(kRegClkControl0, k.ctrl);
  m.setReg(kRegOutputEnable, k.oe);
  m.setReg(kRegPllInputSource, k.pllSource);

  const ClockOutput c = m.clock(0);
  EXPECT_EQ(c.running, k.running);
  EXPECT_EQ(c.enabled, (k.oe & 1) == 0);
  EXPECT_EQ(c.poweredDown, (k.ctrl & 0x80) != 0);
  EXPECT_EQ(c.rDiv, 1u << k.rCode);
  // With both divide-by-4 bits set the chip divides by 4 whatever the block says. For an
  // unprogrammed Multisynth this value is NaN, which does no harm because those rows take the Zero
  // branch and never use it.
  const long double div = (k.divBy4 == 0x0C ? 4.0L : k.ms.value()) * (1u << k.rCode);
  switch (k.hzFrom) {
    case HzFrom::Path:
      EXPECT_NEAR(c.hz, static_cast<double>(k.xtal * k.pll.value() / div), 1e-6);
      break;
    case HzFrom::Crystal:
      // The crystal source goes round the PLL and the Multisynth but not round the R divider, so
      // code 3 gives 24 MHz / 8 = 3 MHz. Powers of two divide without rounding, which allows the
      // exact comparison.
      EXPECT_EQ(c.hz, static_cast<double>(k.xtal) / (1u << k.rCode));
      break;
    case HzFrom::Zero:
      EXPECT_EQ(c.hz, 0.0);
      break;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Si5351Running,
    ::testing::Values(
        row("programmedAndEnabled", true),
        row("disabledInReg3", false, [](RunCase &r) { r.oe = 0x01; }),
        row("otherOutputsDisabled", true, [](RunCase &r) { r.oe = 0xFE; }),
        row("poweredDown", false, [](RunCase &r) { r.ctrl |= 0x80; }),
        row("sourceCrystal", true, [](RunCase &r) { r.ctrl = 0x43; r.hzFrom = HzFrom::Crystal; }),
        row("sourceCrystalThroughR8", true,
            [](RunCase &r) { r.ctrl = 0x43; r.rCode = 3; r.hzFrom = HzFrom::Crystal; }),
        row("sourceClkin", false, [](RunCase &r) { r.ctrl = 0x47; r.hzFrom = HzFrom::Zero; }),
        row("sourceMultisynth0", false, [](RunCase &r) { r.ctrl = 0x4B; r.hzFrom = HzFrom::Zero; }),
        row("unprogrammedPllB", false, [](RunCase &r) { r.ctrl |= 0x20; r.hzFrom = HzFrom::Zero; }),
        row("unprogrammedPllA", false, [](RunCase &r) { r.pll = {0, 0, 0}; r.hzFrom = HzFrom::Zero; }),
        row("pllFromClkin", false, [](RunCase &r) { r.pllSource = 0x04; }),
        row("pllBFromClkinOnly", true, [](RunCase &r) { r.pllSource = 0x08; }),
        row("vco576MHz", false, [](RunCase &r) { r.pll = {24, 0, 1}; }),
        row("vco600MHz", true, [](RunCase &r) { r.pll = {25, 0, 1}; }),
        row("vco900MHz", true, [](RunCase &r) { r.pll = {37, 1, 2}; }),
        row("vcoJustAbove900MHz", false, [](RunCase &r) { r.pll = {37, 524288, 1048575}; }),
        row("pllRatio14In50MHz", false, [](RunCase &r) { r.xtal = 50000000; r.pll = {14, 0, 1}; }),
        row("pllRatio15In50MHz", true, [](RunCase &r) { r.xtal = 50000000; r.pll = {15, 0, 1}; }),
        row("pllRatio90In10MHz", true, [](RunCase &r) { r.xtal = 10000000; r.pll = {90, 0, 1}; }),
        row("pllRatio91In9_5MHz", false, [](RunCase &r) { r.xtal = 9500000; r.pll = {91, 0, 1}; }),
        row("ms4WithoutDivBy4", false, [](RunCase &r) { r.ms = {4, 0, 1}; }),
        row("ms5", false, [](RunCase &r) { r.ms = {5, 0, 1}; }),
        row("ms6", true, [](RunCase &r) { r.ms = {6, 0, 1}; }),
        row("ms7Fractional", false, [](RunCase &r) { r.ms = {7, 0, 1}; r.ctrl = 0x0F; }),
        row("ms8", true, [](RunCase &r) { r.ms = {8, 0, 1}; }),
        row("ms8PlusTiny", true, [](RunCase &r) { r.ms = {8, 1, 1048575}; r.ctrl = 0x0F; }),
        row("ms2048", true, [](RunCase &r) { r.ms = {2048, 0, 1}; }),
        row("ms2048PlusHalf", false, [](RunCase &r) { r.ms = {2048, 1, 2}; r.ctrl = 0x0F; }),
        row("msOddInIntegerMode", false, [](RunCase &r) { r.ms = {1201, 0, 1}; }),
        row("msOddFractionalMode", true, [](RunCase &r) { r.ms = {1201, 0, 1}; r.ctrl = 0x0F; }),
        row("msFractionInIntegerMode", false, [](RunCase &r) { r.ms = {1200, 1, 2}; }),
        row("msFractionalMode", true, [](RunCase &r) { r.ms = {1200, 1, 2}; r.ctrl = 0x0F; }),
        row("msUnprogrammed", false, [](RunCase &r) { r.ms = {0, 0, 0}; r.hzFrom = HzFrom::Zero; }),
        row("divideBy4", true, [](RunCase &r) { r.pll = {30, 0, 1}; r.ms = {4, 0, 1}; r.divBy4 = 0x0C; }),
        row("divideBy4HalfSet", false, [](RunCase &r) { r.pll = {30, 0, 1}; r.ms = {4, 0, 1}; r.divBy4 = 0x04; }),
        row("rDiv128", true, [](RunCase &r) { r.rCode = 7; })),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST(Si5351ModelDecode, InversionOnlyFlipsThePolarity) {
  Si5351Model m;
  setBlock(m, kRegPllA, blockFromRatio({30, 0, 1}));
  setBlock(m, msBase(0), blockFromRatio({400, 0, 1}));
  setBlock(m, msBase(1), blockFromRatio({400, 0, 1}));
  m.setReg(kRegClkControl0, 0x4F);
  m.setReg(kRegClkControl0 + 1, 0x5F);
  m.setReg(kRegOutputEnable, 0x00);
  const ClockOutput c0 = m.clock(0), c1 = m.clock(1);
  EXPECT_FALSE(c0.inverted);
  EXPECT_TRUE(c1.inverted);
  // Both must run, since the equal frequencies checked below are decoded for stopped clocks as
  // well and would prove less on their own.
  EXPECT_TRUE(c0.running && c1.running);
  EXPECT_EQ(c0.hz, 1800e3);
  EXPECT_EQ(c1.hz, c0.hz);
}

TEST(Si5351ModelDecode, DivideBy4) {
  Si5351Model m;
  setBlock(m, kRegPllA, blockFromRatio({30, 0, 1}));
  // P3 = 1, P1 = P2 = 0 and bits 3:2 of byte +2 both set. The 720 MHz from the PLL then gives 180
  // MHz, with a ratio that would be refused without those two bits.
  setBlock(m, msBase(0), {0x00, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00});
  m.setReg(kRegClkControl0, 0x4F);
  m.setReg(kRegOutputEnable, 0x00);
  const MultisynthState ms = m.multisynth(0);
  EXPECT_TRUE(ms.divBy4);
  EXPECT_EQ(ms.ratio, 4.0);
  const ClockOutput c = m.clock(0);
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.msRatio, 4.0);
  EXPECT_EQ(c.hz, 180e6);
}

TEST(Si5351ModelDecode, RDividerCodesKeepP1TopBits) {
  // Multisynth 1000 has P1 = 0x1F200: bit 16 shares byte +2 with the R code.
  for (unsigned code = 0; code < 8; ++code) {
    Si5351Model m;
    setBlock(m, kRegPllA, blockFromRatio({36, 0, 1}));
    Bytes ms = blockFromRatio({1000, 0, 1});
    // For code 1 the byte becomes 0x01 | 0x10 = 0x11. The decoder must split it again: P1 keeps
    // bit 16 and stays 127488, and only bits 6:4 become the R code.
    ms[kBlkP1Top] = static_cast<uint8_t>(ms[kBlkP1Top] | (code << 4));
    setBlock(m, msBase(0), ms);
    m.setReg(kRegClkControl0, 0x4F);
    m.setReg(kRegOutputEnable, 0x00);
    const ClockOutput c = m.clock(0);
    EXPECT_EQ(m.multisynth(0).p1, 127488u) << code;
    EXPECT_EQ(m.multisynth(0).rCode, code);
    EXPECT_EQ(c.rDiv, 1u << code);
    // Exact for all eight codes, as 864000 divided by a power of two up to 128 (6750) is
    // representable in a double.
    EXPECT_EQ(c.hz, 864000.0 / (1u << code)) << code;
    EXPECT_TRUE(c.running) << code;
  }
}

// Planned outputs of the band's worked values: 24 MHz x (a + b/c) / (d x 2),
// given to four decimals; the model must get them to well within that.
TEST(Si5351ModelDecode, FractionalPlansToTheMicrohertz) {
  // d is the Multisynth ratio alone. The R divider of 2 is the same for all plans and is added in
  // the loop, so the output is the PLL frequency divided by 2d.
  struct Plan {
    Ratio pll;
    uint32_t d;
    double planned;
  };
  const Plan plans[] = {
      {{25, 60293, 1048574}, 514, 584999.9999},   {{25, 49283, 1048574}, 506, 594000.0005},
      {{25, 0, 1048575}, 300, 1000000.0000},      {{25, 148373, 1048572}, 222, 1359000.0032},
      {{25, 209714, 1048570}, 168, 1800000.0000}, {{25, 111, 1040625}, 2048, 146485.0000},
      {{37, 524287, 1048574}, 6, 75000000.0000}};
  for (const Plan &p : plans) {
    Si5351Model m;
    setBlock(m, kRegPllA, blockFromRatio(p.pll));
    Bytes ms = blockFromRatio({p.d, 0, 1});
    // R code 1 is ORed in, as the larger ratios have bits of P1 in this byte. Ratio 2048 needs P1
    // = 261632 = 0x3FE00, which makes the byte 0x13.
    ms[kBlkP1Top] |= 0x10;  // R = 2
    setBlock(m, msBase(0), ms);
    m.setReg(kRegClkControl0, 0x4F);
    m.setReg(kRegOutputEnable, 0x00);
    const ClockOutput c = m.clock(0);
    // For the last plan the fraction 524287/1048574 is exactly one half: 24 MHz * 37.5 / 12 = 75
    // MHz. Long double keeps the reference finer than the double it is compared with.
    const long double exact = 24e6L * p.pll.value() / (2.0L * p.d);
    EXPECT_TRUE(c.running) << p.d;
    // The fixed part is the accuracy wanted, one microhertz. The part that grows with the
    // frequency allows for the rounding of a double, which at 75 MHz is some 1e-8 Hz.
    EXPECT_NEAR(c.hz, static_cast<double>(exact), 1e-6 + 4e-16 * c.hz) << p.d;
    // Half a unit of the fourth decimal, the most that rounding in the table can account for.
    EXPECT_NEAR(c.hz, p.planned, 0.00005) << p.d;
  }
}

// ---------------------------------------------------------------------------

TEST(Si5351FaultText, ParsesTheCommandLineForms) {
  // The defaults for onward and mask are also what the parser must give when the text names
  // neither, so the short rows test those defaults too.
  struct Good {
    const char *text;
    FK kind;
    uint32_t n;
    uint8_t reg;
    bool onward = false;
    uint8_t mask = 0xFF;
  };
  const Good good[] = {{"none", FK::None, 0, 0},
                       {"absent", FK::Absent, 0, 0},
                       {"nack-at=3", FK::NackAt, 3, 0},
                       {"nack-from=12", FK::NackFrom, 12, 0},
                       {"nack-reg=17", FK::NackReg, 0, 17},
                       {"nack-reg=0x11", FK::NackReg, 0, 17},
                       {"nack-reg=0XB1", FK::NackReg, 0, 177},
                       {"nack-reg=255", FK::NackReg, 0, 255},
                       {"nack-at=4294967295", FK::NackAt, 4294967295u, 0},
                       {"nack-address=1", FK::NackAddress, 1, 0},
                       {"nack-address=7-", FK::NackAddress, 7, 0, true},
                       {"nack-register=40", FK::NackRegister, 40, 0},
                       {"nack-register=2-", FK::NackRegister, 2, 0, true},
                       {"nack-data=4294967295", FK::NackData, 4294967295u, 0},
                       {"nack-data=9-", FK::NackData, 9, 0, true},
                       {"corrupt-read=5", FK::CorruptRead, 5, 0},
                       {"corrupt-read=5:1", FK::CorruptRead, 5, 0, false, 0x01},
                       {"corrupt-read=5:255", FK::CorruptRead, 5, 0, false, 0xFF},
                       {"corrupt-read=5:0x80", FK::CorruptRead, 5, 0, false, 0x80},
                       {"corrupt-read=5-:0X0f", FK::CorruptRead, 5, 0, true, 0x0F},
                       {"corrupt-read=6-", FK::CorruptRead, 6, 0, true}};
  for (const Good &g : good) {
    // Filled with values no row expects in n, reg or mask, so a field the parser forgets to write
    // shows up. Even "none" has to set n and reg to 0, onward to false and the mask to 0xFF.
    Si5351Fault f{FK::Absent, 99, 99, true, 7};
    ASSERT_TRUE(parseSi5351Fault(g.text, f)) << g.text;
    EXPECT_EQ(f.kind, g.kind) << g.text;
    EXPECT_EQ(f.n, g.n) << g.text;
    EXPECT_EQ(f.reg, g.reg) << g.text;
    EXPECT_EQ(f.onward, g.onward) << g.text;
    EXPECT_EQ(f.mask, g.mask) << g.text;
  }
  // The rejected texts mark the limits: a count is plain decimal from 1 to 4294967295 with no
  // sign, blank or 0x; a register may be decimal or hexadecimal up to 255; a mask likewise, but
  // not zero, as that would corrupt nothing. Text left over after a valid number also spoils the
  // whole, as in "3x" or "3:1:2".
  const char *bad[] = {
      "", "Absent", "absent ", "nack-at", "nack-at=", "nack-at=0", "nack-at=-1", "nack-at=+1",
      "nack-at= 1", "nack-at=3x", "nack-at=0x10", "nack-at=4294967296", "nack-reg=", "nack-reg=256",
      "nack-reg=0x", "nack-reg=0x1G", "nack-reg=0x100", "nack-reg=-0", "nack=1", "nack-from=0",
      // "N-" belongs to the transaction-numbered kinds only.
      "nack-at=3-", "nack-from=3-", "nack-reg=3-", "nack-address",
      "nack-address=", "nack-address=0", "nack-address=0-", "nack-address=-", "nack-address=-3",
      "nack-address=3--", "nack-address=3 -", "nack-address=0x3", "nack-register=4294967296",
      "nack-register=+2", "nack-data=1-2", "nack-data= 1", "Nack-data=1", "corrupt-read",
      "corrupt-read=", "corrupt-read=0", "corrupt-read=:1", "corrupt-read=3:", "corrupt-read=3:0",
      "corrupt-read=3:0x0", "corrupt-read=3:256", "corrupt-read=3:0x100", "corrupt-read=3:0x",
      "corrupt-read=3:1:2", "corrupt-read=3:-1", "corrupt-read=3:ff",
      "corrupt-read=3-:", "corrupt-read=-:1", "corrupt-read=3;1"};
  for (const char *b : bad) {
    // A refused text must leave the caller's fault as it was. The fields are all set to something
    // other than their defaults, so a parser that clears or half fills the fault before it finds
    // the error is caught.
    Si5351Fault f{FK::NackReg, 7, 9, true, 0x21};
    EXPECT_FALSE(parseSi5351Fault(b, f)) << '"' << b << '"';
    EXPECT_EQ(f.kind, FK::NackReg) << b;
    EXPECT_EQ(f.n, 7u) << b;
    EXPECT_EQ(f.reg, 9) << b;
    EXPECT_TRUE(f.onward) << b;
    EXPECT_EQ(f.mask, 0x21) << b;
  }
}

// Every numbered fault strikes the transfer its numbering names. With a probe
// before each transfer, data transfer k is transaction 2k: n = 2 strikes
// transaction 4 when it counts data transfers and transaction 2 (the first
// data transfer) when it counts transactions.
TEST(Si5351Faults, EachNumberedKindStrikesWhatItsNumberingCounts) {
  // The flag picks the transfer the script uses. A write would never show a corrupted read, and
  // the other kinds show as a missing ACK on a write.
  const struct {
    FK kind;
    bool reads;  // struck only in a register read (CorruptRead)
  } kinds[] = {{FK::NackAt, false},       {FK::NackFrom, false}, {FK::NackAddress, false},
               {FK::NackRegister, false}, {FK::NackData, false}, {FK::CorruptRead, true}};
  for (const auto &k : kinds) {
    Si5351Model m;
    Master bus(m);
    Si5351Fault f{};
    f.kind = k.kind;
    f.n = 2;
    m.setFault(f);
    // Three rounds of probe and transfer make six transactions with three data transfers, so
    // number 2 exists in both ways of counting and names a different transaction in each.
    for (int i = 0; i < 3; ++i) {
      Bytes b;
      bus.probe();
      if (k.reads) {
        // Register 3 reads 0xFF after power-on, and the fault's default mask flips all its bits to
        // 0x00, which the search below recognises.
        bus.read(kRegOutputEnable, 1, b);
      } else {
        bus.write(kRegCrystalLoad, {0xC0});
      }
    }
    // Points into the model's log, so nothing below may use the bus or clear the log while it is
    // needed.
    const Si5351Transfer *struck = nullptr;
    for (const Si5351Transfer &t : m.log()) {
      const bool corrupted = t.kind == Si5351Transfer::Kind::Read && t.data != Bytes{0xFF};
      // Only the first hit counts. NackFrom also refuses what follows, and a later match would
      // give a wrong number.
      if (struck == nullptr && (!t.acked || corrupted)) struck = &t;
    }
    const int kind = static_cast<int>(k.kind);
    ASSERT_NE(struck, nullptr) << "kind " << kind;
    const Si5351Numbering numbering = numberingOf(k.kind);
    ASSERT_NE(numbering, Si5351Numbering::None) << "kind " << kind;
    // Picks the counter that the kind claims to use. If numberingOf() named the wrong one, this
    // would read 4 instead of 2, or 1 instead of 2.
    const uint32_t counted =
        numbering == Si5351Numbering::DataTransfer ? struck->number : struck->transaction;
    EXPECT_EQ(counted, 2u) << "kind " << kind;
    // Checks the absolute position as well, which ties each kind to a transaction independently of
    // the two counters in the log entry.
    EXPECT_EQ(struck->transaction, numbering == Si5351Numbering::DataTransfer ? 4u : 2u)
        << "kind " << kind;
  }
  EXPECT_EQ(numberingOf(FK::NackReg), Si5351Numbering::None);
  EXPECT_EQ(numberingOf(FK::Absent), Si5351Numbering::None);
}

// The help lists each fault once, in a form the parser takes: its
// placeholders filled in, every form parses, to a kind no other form gives.
TEST(Si5351Faults, EveryFormTheHelpListsParsesToItsOwnKind) {
  std::vector<FK> seen;
  for (const Si5351FaultForm &form : si5351FaultForms()) {
    std::string text = form.syntax;
    // Pairs of a placeholder and a sample value. The "=" is part of the pattern so that a capital
    // N or R elsewhere in the text is not replaced.
    const std::pair<std::string, std::string> fill[] = {
        {"[:MASK]", ":0x0F"}, {"=N", "=2"}, {"=R", "=17"}};
    for (const auto &[from, to] : fill) {
      // A form need not contain each placeholder; one that is not found leaves the text unchanged.
      const std::size_t at = text.find(from);
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    // When there is no "=", find() gives npos and substr() returns the whole text, so a form
    // without a value is compared with its key in full.
    EXPECT_EQ(text.substr(0, text.find('=')), form.key) << form.syntax;
    Si5351Fault f{};
    ASSERT_TRUE(parseSi5351Fault(text, f)) << form.syntax << " as " << text;
    EXPECT_NE(f.kind, FK::None) << text;
    // Two forms that parse to one kind would otherwise still reach the right total below while
    // another kind was left out of the help.
    for (const FK k : seen) EXPECT_NE(k, f.kind) << text << " repeats a kind";
    seen.push_back(f.kind);
  }
  // None, Absent and the seven keyed kinds: every kind but None is listed.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tavrel::sim
