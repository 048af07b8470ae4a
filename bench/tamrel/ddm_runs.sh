#!/bin/bash
# Run time of the derivative mode (DDM=Y) against the ordinary mode of the
# same refinement, end to end on the built programs, for these cases
# (CASES, default all):
#   lab      the PbSO4 X-ray pattern of the Rietveld round robin from
#            2theta = 15 to 159 degrees (5761 points, in the derivative mode
#            11514 derivative rows) with the laboratory profile
#            tests/data/PbSO4_instrument.ger and no GEQ table, the published
#            structure with its cell 0.2 % too large; cell, one displacement
#            parameter, a sample breadth, the scale and the zero shift
#            refined (the ordinary mode also refines the background, which
#            the derivative mode leaves out)
#   given    the same pattern with every coordinate and a displacement
#            parameter per atom refined as well, from the start of
#            ddm_starts.sh (the sample breadth B1 = 0.005 A^-1, 38 times its
#            refined value: the derivative mode needs more iterations)
#   good     the same from B1 = 0.001 A^-1, where both modes need 12
#            iterations
#   lab6     tests/data/LaB6_refine.sav (LaB6 from 2theta = 22 to 67
#            degrees) with the laboratory profile of the PbSO4 cases
#
# Each case runs once to the end and once with ITMAX=1; the difference of
# the times over the difference of the iteration counts is the time of one
# iteration, free of the set-up and the outputs. Every run is repeated, the
# repeats of all cases interleaved, and the medians are printed: whole run,
# iterations, seconds per iteration (wall time, and processor time: user and
# system, which a loaded machine lengthens less), the speed-up of 8 threads
# over 1 and what a derivative-mode iteration and run cost in ordinary ones;
# and the median of the ratio of the two modes' runs in each repeat, which a
# load that changes from repeat to repeat moves less.
# The list files of 1 and 8 threads are compared (the start time apart).
#
# The refinement alone, without the set-up both modes share and the
# program's start and end (bench_goalcalls of the build, when it has one, in
# each repeat): the stages, the final model and the outputs, in the
# derivative mode with the transform of the measured points; its medians
# and lowest times (the lowest being what a load that comes and goes
# lengthens least), and the median of the ratio of the two modes in each
# repeat.
#
# Beside the times, counts that no load changes: the minimiser's goal calls,
# the derivative passes and the iterations of each mode (bench_goalcalls of
# the build, when it has one), with the goal calls per iteration; the wall
# time of the final model (bench_finalmodel, the median of 21, on 1 and 8
# threads); and, with COUNT=callgrind, the instructions of one thread per
# iteration under valgrind's callgrind (the run to the end and with
# ITMAX=1, as for the times) and what a derivative-mode iteration costs in
# ordinary ones by that count.
#
# With a second build directory the same runs of that build are interleaved
# with those of the first (e.g. a build of the main line, to measure a change
# on a loaded machine), and their list files are compared with the first's.
#
#   [CASES="lab good"] bench/tamrel/ddm_runs.sh [build directory] [baseline build directory] [repeats]
#   e.g. bench/tamrel/ddm_runs.sh build/release ../main/build/release 5
#        COUNT=callgrind CASES=good bench/tamrel/ddm_runs.sh build/release
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$(cd "${1:-$top/build/release}" && pwd)")
[ -n "${2:-}" ] && builds+=("$(cd "$2" && pwd)")
repeats=${3:-3}
threads=(1 8)
read -r -a cases <<< "${CASES:-lab given good lab6}"

