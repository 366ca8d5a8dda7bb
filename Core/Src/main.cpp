// Tavrel: start-up, tuning loop and board set-up.
#include "main.h"

#include "si5351.h"

uint32_t frequenza;
I2C_HandleTypeDef hi2c2;

static void MX_GPIO_Init(void);
static void MX_I2C2_Init(void);

// What the tuning loop knows of the chip. The chip is out of step when,
// since its last complete programming, a transfer failed on every attempt,
// an R-divider read came back corrupted (both counted by the driver) or the
// chip restarted (SYS_INIT_STKY set in register 1, which the loop clears
// after si5351_Init and after each complete programming).
struct AppChip_t {
  uint32_t faults;    // the driver's fault count when last looked at
  uint8_t outOfStep;  // the chip may not hold the setting of frequenza
  uint8_t needInit;   // si5351_Init has not succeeded since the chip last restarted
  uint8_t answered;   // the last status read went through
  uint8_t clearDue;   // a complete programming waits for its clear of register 1
};
static AppChip_t m_chip;

// Out of step when the driver counted a fault since the last look.
__attribute__((noinline)) static void noteFaults(void) {
  const uint32_t faults = si5351_getFaultCount();
  if (faults != m_chip.faults) {
    m_chip.outOfStep = 1u;
  }
  m_chip.faults = faults;
}

// si5351_Init, then register 1 cleared so that a later SYS_INIT_STKY means
// the chip lost its registers.
static void initChip(void) {
  m_chip.needInit = 1u;
  if (si5351_Init() == ERROR_NONE) {
    m_chip.needInit = 0u;
    (void)si5351_write8(SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY, SI5351_STICKY_CLEAR);
  }
}

// A programming rewrites everything the chip holds, so what failed before
// it no longer matters; it is complete when nothing fails during it.
static void beginProgramming(void) {
  noteFaults();
  m_chip.outOfStep = 0u;
}
static void endProgramming(void) {
  noteFaults();
  m_chip.outOfStep = static_cast<uint8_t>(m_chip.outOfStep | m_chip.needInit);
  m_chip.clearDue = static_cast<uint8_t>(m_chip.outOfStep ^ 1u);
}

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
  m_chip = AppChip_t{};
  beginProgramming();
  initChip();
  HAL_Delay(APP_PAUSE_AFTER_CHIP_INIT_MS);
  CalcRegisters(frequenza);
  endProgramming();
  m_chip.answered = m_chip.clearDue;
}

void App_Pass(void) {
  // No edge detection: every pass that sees the button held steps once.
  const bool pressed = HAL_GPIO_ReadPin(GPIOC, APP_BUTTON_PIN) != GPIO_PIN_RESET;
  if (pressed) {
    frequenza += boardProfile().rasterHz;
    if (frequenza > boardProfile().bandHighHz) {
      frequenza = boardProfile().bandLowHz;
    }
  }
  // A chip that did not answer the last status read is not programmed: the
  // step only moves frequenza, which a later pass brings to the chip. An
  // out-of-step chip that answered is initialised (when it restarted or was
  // never initialised) and programmed again. A repair whose si5351_Init
  // fails stops there; a step calls the planner as it always did.
  if (m_chip.answered != 0u && (pressed || m_chip.outOfStep != 0u)) {
    beginProgramming();
    if (m_chip.needInit != 0u) {
      initChip();
    }
    if (pressed || m_chip.needInit == 0u) {
      CalcRegisters(frequenza);
    }
    endProgramming();
  }

  // The one status read of the pass. It comes after the programming, so a
  // restart during the programming is seen before register 1 is cleared.
  // The clear waits for a read of nothing but zeros: a restart sets
  // SYS_INIT_STKY with the loss-of-lock bits of both unprogrammed PLLs, so
  // a read that shows sticky bits without SYS_INIT_STKY may be one the bus
  // corrupted (it has no check), and clearing then would wipe the only
  // sign of the restart. The next pass's read tells.
  uint8_t status = 0u;
  m_chip.answered =
      si5351_read8(SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY, &status) == ERROR_NONE ? 1u : 0u;
  if ((status & SI5351_STICKY_SYS_INIT) != 0u) {
    m_chip.needInit = 1u;
    m_chip.outOfStep = 1u;
  } else if (m_chip.clearDue != 0u && m_chip.answered != 0u && status == SI5351_STICKY_CLEAR) {
    (void)si5351_write8(SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY, SI5351_STICKY_CLEAR);
  }
  m_chip.clearDue = 0u;
  noteFaults();

  // A chip that does not answer is not sent the enable either: a pass then
  // costs one failing transfer.
  if (m_chip.answered != 0u) {
    si5351_enableOutputs(APP_OUTPUT_ENABLE_ALL);
  }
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
