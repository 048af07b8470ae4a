// The driver's state around the model evaluation cycle, for the tests.
#include "refinement_fixture.hpp"
#include "runobjects.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/nspawn.hpp"
#include "core/velmora.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"

namespace ktest {

using namespace core;
using namespace model;
using namespace crystal;

namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
T* zeroed(size_t n) {
  return static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
}

}  // namespace

void single_wavelength(double lambda) {
  // The run's line tables are released before the two-argument overload fills them again for the
  // new wavelength.
  freelam(ktest::thelines);
  single_wavelength(ktest::thelines, lambda);
}

Pattern::Pattern(int n, double tt0, double tt1, double lambda, bool arrays) {
  // The profile is written as inst.ger, while ger1 below is given the name without its extension.
  write_file(dir_.file("inst.ger"), "TITEL=test\nTHETA=25 N=2\n0.7 0 0.0006\n0.3 0.0004 0.0012\n");
  // The refinement's line computation reads the profile of the run.
  ger1(ktest::theprofile, dir_.file("inst").c_str());
  // The wavelength has to be in thelines before hinit below builds the line-profile tables from
  // it.
  single_wavelength(lambda);
  ktest::thepattern.m = n;
  ktest::thepattern.sinx = zeroed<float>(static_cast<size_t>(n));
  ktest::thepattern.intensitaet = zeroed<float>(static_cast<size_t>(n));
  ktest::thepattern.w = zeroed<float>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The points are spaced evenly in 2theta, so n must be at least 2: n = 3 from 10 to 20 gives
    // 10, 15 and 20 degrees.
    const double tt = tt0 + (tt1 - tt0) * i / (n - 1);
    // sinx holds sin(theta), and tt*pi/360 is half of 2theta in radians: 2theta = 60 gives
    // sin(30°) = 0.5.
    ktest::thepattern.sinx[i] = static_cast<float>(std::sin(tt * kPi / 360.0));
    ktest::thepattern.w[i] = 1.0f;
  }
  if (arrays) {
    ktest::thepattern.y = zeroed<float>(static_cast<size_t>(n));
    ktest::thepattern.u = zeroed<float>(static_cast<size_t>(n));
  }
  // This runs last, once the pattern, profile and lines all exist.
  hinit(ktest::thepattern, ktest::theprofile, ktest::thelines, ktest::thepattern.radiation);
}

Pattern::~Pattern() {
  // The tables hinit built are released first, then the background, the profile and the lines.
  hfrei(ktest::thepattern);
  unt2(ktest::thepattern.background);
  ger2(ktest::theprofile);
  freelam(ktest::thelines);
  // yphasen is freed here as well, although this constructor never allocates it. Every pointer is
  // nulled, so a later Pattern starts from empty arrays.
  for (float** a : {&ktest::thepattern.sinx, &ktest::thepattern.intensitaet, &ktest::thepattern.w,
                    &ktest::thepattern.y, &ktest::thepattern.u, &ktest::thepattern.yphasen}) {
    std::free(*a);
    *a = nullptr;
  }
  ktest::thepattern.m = 0;
  ktest::thepattern.nphasen = 0;
}

