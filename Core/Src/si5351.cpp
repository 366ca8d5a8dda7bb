// Si5351 driver (register access, initialisation, output enable, PLL,
// Multisynth and R-divider programming) and the frequency planner.
//
// The register values depend on exact IEEE arithmetic: every step below is
// written as one operation on an explicitly typed float or double variable,
// so that the soft-float build on the chip and the host build round alike.
#include "si5351.h"

#include <algorithm>
#include <cmath>
#include <iterator>

// The driver's state record; zero until si5351_Init.
static si5351Config_t m_si5351Config;

// Byte +2 of each Multisynth block as si5351_setupMultisynth last wrote it
// since si5351_Init (P1 bits 17-16; R code and divide-by-4 bits 0), for
// si5351_setupRdiv when the chip cannot be read.
struct si5351Param3_t {
  uint8_t known;
  uint8_t value;
};
static si5351Param3_t m_msParam3[SI5351_OUTPUT_MAX + 1u];

// Faults after which the chip may not hold what it was given: transfers
// that failed on every attempt, R-divider reads whose kept bits differ from
// those just written. Only ever counts up (wrapping); callers compare.
static uint32_t m_si5351Faults;

static void forgetMultisynthBytes(void) {
  std::fill(std::begin(m_msParam3), std::end(m_msParam3), si5351Param3_t{});
}

namespace {

constexpr double TWO_POW_32 = 4294967296.0;
constexpr double TWO_POW_MINUS_32 = 1.0 / 4294967296.0;
constexpr double DOUBLE_MAX = 1.7976931348623157e308;
// The ratio encoding's scale and P1 offset in the precisions it computes in.
constexpr float kRatioScaleF = static_cast<float>(SI5351_RATIO_SCALE);
constexpr double kP1OffsetD = static_cast<double>(SI5351_P1_OFFSET);

// Platform result of a transfer -> driver code. HAL_ERROR is a NACK on the
// bus; HAL_TIMEOUT a bus that did not finish; HAL_BUSY a handle or bus that
// was not free, so the byte never got through: reported as not acknowledged.
err_t fromTransfer(HAL_StatusTypeDef status) {
  switch (status) {
    case HAL_OK:
      return ERROR_NONE;
    case HAL_TIMEOUT:
      return ERROR_I2C_TIMEOUT;
    default:
      return ERROR_I2C_NOACK;
  }
}

// Readiness probe, bounded: a chip that keeps silent must not hang the
// firmware. SI5351_READY_PROBES calls of SI5351_READY_TRIALS address trials
// each; the last probe's result then decides: HAL_ERROR (address never
// acknowledged) is a missing chip, HAL_TIMEOUT a time-out, HAL_BUSY (handle
// or bus not free) is reported like any undelivered transfer.
err_t waitReady(void) {
  HAL_StatusTypeDef status = HAL_ERROR;
  for (uint32_t probe = 0u; probe < SI5351_READY_PROBES; ++probe) {
    status = HAL_I2C_IsDeviceReady(&hi2c2, SI5351_BUS_ADDRESS, SI5351_READY_TRIALS,
                                   SI5351_I2C_TIMEOUT_MS);
    if (status == HAL_OK) {
      return ERROR_NONE;
    }
  }
  return status == HAL_ERROR ? ERROR_I2C_DEVICENOTFOUND : fromTransfer(status);
}

// The eight bytes of a parameter block, +0 first.
void blockBytes(const si5351Ratio_t &ratio, uint8_t out[SI5351_BLOCK_SIZE]) {
  out[SI5351_BLK_P3_15_8] = static_cast<uint8_t>(ratio.p3 >> 8);
  out[SI5351_BLK_P3_7_0] = static_cast<uint8_t>(ratio.p3);
  out[SI5351_BLK_P1_17_16] = static_cast<uint8_t>((ratio.p1 >> 16) & SI5351_BLK2_P1_HI_Msk);
  out[SI5351_BLK_P1_15_8] = static_cast<uint8_t>(ratio.p1 >> 8);
  out[SI5351_BLK_P1_7_0] = static_cast<uint8_t>(ratio.p1);
  out[SI5351_BLK_P3P2_19_16] =
      static_cast<uint8_t>((((ratio.p3 >> 16) & SI5351_BLK5_NIBBLE_Msk) << SI5351_BLK5_P3_HI_Pos) |
                           ((ratio.p2 >> 16) & SI5351_BLK5_NIBBLE_Msk));
  out[SI5351_BLK_P2_15_8] = static_cast<uint8_t>(ratio.p2 >> 8);
  out[SI5351_BLK_P2_7_0] = static_cast<uint8_t>(ratio.p2);
}

// floor() of a single-precision value, widened first, as an unsigned count.
uint32_t floorToU32(float x) {
  const double wide = static_cast<double>(x);
  return si5351_truncToU32(std::floor(wide));
}

// The record's Multisynth frequency of each output, by output number.
uint32_t si5351Config_t::*const kMsFreq[SI5351_OUTPUT_MAX + 1u] = {
    &si5351Config_t::ms0_freq, &si5351Config_t::ms1_freq, &si5351Config_t::ms2_freq};

int32_t truncToI32(double x) {
  // Two's-complement reinterpretation of the wrapped value: for inputs in
  // the int32_t range this is truncation toward zero.
  return static_cast<int32_t>(si5351_truncToU32(x));
}

}  // namespace

