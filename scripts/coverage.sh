#!/usr/bin/env bash
# Builds with clang's source-based coverage, runs every test (the built agent of the end-to-end
# tests included) and prints the share of lines run per source folder, then the lines of the
# listed folders that no test runs.
#   scripts/coverage.sh [folder ...]      (default for the uncovered lines: the safety modules)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-$ROOT/build/coverage}
"$ROOT/scripts/install-deps.sh" >/dev/null
LLVM=/usr/lib/llvm-16/bin
# The coverage tools of the compiler's own version read its profiles; only this script needs them.
if [ ! -x "$LLVM/llvm-cov" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends llvm-16
fi
FLAGS="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_EXE_LINKER_FLAGS="--ld-path=/usr/bin/ld.lld-16 $FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_BUILD_TYPE=Debug -DAGENT_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON \
  -DAGENT_HOME="$BUILD/home/" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null
rm -rf "$BUILD/profiles"
mkdir -p "$BUILD/profiles"
# %m: one file per binary, merged as processes end; %p keeps concurrent processes apart.
export LLVM_PROFILE_FILE="$BUILD/profiles/%p-%m.profraw"
(cd "$BUILD" && ctest -j "$(($(nproc) * 2))" --timeout 900 -Q) || echo "coverage: some tests failed"
"$LLVM/llvm-profdata" merge -sparse "$BUILD"/profiles/*.profraw -o "$BUILD/all.profdata"
objects=("$BUILD/src/agent_service")
for exe in "$BUILD"/tests/*_tests; do objects+=(-object "$exe"); done
"$LLVM/llvm-cov" export -summary-only -instr-profile="$BUILD/all.profdata" "${objects[@]}" \
  >"$BUILD/summary.json"
python3 - "$ROOT" "$BUILD/summary.json" <<'PY'
import json, os, sys
from collections import defaultdict
root, data = sys.argv[1], json.load(open(sys.argv[2]))
folders = defaultdict(lambda: [0, 0])
for f in data["data"][0]["files"]:
    rel = os.path.relpath(f["filename"], root)
    if not rel.startswith("src/"):
        continue
    folder = os.path.dirname(rel)[4:] or "."
    lines = f["summary"]["lines"]
    folders[folder][0] += lines["covered"]
    folders[folder][1] += lines["count"]
print(f"{'folder':28} {'lines run':>10} {'lines':>7} {'share':>6}")
for folder, (run, count) in sorted(folders.items()):
    print(f"{folder:28} {run:10} {count:7} {100 * run / max(count, 1):5.1f}%")
run = sum(v[0] for v in folders.values()); count = sum(v[1] for v in folders.values())
print(f"{'in all':28} {run:10} {count:7} {100 * run / max(count, 1):5.1f}%")
PY
SAFETY=("$@")
[ ${#SAFETY[@]} -gt 0 ] || SAFETY=(src/foundation/archives.cpp src/foundation/process.cpp
  src/patchService/downloads.cpp src/patchService/package_deploy.cpp
  src/patchService/linux_deploy.cpp src/foundation/rest_client_download.cpp
  src/foundation/rest_client_transport.cpp src/mq/zmq.cpp src/foundation/db_helper/db_store.cpp)
echo
echo "Lines no test runs in the safety modules:"
for f in "${SAFETY[@]}"; do
  "$LLVM/llvm-cov" show -instr-profile="$BUILD/all.profdata" "${objects[@]}" "$ROOT/$f" \
    -show-line-counts 2>/dev/null |
    awk -v f="$f" -F'|' '
      function flush() { if (first) out = out " " (first == last ? first : first "-" last) }
      $2 ~ /^ *0$/ { n = $1 + 0; if (first && n == last + 1) { last = n; next }
                     flush(); first = last = n }
      END { flush(); print "  " f ":" (out == "" ? " none" : out) }'
done
