#!/usr/bin/env bash
# Measures a Debian patch scan of 4,000 installed packages against a 200,000-row latest package
# list: wall time per scan, peak RSS during it, RSS after it against the idle RSS, and the
# decision alone (the two files to the missing ids). Then checks the reported ids against the
# distribution's own version ordering (python3-apt), applied by the same rules.
#
# usage: scripts/bench-scan.sh [--scans N]
#   --scans  scans in a row in one process (default 3)
# Builds in build/bench/ (release, no sanitizers). Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$ROOT/build/bench
RUN=$BUILD/scan-run
SCANS=3

while [ $# -gt 0 ]; do
  case "$1" in
    --scans) SCANS=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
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
cmake --build "$BUILD" -j "$(nproc)" --target scan_memory_bench >"$BUILD/build.log" 2>&1 \
  || { tail -40 "$BUILD/build.log"; exit 1; }

rm -rf "$RUN"
mkdir -p "$RUN"
echo "patch scan, 4,000 installed x 200,000 offered rows (release build, load $(cut -d' ' -f1-3 /proc/loadavg))"
"$BUILD/tests/scan_memory_bench" "$RUN" "$SCANS"

# The distribution's ordering over the same lists: every offered row of an installed name that
# is newer, then the newest row of each name, in name order (earliest row wins a tie).
/usr/bin/python3 - "$RUN" <<'PY'
import csv, sys
import apt_pkg
apt_pkg.init()
run = sys.argv[1]
installed = []
for line in open(run + "/listing.txt"):
    cells = line.rstrip("\n").split(",")
    if "Listing..." in cells[0]:
        continue
    name = cells[0].split("/")[0]
    now = next(c for c in cells if "now " in c)
    installed.append((name, now.split(" ")[1]))
offered = {}
for row in csv.reader(open(run + "/packageInfo.csv", newline="")):
    if "patchId" in row or len(row) < 5:
        continue
    offered.setdefault(row[1], []).append((int(row[0]), row[2]))
missing = []
for name, version in installed:
    for pid, v in offered.get(name, []):
        if apt_pkg.version_compare(v, version) > 0:
            missing.append((name, pid, v))
newest = {}
for name, pid, v in sorted(missing, key=lambda m: m[0].encode()):
    if name not in newest or apt_pkg.version_compare(v, newest[name][1]) > 0:
        newest[name] = (pid, v)
expected = ",".join(str(newest[n][0]) for n in sorted(newest, key=lambda n: n.encode()))
reported = open(run + "/reported_ids.txt").read().split("\n")[:-1]
same = all(line == expected for line in reported) and reported
print("distribution ordering (python3-apt): %d missing ids; the scans' ids %s" %
      (len(newest), "are the same" if same else "DIFFER"))
sys.exit(0 if same else 1)
PY
