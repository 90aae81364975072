#!/usr/bin/env bash
# Install of a 1 GiB package of 2,000 files followed by its verification, against `cp -r` plus
# `openssl dgst -sha256` of the same files, measured in one run. Prints the ratio.
#
#   bench/install_bench.sh [work folder]     (default: a fresh folder under /tmp, removed afterwards)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ $# -ge 1 ]; then
  work=$1  # kept, so the package is made once
else
  work=$(mktemp -d /tmp/kb-install-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKB_BENCH=ON -DKB_TESTS=OFF
bench="$root/build/bench/install_bench"

files=2000
size=$(( (1024 * 1024 * 1024) / files ))
package="$work/package"
if [ ! -d "$package" ]; then
  echo "Making the package: $files files of $size bytes in $package"
  for i in $(seq 0 $((files - 1))); do
    folder="$package/Bundle$((i / 100)).vst3/Contents/x86_64-win"
    mkdir -p "$folder"
    head -c "$size" /dev/urandom > "$folder/part$i.bin"
  done
fi
sync

now() { date +%s.%N; }

# Baseline: the same bytes copied and hashed by the standard tools, page cache warm for both.
rm -rf "$work/cp-copy"
find "$package" -type f -print0 | xargs -0 cat > /dev/null
t0=$(now)
cp -r "$package" "$work/cp-copy"
t1=$(now)
find "$work/cp-copy" -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null
t2=$(now)
sync
t3=$(now)
rm -rf "$work/cp-copy"
sync

calc() { python3 -c "print($1)"; }
cp_s=$(calc "$t1 - $t0")
dgst_s=$(calc "$t2 - $t1")
sync_s=$(calc "$t3 - $t2")
baseline_s=$(calc "$cp_s + $dgst_s")

out="$work/install_bench.json"
"$bench" --package="$package" --work="$work/install" --benchmark_format=console \
  --benchmark_out="$out" --benchmark_out_format=json

read -r with_id without_id < <(python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def seconds(name):
    b = runs[name]
    return b["real_time"] * {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
print(seconds("BM_InstallAndVerify/1/iterations:1/real_time"), seconds("BM_InstallAndVerify/0/iterations:1/real_time"))
PY
)

printf '\n'
printf 'cp -r                          %8.3f s\n' "$cp_s"
printf 'openssl dgst -sha256           %8.3f s\n' "$dgst_s"
printf 'baseline (cp + dgst)           %8.3f s   (a sync after it took %.3f s more)\n' "$baseline_s" "$sync_s"
printf 'install + verify, catalog id   %8.3f s   ratio %.2fx\n' "$with_id" "$(calc "$with_id / $baseline_s")"
printf 'install + verify, no id        %8.3f s   ratio %.2fx\n' "$without_id" "$(calc "$without_id / $baseline_s")"
printf 'goal: within 1.30x of the baseline\n'