// Truncation toward zero onto uint32_t for every double, without UB: the
// integer part of x reduced modulo 2^32, as a wide integer register would
// wrap (so -1.0 gives 0xFFFFFFFF and 2^32 + 5 gives 5). NaN and the
// infinities give 0. Only [0, 2^32) is converted by the language; every
// other step is exact double arithmetic.
uint32_t si5351_truncToU32(double x) {
  if (x >= 0.0 && x < TWO_POW_32) {
    return static_cast<uint32_t>(x);
  }
  if (!(x >= -DOUBLE_MAX && x <= DOUBLE_MAX)) {
    return 0u;
  }
  const bool negative = x < 0.0;
  double magnitude = negative ? -x : x;
  if (magnitude >= TWO_POW_32) {
    // magnitude - 2^32 * floor(magnitude / 2^32): both products are exact
    // (powers of two) and so is the difference, which lies in [0, 2^32).
    const double scaled = magnitude * TWO_POW_MINUS_32;
    const double whole = std::floor(scaled);
    const double removed = whole * TWO_POW_32;
    magnitude = magnitude - removed;
  }
  const uint32_t low = static_cast<uint32_t>(magnitude);
  return negative ? 0u - low : low;
}

// ---------------------------------------------------------------- register transfer

namespace {

// A one-register transaction of the platform: a memory write or a memory read.
using MemTransfer = HAL_StatusTypeDef (*)(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                          uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                          uint16_t Size, uint32_t Timeout);

// A transfer that fails (probe or transaction) is made again, up to
// SI5351_TRANSFER_ATTEMPTS times in all, each time after its own probe: one
// glitch on the bus no longer leaves a register unwritten. Writing or
// reading a register twice changes nothing on the chip (register 177 only
// resets the PLLs once more). A transfer that fails every time reports the
// first attempt's code, the one a single attempt would have given; it ends
// within SI5351_TRANSFER_MAX_MS and is counted as a fault (the chip may not
// hold what it was given). Without a fault the first attempt succeeds
// and the bus sees what it always saw. `data` is the byte written, or the
// byte read (valid only on success).
err_t transferRegister(MemTransfer transaction, uint8_t reg, uint8_t *data) {
  err_t firstFailure = ERROR_NONE;
  for (uint32_t attempt = 0u; attempt < SI5351_TRANSFER_ATTEMPTS; ++attempt) {
    err_t result = waitReady();
    if (result == ERROR_NONE) {
      result = fromTransfer(transaction(&hi2c2, SI5351_BUS_ADDRESS, reg, I2C_MEMADD_SIZE_8BIT, data,
                                        1u, SI5351_I2C_TIMEOUT_MS));
      if (result == ERROR_NONE) {
        return ERROR_NONE;
      }
    }
    if (firstFailure == ERROR_NONE) {
      firstFailure = result;
    }
  }
  ++m_si5351Faults;
  return firstFailure;
}

}  // namespace

