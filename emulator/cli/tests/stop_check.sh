#!/usr/bin/env bash
# How a run ends when it is cut short from outside, as a user's shell sees
# it: a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) during a run with
# --json and --vcd removes the temporary files, keeps the earlier outputs,
# says why and ends with the signal's status; a closed pipe on standard
# output (`| head -1`) ends the run with a reason and exit 2; control bytes
# in an image path are shown escaped.
#
#   stop_check.sh EMU IMAGE WORKDIR
set -u
emu=$1 image=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
ulimit -c 0  # SIGQUIT's default action would leave a core file
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
strays() { find . -maxdepth 1 -name '.*.tmp-*' | wc -l; }

for sig in INT TERM HUP QUIT; do
  echo "old json" > out.json
  echo "old vcd" > out.vcd
  "$emu" "$image" --for 500s --hold 0s- --json out.json --vcd out.vcd --vcd-window 0s- \
    > timeline.txt 2> err.txt &
  pid=$!
  # Signalled once the run is under way: its temporary files exist.
  for _ in $(seq 100); do
    [ "$(strays)" -ge 2 ] && break
    sleep 0.05
  done
  sleep 0.2
  kill -s "$sig" "$pid"
  wait "$pid"
  rc=$?
  want=$((128 + $(kill -l "$sig")))
  [ "$rc" -eq "$want" ] || fail "SIG$sig: exit $rc, want $want"
  grep -q "stopped by SIG$sig at [0-9.]* s of emulated time" err.txt ||
    fail "SIG$sig: no reason on standard error: $(cat err.txt)"
  grep -q "not written; the file there is from an earlier run" err.txt ||
    fail "SIG$sig: the kept outputs are not named: $(cat err.txt)"
  [ "$(cat out.json)" = "old json" ] || fail "SIG$sig: out.json was replaced"
  [ "$(cat out.vcd)" = "old vcd" ] || fail "SIG$sig: out.vcd was replaced"
  [ "$(strays)" -eq 0 ] || fail "SIG$sig: temporary files left: $(ls -a)"
done

# A closed pipe: the reader takes one line and goes.
rm -f new.json
"$emu" "$image" --for 60s --hold 0s- --json new.json 2> err.txt | head -1 > /dev/null
rc=${PIPESTATUS[0]}
[ "$rc" -eq 2 ] || fail "closed pipe: exit $rc, want 2"
grep -q "cannot write to standard output" err.txt || fail "closed pipe: no reason: $(cat err.txt)"
[ ! -e new.json ] || fail "closed pipe: new.json written by an unfinished run"
[ "$(strays)" -eq 0 ] || fail "closed pipe: temporary files left: $(ls -a)"

# Control bytes in a path are not sent to the terminal.
"$emu" $'no\x1b[2Jsuch\x07.elf' --for 1s > /dev/null 2> err.txt
rc=$?
[ "$rc" -eq 2 ] || fail "escaped path: exit $rc, want 2"
if LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f]' err.txt; then fail "escaped path: raw control bytes"; fi
grep -qF 'no\x1B[2Jsuch\x07.elf' err.txt || fail "escaped path: not shown escaped: $(cat -v err.txt)"

[ "$fails" -eq 0 ] && echo "all stop cases passed"
exit $((fails > 0))
