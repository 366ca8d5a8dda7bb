// Si5351 clock generator: register numbers, register field layout, driver
// state record and operations, and the frequency planner CalcRegisters.
//
// The chip's register layout is written here for the driver and, on purpose,
// a second time in the chip model (sim/si5351_registers.h): the model is the
// driver's independent oracle, so it must not take its facts from the code
// it checks. Tests and tools name registers through the model.
#ifndef SI5351_H
#define SI5351_H

#include <cstdint>

#include "board_profile.h"
#include "si5351_errors.h"
#include "stm32g0xx_hal.h"

// ---------------------------------------------------------------- bus
constexpr uint8_t SI5351_ADDRESS = 0x60u;  // 7-bit bus address
// The address as the HAL takes it: 0xC0.
constexpr uint16_t SI5351_BUS_ADDRESS = static_cast<uint16_t>(SI5351_ADDRESS << 1);
constexpr uint32_t SI5351_READY_TRIALS = 3u;       // address trials per readiness probe call
constexpr uint32_t SI5351_READY_PROBES = 3u;       // probe calls before a transfer gives up
constexpr uint32_t SI5351_TRANSFER_ATTEMPTS = 3u;  // attempts of one register transfer, each
                                                   // with its own readiness probe
constexpr uint32_t SI5351_I2C_TIMEOUT_MS = 100u;   // HAL time-out of every transfer

// Longest a failing register transfer can take, in milliseconds of the tick.
// Each wait of the HAL ends at most Timeout + 1 ms after it began; a bus
// transaction (an address trial of a probe, or the register transfer) waits
// once, and after a NACK once more for its STOP. An attempt is
// SI5351_READY_PROBES probe calls of SI5351_READY_TRIALS trials and the
// transfer; the code between the waits adds microseconds. A bus line held
// low for good times out each probe call once: 3 * 3 * 101 ms = 909 ms.
constexpr uint32_t SI5351_HAL_WAIT_MAX_MS = SI5351_I2C_TIMEOUT_MS + 1u;
constexpr uint32_t SI5351_TRANSACTION_MAX_MS = 2u * SI5351_HAL_WAIT_MAX_MS;
constexpr uint32_t SI5351_ATTEMPT_MAX_MS =
    (SI5351_READY_PROBES * SI5351_READY_TRIALS + 1u) * SI5351_TRANSACTION_MAX_MS;
constexpr uint32_t SI5351_TRANSFER_MAX_MS = SI5351_TRANSFER_ATTEMPTS * SI5351_ATTEMPT_MAX_MS;
static_assert(SI5351_TRANSFER_ATTEMPTS >= 1u && SI5351_TRANSFER_ATTEMPTS <= 3u,
              "a transfer is retried a small bounded number of times");
// NOLINTNEXTLINE(readability-magic-numbers): the figure docs/faults.md states
static_assert(SI5351_TRANSFER_MAX_MS == 6060u,
              "docs/faults.md gives this bound: change it there with the constants");

