# A fault stops before its handler runs: an undefined instruction put in
# SRAM. The stop names it; the frame the core stacked holds its address.
#emu-args: --for 1s
#emu-rc: 1
set {unsigned short}0x20001000 = 0xde00
set $pc = 0x20001000
continue
#expect: fault: undefined instruction at 0x20001000
#expect: Program received signal SIGILL
printf "in the handler %d, stacked pc %#x\n", $pc == ((unsigned)&HardFault_Handler & ~1), *(unsigned *)($sp + 24)
#expect: ^in the handler 1, stacked pc 0x20001000$
bt
#expect: HardFault_Handler
#expect: <signal handler called>
#expect: 0x20001000
detach
