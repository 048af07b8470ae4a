#!/usr/bin/env bash
# install_test.sh <cmake> <build directory> <data directory> <program>...
# Installs the build into a temporary prefix, checks that every program lies
# in <prefix>/bin, that <prefix>/share/kalvo holds the installation data as
# shipped and <prefix>/share/doc/kalvo the manual (the README, docs/ and
# examples/ of the tree), then runs ordanix from the prefix the way the
# README teaches: with a copy of share/kalvo of the user's own, named by
# KALVO. A program of the prefix names these folders in its usage and when
# KALVO is not set. Leaves nothing behind.
set -uo pipefail
cmake=$1 build=$2 data=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-install-XXXXXX") || exit 1
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install ended with an error"; }
for program in "$@"; do
  [ -x "$work/prefix/bin/$program" ] || fail "$program is not in <prefix>/bin"
done
[ "$(ls "$work/prefix/bin" | wc -l)" -eq $# ] || fail "<prefix>/bin holds more than the $# programs: $(ls "$work/prefix/bin")"
diff -r "$data" "$work/prefix/share/kalvo" || fail "<prefix>/share/kalvo differs from the shipped data"
tree=$(dirname "$data")
doc="$work/prefix/share/doc/kalvo"
cmp -s "$tree/README.md" "$doc/README.md" || fail "<prefix>/share/doc/kalvo/README.md is not the README"
diff -r "$tree/docs" "$doc/docs" || fail "<prefix>/share/doc/kalvo/docs differs from docs/"
diff -r "$tree/examples" "$doc/examples" || fail "<prefix>/share/doc/kalvo/examples differs from examples/"
[ -x "$doc/examples/run.sh" ] || fail "the example's script lost its execute permission"

# The usage of an installed program points at the installed manual, and a
# run without KALVO at the installed data; the usage writes nothing.
mkdir "$work/empty"
usage=$(cd "$work/empty" && env -u KALVO "$work/prefix/bin/tamrel" --help)
status=$?
[ $status -eq 0 ] || fail "tamrel --help ended with status $status"
grep -qF "$doc/README.md" <<< "$usage" || fail "the usage does not name the installed manual: $usage"
[ -z "$(ls -A "$work/empty")" ] || fail "tamrel --help wrote $(ls -A "$work/empty")"
nokalvo=$(cd "$work/empty" && env -u KALVO "$work/prefix/bin/tamrel" run)
status=$?
[ $status -eq 200 ] || fail "tamrel without KALVO ended with status $status"
grep -qF "cp -r $work/prefix/share/kalvo ~/kalvo-install" <<< "$nokalvo" ||
  fail "without KALVO, tamrel does not name the installed data: $nokalvo"

# A user's own installation directory, then a run from the prefix's bin,
# from another directory.
cp -r "$work/prefix/share/kalvo" "$work/mykalvo" || fail "cannot copy share/kalvo"
mkdir "$work/run"
(cd "$work/run" && KALVO="$work/mykalvo" "$work/prefix/bin/ordanix") > "$work/ordanix.out" 2>&1
status=$?
[ $status -eq 0 ] || { tail -5 "$work/ordanix.out"; fail "ordanix from the prefix ended with status $status"; }
grep -q "Pnma" "$work/ordanix.out" || { tail -5 "$work/ordanix.out"; fail "ordanix checked no group"; }
echo "installed and ran ordanix from $work/prefix"
