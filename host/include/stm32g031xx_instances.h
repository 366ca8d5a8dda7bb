// The register block instances for the host build, in place of the chip's
// memory-mapped blocks (Drivers/CMSIS/Device/Inc/stm32g031xx_instances.h;
// this folder comes first on the host's include path): plain objects that
// host_platform.cpp defines, so that the same board code runs on the host.
#ifndef STM32G031XX_INSTANCES_H
#define STM32G031XX_INSTANCES_H

#include "stm32g031xx.h"

extern RCC_TypeDef tavrelHostRcc;
extern PWR_TypeDef tavrelHostPwr;
extern FLASH_TypeDef tavrelHostFlash;
extern GPIO_TypeDef tavrelHostGpioA;
extern GPIO_TypeDef tavrelHostGpioC;
extern I2C_TypeDef tavrelHostI2c1;
extern I2C_TypeDef tavrelHostI2c2;
extern SysTick_Type tavrelHostSysTick;
extern NVIC_Type tavrelHostNvic;
extern SCB_Type tavrelHostScb;
#define RCC (&tavrelHostRcc)
#define PWR (&tavrelHostPwr)
#define FLASH (&tavrelHostFlash)
#define GPIOA (&tavrelHostGpioA)
#define GPIOC (&tavrelHostGpioC)
#define I2C1 (&tavrelHostI2c1)
#define I2C2 (&tavrelHostI2c2)
#define SysTick (&tavrelHostSysTick)
#define NVIC (&tavrelHostNvic)
#define SCB (&tavrelHostScb)

#endif  // STM32G031XX_INSTANCES_H
