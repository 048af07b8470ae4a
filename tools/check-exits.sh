#!/usr/bin/env bash
# Process-ending calls in the library layers. Only the program frame ends the
# process; the library reports a failure to its caller. This lists every call
# of fatal<N>, fatal_exit, exit, _exit, quick_exit, abort and _Exit in src/core, src/numeric,
# src/scan, src/model and src/crystal, outside comments and string literals,
# as "<file>:<line>: <text>". The frame's own files, where the end of a run
# is made (prolog.cpp, epilog.cpp, fatal.cpp, fatal_cleanup.cpp, message.hpp,
# frame.hpp), are listed apart and not counted; a declaration
# ("void fatal_exit(int)") is no call and is not listed.
#
#   tools/check-exits.sh [--src <dir>] [--ceiling <file>]
#       lists the calls and the count per layer beside its ceiling
#   tools/check-exits.sh --check [--src <dir>] [--ceiling <file>]
#       fails when a layer has more calls than its ceiling, naming them
#   tools/check-exits.sh --count [--src <dir>]
#       prints "<layer> <count>" per layer, nothing else
#
# The ceilings are in tools/exits.ceiling, one "<layer> <count>" per line:
# today's counts, lowered by every change that takes calls out, so that the
# count only goes down.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
ceiling="$here/exits.ceiling"
mode=report
while [ $# -gt 0 ]; do
  case $1 in
    --check) mode=check ;;
    --count) mode=count ;;
    --src) src=$2; shift ;;
    --ceiling) ceiling=$2; shift ;;
    *) echo "usage: $0 [--check|--count] [--src <dir>] [--ceiling <file>]" >&2; exit 2 ;;
  esac
  shift
done
layers="core numeric scan model crystal"
frame_files="core/prolog.cpp core/epilog.cpp core/fatal.cpp core/fatal_cleanup.cpp core/message.hpp core/frame.hpp"

cd "$src"
dirs=()
for layer in $layers; do
  [ -d "$layer" ] && dirs+=("$layer")
done
files=()
if [ ${#dirs[@]} -gt 0 ]; then
  while IFS= read -r f; do files+=("$f"); done < <(
    find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) | sort)
fi

# "<file> <line> <frame|lib> <text>" per call.
sites=$(
  [ ${#files[@]} -eq 0 ] || awk -v frame="$frame_files" '
    BEGIN { n = split(frame, f, " "); for (i = 1; i <= n; i++) isframe[f[i]] = 1 }
    FNR == 1 { block = 0 }
    # The line without comments and with the contents of string and
    # character literals blanked; a block comment may span lines.
    function code(s,    out, i, c, q) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (block) {
          if (c == "*" && substr(s, i + 1, 1) == "/") { block = 0; i++ }
          continue
        }
        if (c == "/" && substr(s, i + 1, 1) == "/") break
        if (c == "/" && substr(s, i + 1, 1) == "*") { block = 1; i++; out = out " "; continue }
        if (c == "\"" || c == "'\''") {
          q = c; out = out q
          for (i++; i <= length(s); i++) {
            c = substr(s, i, 1)
            if (c == "\\") { i++; continue }
            if (c == q) break
          }
          out = out q
          continue
        }
        out = out c
      }
      return out
    }
    {
      line = $0
      if (!block && line !~ /\/[\/*]|["'\'']/) text = line; else text = code(line)
      rest = text; pos = 0
      while (match(rest, /(^|[^A-Za-z0-9_])(fatal[ \t]*<|(fatal_exit|exit|_exit|quick_exit|abort|_Exit)[ \t]*\()/)) {
        before = substr(text, 1, pos + RSTART)
        pos += RSTART + RLENGTH - 1
        rest = substr(rest, RSTART + RLENGTH)
        # A declaration or definition names its return type first.
        if (before ~ /(^|[^A-Za-z0-9_])void[ \t]+$/) continue
        t = $0; sub(/^[ \t]+/, "", t)
        printf "%s %d %s %s\n", FILENAME, FNR, (FILENAME in isframe) ? "frame" : "lib", t
      }
    }' "${files[@]}"
)

count_of() {  # layer
  [ -z "$sites" ] && { echo 0; return; }
  awk -v l="$1" '$3 == "lib" && index($1, l "/") == 1' <<<"$sites" | wc -l | tr -d ' '
}
ceiling_of() {  # layer
  [ -f "$ceiling" ] || { echo 0; return; }
  awk -v l="$1" '$1 == l { print $2; found = 1 } END { if (!found) print 0 }' "$ceiling"
}
sites_of() {  # layer
  [ -z "$sites" ] && return
  awk -v l="$1" '$3 == "lib" && index($1, l "/") == 1 {
    t = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", t); printf "  %s:%s: %s\n", $1, $2, t }' <<<"$sites"
}

case $mode in
  count)
    for layer in $layers; do echo "$layer $(count_of "$layer")"; done
    ;;
  report)
    echo "Process-ending calls in the library layers:"
    for layer in $layers; do sites_of "$layer"; done
    if [ -n "$sites" ] && grep -q ' frame ' <<<"$sites"; then
      echo "In the frame's own files (allowed, not counted):"
      awk '$3 == "frame" { t = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", t); printf "  %s:%s: %s\n", $1, $2, t }' <<<"$sites"
    fi
    printf '%-8s %6s %8s\n' layer calls ceiling
    total=0
    for layer in $layers; do
      n=$(count_of "$layer")
      total=$((total + n))
      printf '%-8s %6d %8d\n' "$layer" "$n" "$(ceiling_of "$layer")"
    done
    printf '%-8s %6d\n' total "$total"
    ;;
  check)
    [ -f "$ceiling" ] || { echo "no ceiling file $ceiling"; exit 1; }
    fail=0
    for layer in $layers; do
      n=$(count_of "$layer")
      c=$(ceiling_of "$layer")
      if [ "$n" -gt "$c" ]; then
        echo "src/$layer ends the process in $n places, more than its ceiling of $c:"
        sites_of "$layer"
        fail=1
      elif [ "$n" -lt "$c" ]; then
        echo "src/$layer: $n process-ending calls, below the ceiling of $c: lower its line in $ceiling to $n."
      fi
    done
    if [ $fail -ne 0 ]; then
      echo "Only the program frame ends the process. In the library report the failure to the"
      echo "caller (a status, or the error mechanism the module already uses) and let the program"
      echo "print the message and end. The ceilings are in $ceiling; they only go down."
    fi
    exit $fail
    ;;
esac
