#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Safe to run again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libzmq3-dev cppzmq-dev nlohmann-json3-dev
  libarchive-dev libssl-dev openssl libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  rpm python3-rpm python3-apt python3 dpkg-dev zip unzip time procps file curl
  dnf createrepo-c util-linux
  clang-16 libclang-rt-16-dev lld-16
)

# The browser the console's page is tested in; where the distribution has no package of it the
# build goes on and that one test reports itself skipped.
OPTIONAL=(chromium)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
optional=()
for p in "${OPTIONAL[@]}"; do installed "$p" || optional+=("$p"); done

if [ ${#missing[@]} -eq 0 ] && [ ${#optional[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#optional[@]} -gt 0 ]; then
  echo "install-deps: installing ${optional[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${optional[@]}" ||
    echo "install-deps: ${optional[*]} could not be installed; the console's browser test will be skipped"
fi
