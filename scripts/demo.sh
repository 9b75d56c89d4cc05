#!/usr/bin/env bash
# Installs the packages, builds, and runs the main job in a fresh machine root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
echo "The install pipeline is not built yet; the build is ready in ${TOLVANE_BUILD_DIR:-$top/build}."
