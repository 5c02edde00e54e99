#!/usr/bin/env bash
# Measures memory over many check-ins: the agent's own push channel, refresh job, stored-command
# executor and deployment cycle, in one release-built process, against a server and publisher
# in a child process that nudges the agent after every answer and mixes an UPDATE_CONFIG (a
# changed refresh cycle every other time) and an EXECUTE_COMMAND into every ten check-ins.
# Prints the RSS every 500 check-ins, its slope per 1,000 past the warm-up, threads,
# descriptors and the log bytes per kind of check-in. The agent binary itself starts pushed
# refreshes at least 5 s apart, which would make 10,000 check-ins take 14 hours; here the gap
# is 0 through the channel's own seam.
#
# usage: scripts/bench-checkin-memory.sh [--checkins N]   (default 10000, at least 1000)
# Builds in build/bench/ (release, no sanitizers). Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$ROOT/build/bench
CHECKINS=10000

while [ $# -gt 0 ]; do
  case "$1" in
    --checkins) CHECKINS=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

"$ROOT/scripts/install-deps.sh" >/dev/null
# shellcheck source=lib/toolchain.sh
. "$ROOT/scripts/lib/toolchain.sh"
mapfile -t toolchain < <(toolchain_args)
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_SANITIZE=OFF -DAGENT_BUILD_BENCHMARKS=ON -DAGENT_HOME="$BUILD/home/" \
  >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target checkin_memory_bench >"$BUILD/build.log" 2>&1 \
  || { tail -40 "$BUILD/build.log"; exit 1; }

echo "memory over $CHECKINS check-ins (release build, load $(cut -d' ' -f1-3 /proc/loadavg))"
"$BUILD/tests/checkin_memory_bench" "$CHECKINS"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
