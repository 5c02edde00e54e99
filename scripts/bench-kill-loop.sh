#!/usr/bin/env bash
# Kills the built agent again and again around acknowledged shell commands and prints how many
# ran, were lost, ran twice or were cut mid-run (the end-to-end kill-loop test with more
# rounds than the suite gives it).
#
# usage: scripts/bench-kill-loop.sh [--rounds N] [--build DIR]
#   --rounds  agent runs ended by SIGKILL (default 60)
#   --build   the configured test build (default build/test)
# Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=60
BUILD=build/test
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
cmake --build "$BUILD" --target e2e_tests agent_service >/dev/null
echo "load: $(uptime)"
AGENT_KILL_ROUNDS=$ROUNDS "$BUILD/tests/e2e_tests" \
  --gtest_filter='AgentImmediateActions.KillLoop*' | grep -E '\[ figure \]|OK \]|FAILED'
