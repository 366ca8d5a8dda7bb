# stepi over a store and over a branch, on two instructions put in SRAM:
#   0x20001000  6001  str r1, [r0, #0]
#   0x20001002  e001  b.n 0x20001008   (pc + 4 + 2 * 1)
#emu-args: --for 1s
#emu-rc: 0
set {unsigned short}0x20001000 = 0x6001
set {unsigned short}0x20001002 = 0xe001
set {unsigned}0x20001100 = 0
set $r0 = 0x20001100
set $r1 = 0xa5a5a5a5
set $pc = 0x20001000
x/2i $pc
#expect: str\s+r1, \[r0(, #0)?\]
#expect: b(\.n)?\s+0x20001008
stepi
printf "after the store: pc %#x, word %#x\n", $pc, *(unsigned *)0x20001100
#expect: ^after the store: pc 0x20001002, word 0xa5a5a5a5$
stepi
printf "after the branch: pc %#x\n", $pc
#expect: ^after the branch: pc 0x20001008$
# Back to the image: a reset from the monitor, then four breakpoints are
# what the core has. tools/tavrel.gdb makes gdb refuse a fifth when it is
# set; without that limit the server refuses it when gdb inserts it.
monitor reset halt
#expect: halted at the reset vector
printf "pc at reset %d\n", $pc == ((unsigned)&Reset_Handler & ~1)
#expect: ^pc at reset 1$
hbreak main
hbreak CalcRegisters
hbreak si5351_setupRdiv
hbreak App_Pass
set remote hardware-breakpoint-limit -1
hbreak si5351_Init
continue
#expect: Could not insert hardware breakpoint
