#!/usr/bin/env bash
# One run of the image under `tavrel-emu --gdb`, driven by the smallest
# debugger there is (bash on a TCP socket, no gdb start-up to time): it
# sets breakpoints, continues, and leaves when the run has ended. For
# timing the GDB server against the plain command line (docs/emulator.md):
#
#   gdb_run.sh EMU IMAGE [tavrel-emu options] [-- BREAK_ADDRESS...]
#
# A breakpoint address the firmware never reaches (Error_Handler) measures
# what a set breakpoint costs without stops; w:ADDRESS sets a watchpoint.
set -euo pipefail
emu=$1 image=$2
shift 2
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  options+=("$1")
  shift
done
[ "${1:-}" = -- ] && shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$emu" "$image" "${options[@]}" --gdb 127.0.0.1:0 >/dev/null 2>"$log" &
emu_pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/^tavrel-emu: GDB server on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.01
done
[ -n "$port" ] || { echo "gdb_run.sh: tavrel-emu did not listen" >&2; kill "$emu_pid"; exit 1; }

packet() {  # the body framed with its checksum
  local body=$1 sum=0 i
  for ((i = 0; i < ${#body}; i++)); do
    sum=$(((sum + $(printf '%d' "'${body:i:1}")) % 256))
  done
  printf '$%s#%02x' "$body" "$sum"
}
exec 3<>"/dev/tcp/127.0.0.1/$port"
# BREAK_ADDRESS: a hardware breakpoint; w:ADDRESS a 4-byte write watchpoint.
for a in "$@"; do
  case $a in
    w:*) a=${a#w:}; packet "Z2,${a#0x},4" >&3 ;;
    *) packet "Z1,${a#0x},2" >&3 ;;
  esac
done
packet c >&3
# Read until the exit reply ($W..), then leave.
while IFS= read -r -d '#' -u 3 chunk; do
  case $chunk in *'$W'*) break ;; esac
done
packet k >&3
exec 3>&-
wait "$emu_pid"
