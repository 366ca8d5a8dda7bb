// Core exception handlers, entered through the vector table.
#ifndef STM32G0XX_IT_H
#define STM32G0XX_IT_H

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
}

#endif  // STM32G0XX_IT_H
