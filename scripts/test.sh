#!/usr/bin/env bash
# Installs the packages, builds, and runs every test in parallel.
# Pass a ctest label to narrow the run: scripts/test.sh -L unit  (labels: unit, e2e, threads).
# TOLVANE_SANITIZE=address or thread runs the tests of a sanitizer build (build-<sanitizer>/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${TOLVANE_SANITIZE:-}
build=${TOLVANE_BUILD_DIR:-$top/build${sanitize:+-$sanitize}}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
cd "$build"
# Sanitizer reports end the process with a failure; leaks of process-wide singletons that are
# never destroyed on purpose are still reachable and not reported.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Child programs the tests start inherit the options, so their reports count too.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan_suppressions.txt}
ctest -j"$(nproc)" --output-on-failure --timeout 600 "$@"
