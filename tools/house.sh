#!/usr/bin/env bash
# Figures of the code's shape, for a change that moves things about: the longest functions in
# src/ (tests left out), the includes between its rooms, and every include that goes from a lower
# room to a higher one. Prints; passes or fails nothing.
#
#   tools/house.sh [HOW_MANY]     (default: the 15 longest functions)
set -euo pipefail
cd "$(dirname "$0")/.."
most=${1:-15}

# Lowest first: a room may include the rooms before it, never those after.
rooms=(common protocol net output query cache run)

rank() {
  local i
  for i in "${!rooms[@]}"; do
    [[ ${rooms[$i]} == "$1" ]] && echo "$i" && return
  done
  echo "unknown room: $1" >&2
  exit 1
}

sources=$(git ls-files 'src/*.cpp' 'src/*.h' | grep -v '_test\.cpp$')

echo "longest functions in src/ (lines, file, function):"
# shellcheck disable=SC2086 # one name per file
ctags --c++-kinds=f --fields=+ne -o - $(grep '\.cpp$' <<<"$sources") |
  awk -F'\t' '{
    start = ""; end = ""
    for (i = 4; i <= NF; i++) {
      if ($i ~ /^line:/) start = substr($i, 6)
      if ($i ~ /^end:/) end = substr($i, 5)
    }
    if (end != "") printf "%5d  %s  %s\n", end - start + 1, $2, $1
  }' | sort -rn | head -n "$most"

echo
echo "includes between rooms (files that include, from -> to):"
edges=$(for file in $sources; do
  from=$(cut -d/ -f2 <<<"$file")
  sed -n 's|^#include "\([a-z_]*\)/.*|\1|p' "$file" | sort -u | while read -r to; do
    if [[ $to != "$from" ]]; then
      echo "$from $to"
    fi
  done
done | sort | uniq -c)
echo "$edges"

echo
echo "includes from a lower room to a higher one (order: ${rooms[*]}):"
upward=0
while read -r count from to; do
  [[ -z $count ]] && continue
  if (($(rank "$from") < $(rank "$to"))); then
    echo "  $from -> $to ($count files)"
    upward=$((upward + 1))
  fi
done <<<"$edges"
echo "  $upward"
