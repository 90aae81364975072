#!/usr/bin/env bash
# Scanner benchmark: throughput against `openssl dgst -sha256` over the same files, entries per
# second on 10,000 small plug-ins, and peak memory while hashing a 2 GiB sparse file.
# Usage: bench/scan_bench.sh [build-dir] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}"
seed="${2:-20240611}"

bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DKB_BENCH=ON -DKB_TESTS=OFF >/dev/null
tool="$build/scan_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/kb-scan-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$tool" make-library "$work/library" "$seed"
"$tool" make-small "$work/small" "$seed" 10000
bytes=$(find "$work/library" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
files=$(find "$work/library" -type f | wc -l)
# A bundle's module is hashed a second time for module_sha256 (from the same read); every bundle here has one
# module in its x86_64-win folder, which its identification picks.
module_bytes=$(find "$work/library" -path '*/x86_64-win/*' -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
# Warm the page cache so both sides hash from memory.
find "$work/library" -type f -print0 | xargs -0 cat >/dev/null

best_openssl=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  (cd "$work/library" && find . -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null)
  end=$(date +%s.%N)
  best_openssl=$(awk -v s="$start" -v e="$end" -v b="$best_openssl" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
done

read -r entries scanned_bytes scan_seconds < <("$tool" scan "$work/library" 3)
read -r small_entries _ small_seconds < <("$tool" scan "$work/small" 3)

mkdir -p "$work/huge" "$work/modest"
truncate -s 2G "$work/huge/Huge.dll"
truncate -s 16M "$work/modest/Modest.dll"
peak_huge=$("$tool" peak "$work/huge")
peak_modest=$("$tool" peak "$work/modest")

awk -v bytes="$bytes" -v files="$files" -v entries="$entries" -v scanned="$scanned_bytes" \
    -v ts="$scan_seconds" -v to="$best_openssl" -v se="$small_entries" -v ss="$small_seconds" \
    -v ph="$peak_huge" -v pm="$peak_modest" -v mb="$module_bytes" 'BEGIN {
  printf "library: %d files, %.1f MB, %d plug-ins (%.1f MB by their sizes)\n", files, bytes / 1e6, entries, scanned / 1e6
  printf "scan throughput:    %8.1f MB/s  (best of 3: %.3f s)\n", bytes / 1e6 / ts, ts
  printf "openssl dgst:       %8.1f MB/s  (best of 3: %.3f s)\n", bytes / 1e6 / to, to
  printf "ratio scan/openssl: %8.3f  (goal >= 0.9)\n", to / ts
  printf "hashing rate:       %8.1f MB/s  (%.1f MB hashed: the files, and %.1f MB of bundle modules again)\n", (bytes + mb) / 1e6 / ts, (bytes + mb) / 1e6, mb / 1e6
  printf "small files:        %8.0f entries/s  (%d entries in %.3f s)\n", se / ss, se, ss
  printf "peak memory:        %8d KiB hashing a 2 GiB sparse file, %d KiB for 16 MiB\n", ph, pm
}'
