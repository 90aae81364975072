#!/usr/bin/env bash
# Cross-builds the host for 64-bit Windows with mingw-w64: the host library, kestrelbloom.exe,
# kestrelbloom-driver.exe and the test programs (no sanitizers; every library and the compiler's
# runtime linked statically, so the programs run under Wine without DLLs beside them). Test
# builds keep their assertions but carry no debug information: the static programs stay small.
# The window (WebView2) is not built. The embedding tool runs on this machine: a native build of
# it is made first, in <build-dir>/host-tools. Extra arguments go to CMake.
#
# Usage: scripts/windows-build.sh [build-dir] [cmake options...]     (default build/windows)
#        KB_BUILD_JOBS: compile jobs at a time (default nproc), for the libraries too
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build/windows}")
[ $# -gt 0 ] && shift
jobs="${KB_BUILD_JOBS:-$(nproc)}"
deps=$(KB_WINDOWS_DEPS_JOBS="${KB_WINDOWS_DEPS_JOBS:-$jobs}" bash scripts/windows-deps.sh | tail -n 1)

# ccache when the machine has it, as the Linux builds use it.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

tools="$dir/host-tools"
cmake -S . -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$tools" --target kb_embed_context -j "$jobs" >/dev/null

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DKB_WINDOWS_DEPS="$deps" -DKB_EMBED_CONTEXT_TOOL="$tools/kb_embed_context" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DKB_TESTS=ON -DKB_SANITIZE=OFF "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
