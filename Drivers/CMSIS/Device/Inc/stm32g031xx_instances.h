// The register block instances of the STM32G031: on the chip they are the
// memory-mapped blocks at their base addresses (stm32g031xx.h).
#ifndef STM32G031XX_INSTANCES_H
#define STM32G031XX_INSTANCES_H

#include "stm32g031xx.h"

// Memory-mapped register blocks: an address turned into a pointer is what
// they are (hence the NOLINTs).
#define RCC (reinterpret_cast<RCC_TypeDef *>(RCC_BASE))  // NOLINT(performance-no-int-to-ptr)
#define PWR (reinterpret_cast<PWR_TypeDef *>(PWR_BASE))  // NOLINT(performance-no-int-to-ptr)
#define FLASH \
  (reinterpret_cast<FLASH_TypeDef *>(FLASH_R_BASE))           // NOLINT(performance-no-int-to-ptr)
#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE))  // NOLINT(performance-no-int-to-ptr)
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(GPIOC_BASE))  // NOLINT(performance-no-int-to-ptr)
#define I2C1 (reinterpret_cast<I2C_TypeDef *>(I2C1_BASE))     // NOLINT(performance-no-int-to-ptr)
#define I2C2 (reinterpret_cast<I2C_TypeDef *>(I2C2_BASE))     // NOLINT(performance-no-int-to-ptr)
#define SysTick \
  (reinterpret_cast<SysTick_Type *>(SysTick_BASE))       // NOLINT(performance-no-int-to-ptr)
#define NVIC (reinterpret_cast<NVIC_Type *>(NVIC_BASE))  // NOLINT(performance-no-int-to-ptr)
#define SCB (reinterpret_cast<SCB_Type *>(SCB_BASE))     // NOLINT(performance-no-int-to-ptr)

#endif  // STM32G031XX_INSTANCES_H