// ---------------------------------------------------------------- register numbers
enum : uint8_t {
  SI5351_REGISTER_0_DEVICE_STATUS = 0,
  SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY = 1,
  SI5351_REGISTER_2_INTERRUPT_STATUS_MASK = 2,
  SI5351_REGISTER_3_OUTPUT_ENABLE_CONTROL = 3,
  SI5351_REGISTER_9_OEB_PIN_ENABLE_CONTROL = 9,
  SI5351_REGISTER_15_PLL_INPUT_SOURCE = 15,
  SI5351_REGISTER_16_CLK0_CONTROL = 16,
  SI5351_REGISTER_17_CLK1_CONTROL = 17,
  SI5351_REGISTER_18_CLK2_CONTROL = 18,
  SI5351_REGISTER_19_CLK3_CONTROL = 19,
  SI5351_REGISTER_20_CLK4_CONTROL = 20,
  SI5351_REGISTER_21_CLK5_CONTROL = 21,
  SI5351_REGISTER_22_CLK6_CONTROL = 22,
  SI5351_REGISTER_23_CLK7_CONTROL = 23,
  SI5351_REGISTER_24_CLK3_0_DISABLE_STATE = 24,
  SI5351_REGISTER_25_CLK7_4_DISABLE_STATE = 25,
  SI5351_REGISTER_42_MULTISYNTH0_PARAMETERS_1 = 42,
  SI5351_REGISTER_43_MULTISYNTH0_PARAMETERS_2 = 43,
  SI5351_REGISTER_44_MULTISYNTH0_PARAMETERS_3 = 44,
  SI5351_REGISTER_45_MULTISYNTH0_PARAMETERS_4 = 45,
  SI5351_REGISTER_46_MULTISYNTH0_PARAMETERS_5 = 46,
  SI5351_REGISTER_47_MULTISYNTH0_PARAMETERS_6 = 47,
  SI5351_REGISTER_48_MULTISYNTH0_PARAMETERS_7 = 48,
  SI5351_REGISTER_49_MULTISYNTH0_PARAMETERS_8 = 49,
  SI5351_REGISTER_50_MULTISYNTH1_PARAMETERS_1 = 50,
  SI5351_REGISTER_51_MULTISYNTH1_PARAMETERS_2 = 51,
  SI5351_REGISTER_52_MULTISYNTH1_PARAMETERS_3 = 52,
  SI5351_REGISTER_53_MULTISYNTH1_PARAMETERS_4 = 53,
  SI5351_REGISTER_54_MULTISYNTH1_PARAMETERS_5 = 54,
  SI5351_REGISTER_55_MULTISYNTH1_PARAMETERS_6 = 55,
  SI5351_REGISTER_56_MULTISYNTH1_PARAMETERS_7 = 56,
  SI5351_REGISTER_57_MULTISYNTH1_PARAMETERS_8 = 57,
  SI5351_REGISTER_58_MULTISYNTH2_PARAMETERS_1 = 58,
  SI5351_REGISTER_59_MULTISYNTH2_PARAMETERS_2 = 59,
  SI5351_REGISTER_60_MULTISYNTH2_PARAMETERS_3 = 60,
  SI5351_REGISTER_61_MULTISYNTH2_PARAMETERS_4 = 61,
  SI5351_REGISTER_62_MULTISYNTH2_PARAMETERS_5 = 62,
  SI5351_REGISTER_63_MULTISYNTH2_PARAMETERS_6 = 63,
  SI5351_REGISTER_64_MULTISYNTH2_PARAMETERS_7 = 64,
  SI5351_REGISTER_65_MULTISYNTH2_PARAMETERS_8 = 65,
  SI5351_REGISTER_66_MULTISYNTH3_PARAMETERS_1 = 66,
  SI5351_REGISTER_67_MULTISYNTH3_PARAMETERS_2 = 67,
  SI5351_REGISTER_68_MULTISYNTH3_PARAMETERS_3 = 68,
  SI5351_REGISTER_69_MULTISYNTH3_PARAMETERS_4 = 69,
  SI5351_REGISTER_70_MULTISYNTH3_PARAMETERS_5 = 70,
  SI5351_REGISTER_71_MULTISYNTH3_PARAMETERS_6 = 71,
  SI5351_REGISTER_72_MULTISYNTH3_PARAMETERS_7 = 72,
  SI5351_REGISTER_73_MULTISYNTH3_PARAMETERS_8 = 73,
  SI5351_REGISTER_74_MULTISYNTH4_PARAMETERS_1 = 74,
  SI5351_REGISTER_75_MULTISYNTH4_PARAMETERS_2 = 75,
  SI5351_REGISTER_76_MULTISYNTH4_PARAMETERS_3 = 76,
  SI5351_REGISTER_77_MULTISYNTH4_PARAMETERS_4 = 77,
  SI5351_REGISTER_78_MULTISYNTH4_PARAMETERS_5 = 78,
  SI5351_REGISTER_79_MULTISYNTH4_PARAMETERS_6 = 79,
  SI5351_REGISTER_80_MULTISYNTH4_PARAMETERS_7 = 80,
  SI5351_REGISTER_81_MULTISYNTH4_PARAMETERS_8 = 81,
  SI5351_REGISTER_82_MULTISYNTH5_PARAMETERS_1 = 82,
  SI5351_REGISTER_83_MULTISYNTH5_PARAMETERS_2 = 83,
  SI5351_REGISTER_84_MULTISYNTH5_PARAMETERS_3 = 84,
  SI5351_REGISTER_85_MULTISYNTH5_PARAMETERS_4 = 85,
  SI5351_REGISTER_86_MULTISYNTH5_PARAMETERS_5 = 86,
  SI5351_REGISTER_87_MULTISYNTH5_PARAMETERS_6 = 87,
  SI5351_REGISTER_88_MULTISYNTH5_PARAMETERS_7 = 88,
  SI5351_REGISTER_89_MULTISYNTH5_PARAMETERS_8 = 89,
  SI5351_REGISTER_90_MULTISYNTH6_PARAMETERS = 90,
  SI5351_REGISTER_91_MULTISYNTH7_PARAMETERS = 91,
  SI5351_REGISTER_092_CLOCK_6_7_OUTPUT_DIVIDER = 92,
  SI5351_REGISTER_165_CLK0_INITIAL_PHASE_OFFSET = 165,
  SI5351_REGISTER_166_CLK1_INITIAL_PHASE_OFFSET = 166,
  SI5351_REGISTER_167_CLK2_INITIAL_PHASE_OFFSET = 167,
  SI5351_REGISTER_168_CLK3_INITIAL_PHASE_OFFSET = 168,
  SI5351_REGISTER_169_CLK4_INITIAL_PHASE_OFFSET = 169,
  SI5351_REGISTER_170_CLK5_INITIAL_PHASE_OFFSET = 170,
  SI5351_REGISTER_177_PLL_RESET = 177,
  SI5351_REGISTER_183_CRYSTAL_INTERNAL_LOAD_CAPACITANCE = 183,
};

