/* Double-precision subtraction for the run-time library: a - b is computed
 * as a + (-b) by the library's own addition. IEEE 754 defines subtraction
 * that way, so every result (signed zeros and infinities included) is the
 * one the library's separate subtraction routine gives, and its 1.8 KiB of
 * flash are not needed.
 *
 * Arguments as the Arm run-time ABI passes them on a soft-float core:
 * a in r0 (low word) and r1 (high word), b in r2/r3; result in r0/r1. */

  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .section .text.__aeabi_dsub, "ax", %progbits
  .global __aeabi_dsub
  .type __aeabi_dsub, %function
  .thumb_func
__aeabi_dsub:
  push {r4, lr}
  movs r4, #1
  lsls r4, r4, #31      /* the sign bit of b's high word */
  eors r3, r4
  bl __aeabi_dadd
  pop {r4, pc}
  .size __aeabi_dsub, . - __aeabi_dsub
