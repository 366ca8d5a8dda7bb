# The JSON report alongside the debugger: what the run did while gdb let it
# run, as the command line reports it.
#emu-args: --for 1s --json -
#emu-rc: 0
break CalcRegisters
continue
#expect: Breakpoint 1, CalcRegisters \(fout=1359000\)
delete
continue
#expect: exited normally
#expect-emu: "kind":"outputs","enabled":true,"frequenza":1359000
#expect-emu: "summary": \{"emulatedSeconds":1\.0,
