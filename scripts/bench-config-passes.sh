#!/usr/bin/env bash
# Counts how often one configuration-update command opens config.ini to read it and replaces
# it: runs one executor test under strace and counts, between the command's first line
# ("Updating config file of agent") and its last ("Successfully updated config file" or the
# error line), the read-only opens of config.ini and the renames onto it.
#
# usage: scripts/bench-config-passes.sh [TEST]
#   TEST  the executor test to trace (default: the one whose command changes three values)
# Needs strace and the test build (build/test, as scripts/test.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
TEST=${1:-Executor.ThreeChangedRowsEachReachTheirFieldAndJob}
BIN=build/test/tests/mainApp_tests
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 2; }
[ -x "$BIN" ] || { echo "$BIN is missing: build the tests first" >&2; exit 2; }
TRACE=$(mktemp)
trap 'rm -f "$TRACE"' EXIT
# The leak checker does not run under a tracer.
ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,rename,renameat,renameat2,write -s 100 \
  -o "$TRACE" "$BIN" --gtest_filter="$TEST" >/dev/null
awk '
  /Updating config file of agent/ { on = 1; next }
  on && /openat\(.*\/config\.ini", O_RDONLY/ { reads++ }
  on && /rename(at2?)?\(.*\/config\.ini"/ { writes++ }
  on && /Successfully updated config file|Error while updating config file as/ { on = 0; done = 1 }
  END {
    if (!done) { print "the command did not run" > "/dev/stderr"; exit 1 }
    printf "config.ini reads: %d, writes: %d\n", reads, writes
  }' "$TRACE"
