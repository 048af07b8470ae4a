// The driver's state around the model evaluation cycle, for the tests.
#include "refinement_fixture.hpp"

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
  freelam(thelines);
  thelines.ilam = 1;
  thelines.ij = zeroed<double>(1);
  thelines.lj = zeroed<double>(1);
  thelines.dj = zeroed<double>(1);
  thelines.ij[0] = 1.0;
  thelines.lj[0] = 1.0 / lambda;
  thelines.l0 = thelines.lj[0];
}

Pattern::Pattern(int n, double tt0, double tt1, double lambda, bool arrays) {
  write_file(dir_.file("inst.ger"), "TITEL=test\nTHETA=25 N=2\n0.7 0 0.0006\n0.3 0.0004 0.0012\n");
  // The refinement's line computation reads the profile of the run.
  ger1(theprofile, dir_.file("inst").c_str());
  single_wavelength(lambda);
  thepattern.m = n;
  thepattern.sinx = zeroed<float>(static_cast<size_t>(n));
  thepattern.intensitaet = zeroed<float>(static_cast<size_t>(n));
  thepattern.w = zeroed<float>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double tt = tt0 + (tt1 - tt0) * i / (n - 1);
    thepattern.sinx[i] = static_cast<float>(std::sin(tt * kPi / 360.0));
    thepattern.w[i] = 1.0f;
  }
  if (arrays) {
    thepattern.y = zeroed<float>(static_cast<size_t>(n));
    thepattern.u = zeroed<float>(static_cast<size_t>(n));
  }
  hinit(model::thepattern, theprofile, model::thelines, thepattern.radiation);
}

Pattern::~Pattern() {
  hfrei(model::thepattern);
  unt2(thepattern.background);
  ger2(theprofile);
  freelam(thelines);
  for (float** a : {&thepattern.sinx, &thepattern.intensitaet, &thepattern.w, &thepattern.y,
                    &thepattern.u, &thepattern.yphasen}) {
    std::free(*a);
    *a = nullptr;
  }
  thepattern.m = 0;
  thepattern.nphasen = 0;
}

void peakset(int ru) {
  therefinement.rp2 = therefinement.rp3 = therefinement.rp4 = 0;
  for (PhaseRecord* p = therefinement.phase1; p != nullptr; p = p->next) {
    int* count = p->RP == 2   ? &therefinement.rp2
                 : p->RP == 3 ? &therefinement.rp3
                              : &therefinement.rp4;
    p->peakfirst = p->RP * *count;
    *count += p->nrefl;
    p->peaklast = p->RP * *count;
  }
  for (PhaseRecord* p = therefinement.phase1; p != nullptr; p = p->next) {
    const int shift = p->RP == 3   ? 2 * therefinement.rp2
                      : p->RP == 4 ? 2 * therefinement.rp2 + 3 * therefinement.rp3
                                   : 0;
    p->peakfirst += shift;
    p->peaklast += shift;
  }
  peakalloc(nullptr, &therefinement.param, 0, 0, ru, therefinement.rp2, therefinement.rp3,
            therefinement.rp4);
  therefinement.tu = zeroed<double>(static_cast<size_t>(ru));
  therefinement.rpeaks = 2 * therefinement.rp2 + 3 * therefinement.rp3 + 4 * therefinement.rp4 + ru;
  therefinement.tpeaks = zeroed<double*>(static_cast<size_t>(therefinement.rpeaks));
  const int base[5] = {0, 0, 0, 2 * therefinement.rp2,
                       2 * therefinement.rp2 + 3 * therefinement.rp3};
  int counter[5] = {0, 0, 0, 0, 0};
  for (PhaseRecord* p = therefinement.phase1; p != nullptr; p = p->next) {
    const int kind = p->RP;
    for (int i = 0; i < p->nrefl; ++i) {
      ReflectionRecord* r = p->refl[i];
      double* values[4] = {&r->intensity, &r->position, &r->B1, &r->B2};
      r->slot = counter[kind] / kind;
      for (int j = 0; j < kind; ++j)
        therefinement.tpeaks[base[kind] + counter[kind] + j] = values[j];
      counter[kind] += kind;
    }
  }
  for (int i = 0; i < ru; ++i)
    therefinement.tpeaks[therefinement.rpeaks - ru + i] = &therefinement.tu[i];
  if (thepattern.m > 0)
    unt1(thepattern.background, ru, thepattern.sinx, thepattern.m, nullptr, nullptr);
}

