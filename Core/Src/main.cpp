// Tavrel: start-up, tuning loop and board set-up.
#include "main.h"

#include "si5351.h"

uint32_t frequenza;
I2C_HandleTypeDef hi2c2;

static void MX_GPIO_Init(void);
static void MX_I2C2_Init(void);

int main(void) {
  App_Start();
  for (;;) {
    App_Pass();
  }
}

void App_Start(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_I2C2_Init();

  frequenza = boardProfile().startHz;
  HAL_Delay(APP_PAUSE_BEFORE_CHIP_INIT_MS);
  si5351_Init();
  HAL_Delay(APP_PAUSE_AFTER_CHIP_INIT_MS);
  CalcRegisters(frequenza);
}

void App_Pass(void) {
  // No edge detection: every pass that sees the button held steps once.
  if (HAL_GPIO_ReadPin(GPIOC, APP_BUTTON_PIN) != GPIO_PIN_RESET) {
    frequenza += boardProfile().rasterHz;
    if (frequenza > boardProfile().bandHighHz) {
      frequenza = boardProfile().bandLowHz;
    }
    CalcRegisters(frequenza);
  }
  si5351_enableOutputs(APP_OUTPUT_ENABLE_ALL);
  HAL_Delay(APP_PAUSE_PER_PASS_MS);
}

// System, AHB and APB clocks at 16 MHz from the HSI, no PLL, regulator in
// range 1, zero flash wait states.
void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  (void)HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSIDiv = RCC_HSI_DIV1;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_NONE;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_0) != HAL_OK) {
    Error_Handler();
  }
}

// PC14: the button, input with pull-down (reads high while pressed).
static void MX_GPIO_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct = {};

  // Each clock enable is read back once so the clock runs before the port
  // is touched.
  RCC->IOPENR |= RCC_IOPENR_GPIOCEN;
  (void)RCC->IOPENR;
  RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
  (void)RCC->IOPENR;

  GPIO_InitStruct.Pin = APP_BUTTON_PIN;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_PULLDOWN;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = 0;
  HAL_GPIO_Init(GPIOC, &GPIO_InitStruct);
}

// I2C2 as bus master, 7-bit addressing, analog filter on, digital filter off.
static void MX_I2C2_Init(void) {
  hi2c2.Instance = I2C2;
  hi2c2.Init.Timing = BOARD_I2C2_TIMING;
  hi2c2.Init.OwnAddress1 = 0;
  hi2c2.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  hi2c2.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  hi2c2.Init.OwnAddress2 = 0;
  hi2c2.Init.OwnAddress2Masks = I2C_OA2_NOMASK;
  hi2c2.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  hi2c2.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
  if (HAL_I2C_Init(&hi2c2) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_I2CEx_ConfigAnalogFilter(&hi2c2, I2C_ANALOGFILTER_ENABLE) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_I2CEx_ConfigDigitalFilter(&hi2c2, 0) != HAL_OK) {
    Error_Handler();
  }
}

// Fatal set-up failure: mask interrupts (the tick stops with them) and stay.
void Error_Handler(void) {
  __disable_irq();
  for (;;) {
    __NOP();
  }
}
