#!/usr/bin/env bash
# How long a run takes when the resolver never answers: a named server, a server file of names
# and a master by name, each with --timeout=1. The resolver is a simulator on 127.53.0.1:53 that
# reads every query and answers none; a mount namespace of its own points /etc/resolv.conf at
# it, in a network namespace of its own. Needs root and unshare. It prints what it measured and
# passes or fails nothing.
#
#   bench/silent_resolver.sh [BUILD_DIR]     (default: build/default)
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
if [[ ${SILENT_RESOLVER_INSIDE:-} != 1 ]]; then
  exec env SILENT_RESOLVER_INSIDE=1 unshare --net --mount "$0" "$build"
fi

work=$(mktemp -d)
sim=
finish() {
  [[ -n $sim ]] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

ip link set lo up
echo "nameserver 127.53.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
# A master that never sends a list: every datagram to it, a DNS query among them, goes unanswered.
"$build/simnet" --master 127.53.0.1:53 --master-silent --servers 0 --lifetime 60 \
  >"$work/ready" &
sim=$!
for _ in $(seq 100); do
  [[ $(head -n 1 "$work/ready") == ready* ]] && break
  sleep 0.05
done
printf 'a.silent.test:27960\nb.silent.test:27960\n127.0.0.1:9\nc.silent.test:27960\n' \
  >"$work/servers.txt"

printf '%-36s %9s %6s  %s\n' run elapsed status "standard error"
measure() {
  local name=$1 start end status=0
  shift
  start=$(date +%s%N)
  (cd "$work" && "$build/serverlist" "$@" >"$work/out" 2>"$work/err") || status=$?
  end=$(date +%s%N)
  printf '%-36s %7.2f s %6d  %s\n' "$name" "$(((end - start) / 1000000))e-3" "$status" \
    "$(tr '\n' '|' <"$work/err" | cut -c 1-200)"
}
measure "--server=NAME" --timeout=1 --server=a.silent.test:27960
measure "--server-file with names" --timeout=1 --server-file=servers.txt
measure "a master by name" --timeout=1 master.silent.test:27950
measure "two masters, one by name" --timeout=1 master.silent.test:27950 --master=127.0.0.1:9
