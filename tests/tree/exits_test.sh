#!/usr/bin/env bash
# The check of the process-ending calls on a planted tree: every call of
# fatal<N>, fatal_exit, exit, abort and _Exit in a library layer is listed
# with its file and line, and counted against the layer's ceiling, while
# comments, string literals, declarations, longer names that end in "exit"
# and the frame's own files are not; a count above the ceiling fails and
# names the calls, one below it asks for the ceiling to be lowered.
#   exits_test.sh <tools/check-exits.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/exits-XXXXXX") || exit 1
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{core,numeric,model,programs/tool}
cat >"$tree/src/core/reader.cpp" <<'EOF'
#include "core/fatal.hpp"
namespace core {
[[noreturn]] void fatal_exit(int status);  // a declaration ends nothing
void read(int n) {
  if (n < 0) fatal<-115>(n);  // fatal<-1> in a comment
  const char* text = "fatal_exit(3) or exit(4) in a string";
  linefailureexit(n); /* abort() in a comment
  that goes on: _Exit(2) */ if (n == 0) std::exit(1);
  char c = '('; (void)c; (void)text;
}
}  // namespace core
EOF
cat >"$tree/src/model/profile.hpp" <<'EOF'
#pragma once
namespace model {
inline void stop() { ::abort(); }
inline void stop(int s) { std::_Exit(s); }
}  // namespace model
EOF
# The frame may end the process; the programs are not checked.
printf 'namespace core {\nvoid prolog() { fatal<-85>(1); }\n}\n' >"$tree/src/core/prolog.cpp"
printf 'int main() { exit(2); }\n' >"$tree/src/programs/tool/main.cpp"
ceiling="$tree/exits.ceiling"
printf '# planted\ncore 2\nmodel 2\n' >"$ceiling"

fail=0
expect() {  # title, expected status, expected output, command...
  local title=$1 status=$2 expected=$3 out got
  shift 3
  out=$("$@" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || [ "$out" != "$expected" ]; then
    echo "$title: status $got (expected $status), output:"
    echo "$out"
    echo "expected:"
    echo "$expected"
    fail=1
  fi
}

expect "report" 0 "\
Process-ending calls in the library layers:
  core/reader.cpp:5: if (n < 0) fatal<-115>(n);  // fatal<-1> in a comment
  core/reader.cpp:8: that goes on: _Exit(2) */ if (n == 0) std::exit(1);
  model/profile.hpp:3: inline void stop() { ::abort(); }
  model/profile.hpp:4: inline void stop(int s) { std::_Exit(s); }
In the frame's own files (allowed, not counted):
  core/prolog.cpp:2: void prolog() { fatal<-85>(1); }
layer     calls  ceiling
core          2        2
numeric       0        0
scan          0        0
model         2        2
crystal       0        0
total         4" \
  "$check" --src "$tree/src" --ceiling "$ceiling"
expect "at the ceiling" 0 "" "$check" --check --src "$tree/src" --ceiling "$ceiling"
expect "count" 0 "core 2
numeric 0
scan 0
model 2
crystal 0" "$check" --count --src "$tree/src"

# Planted: one more call in the core, one fewer in the model.
printf 'namespace core {\nvoid give_up() { abort (); }\n}\n' >"$tree/src/core/extra.cpp"
printf '#pragma once\nnamespace model {\ninline void stop() { ::abort(); }\n}\n' >"$tree/src/model/profile.hpp"
expect "above the ceiling" 1 "\
src/core ends the process in 3 places, more than its ceiling of 2:
  core/extra.cpp:2: void give_up() { abort (); }
  core/reader.cpp:5: if (n < 0) fatal<-115>(n);  // fatal<-1> in a comment
  core/reader.cpp:8: that goes on: _Exit(2) */ if (n == 0) std::exit(1);
src/model: 1 process-ending calls, below the ceiling of 2: lower its line in $ceiling to 1.
Only the program frame ends the process. In the library report the failure to the
caller (a status, or the error mechanism the module already uses) and let the program
print the message and end. The ceilings are in $ceiling; they only go down." \
  "$check" --check --src "$tree/src" --ceiling "$ceiling"
exit $fail