void peakset(int ru) {
  // The first pass counts reflections per kind (RP 2, 3 or anything else counted as 4). Each phase
  // gets a column range inside its kind's block, and the range is RP columns wide per reflection.
  ktest::therefinement.rp2 = ktest::therefinement.rp3 = ktest::therefinement.rp4 = 0;
  for (PhaseRecord* p = ktest::therefinement.phase1; p != nullptr; p = p->next) {
    int* count = p->RP == 2   ? &ktest::therefinement.rp2
                 : p->RP == 3 ? &ktest::therefinement.rp3
                              : &ktest::therefinement.rp4;
    p->peakfirst = p->RP * *count;
    *count += p->nrefl;
    p->peaklast = p->RP * *count;
  }
  // Kind 3 columns follow all kind 2 columns, and kind 4 columns follow both. Example: A (RP 2, 5
  // reflections), B (RP 3, 4), C (RP 2, 3) give A 0..10, C 10..16 and B 0..12, which the shift of
  // 2*8 moves to 16..28.
  for (PhaseRecord* p = ktest::therefinement.phase1; p != nullptr; p = p->next) {
    const int shift = p->RP == 3   ? 2 * ktest::therefinement.rp2
                      : p->RP == 4 ? 2 * ktest::therefinement.rp2 + 3 * ktest::therefinement.rp3
                                   : 0;
    p->peakfirst += shift;
    p->peaklast += shift;
  }
  peakalloc(nullptr, &ktest::therefinement.param, 0, 0, ru, ktest::therefinement.rp2,
            ktest::therefinement.rp3, ktest::therefinement.rp4);
  ktest::therefinement.tu = zeroed<double>(static_cast<size_t>(ru));
  // The background coefficients take the last ru columns, after every peak column.
  ktest::therefinement.rpeaks = 2 * ktest::therefinement.rp2 + 3 * ktest::therefinement.rp3 +
                                4 * ktest::therefinement.rp4 + ru;
  ktest::therefinement.tpeaks = zeroed<double*>(static_cast<size_t>(ktest::therefinement.rpeaks));
  // base is indexed by RP, so only entries 2, 3 and 4 are used: the first column of each kind's
  // block.
  const int base[5] = {0, 0, 0, 2 * ktest::therefinement.rp2,
                       2 * ktest::therefinement.rp2 + 3 * ktest::therefinement.rp3};
  int counter[5] = {0, 0, 0, 0, 0};
  for (PhaseRecord* p = ktest::therefinement.phase1; p != nullptr; p = p->next) {
    const int kind = p->RP;
    for (int i = 0; i < p->nrefl; ++i) {
      ReflectionRecord* r = p->refl[i];
      // A reflection of kind k contributes its first k values, in the order intensity, position,
      // B1, B2.
      double* values[4] = {&r->intensity, &r->position, &r->B1, &r->B2};
      // slot is the reflection's index within its kind block: the third kind 3 reflection has
      // counter 6, so slot 2.
      r->slot = counter[kind] / kind;
      for (int j = 0; j < kind; ++j)
        ktest::therefinement.tpeaks[base[kind] + counter[kind] + j] = values[j];
      counter[kind] += kind;
    }
  }
  for (int i = 0; i < ru; ++i)
    ktest::therefinement.tpeaks[ktest::therefinement.rpeaks - ru + i] = &ktest::therefinement.tu[i];
  // The background is set up only when a pattern with points exists.
  if (ktest::thepattern.m > 0)
    unt1(ktest::thepattern.background, ru, ktest::thepattern.sinx, ktest::thepattern.m, nullptr,
         nullptr);
}

void refine(const std::vector<Refined>& params) {
  // noequiv counts the records with index < 0. The band loop below treats the first noequiv
  // records as those, so structural parameters must come first in params.
  ktest::therefinement.rqmin = static_cast<int>(params.size());
  ktest::therefinement.noequiv = 0;
  ktest::therefinement.qminparam = zeroed<numeric::QminParam>(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Refined& r = params[i];
    ktest::therefinement.qminparam[i] = {r.name, r.owner, r.sub, r.index, r.value, r.min, r.max};
    if (r.index < 0) ++ktest::therefinement.noequiv;
  }
  // The chain-rule rows cover the peak columns only, without the ru background columns.
  ktest::therefinement.kettenregeldim =
      ktest::therefinement.rpeaks - ktest::therefinement.param->ru;
  ktest::therefinement.kettenregel = zeroed<float>(
      static_cast<size_t>(ktest::therefinement.noequiv) * ktest::therefinement.kettenregeldim);
  ktest::therefinement.matrixmultdim =
      zeroed<int32_t>(2 * static_cast<size_t>(ktest::therefinement.noequiv));
  // Each structural parameter's band starts at its phase's first column and spans its range, e.g.
  // B above starts at 16 with width 12. A record with no owner spans the whole row from column 0.
  for (int s = 0; s < ktest::therefinement.noequiv; ++s) {
    const auto* owner = static_cast<const PhaseRecord*>(ktest::therefinement.qminparam[s].owner);
    ktest::therefinement.matrixmultdim[2 * s] = owner != nullptr ? owner->peakfirst : 0;
    ktest::therefinement.matrixmultdim[2 * s + 1] =
        owner != nullptr ? owner->peaklast - owner->peakfirst : ktest::therefinement.kettenregeldim;
  }
  // The size comes from the istraf value already held in the refinement.
  ktest::therefinement.strafableitung = zeroed<float>(
      static_cast<size_t>(ktest::therefinement.istraf) * ktest::therefinement.noequiv);
  // a is allocated only for a positive goalzahl, with one row of rqmin doubles per goal.
  if (ktest::therefinement.goalzahl > 0) {
    ktest::therefinement.a = zeroed<double*>(static_cast<size_t>(ktest::therefinement.goalzahl));
    for (int g = 0; g < ktest::therefinement.goalzahl; ++g)
      ktest::therefinement.a[g] = zeroed<double>(static_cast<size_t>(ktest::therefinement.rqmin));
  }
  ktest::therefinement.linstrafinit = 1;
  ktest::therefinement.ermodfaktor = 1.0;
  ktest::therefinement.localphase = ktest::therefinement.lastphase = nullptr;
}

