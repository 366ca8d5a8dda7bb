#!/usr/bin/env bash
# tavrel-bench refuses what it cannot measure with its reason on standard
# error and status 2 (not an uncaught exception); --help is the usage.
set -u
bench=$1
fail=0
check() {  # expected status, regex of the output, arguments...
  local want=$1 re=$2
  shift 2
  local out rc
  out=$("$bench" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ] || ! grep -Eq -- "$re" <<<"$out"; then
    echo "FAIL: tavrel-bench $*: status $rc (want $want), output: $out"
    fail=1
  fi
}
check 0 '^usage: tavrel-bench' --help
check 2 "^tavrel-bench: '--bogus': no such option" --bogus
check 2 '^tavrel-bench: .*no/such\.elf.*no such file' /no/such.elf /no/such.elf
check 2 '^tavrel-bench: 3 arguments, at most 2 image paths' a b c
exit $fail
