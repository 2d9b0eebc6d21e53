#!/usr/bin/env bash
# What a master's list can make a run send, and what retries still find, against the simulator
# and a fake master on loopback. Prints figures and passes or fails nothing. Needs root for the
# raw socket of bench/aimed_list.py; run it in a network namespace of its own:
#
#   unshare -n sh -c 'ip link set lo up && bench/aim_figures.sh [BUILD_DIR]'
#
# 1. One spoofed list datagram of 4,678 ports at one loopback address: bytes at that address per
#    byte the attacker sent.
# 2. A list of 1,000,000 entries, 20 servers and then addresses where nobody answers, with the
#    default retries: the status requests sent.
# 3. 1,000 servers at 20-300 ms, one in ten down, 3 % and 10 % of datagrams lost, seeds 1 to 6:
#    the live servers printed (of 900) and the status requests sent.
# 4. The same with a third of the servers on IPv6 alone. The simulator puts them all on [::1],
#    so serverlist takes them with --per-address=1000.
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== one spoofed list datagram"
"$here/aimed_list.py" "$build/serverlist"

# Runs serverlist, with the options in $client_options, under the simulator with the given
# simulator options; prints the reports of live servers and the status requests the simulator
# saw.
client_options=()
sim_run() {
  rm -f "$work/summary"
  (cd "$work" && rm -f servercache.dat &&
    "$build/simnet" --master 127.0.0.1:37950 --server-port 37960 --summary "$work/summary" \
      --lifetime 30 "$@" -- "$build/serverlist" "${client_options[@]}" \
      127.0.0.1:37950 >"$work/out" 2>/dev/null)
  local printed requests phantom
  printed=$(grep -cE '^(127\.1\.[0-9.]*:37960|\[::1\]:[0-9]+)$' "$work/out" || true)
  requests=$(sed -n 's/^requests=//p' "$work/summary")
  phantom=$(sed -n 's/^phantom_requests=//p' "$work/summary")
  echo "printed=$printed requests=$((requests + phantom))"
}

echo "== a list of 1,000,000 entries, 999,980 of them never answer"
sim_run --servers 20 --phantom-listed 999980

echo "== 1,000 servers at 20-300 ms, one in ten down"
for loss in 3 10; do
  for seed in 1 2 3 4 5 6; do
    echo "loss=$loss% seed=$seed $(sim_run --servers 1000 --latency 20-300 --silent-every 10 \
      --loss "$loss" --seed "$seed")"
  done
done

echo "== the same with a third of them (330) on IPv6 alone, on [::1]"
client_options=(--per-address=1000)
for loss in 3 10; do
  for seed in 1 2 3 4 5 6; do
    echo "loss=$loss% seed=$seed $(sim_run --servers 1000 --latency 20-300 --silent-every 10 \
      --loss "$loss" --seed "$seed" --ipv6-share 33)"
  done
done
