// Tavrel application and board set-up: the start-up order, the tuning loop
// and the board functions it calls first.
#ifndef MAIN_H
#define MAIN_H

#include <cstdint>

#include "board_profile.h"
#include "stm32g0xx_hal.h"

extern "C" {

// Current output frequency in Hz: a channel of the board's band (by default
// 585000 + k * 9000, k = 0..135).
extern uint32_t frequenza;

// The I2C2 handle every Si5351 transfer goes through.
extern I2C_HandleTypeDef hi2c2;

void SystemClock_Config(void);
[[noreturn]] void Error_Handler(void);

// main() is App_Start() followed by App_Pass() forever. The host tests run
// these two directly.
void App_Start(void);
void App_Pass(void);

}  // extern "C"

// Fixed configuration of the tuning loop: the band from the board profile
// (board_profile.h; the default: 585-1800 kHz on 9 kHz, from 1359 kHz).
constexpr uint32_t APP_START_FREQUENCY_HZ = BOARD_PROFILE.startHz;
constexpr uint32_t APP_STEP_HZ = BOARD_PROFILE.rasterHz;
constexpr uint32_t APP_BAND_TOP_HZ = BOARD_PROFILE.bandHighHz;
constexpr uint32_t APP_BAND_BOTTOM_HZ = BOARD_PROFILE.bandLowHz;
constexpr uint32_t APP_BUTTON_PIN_NUMBER = 14u;  // PC14, high while pressed
constexpr uint16_t APP_BUTTON_PIN = GPIO_PIN_14;
static_assert(APP_BUTTON_PIN == 1u << APP_BUTTON_PIN_NUMBER, "the button is PC14");
constexpr uint32_t APP_PAUSE_BEFORE_CHIP_INIT_MS = 100u;
constexpr uint32_t APP_PAUSE_AFTER_CHIP_INIT_MS = 500u;
constexpr uint32_t APP_PAUSE_PER_PASS_MS = 100u;
constexpr uint8_t APP_OUTPUT_ENABLE_ALL = 0xFFu;

// I2C2 set-up: standard mode (~100 kHz) from the 16 MHz APB clock:
// PRESC 0, SCLDEL 3, SDADEL 0, SCLH 61, SCLL 91.
constexpr uint32_t BOARD_I2C2_TIMING = 0x00303D5Bu;

#endif  // MAIN_H
