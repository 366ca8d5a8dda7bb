# A watchpoint on the frequency, the button pressed from the monitor: the
# tuning loop's step, with the old and the new value. Then gdb detaches and
# the board runs on to the end of --for.
#emu-args: --for 3s
#emu-rc: 0
break si5351_setupRdiv
continue
#expect: Breakpoint 1, si5351_setupRdiv
delete
watch frequenza
#expect: Hardware watchpoint 2: frequenza
monitor button press
#expect: button pressed
continue
#expect: Hardware watchpoint 2: frequenza
#expect: Old value = 1359000
#expect: New value = 1368000
monitor button release
delete
detach
#expect-emu: button pressed
#expect-emu: CLK0 1367999\.99[0-9]+ Hz \(frequenza 1368000\)
#expect-emu: summary:
