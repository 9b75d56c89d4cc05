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
# As many compile jobs as cores, but no more than the free memory holds: a sanitizer build of the
# heaviest sources takes about 1.5 GiB per job.
jobs=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
mem_jobs=$((avail_kb / (1536 * 1024)))
[ "$mem_jobs" -lt 1 ] && mem_jobs=1
[ "$mem_jobs" -lt "$jobs" ] && jobs=$mem_jobs
cmake --build "$build" -j"$jobs"
