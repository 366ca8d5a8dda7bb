/* Instruction and exception programs run on two engines: the emulated board
 * and a peer nobody here wrote (qemu-system-arm's Cortex-M0 machine). Both
 * boot this one image linked at 0 (the board's flash alias, the peer's
 * flash), with 0x20000000.. as SRAM; the test writes the case number to
 * SRAM word 0 and zeroes the rest of the board's 8 KiB first (the peer's
 * SRAM starts zeroed). Every case ends by branching to `finish`, which
 * stores the core registers at FINAL; the board stops at `done`, the peer
 * goes on to print the 8 KiB as hex through semihosting and exit. The test
 * compares the 8 KiB word for word. Assembled with EVEN_RESET, the reset
 * vector lacks the Thumb bit.
 *
 * Only what the architecture defines is compared: no cycle counts, no
 * SysTick counting (pended through ICSR instead), no vendor peripherals,
 * no VTOR (a Cortex-M0 has none), no flash writes (the peer's flash ignores
 * them instead of faulting: which bus faults is the machine's choice). */
  .syntax unified
  .cpu cortex-m0
  .thumb

  .equ SEL, 0x20000000
  .equ LOGP, 0x20000004       /* next free word of the exception log */
  .equ HF_ACT, 0x20000008     /* HardFault: 0 finish, 1 skip a halfword and return */
  .equ SVC_ACT, 0x2000000C    /* SVCall: 0 return, 1 unaligned load, 2 pend SysTick, 3 svc */
  .equ PSV_ACT, 0x20000010    /* PendSV: 0 return, 1 unaligned load, 2 pend SysTick, 3 svc */
  .equ STK_ACT, 0x20000014    /* SysTick: as SVC_ACT, or 4 pend PendSV */
  .equ COUNT, 0x20000018      /* exceptions taken */
  .equ RES, 0x20000100        /* the case's own results */
  .equ LOG, 0x20001000        /* the exception log: 12 words per entry */
  .equ LOGEND, 0x20001E00
  .equ FINAL, 0x20001F00      /* registers at the end */
  .equ OUTBUF, 0x20003000     /* the peer's print buffer, outside the compared 8 KiB */

  .equ ICSR, 0xE000ED04
  .equ SCR, 0xE000ED10
  .equ SHPR2, 0xE000ED1C
  .equ SHPR3, 0xE000ED20
  .equ NVIC_ISER, 0xE000E100
  .equ NVIC_ICER, 0xE000E180
  .equ NVIC_ISPR, 0xE000E200
  .equ NVIC_IPR0, 0xE000E400
  .equ PENDSVSET, 0x10000000
  .equ PENDSTSET, 0x04000000

  .text
vectors:
  .word 0x20002000
  .ifdef EVEN_RESET
  .word reset - 1             /* no Thumb bit: HardFault on the first instruction */
  .else
  .word reset
  .endif
  .word nmi_handler
  .word hardfault_handler
  .word 0, 0, 0, 0, 0, 0, 0
  .word svc_handler
  .word 0, 0
  .word pendsv_handler
  .word systick_handler
  .word irq0_handler
  .word irq1_handler
  .rept 30
  .word irq_other
  .endr

  .align 2
cases:
  .word case_add, case_logic, case_shift, case_extend, case_loadstore
  .word case_multiple, case_branch, case_sysregs, case_frame_aligned
  .word case_frame_padded, case_priorities, case_preemption, case_svc
  .word case_precise_faults, case_fault_in_handler, case_lockup, case_sleep
  .word case_svc_escalates, case_invalid_state
  .equ CASE_COUNT, (.-cases)/4

  .thumb_func
  .global reset
reset:
  ldr r0, =LOGP
  ldr r1, =LOG
  str r1, [r0]
  ldr r0, =SEL
  ldr r0, [r0]
  cmp r0, #CASE_COUNT
  bhs 1f
  lsls r0, r0, #2
  ldr r1, =cases
  ldr r1, [r1, r0]
  bx r1
