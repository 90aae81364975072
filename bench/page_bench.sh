#!/usr/bin/env bash
# Discover page benchmark in headless Chromium with the real host and the web-service stand-in
# serving 1,000 catalog listings: the time to the first cards drawn on a start with the first
# catalog pages cached (goal < 300 ms), and the longest frame while scrolling through all 1,000
# results (goal < 50 ms, no layout jumps). Also what a user sees: the time from starting the
# program to its window's first Discover cards (the same cached pages), in the real window
# (WebKitGTK under Xvfb) as the page reports the paint, beside its floor: a bare web view that
# paints one static card, started in turn with the program in every round, and their ratio
# (goal at most 1.15x), with the median marks of where each start's time goes.
# Usage: bench/page_bench.sh [rounds]   (KB_DRIVER: a built driver; KB_WINDOW_PROBE: the program
# with its timing probe, and KB_BARE_WINDOW: the bare web view, by default the ones beside the
# driver; KB_SERVICE_HOST: the stand-in's address; KB_BENCH_WINDOW_ONLY=1 measures the real
# window and its floor only; KB_BENCH_FIRST_ONLY=1 the first cards in Chromium only;
# KB_BENCH_TRACE=<file> writes a Chromium trace of one cached start there and prints its
# main-thread tasks instead)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-5}"

if [[ -z "${KB_DRIVER:-}" ]]; then
  bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
  export KB_DRIVER="$PWD/build/bench/kestrelbloom-driver"
fi
probe="${KB_WINDOW_PROBE:-$(dirname "$KB_DRIVER")/kb_page_window_probe}"
bare="${KB_BARE_WINDOW:-$(dirname "$KB_DRIVER")/kb_page_bare_window}"
if [[ -x "$probe" ]] && command -v Xvfb >/dev/null; then
  export KB_WINDOW_PROBE="$probe"
  if [[ -x "$bare" ]]; then
    export KB_BARE_WINDOW="$bare"
  else
    echo "no floor for the real window: $bare is not built" >&2
    export KB_BARE_WINDOW=""
  fi
else
  echo "no real-window figure: $probe is not built or Xvfb is missing" >&2
  export KB_WINDOW_PROBE="" KB_BARE_WINDOW=""
fi

[[ -d ui/node_modules ]] || npm --prefix ui ci >/dev/null
# The test page is rebuilt when a source is newer or it was built for another stand-in address.
origin="http://${KB_SERVICE_HOST:-127.0.0.1}:3000"
page=ui/dist-test/index.html
if [[ ! -f "$page" ]] || [[ -n "$(find ui/src ui/index.html ui/public ui/vite.config.ts -newer "$page" -print -quit)" ]] ||
   ! grep -qF "$origin" ui/dist-test/assets/*.js; then
  npm --prefix ui run --silent build:test >/dev/null
fi

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
result="$(mktemp "${TMPDIR:-/tmp}/kb-page-bench-XXXXXX").txt"
trap 'rm -f "$result" "${result%.txt}.json"' EXIT
(cd ui && KB_BENCH_ROUNDS="$rounds" KB_BENCH_RESULT="$result" npx vitest run --config ../bench/page_bench.config.mjs >"$result.log" 2>&1) || {
  cat "$result.log" >&2
  rm -f "$result.log"
  exit 1
}
rm -f "$result.log"
mkdir -p ui/test-results
cp "${result%.txt}.json" ui/test-results/page-bench.json
cat "$result"
echo "load average before and after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "(per-round details: ui/test-results/page-bench.json)"
