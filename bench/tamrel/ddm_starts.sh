#!/bin/bash
# Iterations of the derivative mode (DDM=Y) and of the ordinary mode of one
# refinement from several start values: the full-range PbSO4 case of
# real_runs.sh (the round-robin X-ray pattern from 2theta = 15 to 159
# degrees, the laboratory profile tests/data/PbSO4_instrument.ger; cell, zero
# shift, scale, the sample's breadth B1, all coordinates and one displacement
# parameter B per atom refined; the ordinary mode also refines the
# background). The starts:
#   given       the cell 0.2 % too large, B1 = 0.005 A^-1, every B 1.0
#               (real_runs.sh's start)
#   cell        the refined cell, otherwise as given
#   B1=0.001    B1 = 0.001 A^-1, otherwise as given
#   B1=0.0002   B1 = 0.0002 A^-1, otherwise as given
#   B>=0        as given, with the lower limit 0 on the B of S and of the
#               three O (PARAM=BS=1.0_0 ...)
#   B held      as given, the five B held at 1.0
# Printed per start and mode, on one thread: the iterations of all stages,
# the minimiser's goal calls (bench_goalcalls of the build), the trial
# points it rejected (the dots of PROTOKOLL=Y), Rwp and the refined B1, Pb's
# B and the zero shift. Counts, not times: they are the same on every
# machine and for every load.
#
#   bench/tamrel/ddm_starts.sh [build directory]
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$top/build/release}" && pwd)/bin

work=$(mktemp -d /tmp/tamrel_ddm_starts.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp -r "$top/data" install
export KALVO=$work/install
cp "$top/tests/data/PbSO4_xray.gsa" .
cp "$top/tests/data/PbSO4_instrument.ger" pbso4.ger
cp "$top/bench/tamrel/pbso4_given.str" given.str

# The structure file of a start: given.str changed by a sed script.
start() {
  case $1 in
    given) sed -e '' given.str ;;
    cell) sed -e 's/A=8.49726/A=8.48066/; s/B=5.40940/B=5.39872/; s/C=6.97392/C=6.96049/' given.str ;;
    B1=*) sed -e "s/PARAM=B1=0.005_0/PARAM=${1}_0/" given.str ;;
    'B>=0') sed -e 's/PARAM=\(B[SO][0-9]*\)=1.0/PARAM=\1=1.0_0/g' given.str ;;
    'B held') sed -e 's/PARAM=\(B[A-Za-z][A-Za-z0-9]*\)=1.0/\1=1.0/g' given.str ;;
  esac
}

# A refined value of the list file, without its error.
value() { grep -m1 "^$1=" pbso4.lst | sed -e "s/^$1=//" -e 's/+-.*//'; }

status=0
printf '%-10s %-4s %6s %6s %9s %8s %10s %7s %10s\n' start mode iters goals rejected Rwp B1 BPb EPS1
for s in given cell B1=0.001 B1=0.0002 'B>=0' 'B held'; do
  start "$s" > pbso4.str
  for mode in Y N; do
    printf '%s\n' LINTOR=pbso4 LAMBDA=CU VAL[1]=PbSO4_xray.gsa STRUC[1]=pbso4 LIST=pbso4 \
      WMIN=15 WMAX=159 PARAM[1]=EPS1=0 > run.sav
    if ! "$bin/bench_goalcalls" run SAVE=N NTHREADS=1 DDM="$mode" > goals.out 2>&1 ||
      ! "$bin/tamrel" run SAVE=N NTHREADS=1 DDM="$mode" PROTOKOLL=Y > run.out 2>&1; then
      echo "$s DDM=$mode failed:"
      cat goals.out run.out
      status=1
      continue
    fi
    goals=$(grep "^goal calls" goals.out | awk -F'[ ,]+' '{print $3}')
    iters=$(grep -m1 ' iteration steps' pbso4.lst | awk '{print $1}')
    # A dot after an iteration line for each trial point the line search
    # did not take.
    rejected=$(awk '/^ *[0-9]+ +[0-9.E+-]+/ {if (match($0, /\.+$/)) n += RLENGTH} END {print n + 0}' \
      run.out)
    rwp=$(grep -m1 -o 'Rwp=[0-9.]*%' pbso4.lst | sed 's/Rwp=//')
    printf '%-10s %-4s %6s %6s %9s %8s %10s %7s %10s\n' "$s" "DDM=$mode" "$iters" "$goals" \
      "$rejected" "$rwp" "$(value B1)" "$(value BPb)" "$(value EPS1)"
  done
done
exit $status
