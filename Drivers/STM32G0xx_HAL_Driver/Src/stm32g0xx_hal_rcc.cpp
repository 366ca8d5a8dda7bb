// Clock tree set-up for the internal 16 MHz oscillator (HSI16). The system
// clock is HSISYS = HSI16 >> HSIDIV; no PLL and no external oscillator. Any
// request outside that answers HAL_ERROR.
#include "stm32g0xx_hal.h"
#include "stm32g0xx_hal_wait.h"

namespace {

constexpr uint32_t kHsiDivMax = RCC_CR_HSIDIV_Msk >> RCC_CR_HSIDIV_Pos;           // /128
constexpr uint32_t kHsiTrimMax = RCC_ICSCR_HSITRIM_Msk >> RCC_ICSCR_HSITRIM_Pos;  // 127
constexpr uint32_t kHpreMax = RCC_CFGR_HPRE_Msk >> RCC_CFGR_HPRE_Pos;
constexpr uint32_t kPpreMax = RCC_CFGR_PPRE_Msk >> RCC_CFGR_PPRE_Pos;
constexpr uint32_t kHsiReadyTimeoutMs = 2u;
constexpr uint32_t kClockSwitchTimeoutMs = 5u;
constexpr uint32_t kClockTypes = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;

// HPRE codes 8..15 divide by 2, 4, 8, 16, 64, 128, 256, 512 (there is no
// /32); codes 0..7 do not divide.
constexpr uint32_t kHpreFirstDividing = 8u;
constexpr uint8_t kHpreShift[8] = {1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u};

// HCLK from the registers, for the one system clock source supported here.
uint32_t hclkHz() {
  const uint32_t hsidiv = (RCC->CR & RCC_CR_HSIDIV_Msk) >> RCC_CR_HSIDIV_Pos;
  const uint32_t hpre = (RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos;
  const uint32_t shift = hpre < kHpreFirstDividing ? 0u : kHpreShift[hpre - kHpreFirstDividing];
  return (HSI16_HZ >> hsidiv) >> shift;
}

bool hsiIsSystemClock() {
  return (RCC->CFGR & RCC_CFGR_SWS_Msk) == (RCC_CFGR_SW_HSISYS << RCC_CFGR_SWS_Pos);
}

bool hsiIsReady() { return (RCC->CR & RCC_CR_HSIRDY) != 0u; }

// Read-modify-write of the wait states (ACR also holds prefetch, cache and
// debug enables), then a read-back: the new latency must be in effect before
// the clock depends on it.
__attribute__((noinline)) bool setFlashLatency(uint32_t latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | (latency << FLASH_ACR_LATENCY_Pos);
  return ((FLASH->ACR & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos) == latency;
}

uint32_t flashLatency() { return (FLASH->ACR & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos; }

__attribute__((noinline)) void setCfgr(uint32_t mask, uint32_t bits) {
  RCC->CFGR = (RCC->CFGR & ~mask) | bits;
}

// Only HSISYS as system clock, valid divider codes and wait states.
__attribute__((noinline)) bool clockRequestValid(const RCC_ClkInitTypeDef &clk, uint32_t latency) {
  const uint32_t type = clk.ClockType;
  if ((type & ~kClockTypes) != 0u || latency > FLASH_ACR_LATENCY_MAX) {
    return false;
  }
  if ((type & RCC_CLOCKTYPE_SYSCLK) != 0u ? clk.SYSCLKSource != RCC_SYSCLKSOURCE_HSI
                                          : !hsiIsSystemClock()) {
    return false;
  }
  if ((type & RCC_CLOCKTYPE_HCLK) != 0u && clk.AHBCLKDivider > kHpreMax) {
    return false;
  }
  return (type & RCC_CLOCKTYPE_PCLK1) == 0u || clk.APB1CLKDivider <= kPpreMax;
}

// SystemCoreClock from the new settings, and the tick re-derived from it.
HAL_StatusTypeDef updateCoreClock() {
  SystemCoreClock = hclkHz();
  return HAL_InitTick(uwTickPrio);
}

}  // namespace

// HSI only, and only while it is the system clock: it stays on; trim and
// divider are set and HSIRDY awaited. HSIDiv is the HSIDIV code (0 = /1),
// HSICalibrationValue the 7-bit trim (64 = reset value).
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const RCC_OscInitTypeDef &osc = *RCC_OscInitStruct;
  if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSI) != 0u || osc.PLL.PLLState != RCC_PLL_NONE) {
    return HAL_ERROR;
  }
  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) == 0u) {
    return HAL_OK;  // nothing requested
  }
  if (!hsiIsSystemClock() || osc.HSIState != RCC_HSI_ON || osc.HSIDiv > kHsiDivMax ||
      osc.HSICalibrationValue > kHsiTrimMax) {
    return HAL_ERROR;
  }

  RCC->ICSCR =
      (RCC->ICSCR & ~RCC_ICSCR_HSITRIM_Msk) | (osc.HSICalibrationValue << RCC_ICSCR_HSITRIM_Pos);
  RCC->CR = (RCC->CR & ~RCC_CR_HSIDIV_Msk) | (osc.HSIDiv << RCC_CR_HSIDIV_Pos);
  if (!halWaitUntil(hsiIsReady, kHsiReadyTimeoutMs)) {
    return HAL_TIMEOUT;
  }

  return updateCoreClock();
}

// System clock HSISYS only. Dividers are the HPRE / PPRE codes (0 = /1).
// The flash latency goes up before the clock switch and down after it.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || !clockRequestValid(*RCC_ClkInitStruct, FLatency)) {
    return HAL_ERROR;
  }
  const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;
  const bool latencyFirst = FLatency >= flashLatency();
  if (latencyFirst && !setFlashLatency(FLatency)) {
    return HAL_ERROR;
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
    setCfgr(RCC_CFGR_HPRE_Msk, clk.AHBCLKDivider << RCC_CFGR_HPRE_Pos);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
    setCfgr(RCC_CFGR_SW_Msk, RCC_CFGR_SW_HSISYS << RCC_CFGR_SW_Pos);
    if (!halWaitUntil(hsiIsSystemClock, kClockSwitchTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }
  if (!latencyFirst && !setFlashLatency(FLatency)) {
    return HAL_ERROR;
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
    setCfgr(RCC_CFGR_PPRE_Msk, clk.APB1CLKDivider << RCC_CFGR_PPRE_Pos);
  }
  return updateCoreClock();
}