1:
  bl finish_far

/* ------------------------------------------------------------------ */
/* Data processing: each step loads its operands and the flags it starts
 * with, runs one instruction and stores the result and APSR at r7. */

  .macro STEP a, b, flags, insn:vararg
  ldr r0, =\a
  ldr r1, =\b
  ldr r2, =\flags
  msr APSR_nzcvq, r2
  \insn
  mrs r2, APSR
  stmia r7!, {r0, r1, r2}
  .endm

  /* One instruction over a table of operand pairs, with every flag clear
   * and with every flag set (the carry in, and what a flag-keeping
   * instruction must keep). */
  .macro OVER insn:vararg
  .irp f, 0x00000000, 0xF0000000
  STEP 0x00000000, 0x00000000, \f, \insn
  STEP 0x00000001, 0xFFFFFFFF, \f, \insn
  STEP 0x7FFFFFFF, 0x00000001, \f, \insn
  STEP 0x80000000, 0x80000000, \f, \insn
  STEP 0x80000000, 0x00000001, \f, \insn
  STEP 0xFFFFFFFF, 0xFFFFFFFF, \f, \insn
  STEP 0x12345678, 0x9ABCDEF0, \f, \insn
  STEP 0x00000021, 0x000000FF, \f, \insn
  .endr
  b 8f
  .ltorg
8:
  .endm

  .thumb_func
case_add:
  ldr r7, =RES
  OVER adds r0, r0, r1
  OVER adds r0, r0, #7
  OVER adds r0, #200
  OVER subs r0, r0, r1
  OVER subs r0, r0, #5
  OVER subs r0, #255
  OVER adcs r0, r1
  OVER sbcs r0, r1
  OVER rsbs r0, r1, #0
  OVER cmp r0, r1
  OVER cmp r0, #33
  OVER cmn r0, r1
  OVER add r0, r1
  bl finish_far
  .ltorg

  .thumb_func
case_logic:
  ldr r7, =RES
  OVER ands r0, r1
  OVER orrs r0, r1
  OVER eors r0, r1
  OVER bics r0, r1
  OVER mvns r0, r1
  OVER tst r0, r1
  OVER movs r0, r1
  OVER movs r0, #0
  OVER movs r0, #128
  OVER mov r0, r1
  OVER muls r0, r1, r0
  bl finish_far
  .ltorg

  .thumb_func
case_shift:
  ldr r7, =RES
  OVER lsls r0, r0, #1
  OVER lsls r0, r0, #31
  OVER lsrs r0, r0, #1
  OVER lsrs r0, r0, #32
  OVER asrs r0, r0, #7
  OVER asrs r0, r0, #32
  .irp n, 0, 1, 31, 32, 33, 255, 256, 0x80000001
  STEP 0x80000001, \n, 0x00000000, lsls r0, r1
  STEP 0xC0000003, \n, 0xF0000000, lsls r0, r1
  STEP 0x80000001, \n, 0x00000000, lsrs r0, r1
  STEP 0xC0000003, \n, 0xF0000000, lsrs r0, r1
  STEP 0x80000001, \n, 0x00000000, asrs r0, r1
  STEP 0x40000003, \n, 0xF0000000, asrs r0, r1
  STEP 0x80000001, \n, 0x00000000, rors r0, r1
  STEP 0x40000003, \n, 0xF0000000, rors r0, r1
  b 8f
  .ltorg
8:
  .endr
  bl finish_far
  .ltorg

  .thumb_func
case_extend:
  ldr r7, =RES
  OVER sxtb r0, r1
  OVER sxth r0, r1
  OVER uxtb r0, r1
  OVER uxth r0, r1
  OVER rev r0, r1
  OVER rev16 r0, r1
  OVER revsh r0, r1
  bl finish_far
  .ltorg

