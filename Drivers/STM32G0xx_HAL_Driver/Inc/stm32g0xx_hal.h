// The platform layer the firmware is written against: initialisation and the
// millisecond tick, GPIO, the polled I2C master, power and clock set-up.
// Src/ beside this header implements it on the registers, wherever
// stm32g031xx_instances.h puts them.
#ifndef STM32G0XX_HAL_H
#define STM32G0XX_HAL_H

#include <cstdint>

#include "cmsis_m0plus.h"
#include "stm32g031xx.h"
#include "system_stm32g0xx.h"

extern "C" {

// ---------------------------------------------------------------- common
enum HAL_StatusTypeDef : uint32_t {
  HAL_OK = 0x00u,
  HAL_ERROR = 0x01u,
  // For I2C, HAL_BUSY means the handle was not ready or was locked; nothing was sent and ErrorCode
  // still holds the earlier result.
  HAL_BUSY = 0x02u,
  HAL_TIMEOUT = 0x03u,
};

enum HAL_LockTypeDef : uint32_t {
  HAL_UNLOCKED = 0x00u,
  HAL_LOCKED = 0x01u,
};

// The I2C waits give up when elapsed > timeout, which no 32-bit value can satisfy here, so this
// limit waits forever.
constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;

// ---------------------------------------------------------------- tick
enum HAL_TickFreqTypeDef : uint32_t {
  // The values are tick periods in milliseconds, not rates: 10 Hz is 100 because HAL_IncTick adds
  // the value on each call.
  HAL_TICK_FREQ_10HZ = 100u,
  HAL_TICK_FREQ_100HZ = 10u,
  HAL_TICK_FREQ_1KHZ = 1u,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

constexpr uint32_t TICK_INT_PRIORITY = NVIC_PRIO_LEVELS - 1u;  // the lowest level, 3
// One past the highest level, so HAL_InitTick refuses it. The RCC calls pass uwTickPrio back to
// HAL_InitTick and therefore need HAL_Init first.
constexpr uint32_t TICK_PRIO_UNSET = NVIC_PRIO_LEVELS;         // uwTickPrio before HAL_Init

// Wraps at 2^32. Compare times by unsigned subtraction: from 0xFFFFFFF0 to 0x10 gives 0x20, 32 ms.
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
// HAL_IncTick uses a new value at once, but the SysTick reload follows only at the next
// HAL_InitTick; change both together or the tick runs at the wrong speed.
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
// At 16 MHz and a 1 ms period the reload is 16000000 / 1000 - 1 = 15999. Arguments and reload
// range are checked before any register write, so a refused call leaves a running tick as it was.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

// ---------------------------------------------------------------- GPIO
enum GPIO_PinState : uint32_t {
  GPIO_PIN_RESET = 0u,
  GPIO_PIN_SET = 1u,
};

struct GPIO_InitTypeDef {
  uint32_t Pin;        // GPIO_PIN_x mask
  uint32_t Mode;       // GPIO_MODE_x
  uint32_t Pull;       // GPIO_NOPULL / GPIO_PULLUP / GPIO_PULLDOWN
  uint32_t Speed;      // GPIO_SPEED_FREQ_x
  // Written only in the AF modes and cut to 4 bits; other modes leave the pin's function selection
  // unchanged.
  uint32_t Alternate;  // alternate function number, for the AF modes
};

constexpr uint16_t GPIO_PIN_11 = 0x0800u;
constexpr uint16_t GPIO_PIN_12 = 0x1000u;
constexpr uint16_t GPIO_PIN_14 = 0x4000u;

// Mode word: bits 1:0 the MODER code, bit 4 open-drain output type.
constexpr uint32_t GPIO_MODE_TYPE_Msk = 0x3u;
constexpr uint32_t GPIO_MODE_OD_Flag = 0x10u;
constexpr uint32_t GPIO_MODE_INPUT = 0x00u;
constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01u;
constexpr uint32_t GPIO_MODE_AF_PP = 0x02u;
constexpr uint32_t GPIO_MODE_ANALOG = 0x03u;
// 0x11 is MODER code 1 (output) plus the open-drain flag 0x10; HAL_GPIO_Init separates the two.
constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x11u;
constexpr uint32_t GPIO_MODE_AF_OD = 0x12u;

constexpr uint32_t GPIO_NOPULL = 0u;
constexpr uint32_t GPIO_PULLUP = 1u;
constexpr uint32_t GPIO_PULLDOWN = 2u;

constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0u;
constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 1u;
constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 2u;
constexpr uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 3u;

// Does not enable the port's clock; that must be on beforehand, or the register writes have no
// effect.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
// With several pins in the mask, the result is GPIO_PIN_SET as soon as one of them reads high.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

// ---------------------------------------------------------------- I2C
struct I2C_InitTypeDef {
  uint32_t Timing;  // TIMINGR word
  // Zero leaves own address 1 disabled. The value goes into OAR1 unshifted, so a 7-bit address
  // belongs in bits 7:1.
  uint32_t OwnAddress1;
  uint32_t AddressingMode;  // I2C_ADDRESSINGMODE_x
  uint32_t DualAddressMode;
  uint32_t OwnAddress2;
  uint32_t OwnAddress2Masks;  // OA2MSK field value in place (bits 10:8), I2C_OA2_x
  uint32_t GeneralCallMode;
  uint32_t NoStretchMode;
};

enum HAL_I2C_StateTypeDef : uint32_t {
  // Must stay zero: a zero-initialised handle then starts here, which is what makes HAL_I2C_Init
  // call HAL_I2C_MspInit.
  HAL_I2C_STATE_RESET = 0x00u,  // not yet initialised
  HAL_I2C_STATE_READY = 0x20u,
  HAL_I2C_STATE_BUSY = 0x24u,
  HAL_I2C_STATE_BUSY_TX = 0x21u,
  HAL_I2C_STATE_BUSY_RX = 0x22u,
  HAL_I2C_STATE_ERROR = 0xE0u,
};

constexpr uint32_t HAL_I2C_ERROR_NONE = 0x00u;
constexpr uint32_t HAL_I2C_ERROR_BERR = 0x01u;
constexpr uint32_t HAL_I2C_ERROR_ARLO = 0x02u;
constexpr uint32_t HAL_I2C_ERROR_AF = 0x04u;  // acknowledge failure (NACK)
constexpr uint32_t HAL_I2C_ERROR_OVR = 0x08u;
constexpr uint32_t HAL_I2C_ERROR_TIMEOUT = 0x20u;
// Set when a register transfer's arguments are refused; State and Lock are left alone.
constexpr uint32_t HAL_I2C_ERROR_INVALID_PARAM = 0x200u;

struct I2C_HandleTypeDef {
  I2C_TypeDef *Instance;
  I2C_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_I2C_StateTypeDef State;
  // HAL_I2C_ERROR_x bits, cleared when the next operation takes the handle, so read them before
  // starting another.
  volatile uint32_t ErrorCode;
};

constexpr uint32_t I2C_ADDRESSINGMODE_7BIT = 1u;
constexpr uint32_t I2C_ADDRESSINGMODE_10BIT = 2u;
constexpr uint32_t I2C_DUALADDRESS_DISABLE = 0u;
constexpr uint32_t I2C_OA2_NOMASK = 0u;
constexpr uint32_t I2C_GENERALCALL_DISABLE = 0u;
constexpr uint32_t I2C_NOSTRETCH_DISABLE = 0u;
constexpr uint16_t I2C_MEMADD_SIZE_8BIT = 1u;
// The value is the number of address bytes sent, high byte first: 0x1234 goes out as 0x12, 0x34,
// while the 8-bit size sends only 0x34.
constexpr uint16_t I2C_MEMADD_SIZE_16BIT = 2u;
constexpr uint32_t I2C_ANALOGFILTER_ENABLE = 0u;
constexpr uint32_t I2C_ANALOGFILTER_DISABLE = I2C_CR1_ANFOFF;

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter);
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter);
// DevAddress is the 7-bit address shifted left by one, 0x48 becoming 0x90. Only a NACK leads to
// another trial; a bus error or time-out ends the probe at once.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                        uint32_t Trials, uint32_t Timeout);
// Address and data share one 255-byte count, so Size is at most 254 with an 8-bit register address
// and 253 with a 16-bit one. Timeout covers the whole transfer, not each byte.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout);
// Size may reach 255, as the address bytes are counted separately. After a failure pData may
// already hold the first bytes received.
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout);

