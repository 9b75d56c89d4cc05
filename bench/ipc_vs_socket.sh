#!/usr/bin/env bash
# Two processes exchange messages of 16 B, 1 KiB, 16 KiB and 64 KiB through a Unix-domain socket
# pair, through the raw shared-memory channel and through ipc::Send, in one run: the median and
# p99 latency of a round trip and the round trips per second with 16 in flight, with each
# channel's ratios to the socket pair.
#
#   bash bench/ipc_vs_socket.sh [round trips per size, default 2000]
#
# Builds first (scripts/build.sh). Runs in a temporary machine root of its own. Not part of CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
bash "$top/scripts/build.sh" >/dev/null
exec "$build/bench/ipc_bench" "$@"
