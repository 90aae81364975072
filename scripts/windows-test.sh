#!/usr/bin/env bash
# Runs the test programs of a Windows build (scripts/windows-build.sh) under Wine: one Wine
# process per program with all its tests inside, one wineserver kept alive for the whole run, a
# Wine prefix of the build's own, no X. Tests that Wine cannot run are left out by name through
# tests/windows-skips.txt ("pattern | reason" a line; gtest patterns, * and ?). Prints passed,
# skipped by reason and failed tests, and fails on any failure, crash or time-out.
#
# Usage: scripts/windows-test.sh [build-dir] [program-name-pattern]     (default build/windows)
#        KB_WINDOWS_TEST_TIMEOUT: seconds one program may take (default 900)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build/windows}")
only="${2:-*}"
skips="$PWD/tests/windows-skips.txt"
limit="${KB_WINDOWS_TEST_TIMEOUT:-900}"
results="$dir/wine-results"

export WINEPREFIX="$dir/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono, Gecko or desktop menu entries: their installers would ask on a window at the first start.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

programs=()
for p in "$dir"/*_tests.exe; do
  [ -e "$p" ] || continue
  name=$(basename "$p" .exe)
  # shellcheck disable=SC2053
  [[ $name == $only ]] && programs+=("$p")
done
[ ${#programs[@]} -gt 0 ] || { echo "windows-test: no test programs in $dir; run scripts/windows-build.sh first" >&2; exit 1; }

rm -rf "$results" && mkdir -p "$results"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: making the Wine prefix $WINEPREFIX" >&2
  wineboot --init >/dev/null 2>&1
  # The server wineboot started lingers a few seconds; a persistent one can start only after it.
  wineserver --wait
fi
# A server still running for this prefix (an earlier run, a debugger) serves this run instead.
wineserver --persistent 2>/dev/null || true
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT

# The prefix's user names the roaming app data and Documents folders through the environment, as
# Windows lets folders be redirected: each test points APPDATA and its home folder (HOMEDRIVE,
# HOMEPATH) at a temporary folder of its own, as it points the XDG folders on Linux, and the
# program's known-folder lookups, in the test and in every process it starts, follow.
folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
{ wine reg add "$folders" /v AppData /t REG_EXPAND_SZ /d '%APPDATA%' /f >/dev/null 2>&1 &&
  wine reg add "$folders" /v Personal /t REG_EXPAND_SZ /d '%HOMEDRIVE%%HOMEPATH%\Documents' /f >/dev/null 2>&1; } ||
  { echo "windows-test: could not point the Wine prefix's user folders at the environment ($WINEPREFIX)" >&2; exit 1; }

# The skip list as one negative gtest filter.
filter=$(python3 - "$skips" <<'PY'
import sys
patterns = []
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.strip()
    if line and not line.startswith("#"):
        patterns.append(line.split("|", 1)[0].strip())
print("-" + ":".join(patterns) if patterns else "*")
PY
)

status=0
for p in "${programs[@]}"; do
  name=$(basename "$p" .exe)
  # The tests' folder of the build on Wine's Z: drive, where the build's own paths lead.
  (cd "$dir" && timeout -k 10 "$limit" wine "$p" --gtest_list_tests >"$results/$name.list" 2>/dev/null) || true
  start=$(date +%s)
  # gtest on Windows takes a path without a drive as relative: the results go through Z:.
  set +e
  (cd "$dir" && timeout -k 10 "$limit" wine "$p" --gtest_filter="$filter" \
     --gtest_output="xml:Z:$results/$name.xml" >"$results/$name.log" 2>&1)
  code=$?
  set -e
  echo "windows-test: $name ($(( $(date +%s) - start )) s, exit $code)" >&2
  echo "$code" >"$results/$name.exit"
  [ $code -eq 0 ] || status=1
done

python3 - "$results" "$skips" "$limit" <<'PY' || status=1
import fnmatch, glob, os, sys, xml.etree.ElementTree as ET
results, skips, limit = sys.argv[1], sys.argv[2], sys.argv[3]
rules = []
for line in open(skips, encoding="utf-8"):
    line = line.strip()
    if line and not line.startswith("#"):
        pattern, _, reason = line.partition("|")
        rules.append((pattern.strip(), reason.strip() or "no reason given"))

def listed(path):
    names, suite = [], None
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\r\n")
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        elif suite:
            names.append(suite + line.split("#")[0].strip())
    return names

passed, failed, gtest_skipped, by_reason, broken = 0, [], [], {}, []
for exit_file in sorted(glob.glob(os.path.join(results, "*.exit"))):
    name = os.path.basename(exit_file)[:-5]
    code = int(open(exit_file).read().strip() or "1")
    for test in listed(os.path.join(results, name + ".list")):
        for pattern, reason in rules:
            if fnmatch.fnmatchcase(test, pattern):
                by_reason.setdefault(reason, []).append(test)
                break
    xml_path = os.path.join(results, name + ".xml")
    if not os.path.exists(xml_path):
        why = "timed out after " + limit + " s" if code in (124, 137) else "ended with exit code %d" % code
        broken.append("%s %s before it wrote its results (log: %s.log)" % (name, why, os.path.join(results, name)))
        continue
    for case in ET.parse(xml_path).getroot().iter("testcase"):
        full = case.get("classname") + "." + case.get("name")
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(full)
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            gtest_skipped.append(full)
        elif case.get("status", "run") == "run":
            passed += 1
    if code != 0 and not failed:
        broken.append("%s ended with exit code %d (log: %s.log)" % (name, code, os.path.join(results, name)))

print("Windows tests under Wine: %d passed, %d skipped by the list, %d skipped by the tests, %d failed"
      % (passed, sum(len(v) for v in by_reason.values()), len(gtest_skipped), len(failed)))
for reason, tests in sorted(by_reason.items()):
    print("  skipped (%s): %d" % (reason, len(tests)))
for test in gtest_skipped:
    print("  skipped by the test itself: " + test)
for test in failed:
    print("  FAILED: " + test)
for line in broken:
    print("  FAILED: " + line)
sys.exit(1 if failed or broken else 0)
PY
exit $status
