#!/usr/bin/env bash
# Checks the path rule: outside the platform layer a path is made from text only by
# fs::path_from_utf8 and turned back into text only by fs::path_to_utf8 or fs::path_text.
# A path's own string members (native, string, c_str, u8string, ...), its conversion to a
# string, and a path made from a std::string, string_view or char pointer are found by their
# types in the compiled sources of a build folder, so an implicit conversion is found too.
# Names the program spells itself (string literals and constexpr constants) may become paths.
# The platform layer is src/platform/ and every source named for one system (*_posix.cpp,
# *_win32.cpp, *_gtk.cpp).
#
# Usage: scripts/check-path-rule.sh <build-dir>   (a build folder with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: scripts/check-path-rule.sh <build-dir>}"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
query=$(command -v clang-query-19 || command -v clang-query || true)
[ -n "$query" ] || { echo "clang-query is needed (Debian package clang-tools-19)" >&2; exit 1; }

matchers=$(mktemp)
out=$(mktemp)
trap 'rm -f "$matchers" "$out"' EXIT
cat >"$matchers" <<'EOF'
set output diag
set bind-root false
let pathclass cxxRecordDecl(matchesName("::std::filesystem::(__cxx11::)?path$"))
let stringtype hasType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(cxxRecordDecl(matchesName("::std::(__cxx11::)?basic_string(_view)?$"))))))
let charpointer allOf(hasType(pointerType(pointee(isAnyCharacter()))), unless(ignoringParenImpCasts(stringLiteral())))
let constant declRefExpr(to(varDecl(isConstexpr())))
let text ignoringImplicit(expr(anyOf(stringtype, charpointer), unless(constant)))
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(pathclass))), hasArgument(0, text), unless(isExpansionInSystemHeader())).bind("a path made from text")
match cxxMemberCallExpr(callee(cxxMethodDecl(ofClass(pathclass), anyOf(hasAnyName("native", "string", "c_str", "u8string", "generic_string", "generic_u8string", "wstring", "generic_wstring", "append", "concat", "assign", "replace_extension", "replace_filename", "operator+=", "operator/="), cxxConversionDecl()))), unless(isExpansionInSystemHeader())).bind("a path turned into text or extended by text")
EOF

layer='^src/(platform/|.*_(posix|win32|gtk)\.cpp$)'
mapfile -t sources < <(git ls-files 'src/*.cpp' | grep -Ev "$layer")
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 "$query" -p "$build" -f "$matchers" >"$out" 2>/dev/null || true
here="$PWD/"
# Headers outside the layer count as well; the same site reached from two sources is one.
found=$(grep -E 'note: "a path' "$out" | sed "s|^$here||" | grep -E '^src/' | grep -Ev '^src/platform/|_(posix|win32|gtk)\.[ch]pp:' |
        sed 's/: note: "\(.*\)" binds here/: \1/' | sort -u || true)
# Sites that were there when the rule came, per file, until each file is moved onto the seam.
# A file may have fewer than its count, never more; a file not listed, or every file when the
# list is gone, may have none.
baseline=scripts/path-rule-baseline.txt
if [ "${2:-}" = "--write-baseline" ]; then
  printf '%s\n' "$found" | sed '/^$/d' | cut -d: -f1 | sort | uniq -c | awk '{print $2, $1}' >"$baseline"
  echo "wrote $baseline"
  exit 0
fi
broken=$(printf '%s\n' "$found" | sed '/^$/d' | cut -d: -f1 | sort | uniq -c | awk '{print $2, $1}' |
  while read -r file count; do
    allowed=0
    [ -f "$baseline" ] && allowed=$(awk -v f="$file" '$1 == f {print $2}' "$baseline")
    if [ "$count" -gt "${allowed:-0}" ]; then printf '%s\n' "$found" | grep -F "$file:"; fi
  done)
if [ -n "$broken" ]; then
  echo "The path rule is broken: use fs::path_from_utf8 and fs::path_to_utf8 (or fs::path_text)." >&2
  printf '%s\n' "$broken" >&2
  exit 1
fi
remaining=$(printf '%s\n' "$found" | sed '/^$/d' | wc -l)
if [ "$remaining" -eq 0 ]; then
  echo "path rule: ${#sources[@]} sources outside the platform layer checked; no site left"
else
  echo "path rule: ${#sources[@]} sources outside the platform layer checked; $remaining older sites left in $baseline's files"
fi
