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

now() { date +%s.%N; }
mbps() { awk -v b="$size" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

# Rounds interleave the three, so load from elsewhere on the machine hits them alike.
best_runner=999999 best_zlib=999999 best_gzip=999999
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a) ? b : a }'; }
for _ in 1 2 3; do
  read -r secs _ _ < <("$bench" "cat $work/text" "$work")
  best_runner=$(min "$best_runner" "$secs")
  t0=$(now); "$zlib1" <"$work/text" >/dev/null; t1=$(now)
  best_zlib=$(min "$best_zlib" "$(awk -v s="$t0" -v e="$t1" 'BEGIN { print e - s }')")
  t0=$(now); gzip -1 <"$work/text" >/dev/null; t1=$(now)
  best_gzip=$(min "$best_gzip" "$(awk -v s="$t0" -v e="$t1" 'BEGIN { print e - s }')")
done

echo "| 256 MiB of text | seconds (best of 3) | MB/s | vs zlib -1 |"
echo "|---|---|---|---|"
ratio() { awk -v z="$best_zlib" -v s="$1" 'BEGIN { printf "%.2fx", z / s }'; }
echo "| script runner (sh -c cat, pipes, zlib 1, budget, file) | $best_runner | $(mbps "$best_runner") | $(ratio "$best_runner") |"
echo "| direct zlib level 1 (C++ helper) | $best_zlib | $(mbps "$best_zlib") | 1.00x |"
echo "| gzip -1 | $best_gzip | $(mbps "$best_gzip") | $(ratio "$best_gzip") |"

read -r secs stored growth < <("$bench" "cat $work/text $work/text $work/text $work/text" "$work")
echo
echo "| 1 GiB written by a script | seconds | compressed bytes | peak RSS growth (kB) |"
echo "|---|---|---|---|"
echo "| script runner | $secs | $stored | $growth |"
