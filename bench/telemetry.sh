#!/usr/bin/env bash
# Builds and runs the telemetry client's benchmark (bench/telemetry_bench.cpp): Report's cost on
# the caller's thread and events per second to the collector's store, against plain JSON lines.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
bash "$top/scripts/build.sh" >/dev/null
"$build/bench/telemetry_bench" "$@"
