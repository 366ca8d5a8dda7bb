/* Start of the run-time check image: a magic word, the number of routines,
 * then for each routine the address of ours (the name the firmware links)
 * and of the run-time library's original (renamed libgcc_...). The host
 * checker reads this table from the first bytes of the image; the order of
 * the routines is fixed on both sides. */

  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .section .rtcheck_table, "a", %progbits
  .balign 4
  .global rtcheck_table
rtcheck_table:
  .word 0x4B435452          /* "RTCK" */
  .word 10
  .word __aeabi_dsub,   libgcc___aeabi_dsub
  .word __aeabi_dcmpeq, libgcc___aeabi_dcmpeq
  .word __aeabi_dcmplt, libgcc___aeabi_dcmplt
  .word __aeabi_dcmple, libgcc___aeabi_dcmple
  .word __aeabi_dcmpgt, libgcc___aeabi_dcmpgt
  .word __aeabi_dcmpge, libgcc___aeabi_dcmpge
  .word __aeabi_fadd,   libgcc___aeabi_fadd
  .word __aeabi_fmul,   libgcc___aeabi_fmul
  .word __aeabi_fdiv,   libgcc___aeabi_fdiv
  .word __aeabi_ui2f,   libgcc___aeabi_ui2f
  .size rtcheck_table, . - rtcheck_table
