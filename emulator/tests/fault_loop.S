/* A fault loop: the thread stores to flash for ever, and the HardFault
 * handler skips the faulting store and returns (docs/emulator.md, Bounds). */
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .text
  .word 0x20002000
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler

  .thumb_func
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr r1, =0x08000100
1:
  movs r0, #1
  str r0, [r1]
  adds r0, r0, #1
  b 1b
  .size Reset_Handler, .-Reset_Handler

  .thumb_func
  .global HardFault_Handler
  .type HardFault_Handler, %function
HardFault_Handler:
  ldr r0, [sp, #24]
  adds r0, r0, #2
  str r0, [sp, #24]
  bx lr
  .size HardFault_Handler, .-HardFault_Handler

  .thumb_func
  .global NMI_Handler
  .type NMI_Handler, %function
NMI_Handler:
  b NMI_Handler
  .size NMI_Handler, .-NMI_Handler
  .pool
