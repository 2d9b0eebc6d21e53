#!/usr/bin/env bash
# What a hostile master makes serverlist print: it answers the list request with an empty list,
# then sends its own 30,000-byte status replies from its address as fast as loopback takes them,
# for longer than the five-second window. For the report and for --json, prints the bytes that
# reached standard output, the replies the master sent, and the run's elapsed time. It passes or
# fails nothing.
#
#   bench/flood_output.sh [BUILD_DIR] [BYTES]     (default: build/default, 30000)
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
bytes=${2:-30000}
work=$(mktemp -d)
sim=

# Ends the simulator this script started, by pid, and removes its directory.
finish() {
  if [[ -n $sim ]]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

# Counts the bytes of standard input, keeping the last 4 KiB of it in the file named.
count_bytes() {
  python3 -c '
import os, sys
total, tail = 0, b""
while True:
    chunk = os.read(0, 1 << 20)
    if not chunk:
        break
    total += len(chunk)
    tail = (tail + chunk)[-4096:]
open(sys.argv[1], "wb").write(tail)
print(total)' "$1"
}

printf '| mode | bytes printed | replies the master sent | elapsed s | last line |\n'
printf '|---|--:|--:|--:|---|\n'
for mode in report --json; do
  args=()
  [[ $mode == report ]] || args=("$mode")
  # The flood lasts past the window; the simulator outlives the run.
  "$build/simnet" --master 127.0.0.1:0 --servers 0 --flood 6000 --flood-status "$bytes" \
    --lifetime 20 --log "$work/events" >"$work/ready" &
  sim=$!
  for _ in $(seq 100); do
    ready=$(head -n 1 "$work/ready")
    [[ $ready == ready* ]] && break
    sleep 0.05
  done
  master=$(sed -n 's/.* master=\([^ ]*\).*/\1/p' <<<"$ready")
  if [[ -z $master ]]; then
    echo "flood_output: the simulator did not start" >&2
    exit 1
  fi
  start=$(date +%s%N)
  printed=$(cd "$work" && timeout 60 "$build/serverlist" "${args[@]}" "$master" 2>/dev/null |
    count_bytes "$work/tail")
  end=$(date +%s%N)
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=
  sent=$(sed -n 's/.*unsolicited flood [^ ]* \([0-9]*\)$/\1/p' "$work/events")
  last=$(tail -n 1 "$work/tail" | cut -c 1-200)
  [[ $mode == --json ]] || last=-
  printf '| %s | %s | %s | %s | %s |\n' "$mode" "$printed" "${sent:-?}" \
    "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')" "$last"
done
