#!/usr/bin/env bash
# Installs the packages, builds, and runs the installer silently in a fresh machine root: a
# configured copy of the installer (its install configuration appended to its own file) starts,
# chooses its drive and folders, records its settings and events, and stops with its exit code.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")
export TOLVANE_MACHINE_ROOT="$work/machine"
export HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$TOLVANE_MACHINE_ROOT" "$HOME" "$TMPDIR"
machine="$build/tools/machine/tolvane-machine"

# A Windows machine with a small system SSD and a large NTFS data disk.
cat > "$TOLVANE_MACHINE_ROOT/machine.json" <<'JSON'
{"user": "demo", "elevated": true, "os_version": "10.0.19045",
 "drives": [{"letter": "C", "type": "fixed", "fs": "NTFS", "bus": "nvme", "ssd": true, "disk": 0,
             "free_bytes": 64424509440},
            {"letter": "D", "type": "fixed", "fs": "NTFS", "bus": "sata", "ssd": false, "disk": 1,
             "free_bytes": 536870912000}]}
JSON

# The installer as the store hands it out: its configuration appended behind the trailer, saved
# in the user's Downloads folder.
downloads=$("$machine" path 'C:\Users\demo\Downloads')
mkdir -p "$downloads"
printf '%s' '{"channel_id": 2301, "version": "3.2.0.1", "display_name": "Tolvane", "install_mode": 2}' |
  "$build/tools/make_installer/make_installer" "$build/src/TolvaneInstaller.exe" "$downloads/TolvaneInstaller.exe" -

echo "== running C:\\Users\\demo\\Downloads\\TolvaneInstaller.exe --mode=2 (silent) in $TOLVANE_MACHINE_ROOT"
set +e
"$downloads/TolvaneInstaller.exe" --mode=2
code=$?
set -e
echo "== exit code: $code"

echo "== program log (C:\\Users\\demo\\AppData\\Local\\Temp\\Quorvel\\Tolvane\\tolvane_install.log)"
cat "$("$machine" path 'C:\Users\demo\AppData\Local\Temp\Quorvel\Tolvane\tolvane_install.log')"

echo "== registry: HKLM\\SOFTWARE\\Quorvel\\Tolvane"
"$machine" reg get 'HKLM\SOFTWARE\Quorvel\Tolvane'
echo "== registry: HKLM\\SOFTWARE\\Quorvel\\Tolvane\\Env"
"$machine" reg get 'HKLM\SOFTWARE\Quorvel\Tolvane\Env'
echo "== events reported: $(wc -l < "$TOLVANE_MACHINE_ROOT/reports.jsonl")"
cut -c1-160 "$TOLVANE_MACHINE_ROOT/reports.jsonl"

echo
echo "Start-up, configuration, drive choice, single instance and shut-down run for real; the"
echo "install pipeline (component list, downloads, extraction, setup) is not built yet, so the"
echo "silent run ends at once with its result. The machine root stays in $work for inspection."
