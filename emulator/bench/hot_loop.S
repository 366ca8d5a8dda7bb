/* The CPU engine's own pace, for tavrel-bench: a loop with the mix of the
 * code the firmware runs on a held-button sweep (a call and its return, a
 * stack frame pushed and popped, loads from SRAM, arithmetic, a conditional
 * branch): 16 instructions (17 halfwords) in four basic blocks, with two
 * words stored and four loaded. Per 100 halfwords that is 12 words stored,
 * 24 loaded and 24 blocks; the sweep's executed code has 11, 20 and 20
 * (1.10 million stored words, 2.0 million loaded, 2.0 million blocks over
 * 9.9 million halfwords, counted with engine hooks on SRAM). The bench
 * sets r7 to the number of passes, r6 to an SRAM word and r5 to a mask,
 * starts at `hot_loop` and stops at `hot_loop_done`. */
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .text
  .global Reset_Handler
  .thumb_func
Reset_Handler:
  .global hot_loop
  .thumb_func
hot_loop:
  bl    work
  subs  r7, #1
  bne   hot_loop
  .global hot_loop_done
  .thumb_func
hot_loop_done:
  b     hot_loop_done

  .thumb_func
work:
  push  {r4, lr}
  ldr   r4, [r6]
  adds  r4, #3
  lsls  r3, r4, #2
  eors  r3, r4
  cmp   r3, #0
  beq   1f
  ldr   r2, [r6, #4]
  adds  r2, r2, r3
  ands  r2, r5
  mov   r0, r2
  orrs  r0, r4
1:
  pop   {r4, pc}
