#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs one for a while, starting from seeds made here:
# archives of every method for zip_reader, raw Deflate64 streams for inflate64.
# Usage: scripts/fuzz.sh [seconds, default 60] [zip_reader (default) | inflate64 | json_reader]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz
seconds="${1:-60}"
target="${2:-zip_reader}"
dir=build/fuzz
CC=clang-19 CXX=clang++-19 bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKB_FUZZ=ON -DKB_SANITIZE=ON -DKB_TESTS=OFF
corpus="$dir/corpus/$target"
options=()
if [ ! -d "$corpus" ]; then
  mkdir -p "$corpus"
  if [ "$target" = inflate64 ]; then
    python3 fuzz/make_zip_seeds.py --deflate64 "$corpus"
  elif [ "$target" = json_reader ]; then
    cp fuzz/json_reader_corpus/* "$corpus"/
  else
    python3 fuzz/make_zip_seeds.py "$corpus"
  fi
fi
[ "$target" = zip_reader ] && options+=(-dict=fuzz/zip.dict)
[ "$target" = json_reader ] && options+=(-dict=fuzz/json_reader.dict)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$dir/${target}_fuzz" "${options[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2560 -print_final_stats=1 "$corpus"
