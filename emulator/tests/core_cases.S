/* Small programs for the emulated core, one per test case; the test writes
 * the case number to SRAM word 0 before the first instruction runs.
 * Results go to SRAM from 0x20000010, the SysTick handler's view of its
 * stack frame to 0x20000080. */
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .equ SEL, 0x20000000
  .equ COUNT, 0x20000004
  .equ NEXT, 0x20000008
  .equ RES, 0x20000010
  .equ FRAME, 0x20000080
  .equ SYST_CSR, 0xE000E010
  .equ SYST_RVR, 0xE000E014
  .equ SYST_CVR, 0xE000E018
  .equ NVIC_ISER, 0xE000E100
  .equ NVIC_ISPR, 0xE000E200
  .equ SCB_ICSR, 0xE000ED04
  .equ SCB_SHPR3, 0xE000ED20
  .equ SCB_AIRCR, 0xE000ED0C
  .equ RCC_IOPENR, 0x40021034
  .equ GPIOC_MODER, 0x50000800
  .equ GPIOC_PUPDR, 0x5000080C
  .equ GPIOC_IDR, 0x50000810

  .text
VectorTable:
  .word 0x20002000
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler
  .word 0, 0, 0, 0, 0, 0, 0
  .word SVC_Handler
  .word 0, 0
  .word PendSV_Handler
  .word SysTick_Handler
  .rept 32
  .word Default_Handler
  .endr

  .align 2
cases:
  .word case_frame, case_primask, case_flash_write, case_unaligned, case_udf
  .word case_unmapped, case_svc, case_hang, case_default, case_nmi
  .word case_sysreset, case_counting, case_same_store, case_store_undone
  .word case_fault_loop, case_reset_storm, case_precise_store, case_call_below
  .word case_tick_spin, case_read_stretched, case_button_count, case_button_wait

  .thumb_func
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr r0, =SEL
  ldr r0, [r0]
  lsls r0, r0, #2
  ldr r1, =cases
  ldr r1, [r1, r0]
  bx r1
  .size Reset_Handler, .-Reset_Handler

/* SysTick every `r0 + 1` cycles at priority 0. Clobbers r4, r5. */
  .thumb_func
start_systick:
  ldr r4, =SCB_SHPR3
  movs r5, #0
  str r5, [r4]
  ldr r4, =SYST_RVR
  str r0, [r4]
  ldr r4, =SYST_CVR
  str r5, [r4]
  ldr r4, =SYST_CSR
  movs r5, #7
  str r5, [r4]
  bx lr

/* 0: an interrupt between two flag-preserving instructions, with SP 4 bytes
   off 8-byte alignment; every register and flag must come back. */
  .thumb_func
case_frame:
  ldr r6, =NEXT
  ldr r7, =frame_loop
  str r7, [r6]
  ldr r0, =0x20001FFC
  mov sp, r0
  movs r0, #199
  bl start_systick
  ldr r0, =0x11111111
  ldr r1, =0x22222222
  ldr r2, =0x33333333
  ldr r3, =0x44444444
  ldr r4, =0x55555555
  mov r12, r4
  ldr r4, =0x0800ABCD
  mov lr, r4
  ldr r4, =0xB0000000     /* N, C, V set; Z clear */
  msr APSR_nzcvq, r4
  .thumb_func
frame_loop:
  ldr r7, [r6]
  bx r7
  .thumb_func