double* named(ParamRecord** array, int32_t* count, const char* name, double value) {
  ParamRecord* p = addparam(array, count);
  // The name is duplicated, so the caller's string does not need to outlive the record.
  p->name = strdup(name);
  p->value = value;
  return &p->value;
}

void free_refinement() {
  peakfree(&ktest::therefinement.param);
  for (float** f : {&ktest::therefinement.kettenregel, &ktest::therefinement.strafableitung,
                    &ktest::therefinement.ksableitung}) {
    std::free(*f);
    *f = nullptr;
  }
  std::free(ktest::therefinement.matrixmultdim);
  ktest::therefinement.matrixmultdim = nullptr;
  std::free(ktest::therefinement.tpeaks);
  ktest::therefinement.tpeaks = nullptr;
  std::free(ktest::therefinement.tu);
  ktest::therefinement.tu = nullptr;
  std::free(ktest::therefinement.qminparam);
  ktest::therefinement.qminparam = nullptr;
  // The rows are freed using the current goalzahl, so it must still be the value that refine sized
  // them with.
  if (ktest::therefinement.a != nullptr)
    for (int g = 0; g < ktest::therefinement.goalzahl; ++g) std::free(ktest::therefinement.a[g]);
  std::free(ktest::therefinement.a);
  ktest::therefinement.a = nullptr;
  std::free(ktest::therefinement.goalwert);
  ktest::therefinement.goalwert = nullptr;
  // The counts are reset so that a later peakset and refine start from zero.
  ktest::therefinement.rqmin = ktest::therefinement.noequiv = ktest::therefinement.rpeaks =
      ktest::therefinement.kettenregeldim = 0;
  ktest::therefinement.rp2 = ktest::therefinement.rp3 = ktest::therefinement.rp4 = 0;
}

double chained(const float* p, int s) {
  using namespace crystal;
  // Row s of kettenregel, with kettenregeldim floats per structural parameter.
  const float* k = ktest::therefinement.kettenregel +
                   static_cast<size_t>(s) * ktest::therefinement.kettenregeldim;
  double sum[4] = {0, 0, 0, 0};
  int n = 0;
  for (int c = ktest::therefinement.matrixmultdim[2 * s];
       c <
       ktest::therefinement.matrixmultdim[2 * s] + ktest::therefinement.matrixmultdim[2 * s + 1];
       ++c) {
    // Zero entries are skipped entirely. They neither add a term nor advance n, and a non-finite
    // p[c] in such a column stays out of the sum.
    if (k[c] == 0.0f) continue;
    // Each product is formed in float and only then accumulated in double.
    const float q = k[c] * p[c];
    // The k-th non-zero term goes to partial sum k mod 4: five terms land in sums 0, 1, 2, 3, 0.
    sum[n++ % 4] += q;
  }
  // The partial sums are combined pairwise in a fixed order, so the result depends only on the
  // column order.
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace ktest
