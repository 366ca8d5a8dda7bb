# A breakpoint in the driver during start-up: where it was called from, the
# frequency, the registers, the vector table and the I2C2 registers.
#emu-args: --for 2s
#emu-rc: 0
break si5351_setupRdiv
continue
#expect: Breakpoint 1, si5351_setupRdiv
bt
#expect: ^#1 .* CalcRegisters
#expect: main \(\)
printf "frequenza=%u\n", frequenza
#expect: ^frequenza=1359000$
info registers
#expect: ^r0 +0x
#expect: ^r12 +0x
#expect: ^sp +0x2000[0-9a-f]{4} +0x2000
#expect: ^lr +0x80[0-9a-f]{5}
#expect: ^pc +0x80[0-9a-f]{5} +0x80[0-9a-f]{5} <si5351_setupRdiv
#expect: ^xpsr +0x[0-9a-f]*
#expect: ^msp +0x2000
#expect: ^psp +0x
#expect: ^primask +0x0
#expect: ^control +0x0
# The vector table as the linker placed it: the initial SP and the reset
# handler (with its Thumb bit), also through the boot alias at 0.
x/4wx 0x08000000
#expect: ^0x8000000 <.*>:\s+0x20002000
printf "sp slot %d, reset slot %d, alias %d\n", *(unsigned *)0x08000000 == (unsigned)&_estack, *(unsigned *)0x08000004 == ((unsigned)&Reset_Handler | 1), *(unsigned *)0 == *(unsigned *)0x08000000
#expect: ^sp slot 1, reset slot 1, alias 1$
# I2C2 at 0x40005800: CR1 with PE set, TIMINGR as the board set-up writes it.
x/8wx 0x40005800
#expect: ^0x40005800:
printf "PE %u, TIMINGR %#x\n", *(unsigned *)0x40005800 & 1, *(unsigned *)0x40005810
#expect: ^PE 1, TIMINGR 0x303d5b$
# One step stays in the function.
stepi
#expect: si5351_setupRdiv
kill
