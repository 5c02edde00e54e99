#!/usr/bin/env bash
# Kills (and now and then stops) the built agent at random moments around package deployments
# whose installers take a few seconds, starts it again each time, and prints per deployment
# how often its installer ran and what the server was told: ran and reported right, reported
# wrongly, never ran yet reported, run twice, never reported.
#
# usage: scripts/bench-kill-deploy.sh [--rounds N] [--seed S] [--build DIR] [--commit REV]
#   --rounds  agent runs ended by a signal (default 30)
#   --seed    seed of the moments, the installers' lengths and exit codes (default 1)
#   --build   the configured test build whose e2e_tests runs the loop (default build/test)
#   --commit  the agent built from this commit instead of the test build's own: built in
#             Release, without tests, in build/killloop/, with the test build's home, so that
#             two commits compare on the same loop and seed
# Installers are scripts in the agent's home; nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ROUNDS=30
SEED=1
BUILD=build/test
COMMIT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --commit) COMMIT=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
cmake --build "$BUILD" --target e2e_tests agent_service >/dev/null
mkdir -p "$ROOT/build/killloop"

AGENT=""
if [ -n "$COMMIT" ]; then
  SHA=$(git rev-parse --short "$COMMIT^{commit}")
  HOME_DIR=$(sed -n 's/^AGENT_HOME:STRING=//p' "$BUILD/CMakeCache.txt")
  SRC=$ROOT/build/killloop/src-$SHA
  OUT=$ROOT/build/killloop/build-$SHA
  if [ ! -f "$SRC/CMakeLists.txt" ]; then
    rm -rf "$SRC"
    mkdir -p "$SRC"
    git archive "$SHA" | tar -x -C "$SRC"
  fi
  # shellcheck source=lib/toolchain.sh
  . "$ROOT/scripts/lib/toolchain.sh"
  mapfile -t toolchain < <(toolchain_args)
  cmake -S "$SRC" -B "$OUT" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DAGENT_SANITIZE=OFF -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCHMARKS=OFF \
    -DAGENT_HOME="$HOME_DIR" >"$OUT.configure.log" 2>&1 || { cat "$OUT.configure.log"; exit 1; }
  cmake --build "$OUT" --target agent_service >/dev/null
  AGENT=$OUT/src/agent_service
fi

echo "agent: ${AGENT:-$BUILD/src/agent_service}${COMMIT:+ ($COMMIT = $SHA)}"
echo "load: $(uptime)"
status=0
OUTPUT=$ROOT/build/killloop/run-${SHA:-test}.out
AGENT_KILL_DEPLOY_ROUNDS=$ROUNDS AGENT_KILL_SEED=$SEED AGENT_KILL_AGENT=$AGENT \
  AGENT_KILL_LOGS=${AGENT_KILL_LOGS:-} "$BUILD/tests/e2e_tests" \
  --gtest_filter='AgentDeploymentKillLoop.*' >"$OUTPUT" 2>&1 || status=$?
grep -E '\[ figure \]|OK \]|FAILED \]' "$OUTPUT" || cat "$OUTPUT"
echo "load: $(uptime)"
exit $status
