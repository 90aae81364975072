#!/usr/bin/env bash
# A move-managed folder change of 1 GiB in 2,000 managed files against cp -r + sync -f +
# openssl dgst -sha256 of the same files, in one run. Prints the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKB_BENCH=ON -DKB_TESTS=OFF
build/bench/folder_move_bench
