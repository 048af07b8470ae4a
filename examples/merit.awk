# Rp, Rwp and Rexp of a refinement recomputed from its diagram file with the
# weights as tamrel forms them (docs/files.md, "Weights" and "List files"),
# set beside the list file's; then Rwp and Rexp with the counting weights
# alone. The status is 1 when a recomputed figure differs from the list's by
# more than the list's rounding.
#
#   awk [-v t=1] [-v f=0.02] -f merit.awk run.dia run.lst
#
# t  the counting time per point of the scan (1 for a file of counts; one
#    time for all points)
# f  the fraction of the largest rise of a neighbour that floors sigma near
#    strong lines: 0.02, or 0.007 when the instrument profile includes the
#    tube's tails; 0 for synchrotron radiation and neutrons, which get no
#    floor. Not for the derivative mode, whose figures are those of the
#    derivatives.
BEGIN {
  if (t == "") t = 1
  if (f == "") f = 0.02
}
# Diagram file: the header with M (points) and PARAMETERZAHL (refined
# parameters), then 2theta, measured, model, ... per point.
FILENAME == ARGV[1] && FNR == 1 {
  for (k = 1; k <= NF; k++) {
    if ($k ~ /^M=/) m = substr($k, 3)
    if ($k ~ /^PARAMETERZAHL=/) P = substr($k, 15)
  }
  next
}
FILENAME == ARGV[1] { n++; x[n] = $1; I[n] = $2; y[n] = $3; next }
# List file: "Rp=7.13%  Rpb=8.43%  R=7.02%  Rwp=7.50% Rexp=4.49%".
FILENAME == ARGV[2] && /^Rp=/ {
  for (k = 1; k <= NF; k++) {
    split($k, v, "=")
    sub(/%$/, "", v[2])
    listed[v[1]] = v[2]
  }
}
function absolute(a) { return a < 0 ? -a : a }
END {
  if (n == 0 || n != m) {
    printf "%s holds %d points, its header says M=%s\n", ARGV[1], n, m
    exit 1
  }
  j0 = 1
  for (i = 1; i <= n; i++) {
    # Counting statistics: I = (c + 1)/t, sigma = sqrt(c + 1)/t; I = 0 for
    # no count, sigma = 1/t.
    counting = sqrt((I[i] > 0 ? I[i] : 1 / t) / t)
    # The floor: f times the largest rise of a neighbour within 2.5 degrees,
    # weighted by a Gaussian of 0.5 degrees.
    while (x[i] - 2.5 > x[j0]) j0++
    rise = 0
    for (j = j0; j <= n && x[j] < x[i] + 2.5; j++) {
      d = (x[i] - x[j]) / 0.5
      r = (I[j] - I[i]) * exp(-0.5 * d * d)
      if (r > rise) rise = r
    }
    s = f * rise > counting ? f * rise : counting
    diff = y[i] - I[i]
    sumd += absolute(diff)
    sumI += absolute(I[i])
    sumr2 += (diff / s) ^ 2
    sumwI2 += (I[i] / s) ^ 2
    sumr2c += (diff / counting) ^ 2
    sumwI2c += (I[i] / counting) ^ 2
  }
  value["Rp"] = 100 * sumd / sumI
  value["Rwp"] = 100 * sqrt(sumr2 / sumwI2)
  value["Rexp"] = 100 * sqrt((m - P) / sumwI2)
  split("Rp Rwp Rexp", names, " ")
  status = 0
  for (k = 1; k <= 3; k++) {
    q = names[k]
    same = (q in listed) && absolute(value[q] - listed[q]) <= 0.0051 + 1e-4 * value[q]
    if (!same) status = 1
    printf "%-4s %6.2f %% in the list, %6.2f %% recomputed%s\n", q, listed[q], value[q], same ? "" : ": they differ"
  }
  rwp = 100 * sqrt(sumr2c / sumwI2c)
  rexp = 100 * sqrt((m - P) / sumwI2c)
  printf "Rwp/Rexp = %.2f; with the counting weights alone Rwp = %.2f %%, Rexp = %.2f %%, Rwp/Rexp = %.2f\n", value["Rwp"] / value["Rexp"], rwp, rexp, rwp / rexp
  exit status
}
