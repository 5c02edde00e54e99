#!/usr/bin/env bash
# Puts each fault of tools/mutate/faults.txt into a copy of the tree, one at a time, rebuilds
# what the fault's tests link and runs them: a report of caught and missed faults per module.
#   scripts/mutate.sh [--only REGEX] [--part K/N] [--list] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh" >/dev/null
exec python3 tools/mutate/mutate.py "$@"
