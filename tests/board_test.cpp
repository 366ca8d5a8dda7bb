// Board bring-up as the registers show it: the firmware's set-up functions
// and the platform layer itself, both as the image runs them, on the host's
// RAM-backed register blocks. Expected values are the board's wiring and
// clock tree from the register fact sheet, written out as the sheet gives them.
#include "test_support.h"

namespace tavrel::test {
namespace {

using host::Call;
using host::Event;

// One register field after start-up: `reg & mask` must equal `value`.
struct RegisterField {
  const char *name;
  std::function<uint32_t()> read;
  uint32_t mask;
  uint32_t value;
};
void PrintTo(const RegisterField &f, std::ostream *os) { *os << f.name; }

// clang-format off
const RegisterField kAfterStartUp[] = {
    // Clocks: GPIOA, GPIOC, SYSCFG, PWR and I2C2 enabled.
    {"rcc_iopenr_gpioa_gpioc", [] { return RCC->IOPENR; }, 0x00000005u, 0x00000005u},
    {"rcc_apbenr1_pwr_i2c2", [] { return RCC->APBENR1; }, (1u << 28) | (1u << 22),
     (1u << 28) | (1u << 22)},
    {"rcc_apbenr2_syscfg", [] { return RCC->APBENR2; }, 1u << 0, 1u << 0},
    // 16 MHz from the HSI: on, divider 1, trim 64; HSISYS, AHB and APB /1.
    {"rcc_cr_hsion_hsidiv1", [] { return RCC->CR; }, (1u << 8) | (7u << 11), 1u << 8},
    {"rcc_icscr_trim_64", [] { return RCC->ICSCR; }, 0x7Fu << 8, 64u << 8},
    {"rcc_cfgr_sw_hpre_ppre", [] { return RCC->CFGR; }, 0x7u | (0xFu << 8) | (0x7u << 12), 0u},
    // Regulator range 1; zero wait states with prefetch, debug access kept.
    {"pwr_cr1_vos_range1", [] { return PWR->CR1; }, 3u << 9, 1u << 9},
    {"flash_acr_latency_prefetch_debug", [] { return FLASH->ACR; },
     0x7u | (1u << 8) | (1u << 18), (1u << 8) | (1u << 18)},
    // PC14: input, pull-down, low speed, push-pull.
    {"gpioc_moder_pc14_input", [] { return GPIOC->MODER; }, 3u << 28, 0u},
    {"gpioc_pupdr_pc14_pull_down", [] { return GPIOC->PUPDR; }, 3u << 28, 2u << 28},
    {"gpioc_ospeedr_pc14_low", [] { return GPIOC->OSPEEDR; }, 3u << 28, 0u},
    {"gpioc_otyper_pc14_push_pull", [] { return GPIOC->OTYPER; }, 1u << 14, 0u},
    // PA11/PA12: alternate function 6, open-drain, no pull, low speed.
    {"gpioa_moder_pa11_pa12_af", [] { return GPIOA->MODER; }, 0xFu << 22, 0xAu << 22},
    {"gpioa_afrh_pa11_pa12_af6", [] { return GPIOA->AFR[1]; }, 0x000FF000u, 0x00066000u},
    {"gpioa_otyper_pa11_pa12_open_drain", [] { return GPIOA->OTYPER; }, 3u << 11, 3u << 11},
    {"gpioa_pupdr_pa11_pa12_none", [] { return GPIOA->PUPDR; }, 0xFu << 22, 0u},
    {"gpioa_ospeedr_pa11_pa12_low", [] { return GPIOA->OSPEEDR; }, 0xFu << 22, 0u},
    // The debug pins PA13/PA14 stay as they come out of reset (AF, pulls).
    {"gpioa_moder_swd_kept", [] { return GPIOA->MODER; }, 0xFu << 26, 0xAu << 26},
    {"gpioa_pupdr_swd_kept", [] { return GPIOA->PUPDR; }, 0xFu << 26, 0x9u << 26},
    // I2C2: the board's timing word, enabled, analog filter on, digital
    // filter off, stretching allowed, no general call; no own address; the
    // idle CR2 does not ask for a NACK.
    {"i2c2_timingr", [] { return I2C2->TIMINGR; }, 0xFFFFFFFFu, 0x00303D5Bu},
    {"i2c2_cr1_pe_filters_stretch_gc", [] { return I2C2->CR1; },
     (1u << 0) | (0xFu << 8) | (1u << 12) | (1u << 17) | (1u << 19), 1u << 0},
    {"i2c2_cr2_no_nack", [] { return I2C2->CR2; }, 1u << 15, 0u},
    {"i2c2_oar1_no_own_address", [] { return I2C2->OAR1; }, 1u << 15, 0u},
    {"i2c2_oar2_no_second_address", [] { return I2C2->OAR2; }, 1u << 15, 0u},
    // The 1 ms tick: reload 15999 at 16 MHz, processor clock, interrupt on,
    // SysTick priority 3 (bits 31:30 of SHPR3).
    {"systick_load_15999", [] { return SysTick->LOAD; }, 0x00FFFFFFu, 15999u},
    {"systick_ctrl", [] { return SysTick->CTRL; }, 0x7u, 0x7u},
    {"scb_shpr3_systick_priority_3", [] { return SCB->SHPR[1]; }, 0xFFu << 24, 0xC0u << 24},
    {"system_core_clock", [] { return SystemCoreClock; }, 0xFFFFFFFFu, 16000000u},
    {"tick_priority", [] { return uwTickPrio; }, 0xFFFFFFFFu, 3u},
};
// clang-format on

class StartUpRegisters : public ::testing::TestWithParam<RegisterField> {
 protected:
  void SetUp() override {
    host::reset();
    App_Start();
  }
};

TEST_P(StartUpRegisters, HoldTheBoardsSetting) {
  const RegisterField &f = GetParam();
  EXPECT_EQ(f.read() & f.mask, f.value) << std::hex << "register 0x" << f.read();
}

INSTANTIATE_TEST_SUITE_P(Board, StartUpRegisters, ::testing::ValuesIn(kAfterStartUp),
                         [](const auto &info) { return std::string(info.param.name); });

// Bring-up calls the platform in the board's order, each with HAL_OK; the
// I2C board callback runs once, inside HAL_I2C_Init, and sets PA11/PA12.
TEST(HostBringUp, CallsThePlatformInOrder) {
  host::reset();
  App_Start();
  std::vector<Event> bringUp;
  for (const Event &e : host::calls()) {
    if (e.call == Call::Delay) {
      break;  // the first pause ends the bring-up
    }
    bringUp.push_back(e);
  }
  const std::vector<Call> expected = {
      Call::HalInit,        Call::PwrVoltageScaling, Call::RccOscConfig,    Call::InitTick,
      Call::RccClockConfig, Call::InitTick,          Call::GpioInit,        Call::I2cInit,
      Call::GpioInit,       Call::I2cAnalogFilter,   Call::I2cDigitalFilter};
  ASSERT_EQ(bringUp.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(bringUp[i].call, expected[i]) << i;
    EXPECT_EQ(bringUp[i].status, HAL_OK) << i;
  }
  EXPECT_EQ(bringUp[1].arg, 0x200u);  // voltage range 1
  EXPECT_EQ(bringUp[3].arg, 3u);      // tick re-derived at priority 3
  EXPECT_EQ(bringUp[6].object, GPIOC);
  EXPECT_EQ(bringUp[6].arg, 0x4000u);  // PC14
  EXPECT_EQ(bringUp[7].object, &hi2c2);
  EXPECT_EQ(bringUp[7].arg, 0x00303D5Bu);
  EXPECT_EQ(bringUp[8].object, GPIOA);
  EXPECT_EQ(bringUp[8].arg, 0x1800u);  // PA11 | PA12
  EXPECT_EQ(bringUp[9].arg, 0u);       // analog filter on
  EXPECT_EQ(bringUp[10].arg, 0u);      // digital filter off
  EXPECT_EQ(hi2c2.State, HAL_I2C_STATE_READY);
}

// HAL_I2C_MspInit with a handle of another peripheral changes nothing on
// the board: no pins, no clocks.
TEST(HostBringUp, I2cCallbackIgnoresOtherPeripherals) {
  host::reset();
  I2C_HandleTypeDef other{};
  other.Instance = I2C1;
  other.Init.Timing = BOARD_I2C2_TIMING;
  other.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  const GPIO_TypeDef gpioaBefore = tavrelHostGpioA;
  const uint32_t iopenr = RCC->IOPENR;
  const uint32_t apbenr1 = RCC->APBENR1;
  ASSERT_EQ(HAL_I2C_Init(&other), HAL_OK);
  EXPECT_EQ(GPIOA->MODER, gpioaBefore.MODER);
  EXPECT_EQ(GPIOA->OTYPER, gpioaBefore.OTYPER);
  EXPECT_EQ(GPIOA->AFR[1], gpioaBefore.AFR[1]);
  EXPECT_EQ(RCC->IOPENR, iopenr);
  EXPECT_EQ(RCC->APBENR1, apbenr1);
  EXPECT_TRUE(host::callsOf(Call::GpioInit).empty());
  EXPECT_EQ(I2C2->TIMINGR, 0u);  // the board's peripheral untouched
}

// Requests the platform refuses, each with its code and the peripheral
// unchanged.
struct Refusal {
  const char *name;
  std::function<HAL_StatusTypeDef()> call;
  HAL_StatusTypeDef status;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class PlatformRefusals : public HostTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PlatformRefusals, AnswerWithTheirCode) {
  const uint32_t cr1 = I2C2->CR1;
  const uint32_t rccCr = RCC->CR;
  EXPECT_EQ(GetParam().call(), GetParam().status);
  EXPECT_EQ(I2C2->CR1, cr1);
  EXPECT_EQ(RCC->CR, rccCr);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformRefusals,
    ::testing::Values(
        Refusal{"i2c_init_without_instance",
                [] {
                  I2C_HandleTypeDef h{};
                  h.Init.Timing = BOARD_I2C2_TIMING;
                  return HAL_I2C_Init(&h);
                },
                HAL_ERROR},
        Refusal{"i2c_init_without_handle", [] { return HAL_I2C_Init(nullptr); }, HAL_ERROR},
        Refusal{"analog_filter_other_bits", [] { return HAL_I2CEx_ConfigAnalogFilter(&hi2c2, 1u); },
                HAL_ERROR},
        Refusal{"digital_filter_16_clocks",
                [] { return HAL_I2CEx_ConfigDigitalFilter(&hi2c2, 16u); }, HAL_ERROR},
        Refusal{"filter_on_a_busy_handle",
                [] {
                  hi2c2.State = HAL_I2C_STATE_BUSY;
                  return HAL_I2CEx_ConfigDigitalFilter(&hi2c2, 0u);
                },
                HAL_BUSY},
        Refusal{"filter_on_a_locked_handle",
                [] {
                  hi2c2.Lock = HAL_LOCKED;
                  return HAL_I2CEx_ConfigAnalogFilter(&hi2c2, 0u);
                },
                HAL_BUSY},
        Refusal{"oscillator_pll_off",
                [] {
                  RCC_OscInitTypeDef osc{};
                  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
                  osc.HSIState = RCC_HSI_ON;
                  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
                  osc.PLL.PLLState = RCC_PLL_OFF;
                  return HAL_RCC_OscConfig(&osc);
                },
                HAL_ERROR},
        Refusal{"oscillator_hsi_off",
                [] {
                  RCC_OscInitTypeDef osc{};
                  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
                  osc.HSIState = RCC_HSI_OFF;
                  return HAL_RCC_OscConfig(&osc);
                },
                HAL_ERROR},
        Refusal{"oscillator_hse",
                [] {
                  RCC_OscInitTypeDef osc{};
                  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
                  return HAL_RCC_OscConfig(&osc);
                },
                HAL_ERROR},
        Refusal{"voltage_range_code_0", [] { return HAL_PWREx_ControlVoltageScaling(0u); },
                HAL_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// The clock set-up waits for HSIRDY on the tick: an oscillator that never
// becomes ready gives HAL_TIMEOUT after more than 2 ms, not a hang.
TEST(HostBringUp, OscillatorThatNeverBecomesReadyTimesOut) {
  host::reset();
  ASSERT_EQ(HAL_Init(), HAL_OK);
  RCC->CR = RCC->CR & ~(1u << 10);  // HSIRDY
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  const uint32_t t0 = HAL_GetTick();
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  EXPECT_GT(HAL_GetTick() - t0, 2u);
  EXPECT_LE(HAL_GetTick() - t0, 3u);
}

}  // namespace
}  // namespace tavrel::test
