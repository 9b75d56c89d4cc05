#!/usr/bin/env bash
# Installs the packages, builds, and runs every test in parallel.
# Pass a ctest label to narrow the run: scripts/test.sh -L unit  (labels: unit, e2e).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 600 "$@"