// ---------------------------------------------------------------- power
constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = PWR_CR1_VOS_RANGE1;  // 0x200
constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = PWR_CR1_VOS_RANGE2;  // 0x400

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);

// ---------------------------------------------------------------- clocks
struct RCC_PLLInitTypeDef {
  // Must be RCC_PLL_NONE; even RCC_PLL_OFF is refused.
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLQ;
  uint32_t PLLR;
};

struct RCC_OscInitTypeDef {
  uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_x mask
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  // A shift, not a divisor: code 3 gives 16 MHz >> 3 = 2 MHz.
  uint32_t HSIDiv;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  uint32_t ClockType;  // RCC_CLOCKTYPE_x mask
  uint32_t SYSCLKSource;
  // An HPRE code, not a divisor: 9 means /4, and 12 means /64 because /32 does not exist.
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
};

constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0u;
constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1u;
constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2u;
constexpr uint32_t RCC_OSCILLATORTYPE_LSE = 0x4u;
constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x8u;
constexpr uint32_t RCC_HSI_OFF = 0x0u;
constexpr uint32_t RCC_HSI_ON = RCC_CR_HSION;                             // 0x100
constexpr uint32_t RCC_HSI_DIV1 = 0x0u;                                   // HSIDIV code 0
constexpr uint32_t RCC_HSICALIBRATION_DEFAULT = RCC_ICSCR_HSITRIM_RESET;  // 64
constexpr uint32_t RCC_PLL_NONE = 0x0u;
constexpr uint32_t RCC_PLL_OFF = 0x1u;
constexpr uint32_t RCC_PLL_ON = 0x2u;

constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1u;
constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2u;
constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4u;
constexpr uint32_t RCC_SYSCLKSOURCE_HSI = RCC_CFGR_SW_HSISYS;  // 0
constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0u;                     // HPRE code for /1
constexpr uint32_t RCC_HCLK_DIV1 = 0x0u;                       // PPRE code for /1
constexpr uint32_t FLASH_LATENCY_0 = 0x0u;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// Fields not selected in ClockType are ignored, but without SYSCLK selected HSISYS must already be
// the system clock. Success also updates SystemCoreClock and restarts the tick to match.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);

}  // extern "C"

#endif  // STM32G0XX_HAL_H
