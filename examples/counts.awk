# A measured pattern made from a calculated one: for each line of 2theta and
# the expected counts (the first two columns), a line of 2theta and a count
# drawn from the Poisson distribution of that mean. The same seed gives the
# same counts with every awk: the numbers come from a generator of the
# script's own (the minimal standard generator x = 16807 x mod (2^31 - 1)),
# not from awk's rand().
#
#   awk -v seed=7 -f counts.awk expected.txt > measured.xy
BEGIN { state = seed > 0 ? seed % 2147483647 : 1 }
function uniform() {
  state = (16807 * state) % 2147483647
  return state / 2147483647
}
function poisson(mean,   limit, k, p, u1, u2) {
  if (mean <= 0) return 0
  if (mean < 30) {
    # Products of uniform numbers until they fall below exp(-mean).
    limit = exp(-mean)
    p = uniform()
    for (k = 0; p > limit; k++) p *= uniform()
    return k
  }
  # From 30 counts on, the normal distribution of the same mean and
  # variance, rounded (Box-Muller).
  u1 = uniform()
  u2 = uniform()
  k = int(mean + sqrt(mean) * sqrt(-2 * log(u1)) * cos(6.283185307179586 * u2) + 0.5)
  return k < 0 ? 0 : k
}
NF >= 2 { printf "%s %d\n", $1, poisson($2) }
