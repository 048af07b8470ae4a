#!/usr/bin/env bash
# The snapshots of tools/compare-outputs.sh on one build:
#   snapshot_test.sh <tools/compare-outputs.sh> <bin directory>
# - every run of the snapshot ends with status 0, and the snapshot keeps
#   each kind of file the runs write (a snapshot that kept nothing would
#   compare equal to any other);
# - a second snapshot of the same build is identical to the first: the runs
#   are deterministic and the masks cover what changes from run to run;
# - the refinements and the peak search on one and on four threads write
#   the same files, byte for byte;
# - the comparison fails on a copy with planted differences (a changed
#   line, a changed byte of a binary file, a file missing, a file added, a
#   case missing, another exit status) and names every one of them.
# Works in a folder of its own under the temporary folder, removed at the
# end whatever happens.
set -uo pipefail
script=$1 bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-snapshot-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

for s in a b; do
  "$script" snapshot "$bin" "$work/$s" > "$work/$s.log" 2>&1
  status=$?
  [ $status -eq 0 ] || { cat "$work/$s.log"; fail "snapshot $s ended with status $status"; }
done
cat "$work/a.log"

# Every run succeeded.
bad=$(awk '$3 != "0" { print $1 }' "$work/a/cases")
if [ -n "$bad" ]; then
  for c in $bad; do
    echo "---- $c: $(cat "$work/a/$c/command"), status $(cat "$work/a/$c/status"); its output ends:"
    tail -n 5 "$work/a/$c/stdout" "$work/a/$c/stderr"
  done
  fail "runs that did not end with status 0: $(tr '\n' ' ' <<< "$bad")"
fi

# Each kind of file the runs write is kept, raw and normalised.
for kind in '*.lst' '*.dia' '*.par' '*.str' '*.po' '*.res' '*.pdb' '*.fcf' '*.opt' '*.ger' \
  '*.geq' '*.sav' 'install/probast.out' 'install/achsen.plt' 'install/punkte.dat' \
  'install/kurve.dat' 'install/tamrel.cfg'; do
  find "$work/a" -path "*/files/$kind" ! -path "*/normalised/*" -print -quit | grep -q . ||
    fail "the snapshot kept no file $kind"
  find "$work/a" -path "*/normalised/files/$kind" -print -quit | grep -q . ||
    fail "the snapshot has no normalised copy of a file $kind"
done
for f in command status stdout stderr; do
  missing=$(awk '{ print $1 }' "$work/a/cases" | while read -r c; do
    [ -e "$work/a/$c/normalised/$f" ] || echo "$c"
  done)
  [ -z "$missing" ] || fail "cases without their $f: $(tr '\n' ' ' <<< "$missing")"
done
# The run's times are masked in the normalised list files.
grep -q '^Start: .*; End: ' "$work/a/tamrel-pbso4/files/pbso4.lst" ||
  fail "the list file of tamrel-pbso4 has no line of the run's times"
grep -qx 'Start: <time>; End: <time>' "$work/a/tamrel-pbso4/normalised/files/pbso4.lst" ||
  fail "the run's times are not masked in the normalised list file of tamrel-pbso4"
grep -q '^tamrel-pbso4/files/pbso4.lst:[0-9]*: start-end$' "$work/a/masked" ||
  fail "the masked line of tamrel-pbso4 is not listed in masked"

# Two snapshots of one build are identical.
"$script" compare "$work/a" "$work/b" > "$work/same.log" 2>&1
status=$?
[ $status -eq 0 ] || { cat "$work/same.log"; fail "two snapshots of one build differ (status $status)"; }
grep -q '^identical: ' "$work/same.log" || { cat "$work/same.log"; fail "compare said nothing"; }

# One and four threads write the same files (the control files written
# back differ by their NTHREADS).
for pair in tamrel-lab6 tamrel-ddm tamrel-phases tamrel-neutron kalvo-split; do
  one=$pair-1thread
  [ "$pair" != kalvo-split ] || one=kalvo-split
  if ! diff -r -x '*.sav' -x command "$work/a/$one/normalised" "$work/a/$pair-4threads/normalised" \
    > "$work/threads.log" 2>&1; then
    head -n 40 "$work/threads.log"
    fail "$one and $pair-4threads differ"
  fi
done

# The comparison finds planted differences and names them.
cp -R "$work/b" "$work/c"
sed -i 's/^A=4\.15/A=4.25/' "$work/c/tamrel-lab6-4threads/normalised/files/LaB6.lst"
printf '\001' | dd of="$work/c/quindle-lab6/normalised/files/lab6.geq" bs=1 seek=100 conv=notrunc 2> /dev/null
rm "$work/c/tamrel-plan/normalised/files/lab6plan.opt"
echo added > "$work/c/tamrel-exports/normalised/files/lab6.added"
rm -r "$work/c/ordanix"
echo 3 > "$work/c/raze-split/normalised/status"
"$script" compare "$work/a" "$work/c" > "$work/differ.log" 2>&1
status=$?
cat "$work/differ.log"
[ $status -eq 1 ] || fail "compare ended with status $status on planted differences, not 1"
for expected in 'case ordanix: only in ' 'files/LaB6.lst differs:' '-A=4.15' '+A=4.25' \
  'files/lab6.geq differs:' 'first difference at byte 101' 'only in .*: files/lab6plan.opt' \
  'only in .*: files/lab6.added' 'status differs:' '^6 of [0-9]* cases differ$'; do
  grep -q -- "$expected" "$work/differ.log" || fail "compare did not report: $expected"
done
echo "two snapshots of one build are identical; compare finds planted differences"