frame_after:
  ldr r7, =RES
  str r0, [r7, #0]
  str r1, [r7, #4]
  str r2, [r7, #8]
  str r3, [r7, #12]
  mov r4, r12
  str r4, [r7, #16]
  mov r4, sp
  str r4, [r7, #20]
  mrs r4, APSR
  str r4, [r7, #24]
  mov r4, lr
  str r4, [r7, #28]
1:
  b 1b

/* 1: a SysTick pending while PRIMASK is set waits for CPSIE. */
  .thumb_func
case_primask:
  cpsid i
  movs r0, #99
  bl start_systick
  ldr r4, =2000
1:
  subs r4, r4, #1
  bne 1b
  ldr r0, =COUNT
  ldr r7, =RES
  ldr r1, [r0]
  str r1, [r7, #0]
  mrs r1, PRIMASK
  str r1, [r7, #4]
  cpsie i
  ldr r4, =2000
2:
  subs r4, r4, #1
  bne 2b
  ldr r1, [r0]
  str r1, [r7, #8]
3:
  b 3b

/* 2-5: faults the chip takes as a hard fault. */
  .thumb_func
case_flash_write:
  ldr r1, =0x08000100
  str r0, [r1]
  b .
  .thumb_func
case_unaligned:
  ldr r1, =0x20000001
  ldr r0, [r1]
  b .
  .thumb_func
case_udf:
  udf #0
  b .
  .thumb_func
case_unmapped:
  ldr r1, =0x30000000
  ldr r0, [r1]
  b .

/* 6: a supervisor call returns to the next instruction. */
  .thumb_func
case_svc:
  svc #1
  ldr r7, =RES
  movs r0, #0xA5
  str r0, [r7]
  b .

/* 11: a loop that counts its passes in SRAM: its registers come back the
   same every pass, SRAM does not, so it is no idle loop. */
  .thumb_func
case_counting:
  ldr r0, =COUNT
1:
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  movs r1, #0
  b 1b

/* 12: a loop that stores the same value every pass: idle, nothing to
   wake it. */
  .thumb_func
case_same_store:
  ldr r0, =COUNT
  movs r1, #7
1:
  str r1, [r0]
  b 1b

/* 13: a loop that changes an SRAM word and puts it back within the pass:
   SRAM is as it was at every pass, so it is idle too. */
  .thumb_func
case_store_undone:
  ldr r0, =COUNT
1:
  ldr r1, [r0]
  adds r2, r1, #1
  str r2, [r0]
  str r1, [r0]
  b 1b

/* 7: nothing left that could wake the core. */
  .thumb_func
case_hang:
  b .

/* 8: a device interrupt nobody handles. */
  .thumb_func
case_default:
  ldr r0, =NVIC_ISER
  movs r1, #32
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]
  b .

/* 10: the firmware resets the system through AIRCR (key 0x05FA, SYSRESETREQ)
   once; SRAM keeps the count of starts across the reset, and the second
   start spins with nothing pending. */
  .thumb_func
case_sysreset:
  ldr r0, =RES
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  cmp r1, #1
  bne 1f
  ldr r0, =SCB_AIRCR
  ldr r1, =0x05FA0004
  str r1, [r0]
  dsb
1:
  b .

/* 14: a fault loop: a store to flash, again and again, each one skipped by
   HardFault, which returns. */
  .thumb_func
case_fault_loop:
  ldr r1, =0x08000100
1:
  movs r0, #1
  str r0, [r1]
  b 1b

/* 15: a reset storm: every start resets the system at once. */
  .thumb_func
case_reset_storm:
  ldr r0, =SCB_AIRCR
  ldr r1, =0x05FA0004
  str r1, [r0]
  dsb
  b .

/* 16: a store to flash in the middle of a block, after instructions that
   have run and before ones that have not; HardFault skips it and returns. */
  .thumb_func
case_precise_store:
  ldr r1, =0x08000100
  ldr r7, =RES
  movs r2, #0x21
  movs r3, #0x32
  .global precise_store
precise_store:
  str r2, [r1]
  movs r2, #0x43
  str r2, [r7]
  b .

/* 17: a wait whose pass calls a function placed below it, from two call
   sites: entering the function is no loop point (with its two return
   addresses it never repeats), the wait's own back edge is, and the wait
   repeats: idle, nothing to wake it. */
  .thumb_func
read_count:
  ldr r1, [r0]
  bx lr

  .thumb_func
case_call_below:
  ldr r0, =COUNT
  .global call_below_loop
call_below_loop:
  bl read_count
  bl read_count
  cmp r1, #1
  bne call_below_loop
  b .

/* 18: a one-cycle spin with SysTick every 100 cycles (the handler counts
   in COUNT): an idle skip of the spin lands on the cycle each tick is due. */
  .thumb_func
case_tick_spin:
  movs r0, #99
  bl start_systick
  b .

/* 19: a read of two bytes from the chip on I2C2 that the core takes its
   time over: both bytes arrive before it reads the first, so the master
   stretches SCL before the second byte's acknowledge until RXDR is read.
   Then it polls ISR until STOPF and reads the second byte. RES: the two
   bytes, RES+8: ISR at the end. */
  .equ RCC_APBENR1, 0x4002103C
  .equ I2C2_CR1, 0x40005800
  .equ I2C2_CR2, 0x40005804
  .equ I2C2_TIMINGR, 0x40005810
  .equ I2C2_ISR, 0x40005818
  .equ I2C2_RXDR, 0x40005824
  .thumb_func
case_read_stretched:
  ldr r0, =RCC_APBENR1
  ldr r1, =(1 << 22)
  str r1, [r0]
  ldr r1, [r0]
  ldr r0, =I2C2_TIMINGR
  ldr r1, =0x00303D5B
  str r1, [r0]
  ldr r0, =I2C2_CR1
  movs r1, #1
  str r1, [r0]
  ldr r0, =I2C2_CR2
  ldr r1, =((1 << 25) | (2 << 16) | (1 << 13) | (1 << 10) | (0x60 << 1))
  str r1, [r0]
  ldr r2, =4000
1:
  subs r2, r2, #1
  bne 1b
  ldr r3, =RES
  ldr r0, =I2C2_RXDR
  ldr r1, [r0]
  str r1, [r3]
  ldr r0, =I2C2_ISR
2:
  ldr r1, [r0]
  lsls r2, r1, #26
  bpl 2b
  str r1, [r3, #8]
  ldr r0, =I2C2_RXDR
  ldr r1, [r0]
  str r1, [r3, #4]
  b .

/* 20 and 21: wait for the button (PC14 high: an input, pulled down) with
   SysTick off; the loop's head is entered from inside the block before
   it, which falls into it, and its back edge is a block of its own.
   21 only reads IDR: its first pass repeats. 20 also counts its passes in
   r2, which each pass reads before it writes it, so no pass repeats the
   one before. At the press the count goes to RES. */
  .thumb_func
case_button_count:
  movs r3, #1
  b 1f
  .thumb_func
case_button_wait:
  movs r3, #0
1:
  ldr r0, =RCC_IOPENR
  movs r1, #4
  str r1, [r0]
  ldr r0, =GPIOC_MODER
  ldr r1, =0xCFFFFFFF
  str r1, [r0]
  ldr r0, =GPIOC_PUPDR
  ldr r1, =(2 << 28)
  str r1, [r0]
  b 2f
2:
  ldr r0, =GPIOC_IDR
  movs r2, #0
  ldr r4, =(1 << 14)
  cmp r3, #0
  bne button_count
  .global button_idle
button_idle:
  movs r5, #0
  .global button_idle_loop
button_idle_loop:
  ldr r1, [r0]
  tst r1, r4
  bne button_pressed
  b button_idle_loop
button_count:
  movs r5, #0
  .global button_count_loop
button_count_loop:
  adds r2, r2, r3
  ldr r1, [r0]
  tst r1, r4
  bne button_pressed
  b button_count_loop
  .global button_pressed
button_pressed:
  ldr r0, =RES
  str r2, [r0]
  b .

/* 9: NMI pended through ICSR. */
  .thumb_func
case_nmi:
  ldr r0, =SCB_ICSR
  movs r1, #1
  lsls r1, r1, #31
  str r1, [r0]
  b .

  .thumb_func
  .global SysTick_Handler
  .type SysTick_Handler, %function
SysTick_Handler:
  ldr r0, =COUNT
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  ldr r1, =SEL
  ldr r1, [r1]
  cmp r1, #0
  bne 1f
  /* Case 0: record the frame, stop the timer, let the thread finish. */
  ldr r0, =FRAME
  mov r1, sp
  str r1, [r0, #0]
  mov r1, lr
  str r1, [r0, #4]
  mov r2, sp
  movs r3, #0
2:
  ldr r1, [r2, r3]
  adds r3, r3, #8
  str r1, [r0, r3]
  subs r3, r3, #4
  cmp r3, #36
  bne 2b
  ldr r1, =SYST_CSR
  movs r2, #0
  str r2, [r1]
  ldr r1, =NEXT
  ldr r2, =frame_after
  str r2, [r1]
1:
  bx lr
  .size SysTick_Handler, .-SysTick_Handler

  .thumb_func
  .global SVC_Handler
  .type SVC_Handler, %function
SVC_Handler:
  ldr r0, =COUNT
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  bx lr
  .size SVC_Handler, .-SVC_Handler

  .thumb_func
  .global PendSV_Handler
  .type PendSV_Handler, %function
PendSV_Handler:
  bx lr
  .size PendSV_Handler, .-PendSV_Handler

  .thumb_func
  .global NMI_Handler
  .type NMI_Handler, %function
NMI_Handler:
  b NMI_Handler
  .size NMI_Handler, .-NMI_Handler

  .thumb_func
  .global HardFault_Handler
  .type HardFault_Handler, %function
HardFault_Handler:
  ldr r0, =SEL
  ldr r0, [r0]
  cmp r0, #14
  beq 1f
  cmp r0, #16
  beq 2f
  b HardFault_Handler
2:
  /* Case 16: record the stacked return address, then skip as case 14. */
  ldr r0, [sp, #24]
  ldr r1, =RES
  str r0, [r1, #4]
1:
  /* Skip the faulting 16-bit instruction. */
  ldr r0, [sp, #24]
  adds r0, r0, #2
  str r0, [sp, #24]
  bx lr
  .size HardFault_Handler, .-HardFault_Handler

  .thumb_func
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
  b Default_Handler
  .size Default_Handler, .-Default_Handler
  .pool
