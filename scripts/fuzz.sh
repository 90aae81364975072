#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs the ZIP reader's target for a while, starting
# from seed archives of every method. Usage: scripts/fuzz.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz
seconds="${1:-60}"
dir=build/fuzz
CC=clang-19 CXX=clang++-19 bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKB_FUZZ=ON -DKB_SANITIZE=ON -DKB_TESTS=OFF
corpus="$dir/corpus/zip_reader"
if [ ! -d "$corpus" ]; then
  mkdir -p "$corpus"
  python3 fuzz/make_zip_seeds.py "$corpus"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$dir/zip_reader_fuzz" -dict=fuzz/zip.dict -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2560 -print_final_stats=1 "$corpus"
