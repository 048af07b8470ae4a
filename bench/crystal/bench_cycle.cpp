// Timing of the refinement's inner loop on a problem of the size of a PbSO4
// refinement: one totalmodell and one full pass of totalableitung (all rows,
// as the minimiser asks for them) for 6000 points, about 600 reflections with
// four peak parameters, and 30 refined parameters: 14 of the structure (cell,
// scale, coordinates, displacements), 10 that enter through the per-
// reflection formulas of the line breadths and shifts, and 6 background
// coefficients.
//
//   bench_cycle            runs itself with 1 and with 8 threads and prints
//                          both timings, their split and the speed-up
//   bench_cycle <threads>  one measurement with that many threads
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/nspawn.hpp"
#include "core/velmora.hpp"
#include "crystal/ks.hpp"
#include "crystal/tamrel.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "runobjects.hpp"

// Declared for posix_spawn in run_child, so the child measurement gets the parent's environment.
extern char** environ;

namespace crystal {
using namespace core;
using namespace model;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The points are spread evenly from 8 to 145 degrees 2theta, so the step is 137 / 5999, about
// 0.0228 degrees.
constexpr int kPoints = 6000;
// The background coefficients take the six slots after the 4 * rp4 peak slots, and the last six
// parameter records.
constexpr int kBackground = 6;
constexpr double kLambda = 0.12;  // nm: about 600 reflections up to 145 degrees 2theta

// Wall-clock time, and the processor time of the whole process (all threads)
// beside it: on a machine shared with other work the wall-clock time of
// several threads says little, their processor time still tells the work.
struct Clock {
  // Both values are in milliseconds.
  struct time_point {
    double wall, cpu;
  };
  // Each clock's seconds and nanoseconds are turned into milliseconds. For example, 2 s and 500000
  // ns give 2000.5 ms. With several threads the process clock can run faster than the wall clock.
  static time_point now() {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    return {a.tv_sec * 1e3 + a.tv_nsec * 1e-6, b.tv_sec * 1e3 + b.tv_nsec * 1e-6};
  }
};
// The wall-clock interval in milliseconds. Its counterpart for processor time is cpu, further
// down.
double ms(Clock::time_point a, Clock::time_point b) { return b.wall - a.wall; }

// Values of the repetitions; their median.
struct Series {
  // Values in the order they were added.
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  // Sorts a copy, so v keeps its order. With no values the result is 0.
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    if (s.empty()) return 0.0;
    const size_t n = s.size();
    // With 15 repetitions, n = 15 and the median is s[7]. With n = 4 it is the mean of s[1] and
    // s[2].
    return n % 2 == 1 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
  }
};

// The cycle's account between two readings.
CycleStats minus(const CycleStats& b, const CycleStats& a) {
  // The cycle's counters grow from resetcyclestats on, so the difference of two readings isolates
  // the stretch between them. Every field listed here is taken as b minus a.
  CycleStats d;
  d.evaluations = b.evaluations - a.evaluations;
  d.threadphases = b.threadphases - a.threadphases;
  d.handoffs = b.handoffs - a.handoffs;
  d.lines = b.lines - a.lines;
  d.evaluationms = b.evaluationms - a.evaluationms;
  d.phasems = b.phasems - a.phasems;
  d.linems = b.linems - a.linems;
  d.linebusyms = b.linebusyms - a.linebusyms;
  d.linewaitms = b.linewaitms - a.linewaitms;
  d.linestartms = b.linestartms - a.linestartms;
  d.firstrowms = b.firstrowms - a.firstrowms;
  d.blockms = b.blockms - a.blockms;
  d.blockbusyms = b.blockbusyms - a.blockbusyms;
  d.blockwaitms = b.blockwaitms - a.blockwaitms;
  d.blockstartms = b.blockstartms - a.blockstartms;
  d.peakrowbusyms = b.peakrowbusyms - a.peakrowbusyms;
  return d;
}
// Processor time of all threads, in milliseconds. On 8 busy threads it can be up to eight times
// the wall-clock interval.
double cpu(Clock::time_point a, Clock::time_point b) { return b.cpu - a.cpu; }

