# gdb settings for the Tavrel image, the same for the real board (OpenOCD,
# tools/debug) and the emulated one (tavrel-emu --gdb, tools/debug --emulated).
# The Cortex-M0+ has four breakpoint and two watchpoint comparators: gdb
# refuses a fifth breakpoint or a third watchpoint when it is set, instead of
# when it is inserted at the next continue.
set remote hardware-breakpoint-limit 4
set remote hardware-watchpoint-limit 2
# Breakpoints in flash are hardware ones (the memory map says where flash is).
set breakpoint auto-hw on
set print pretty on
# A monitor command may change the registers behind gdb's back (reset):
# read them again after each.
define hookpost-monitor
  maintenance flush register-cache
end
