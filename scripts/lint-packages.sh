#!/usr/bin/env bash
# Builds the .deb and the .rpm for installation (the default agent home, no sanitizers) in
# build/package/ and runs lintian and rpmlint on them where those tools are present.
# Exits 1 when either reports an error or a warning (overrides are listed in the packages).
#
# usage: scripts/lint-packages.sh [--compare DEB...]
#   --compare DEB...  also run lintian on these .deb files, for comparison; their findings
#                     do not change the exit status
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${PACKAGE_BUILD_DIR:-$ROOT/build/package}
compare=()
if [ "${1:-}" = --compare ]; then
  shift
  compare=("$@")
fi

# shellcheck source=lib/toolchain.sh
. "$ROOT/scripts/lib/toolchain.sh"
mapfile -t TOOLCHAIN < <(toolchain_args)
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${TOOLCHAIN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_SANITIZE=OFF -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCHMARKS=OFF \
  -DAGENT_HOME=/opt/Zentrova/agent_service/ >"$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target agent_service >"$BUILD/build.log" 2>&1 \
  || { tail -n 40 "$BUILD/build.log"; exit 1; }
OUT=$BUILD/out
rm -rf "$OUT"
(cd "$BUILD" && cpack -B "$OUT" >"$BUILD/cpack.log" 2>&1) || { cat "$BUILD/cpack.log"; exit 1; }

status=0
# count KIND FILE: the number of findings of that kind (E or W) in a tool's output.
tally() { grep -cE "$1" "$2" || true; }

deb=$(ls "$OUT"/*.deb)
if command -v lintian >/dev/null 2>&1; then
  echo "== lintian $(basename "$deb")"
  lintian --info --display-info --show-overrides "$deb" >"$OUT/lintian.txt" 2>&1 || true
  sed 's/^/  /' "$OUT/lintian.txt"
  errors=$(tally '^E: ' "$OUT/lintian.txt")
  warnings=$(tally '^W: ' "$OUT/lintian.txt")
  echo "  lintian: $errors error(s), $warnings warning(s)"
  [ "$errors" = 0 ] && [ "$warnings" = 0 ] || status=1
  for other in "${compare[@]}"; do
    echo "== lintian $(basename "$other") (for comparison)"
    lintian "$other" >"$OUT/lintian-other.txt" 2>&1 || true
    sed 's/^/  /' "$OUT/lintian-other.txt"
    echo "  lintian: $(tally '^E: ' "$OUT/lintian-other.txt") error(s)," \
         "$(tally '^W: ' "$OUT/lintian-other.txt") warning(s)"
  done
else
  echo "lintian not installed: the .deb was not checked (apt-get install lintian)"
fi

rpm_file=$(ls "$OUT"/*.rpm 2>/dev/null || true)
if [ -z "$rpm_file" ]; then
  echo "no .rpm built (rpmbuild missing)"
elif command -v rpmlint >/dev/null 2>&1; then
  echo "== rpmlint $(basename "$rpm_file")"
  rpmlint -r "$ROOT/packaging/rpm/rpmlintrc" "$rpm_file" >"$OUT/rpmlint.txt" 2>&1 || true
  sed 's/^/  /' "$OUT/rpmlint.txt"
  errors=$(tally ': E: ' "$OUT/rpmlint.txt")
  warnings=$(tally ': W: ' "$OUT/rpmlint.txt")
  echo "  rpmlint: $errors error(s), $warnings warning(s)"
  [ "$errors" = 0 ] && [ "$warnings" = 0 ] || status=1
else
  echo "rpmlint not installed: the .rpm was not checked (apt-get install rpmlint)"
fi
exit "$status"