// ---------------------------------------------------------------- register fields
// Parameter blocks: eight registers each. PLL A/B feedback and Multisynth 0..2.
constexpr uint8_t SI5351_BLOCK_SIZE = 8u;
constexpr uint8_t SI5351_PLLA_BLOCK = 26u;
constexpr uint8_t SI5351_PLLB_BLOCK = SI5351_PLLA_BLOCK + SI5351_BLOCK_SIZE;     // 34
constexpr uint8_t SI5351_MS_BLOCK_BASE = SI5351_PLLB_BLOCK + SI5351_BLOCK_SIZE;  // 42: Multisynth 0
constexpr uint8_t SI5351_MS_BLOCK_COUNT = 6u;  // Multisynth 0..5 have parameter blocks
constexpr uint8_t SI5351_OUTPUT_MAX = 2u;      // outputs 0..2 are programmable
static_assert(SI5351_MS_BLOCK_BASE == SI5351_REGISTER_42_MULTISYNTH0_PARAMETERS_1 &&
                  SI5351_MS_BLOCK_BASE + SI5351_BLOCK_SIZE ==
                      SI5351_REGISTER_50_MULTISYNTH1_PARAMETERS_1 &&
                  SI5351_MS_BLOCK_BASE + 2 * SI5351_BLOCK_SIZE ==
                      SI5351_REGISTER_58_MULTISYNTH2_PARAMETERS_1 &&
                  SI5351_MS_BLOCK_BASE + SI5351_MS_BLOCK_COUNT * SI5351_BLOCK_SIZE - 1 ==
                      SI5351_REGISTER_89_MULTISYNTH5_PARAMETERS_8,
              "Multisynth n's block is registers 42 + 8n .. 49 + 8n");

// A ratio a + b/c as three parameters: P1 = 128 a + floor(128 b / c) - 512,
// P2 = 128 b - c floor(128 b / c), P3 = c.
constexpr uint32_t SI5351_RATIO_SCALE = 128u;
constexpr uint32_t SI5351_P1_OFFSET = 512u;
// Field widths of the three parameters: P1 18 bits; P2 and P3 20 bits each.
// P3 is the ratio's denominator c, so the largest c is SI5351_P2_P3_MAX.
constexpr uint32_t SI5351_P1_MAX = (1u << 18) - 1u;     // 0x3FFFF
constexpr uint32_t SI5351_P2_P3_MAX = (1u << 20) - 1u;  // 0xFFFFF = 1048575

