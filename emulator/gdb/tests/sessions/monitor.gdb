# The monitor's bench commands: each answers, an unknown one is named, and
# the chip taken off the bus before the first instruction is a board whose
# Si5351 never answers, as `--chip absent` gives on the command line.
#emu-args: --for 1s
#emu-rc: 0
monitor help
#expect: button press\|release
#expect: chip power-loss
monitor chip power-loss
#expect: lost power
monitor bus sda-low
#expect: SDA held low
monitor bus release
#expect: SDA and SCL released
monitor frobnicate
#expect: unknown monitor command 'frobnicate'
monitor time
#expect: emulated time 0\.000000 s
monitor chip absent
#expect: the Si5351 is absent
continue
#expect: exited normally
#expect-emu: 0 register transfers, [1-9][0-9]* probes
#expect-emu: no output: the Si5351 never answered
