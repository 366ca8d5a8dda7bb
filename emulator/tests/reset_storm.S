/* A firmware that resets the system at once: the first block after every
 * reset asks for SYSRESETREQ (key 0x05FA). */
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .text
  .word 0x20002000
  .word Reset_Handler

  .thumb_func
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]
  dsb
  b .
  .size Reset_Handler, .-Reset_Handler
  .pool
