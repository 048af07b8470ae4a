// A small measured pattern for the line-profile model tests: a Cu K-alpha
// doublet, an instrument profile of two squared-Lorentzian components from a
// one-angle instrument-profile file, and points over a 2theta range.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/velmora.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "runobjects.hpp"
#include "scan/ddm.hpp"
#include "testsupport.hpp"

namespace modelltest {

constexpr double kPi = 3.141592653589793;

// A copy of the installation data serves as installation directory: the
// instrument function may print its warnings.
inline void install() { core::setinstalldir(ktest::process_install()); }

inline double* doubles(std::initializer_list<double> v) {
  auto* p = static_cast<double*>(std::malloc(sizeof(double) * v.size()));
  std::copy(v.begin(), v.end(), p);
  return p;
}

// Wavelength lines set directly (the wavelength-file reader has tests of its
// own): K-alpha1 and K-alpha2 with intensities 2:1, normalised to sum 1.
inline void doublet(double width1 = 4e-4, double width2 = 5e-4) {
  model::freelam(ktest::thelines);
  ktest::thelines.ilam = 2;
  ktest::thelines.ij = doubles({2.0 / 3.0, 1.0 / 3.0});
  ktest::thelines.lj = doubles({1.0 / 0.1540593, 1.0 / 0.1544427});
  ktest::thelines.dj = doubles({width1, width2});
  ktest::thelines.l0 =
      ktest::thelines.ij[0] * ktest::thelines.lj[0] + ktest::thelines.ij[1] * ktest::thelines.lj[1];
}

inline void singleline(double wavelength, double width) {
  model::freelam(ktest::thelines);
  ktest::thelines.ilam = 1;
  ktest::thelines.ij = doubles({1.0});
  ktest::thelines.lj = doubles({1.0 / wavelength});
  ktest::thelines.dj = doubles({width});
  ktest::thelines.l0 = ktest::thelines.lj[0];
}

// Instrument profile measured at 2theta = 50 degrees: two components
// (weights, positions and widths in radians of theta).
inline void instrument(model::Profile& profile, const ktest::TempDir& dir) {
  ktest::write_file(dir.file("inst.ger"),
                    "TITEL=test\n"
                    "THETA=25 N=2\n"
                    "0.7 0 0.0006\n"
                    "0.3 0.0004 0.0012\n");
  model::ger1(profile, dir.file("inst").c_str());
}

inline float* floats(const std::vector<float>& v) {
  auto* p = static_cast<float*>(std::malloc(sizeof(float) * (v.empty() ? 1 : v.size())));
  for (size_t k = 0; k < v.size(); ++k) p[k] = v[k];
  return p;
}

// Points of pattern from tt0 to tt1 degrees 2theta with the given step; intensities 0,
// weights 1 unless given.
inline void points(model::Pattern& pattern, double tt0, double tt1, double step) {
  std::free(pattern.sinx);
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  std::vector<float> s;
  for (double tt = tt0; tt <= tt1 + 1e-9; tt += step)
    s.push_back(static_cast<float>(std::sin(tt * kPi / 360.0)));
  pattern.m = static_cast<int>(s.size());
  pattern.sinx = floats(s);
  pattern.intensitaet = floats(std::vector<float>(s.size(), 0.0f));
  pattern.w = floats(std::vector<float>(s.size(), 1.0f));
}

inline double position(double twotheta) {
  return 2.0 * ktest::thelines.l0 * std::sin(twotheta * kPi / 360.0);
}

// Derivative-mode state over the current N points: window half-widths that
// grow from 2 by one per centre up to rmax and shrink towards the end;
// intensities and weights per derivative row.
inline void ddmon(model::Pattern& pattern, int rmax) {
  const int npts = pattern.m;
  std::free(pattern.ddm.ddmrange);
  pattern.ddm.ddmrange = static_cast<int*>(std::malloc(sizeof(int) * (npts - 4)));
  int biggest = 2;
  for (int c = 0; c < npts - 4; ++c) {
    int r = c + 2;
    if (r > rmax) r = rmax;
    if (r > npts - 3 - c) r = npts - 3 - c;
    pattern.ddm.ddmrange[c] = r;
    if (r > biggest) biggest = r;
  }
  pattern.ddm.ddm_mmax = biggest;
  pattern.ddm.ifddm = true;
  pattern.m = 2 * (npts - 4);
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  std::vector<float> in(pattern.m), wt(pattern.m);
  for (int t = 0; t < pattern.m; ++t) {
    in[t] = static_cast<float>(3.0 * std::sin(0.1 * t));
    wt[t] = static_cast<float>(0.5 + 0.25 * std::cos(0.07 * t));
  }
  pattern.intensitaet = floats(in);
  pattern.w = floats(wt);
}

inline void ddmoff(model::Pattern& pattern) {
  if (pattern.ddm.ifddm) pattern.m = pattern.m / 2 + 4;
  pattern.ddm.ifddm = false;
  std::free(pattern.ddm.ddmrange);
  pattern.ddm.ddmrange = nullptr;
  pattern.ddm.ddm_mmax = 0;
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  pattern.intensitaet = floats(std::vector<float>(pattern.m, 0.0f));
  pattern.w = floats(std::vector<float>(pattern.m, 1.0f));
}

inline void release(model::Pattern& pattern) {
  model::hfrei(pattern);
  model::freelam(ktest::thelines);
  std::free(pattern.sinx);
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  pattern.sinx = pattern.intensitaet = pattern.w = nullptr;
  if (pattern.ddm.ifddm) {
    pattern.ddm.ifddm = false;
    std::free(pattern.ddm.ddmrange);
    pattern.ddm.ddmrange = nullptr;
  }
  pattern.m = 0;
}

// Parameters of a set in derivative-row order: per peak I, P, (L), (s),
// then the background coefficients.
inline std::vector<float*> parameters(model::PeakSet* s) {
  std::vector<float*> p;
  for (int k = 0; k < 2 * s->count2; ++k) p.push_back(s->par2 + k);
  for (int k = 0; k < 3 * s->count3; ++k) p.push_back(s->par3 + k);
  for (int k = 0; k < 4 * s->count4; ++k) p.push_back(s->par4 + k);
  for (int k = 0; k < s->ru; ++k) p.push_back(s->bg + k);
  return p;
}

inline std::vector<float> residuals(model::Pattern& pattern, const model::PeakSet* s,
                                    const model::Background& bg) {
  std::vector<float> r(pattern.m > 0 ? pattern.m : 1);
  model::modell(pattern, r.data(), s, bg);
  r.resize(pattern.m);
  return r;
}

}  // namespace modelltest
