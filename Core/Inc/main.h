// Tavrel application and board set-up: the start-up order, the tuning loop
// and the board functions it calls first.
#ifndef MAIN_H
#define MAIN_H

#include <cstdint>

#include "board_profile.h"
#include "si5351.h"
#include "stm32g0xx_hal.h"

extern "C" {

// Current output frequency in Hz: a channel of the board's band (by default
// 585000 + k * 9000, k = 0..135).
extern uint32_t frequenza;

// The I2C2 handle every Si5351 transfer goes through: declared by si5351.h.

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

// Longest loop pass: one programming (si5351_Init with its clear of register
// 1, and the planner's sequence), the status read, the clear and the enable,
// every transfer failing for SI5351_TRANSFER_MAX_MS, with the planner's five
// pauses and the loop pause (each at most one tick longer).
constexpr uint32_t APP_INIT_TRANSFERS = 1u + SI5351_CLK_CONTROL_COUNT + 1u + 1u;
constexpr uint32_t APP_SEQUENCE_TRANSFERS = 2u * 9u + 2u * 9u + 2u * 2u;
constexpr uint32_t APP_PASS_TRANSFERS_MAX = APP_INIT_TRANSFERS + APP_SEQUENCE_TRANSFERS + 3u;
constexpr uint32_t APP_PASS_MAX_MS = APP_PASS_TRANSFERS_MAX * SI5351_TRANSFER_MAX_MS +
                                     5u * (SI5351_PLAN_PAUSE_MS + 1u) + APP_PAUSE_PER_PASS_MS + 1u;
// NOLINTNEXTLINE(readability-magic-numbers): the figures docs/faults.md states
static_assert(APP_PASS_TRANSFERS_MAX == 54u && APP_PASS_MAX_MS == 327396u,
              "docs/faults.md gives this bound: change it there with the constants");

// I2C2 set-up: standard mode (~100 kHz) from the 16 MHz APB clock:
// PRESC 0, SCLDEL 3, SDADEL 0, SCLH 61, SCLL 91.
constexpr uint32_t BOARD_I2C2_TIMING = 0x00303D5Bu;

#endif  // MAIN_H
