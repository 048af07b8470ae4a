#!/usr/bin/env bash
# The inventory of shared state on a planted build, compiled with the flags
# of the build under test (its compiler, optimisation and sanitizers): every
# mutable object is found with its kind and file, under a name that carries
# no parameter types or anonymous namespace, while constant tables, string
# literals, virtual tables, type information, guard variables and what a
# sanitizer adds are not; the non-const extern variables of the headers are
# counted per declarator; the check names each object that is not on the
# allow-list (also one listed for another file), passes once they are
# listed, and refuses a line that stands in no group.
#   globals_test.sh <tools/count-globals.sh> <c++ compiler> <ar> [<compile flags>...]
set -uo pipefail
script=$1 cxx=$2 ar=$3
shift 3
tree=$(mktemp -d "${TMPDIR:-/tmp}/globals-XXXXXX") || exit 1
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{core,numeric,scan,model,crystal} "$tree"/build/src/{core,numeric,scan,model,crystal}

cat >"$tree/src/core/planted.cpp" <<'EOF'
#include <string>
namespace core {
int listedcounter = 1;
int newcounter;
namespace {
double newcache[4];
}
thread_local int newscratch;
const int table[3] = {1, 2, 3};
extern const char* const names[];
const char* const names[] = {"alpha", "beta"};
struct Shape {
  virtual ~Shape();
  virtual int size(int step) const;
};
Shape::~Shape() {}
int Shape::size(int step) const {
  static std::string text;
  text.append(static_cast<unsigned>(step), 'x');
  return static_cast<int>(text.size());
}
double touch(int i) {
  newcache[i & 3] += 1;
  newscratch += i;
  return newcache[0] + table[i % 3] + names[i & 1][0];
}
const char* literal() { return "a string literal"; }
}  // namespace core
EOF
cat >"$tree/src/model/planted.cpp" <<'EOF'
namespace model {
namespace {
int counter;
}
int next(const char* why) {
  static thread_local int calls;
  return ++calls + ++counter + (why != nullptr);
}
}  // namespace model
EOF
cat >"$tree/src/model/planted.hpp" <<'EOF'
#pragma once
#include <map>
#include <vector>
namespace model {
extern int first, second;            // two
extern const int limit;              // constant
extern const char* label;            // the pointer changes
extern char* const fixed;            // constant pointer
extern const char* const kinds[3];   // constant table
extern std::map<int, int> byindex;   // one, a comma inside <>
extern std::vector<double> g, e;     // two
extern bool (*compare)(int a, int b);
extern int next(const char* why);    // a function
extern "C" int plain(void);
extern double spread,  // a declaration over two lines
    width;
// extern int commented;
/* extern int blocked;
   extern int blocked2; */
}  // namespace model
EOF
for layer in numeric scan crystal; do
  printf 'namespace %s {\nint answer() { return 42; }\n}\n' "$layer" >"$tree/src/$layer/plain.cpp"
done
for f in core/planted model/planted numeric/plain scan/plain crystal/plain; do
  layer=${f%%/*}
  if ! "$cxx" -std=c++20 "$@" -c "$tree/src/$f.cpp" -o "$tree/build/src/$layer/$(basename "$f").cpp.o" ||
    ! "$ar" qc "$tree/build/src/$layer/lib$layer.a" "$tree/build/src/$layer/$(basename "$f").cpp.o"; then
    echo "could not build the planted library $f"
    exit 1
  fi
done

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

expect "the list" 0 "\
core      fn-static  core/planted.cpp                     core::Shape::size()::text
core      ns-ext     core/planted.cpp                     core::listedcounter
core      ns-file    core/planted.cpp                     core::newcache
core      ns-ext     core/planted.cpp                     core::newcounter
core      ns-tl      core/planted.cpp                     core::newscratch
model     ns-file    model/planted.cpp                    model::counter
model     fn-tl      model/planted.cpp                    model::next()::calls
model     extern     model/planted.hpp                    first
model     extern     model/planted.hpp                    second
model     extern     model/planted.hpp                    label
model     extern     model/planted.hpp                    byindex
model     extern     model/planted.hpp                    g
model     extern     model/planted.hpp                    e
model     extern     model/planted.hpp                    compare
model     extern     model/planted.hpp                    spread
model     extern     model/planted.hpp                    width" \
  sh -c '"$0" --list --src "$1/src" "$1/build" | sort -s -k1,1' "$script" "$tree"

table=$("$script" --src "$tree/src" "$tree/build")
for row in "| core       |      2 |       1 |     1 |         1 |     0 |     5 |" \
  "| model      |      0 |       1 |     0 |         0 |     1 |     2 |" \
  "| libraries  |      2 |       2 |     1 |         1 |     1 |     7 |" \
  "| model         |         9 |            6 |"; do
  if ! grep -qF -- "$row" <<<"$table"; then
    echo "the table lacks the row \"$row\":"
    echo "$table"
    fail=1
  fi
done

allow="$tree/globals.allow"
cat >"$allow" <<'EOF'
# [justified] planted
core/planted.cpp core::listedcounter
model/planted.cpp model::counter
core/elsewhere.cpp core::newcounter
EOF
expect "objects not on the list" 1 "\
Mutable objects of the library that are not on $allow:
  core/planted.cpp: core::Shape::size()::text (function-local static)
  core/planted.cpp: core::newcache (namespace scope, file-local)
  core/planted.cpp: core::newcounter (namespace scope, external linkage)
  core/planted.cpp: core::newscratch (namespace scope, thread_local)
  model/planted.cpp: model::next()::calls (function-local thread_local)
State travels through arguments and owned objects: pass it in the object that
owns it (an argument, or a member of an object the caller owns and hands down).
Only state that must be process-wide (see the groups of the list) may stay: then
add the line \"<file> <name>\" as printed above to the list, in a group whose
comment says in one line why it is there." \
  "$script" --check --allow "$allow" "$tree/build"

"$script" --allow-lines "$tree/build" | sed '1i # [transitional] planted' >"$allow"
expect "every object listed" 0 "" "$script" --check --allow "$allow" "$tree/build"

printf 'core/planted.cpp core::gone\n' >>"$allow"
expect "a line for an object that is gone" 0 \
  "1 line of $allow names no object of this build (--stale lists them)" \
  "$script" --check --allow "$allow" "$tree/build"
expect "the stale line" 0 "9: core/planted.cpp core::gone" "$script" --stale --allow "$allow" "$tree/build"

printf 'core/planted.cpp core::listedcounter\n# [justified] planted\n' >"$allow"
"$script" --allow-lines "$tree/build" >>"$allow"
expect "a line in no group" 1 "\
$allow:1: \"core/planted.cpp core::listedcounter\" is in no group; every line stands under a comment
\"# [transitional] ...\" or \"# [justified] ...\" that says why it is there" \
  "$script" --check --allow "$allow" "$tree/build"

rm "$tree/build/src/scan/libscan.a"
expect "a library not built" 1 "$tree/build has no library of the layer scan: build it first" \
  "$script" --check --allow "$allow" "$tree/build"
exit $fail
