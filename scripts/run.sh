#!/usr/bin/env bash
# Installs what is needed, builds the program in release form and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF
exec build/release/kestrelbloom "$@"
