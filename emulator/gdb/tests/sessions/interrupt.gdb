# Ctrl-C stops the running board; emulated time stands still while it is
# halted and goes on from where it was after continue. No --for: no limit.
# The test sends gdb SIGINT (what Ctrl-C does) a second after each
# "continue" below has started.
#emu-rc: 0
#interrupt-when: ^first run$
#interrupt-when: ^second run$
echo first run\n
continue
#expect: Program received signal SIGINT
monitor time
#expect: emulated time [0-9.]+ s
set $t1 = uwTick
printf "running %d\n", $t1 > 100
#expect: ^running 1$
shell sleep 0.5
printf "still %d\n", uwTick == $t1
#expect: ^still 1$
echo second run\n
continue
#expect: Program received signal SIGINT
printf "on %d\n", uwTick > $t1
#expect: ^on 1$
kill
