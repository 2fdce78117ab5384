#!/usr/bin/env bash
# Output capture through the script runner against direct zlib level 1 and gzip -1, on the same
# 256 MiB of text; then the runner's peak memory growth while a script writes 1 GiB.
# Usage: run.sh BUILD_FOLDER
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
ninja -C "$build" script_output_bench zlib1_deflate >/dev/null
bench=$build/bench/script_output/script_output_bench
zlib1=$build/bench/script_output/zlib1_deflate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$((256 * 1024 * 1024))
# Log-like text: numbers, words and a little noise, so compression has real work to do.
awk 'BEGIN { srand(7); for (i = 0; ; i++) printf "%d INFO request %d took %d ms from 10.%d.%d.%d\n", i, int(rand()*1e6), int(rand()*900), int(rand()*255), int(rand()*255), int(rand()*255) }' \
  | head -c "$size" >"$work/text" || true
cat "$work/text" >/dev/null  # warm the page cache

mbps() { awk -v b="$size" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a) ? b : a }'; }
# Wall and CPU (user + system, children included) seconds of one command, from bash's `time`.
measure() {
  local TIMEFORMAT='%R %U %S' out
  out=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$out"
}

# Rounds interleave the three, so load from elsewhere on the machine hits them alike. The machine
# may be shared: CPU seconds are the steadier figure, wall seconds the one a user sees.
declare -A wall cpu
for k in runner zlib gzip; do wall[$k]=999999; cpu[$k]=999999; done
record() {
  local k=$1 w c
  read -r w c
  wall[$k]=$(min "${wall[$k]}" "$w")
  cpu[$k]=$(min "${cpu[$k]}" "$c")
}
for _ in 1 2 3; do
  record runner < <(measure "$bench" "cat $work/text" "$work")
  record zlib < <(measure sh -c "'$zlib1' <'$work/text'")
  record gzip < <(measure sh -c "gzip -1 <'$work/text'")
done

echo "| 256 MiB of text (best of 3) | wall s | MB/s (wall) | CPU s | MB/s (CPU) | vs zlib -1 (CPU) |"
echo "|---|---|---|---|---|---|"
row() {
  local k=$1 name=$2
  echo "| $name | ${wall[$k]} | $(mbps "${wall[$k]}") | ${cpu[$k]} | $(mbps "${cpu[$k]}") |" \
    "$(awk -v z="${cpu[zlib]}" -v s="${cpu[$k]}" 'BEGIN { printf "%.2fx", z / s }') |"
}
row runner "script runner (sh -c cat, pipe, zlib 1, budget, file)"
row zlib "direct zlib level 1 (C++ helper)"
row gzip "gzip -1"

read -r secs stored growth < <("$bench" "cat $work/text $work/text $work/text $work/text" "$work")
echo
echo "| 1 GiB written by a script | seconds | compressed bytes | peak RSS growth (kB) |"
echo "|---|---|---|---|"
echo "| script runner | $secs | $stored | $growth |"