// Allocates n zeroed elements of T with calloc. n = 0 still allocates one element, so the pointer
// is never null. If the allocation fails, the process ends with status 1. The caller frees the
// block with free.
template <class T>
T* zeroed(size_t n) {
  // T may be a record pointer: an array of pointers.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  auto* p = static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
  if (p == nullptr) std::exit(1);
  return p;
}

// Appends a record to the list *a, whose length is *n, that carries a formula text copied with
// strdup instead of a name and value.
void statement(ParamRecord** a, int32_t* n, const char* text) {
  addparam(a, n)->statement = strdup(text);
}
// Appends a record with a copied name and a starting value. refinement() turns the records that
// have a name into refined parameters.
void named(ParamRecord** a, int32_t* n, const char* name, double value) {
  ParamRecord* p = addparam(a, n);
  p->name = strdup(name);
  p->value = value;
}

struct AtomSpec {
  const char* species;
  const char* wyckoff;
  std::vector<const char*> refined;  // coordinates refined, with TDS
  double x, y, z, tds;
};

// PbSO4 in Pnma with its five atoms; the line breadths, breadth
// coefficients and shifts from formulas of ten refined coefficients.
PhaseRecord* pbso4() {
  // goalzahl is passed as it stands and then moved on by six for whatever phase comes next.
  PhaseRecord* p = newphase(1, ktest::therefinement.goalzahl);
  ktest::therefinement.goalzahl += 6;
  p->name = strdup("PbSO4");
  // Four, matching the four peak slots per reflection that refinement() sets up: intensity,
  // position, B1 and B2.
  p->RP = 4;
  // At most 31 characters are copied. "Pnma" is shorter, so the terminating zero comes with it.
  std::strncpy(p->selector[SEL_HERMANNMAUGUIN], "Pnma", 31);
  phasekinds(p);
  p->lebail[0] = 0;
  appendphase(ktest::therefinement, p);
  // Fourteen named phase parameters: the cell A, B, C and GEWICHT are 4 of the 14 structure
  // parameters. The ten coefficients U, V, W, X, K1 to K3, Z0, Z1 and T0 enter only through the
  // formulas below. With 7 refined coordinates and 3 TDS from the atoms, this makes 24 records,
  // and with the background, 30.
  const struct {
    const char* name;
    double value;
  } values[] = {{"A", 0.84800}, {"B", 0.53970}, {"C", 0.69590}, {"GEWICHT", 2e-3}, {"U", 0.004},
                {"V", 2e-4},    {"W", 1e-5},    {"X", 5e-4},    {"K1", 0.2},       {"K2", 2e-7},
                {"K3", 1e-8},   {"Z0", 1e-4},   {"Z1", -2e-5},  {"T0", 0.002}};
  for (const auto& v : values) named(&p->params, &p->nparams, v.name, v.value);
  // The per-reflection formulas. They read the coefficients above together with sk and the
  // reflection's h, k and l. B1 grows with sk and with the share of h in the index. DELTAsk is
  // linear in sk.
  for (const char* s : {"B1=U+V*sk+W*sk^2+X*abs(h)/sqrt(h^2+k^2+l^2)", "k1=K1", "k2=K2", "k3=K3",
                        "DELTAsk=Z0+Z1*sk", "DELTAzweiTheta=T0"})
    statement(&p->params, &p->nparams, s);
  // Pb, S and two O sit on c, where y is fixed at 0.25. One O sits on d, with all three
  // coordinates free. Only Pb, S and the O on d have refined coordinates: 2 + 2 + 3 = 7.
  const AtomSpec atoms[] = {{"Pb", "c", {"x", "z"}, 0.1879, 0.25, 0.1670, 0.012},
                            {"S", "c", {"x", "z"}, 0.0633, 0.25, 0.6842, 0.008},
                            {"O", "c", {}, 0.9080, 0.25, 0.5950, 0.015},
                            {"O", "c", {}, 0.1935, 0.25, 0.5432, 0.015},
                            {"O", "d", {"x", "y", "z"}, 0.0811, 0.0272, 0.8086, 0.015}};
  int number = 0;
  for (const AtomSpec& a : atoms) {
    // Atoms are numbered from 1.
    AtomRecord* r = newatom(p, ++number, 0.0);
    std::strncpy(r->wyckoffname, a.wyckoff, 99);
    r->weights = zeroed<double>(1);
    newelements(r, 1);
    std::strncpy(r->elements[0].name, a.species, 7);
    // afaparm must return 1 for the species' scattering data; anything else ends the run.
    if (afaparm(ktest::thescattering, ktest::thepattern, ktest::thelines, a.species,
                r->elements[0].scat) != 1)
      std::exit(1);
    const double xyz[3] = {a.x, a.y, a.z};
    const char* names[3] = {"x", "y", "z"};
    // A refined coordinate becomes a named record. A fixed one becomes a formula text. For
    // example, the first O on c gets "x=0.908000", "y=0.250000" and "z=0.595000".
    for (int c = 0; c < 3; ++c) {
      bool refined = false;
      for (const char* n : a.refined) refined = refined || std::strcmp(n, names[c]) == 0;
      char text[64];
      std::snprintf(text, sizeof text, "%s=%.6f", names[c], xyz[c]);
      if (refined)
        named(&r->params, &r->nparams, names[c], xyz[c]);
      else
        statement(&r->params, &r->nparams, text);
    }
    // TDS is refined exactly where some coordinate is, so for Pb, S and the O on d. That gives the
    // 3 TDS parameters.
    if (a.refined.empty()) {
      char text[64];
      std::snprintf(text, sizeof text, "TDS=%.6f", a.tds);
      statement(&r->params, &r->nparams, text);
    } else {
      named(&r->params, &r->nparams, "TDS", a.tds);
    }
  }
  return p;
}