work=$(mktemp -d /tmp/tamrel_ddm_runs.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp -r "$top/data" install
export KALVO=$work/install
cp "$top/tests/data/PbSO4_xray.gsa" "$top/tests/data/LaB6_refine.sav" "$top/tests/data/LaB6.str" \
  "$top/tests/data/LaB6_Jan2018.raw" .
cp "$top/tests/data/PbSO4_instrument.ger" pbso4.ger
cp "$top/tests/data/PbSO4_instrument.ger" lab.ger
cat > lab.str << 'EOF'
PHASE=PbSO4 SpacegroupNo=62 UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR0
PARAM=A=8.49726 PARAM=B=5.40940 PARAM=C=6.97392 PARAM=Biso=1.0 PARAM=B1=0.005_0
E=Pb Wyckoff=c x=0.1875 z=0.1672 TDS=Biso
E=S Wyckoff=c x=0.0649 z=0.6835 TDS=Biso
E=O Wyckoff=c x=-0.0930 z=0.5954 TDS=Biso
E=O Wyckoff=c x=0.1937 z=0.5426 TDS=Biso
E=O Wyckoff=d x=0.0809 y=0.0269 z=0.8093 TDS=Biso
EOF
cp "$top/bench/tamrel/pbso4_given.str" given.str
sed -e 's/PARAM=B1=0.005_0/PARAM=B1=0.001_0/' given.str > good.str
for c in lab given good; do
  printf '%s\n' LINTOR=pbso4 LAMBDA=CU VAL[1]=PbSO4_xray.gsa "STRUC[1]=$c" "LIST=$c" WMIN=15 WMAX=159 \
    PARAM[1]=EPS1=0 > "$c.sav"
done

# The control file and statements of a case, and its list file.
caseargs() {
  case $1 in
    lab6) echo LaB6_refine LINTOR=lab LIST=lab6 ;;
    *) echo "$1" ;;
  esac
}
listfile() { echo "$1.lst"; }

# One run: wall seconds and iterations into times.txt, the list file kept.
run() {
  local b=$1 c=$2 mode=$3 n=$4 itmax=$5
  local bin=${builds[$b]}/bin
  local extra=()
  [ "$itmax" -gt 0 ] && extra=(ITMAX="$itmax")
  local t0 t1
  t0=$EPOCHREALTIME
  # shellcheck disable=SC2046
  if ! /usr/bin/time -f "%U %S" -o time.txt "$bin/tamrel" $(caseargs "$c") SAVE=N DDM="$mode" \
    NTHREADS="$n" "${extra[@]}" > run.out 2>&1; then
    cat run.out
    exit 1
  fi
  t1=$EPOCHREALTIME
  local it
  it=$(grep -m1 ' iteration steps' "$(listfile "$c")" | awk '{print $1}')
  local user sys
  read -r user sys < time.txt
  echo "$b $c $mode $n $itmax $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}') $it \
$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" >> times.txt
  [ "$itmax" -eq 0 ] && grep -v '^Start:' "$(listfile "$c")" > "list.$b.$c.$mode.$n"
}

# The refinement alone, in process: milliseconds into refine.txt.
refinement() {
  local b=$1 c=$2 mode=$3 n=$4
  local tool=${builds[$b]}/bin/bench_goalcalls
  [ -x "$tool" ] || return 0
  # shellcheck disable=SC2046
  "$tool" $(caseargs "$c") SAVE=N DDM="$mode" NTHREADS="$n" > refine.out 2>&1 || {
    cat refine.out
    exit 1
  }
  tail -1 refine.out | awk -v b="$b" -v c="$c" -v m="$mode" -v n="$n" \
    '$1 == "refinement" {print b, c, m, n, $2 + $6}' >> refine.txt
}

echo "load before: $(uptime)"
for ((r = 0; r < repeats; ++r)); do
  for c in "${cases[@]}"; do
    for mode in N Y; do
      for n in "${threads[@]}"; do
        for itmax in 0 1; do
          for b in "${!builds[@]}"; do run "$b" "$c" "$mode" "$n" "$itmax"; done
        done
        for b in "${!builds[@]}"; do refinement "$b" "$c" "$mode" "$n"; done
      done
    done
  done
done
echo "load after:  $(uptime)"

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
value() {  # build case mode threads itmax column
  awk -v b="$1" -v c="$2" -v m="$3" -v n="$4" -v i="$5" -v k="$6" \
    '$1 == b && $2 == c && $3 == m && $4 == n && $5 == i {print $k}' times.txt | median
}
name() { [ "$1" = Y ] && echo ddm || echo ordinary; }