err_t si5351_write8(uint8_t reg, uint8_t value) {
  uint8_t data = value;
  return transferRegister(HAL_I2C_Mem_Write, reg, &data);
}

err_t si5351_read8(uint8_t reg, uint8_t *value) {
  if (value == nullptr) {
    return ERROR_INVALIDPARAMETER;
  }
  uint8_t data = 0u;
  const err_t result = transferRegister(HAL_I2C_Mem_Read, reg, &data);
  if (result == ERROR_NONE) {
    *value = data;
  }
  return result;
}

// ---------------------------------------------------------------- initialisation and enable

err_t si5351_Init(void) {
  m_si5351Config = si5351Config_t{};
  forgetMultisynthBytes();
  // The board's crystal, the planner's reference too; a measured crystal
  // is no enumerator of si5351CrystalFreq_t, and the 32-bit field holds it.
  m_si5351Config.crystalFreq = static_cast<si5351CrystalFreq_t>(boardProfile().crystalHz);
  m_si5351Config.crystalLoad = si5351_crystalLoadFor(boardProfile().crystalLoadPf);
  m_si5351Config.crystalPPM = SI5351_CRYSTAL_PPM;

  err_t result =
      si5351_write8(SI5351_REGISTER_3_OUTPUT_ENABLE_CONTROL, SI5351_OUTPUTS_ALL_DISABLED);
  if (result != ERROR_NONE) {
    return result;
  }
  for (uint8_t i = 0u; i < SI5351_CLK_CONTROL_COUNT; ++i) {
    result = si5351_write8(static_cast<uint8_t>(SI5351_REGISTER_16_CLK0_CONTROL + i),
                           SI5351_CLK_POWER_DOWN);
    if (result != ERROR_NONE) {
      return result;
    }
  }
  result = si5351_write8(SI5351_REGISTER_183_CRYSTAL_INTERNAL_LOAD_CAPACITANCE,
                         m_si5351Config.crystalLoad);
  if (result != ERROR_NONE) {
    return result;
  }
  m_si5351Config.initialised = 1u;
  return ERROR_NONE;
}

err_t si5351_enableOutputs(uint8_t enabled) {
  if (m_si5351Config.initialised == 0u) {
    return ERROR_DEVICENOTINITIALISED;
  }
  return si5351_write8(SI5351_REGISTER_3_OUTPUT_ENABLE_CONTROL,
                       enabled != 0u ? SI5351_OUTPUTS_ALL_ENABLED : SI5351_OUTPUTS_ALL_DISABLED);
}

uint32_t si5351_getFaultCount(void) { return m_si5351Faults; }

// ---------------------------------------------------------------- ratio encoding

// P1 = 128a + floor(128b/c) - 512, P2 = 128b - c * floor(128b/c), P3 = c.
// The quotient is formed in single precision and the rest in double, as the
// chip's reference arithmetic does. 128a is taken unsigned; for a PLL
// multiplier (at most 255) signed and unsigned widening give the same value.
si5351Ratio_t si5351_encodeRatio(uint32_t a, uint32_t b, uint32_t c) {
  si5351Ratio_t ratio{};
  ratio.p3 = c;
  const uint32_t a128 = SI5351_RATIO_SCALE * a;  // wraps, as the chip code does
  // The fit test needs 128a unwrapped; above P1_MAX + 512 no P1 can fit
  // (the fraction only adds), and below it 128a did not wrap.
  bool fits = c <= SI5351_P2_P3_MAX && a <= (SI5351_P1_MAX + SI5351_P1_OFFSET) / SI5351_RATIO_SCALE;

  if (b == 0u) {
    ratio.p1 = a128 - SI5351_P1_OFFSET;
    ratio.p2 = 0u;
    fits = fits && a128 >= SI5351_P1_OFFSET && a128 - SI5351_P1_OFFSET <= SI5351_P1_MAX;
  } else if (c == 0u) {
    // No ratio: callers refuse a zero denominator before encoding.
    ratio.p1 = 0u;
    ratio.p2 = 0u;
    fits = false;
  } else {
    const float bf = static_cast<float>(b);
    const float cf = static_cast<float>(c);
    float q = bf / cf;
    q = q * kRatioScaleF;
    const double f = std::floor(static_cast<double>(q));
    const double aWide = static_cast<double>(a128);
    double p1 = aWide + f;
    p1 = p1 - kP1OffsetD;
    const double bWide = static_cast<double>(SI5351_RATIO_SCALE * b);
    const double cWide = static_cast<double>(c);
    const double cf_ = cWide * f;
    double p2 = bWide - cf_;
    // The single-precision quotient can round up onto the next integer when
    // c is large; for b < c the floor is then one lower (P2 would be
    // negative). A PLL ratio with b well above c can be off by more; its P1
    // no longer fits the register anyway, and it is left as computed.
    if (p2 < 0.0) {
      const double raised = p2 + cWide;
      if (raised >= 0.0) {
        p2 = raised;
        p1 = p1 - 1.0;
      }
    }
    ratio.p1 = si5351_truncToU32(p1);
    ratio.p2 = si5351_truncToU32(p2);
    fits = fits && p1 >= 0.0 && p1 <= static_cast<double>(SI5351_P1_MAX) && p2 >= 0.0 &&
           p2 <= static_cast<double>(SI5351_P2_P3_MAX);
  }
  ratio.fits = fits ? 1u : 0u;
  return ratio;
}