// The reflections of the phase up to 1/d^2 = skmax as the driver makes them:
// one per set of equivalents, absences left out, the inverse in a second
// record where it is not equivalent; sorted by 1/d.
void reflections(PhaseRecord* p, double skmax) {
  // From the use below, g holds the reciprocal metric as g11, g22, g33, g12, g23, g13, so that s2
  // is 1/d^2 of hkl.
  const double* g = p->rmetric;
  HklTable table(p, 100003);
  std::vector<ReflectionRecord*> made;
  // In this orthorhombic cell |h| / a is at most 1/d, which gives the bound. The + 1 adds a margin
  // against truncation. With skmax of about 252.7 nm^-2, the bounds come out as hmax 14, kmax 9
  // and lmax 12.
  const int hmax = static_cast<int>(std::sqrt(skmax) * p->a) + 1;
  const int kmax = static_cast<int>(std::sqrt(skmax) * p->b) + 1;
  const int lmax = static_cast<int>(std::sqrt(skmax) * p->c) + 1;
  // Half of the index space: h > 0, or h = 0 with k > 0, or h = k = 0 with l >= 1. Of each pair
  // hkl and -h-k-l exactly one is visited, and the origin is skipped.
  for (int h = 0; h <= hmax; ++h)
    for (int k = h == 0 ? 0 : -kmax; k <= kmax; ++k)
      for (int l = (h == 0 && k == 0) ? 1 : -lmax; l <= lmax; ++l) {
        const double s2 = g[0] * h * h + g[1] * k * k + g[2] * l * l + 2 * g[3] * h * k +
                          2 * g[4] * k * l + 2 * g[5] * h * l;
        if (s2 > skmax) continue;
        // The absence condition is a formula in h, k and l. It is evaluated in a fresh data list,
        // which is cleared again after each reflection. Results within a small tolerance of zero
        // count as absent.
        newDATAlist();
        SetVar("h", h);
        SetVar("k", k);
        SetVar("l", l);
        const bool allowed = std::fabs(Wert(p->condition)) > 2.220446049250313e-13;
        DelAll();
        freeDATAlist();
        // A reflection already in the table is skipped. So is an absent one, which is entered,
        // with its inverse, if not yet there. No record is made for it.
        if (!allowed || isintable(table, h, k, l) != 0) {
          if (!allowed && isintable(table, h, k, l) == 0) {
            hklbau(table, nullptr, h, k, l);
            if (isintable(table, -h, -k, -l) == 0) hklbau(table, nullptr, -h, -k, -l);
          }
          continue;
        }
        // The reflection is entered through fr1. If its inverse is still not in the table
        // afterwards, it is not equivalent to hkl. It then gets its own record fr2, and count
        // becomes 2.
        ReflectionRecord* r = newreflection(s2, 0);
        r->fr1 = newfrecord(0.0, 0);
        hklbau(table, r->fr1, h, k, l);
        if (isintable(table, -h, -k, -l) == 0) {
          r->fr2 = newfrecord(0.0, 0);
          r->count = 2;
          hklbau(table, r->fr2, -h, -k, -l);
        }
        made.push_back(r);
      }
  // The reflection array is allocated with calloc and given to the phase, then sorted with
  // refvergleich and reftausch.
  p->nrefl = static_cast<int32_t>(made.size());
  p->refl = zeroed<ReflectionRecord*>(made.size());
  for (size_t i = 0; i < made.size(); ++i) p->refl[i] = made[i];
  heapsortid(p->nrefl, p, refvergleich, reftausch);
}

