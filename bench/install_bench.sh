#!/usr/bin/env bash
# Install of a package followed by its verification, against the standard tools on the same
# files in the same run:
#   - `cp -r` + `openssl dgst -sha256` of the copy (page cache only), and
#   - `cp -r` + `sync -f` + `openssl dgst -sha256`, which also reaches the disk, as the install
#     does: every new file is on disk before the history records it.
# Each figure is the median of several runs, the machine being shared.
#
#   bench/install_bench.sh [--files N] [--megabytes M] [--runs R] [--no-build] [--bench FILE] [work folder]
#     defaults: 400 files, 400 MB in all, 5 runs; the work folder defaults to a fresh folder
#     under /tmp, removed afterwards (a given one is kept, so its package is made once).
#     --no-build runs the benchmark already built in build/bench; --bench runs the given one
#     instead (a build of an earlier commit, for figures before and after a change).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

files=400
megabytes=400
runs=5
build=1
bench=""
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --megabytes) megabytes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --bench) build=0; bench=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    *) work=$1; shift ;;
  esac
done
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kb-install-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

[ "$build" = 1 ] && bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKB_BENCH=ON -DKB_TESTS=OFF
[ -n "$bench" ] || bench="$root/build/bench/install_bench"

size=$(( megabytes * 1000 * 1000 / files ))
package="$work/package-$files-$megabytes"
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
calc() { python3 -c "print($1)"; }
results="$work/install_bench_runs.txt"
: > "$results"

for run in $(seq "$runs"); do
  # Baseline: the same bytes copied, flushed and hashed by the standard tools, page cache
  # warm for the sources as it is for the install.
  rm -rf "$work/cp-copy"
  find "$package" -type f -print0 | xargs -0 cat > /dev/null
  sync
  t0=$(now)
  cp -r "$package" "$work/cp-copy"
  t1=$(now)
  sync -f "$work/cp-copy"
  t2=$(now)
  find "$work/cp-copy" -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null
  t3=$(now)
  rm -rf "$work/cp-copy"
  sync

  out="$work/install_bench.json"
  "$bench" --package="$package" --work="$work/install" --benchmark_format=console \
    --benchmark_out="$out" --benchmark_out_format=json > "$work/install_bench.log"
  read -r with_id without_id identity_s copy_s record_s verify_s < <(python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def seconds(name):
    b = runs[name]
    return b["real_time"] * {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
with_id = "BM_InstallAndVerify/1/iterations:1/real_time"
print(seconds(with_id), seconds("BM_InstallAndVerify/0/iterations:1/real_time"),
      *(runs[with_id][step + "_s"] for step in ("identity", "copy", "record", "verify")))
PY
  )
  cp_s=$(calc "$t1 - $t0"); sync_s=$(calc "$t2 - $t1"); dgst_s=$(calc "$t3 - $t2")
  echo "$cp_s $sync_s $dgst_s $with_id $without_id $identity_s $copy_s $record_s $verify_s" >> "$results"
  printf 'run %d: cp %.3f  sync -f %.3f  dgst %.3f  |  install+verify %.3f (no id %.3f; identity %.3f, copy %.3f, record %.3f, verify %.3f)\n' \
    "$run" "$cp_s" "$sync_s" "$dgst_s" "$with_id" "$without_id" "$identity_s" "$copy_s" "$record_s" "$verify_s"
done

python3 - "$results" "$files" "$megabytes" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
cp, sync, dgst, with_id, without_id, identity, copy, record, verify = (statistics.median(column) for column in zip(*rows))
# Ratios are medians of the per-run ratios, so each run compares figures measured side by side.
def ratio(install, baseline):
    return statistics.median(r[install] / baseline(r) for r in rows)
plain = lambda r: r[0] + r[2]
synced = lambda r: r[0] + r[1] + r[2]
print(f"\n{sys.argv[2]} files, {sys.argv[3]} MB, medians of {len(rows)} runs")
print(f"cp -r                              {cp:8.3f} s")
print(f"sync -f                            {sync:8.3f} s")
print(f"openssl dgst -sha256               {dgst:8.3f} s")
print(f"baseline cp + dgst                 {statistics.median(map(plain, rows)):8.3f} s")
print(f"baseline cp + sync -f + dgst       {statistics.median(map(synced, rows)):8.3f} s")
print(f"install + verify, catalog id       {with_id:8.3f} s")
print(f"  release check                    {identity:8.3f} s")
print(f"  copy, flush (digest beside it)   {copy:8.3f} s")
print(f"  history record and receipt       {record:8.3f} s")
print(f"  verification                     {verify:8.3f} s")
print(f"install + verify, no id            {without_id:8.3f} s")
print(f"ratio to cp + dgst                 {ratio(3, plain):8.2f}x   (no id {ratio(4, plain):.2f}x)")
print(f"ratio to cp + sync -f + dgst       {ratio(3, synced):8.2f}x   (no id {ratio(4, synced):.2f}x)")
print("goal: within 1.30x of cp + sync -f + dgst")
PY