// ---------------------------------------------------------------- PLL, Multisynth, R divider

err_t si5351_setupPLL(si5351PLL_t pll, uint8_t mult, uint32_t num, uint32_t denom) {
  if (m_si5351Config.initialised == 0u) {
    return ERROR_DEVICENOTINITIALISED;
  }
  // One 8-bit test covers both ends: multipliers below 15 wrap upwards.
  if (static_cast<uint8_t>(mult - SI5351_PLL_MULT_MIN) >
      static_cast<uint8_t>(SI5351_PLL_MULT_MAX - SI5351_PLL_MULT_MIN)) {
    return ERROR_INVALIDPARAMETER;
  }
  if (denom == 0u || num > SI5351_P2_P3_MAX || denom > SI5351_P2_P3_MAX) {
    return ERROR_INVALIDPARAMETER;
  }

  const si5351Ratio_t ratio = si5351_encodeRatio(mult, num, denom);
  uint8_t bytes[SI5351_BLOCK_SIZE];
  blockBytes(ratio, bytes);
  const uint8_t base = pll == SI5351_PLL_A ? SI5351_PLLA_BLOCK : SI5351_PLLB_BLOCK;
  for (uint8_t i = 0u; i < SI5351_BLOCK_SIZE; ++i) {
    const err_t result = si5351_write8(static_cast<uint8_t>(base + i), bytes[i]);
    if (result != ERROR_NONE) {
      return result;
    }
  }
  // Reset both PLLs so the new ratio takes effect.
  const err_t reset =
      si5351_write8(SI5351_REGISTER_177_PLL_RESET, SI5351_PLL_RESET_B | SI5351_PLL_RESET_A);
  if (reset != ERROR_NONE) {
    return reset;
  }

  const float xtal = static_cast<float>(m_si5351Config.crystalFreq);
  const float fraction = static_cast<float>(num) / static_cast<float>(denom);
  const float ratioF = static_cast<float>(mult) + fraction;
  const float fvco = xtal * ratioF;
  if (pll == SI5351_PLL_A) {
    m_si5351Config.plla_configured = 1u;
    m_si5351Config.plla_freq = floorToU32(fvco);
  } else {
    m_si5351Config.pllb_configured = 1u;
    m_si5351Config.pllb_freq = floorToU32(fvco);
  }
  return ERROR_NONE;
}