// Peak set, columns, background, parameter records and derivative buffers.
void refinement(PhaseRecord* p) {
  // Each reflection has four peak slots, so the phase's slots run from 0 to 4 * nrefl.
  ktest::therefinement.rp4 = p->nrefl;
  p->peakfirst = 0;
  p->peaklast = 4 * p->nrefl;
  peakalloc(nullptr, &ktest::therefinement.param, 0, 0, kBackground, 0, 0,
            ktest::therefinement.rp4);
  // The starting background coefficients are 200, 190, ... 150.
  ktest::therefinement.tu = zeroed<double>(kBackground);
  for (int i = 0; i < kBackground; ++i) ktest::therefinement.tu[i] = 200.0 - 10.0 * i;
  // All peak slots plus the background. For example, 600 reflections give 2406 pointers.
  ktest::therefinement.rpeaks = 4 * ktest::therefinement.rp4 + kBackground;
  ktest::therefinement.tpeaks = zeroed<double*>(static_cast<size_t>(ktest::therefinement.rpeaks));
  for (int i = 0; i < p->nrefl; ++i) {
    ReflectionRecord* r = p->refl[i];
    // slot i ties the reflection to tpeaks[4i] to tpeaks[4i + 3]: its intensity, position, B1 and
    // B2.
    r->slot = i;
    double* v[4] = {&r->intensity, &r->position, &r->B1, &r->B2};
    for (int j = 0; j < 4; ++j) ktest::therefinement.tpeaks[4 * i + j] = v[j];
  }
  for (int i = 0; i < kBackground; ++i)
    ktest::therefinement.tpeaks[4 * ktest::therefinement.rp4 + i] = &ktest::therefinement.tu[i];
  unt1(ktest::thepattern.background, kBackground, ktest::thepattern.sinx, ktest::thepattern.m,
       nullptr, nullptr);

  std::vector<numeric::QminParam> recs;
  // Only records with a name are taken, so the formula texts are never refined. Structure
  // parameters get slot -1 and bounds of plus and minus 1e30.
  auto take = [&](ParamRecord* list, int n, AtomRecord* atom) {
    for (int i = 0; i < n; ++i)
      if (list[i].name != nullptr)
        recs.push_back({list[i].name, p, atom, -1, &list[i].value, -1e30, 1e30});
  };
  take(p->params, p->nparams, nullptr);
  for (AtomRecord* at = p->atoms; at != nullptr; at = at->next) take(at->params, at->nparams, at);
  // The count of structure and formula parameters, 24 here, taken before the background records
  // are added.
  ktest::therefinement.noequiv = static_cast<int>(recs.size());
  // Background records point straight at their slot after the peaks and at tu[i]. Their lower
  // bound is 0.
  for (int i = 0; i < kBackground; ++i)
    recs.push_back({"background", nullptr, nullptr, 4 * ktest::therefinement.rp4 + i,
                    &ktest::therefinement.tu[i], 0.0, 1e30});
  ktest::therefinement.rqmin = static_cast<int>(recs.size());
  ktest::therefinement.qminparam = zeroed<numeric::QminParam>(recs.size());
  std::copy(recs.begin(), recs.end(), ktest::therefinement.qminparam);

  // One chain-rule row over all peak slots for each of the noequiv parameters. For 600 reflections
  // that is 24 x 2400 floats.
  ktest::therefinement.kettenregeldim = ktest::therefinement.rpeaks - kBackground;
  ktest::therefinement.kettenregel = zeroed<float>(
      static_cast<size_t>(ktest::therefinement.noequiv) * ktest::therefinement.kettenregeldim);
  ktest::therefinement.matrixmultdim =
      zeroed<int32_t>(2 * static_cast<size_t>(ktest::therefinement.noequiv));
  // Each parameter's row covers the phase's whole slot range: the start at peakfirst, the length 4
  // * nrefl.
  for (int s = 0; s < ktest::therefinement.noequiv; ++s) {
    ktest::therefinement.matrixmultdim[2 * s] = p->peakfirst;
    ktest::therefinement.matrixmultdim[2 * s + 1] = p->peaklast - p->peakfirst;
  }
  // The + 1 keeps the block non-empty when istraf is 0.
  ktest::therefinement.strafableitung = zeroed<float>(
      static_cast<size_t>(ktest::therefinement.istraf) * ktest::therefinement.noequiv + 1);
  ktest::therefinement.linstrafinit = 1;
  ktest::therefinement.ermodfaktor = 1.0;
}

