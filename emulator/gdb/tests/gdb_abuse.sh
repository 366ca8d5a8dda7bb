#!/usr/bin/env bash
# What arrives on the GDB server's socket that no well-behaved gdb sends:
# a second debugger, a bad checksum, a packet above the bound, an unknown
# packet, and a debugger that vanishes in the middle of a packet. The
# server answers each as the protocol says, and the board then runs on to
# the end of --for as if no debugger had come.
#
#   gdb_abuse.sh EMU IMAGE WORKDIR
set -uo pipefail
emu=$1 image=$2 work=$3
mkdir -p "$work"
log=$work/abuse.emuerr
out=$work/abuse.emu
fail() {
  echo "gdb_abuse: $*" >&2
  [ -f "$log" ] && { echo "---- $log" >&2; cat "$log" >&2; }
  [ -n "${emu_pid:-}" ] && kill "$emu_pid" 2>/dev/null
  exit 1
}
packet() {  # the body framed with its checksum (no process per byte: 5,000 of them took seconds)
  local body=$1 sum=0 i c
  for ((i = 0; i < ${#body}; i++)); do printf -v c '%d' "'${body:i:1}"; sum=$(((sum + c) % 256)); done
  printf '$%s#%02x' "$body" "$sum"
}
# Reads what the server sent within a short time.
got() { local s='' c; while IFS= read -r -n 1 -t "${2:-2}" -u "$1" c; do s+=$c; case $s in *'#'??) break ;; esac; done; printf '%s' "$s"; }

# The port is read from the line the emulator prints once it listens: the
# logs of an earlier run go first, or the loop below could read that run's
# port before the new emulator has truncated its log (a refused connection
# on a busy host). The port counts only once the text after it is there.
rm -f "$log" "$out"
"$emu" "$image" --for 2s --gdb 127.0.0.1:0 >"$out" 2>"$log" &
emu_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/^tavrel-emu: GDB server on 127\.0\.0\.1:\([0-9][0-9]*\), .*/\1/p' "$log" 2>/dev/null)
  [ -n "$port" ] && break
  kill -0 "$emu_pid" 2>/dev/null || fail "tavrel-emu ended before it listened"
  sleep 0.1
done
[ -n "$port" ] || fail "tavrel-emu did not say where it listens"

exec 3<>"/dev/tcp/127.0.0.1/$port"
packet '?' >&3
reply=$(got 3)
[[ $reply == +'$'S05* || $reply == +'$'T05* ]] || fail "first debugger: '?' answered '$reply'"

# One debugger at a time: a second is told and closed.
exec 4<>"/dev/tcp/127.0.0.1/$port"
second=$(timeout 3 cat <&4)
[[ $second == *'$E10#'* ]] || fail "second debugger got '$second'"
exec 4>&-

# A bad checksum asks for the packet again.
printf '$g#00' >&3
reply=$(got 3 1)
[ "$reply" = - ] || fail "bad checksum answered '$reply'"
# A packet above the bound: received, refused with an error.
big=$(head -c 5000 /dev/zero | tr '\0' a)
packet "$big" >&3
reply=$(got 3)
[[ $reply == +'$E05#'* ]] || fail "oversized packet answered '$reply'"
# An unknown packet: the empty reply.
packet vTavrelNoSuchPacket >&3
reply=$(got 3)
[ "$reply" = '+$#00' ] || fail "unknown packet answered '$reply'"
# The server still answers, then the debugger vanishes inside a packet.
packet 'm8000000,4' >&3
reply=$(got 3)
[[ $reply == +'$'*'#'* && $reply != *E0* ]] || fail "memory read after the abuse answered '$reply'"
printf '$m2000' >&3
exec 3>&-

for _ in $(seq 1 300); do
  kill -0 "$emu_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$emu_pid" 2>/dev/null && fail "tavrel-emu did not run on to the end of --for"
wait "$emu_pid"
rc=$?
emu_pid=
[ $rc -eq 0 ] || fail "tavrel-emu exit status $rc"
grep -q "went away in the middle of a packet; the board runs on" "$log" || fail "no word of the vanished debugger"
grep -q "summary:" "$out" || fail "no summary"
grep -Eq "time: 2\.000 s emulated" "$out" || fail "the run did not reach 2 s"
echo "gdb_abuse: passed"