err_t si5351_setupMultisynth(uint8_t output, si5351PLL_t pllSource, uint32_t div, uint32_t num,
                             uint32_t denom) {
  if (m_si5351Config.initialised == 0u) {
    return ERROR_DEVICENOTINITIALISED;
  }
  if (output > SI5351_OUTPUT_MAX) {
    return ERROR_INVALIDPARAMETER;
  }
  // A ratio the chip cannot hold is refused before anything is written.
  if (denom == 0u) {
    return ERROR_INVALIDPARAMETER;
  }
  const si5351Ratio_t ratio = si5351_encodeRatio(div, num, denom);
  if (ratio.fits == 0u) {
    return ERROR_INVALIDPARAMETER;
  }

  uint8_t bytes[SI5351_BLOCK_SIZE];
  blockBytes(ratio, bytes);
  m_msParam3[output] = si5351Param3_t{1u, bytes[SI5351_BLK_P1_17_16]};
  const uint8_t base = static_cast<uint8_t>(SI5351_MS_BLOCK_BASE + output * SI5351_BLOCK_SIZE);
  // Every byte is written even after a failure; the first failure is kept.
  err_t firstFailure = ERROR_NONE;
  for (uint8_t i = 0u; i < SI5351_BLOCK_SIZE; ++i) {
    const err_t result = si5351_write8(static_cast<uint8_t>(base + i), bytes[i]);
    if (firstFailure == ERROR_NONE) {
      firstFailure = result;
    }
  }

  const uint32_t pllFreq =
      pllSource == SI5351_PLL_A ? m_si5351Config.plla_freq : m_si5351Config.pllb_freq;
  const float fraction = static_cast<float>(num) / static_cast<float>(denom);
  const float ratioF = static_cast<float>(div) + fraction;
  const float fms = static_cast<float>(pllFreq) / ratioF;
  m_si5351Config.*kMsFreq[output] = floorToU32(fms);

  // 8 mA from the output's own Multisynth; CLK1 inverted so that it is
  // the complement of CLK0.
  uint8_t control = SI5351_CLK_INPUT_OWN_MULTISYNTH | SI5351_CLK_DRIVE_8MA;
  if (output == 1u) {
    control |= SI5351_CLK_INVERT;
  }
  if (pllSource == SI5351_PLL_B) {
    control |= SI5351_CLK_SRC_PLLB;
  }
  if (num == 0u) {
    control |= SI5351_CLK_INTEGER_MODE;
  }
  const err_t controlResult =
      si5351_write8(static_cast<uint8_t>(SI5351_REGISTER_16_CLK0_CONTROL + output), control);
  return firstFailure != ERROR_NONE ? firstFailure : controlResult;
}

err_t si5351_setupRdiv(uint8_t output, si5351RDiv_t div) {
  if (output > SI5351_OUTPUT_MAX) {
    return ERROR_INVALIDPARAMETER;
  }
  const uint8_t reg =
      static_cast<uint8_t>(SI5351_MS_BLOCK_BASE + output * SI5351_BLOCK_SIZE + SI5351_BLK_P1_17_16);
  const uint32_t divisor = div <= SI5351_R_DIV_128 ? (1u << div) : 0u;
  if (output == 0u) {
    m_si5351Config.ms0_r_div = divisor;
  } else if (output == 1u) {
    m_si5351Config.ms1_r_div = divisor;
  } else {
    m_si5351Config.ms2_r_div = divisor;
  }

  // Read-modify-write: keep divide-by-4 and P1 bits 17-16 as the chip holds
  // them. When the read fails on every attempt, the byte the Multisynth
  // programming wrote stands in for it: that programming has just set the R
  // code to 0 (divide by 1), so leaving the register alone would leave the
  // output running at 2^code times the planned frequency, the wrong output
  // nobody notices; the known P1 bits with the new code are exactly what a
  // good read would have given. If the chip is really gone, the write fails
  // too and changes nothing. Without that byte (no Multisynth programmed for
  // this output since si5351_Init) nothing is known to keep, and nothing is
  // written. The result is the write's when one was made.
  // A read that went through but returns other kept bits than those just
  // written was corrupted on the way (the bus has no check): the known
  // bits are written instead, and the chip counts as out of step.
  uint8_t current = 0u;
  const err_t readResult = si5351_read8(reg, &current);
  if (m_msParam3[output].known != 0u) {
    const uint8_t known = m_msParam3[output].value;
    if (readResult == ERROR_NONE && ((current ^ known) & SI5351_BLK2_KEEP_Msk) != 0u) {
      ++m_si5351Faults;
    }
    current = known;
  } else if (readResult != ERROR_NONE) {
    return readResult;
  }
  const uint8_t code = static_cast<uint8_t>(div & SI5351_R_DIV_CODE_Msk);
  const uint8_t value = static_cast<uint8_t>(
      (current & SI5351_BLK2_KEEP_Msk) | ((code << SI5351_BLK2_R_DIV_Pos) & SI5351_BLK2_R_DIV_Msk));
  return si5351_write8(reg, value);
}