// Byte offsets within a block.
constexpr uint8_t SI5351_BLK_P3_15_8 = 0u;
constexpr uint8_t SI5351_BLK_P3_7_0 = 1u;
constexpr uint8_t SI5351_BLK_P1_17_16 = 2u;  // also R code and divide-by-4 in a Multisynth block
constexpr uint8_t SI5351_BLK_P1_15_8 = 3u;
constexpr uint8_t SI5351_BLK_P1_7_0 = 4u;
constexpr uint8_t SI5351_BLK_P3P2_19_16 = 5u;
constexpr uint8_t SI5351_BLK_P2_15_8 = 6u;
constexpr uint8_t SI5351_BLK_P2_7_0 = 7u;

// Byte +2: P1 bits 17-16 in 1-0, divide-by-4 in 3-2, R code in 6-4.
constexpr uint8_t SI5351_BLK2_P1_HI_Msk = 0x03u;
constexpr uint8_t SI5351_BLK2_DIVBY4_Msk = 0x0Cu;
// What an R-divider change keeps of byte +2 (0x0F).
constexpr uint8_t SI5351_BLK2_KEEP_Msk = SI5351_BLK2_DIVBY4_Msk | SI5351_BLK2_P1_HI_Msk;
constexpr uint8_t SI5351_BLK2_R_DIV_Pos = 4u;
constexpr uint8_t SI5351_BLK2_R_DIV_Msk = 0x70u;
constexpr uint8_t SI5351_R_DIV_CODE_Msk = 0x07u;
// Byte +5: P3 bits 19-16 in 7-4, P2 bits 19-16 in 3-0.
constexpr uint8_t SI5351_BLK5_P3_HI_Pos = 4u;
constexpr uint8_t SI5351_BLK5_NIBBLE_Msk = 0x0Fu;

// Clock control registers 16..23.
constexpr uint8_t SI5351_CLK_POWER_DOWN = 0x80u;
constexpr uint8_t SI5351_CLK_INTEGER_MODE = 0x40u;
constexpr uint8_t SI5351_CLK_SRC_PLLB = 0x20u;
constexpr uint8_t SI5351_CLK_INVERT = 0x10u;
constexpr uint8_t SI5351_CLK_INPUT_OWN_MULTISYNTH = 0x0Cu;  // bits 3-2 = 3
constexpr uint8_t SI5351_CLK_DRIVE_8MA = 0x03u;             // bits 1-0 = 3
constexpr uint8_t SI5351_CLK_CONTROL_COUNT = 8u;
static_assert(SI5351_REGISTER_16_CLK0_CONTROL + SI5351_CLK_CONTROL_COUNT - 1 ==
                  SI5351_REGISTER_23_CLK7_CONTROL,
              "CLK0..CLK7 control are registers 16..23");

// Output enable control (register 3): bit n set disables CLKn.
constexpr uint8_t SI5351_OUTPUTS_ALL_DISABLED = 0xFFu;
constexpr uint8_t SI5351_OUTPUTS_ALL_ENABLED = 0x00u;

// Sticky status (register 1): SYS_INIT_STKY is set at every power-up of the
// chip and stays set until the host writes 0 to register 1.
constexpr uint8_t SI5351_STICKY_SYS_INIT = 0x80u;
constexpr uint8_t SI5351_STICKY_CLEAR = 0x00u;

// PLL reset (register 177).
constexpr uint8_t SI5351_PLL_RESET_B = 0x80u;
constexpr uint8_t SI5351_PLL_RESET_A = 0x20u;

// Multiplier range of the PLL feedback divider.
constexpr uint8_t SI5351_PLL_MULT_MIN = 15u;
constexpr uint8_t SI5351_PLL_MULT_MAX = 90u;

// The PLL (VCO) range and the largest output Multisynth ratio.
constexpr uint32_t SI5351_VCO_MIN_HZ = 600000000u;
constexpr uint32_t SI5351_VCO_MAX_HZ = 900000000u;
constexpr uint32_t SI5351_MS_RATIO_MAX = 2048u;

