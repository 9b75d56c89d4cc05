#!/usr/bin/env bash
# Configures and builds into build/ (or $TOLVANE_BUILD_DIR) with Ninja.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DTOLVANE_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