// ---------------------------------------------------------------- frequency planner

namespace {

// The chip's limits on every channel of the board's band, as the planner's
// main range plans it: the smallest even Multisynth ratio d of at least 6
// with d * 2f >= 600 MHz (the integer quotient equals the planner's
// truncated double one there), the PLL at d * 2f, its feedback ratio
// d * 2f / crystal (exact: compared as d * 2f against 15 and 90 crystals). 0 when every channel
// fits, else the first channel that does not, plus one; `what` selects the limit.
enum class BandLimit { Vco, FeedbackRatio, MultisynthRatio };
constexpr uint32_t firstChannelBeyond(const BoardProfile_t &p, BandLimit what) {
  // A band that the checks of board_profile.h and si5351.h already refuse
  // is not walked (their messages say what is wrong).
  if (p.rasterHz == 0u || p.bandLowHz > p.bandHighHz ||
      (p.bandHighHz - p.bandLowHz) / p.rasterHz >= BOARD_CHANNELS_MAX ||
      uint64_t{p.bandLowHz} * 2u <= SI5351_PLAN_LOW_RANGE_2F ||
      uint64_t{p.bandHighHz} * 2u > SI5351_PLAN_HIGH_RANGE_2F) {
    return 0u;
  }
  const uint32_t channels = (p.bandHighHz - p.bandLowHz) / p.rasterHz + 1u;
  for (uint32_t k = 0u; k < channels; ++k) {
    const uint32_t twoF = 2u * (p.bandLowHz + k * p.rasterHz);
    uint32_t d = SI5351_VCO_MIN_HZ / twoF;
    if (d < SI5351_PLAN_MS_MIN) {
      d = SI5351_PLAN_MS_MIN;
    } else if ((d & 1u) != 0u) {
      d += 1u;
    }
    if (uint64_t{d} * twoF < SI5351_VCO_MIN_HZ) {
      d += 2u;
    }
    const uint64_t fvco = uint64_t{d} * twoF;
    const uint64_t xtal = p.crystalHz;
    const bool fits = what == BandLimit::Vco
                          ? fvco >= SI5351_VCO_MIN_HZ && fvco <= SI5351_VCO_MAX_HZ
                      : what == BandLimit::FeedbackRatio
                          ? fvco >= SI5351_PLL_MULT_MIN * xtal && fvco <= SI5351_PLL_MULT_MAX * xtal
                          : d <= SI5351_MS_RATIO_MAX;
    if (!fits) {
      return k + 1u;
    }
  }
  return 0u;
}

static_assert(firstChannelBeyond(BOARD_PROFILE, BandLimit::Vco) == 0u,
              "TAVREL_CRYSTAL_HZ with the band: a channel's PLL leaves 600-900 MHz");
static_assert(firstChannelBeyond(BOARD_PROFILE, BandLimit::FeedbackRatio) == 0u,
              "TAVREL_CRYSTAL_HZ with the band: a channel's feedback ratio leaves 15-90");
static_assert(firstChannelBeyond(BOARD_PROFILE, BandLimit::MultisynthRatio) == 0u,
              "TAVREL_BAND_LOW_HZ: a channel's Multisynth ratio exceeds 2048");

}  // namespace