// Crystal tolerance the driver records (parts per million).
constexpr uint32_t SI5351_CRYSTAL_PPM = 30u;

// ---------------------------------------------------------------- types
enum si5351PLL_t : uint8_t {
  SI5351_PLL_A = 0,
  SI5351_PLL_B = 1,
};

// R divider code n divides by 2^n.
enum si5351RDiv_t : uint8_t {
  SI5351_R_DIV_1 = 0,
  SI5351_R_DIV_2 = 1,
  SI5351_R_DIV_4 = 2,
  SI5351_R_DIV_8 = 3,
  SI5351_R_DIV_16 = 4,
  SI5351_R_DIV_32 = 5,
  SI5351_R_DIV_64 = 6,
  SI5351_R_DIV_128 = 7,
};
static_assert(SI5351_R_DIV_128 == SI5351_R_DIV_CODE_Msk, "R codes fill the 3-bit field");

// The byte for register 183: load code in bits 7-6.
enum si5351CrystalLoad_t : uint8_t {
  SI5351_CRYSTAL_LOAD_6PF = 0x40u,
  SI5351_CRYSTAL_LOAD_8PF = 0x80u,
  SI5351_CRYSTAL_LOAD_10PF = 0xC0u,
};

enum si5351CrystalFreq_t : uint32_t {
  SI5351_CRYSTAL_FREQ_24MHZ = 24000000u,
  SI5351_CRYSTAL_FREQ_25MHZ = 25000000u,
  SI5351_CRYSTAL_FREQ_27MHZ = 27000000u,
};

enum si5351MultisynthDiv_t : uint8_t {
  SI5351_MULTISYNTH_DIV_4 = 4,
  SI5351_MULTISYNTH_DIV_6 = 6,
  SI5351_MULTISYNTH_DIV_8 = 8,
};

struct si5351Config_t {
  uint8_t initialised;
  si5351CrystalFreq_t crystalFreq;
  si5351CrystalLoad_t crystalLoad;
  uint32_t crystalPPM;
  uint8_t plla_configured;
  uint32_t plla_freq;
  uint8_t pllb_configured;
  uint32_t pllb_freq;
  uint32_t ms0_freq;
  uint32_t ms1_freq;
  uint32_t ms2_freq;
  uint32_t ms0_r_div;
  uint32_t ms1_r_div;
  uint32_t ms2_r_div;
};

// A ratio a + b/c in the chip's encoding.
struct si5351Ratio_t {
  uint32_t p1;
  uint32_t p2;
  uint32_t p3;
  uint8_t fits;  // 1 when P1, P2 and P3 fit their 18/20/20-bit fields as computed
};

// A frequency plan: what CalcRegisters programs for one output frequency.
struct si5351Plan_t {
  uint8_t valid;       // 0 for 0 Hz and 2^31 Hz and above: nothing to program
  uint32_t twoFout;    // 2 * fout
  int r;               // R ratio of the low range's search; 1 otherwise
  uint8_t rd;          // its R-divider code (not programmed)
  uint8_t msx_divby4;  // divide-by-4 bits of the high range (not programmed)
  uint32_t d;          // integer Multisynth ratio
  uint32_t fvco;       // PLL A target in Hz
  double fmd;          // fvco / fref
  int a;               // PLL feedback: a + b / c
  double b_c;
  uint32_t b;
  uint32_t c;
};

// ---------------------------------------------------------------- the board's crystal
// The crystal the board profile names (board_profile.h) is both the
// planner's reference and the driver's crystal setting
// (si5351Config_t::crystalFreq): boardProfile().crystalHz, one value.

// The byte for register 183 that selects a load of `pf` picofarads (6, 8 or 10).
constexpr si5351CrystalLoad_t si5351_crystalLoadFor(uint32_t pf) {
  return pf == 6u   ? SI5351_CRYSTAL_LOAD_6PF  // NOLINT(readability-magic-numbers)
         : pf == 8u ? SI5351_CRYSTAL_LOAD_8PF  // NOLINT(readability-magic-numbers)
                    : SI5351_CRYSTAL_LOAD_10PF;
}

