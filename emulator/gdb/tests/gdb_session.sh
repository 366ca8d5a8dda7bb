#!/usr/bin/env bash
# Runs one gdb-multiarch batch session against `tavrel-emu IMAGE --gdb` and
# checks what gdb and the emulator print. The session file is a gdb script
# whose comments say what to check:
#   #emu-args: ARGS         more arguments for tavrel-emu (after --gdb)
#   #emu-rc: N              the emulator's exit status (default 0)
#   #expect: REGEX          a line of gdb's output, after the line the
#                           previous #expect matched (extended regex)
#   #expect-emu: REGEX      a line of the emulator's standard output, in order
#   #reject: REGEX          no line of gdb's output matches
#   #interrupt-when: REGEX  once gdb has printed a line matching it, wait a
#                           second and send gdb SIGINT (Ctrl-C), in order
#   #same-start-up-as: ARGS the emulator's timeline (after its last reset) is
#                           that of `tavrel-emu IMAGE ARGS` (after its last reset)
#
# In the session, %OTHER_IMAGE% stands for OTHER_IMAGE (another program).
#
#   gdb_session.sh EMU IMAGE GDB_SCRIPT SESSION WORKDIR [OTHER_IMAGE]
set -uo pipefail
emu=$1 image=$2 project_script=$3 session_file=$4 work=$5 other=${6:-}
name=$(basename "$session_file" .gdb)
mkdir -p "$work"
out=$work/$name
rm -f "$out".*
session=$out.session
sed "s|%OTHER_IMAGE%|$other|g" "$session_file" >"$session"

fail() {
  echo "gdb session $name: $*" >&2
  for f in "$out".gdb "$out".emu "$out".emuerr; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 60 "$f" >&2; }
  done
  [ -n "${emu_pid:-}" ] && kill "$emu_pid" 2>/dev/null
  exit 1
}
directive() { sed -n "s/^#$1: //p" "$session"; }

read -r -a emu_args <<<"$(directive emu-args)"
want_rc=$(directive emu-rc)
want_rc=${want_rc:-0}

"$emu" "$image" --gdb 127.0.0.1:0 "${emu_args[@]}" >"$out".emu 2>"$out".emuerr &
emu_pid=$!
port=
for _ in $(seq 1 300); do
  # The port counts once the text after it is there (a whole line).
  port=$(sed -n 's/^tavrel-emu: GDB server on 127\.0\.0\.1:\([0-9][0-9]*\), .*/\1/p' "$out".emuerr 2>/dev/null)
  [ -n "$port" ] && break
  kill -0 "$emu_pid" 2>/dev/null || fail "tavrel-emu ended before it listened"
  sleep 0.1
done
[ -n "$port" ] || fail "tavrel-emu did not say where it listens"

timeout 120 gdb-multiarch -nx -batch -ex "set pagination off" -ex "set confirm off" \
  -ex "target extended-remote 127.0.0.1:$port" -x "$project_script" -x "$session" \
  "$image" >"$out".gdb 2>&1 &
gdb_pid=$!
while IFS= read -r pattern; do
  for _ in $(seq 1 600); do
    grep -Eq -- "$pattern" "$out".gdb && break
    sleep 0.1
  done
  sleep 1
  # gdb runs under `timeout`: the signal goes to gdb itself, by its id.
  child=$(pgrep -P "$gdb_pid" | head -n 1)
  [ -n "$child" ] && kill -INT "$child" 2>/dev/null
done < <(directive interrupt-when)
wait "$gdb_pid"
gdb_rc=$?
[ $gdb_rc -eq 124 ] && fail "gdb did not finish within 120 s"

# The emulator ends by itself once gdb is done (kill, or the end of --for).
rc=
for _ in $(seq 1 600); do
  if ! kill -0 "$emu_pid" 2>/dev/null; then
    wait "$emu_pid"
    rc=$?
    break
  fi
  sleep 0.1
done
[ -n "$rc" ] || fail "tavrel-emu did not end after the session"
emu_pid=
[ "$rc" = "$want_rc" ] || fail "tavrel-emu exit status $rc, want $want_rc"

in_order() {  # FILE KIND, patterns on standard input
  local file=$1 kind=$2 from=0 line
  while IFS= read -r pattern; do
    line=$(tail -n +"$((from + 1))" "$file" | grep -n -m1 -E -- "$pattern" | cut -d: -f1)
    [ -n "$line" ] || fail "no line of $kind output after line $from matches: $pattern"
    from=$((from + line))
  done
}
directive expect | in_order "$out".gdb gdb
directive expect-emu | in_order "$out".emu tavrel-emu
while IFS= read -r pattern; do
  grep -Eq -- "$pattern" "$out".gdb && fail "gdb's output matches: $pattern"
done < <(directive reject)

start_up=$(directive same-start-up-as)
if [ -n "$start_up" ]; then
  read -r -a ref_args <<<"$start_up"
  "$emu" "$image" "${ref_args[@]}" >"$out".ref 2>/dev/null
  # From the last reset on, without the summary's host figures.
  strip() { grep -v -E '^ +time:' "$1" |
            awk '/reset/ { n = 0; delete a; next } { a[++n] = $0 } END { for (i = 1; i <= n; i++) print a[i] }'; }
  diff <(strip "$out".ref) <(strip "$out".emu) >"$out".diff || fail "start-up differs: $(head -20 "$out".diff)"
fi
echo "gdb session $name: passed"
