# A read watchpoint stops on the firmware's first read of the tick counter;
# then a fault inside the HardFault handler locks the core up, and gdb is
# told so (SIGABRT) instead of the board spinning on.
#emu-args: --for 1s
#emu-rc: 1
rwatch uwTick
#expect: Hardware read watchpoint 1: uwTick
continue
#expect: Hardware read watchpoint 1: uwTick
#expect: Value = 
delete
set {unsigned short}0x20001000 = 0xde00
set $pc = 0x20001000
continue
#expect: Program received signal SIGILL
set $pc = 0x20001000
continue
#expect: lockup: 
#expect: Program received signal SIGABRT
detach
