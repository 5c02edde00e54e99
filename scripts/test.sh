#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-$ROOT/build/test}
# Seconds each phase took, so a slow run shows where its time went.
PHASE_START=$SECONDS
phase() { echo "[ time ] $1: $((SECONDS - PHASE_START)) s"; PHASE_START=$SECONDS; }

"$ROOT/scripts/install-deps.sh"
phase "packages"
# shellcheck source=lib/toolchain.sh
. "$ROOT/scripts/lib/toolchain.sh"
mapfile -t TOOLCHAIN < <(toolchain_args)

# A build folder configured with another compiler: CMake would throw its cache away and with it
# the settings given below (sanitizers, home), so it is started afresh instead.
WANT_CXX=$(printf '%s\n' "${TOOLCHAIN[@]}" | sed -n 's/^-DCMAKE_CXX_COMPILER=//p')
cached_cxx() { sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt"; }
if [ -n "$WANT_CXX" ] && [ -f "$BUILD/CMakeCache.txt" ] && [ "$(cached_cxx)" != "$WANT_CXX" ] &&
  [ "$(cached_cxx)" != "$(command -v "$WANT_CXX")" ]; then
  echo "test: $BUILD was configured with another compiler; configuring it afresh"
  rm -f "$BUILD/CMakeCache.txt"
fi

# A unity build: each target's sources are compiled eight to a unit, so the headers every file
# includes (the JSON library, the test framework) are parsed and instantiated once a unit
# rather than once a file. File-local names must therefore differ within a folder.
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${TOOLCHAIN[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_BUILD_BENCHMARKS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DAGENT_HOME="$BUILD/home/"
# With clang's libFuzzer at hand, the refresh-answer fuzzer is built in the same pass.
TARGETS=(all)
FUZZER=""
if command -v clang++-16 >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1; then
  TARGETS+=(refresh_answer_fuzzer)
  FUZZER="$BUILD/tools/fuzz/fuzz_refresh_answer"
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}"
phase "build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A short fuzzing run of the refresh-answer intake, side by side with the tests: it keeps one
# core busy while many tests mostly wait.
fuzz_pid=""
if [ -n "$FUZZER" ]; then
  "$FUZZER" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=1048576 -rss_limit_mb=4096 \
    "$BUILD/tools/fuzz/corpus" >"$BUILD/fuzz.log" 2>&1 &
  fuzz_pid=$!
fi
cd "$BUILD"
status=0
# Twice as many tests as cores: many of them spend their time waiting on the agent's cycles.
# A pass is one short line and a failure is shown in full; ctest.log keeps every line.
set +e
ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 900 2>&1 | tee "$BUILD/ctest.log" |
  awk -v width="${TEST_LINE_WIDTH:-100}" '
    /^ *Start +[0-9]+: / { next }
    match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) && / Passed +[0-9.]+ sec$/ {
      head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
      name = rest; sub(/ .*/, "", name)
      secs = rest; sub(/.* Passed +/, "", secs); sub(/ sec$/, "", secs)
      sub(/Test +#[0-9]+: $/, "", head)
      if (length(name) > width) name = substr(name, 1, width - 3) "..."
      printf "%sok %s (%s s)\n", head, name, secs
      next
    }
    { print; fflush() }'
status=${PIPESTATUS[0]}
set -e
phase "tests"
if [ -n "$fuzz_pid" ]; then
  if wait "$fuzz_pid"; then
    # The fuzzer ends its log with the dictionary it recommends; that stays in the log.
    echo "fuzzing: $(grep -m1 '^Done [0-9]* runs' "$BUILD/fuzz.log" || echo "ended"), no fault found" \
         "(log: $BUILD/fuzz.log)"
  else
    echo "test: the fuzzing run failed; its output:" >&2
    tail -n 60 "$BUILD/fuzz.log" >&2
    status=1
  fi
  phase "fuzzing (after the tests)"
fi
echo "[ time ] in all: $SECONDS s"
exit "$status"
