// GPIO set-up and input read.
#include "stm32g0xx_hal.h"

namespace {

constexpr uint32_t kTwoBitMsk = 0x3u;
constexpr uint32_t kAfFieldMsk = 0xFu;

// Replaces the `width`-bit field of pin `pin` in `reg` by `value`.
inline void setField(__IO uint32_t &reg, uint32_t pin, uint32_t width, uint32_t mask,
                     uint32_t value) {
  const uint32_t shift = pin * width;
  reg = (reg & ~(mask << shift)) | ((value & mask) << shift);
}

}  // namespace

// Every pin in Pin gets the record's settings; the other pins keep theirs.
// The mode is written last, so a pin switches to alternate function or
// output only once its type, speed, pull and function are in place.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  if (GPIOx == nullptr || GPIO_Init == nullptr) {
    return;
  }
  const uint32_t moder = GPIO_Init->Mode & GPIO_MODE_TYPE_Msk;
  const uint32_t openDrain = (GPIO_Init->Mode & GPIO_MODE_OD_Flag) != 0u ? 1u : 0u;
  for (uint32_t pin = 0u; pin < GPIO_PIN_COUNT; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0u) {
      continue;
    }
    if (moder == GPIO_MODER_AF) {
      setField(GPIOx->AFR[pin / GPIO_AFR_PINS_PER_REG], pin % GPIO_AFR_PINS_PER_REG, 4u,
               kAfFieldMsk, GPIO_Init->Alternate);
    }
    setField(GPIOx->OSPEEDR, pin, 2u, kTwoBitMsk, GPIO_Init->Speed);
    setField(GPIOx->OTYPER, pin, 1u, 1u, openDrain);
    setField(GPIOx->PUPDR, pin, 2u, kTwoBitMsk, GPIO_Init->Pull);
    setField(GPIOx->MODER, pin, 2u, kTwoBitMsk, moder);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}
