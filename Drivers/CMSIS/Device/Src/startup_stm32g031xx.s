/* Start-up code of the STM32G031: the vector table at the start of flash and
 * the reset handler that prepares memory and enters main.
 *
 * Symbols from the linker script: _estack (top of SRAM), _sidata (flash
 * image of the initialised data), _sdata/_edata, _sbss/_ebss (all word
 * aligned), and the bounds of .preinit_array and .init_array. */

  .syntax unified
  .cpu cortex-m0plus
  .thumb

/* ------------------------------------------------------------ reset handler */
  .section .text.Reset_Handler, "ax", %progbits
  .global Reset_Handler
  .type Reset_Handler, %function
  .thumb_func
Reset_Handler:
  /* The core has loaded SP from the table already; set it again so that a
     jump to the reset vector from a debugger also starts on a clean stack. */
  ldr r0, =_estack
  mov sp, r0

  /* Runs before memory initialisation: must not rely on .data or .bss. */
  bl SystemInit

  /* Copy the initialised data from flash to SRAM, one word at a time. */
  ldr r0, =_sdata
  ldr r1, =_edata
  ldr r2, =_sidata
  b .Ldata_test
.Ldata_loop:
  ldr r3, [r2]
  str r3, [r0]
  adds r0, r0, #4
  adds r2, r2, #4
.Ldata_test:
  cmp r0, r1
  bcc .Ldata_loop

  /* Zero the rest of the static storage, one word at a time. */
  ldr r0, =_sbss
  ldr r1, =_ebss
  movs r3, #0
  b .Lbss_test
.Lbss_loop:
  str r3, [r0]
  adds r0, r0, #4
.Lbss_test:
  cmp r0, r1
  bcc .Lbss_loop

  /* Static initialisers: first .preinit_array, then .init_array. The
     pointers live in r4/r5, which the called functions preserve. */
  ldr r4, =__preinit_array_start
  ldr r5, =__preinit_array_end
  b .Lpreinit_test
.Lpreinit_loop:
  ldr r3, [r4]
  blx r3
  adds r4, r4, #4
.Lpreinit_test:
  cmp r4, r5
  bcc .Lpreinit_loop

  ldr r4, =__init_array_start
  ldr r5, =__init_array_end
  b .Linit_test
.Linit_loop:
  ldr r3, [r4]
  blx r3
  adds r4, r4, #4
.Linit_test:
  cmp r4, r5
  bcc .Linit_loop

  bl main
  /* main never returns; should it, stay here. */
.Lafter_main:
  b .Lafter_main
  .pool
  .size Reset_Handler, . - Reset_Handler

/* ------------------------------------------------------------ default handler */
/* Every device interrupt lands here. None is enabled, so reaching it means
   something went wrong: stay until reset. */
  .section .text.Default_Handler, "ax", %progbits
  .global Default_Handler
  .type Default_Handler, %function
  .thumb_func
Default_Handler:
  b Default_Handler
  .size Default_Handler, . - Default_Handler

/* The core exception handlers are defined by the application (stm32g0xx_it);
   until they are, they fall back to the default handler. */
  .weak NMI_Handler
  .thumb_set NMI_Handler, Default_Handler
  .weak HardFault_Handler
  .thumb_set HardFault_Handler, Default_Handler
  .weak SVC_Handler
  .thumb_set SVC_Handler, Default_Handler
  .weak PendSV_Handler
  .thumb_set PendSV_Handler, Default_Handler
  .weak SysTick_Handler
  .thumb_set SysTick_Handler, Default_Handler

/* ------------------------------------------------------------ vector table */
/* 16 core slots and 32 device interrupt slots. Reserved slots hold zero; on
   the G031 the device interrupts 8, 20, 30 and 31 are not connected. */
  .section .isr_vector, "a", %progbits
  .global VectorTable
  .type VectorTable, %object
  .p2align 8   /* VTOR needs 256-byte alignment; flash start has it anyway */
VectorTable:
  .word _estack             /*  0 initial stack pointer */
  .word Reset_Handler       /*  1 reset */
  .word NMI_Handler         /*  2 NMI */
  .word HardFault_Handler   /*  3 hard fault */
  .rept 7
  .word 0                   /*  4-10 reserved */
  .endr
  .word SVC_Handler         /* 11 SVCall */
  .word 0                   /* 12 reserved */
  .word 0                   /* 13 reserved */
  .word PendSV_Handler      /* 14 PendSV */
  .word SysTick_Handler     /* 15 SysTick */

  .rept 8
  .word Default_Handler     /* IRQ 0-7: WWDG, PVD, RTC_TAMP, FLASH, RCC, EXTI0_1, EXTI2_3, EXTI4_15 */
  .endr
  .word 0                   /* IRQ 8 reserved */
  .rept 11
  .word Default_Handler     /* IRQ 9-19: DMA1 ch1, ch2_3, ch4_5/DMAMUX, ADC1, TIM1 x2, TIM2, TIM3, LPTIM1, LPTIM2, TIM14 */
  .endr
  .word 0                   /* IRQ 20 reserved */
  .rept 9
  .word Default_Handler     /* IRQ 21-29: TIM16, TIM17, I2C1, I2C2, SPI1, SPI2, USART1, USART2, LPUART1 */
  .endr
  .word 0                   /* IRQ 30 reserved */
  .word 0                   /* IRQ 31 reserved */

  .if (. - VectorTable) != (48 * 4)
  .error "vector table must hold 16 + 32 entries"
  .endif
  .size VectorTable, . - VectorTable
