#!/usr/bin/env bash
# Downloads one 1 GiB file from a local server with segdl (through tools/segdl_fetch), with
# aria2c -x16 -s16 and with curl, several times each in the same run, twice: with every
# connection throttled (so that parallel connections matter, as on a real CDN) and
# unthrottled (where the machine is the limit). Every tool's file is on disk when its time
# stops: segdl syncs before it moves the file into place, and aria2c and curl are followed by a
# sync of their file. Unthrottled, dd with fdatasync copies the same file as the disk's own
# time. segdl also runs as "segdl-md5", checking an MD5 digest, to show what the check costs.
#
# Prints the median wall time, CPU time (user + system) and peak memory of each tool, and:
#   segdl / aria2c and segdl / curl (wall, CPU, memory),
#   segdl-md5 / segdl (wall: the cost of the digest),
#   segdl / dd (wall, unthrottled: how close the download comes to the disk's own time).
#
#   bash bench/segdl_vs_tools.sh
#
# Each round runs every tool once, starting with a different tool each round, so that a
# disturbance of the machine does not always fall on the same tool; every run's wall time is
# printed beside the medians.
#
# Settings (environment): SIZE_MIB (1024), REPS (5), CURL_THROTTLED_REPS (1; a single
# connection is sixteen times slower there), THROTTLE (bytes per second per connection,
# 16777216), THREADS (16), WORK (where the served file lies, default /dev/shm, so that serving
# never waits for a disk), OUT (where the tools write, default a folder in the build tree: a
# real file system, as an installer's downloads are), MODES ("throttled unthrottled"), EXTRA
# (further segdl_fetch options). Not part of CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
SIZE_MIB=${SIZE_MIB:-1024}
REPS=${REPS:-5}
CURL_THROTTLED_REPS=${CURL_THROTTLED_REPS:-1}
THROTTLE=${THROTTLE:-16777216}
THREADS=${THREADS:-16}
WORK=${WORK:-/dev/shm}
MODES=${MODES:-"throttled unthrottled"}
EXTRA=${EXTRA:-}

if ! command -v aria2c >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -qq aria2 >/dev/null
fi
for tool in curl dd sync /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
fetch="$build/tools/segdl_fetch/segdl_fetch"
server_bin="$build/tests/support/file_server/file_server"
if [ ! -x "$fetch" ] || [ ! -x "$server_bin" ]; then
  bash "$top/scripts/build.sh"
fi

dir=$(mktemp -d "$WORK/segdl-bench.XXXXXX")
mkdir -p "${OUT:-$build/bench-out}"
out=$(mktemp -d "${OUT:-$build/bench-out}/run.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir" "$out"
}
trap cleanup EXIT

echo "segdl bench: ${SIZE_MIB} MiB from 127.0.0.1, $REPS runs per tool, $THREADS connections," \
     "$(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg); served from $WORK, written to $out"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$dir/source.bin"
source_md5=$(md5sum "$dir/source.bin" | cut -d' ' -f1)

start_server() {
  local throttle=$1
  "$server_bin" --file "$dir/source.bin" --name /image.bin --throttle "$throttle" > "$dir/port" &
  server_pid=$!
  for _ in $(seq 50); do
    [ -s "$dir/port" ] && break
    sleep 0.1
  done
  port=$(awk '/^PORT/ {print $2}' "$dir/port")
  url="http://127.0.0.1:$port/image.bin"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# run_tool NAME COMMAND...: one timed run, the output file synced before the time stops;
# appends "wall cpu rss_kib" to $dir/NAME.times.
run_tool() {
  local name=$1
  shift
  rm -f "$out/out.bin" "$out/out.bin.segdl" "$out/out.bin.sdindex" "$out/out.bin.aria2"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" \
    sh -c '"$@" && sync "$0"' "$out/out.bin" "$@" > "$dir/tool.log" 2>&1 || {
    echo "$name failed:" >&2
    tail -5 "$dir/tool.log" >&2
    exit 1
  }
  if ! cmp -s "$dir/source.bin" "$out/out.bin"; then
    echo "$name produced a wrong file" >&2
    exit 1
  fi
  awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$dir/time.txt" >> "$dir/$name.times"
}

median() {  # median of column $2 in file $1
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR] = $c} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

for mode in $MODES; do
  if [ "$mode" = throttled ]; then
    start_server "$THROTTLE"
    curl_reps=$CURL_THROTTLED_REPS
    tools=(segdl segdl-md5 aria2c curl)
    echo
    echo "== throttled: $((THROTTLE / 1048576)) MiB/s per connection =="
  else
    start_server 0
    curl_reps=$REPS
    tools=(segdl segdl-md5 aria2c curl dd)
    echo
    echo "== unthrottled =="
  fi
  rm -f "$dir"/*.times
  count=${#tools[@]}
  for rep in $(seq "$REPS"); do
    for i in $(seq 0 $((count - 1))); do
      case ${tools[$(((rep + i) % count))]} in
        segdl)
          # shellcheck disable=SC2086
          run_tool segdl "$fetch" "$url" "$out/out.bin" --threads "$THREADS" $EXTRA ;;
        segdl-md5)
          # shellcheck disable=SC2086
          run_tool segdl-md5 "$fetch" "$url" "$out/out.bin" --threads "$THREADS" \
            --hash "$source_md5" $EXTRA ;;
        aria2c)
          run_tool aria2c aria2c -x"$THREADS" -s"$THREADS" -q --allow-overwrite=true \
            --auto-file-renaming=false --summary-interval=0 -d "$out" -o out.bin "$url" ;;
        curl)
          if [ "$rep" -le "$curl_reps" ]; then
            run_tool curl curl -s -S -f -o "$out/out.bin" "$url"
          fi ;;
        dd)
          run_tool dd dd if="$dir/source.bin" of="$out/out.bin" bs=1M conv=fdatasync status=none ;;
      esac
    done
  done
  stop_server
  printf "%-10s %10s %10s %12s  %s\n" tool "wall s" "cpu s" "peak MiB" "every run's wall s"
  for name in "${tools[@]}"; do
    wall=$(median "$dir/$name.times" 1)
    cpu=$(median "$dir/$name.times" 2)
    rss=$(median "$dir/$name.times" 3)
    runs=$(awk '{printf "%s ", $1}' "$dir/$name.times")
    printf "%-10s %10s %10s %12.1f  %s\n" "$name" "$wall" "$cpu" \
      "$(awk -v r="$rss" 'BEGIN {print r / 1024}')" "$runs"
    key=${name//2/two}
    key=${key//-/_}
    eval "${key}_wall=$wall ${key}_cpu=$cpu ${key}_rss=$rss"
  done
  echo "segdl / aria2c: wall $(ratio "$segdl_wall" "$ariatwoc_wall")," \
       "cpu $(ratio "$segdl_cpu" "$ariatwoc_cpu"), memory $(ratio "$segdl_rss" "$ariatwoc_rss")"
  echo "segdl / curl:   wall $(ratio "$segdl_wall" "$curl_wall")," \
       "cpu $(ratio "$segdl_cpu" "$curl_cpu"), memory $(ratio "$segdl_rss" "$curl_rss")"
  echo "segdl-md5 / segdl, wall (the digest's cost): $(ratio "$segdl_md5_wall" "$segdl_wall")"
  if [ "$mode" != throttled ]; then
    echo "segdl / dd, wall (the disk's own time): $(ratio "$segdl_wall" "$dd_wall")"
  fi
done
echo
echo "source md5 $source_md5; every output compared byte for byte with the source"
