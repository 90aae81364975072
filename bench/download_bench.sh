#!/usr/bin/env bash
# Downloads a 500 MB body from a loopback HTTPS server with download_package and with curl -o,
# and prints both throughputs. Usage: bench/download_bench.sh [megabytes]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
cmake --build build/bench --target download_bench >/dev/null
exec build/bench/download_bench "${1:-500}"
