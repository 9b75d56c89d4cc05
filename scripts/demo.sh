#!/usr/bin/env bash
# Installs the packages, builds, and runs a real silent install into a fresh machine root: a
# demo store gateway and archive server of ours start on 127.0.0.1 (each with a CA made at start
# and trusted through machine.json) and serve three component archives built on the spot; a
# configured copy of the installer fetches the component list, downloads, checks, extracts and
# sets up each component, records the install, and exits with its code. Then it prints what was
# installed.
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
gateway_tool="$build/tools/demo_gateway/demo_gateway"

# Our telemetry collector, on a free port of 127.0.0.1, keeping what it receives in $work.
"$build/tools/collector/tolvane-collector" --port 0 --port-file "$work/collector.port" \
  --store "$work/collector.db" > "$work/collector.log" &
collector_pid=$!
while [ ! -s "$work/collector.port" ]; do
  kill -0 $collector_pid 2>/dev/null || { cat "$work/collector.log"; exit 1; }
  sleep 0.05
done
collector_port=$(cat "$work/collector.port")

# A Windows machine with a small system SSD and a large NTFS data disk, reporting to the collector.
cat > "$TOLVANE_MACHINE_ROOT/machine.json" <<JSON
{"user": "demo", "elevated": true, "os_version": "10.0.19045",
 "drives": [{"letter": "C", "type": "fixed", "fs": "NTFS", "bus": "nvme", "ssd": true, "disk": 0,
             "free_bytes": 64424509440},
            {"letter": "D", "type": "fixed", "fs": "NTFS", "bus": "sata", "ssd": false, "disk": 1,
             "free_bytes": 536870912000}],
 "services": {"collector_host": "127.0.0.1", "collector_port": $collector_port}}
JSON

echo "== starting the demo gateway and archive server"
"$gateway_tool" serve --folder "$work/gateway" --setup "$build/tools/demo_setup/demo_setup" \
  --machine-json "$TOLVANE_MACHINE_ROOT/machine.json" > "$work/gateway.out" 2>&1 &
gateway_pid=$!
trap 'kill $gateway_pid $collector_pid 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q READY "$work/gateway.out" 2>/dev/null && break
  kill -0 $gateway_pid 2>/dev/null || { cat "$work/gateway.out"; exit 1; }
  sleep 0.1
done
sed 's/^READY /   /' "$work/gateway.out"

# The installer as the store hands it out: its configuration appended behind the trailer, saved
# in the user's Downloads folder.
downloads=$("$machine" path 'C:\Users\demo\Downloads')
mkdir -p "$downloads"
# TOLVANE_DEMO_WINDOW=1 configures the main window instead of the silent install: on $DISPLAY,
# the user agrees and presses install.
mode=2 how="silent"
[ -n "${TOLVANE_DEMO_WINDOW:-}" ] && mode=0 how="in the main window on ${DISPLAY:-no display}"
printf '{"channel_id": 2301, "version": "3.2.0.1", "display_name": "Tolvane", "install_mode": %s}' "$mode" |
  "$build/tools/make_installer/make_installer" "$build/src/TolvaneInstaller.exe" "$downloads/TolvaneInstaller.exe" -

echo "== running C:\\Users\\demo\\Downloads\\TolvaneInstaller.exe --engine-type=1 ($how, with the virtualization engine)"
set +e
"$downloads/TolvaneInstaller.exe" --engine-type=1 &
installer_pid=$!
"$gateway_tool" watch --pid $installer_pid
wait $installer_pid
code=$?
set -e
echo "== exit code: $code"

echo "== installed folders and files"
for folder in 'C:\Program Files\Quorvel\Tolvane' 'C:\Program Files\TolvaneBox' 'D:\TolvaneData'; do
  native=$("$machine" path "$folder")
  echo "$folder"
  [ -d "$native" ] && (cd "$native" && find . -type f -printf '    %P  (%s bytes)\n' | sort)
done

echo "== registry: the product (HKLM\\SOFTWARE\\Quorvel\\Tolvane)"
"$machine" reg dump 'HKLM\SOFTWARE\Quorvel\Tolvane'
echo "== registry: the uninstall entry and the URL protocol"
"$machine" reg get 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Tolvane'
"$machine" reg get 'HKCR\Tolvane\shell\open\command'

echo "== setup programs started, with their arguments"
cat "$TOLVANE_MACHINE_ROOT/setup_runs.jsonl"

echo "== the store launch (the store's program started with its tolvane:// URL)"
grep 'TolvaneStore.exe"' "$TOLVANE_MACHINE_ROOT/setup_runs.jsonl" || echo "   (none)"

echo "== the store's shortcuts"
for link in 'C:\Users\demo\Desktop\澜屿匣舟-畅玩手机软件游戏.lnk' \
            'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\澜屿匣舟-畅玩手机软件游戏.lnk'; do
  echo "$link"
  native=$("$machine" path "$link")
  if [ -f "$native" ]; then sed 's/^/    /' "$native"; else echo "    (missing)"; fi
done

echo "== program log (last 30 lines of C:\\Users\\demo\\AppData\\Local\\Temp\\Quorvel\\Tolvane\\tolvane_install.log)"
tail -n 30 "$("$machine" path 'C:\Users\demo\AppData\Local\Temp\Quorvel\Tolvane\tolvane_install.log')"

kill $collector_pid
wait $collector_pid || true
echo "== events the collector received from the install (its log; the store is $work/collector.db)"
grep -v ' cgi_monitor ' "$work/collector.log"
"$build/tools/collector/tolvane-collector" dump "$work/collector.db" > "$work/events.jsonl"
echo "== the first of them, as the collector stored it (all of them: $work/events.jsonl)"
head -n 1 "$work/events.jsonl"
echo "== the end of the install stage, with every parameter it carried"
grep -m 1 '"code":"installer_install_complete"' "$work/events.jsonl" || echo "   (none)"

echo
echo "The machine root stays in $work for inspection."
exit $code
