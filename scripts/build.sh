#!/usr/bin/env bash
# Configures and builds into build/ (or $TOLVANE_BUILD_DIR) with Ninja.
# TOLVANE_SANITIZE=address (ASan with UBSan) or thread (TSan) builds into build-<sanitizer>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${TOLVANE_SANITIZE:-}
build=${TOLVANE_BUILD_DIR:-$top/build${sanitize:+-$sanitize}}
bench=ON
[ -n "$sanitize" ] && bench=OFF
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
  -DTOLVANE_WERROR=ON -DTOLVANE_SANITIZE="$sanitize" -DTOLVANE_BUILD_BENCH=$bench "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