si5351Plan_t CalcPlan(uint32_t fout) {
  si5351Plan_t plan{};
  // 0 Hz divides by zero and 2^31 Hz and above wrap when doubled.
  if (fout == 0u || fout >= SI5351_PLAN_FOUT_LIMIT) {
    return plan;
  }
  plan.valid = 1u;
  const uint32_t twoF = fout * 2u;
  const double vcoMin = static_cast<double>(SI5351_VCO_MIN_HZ);
  int r = 1;
  uint8_t rd = 0u;
  uint8_t divby4 = 0u;
  uint32_t d = 0u;

  if (twoF > SI5351_PLAN_HIGH_RANGE_2F) {
    d = SI5351_PLAN_HIGH_RANGE_MS;
    divby4 = SI5351_PLAN_DIVBY4_BITS;
  } else if (twoF <= SI5351_PLAN_LOW_RANGE_2F) {
    while (r < SI5351_PLAN_R_MAX && static_cast<uint32_t>(r) * twoF <= SI5351_PLAN_LOW_RANGE_2F) {
      r *= 2;
      ++rd;
    }
    const uint32_t rTwoF = static_cast<uint32_t>(r) * twoF;
    const double quotient = vcoMin / static_cast<double>(rTwoF);
    d = si5351_truncToU32(quotient);
    if ((d & 1u) != 0u) {
      d += 1u;
    }
    if (rTwoF * d < SI5351_VCO_MIN_HZ) {
      d += 2u;
    }
  } else {
    const double quotient = vcoMin / static_cast<double>(twoF);
    d = si5351_truncToU32(quotient);
    if (d < SI5351_PLAN_MS_MIN) {
      d = SI5351_PLAN_MS_MIN;
    } else if ((d & 1u) != 0u) {
      d += 1u;
    }
    if (d * twoF < SI5351_VCO_MIN_HZ) {
      d += 2u;
    }
  }

  const uint32_t fvco = twoF * static_cast<uint32_t>(r) * d;
  const double fmd = static_cast<double>(fvco) / static_cast<double>(boardProfile().crystalHz);
  const int a = truncToI32(fmd);
  // a >= 0 (fvco is unsigned): widened through uint32_t, the same value.
  const double b_c = fmd - static_cast<double>(static_cast<uint32_t>(a));
  const double denomMax = static_cast<double>(SI5351_P2_P3_MAX);
  uint32_t c = SI5351_P2_P3_MAX;
  const double bScaled = b_c * denomMax;
  const uint32_t b = si5351_truncToU32(bScaled);
  if (b != 0u) {
    // b / b_c rounded to the nearest integer, halves upward.
    const double refit = static_cast<double>(b) / b_c;
    const double rounded = refit + 0.5;
    c = si5351_truncToU32(rounded);
    if (c > SI5351_P2_P3_MAX) {
      c = SI5351_P2_P3_MAX;
    }
  }

  plan.twoFout = twoF;
  plan.r = r;
  plan.rd = rd;
  plan.msx_divby4 = divby4;
  plan.d = d;
  plan.fvco = fvco;
  plan.fmd = fmd;
  plan.a = a;
  plan.b_c = b_c;
  plan.b = b;
  plan.c = c;
  return plan;
}

// PLL A first, then each output's Multisynth and R divider, then PLL A once
// more so that its reset follows every divider setting. 10 ms between steps.
void CalcRegisters(uint32_t fout) {
  const si5351Plan_t plan = CalcPlan(fout);
  if (plan.valid == 0u) {
    return;
  }
  const uint8_t mult = static_cast<uint8_t>(plan.a);
  (void)si5351_setupPLL(SI5351_PLL_A, mult, plan.b, plan.c);
  HAL_Delay(SI5351_PLAN_PAUSE_MS);
  (void)si5351_setupMultisynth(0u, SI5351_PLL_A, plan.d, 0u, 1u);
  HAL_Delay(SI5351_PLAN_PAUSE_MS);
  (void)si5351_setupRdiv(0u, SI5351_R_DIV_2);
  HAL_Delay(SI5351_PLAN_PAUSE_MS);
  (void)si5351_setupMultisynth(1u, SI5351_PLL_A, plan.d, 0u, 1u);
  HAL_Delay(SI5351_PLAN_PAUSE_MS);
  (void)si5351_setupRdiv(1u, SI5351_R_DIV_2);
  HAL_Delay(SI5351_PLAN_PAUSE_MS);
  (void)si5351_setupPLL(SI5351_PLL_A, mult, plan.b, plan.c);
}

#if defined(TAVREL_HOST)
static BoardProfile_t m_boardProfile = BOARD_PROFILE;
const BoardProfile_t &boardProfile() { return m_boardProfile; }
void boardProfileUse(const BoardProfile_t &profile) { m_boardProfile = profile; }

void si5351_testReset(void) {
  m_si5351Config = si5351Config_t{};
  forgetMultisynthBytes();
}
const si5351Config_t *si5351_testConfig(void) { return &m_si5351Config; }
#endif
