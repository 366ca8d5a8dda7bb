#!/usr/bin/env bash
# The front panel's wall-clock cases, all at once and alone in the suite:
# the browser's (`node --test panel.test.mjs` with TAVREL_BROWSER_PART=pace,
# from the environment) and the server's own (test_panel, a gtest filter).
# The server's cases are a few sockets and timers each, next to nothing
# beside the browser's, so they take none of the time the suite waits for
# this test. Fails when either fails; the server's output follows the
# browser's.
#   wall_clock.sh BROWSER_DIR NODE TEST_PANEL GTEST_FILTER
set -uo pipefail
dir=$1 node=$2 test_panel=$3 filter=$4
log=$(mktemp "${TMPDIR:-/tmp}/tavrel-panel-wall-clock.XXXXXX")
trap 'rm -f "$log"' EXIT
"$test_panel" --gtest_filter="$filter" >"$log" 2>&1 &
server_pid=$!
(cd "$dir" && exec "$node" --test --test-reporter=tap panel.test.mjs)
browser_rc=$?
wait "$server_pid"
server_rc=$?
echo "---- test_panel --gtest_filter=$filter"
cat "$log"
echo "browser cases: exit $browser_rc; server cases: exit $server_rc"
[ "$browser_rc" -eq 0 ] && [ "$server_rc" -eq 0 ]