status=0
for b in "${!builds[@]}"; do
  echo
  echo "build ${builds[$b]} (medians of $repeats runs)"
  for c in "${cases[@]}"; do
    echo
    echo "case $c"
    printf '%-9s %7s %7s %6s %8s %9s %6s %7s\n' mode threads run iters "s/iter" "cpu/iter" \
      "run x" "iter x"
    declare -A per=()
    for mode in N Y; do
      for n in "${threads[@]}"; do
        whole=$(value "$b" "$c" "$mode" "$n" 0 6)
        iters=$(value "$b" "$c" "$mode" "$n" 0 7)
        short=$(value "$b" "$c" "$mode" "$n" 1 6)
        siters=$(value "$b" "$c" "$mode" "$n" 1 7)
        cpu=$(value "$b" "$c" "$mode" "$n" 0 8)
        scpu=$(value "$b" "$c" "$mode" "$n" 1 8)
        percpu=$(awk -v a="$cpu" -v b="$scpu" -v i="$iters" -v j="$siters" \
          'BEGIN {printf "%.4f", (i > j ? (a - b) / (i - j) : a / i)}')
        per[$mode.$n.cpu]=$percpu
        per[$mode.$n]=$(awk -v a="$whole" -v b="$short" -v i="$iters" -v j="$siters" \
          'BEGIN {printf "%.4f", (i > j ? (a - b) / (i - j) : a / i)}')
        per[$mode.$n.run]=$whole
        runx=$(awk -v a="${per[$mode.${threads[0]}.run]}" -v b="$whole" 'BEGIN {printf "%.2f", a / b}')
        iterx=$(awk -v a="${per[$mode.${threads[0]}]}" -v b="${per[$mode.$n]}" \
          'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
        printf '%-9s %7s %7.3f %6s %8s %9s %6s %7s\n' "$(name "$mode")" "$n" "$whole" "$iters" \
          "${per[$mode.$n]}" "$percpu" "$runx" "$iterx"
      done
    done
    for n in "${threads[@]}"; do
      awk -v d="${per[Y.$n]}" -v o="${per[N.$n]}" -v dc="${per[Y.$n.cpu]}" \
        -v oc="${per[N.$n.cpu]}" -v dr="${per[Y.$n.run]}" -v or="${per[N.$n.run]}" -v n="$n" \
        'BEGIN {printf "NTHREADS=%s: a derivative-mode iteration costs %.2f ordinary ones \
(processor time %.2f), a run %.2f\n", n, (o > 0 ? d / o : 0), (oc > 0 ? dc / oc : 0),
          (or > 0 ? dr / or : 0)}'
    done
    # On a loaded machine the load changes between the repeats more than
    # within one: the ratio of the two runs of each repeat, and their median.
    for n in "${threads[@]}"; do
      awk -v b="$b" -v c="$c" -v n="$n" '$1 == b && $2 == c && $4 == n && $5 == 0 {
          if ($3 == "N") o[++no] = $6; else d[++nd] = $6 }
        END {
          k = 0
          for (i = 1; i <= no && i <= nd; ++i) if (o[i] > 0) r[++k] = d[i] / o[i]
          for (i = 2; i <= k; ++i) for (j = i; j > 1 && r[j - 1] > r[j]; --j) {
            x = r[j]; r[j] = r[j - 1]; r[j - 1] = x }
          if (k > 0) printf "NTHREADS=%s: a derivative-mode run costs %.2f ordinary ones, the \
median of each repeat'"'"'s ratio (%.2f to %.2f)\n", n, (k % 2 ? r[(k + 1) / 2] : (r[k / 2] + r[k / 2 + 1]) / 2), r[1], r[k]
        }' times.txt
    done
    # The refinement alone.
    for n in "${threads[@]}"; do
      [ -s refine.txt ] || break
      awk -v b="$b" -v c="$c" -v n="$n" '$1 == b && $2 == c && $4 == n {
          if ($3 == "N") o[++no] = $5; else d[++nd] = $5 }
        function median(v, k,   i, j, x) {
          for (i = 2; i <= k; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) {
            x = v[j]; v[j] = v[j - 1]; v[j - 1] = x }
          return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2 }
        END {
          k = 0
          for (i = 1; i <= no && i <= nd; ++i) if (o[i] > 0) r[++k] = d[i] / o[i]
          if (k == 0) exit
          om = median(o, no); dm = median(d, nd); rm = median(r, k)
          printf "NTHREADS=%s: the refinement alone (stages, final model, outputs; the \
derivative mode with its transform): ordinary %.1f ms, ddm %.1f ms (medians; lowest %.1f and \
%.1f ms, %.2f); a derivative-mode refinement costs %.2f ordinary ones, the median of each \
repeat'"'"'s ratio (%.2f to %.2f)\n", n, om, dm, o[1], d[1], d[1] / o[1], rm, r[1], r[k]
        }' refine.txt
    done
    # Goal calls per iteration, on one thread; the final model's time.
    for mode in N Y; do
      # shellcheck disable=SC2046
      if [ -x "${builds[$b]}/bin/bench_goalcalls" ]; then
        "${builds[$b]}/bin/bench_goalcalls" $(caseargs "$c") SAVE=N DDM="$mode" NTHREADS=1 \
          > goals.out 2>&1 || {
          cat goals.out
          exit 1
        }
        grep "^goal calls" goals.out | awk -v m="$(name "$mode")" -F'[ ,]+' '{printf "%-9s goal calls %s, \
derivative passes %s, iterations %s: %.2f goal calls per iteration\n", m, $3, $6, $8, $3 / $8}'
      fi
      if [ -x "${builds[$b]}/bin/bench_finalmodel" ]; then
        for n in "${threads[@]}"; do
          # shellcheck disable=SC2046
          "${builds[$b]}/bin/bench_finalmodel" $(caseargs "$c") SAVE=N DDM="$mode" NTHREADS="$n" \
            > final.out 2>&1 || {
            cat final.out
            exit 1
          }
          printf '%-9s NTHREADS=%s %s\n' "$(name "$mode")" "$n" "$(tail -1 final.out)"
        done
      fi
    done
    # Instructions per iteration on one thread.
    if [ "${COUNT:-}" = callgrind ]; then
      declare -A ir=()
      for mode in N Y; do
        for itmax in 0 1; do
          extra=()
          [ "$itmax" -gt 0 ] && extra=(ITMAX="$itmax")
          # shellcheck disable=SC2046
          valgrind --tool=callgrind --callgrind-out-file=cg.out "${builds[$b]}/bin/tamrel" \
            $(caseargs "$c") SAVE=N DDM="$mode" NTHREADS=1 "${extra[@]}" > cg.log 2>&1 || {
            cat cg.log
            exit 1
          }
          ir[$mode.$itmax]=$(awk '/^summary:/ {print $2}' cg.out)
          ir[$mode.$itmax.it]=$(grep -m1 ' iteration steps' "$(listfile "$c")" | awk '{print $1}')
        done
        ir[$mode]=$(awk -v a="${ir[$mode.0]}" -v b="${ir[$mode.1]}" -v i="${ir[$mode.0.it]}" \
          -v j="${ir[$mode.1.it]}" 'BEGIN {printf "%.0f", (i > j ? (a - b) / (i - j) : a / i)}')
        printf '%-9s %s instructions in %s iterations, %s per iteration\n' "$(name "$mode")" \
          "${ir[$mode.0]}" "${ir[$mode.0.it]}" "${ir[$mode]}"
      done
      awk -v d="${ir[Y]}" -v o="${ir[N]}" -v dr="${ir[Y.0]}" -v or="${ir[N.0]}" \
        'BEGIN {printf "one thread: a derivative-mode iteration costs %.2f ordinary ones in \
instructions, a run %.2f\n", d / o, dr / or}'
      unset ir
    fi
    for mode in N Y; do
      if ! diff -q "list.$b.$c.$mode.${threads[0]}" "list.$b.$c.$mode.${threads[1]}" > /dev/null; then
        echo "$c $(name "$mode"): the list files of NTHREADS=${threads[0]} and ${threads[1]} differ"
        status=1
      fi
      if [ "$b" -gt 0 ] && ! diff -q "list.0.$c.$mode.1" "list.$b.$c.$mode.1" > /dev/null; then
        echo "$c $(name "$mode"): the list file differs from that of the first build:"
        diff "list.0.$c.$mode.1" "list.$b.$c.$mode.1" | head -20
      fi
    done
    unset per
  done
done
exit $status
