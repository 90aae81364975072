#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: short runs of the fuzz targets, the CTest suite, the page's unit tables and its
# browser tests against the driver of this build, then the Windows build and its run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz
bash scripts/build.sh build/test -DCMAKE_BUILD_TYPE=Debug -DKB_SANITIZE=ON -DKB_TESTS=ON
bash scripts/check-path-rule.sh build/test
bash scripts/fuzz.sh 30 zip_reader >build/fuzz-zip_reader.log 2>&1 || { tail -50 build/fuzz-zip_reader.log; exit 1; }
bash scripts/fuzz.sh 15 inflate64 >build/fuzz-inflate64.log 2>&1 || { tail -50 build/fuzz-inflate64.log; exit 1; }
bash scripts/fuzz.sh 15 json_reader >build/fuzz-json_reader.log 2>&1 || { tail -50 build/fuzz-json_reader.log; exit 1; }
echo "fuzz targets ran clean (zip_reader 30 s, inflate64 15 s, json_reader 15 s)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# The build installed the page's packages (npm ci); a copy that lost them installs them again.
[ -f ui/node_modules/.package-lock.json ] || npm --prefix ui ci --no-audit --no-fund --loglevel=error
npm --prefix ui run --silent test:unit
KB_DRIVER="$PWD/build/test/kestrelbloom-driver" npm --prefix ui run --silent test:e2e
bash scripts/windows-build.sh build/windows
bash scripts/windows-test.sh build/windows