// Builds the whole problem, then times it over 16 passes, of which the first is a warm-up. It
// hashes one more untimed pass, times the pieces on the calling thread, and prints everything. The
// single argument sets the thread count.
int measure(int threads) {
  nthreads = threads;
  timecycle(ktest::therefinement, true);  // the workers' busy times, for the split of the time
  // Every pass computes its model and rows, though at the last pass's parameters.
  reusepasses(ktest::therefinement, false);
  setinstalldir(KALVO_SOURCE_DATA);
  // The instrument file lives in a temporary directory. ger1 is given the path without ".ger". The
  // file and the directory are removed once it has been read.
  char dir[] = "/tmp/bench-cycle-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string ger = std::string(dir) + "/inst.ger";
  FILE* f = std::fopen(ger.c_str(), "w");
  // One measured profile record at THETA=25 with two components.
  std::fputs("TITEL=bench\nTHETA=25 N=2\n0.7 0 0.0004\n0.3 0.0002 0.0009\n", f);
  std::fclose(f);
  newDATAlist();
  setrekart(2);
  // The refinement's line computation reads the run's profile.
  ger1(ktest::theprofile, (std::string(dir) + "/inst").c_str());
  std::remove(ger.c_str());
  rmdir(dir);

  ktest::single_wavelength(ktest::thelines, kLambda);
  ktest::thepattern.m = kPoints;
  ktest::thepattern.sinx = zeroed<float>(kPoints);
  ktest::thepattern.intensitaet = zeroed<float>(kPoints);
  ktest::thepattern.w = zeroed<float>(kPoints);
  for (int i = 0; i < ktest::thepattern.m; ++i) {
    // The 2theta range runs from 8 degrees at i = 0 to 145 at i = 5999. sinx stores sin(theta),
    // that is sin(tt / 2).
    const double tt = 8.0 + 137.0 * i / (ktest::thepattern.m - 1);
    ktest::thepattern.sinx[i] = static_cast<float>(std::sin(tt * kPi / 360.0));
    // Weights start at one for the first model pass below.
    ktest::thepattern.w[i] = 1.0f;
  }
  hinit(ktest::thepattern, ktest::theprofile, ktest::thelines, ktest::thepattern.radiation);
  ktest::thepattern.radiation.setsynchrotron(true);
  ktest::thescattering = afainit("Cu");

  PhaseRecord* p = pbso4();
  ktest::therefinement.phasei = p;
  // xyzinit runs in its own data list. The same list is used to evaluate the absence conditions in
  // reflections() and is cleared afterwards.
  newDATAlist();
  xyzinit(ktest::therefinement, ktest::therefinement.phasei);
  // The largest 1/d is 2 sin(72.5 deg) / 0.12, about 15.9 nm^-1, so 1/d^2 is at most about 252.7
  // nm^-2.
  const double smax = 2.0 * std::sin(145.0 * kPi / 360.0) / kLambda;
  reflections(p, smax * smax);
  DelAll();
  freeDATAlist();
  refinement(p);

  // The measured pattern: the model (the residuals against zero with weight
  // 1) raised by 2 %, with counting weights.
  int count = 0;
  float* r = nullptr;
  // With zero intensities and unit weights, r holds the model itself. count is the number of
  // residuals.
  totalmodell(&ktest::therefinement, &count, &r);
  for (int i = 0; i < ktest::thepattern.m; ++i) {
    // For example, a model value of 500 gives 511 counts and a weight of 1 / sqrt(511). The floor
    // of 1 keeps weights at most 1 where the intensity is low.
    ktest::thepattern.intensitaet[i] = 1.02f * r[i] + 1.0f;
    ktest::thepattern.w[i] = 1.0f / std::sqrt(std::max(ktest::thepattern.intensitaet[i], 1.0f));
  }

  // The whole: one residual evaluation and one derivative pass, with the
  // cycle's own account of where the time went; medians of the repetitions.
  std::vector<float> row(static_cast<size_t>(ktest::therefinement.rqmin));
  // Fifteen timed repetitions after one warm-up, so each median is the eighth value of the sorted
  // series.
  constexpr int kReps = 15;
  Series model, first, rows, proc, model_eval, model_pattern, first_lines, first_busy, first_phase,
      first_serial, first_wait, first_start, rows_busy, rows_peak, rows_chain, rows_wait,
      rows_start;
  CycleStats at_model, at_first, at_end;
  for (int rep = 0; rep <= kReps; ++rep) {
    // The reset makes at_model, at_first and at_end readings of this repetition alone.
    resetcyclestats(ktest::therefinement);
    const auto t0 = Clock::now();
    totalmodell(&ktest::therefinement, &count, &r);
    const auto t1 = Clock::now();
    at_model = cyclestats(ktest::therefinement);
    totalableitung(&ktest::therefinement, row.data(), 0);  // row 0: the cycle times it itself
    at_first = cyclestats(ktest::therefinement);
    // The remaining rows, one for each residual, in the order the minimiser asks for them.
    for (int i = 1; i < count; ++i) totalableitung(&ktest::therefinement, row.data(), i);
    const auto t3 = Clock::now();
    at_end = cyclestats(ktest::therefinement);
    if (rep == 0) continue;  // warm-up
    model.add(ms(t0, t1));
    // Row 0 alone; the first block of rows it computes counts with the rows.
    const CycleStats d = minus(at_first, at_model);
    first.add(d.firstrowms);
    // Wall time from the end of the model to the end, minus the part of row 0 that the cycle times
    // itself.
    rows.add(ms(t1, t3) - d.firstrowms);
    proc.add(cpu(t0, t3));
    model_eval.add(at_model.evaluationms);
    // Wall time of totalmodell minus its phase evaluation.
    model_pattern.add(ms(t0, t1) - at_model.evaluationms);
    first_lines.add(d.linems);
    first_busy.add(d.linebusyms);
    first_wait.add(d.linewaitms);
    first_start.add(d.linestartms);
    first_phase.add(d.phasems);
    // Time of row 0 outside the line passes and the thread-phase starts and ends.
    first_serial.add(d.firstrowms - d.linems - d.phasems);
    const CycleStats e = minus(at_end, at_model);
    rows_busy.add(e.blockbusyms);
    rows_peak.add(e.peakrowbusyms);
    // The chain rule is the block busy time that is not peak-row work.
    rows_chain.add(e.blockbusyms - e.peakrowbusyms);
    rows_wait.add(e.blockwaitms);
    rows_start.add(e.blockstartms);
  }
  // The bits of one more residual vector and derivative pass, untimed: the
  // same on any number of threads and from one version to the next where
  // no sum changed its order.
  uint64_t bits = 14695981039346656037ull;
  auto hash = [&bits](const float* v, int n) {
    for (int i = 0; i < n; ++i) {
      uint32_t b;
      // memcpy reads the float's bits without breaking type aliasing.
      std::memcpy(&b, &v[i], sizeof b);
      bits = (bits ^ b) * 1099511628211ull;
    }
  };
  totalmodell(&ktest::therefinement, &count, &r);
  hash(r, count);
  for (int i = 0; i < count; ++i) {
    totalableitung(&ktest::therefinement, row.data(), i);
    hash(row.data(), ktest::therefinement.rqmin);
  }
  // r is released with free once the last residual vector has been hashed.
  std::free(r);
  // Taken from the last timed repetition; the at_ readings are overwritten on every pass.
  const CycleStats d = minus(at_first, at_model), e = minus(at_end, at_first);
  // Hand-offs in row 0 beyond its thread phases belong to the first block of rows. They are moved
  // to the rows when printed. For example, 40 hand-offs and 30 phases give 10.
  const int64_t firstblock = at_first.handoffs - at_model.handoffs - d.threadphases;

  // On the calling thread: the structure set-up of one evaluation, one line
  // and one structure factor.
  Series setup, line, structure;
  // Five repetitions on the calling thread, each after a fresh structure set-up.
  for (int rep = 0; rep < 5; ++rep) {
    newDATAlist();
    ktest::therefinement.phasei = p;
    const auto ts = Clock::now();
    xyzinit(ktest::therefinement, ktest::therefinement.phasei);
    setup.add(ms(ts, Clock::now()));
    const auto t0 = Clock::now();
    // Each line is computed in its own data list.
    for (int i = 0; i < p->nrefl; ++i) {
      newDATAlist();
      computeline(ktest::therefinement, p->refl[i]);
      freeDATAlist();
    }
    const auto t1 = Clock::now();
    double out[4];
    // Only the first record, fr1, of each reflection.
    for (int i = 0; i < p->nrefl; ++i)
      fcalc(ktest::therefinement, out, 1, 0, nullptr, p->refl[i]->fr1, 0, p->refl[i]->sk);
    const auto t2 = Clock::now();
    DelAll();
    freeDATAlist();
    // Milliseconds become microseconds per reflection through * 1000 / nrefl.
    line.add(ms(t0, t1) * 1000.0 / p->nrefl);
    structure.add(ms(t1, t2) * 1000.0 / p->nrefl);
  }

  // A sum of medians, not the median of the sums.
  const double total = model.median() + first.median() + rows.median();
  std::printf(
      "threads %d: totalmodell %.2f ms + totalableitung %.2f ms = together %.2f ms (processor "
      "time of all threads %.2f ms; medians of %d)\n",
      threads, model.median(), first.median() + rows.median(), total, proc.median(), kReps);
  std::printf(
      "  totalmodell: evaluation of the phase (line computation) %.2f ms, pattern model and the "
      "rest %.2f ms\n",
      model_eval.median(), model_pattern.median());
  // Busy share = busy / (pass length x threads). For example, 12 ms busy over 4 ms of passes on 8
  // threads gives 37.5 %. The time per line divides by the line count of the last repetition.
  std::printf(
      "  row 0: %lld evaluations for the finite differences %.2f ms: line passes %.2f ms (workers "
      "busy %.2f ms = %.0f %% of the passes' length x %d, %.2f us a line; waits %.2f ms, of them "
      "for the start %.2f ms), threaded phase start and end %.2f ms, main thread alone %.2f ms "
      "(set-up, differences, restraints)\n",
      static_cast<long long>(d.evaluations), first.median(), first_lines.median(),
      first_busy.median(), 100.0 * first_busy.median() / (first_lines.median() * threads), threads,
      first_busy.median() * 1000.0 / static_cast<double>(d.lines), first_wait.median(),
      first_start.median(), first_phase.median(), first_serial.median());
  std::printf(
      "  derivative rows and chain rule %.2f ms: workers busy %.2f ms (%.0f %% of the length x "
      "%d), of which peak-model derivative rows %.2f ms, chain rule %.2f ms; waits %.2f ms, of "
      "them for the start %.2f ms\n",
      rows.median(), rows_busy.median(), 100.0 * rows_busy.median() / (rows.median() * threads),
      threads, rows_peak.median(), rows_chain.median(), rows_wait.median(), rows_start.median());
  std::printf(
      "  hand-offs to the pool by the cycle: %lld in totalmodell, %lld in row 0, %lld in the "
      "rows; threaded-phase starts: %lld, %lld, %lld (the pattern model's own hand-offs not "
      "counted)\n",
      static_cast<long long>(at_model.handoffs), static_cast<long long>(d.handoffs - firstblock),
      static_cast<long long>(e.handoffs + firstblock),
      static_cast<long long>(at_model.threadphases), static_cast<long long>(d.threadphases),
      static_cast<long long>(e.threadphases));
  std::printf(
      "  structure set-up of one evaluation (main thread) %.1f us; one line on one thread %.2f "
      "us, of which structure factor %.2f us, formulas and store %.2f us\n",
      setup.median() * 1000.0, line.median(), structure.median(),
      line.median() - structure.median());
  std::printf("  bits of the residuals and derivative rows: %016llx\n",
              static_cast<unsigned long long>(bits));
  std::fflush(stdout);
  return 0;
}

