// Board callbacks the platform layer calls from HAL_Init and HAL_I2C_Init.
#include "main.h"

// SYSCFG and PWR clocks; PWR is needed for the voltage scaling that follows.
void HAL_MspInit(void) {
  RCC->APBENR2 |= RCC_APBENR2_SYSCFGEN;
  (void)RCC->APBENR2;
  RCC->APBENR1 |= RCC_APBENR1_PWREN;
  (void)RCC->APBENR1;
}

// I2C2 on PA11 (SCL) and PA12 (SDA), alternate function 6, open-drain,
// no internal pull-ups: the board's resistors hold the bus high.
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (hi2c->Instance != I2C2) {
    return;
  }
  RCC->IOPENR |= RCC_IOPENR_GPIOAEN;
  (void)RCC->IOPENR;

  GPIO_InitStruct.Pin = GPIO_PIN_11 | GPIO_PIN_12;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = GPIO_AF6_I2C2;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  RCC->APBENR1 |= RCC_APBENR1_I2C2EN;
  (void)RCC->APBENR1;
}
