#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-$ROOT/build/test}

"$ROOT/scripts/install-deps.sh"
# shellcheck source=lib/toolchain.sh
. "$ROOT/scripts/lib/toolchain.sh"
mapfile -t TOOLCHAIN < <(toolchain_args)

cmake -S "$ROOT" -B "$BUILD" -G Ninja "${TOOLCHAIN[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_BUILD_BENCHMARKS=OFF \
  -DAGENT_HOME="$BUILD/home/"
cmake --build "$BUILD" -j "$(nproc)"

# A short fuzzing run of the refresh-answer intake (needs clang's libFuzzer).
if command -v clang++ >/dev/null 2>&1; then
  cmake --build "$BUILD" --target refresh_answer_fuzzer
  "$BUILD/tools/fuzz/fuzz_refresh_answer" -max_total_time="${FUZZ_SECONDS:-30}" \
    -max_len=1048576 -rss_limit_mb=4096 "$BUILD/tools/fuzz/corpus"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 900
