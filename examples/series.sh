#!/usr/bin/env bash
# Refines a series of patterns of one sample with tamrel, draws each fit with
# vistal, and collects the refined values into one table.
#
#   series.sh [-j JOBS] [-t THREADS] CONTROL START OUT PATTERN...
#
# CONTROL  the control file of the series (its name as tamrel takes it:
#          "series" reads series.sav): radiation, instrument profile, range,
#          global parameters. Every run reads it and none writes it back
#          (SAVE=N): each pattern starts from what it says, not from what the
#          run before it left there.
# START    the structure file of the first pattern's start (one phase).
# OUT      the folder of the results, made when missing.
# PATTERN  the scans in the order of the series: pattern 1, 2, ... Their
#          names without folder and extension must differ.
#
# -j 1     (the default) one pattern after the other, each from the structure
#          refined on the pattern before it (its STRUCOUT), the first from
#          START: a series that changes steadily starts each fit close to its
#          result.
# -j N     N patterns at a time (xargs -P), each from START.
# -t T     NTHREADS of each tamrel run (default 1). Jobs times threads should
#          not exceed the cores: for patterns of a few thousand points more
#          jobs of one thread each use the cores best.
#
# For the pattern <dir>/<name>.<ext> it writes OUT/<name>.lst (list file),
# .dia (diagram file), .par (peak file), .str (the refined structure), .log
# (what both programs printed) and the plot folder OUT/plots/<name> (vistal's
# PLOTDIR: gnuplot -p OUT/plots/<name>/achsen.plt draws it). Every run names
# its own outputs, so that runs side by side never write into one file.
#
# Then OUT/series.tsv: a line of column names, then one line per pattern
# refined: its number, its file, Rwp and Rexp (%), and every value the list
# files give with an error (a global parameter by its name, a phase's as
# <phase>.<name>), each followed by its error (empty for a value at a bound).
#
# A run that ends with another status than 0 is named on the error output;
# in a chain the patterns after it are not refined. The script then ends
# with status 1; the table holds the patterns refined.
#
# tamrel and vistal are taken from PATH, the installation from KALVO. See
# "A series of patterns" in docs/guide.md.
set -u

usage() {
  echo "usage: $0 [-j JOBS] [-t THREADS] CONTROL START OUT PATTERN..." >&2
  exit 2
}

# One pattern: series.sh --one CONTROL OUT THREADS START NUMBER PATTERN. The
# outputs are named with their extensions, so that a name with a dot in it
# ("p1.5K") keeps them.
if [ "${1:-}" = "--one" ]; then
  [ $# -eq 7 ] || usage
  control=$2 out=$3 threads=$4 start=$5 number=$6 pattern=$7
  name=${pattern##*/}
  name=${name%.*}
  {
    tamrel "$control" SAVE=N "VAL[1]=$pattern" "STRUC[1]=$start" "STRUCOUT[1]=$out/$name.str" \
      "LIST=$out/$name.lst" "DIAGRAMM=$out/$name.dia" "OUTPUT=$out/$name.par" \
      "NTHREADS==$threads" &&
      vistal "$control" SAVE=N "VAL[1]=$pattern" "OUTPUT=$out/$name.par" \
        "PLOTDIR=$out/plots/$name" "TITEL=$name (pattern $number)"
  } < /dev/null > "$out/$name.log" 2>&1
  status=$?
  if [ $status -ne 0 ]; then
    echo "pattern $number ($pattern): ended with status $status, see $out/$name.log" >&2
    exit 1
  fi
  exit 0
fi

jobs=1 threads=1
while getopts "j:t:" option; do
  case $option in
    j) jobs=$OPTARG ;;
    t) threads=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 4 ] || usage
for number in "$jobs" "$threads"; do
  case $number in '' | *[!0-9]*) usage ;; esac
done
if [ "$jobs" -lt 1 ] || [ "$threads" -lt 1 ]; then usage; fi
control=$1 start=$2 out=$3
shift 3
patterns=("$@")

names=()
declare -A seen
for p in "${patterns[@]}"; do
  n=${p##*/}
  n=${n%.*}
  [ -z "${seen[$n]:-}" ] || { echo "$0: two patterns are named $n: rename one" >&2; exit 2; }
  seen[$n]=1
  names+=("$n")
done
mkdir -p "$out" || exit 1

failed=0
if [ "$jobs" -eq 1 ]; then
  # A chain: pattern k starts from the structure refined on pattern k - 1.
  from=$start
  for k in "${!patterns[@]}"; do
    if ! "$BASH" "$0" --one "$control" "$out" "$threads" "$from" $((k + 1)) "${patterns[$k]}"; then
      failed=1
      break
    fi
    from="$out/${names[$k]}.str"
  done
else
  # Each job gets its number and its pattern behind the fixed arguments.
  for k in "${!patterns[@]}"; do
    printf '%s\0%s\0' $((k + 1)) "${patterns[$k]}"
  done | xargs -0 -n 2 -P "$jobs" "$BASH" "$0" --one "$control" "$out" "$threads" "$start" ||
    failed=1
fi

# The table, from the list files in the order of the series.
lists=()
for k in "${!patterns[@]}"; do
  [ -e "$out/${names[$k]}.lst" ] && lists+=("$((k + 1))" "${patterns[$k]}" "$out/${names[$k]}.lst")
done
awk '
  # The arguments come in threes: number, pattern, list file.
  BEGIN {
    for (i = 1; i < ARGC; i += 3) {
      number[ARGV[i + 2]] = ARGV[i]
      pattern[ARGV[i + 2]] = ARGV[i + 1]
      order[++files] = ARGV[i + 2]
      ARGV[i] = ARGV[i + 1] = ""
    }
  }
  FNR == 1 { prefix = "" }
  /^Phase / { prefix = substr($0, 7) "." }
  /^Rp=/ {
    for (k = 1; k <= NF; k++)
      if ($k ~ /^R(wp|exp)=/) {
        split($k, v, "=")
        sub(/%$/, "", v[2])
        value[FILENAME, v[1]] = v[2]
      }
  }
  # A value, with its error or without (at a bound), of a parameter or goal.
  /^[A-Za-z][A-Za-z0-9_]*(\[[0-9,]+\])?=-?[0-9.]+([eE][-+]?[0-9]+)?(\+-[0-9.]+([eE][-+]?[0-9]+)?)?$/ {
    eq = index($0, "=")
    key = prefix substr($0, 1, eq - 1)
    text = substr($0, eq + 1)
    pm = index(text, "+-")
    value[FILENAME, key] = pm ? substr(text, 1, pm - 1) : text
    if (pm) {
      error[FILENAME, key] = substr(text, pm + 2)
      if (!(key in refined)) { refined[key] = 1; column[++columns] = key }
    }
  }
  END {
    line = "pattern\tfile\tRwp\tRexp"
    for (c = 1; c <= columns; c++) line = line "\t" column[c] "\t" column[c] ".error"
    print line
    for (f = 1; f <= files; f++) {
      name = order[f]
      line = number[name] "\t" pattern[name] "\t" value[name, "Rwp"] "\t" value[name, "Rexp"]
      for (c = 1; c <= columns; c++)
        line = line "\t" value[name, column[c]] "\t" error[name, column[c]]
      print line
    }
  }
' "${lists[@]}" < /dev/null > "$out/series.tsv"
exit $failed