// Runs this program with the thread count as its argument and collects the child's standard output
// through a pipe. It echoes that output and returns the number after "together ", or -1 if the
// spawn fails or the text is not there.
double run_child(const char* self, int threads) {
  std::string arg = std::to_string(threads);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child keeps only the write end, now as its standard output.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>(self), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) return -1;
  // Without closing the parent's write end, read would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::fputs(out.c_str(), stdout);
  const size_t at = out.find("together ");
  // "together " has 9 characters. For "together 42.17 ms", atof reads 42.17.
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 9);
}

}  // namespace

// With an argument, one measurement in this process. Without one, two child processes of the same
// executable, so each run starts from fresh global state.
int run(int argc, char** argv) {
  if (argc > 1) return measure(std::atoi(argv[1]));
  std::printf(
      "refinement inner loop: %d points, PbSO4 (Pnma) with four peak parameters per line, 30 "
      "parameters (14 structure, 10 in per-reflection formulas, %d background)\n",
      kPoints, kBackground);
  const double one = run_child("/proc/self/exe", 1);
  const double eight = run_child("/proc/self/exe", 8);
  // For example, 80 ms on one thread and 20 ms on eight print a speed-up of 4.00. A failed child
  // makes the exit status 1.
  if (one > 0 && eight > 0) std::printf("speed-up 8 threads / 1 thread: %.2f\n", one / eight);
  return one > 0 && eight > 0 ? 0 : 1;
}

}  // namespace crystal

int main(int argc, char** argv) { return crystal::run(argc, argv); }
