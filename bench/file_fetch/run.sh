#!/usr/bin/env bash
# Archive speed and peak memory of the file fetcher (Deflate level 6 + AES-256, signed as it is
# written, as the upload does) against `zip -r -6` (Info-ZIP: no AES) and `7z a -tzip -mem=AES256 -mmt=1`
# on the same ~300 MB of mixed files. Peak memory of the fetcher is its growth over the process's
# size before it started (the broker's growth); for the tools it is their whole peak RSS. Speeds are over CPU time (user + system), which a shared
# machine disturbs less than wall time; both are shown. Usage: run.sh BUILD_DIR [MEGABYTES]
set -euo pipefail
build=$(cd "$1" && pwd)
mb=${2:-300}
bin="$build/bench/file_fetch/file_fetch_bench"
[[ -x "$bin" ]] || ninja -C "$build" file_fetch_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" make-data "$work/data" "$mb"
input_mb=$(du -sm --apparent-size "$work/data" | cut -f1)

row() {  # name wall_seconds cpu_seconds rss_kib archive
  local size_mb
  size_mb=$(du -m --apparent-size "$5" | cut -f1)
  awk -v n="$1" -v w="$2" -v c="$3" -v r="$4" -v in_mb="$input_mb" -v out="$size_mb" \
    'BEGIN { printf "| %-30s | %6.2f | %6.2f | %8.1f | %8.1f | %6d |\n", n, w, c, in_mb / c, r / 1024, out }'
}

echo "input: ${input_mb} MB (half text, half incompressible, 500 small files)"
echo "| tool                           | wall s | CPU s  | MB/s CPU | peak MB  | out MB |"
echo "|--------------------------------|--------|--------|----------|----------|--------|"
read -r w c r < <("$bin" fetcher "$work/data" "$work/fetcher.zip")
row "fetcher, AES-256 + signing" "$w" "$c" "$r" "$work/fetcher.zip"
fetch_c=$c
read -r w c r < <("$bin" fetcher-nosign "$work/data" "$work/fetcher-nosign.zip")
row "fetcher, AES-256, archive only" "$w" "$c" "$r" "$work/fetcher-nosign.zip"
archive_c=$c
read -r w c r < <("$bin" fetcher-plain "$work/data" "$work/fetcher-plain.zip")
row "fetcher, no encryption" "$w" "$c" "$r" "$work/fetcher-plain.zip"
read -r w c r < <(cd "$work" && "$bin" run -- zip -r -q -6 "$work/zip.zip" data)
row "zip -r -6 (no encryption)" "$w" "$c" "$r" "$work/zip.zip"
zip_c=$c
read -r w c r < <(cd "$work" && "$bin" run -- 7z a -tzip -mem=AES256 -mmt=1 -pQUARTZEN \
  "$work/7z.zip" data)
row "7z a -tzip AES256 -mmt=1" "$w" "$c" "$r" "$work/7z.zip"
awk -v a="$archive_c" -v f="$fetch_c" -v z="$zip_c" 'BEGIN {
  printf "fetcher archive speed / Info-ZIP level 6 speed: %.2f (target >= 0.90)\n", z / a
  printf "with the upload signing pass: %.2f\n", z / f }'
if 7z t -pQUARTZEN "$work/fetcher.zip" >/dev/null; then
  echo "7-Zip opens the fetcher's archive with the password: yes"
else
  echo "7-Zip opens the fetcher's archive with the password: NO"
fi
