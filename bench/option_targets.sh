#!/usr/bin/env bash
# Figures for the options that shape a run, against the simulator on loopback: three masters
# whose lists overlap, a window of 1.5 s, and direct queries that end once answered. It prints
# what it measured and passes or fails nothing.
#
#   bench/option_targets.sh [BUILD_DIR] [ROUNDS]     (default: build/default, 5 rounds)
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-5}
work=$(mktemp -d)
sims=()

# Ends the simulators this script started, by pid, and removes its directory.
finish() {
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# Starts a simulator with the given options; sets `ready` to its ready line.
start_sim() {
  local name=$1
  shift
  "$build/simnet" --master 127.0.0.1:0 --lifetime 30 --summary "$work/$name.summary" "$@" \
    >"$work/$name.ready" &
  sims+=($!)
  for _ in $(seq 100); do
    ready=$(head -n 1 "$work/$name.ready")
    [[ $ready == ready* ]] && return
    sleep 0.05
  done
  echo "option_targets: the simulator did not start" >&2
  exit 1
}

# A field of a ready line: master, masters or server_port.
field() {
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"
}

# Ends every simulator, so that their summaries are written.
stop_sims() {
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sims=()
}

# Runs serverlist in the work directory with the given options; sets `elapsed` (ms), `status` and
# leaves its output in $work/out.
run() {
  local start end
  start=$(date +%s%N)
  status=0
  (cd "$work" && "$build/serverlist" "$@" >"$work/out" 2>"$work/err") || status=$?
  end=$(date +%s%N)
  elapsed=$(((end - start) / 1000000))
  rm -f "$work/servercache.dat"
}

summary_value() {
  sed -n "s/^$2=//p" "$work/$1.summary"
}

echo "three masters: two networks of 100 servers, and a master that lists 50 of the first again"
echo "round  reports  distinct  most requests to a server  elapsed ms"
for round in $(seq "$rounds"); do
  start_sim a --servers 100 --latency 0-150 --masters 2 --overlap 50 --seed "$round"
  masters=$(field "$ready" masters)
  start_sim b --servers 100 --latency 0-150 --seed "$round"
  run --json --master="${masters%%,*}" --master="${masters#*,}" "$(field "$ready" master)"
  stop_sims
  reports=$(grep -c '^{"address"' "$work/out" || true)
  distinct=$(grep -o '^{"address":"[^"]*"' "$work/out" | sort -u | wc -l)
  most=$(($(summary_value a max_requests_per_server) > $(summary_value b max_requests_per_server) ?
    $(summary_value a max_requests_per_server) : $(summary_value b max_requests_per_server)))
  printf '%5d  %7d  %8d  %25d  %10d\n' "$round" "$reports" "$distinct" "$most" "$elapsed"
done

echo
echo "--timeout=1.5: one master, 100 servers at 0-150 ms"
echo "round  reports  elapsed ms"
for round in $(seq "$rounds"); do
  start_sim t --servers 100 --latency 0-150 --seed "$round"
  run --timeout=1.5 "$(field "$ready" master)"
  stop_sims
  printf '%5d  %7d  %10d\n' "$round" "$(grep -c '^sv_hostname: ' "$work/out" || true)" "$elapsed"
done

echo
echo "--server: three live servers at 0-50 ms, then a dead one beside them"
echo "round  live: exit  elapsed ms  with a dead one: exit  elapsed ms"
for round in $(seq "$rounds"); do
  start_sim d --servers 4 --latency 0-50 --silent-every 4 --seed "$round"
  port=$(field "$ready" server_port)
  run --server=127.1.0.1:"$port" --server=127.1.0.2:"$port" --server=127.1.0.3:"$port"
  live_status=$status live_elapsed=$elapsed
  run --server=127.1.0.1:"$port" --server=127.1.0.2:"$port" --server=127.1.0.3:"$port" \
    --server=127.1.0.4:"$port"
  stop_sims
  printf '%5d  %10d  %10d  %21d  %10d\n' "$round" "$live_status" "$live_elapsed" "$status" \
    "$elapsed"
done
