// Platform promises the firmware never calls on: the clock tree's divider
// tables and the core clock derived from them, the I2C noise filters' limits
// and the tick's priority levels. One row per promise; each expected value is
// the register fact sheet's (HPRE /1 /2 /4 /8 /16 /64 /128 /256 /512, PPRE
// up to /16, HSISYS = 16 MHz >> HSIDIV, DNF 0..15 at CR1 11:8, ANFOFF at
// CR1 12, two priority bits at SHPR3 31:30), written out as numbers. The
// order in which HAL_GPIO_Init writes a port's registers shows only on the
// target: tests/runtime/gpio_order_test.cpp runs the image's own on the
// emulated core.
#include "test_support.h"

namespace tavrel::test {
namespace {

// One promise: `observe` makes the request and returns what the promise is
// about (a status, a register field or a global); it must equal `expected`.
struct Promise {
  const char *name;
  std::function<uint32_t()> observe;
  uint32_t expected;
};
void PrintTo(const Promise &p, std::ostream *os) { *os << p.name; }

class PlatformPromises : public HostTest, public ::testing::WithParamInterface<Promise> {};

TEST_P(PlatformPromises, Hold) {
  const Promise &p = GetParam();
  EXPECT_EQ(p.observe(), p.expected) << std::hex << "0x" << p.expected;
}

// The clock set-up with HSISYS as system clock, AHB code `hpre` and APB code
// `ppre`; the core clock it leaves behind, 0 when it refuses.
uint32_t coreClockAfter(uint32_t hpre, uint32_t ppre = 0u) {
  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
  clk.AHBCLKDivider = hpre;
  clk.APB1CLKDivider = ppre;
  if (HAL_Init() != HAL_OK || HAL_RCC_ClockConfig(&clk, 0u) != HAL_OK) {
    return 0u;
  }
  return SystemCoreClock;
}

// The status of the AHB/APB part alone, once the tick is set (a refusal
// must come from the codes, not from an unset tick priority).
uint32_t statusOfClockConfig(uint32_t hpre, uint32_t ppre) {
  if (HAL_Init() != HAL_OK) {
    return 0xFFu;
  }
  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;
  clk.AHBCLKDivider = hpre;
  clk.APB1CLKDivider = ppre;
  return HAL_RCC_ClockConfig(&clk, 0u);
}

// The oscillator set-up with HSIDIV code `div`; the core clock it leaves.
// 0 when refused.
uint32_t coreClockAfterHsiDiv(uint32_t div) {
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSIDiv = div;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  if (HAL_Init() != HAL_OK || HAL_RCC_OscConfig(&osc) != HAL_OK) {
    return 0u;
  }
  return SystemCoreClock;
}

uint32_t digitalFilterField(uint32_t clocks) {
  if (HAL_I2CEx_ConfigDigitalFilter(&hi2c2, clocks) != HAL_OK) {
    return 0xFFFFFFFFu;
  }
  return (I2C2->CR1 >> 8) & 0xFu;
}

// SHPR3 bits 31:30 after HAL_InitTick(`priority`), or 0xFF when refused.
uint32_t tickPriorityBits(uint32_t priority) {
  if (HAL_InitTick(priority) != HAL_OK) {
    return 0xFFu;
  }
  return SCB->SHPR[1] >> 30;
}

// clang-format off
const Promise kPromises[] = {
    // AHB divider codes 0..7 do not divide; 8..15 divide by 2, 4, 8, 16,
    // 64, 128, 256, 512 (no /32): the core clock is 16 MHz over that.
    {"ahb_code_0_div1", [] { return coreClockAfter(0u); }, 16000000u},
    {"ahb_code_7_div1", [] { return coreClockAfter(7u); }, 16000000u},
    {"ahb_code_8_div2", [] { return coreClockAfter(8u); }, 8000000u},
    {"ahb_code_9_div4", [] { return coreClockAfter(9u); }, 4000000u},
    {"ahb_code_10_div8", [] { return coreClockAfter(10u); }, 2000000u},
    {"ahb_code_11_div16", [] { return coreClockAfter(11u); }, 1000000u},
    {"ahb_code_12_div64", [] { return coreClockAfter(12u); }, 250000u},
    {"ahb_code_13_div128", [] { return coreClockAfter(13u); }, 125000u},
    {"ahb_code_14_div256", [] { return coreClockAfter(14u); }, 62500u},
    {"ahb_code_15_div512", [] { return coreClockAfter(15u); }, 31250u},
    {"ahb_code_15_in_hpre", [] { (void)coreClockAfter(15u); return (RCC->CFGR >> 8) & 0xFu; }, 15u},
    {"ahb_code_16_refused", [] { return statusOfClockConfig(16u, 0u); }, HAL_ERROR},
    // The tick follows the core clock: 31250 Hz gives 31 counts a ms.
    {"ahb_div512_tick_reload_30", [] { (void)coreClockAfter(15u); return SysTick->LOAD; }, 30u},
    {"ahb_div2_tick_reload_7999", [] { (void)coreClockAfter(8u); return SysTick->LOAD; }, 7999u},
    // APB codes 0..7 (up to /16) go to PPRE (14:12) and leave the core
    // clock alone; code 8 is no code.
    {"apb_code_7_core_clock_kept", [] { return coreClockAfter(0u, 7u); }, 16000000u},
    {"apb_code_7_in_ppre", [] { (void)coreClockAfter(0u, 7u); return (RCC->CFGR >> 12) & 0x7u; }, 7u},
    {"apb_code_8_refused", [] { return statusOfClockConfig(0u, 8u); }, HAL_ERROR},
    // HSISYS = 16 MHz >> HSIDIV, codes 0..7.
    {"hsidiv_code_1_div2", [] { return coreClockAfterHsiDiv(1u); }, 8000000u},
    {"hsidiv_code_7_div128", [] { return coreClockAfterHsiDiv(7u); }, 125000u},
    {"hsidiv_code_8_refused", [] { return coreClockAfterHsiDiv(8u); }, 0u},
    // The digital filter takes 0..15 clocks into DNF; 16 is refused.
    {"digital_filter_15_clocks", [] { return digitalFilterField(15u); }, 15u},
    {"digital_filter_1_clock", [] { return digitalFilterField(1u); }, 1u},
    {"digital_filter_16_refused", [] { return digitalFilterField(16u); }, 0xFFFFFFFFu},
    // The analog filter's one switch is ANFOFF.
    {"analog_filter_off_sets_anfoff",
     [] {
       return HAL_I2CEx_ConfigAnalogFilter(&hi2c2, I2C_ANALOGFILTER_DISABLE) == HAL_OK
                  ? (I2C2->CR1 >> 12) & 1u : 0xFFu;
     }, 1u},
    {"analog_filter_on_clears_anfoff",
     [] {
       I2C2->CR1 = I2C2->CR1 | (1u << 12);
       return HAL_I2CEx_ConfigAnalogFilter(&hi2c2, 0u) == HAL_OK ? (I2C2->CR1 >> 12) & 1u : 0xFFu;
     }, 0u},
    {"analog_filter_anfoff_and_more_refused",
     [] { return HAL_I2CEx_ConfigAnalogFilter(&hi2c2, (1u << 12) | (1u << 11)); }, HAL_ERROR},
    // Two priority bits: levels 0..3 land in SHPR3 31:30; 4 is no level and
    // leaves the tick's priority as it was.
    {"tick_priority_0", [] { return tickPriorityBits(0u); }, 0u},
    {"tick_priority_3", [] { return tickPriorityBits(3u); }, 3u},
    {"tick_priority_4_refused", [] { return tickPriorityBits(4u); }, 0xFFu},
    {"tick_priority_4_keeps_level",
     [] { (void)tickPriorityBits(2u); (void)tickPriorityBits(4u); return uwTickPrio; }, 2u},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Platform, PlatformPromises, ::testing::ValuesIn(kPromises),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::test