// A crystal is one of the chip's nominal crystals, or one measured within
// BOARD_CRYSTAL_TRIM_PPM of it (a calibrated board).
constexpr bool si5351_crystalNear(uint32_t hz, uint32_t nominal) {
  const uint64_t trim = uint64_t{nominal} * BOARD_CRYSTAL_TRIM_PPM / 1000000u;
  return uint64_t{hz} + trim >= nominal && hz <= uint64_t{nominal} + trim;
}
constexpr bool si5351_crystalUsable(uint32_t hz) {
  return si5351_crystalNear(hz, SI5351_CRYSTAL_FREQ_24MHZ) ||
         si5351_crystalNear(hz, SI5351_CRYSTAL_FREQ_25MHZ) ||
         si5351_crystalNear(hz, SI5351_CRYSTAL_FREQ_27MHZ);
}
static_assert(si5351_crystalUsable(BOARD_PROFILE.crystalHz),
              "TAVREL_CRYSTAL_HZ: the crystal is not within 1000 ppm of 24, 25 or 27 MHz");

// ---------------------------------------------------------------- planner constants
constexpr uint32_t SI5351_PLAN_MS_MIN = 6u;  // smallest even Multisynth ratio above 4
// 2 * fout above 900 MHz / 6 = 150 MHz: divide-by-4 (the high range).
constexpr uint32_t SI5351_PLAN_HIGH_RANGE_2F = SI5351_VCO_MAX_HZ / SI5351_PLAN_MS_MIN;
// 2 * fout at most 600 MHz / 2048 = 292968 (rounded down): the R divider
// has to help (the low range).
constexpr uint32_t SI5351_PLAN_LOW_RANGE_2F = SI5351_VCO_MIN_HZ / SI5351_MS_RATIO_MAX;
// The edges as the plan states them.
static_assert(SI5351_PLAN_HIGH_RANGE_2F == 150000000u &&  // NOLINT(readability-magic-numbers)
                  SI5351_PLAN_LOW_RANGE_2F == 292968u,    // NOLINT(readability-magic-numbers)
              "range edges of the plan");
constexpr int SI5351_PLAN_R_MAX = 1 << SI5351_R_DIV_128;  // 128
constexpr uint32_t SI5351_PLAN_HIGH_RANGE_MS = SI5351_MULTISYNTH_DIV_4;
constexpr uint8_t SI5351_PLAN_DIVBY4_BITS = SI5351_BLK2_DIVBY4_Msk;
constexpr uint32_t SI5351_PLAN_FOUT_LIMIT = 1u << 31;  // 2^31: doubling would wrap
constexpr uint32_t SI5351_PLAN_PAUSE_MS = 10u;

// The band lies in the planner's main range (146485 Hz to 75 MHz): the only
// range whose plan reaches the chip as planned.
static_assert(uint64_t{BOARD_PROFILE.bandLowHz} * 2u > SI5351_PLAN_LOW_RANGE_2F,
              "TAVREL_BAND_LOW_HZ: the band's low edge lies below the planner's main range "
              "(146485 Hz)");
static_assert(uint64_t{BOARD_PROFILE.bandHighHz} * 2u <= SI5351_PLAN_HIGH_RANGE_2F,
              "TAVREL_BAND_HIGH_HZ: the band's high edge lies above the planner's main range "
              "(75 MHz)");

