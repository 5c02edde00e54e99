#!/usr/bin/env bash
# Measures a package list of a million rows (over 100 MB) end to end without sanitizers: the
# fetch into packageInfo.csv (time, peak RSS), a byte-for-byte comparison, and the scan of a few
# installed packages against it (time, peak RSS, missing ids).
#
# usage: scripts/bench-package-list.sh [ROWS]   (default 1000000)
# Builds in build/bench/ (Release). Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=lib/toolchain.sh
. "$ROOT/scripts/lib/toolchain.sh"
mapfile -t toolchain < <(toolchain_args)
"$ROOT/scripts/install-deps.sh" >/dev/null
cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DAGENT_SANITIZE=OFF -DAGENT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$ROOT/build/bench" --target package_list_bench >/dev/null
"$ROOT/build/bench/tests/package_list_bench" "${1:-1000000}"