/* ------------------------------------------------------------------ */
/* Loads and stores of every width and addressing form. */
  .thumb_func
case_loadstore:
  ldr r7, =RES
  ldr r6, =0x20000800         /* a scratch block, its words set first */
  ldr r0, =0x8081F2F3
  str r0, [r6]
  ldr r0, =0x01027F80
  str r0, [r6, #4]
  movs r5, #6
  ldr r0, [r6]
  ldr r1, [r6, #4]
  ldrb r2, [r6, #1]
  ldrb r3, [r6, r5]
  ldrh r4, [r6, #2]
  stmia r7!, {r0-r4}
  ldrh r0, [r6, r5]
  ldrsb r1, [r6, r5]
  movs r5, #3
  ldrsb r2, [r6, r5]
  movs r5, #2
  ldrsh r3, [r6, r5]
  movs r5, #4
  ldrsh r4, [r6, r5]
  stmia r7!, {r0-r4}
  ldr r0, [r6, r5]
  ldr r1, lit_word
  adr r2, lit_word
  subs r2, r2, r6             /* position of the literal against the block */
  add r3, sp, #8
  ldr r4, =0x55AA33CC
  stmia r7!, {r0-r4}
  ldr r0, =0xA1B2C3D4
  strb r0, [r6, #8]
  strh r0, [r6, #10]
  movs r5, #13
  strb r0, [r6, r5]
  movs r5, #14
  strh r0, [r6, r5]
  movs r5, #16
  str r0, [r6, r5]
  str r0, [r6, #20]
  sub sp, #16
  str r0, [sp, #4]
  ldr r1, [sp, #4]
  add sp, #16
  stmia r7!, {r1}
  ldr r0, lit_word
  mov r8, r0
  bl finish_far
  .ltorg
  .align 2
lit_word:
  .word 0xCAFEF00D

/* Multiple loads and stores, the stack, and returns through pop {pc}. */
  .thumb_func
case_multiple:
  ldr r7, =RES
  ldr r6, =0x20000800
  movs r0, #1
  movs r1, #2
  movs r2, #3
  movs r3, #4
  mov r5, r6
  stmia r5!, {r0-r3}
  mov r4, r6
  ldmia r4!, {r0, r2}
  stmia r7!, {r0, r2, r4, r5}
  mov r4, r6
  ldmia r4, {r1, r4}          /* base in the list: no writeback */
  stmia r7!, {r1, r4}
  ldr r0, =0x11111111
  ldr r1, =0x22222222
  push {r0, r1}
  mov r2, sp
  pop {r3}
  mov r4, sp
  pop {r5}
  stmia r7!, {r2-r5}
  bl multiple_sub
  stmia r7!, {r0}
  ldr r0, =multiple_arm_target
  movs r1, #0
  push {r0}
  pop {r1}
  mov r12, r1
  mov r2, sp
  stmia r7!, {r2}
  bl finish_far
  .ltorg
  .thumb_func
multiple_sub:
  push {r4, lr}
  movs r0, #0x42
  movs r4, #9
  pop {r4, pc}
  .thumb_func
multiple_arm_target:
  bx lr

/* ------------------------------------------------------------------ */
/* Branches: every condition in every NZCV state, as a bit mask per state;
 * then bl, blx, bx and add pc. */
  .macro COND c, bit
  b\c 1f
  b 2f
1:
  adds r1, r1, r5
2:
  lsls r5, r5, #1
  .endm

  .thumb_func
case_branch:
  ldr r7, =RES
  movs r6, #0
3:
  lsls r0, r6, #28
  movs r1, #0
  movs r5, #1
  msr APSR_nzcvq, r0
  COND eq
  COND ne
  COND cs
  COND cc
  COND mi
  COND pl
  COND vs
  COND vc
  COND hi
  COND ls
  COND ge
  COND lt
  COND gt
  COND le
  stmia r7!, {r1}
  adds r6, r6, #1
  cmp r6, #16
  bne 3b
  bl branch_sub
  mov r0, lr
  ldr r1, =branch_sub
  blx r1
  mov r1, lr
  adr r2, 4f
  adds r2, r2, #1
  bx r2
  movs r0, #0xEE              /* skipped */
  .align 2
4:
  movs r3, #2
  add pc, r3                  /* pc reads 4 ahead: lands on the second mov */
  movs r4, #0xE1
  movs r4, #0xE2
  movs r4, #0xE3
  stmia r7!, {r0-r4}
  bl finish_far
  .ltorg
  .thumb_func
branch_sub:
  bx lr

/* ------------------------------------------------------------------ */
/* Special registers, PRIMASK and the hints that do not wait. */
  .thumb_func
case_sysregs:
  ldr r7, =RES
  mrs r0, IPSR
  mrs r1, PRIMASK
  mrs r2, CONTROL
  cpsid i
  mrs r3, PRIMASK
  cpsie i
  mrs r4, PRIMASK
  stmia r7!, {r0-r4}
  movs r0, #1
  msr PRIMASK, r0
  mrs r1, PRIMASK
  movs r0, #0
  msr PRIMASK, r0
  mrs r2, PRIMASK
  ldr r0, =0x90000000
  msr APSR_nzcvq, r0
  mrs r3, APSR
  mrs r4, XPSR
  mrs r5, EPSR
  stmia r7!, {r1-r5}
  mov r0, sp
  mrs r1, MSP
  nop
  yield
  sev
  wfe                         /* the event from sev: no wait */
  dsb
  dmb
  isb
  mov r2, sp
  stmia r7!, {r0-r2}
  bl finish_far
  .ltorg

/* ------------------------------------------------------------------ */
/* The exception frame: PendSV pended with every register distinct and
 * the flags set, taken at the next instruction; SP 8-byte aligned, then 4
 * off (the frame below a pad word, stacked xPSR bit 9). The log holds the
 * handler's view of the frame; finish holds the thread's registers after
 * the return. */
  .macro PEND_WITH_DISTINCT_REGISTERS
  ldr r0, =0x20000F00
  ldr r1, =0x0000A1A1
  mov r8, r1
  ldr r1, =0x0000B2B2
  mov r9, r1
  ldr r1, =0x0000C3C3
  mov r10, r1
  ldr r1, =0x0000D4D4
  mov r11, r1
  ldr r1, =0x0000E5E5
  mov r12, r1
  ldr r1, =0x0001F6F6
  mov lr, r1
  ldr r0, =ICSR
  ldr r1, =PENDSVSET
  ldr r2, =0x30000000         /* C, V set */
  msr APSR_nzcvq, r2
  movs r2, #0x22
  movs r3, #0x33
  movs r4, #0x44
  movs r5, #0x55
  movs r6, #0x66
  movs r7, #0x77
  str r1, [r0]
  dsb
  isb
  movs r0, #0x10
  movs r1, #0x11
  .endm

  .thumb_func
case_frame_aligned:
  ldr r0, =0x20000F00
  mov sp, r0
  PEND_WITH_DISTINCT_REGISTERS
  bl finish_far
  .ltorg

  .thumb_func
case_frame_padded:
  ldr r0, =0x20000EFC
  mov sp, r0
  PEND_WITH_DISTINCT_REGISTERS
  bl finish_far
  .ltorg

/* ------------------------------------------------------------------ */
/* Priorities: with PRIMASK set, PendSV (0xC0), SysTick (0x40), IRQ0 and
 * IRQ1 (both 0x80) are pended; CPSIE lets them in by priority, equal
 * priorities by number, each tail-chained or taken in turn. */
  .thumb_func
case_priorities:
  cpsid i
  ldr r0, =SHPR3
  ldr r1, =0x40C00000
  str r1, [r0]
  ldr r0, =NVIC_IPR0
  ldr r1, =0x00008080
  str r1, [r0]
  ldr r0, =NVIC_ISER
  movs r1, #3
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =(PENDSVSET | PENDSTSET)
  str r1, [r0]
  ldr r0, =ICSR
  ldr r2, [r0]
  ldr r7, =RES
  ldr r3, =0x14000000         /* ICSR PENDSVSET, PENDSTSET */
  ands r2, r3
  str r2, [r7]
  cpsie i
  isb
  ldr r0, =NVIC_ISPR
  ldr r1, [r0]
  str r1, [r7, #4]
  bl finish_far
  .ltorg

/* Preemption: PendSV at the lowest priority pends SysTick (highest), which
 * preempts it at once (EXC_RETURN to handler mode); SysTick pends nothing. */
  .thumb_func
case_preemption:
  ldr r0, =SHPR3
  ldr r1, =0x00C00000
  str r1, [r0]
  ldr r0, =PSV_ACT
  movs r1, #2
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =PENDSVSET
  str r1, [r0]
  dsb
  isb
  /* SysTick pends PendSV from inside: taken after SysTick returns. */
  ldr r0, =PSV_ACT
  movs r1, #0
  str r1, [r0]
  ldr r0, =STK_ACT
  movs r1, #4
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =PENDSTSET
  str r1, [r0]
  dsb
  isb
  bl finish_far
  .ltorg

/* SVC from thread mode returns to the next instruction; from PendSV
 * (priority 0xC0) with SVCall at 0x80 it preempts. */
  .thumb_func
case_svc:
  ldr r0, =SHPR2
  ldr r1, =0x80000000
  str r1, [r0]
  ldr r0, =SHPR3
  ldr r1, =0x00C00000
  str r1, [r0]
  movs r0, #0x5A
  svc #17
  movs r6, #0x6B
  ldr r0, =PSV_ACT
  movs r1, #3
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =PENDSVSET
  str r1, [r0]
  dsb
  isb
  bl finish_far
  .ltorg

/* SVC where it cannot be taken (inside SysTick at a higher priority than
 * SVCall) escalates to HardFault, which skips it. */
  .thumb_func
case_svc_escalates:
  ldr r0, =SHPR2
  ldr r1, =0xC0000000
  str r1, [r0]
  ldr r0, =SHPR3
  ldr r1, =0x00000000
  str r1, [r0]
  ldr r0, =HF_ACT
  movs r1, #1
  str r1, [r0]
  ldr r0, =STK_ACT
  movs r1, #3
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =PENDSTSET
  str r1, [r0]
  dsb
  isb
  bl finish_far
  .ltorg

/* ------------------------------------------------------------------ */
/* Faults in the middle of a block: the stacked return address is the
 * faulting instruction, which HardFault skips. Each fault comes after
 * instructions whose effects must stay done and before ones that must not
 * have run yet. */
  .thumb_func
case_precise_faults:
  ldr r0, =HF_ACT
  movs r1, #1
  str r1, [r0]
  ldr r7, =RES
  ldr r3, =0x30000000         /* nothing there */
  ldr r2, =0x20000801         /* not word aligned */
  movs r0, #1
  movs r1, #2
  ldr r4, [r3]                /* bus fault: skipped */
  movs r0, #3
  str r0, [r7, #0]
  movs r1, #4
  str r1, [r2]                /* unaligned store: skipped */
  movs r1, #5
  str r1, [r7, #4]
  ldrh r5, [r2]               /* unaligned halfword: skipped */
  movs r0, #6
  str r0, [r7, #8]
  udf #3                      /* undefined: skipped */
  movs r0, #7
  str r0, [r7, #12]
  bkpt #1                     /* no debugger: skipped */
  movs r0, #8
  str r0, [r7, #16]
  bl finish_far
  .ltorg

/* A branch to an address without the Thumb bit: HardFault on the target
 * (EPSR.T clear in the stacked xPSR); HardFault resumes at the next case
 * step with T set again. */
  .thumb_func
case_invalid_state:
  ldr r0, =HF_ACT
  movs r1, #3
  str r1, [r0]
  movs r4, #0x44
  ldr r0, =invalid_state_target
  subs r0, r0, #1             /* the Thumb bit cleared */
  bx r0
  .thumb_func
invalid_state_target:
  movs r4, #0x55              /* not run: the fault is taken here */
  .thumb_func
  .global invalid_state_resume
invalid_state_resume:
  movs r5, #0x66
  bl finish_far
  .ltorg

/* A fault inside PendSV: HardFault preempts it (stacked IPSR 14), skips
 * the load and returns into PendSV, which returns to thread mode. */
  .thumb_func
case_fault_in_handler:
  ldr r0, =HF_ACT
  movs r1, #1
  str r1, [r0]
  ldr r0, =PSV_ACT
  movs r1, #1
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =PENDSVSET
  str r1, [r0]
  dsb
  isb
  bl finish_far
  .ltorg

/* A fault inside HardFault: lockup. The peer stops with its register
 * dump; the test compares that with the board's registers. */
  .thumb_func
case_lockup:
  ldr r0, =HF_ACT
  movs r1, #2
  str r1, [r0]
  movs r4, #0x44
  ldr r3, =0x30000000
  ldr r0, [r3]
  bl finish_far
  .ltorg

/* WFI with an enabled interrupt pending and PRIMASK set: wakes without
 * taking it; SEV then WFE: no wait; CPSIE takes the interrupt. (A WFE with
 * nothing to wake it is the peer's NOP, so it is not a case here.) */
  .thumb_func
case_sleep:
  cpsid i
  ldr r0, =NVIC_ISER
  movs r1, #1
  str r1, [r0]
  ldr r0, =NVIC_ISPR
  str r1, [r0]
  wfi
  ldr r7, =RES
  ldr r0, =COUNT
  ldr r1, [r0]
  str r1, [r7]
  sev
  wfe
  yield
  cpsie i
  isb
  ldr r1, [r0]
  str r1, [r7, #4]
  bl finish_far
  .ltorg

/* ------------------------------------------------------------------ */
/* Handlers. Each logs IPSR, SP, LR and the 8-word frame, then acts as the
 * case asked. They use only r0-r3 and r12, which the frame restores. */
  .thumb_func
log_exception:               /* r0: an id; returns with r2 past the entry */
  ldr r1, =LOGP
  ldr r2, [r1]
  cmp r2, #0                  /* taken before reset ran: the log starts here */
  bne 3f
  ldr r2, =LOG
3:
  ldr r3, =LOGEND
  cmp r2, r3
  bhs 2f
  str r0, [r2, #0]
  mrs r3, IPSR
  str r3, [r2, #4]
  mov r3, sp
  str r3, [r2, #8]
  mov r3, r12                 /* the caller's EXC_RETURN */
  str r3, [r2, #12]
  mov r0, sp
  movs r3, #0
1:
  ldr r1, [r0, r3]
  adds r3, r3, #16
  str r1, [r2, r3]
  subs r3, r3, #12
  cmp r3, #32
  bne 1b
  ldr r1, =LOGP
  adds r2, r2, #48
  str r2, [r1]
2:
  ldr r1, =COUNT
  ldr r0, [r1]
  adds r0, r0, #1
  str r0, [r1]
  bx lr

  .thumb_func
nmi_handler:
  bl finish_far
  .ltorg

  .thumb_func
hardfault_handler:
  mov r12, lr
  movs r0, #3
  bl log_exception
  mov lr, r12
  ldr r0, =HF_ACT
  ldr r0, [r0]
  cmp r0, #1
  beq 1f
  cmp r0, #2
  beq 2f
  bl finish_far
  .ltorg
1:
  ldr r1, [sp, #24]           /* the stacked return address: skip one halfword */
  adds r1, r1, #2
  str r1, [sp, #24]
  bx lr
2:
  ldr r3, =0x30000000         /* a fault inside HardFault */
  ldr r0, [r3]
  bl finish_far
  .ltorg

  .macro HANDLER name, id
  .thumb_func
\name:
  mov r12, lr
  movs r0, #\id
  bl log_exception
  mov lr, r12
  .endm

  HANDLER svc_handler, 11
  ldr r0, =SVC_ACT
  ldr r0, [r0]
  b act

  HANDLER pendsv_handler, 14
  ldr r0, =PSV_ACT
  ldr r0, [r0]
  b act

  HANDLER systick_handler, 15
  ldr r0, =STK_ACT
  ldr r0, [r0]
  cmp r0, #4
  beq pend_pendsv
  b act

  HANDLER irq0_handler, 16
  ldr r0, =NVIC_ICER
  movs r1, #1
  str r1, [r0]
  bx lr

  HANDLER irq1_handler, 17
  bx lr

  .thumb_func
irq_other:
  bl finish_far
  .ltorg

  /* r0: 0 return, 1 unaligned load, 2 pend SysTick, 3 svc */
act:
  cmp r0, #1
  beq 1f
  cmp r0, #2
  beq 2f
  cmp r0, #3
  beq 3f
  bx lr
1:
  ldr r1, =0x20000802
  ldr r1, [r1]
  bx lr
2:
  ldr r0, =ICSR
  ldr r1, =PENDSTSET
  str r1, [r0]
  dsb
  isb
  bx lr
3:
  svc #3
  bx lr
pend_pendsv:
  ldr r0, =ICSR
  ldr r1, =PENDSVSET
  str r1, [r0]
  dsb
  isb
  bx lr

/* ------------------------------------------------------------------ */
  /* A far branch to finish (bl reaches where b cannot); LR is then not the
   * case's own, which no case compares. */
  .thumb_func
finish_far:
  b finish

  .thumb_func
  .global finish
finish:
  push {r7}
  ldr r7, =FINAL
  stmia r7!, {r0-r6}
  pop {r0}
  mov r1, r8
  mov r2, r9
  mov r3, r10
  mov r4, r11
  mov r5, r12
  stmia r7!, {r0-r5}
  mov r0, sp
  mov r1, lr
  mrs r2, APSR
  mrs r3, IPSR
  mrs r4, PRIMASK
  mrs r5, CONTROL
  stmia r7!, {r0-r5}
  b done                      /* done starts a block: the board stops there */
  .thumb_func
  .global done
done:
  /* From here on the peer only: print SRAM 0x20000000..0x20002000 as hex
   * words, eight to a line, then exit. */
  ldr r4, =0x20000000
  ldr r5, =0x20002000
1:
  ldr r6, =OUTBUF
  movs r3, #8
2:
  ldmia r4!, {r0}
  movs r2, #8
3:
  movs r1, #28
  mov r7, r0
  lsrs r7, r7, r1
  cmp r7, #10
  blo 4f
  adds r7, r7, #('a' - '0' - 10)
4:
  adds r7, r7, #'0'
  strb r7, [r6]
  adds r6, r6, #1
  lsls r0, r0, #4
  subs r2, r2, #1
  bne 3b
  movs r7, #' '
  strb r7, [r6]
  adds r6, r6, #1
  subs r3, r3, #1
  bne 2b
  movs r7, #'\n'
  strb r7, [r6]
  movs r7, #0
  strb r7, [r6, #1]
  ldr r1, =OUTBUF
  movs r0, #4                 /* SYS_WRITE0 */
  bkpt 0xAB
  cmp r4, r5
  blo 1b
  movs r0, #0x18              /* SYS_EXIT, ADP_Stopped_ApplicationExit */
  ldr r1, =0x20026
  bkpt 0xAB
  b .
  .pool