// ---------------------------------------------------------------- operations
extern "C" {

// The I2C2 handle every transfer goes through (board support defines it;
// main.h takes it from here).
extern I2C_HandleTypeDef hi2c2;  // NOLINT(readability-redundant-declaration)

// Every operation returns ERROR_NONE on success. Those that need a completed
// si5351_Init check it first (ERROR_DEVICENOTINITIALISED), then their
// arguments (ERROR_INVALIDPARAMETER, with nothing sent to the chip). A
// failed transfer gives its bus code (see si5351_write8); an operation that
// stops at a failing write reports that write's code.

// Record to its defaults (the board's crystal and load, 30 ppm), all outputs
// disabled, CLK0..CLK7 powered down, crystal load written; stops at the
// first failing write. Initialised only when every write succeeded.
err_t si5351_Init(void);
// enabled != 0: all outputs on (register 3 = 0x00); 0: all off (0xFF).
// Needs si5351_Init.
err_t si5351_enableOutputs(uint8_t enabled);
// PLL A (pll == SI5351_PLL_A) or PLL B (any other value) to
// mult + num / denom times the crystal: mult 15..90, denom 1..2^20 - 1,
// num 0..2^20 - 1; then both PLLs reset. Records the PLL's frequency in Hz
// (single-precision, floored). Needs si5351_Init; stops at a failing write.
err_t si5351_setupPLL(si5351PLL_t pll, uint8_t mult, uint32_t num, uint32_t denom);
// Multisynth `output` (0..2) to div + num / denom, denom >= 1, a ratio whose
// P1/P2/P3 fit their fields; then the output's control byte: own
// Multisynth, 8 mA, inverted on output 1, PLL B as source only for
// SI5351_PLL_B, integer mode when num is 0. Every write is made even after a
// failure; the first failure is reported. Records the output's Multisynth
// frequency in Hz: the recorded frequency of PLL A for SI5351_PLL_A, of PLL B
// for any other value, over the ratio. Needs si5351_Init.
err_t si5351_setupMultisynth(uint8_t output, si5351PLL_t pllSource, uint32_t div, uint32_t num,
                             uint32_t denom);
// R divider of `output` (0..2) to code `div` (dividing by 2^div): read-modify-
// write of the block's byte +2, keeping divide-by-4 and P1 bits 17-16 as the
// Multisynth programming wrote them (a corrupted or failed read does not
// change them); without such a write since si5351_Init, as read, and a
// failed read writes nothing. Records the divisor (0 for a code above 7).
// Works without si5351_Init.
err_t si5351_setupRdiv(uint8_t output, si5351RDiv_t div);
// One register written / read, each after a bounded readiness probe
// (SI5351_READY_PROBES calls of SI5351_READY_TRIALS address trials,
// SI5351_I2C_TIMEOUT_MS each). Codes: ERROR_I2C_DEVICENOTFOUND when the
// address is never acknowledged, ERROR_I2C_TIMEOUT when the bus does not
// finish in time, ERROR_I2C_NOACK for a NACK of the transfer or a busy
// handle. si5351_read8 needs a non-null `value` (else ERROR_INVALIDPARAMETER)
// and stores into it only on success. Neither needs si5351_Init.
err_t si5351_write8(uint8_t reg, uint8_t value);
err_t si5351_read8(uint8_t reg, uint8_t *value);

// Faults after which the chip may not hold what it was given, counted since
// reset (wrapping): a transfer that failed on every attempt, an R-divider
// read whose divide-by-4 or P1 bits differ from those the Multisynth
// programming just wrote (the known bits are then written instead).
uint32_t si5351_getFaultCount(void);

// Ratio a + b/c into P1, P2, P3 (pure; shared by PLL and Multisynth).
// fits = 0 when a field would not hold its value, or c = 0.
si5351Ratio_t si5351_encodeRatio(uint32_t a, uint32_t b, uint32_t c);

// Planner: the plan for output frequency fout in Hz (pure; valid = 0 for 0
// and for 2^31 and above), and that plan programmed through the driver:
// PLL A, Multisynth and R divider (/2) of outputs 0 and 1, PLL A again,
// SI5351_PLAN_PAUSE_MS between steps. Driver results are not looked at.
si5351Plan_t CalcPlan(uint32_t fout);
void CalcRegisters(uint32_t fout);

// Truncation toward zero of a double onto the whole uint32_t range, defined
// for every input (see si5351.cpp).
uint32_t si5351_truncToU32(double x);

#if defined(TAVREL_HOST)
// Host tests only: the record back to its reset state (all zero), and a view of it.
void si5351_testReset(void);
const si5351Config_t *si5351_testConfig(void);
#endif

}  // extern "C"

#endif  // SI5351_H
