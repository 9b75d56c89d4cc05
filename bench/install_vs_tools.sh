#!/usr/bin/env bash
# Times a whole silent install of a component set of about 500 MiB of 7z archives, served from
# 127.0.0.1 (tools/demo_gateway, bench set), against the sum of its physical work measured in
# the same run: the same archives fetched by curl, digested by md5sum and extracted by bsdtar
# (libarchive's own tool, the codec the installer carries). Prints each run, the medians and the
# ratio install / work; the installer should add no more than 10 % to the work.
#
#   bash bench/install_vs_tools.sh
#
# Every round runs both sides once, starting with a different one each round, each in a fresh
# folder (the installer in a fresh machine root), so that neither always meets a warm or a cold
# page cache first. Settings (environment): REPS (3), OUT (where both sides write; default a
# folder in the build tree, a real file system as an installer's). Not part of CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$top/build}
REPS=${REPS:-3}

if ! command -v bsdtar >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -qq libarchive-tools >/dev/null
fi
for tool in curl md5sum bsdtar; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
gateway_tool="$build/tools/demo_gateway/demo_gateway"
installer="$build/src/TolvaneInstaller.exe"
[ -x "$gateway_tool" ] && [ -x "$installer" ] || bash "$top/scripts/build.sh"

mkdir -p "${OUT:-$build/bench-out}"
dir=$(mktemp -d "${OUT:-$build/bench-out}/install.XXXXXX")
gateway_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

cat > "$dir/machine.json" <<'JSON'
{"user": "bench", "elevated": true,
 "drives": [{"letter": "C", "type": "fixed", "fs": "NTFS", "bus": "nvme", "ssd": true, "disk": 0,
             "free_bytes": 536870912000}]}
JSON
echo "install bench: building the archives ..."
"$gateway_tool" serve --set bench --folder "$dir/gateway" --setup "$build/tools/demo_setup/demo_setup" \
  --machine-json "$dir/machine.json" --components-out "$dir/components.txt" > "$dir/gateway.out" 2>&1 &
gateway_pid=$!
for _ in $(seq 3000); do
  grep -q READY "$dir/gateway.out" 2>/dev/null && break
  kill -0 $gateway_pid 2>/dev/null || { cat "$dir/gateway.out"; exit 1; }
  sleep 0.1
done
total=$(du -cb "$dir"/gateway/archives/*.7z | tail -1 | cut -f1)
echo "install bench: $(wc -l < "$dir/components.txt") components, $((total / 1048576)) MiB of" \
     "archives from 127.0.0.1, $REPS rounds, $(nproc) cores; written to $dir"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

# One silent install into a fresh machine root; prints its wall time.
run_installer() {
  local root
  root=$(mktemp -d "$dir/machine.XXXXXX")
  cp "$dir/machine.json" "$root/machine.json"
  mkdir -p "$root/drives/C/Users/bench/Downloads"
  cp "$installer" "$root/drives/C/Users/bench/Downloads/TolvaneInstaller.exe"
  local start end code
  start=$(now)
  set +e
  TOLVANE_MACHINE_ROOT="$root" HOME="$root" TMPDIR="$root" \
    "$root/drives/C/Users/bench/Downloads/TolvaneInstaller.exe" --mode=2 --engine-type=1 \
    --pullup-type=0
  code=$?
  set -e
  end=$(now)
  if [ $code -ne 0 ]; then
    echo "the installer exited with $code" >&2
    tail -n 20 "$root/drives/C/Users/bench/AppData/Local/Temp/Quorvel/Tolvane/tolvane_install.log" >&2
    exit 1
  fi
  rm -rf "$root"
  elapsed "$start" "$end"
}

# The same physical work with the tools, component after component; prints the fetch, digest
# and extraction times and their sum.
run_tools() {
  local work fetch=0 digest=0 extract=0 t0 t1 t2 t3
  work=$(mktemp -d "$dir/tools.XXXXXX")
  while read -r name url md5; do
    t0=$(now)
    curl -s -f -o "$work/$name.7z" "$url"
    t1=$(now)
    [ "$(md5sum "$work/$name.7z" | cut -d' ' -f1)" = "$md5" ] || { echo "bad digest: $name" >&2; exit 1; }
    t2=$(now)
    mkdir -p "$work/$name"
    bsdtar -xf "$work/$name.7z" -C "$work/$name"
    t3=$(now)
    fetch=$(add "$fetch" "$(elapsed "$t0" "$t1")")
    digest=$(add "$digest" "$(elapsed "$t1" "$t2")")
    extract=$(add "$extract" "$(elapsed "$t2" "$t3")")
  done < "$dir/components.txt"
  rm -rf "$work"
  echo "$fetch $digest $extract $(add "$(add "$fetch" "$digest")" "$extract")"
}

installs=()
works=()
for round in $(seq "$REPS"); do
  if [ $((round % 2)) -eq 1 ]; then
    install=$(run_installer)
    read -r fetch digest extract work <<< "$(run_tools)"
  else
    read -r fetch digest extract work <<< "$(run_tools)"
    install=$(run_installer)
  fi
  installs+=("$install")
  works+=("$work")
  printf 'round %d: install %6.2f s | curl %5.2f s + md5sum %5.2f s + bsdtar %5.2f s = %6.2f s\n' \
    "$round" "$install" "$fetch" "$digest" "$extract" "$work"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mi=$(median "${installs[@]}")
mw=$(median "${works[@]}")
awk -v i="$mi" -v w="$mw" 'BEGIN {
  printf "median: install %.2f s, physical work %.2f s, ratio %.3f (the installer adds %+.1f %%)\n",
         i, w, i / w, (i / w - 1) * 100 }'
