#!/usr/bin/env bash
# ZIP benchmarks, in one run, against the tools users know:
#   - inspection of a 20,000-entry archive against `unzip -Z1` listing it;
#   - extraction of a 200 MB deflate archive against `unzip -o -q` and `7zz x`;
#   - extraction of the same content as Deflate64 against `7zz x`.
# Each figure is the best of a few runs with a warm file cache. Usage: bench/zip_bench.sh [work folder]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKB_BENCH=ON -DKB_TESTS=OFF
tool="$PWD/build/bench/zip_bench"
work="${1:-$PWD/build/bench/work}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
digest=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
appdata="$work/appdata"
staging="$appdata/staging"
mkdir -p "$staging"

# Best wall time in seconds of a command, over $1 runs; the folder $2 is removed before each
# run, outside the time (empty: nothing to remove).
best_of() {
  local runs="$1" fresh="$2"; shift 2
  local best=""
  for _ in $(seq "$runs"); do
    local start end
    [ -n "$fresh" ] && rm -rf "$fresh"
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    local t=$(( end - start ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

mb_per_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- fixtures --------------------------------------------------------------------------------
if [ ! -f "$work/entries-20000.zip" ]; then
  python3 - "$work/entries-20000.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(20000):
        z.writestr("Synth/Presets/bank%03d/preset%05d.fxp" % (i // 100, i), ("preset %d\n" % i) * 8)
PY
fi
if [ ! -d "$work/content" ]; then
  python3 - "$work/content" <<'PY'
import os, random, sys
# 200 MB in 40 files of 5 MB: machine-code-like bytes that deflate compresses about 2:1.
random.seed(7)
folder = sys.argv[1]
os.makedirs(folder)
words = [os.urandom(random.randint(2, 12)) for _ in range(1000)]
chunks, size = [], 0
while size < 5_000_000:
    w = os.urandom(8) if random.random() < 0.1 else random.choice(words)
    chunks.append(w)
    size += len(w)
base = b"".join(chunks)[:5_000_000]
for n in range(40):
    with open(os.path.join(folder, "module%02d.dll" % n), "wb") as f:
        f.write(base[n * 997:] + base[:n * 997])
PY
fi
for method in Deflate Deflate64; do
  if [ ! -f "$work/$method.zip" ]; then
    (cd "$work/content" && 7zz a -tzip -mm=$method -mx=5 "$work/$method.zip" . >/dev/null)
  fi
  cp "$work/$method.zip" "$staging/$digest-$method.zip"
done

# ---- inspection ------------------------------------------------------------------------------
read -r ours_inspect entries < <("$tool" inspect "$work/entries-20000.zip" 5)
unzip_list=$(best_of 5 "" unzip -Z1 "$work/entries-20000.zip")
echo "Inspection of a $entries-entry archive:"
echo "  inspect_zip_archive  ${ours_inspect} s"
echo "  unzip -Z1            ${unzip_list} s   (ours / unzip = $(ratio "$ours_inspect" "$unzip_list"))"

# ---- extraction ------------------------------------------------------------------------------
out="$work/out"
for method in Deflate Deflate64; do
  read -r ours bytes < <("$tool" extract "$appdata" "$staging/$digest-$method.zip" 3)
  seven=$(best_of 3 "$out" 7zz x -y -o"$out" "$work/$method.zip")
  archive_mb=$(awk -v b="$(stat -c %s "$work/$method.zip")" 'BEGIN { printf "%.0f", b / 1e6 }')
  echo "Extraction of a $method archive ($archive_mb MB, $(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }') MB of content):"
  echo "  extract_staged_archive  ${ours} s  $(mb_per_s "$bytes" "$ours") MB/s"
  if [ "$method" = Deflate ]; then
    unz=$(best_of 3 "$out" unzip -o -q "$work/$method.zip" -d "$out")
    echo "  unzip -o -q             ${unz} s  $(mb_per_s "$bytes" "$unz") MB/s   (ours / unzip = $(ratio "$ours" "$unz"))"
  fi
  echo "  7zz x                   ${seven} s  $(mb_per_s "$bytes" "$seven") MB/s   (ours / 7zz = $(ratio "$ours" "$seven"))"
done
rm -rf "$out" "$staging/extracted"