void refine(const std::vector<Refined>& params) {
  therefinement.rqmin = static_cast<int>(params.size());
  therefinement.noequiv = 0;
  therefinement.qminparam = zeroed<numeric::QminParam>(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Refined& r = params[i];
    therefinement.qminparam[i] = {r.name, r.owner, r.sub, r.index, r.value, r.min, r.max};
    if (r.index < 0) ++therefinement.noequiv;
  }
  therefinement.kettenregeldim = therefinement.rpeaks - therefinement.param->ru;
  therefinement.kettenregel =
      zeroed<float>(static_cast<size_t>(therefinement.noequiv) * therefinement.kettenregeldim);
  therefinement.matrixmultdim = zeroed<int32_t>(2 * static_cast<size_t>(therefinement.noequiv));
  for (int s = 0; s < therefinement.noequiv; ++s) {
    const auto* owner = static_cast<const PhaseRecord*>(therefinement.qminparam[s].owner);
    therefinement.matrixmultdim[2 * s] = owner != nullptr ? owner->peakfirst : 0;
    therefinement.matrixmultdim[2 * s + 1] =
        owner != nullptr ? owner->peaklast - owner->peakfirst : therefinement.kettenregeldim;
  }
  therefinement.strafableitung =
      zeroed<float>(static_cast<size_t>(therefinement.istraf) * therefinement.noequiv);
  if (therefinement.goalzahl > 0) {
    therefinement.a = zeroed<double*>(static_cast<size_t>(therefinement.goalzahl));
    for (int g = 0; g < therefinement.goalzahl; ++g)
      therefinement.a[g] = zeroed<double>(static_cast<size_t>(therefinement.rqmin));
  }
  therefinement.linstrafinit = 1;
  therefinement.ermodfaktor = 1.0;
  therefinement.localphase = therefinement.lastphase = nullptr;
}

double* named(ParamRecord** array, int32_t* count, const char* name, double value) {
  ParamRecord* p = addparam(array, count);
  p->name = strdup(name);
  p->value = value;
  return &p->value;
}

void free_refinement() {
  peakfree(&therefinement.param);
  for (float** f :
       {&therefinement.kettenregel, &therefinement.strafableitung, &therefinement.ksableitung}) {
    std::free(*f);
    *f = nullptr;
  }
  std::free(therefinement.matrixmultdim);
  therefinement.matrixmultdim = nullptr;
  std::free(therefinement.tpeaks);
  therefinement.tpeaks = nullptr;
  std::free(therefinement.tu);
  therefinement.tu = nullptr;
  std::free(therefinement.qminparam);
  therefinement.qminparam = nullptr;
  if (therefinement.a != nullptr)
    for (int g = 0; g < therefinement.goalzahl; ++g) std::free(therefinement.a[g]);
  std::free(therefinement.a);
  therefinement.a = nullptr;
  std::free(therefinement.goalwert);
  therefinement.goalwert = nullptr;
  therefinement.rqmin = therefinement.noequiv = therefinement.rpeaks =
      therefinement.kettenregeldim = 0;
  therefinement.rp2 = therefinement.rp3 = therefinement.rp4 = 0;
}

double chained(const float* p, int s) {
  using namespace crystal;
  const float* k =
      therefinement.kettenregel + static_cast<size_t>(s) * therefinement.kettenregeldim;
  double sum[4] = {0, 0, 0, 0};
  int n = 0;
  for (int c = therefinement.matrixmultdim[2 * s];
       c < therefinement.matrixmultdim[2 * s] + therefinement.matrixmultdim[2 * s + 1]; ++c) {
    if (k[c] == 0.0f) continue;
    const float q = k[c] * p[c];
    sum[n++ % 4] += q;
  }
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace ktest
