// The profile model of the instrument-profile program: one component folded
// with a wavelength line and the standard's own widths keeps its area and
// lies where its position says, the derivatives of the residuals agree with
// finite differences for every kind of parameter, and one search kept for a
// run gives every reflection what a search of its own gives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/data.hpp"
#include "core/velmora.hpp"
#include "derivatives.hpp"
#include "lintorrun.hpp"
#include "model/lam.hpp"
#include "model/unt.hpp"
#include "programs/lintor/lintor.hpp"
#include "testsupport.hpp"

namespace {
using namespace core;
using namespace model;

// A search over the given wavelength lines and radiation (a search owns its
// background, so it is made in place).
void searchon(lintor::Search& search, const Wavelengths& lines, const Radiation& radiation) {
  search.lines = &lines;
  search.radiation = &radiation;
}

constexpr double kPi = 3.141592653589793;

class Model : public ::testing::Test {
 protected:
  Model() { searchon(search, store.lines, radiation); }

  // Points evenly in sin theta over sin theta_R +- half, the reflection at
  // theta_R degrees.
  void points(double thetaR, double half, int count) {
    const double sR = std::sin(thetaR * kPi / 180);
    refl.position = static_cast<float>(2 * store.lines.l0 * sR);
    s.resize(count);
    y.assign(count, 0.0f);
    wt.assign(count, 1.0f);
    for (int p = 0; p < count; ++p)
      s[p] = static_cast<float>(sR - half + 2 * half * p / (count - 1));
    search.m = count;
    search.sinx = s.data();
    search.intensitaet = y.data();
    search.w = wt.data();
    search.reflex = &refl;
  }
  void background(int ru, std::vector<double> coefficients) {
    search.ru = ru;
    search.tud = coefficients;
    search.tu.assign(ru, 0.0f);
    unt1(search.background, ru, s.data(), static_cast<int>(s.size()), nullptr, nullptr);
  }
  std::vector<float> residuals() {
    std::vector<float> r(s.size());
    EXPECT_TRUE(search.linie(r.data()));
    return r;
  }

  ktest::TempInstall install{{"err.msg", "cu.lam"}};
  lintorrun::Store store{install.path()};
  Radiation radiation;  // the run's radiation: none until a test sets it
  lintor::Reflex refl;
  lintor::Search search;
  std::vector<float> s, y, wt;
};

// With one line of no width, no background, unit weights and no polarisation
// the residuals are the model itself: per unit of 1/d its area is
// g A pi-normalised (the folded shapes keep the area of their parts), and it
// is centred where 2 sin(theta)/lambda + e L meets the reflection, so a
// positive position lies on the low-angle side.
TEST_F(Model, FoldedComponentKeepsItsAreaAndPlace) {
  radiation.setsynchrotron(true);
  radiation.setpol(false);
  initlam(store.lines, "0.15406");
  struct Case {
    float lorentz, squared;
  };
  for (Case c : {Case{0, 0}, Case{0.004f, 0}, Case{0.002f, 0.005f}}) {
    refl.intensity = 250;
    refl.lorentz = c.lorentz;
    refl.squared = c.squared;
    points(20, 0.25, 50001);
    background(0, {});
    const double e0 = 4e-4, sigma = 1e-3;
    search.g = {0.8};
    search.e = {e0};
    search.q = {sigma * sigma};
    std::vector<float> r = residuals();
    double area = 0, first = 0;
    for (size_t p = 1; p < s.size(); ++p) {
      const double dx = 2 * store.lines.lj[0] * (static_cast<double>(s[p]) - s[p - 1]);
      area += 0.5 * (r[p] + r[p - 1]) * dx;
      first +=
          0.5 * (r[p] * static_cast<double>(s[p]) + r[p - 1] * static_cast<double>(s[p - 1])) * dx;
    }
    // The Lorentzian tails beyond the ends hold about 2 a / X of the area.
    const double L = 2 * store.lines.lj[0] * std::cos(20 * kPi / 180);
    const double X = 2 * store.lines.lj[0] * (s.back() - s.front()) / 2;
    const double tails = 2 * c.lorentz / X / kPi;
    EXPECT_NEAR(area / (0.8 * 250), 1 - tails, 2e-4) << c.lorentz << " " << c.squared;
    // The centre: 2 lj s_c = P - e L.
    const double sc = first / area;
    EXPECT_NEAR(2 * store.lines.lj[0] * sc, refl.position - e0 * L, 2e-3 * sigma * L) << c.lorentz;
  }
}

// Central differences of the residuals against the derivative rows, for the
// background, g, e and q of three components under the four lines of Cu
// K-alpha with polarisation and the standard's own widths. The data are the
// model itself, so the differences are taken of small residuals.
TEST_F(Model, DerivativesAgreeWithFiniteDifferences) {
  radiation.setxray(true);
  radiation.pol = 0.8f;
  initlam(store.lines, "cu");
  ASSERT_EQ(store.lines.ilam, 4);
  refl.intensity = 1000;
  refl.lorentz = 0.003f;
  refl.squared = 0.004f;
  points(35, 0.01, 80);
  background(3, {100, 130, 90});
  search.g = {1.0, 0.4, 0.2};
  search.e = {2e-4, -8e-4, 1.2e-3};
  search.q = {8e-4 * 8e-4, 1.5e-3 * 1.5e-3, 3e-3 * 3e-3};
  std::vector<float> model = residuals();
  for (size_t p = 0; p < s.size(); ++p) {
    y[p] = model[p];
    wt[p] = 1 / std::sqrt(model[p]);
  }

  std::vector<double*> value;
  std::vector<double> step;
  for (int k = 0; k < 3; ++k) {
    value.push_back(&search.tud[k]);
    step.push_back(1.0);  // linear, and taken by the background in single precision
  }
  for (int k = 0; k < 3; ++k) {
    value.push_back(&search.g[k]);
    step.push_back(1e-4);
    value.push_back(&search.e[k]);
    step.push_back(1e-7);
    value.push_back(&search.q[k]);
    step.push_back(1e-4 * search.q[k]);
  }
  const std::vector<ktest::ColumnAgreement> columns =
      ktest::check_derivatives(search, value, step, static_cast<int>(s.size()));
  for (size_t k = 0; k < columns.size(); ++k) {
    const ktest::ColumnAgreement& c = columns[k];
    ASSERT_GT(c.largest, 0) << k;
    EXPECT_LE(c.worst, 2e-5 * c.largest) << "parameter " << k << " point " << c.row;
  }
}

// A reflection at theta_R degrees with points every 0.02 degrees 2theta over
// +- 0.02 rad of theta, made from components (g, e, sigma) over a level of 50
// counts, with counting noise of a fixed seed and weights 1/sqrt(y + 1).
lintor::Reflex noisyreflection(const Wavelengths& lines, const Radiation& radiation, double thetaR,
                               const std::vector<double>& g, const std::vector<double>& e,
                               const std::vector<double>& sigma, uint64_t seed) {
  lintor::Reflex R;
  R.intensity = 1000;
  R.position = static_cast<float>(2 * lines.l0 * std::sin(thetaR * kPi / 180));
  for (double t = thetaR * kPi / 180 - 0.02; t < thetaR * kPi / 180 + 0.02; t += 0.01 * kPi / 180)
    R.sinx.push_back(static_cast<float>(std::sin(t)));
  const int m = static_cast<int>(R.sinx.size());
  R.intensitaet.assign(m, 0.0f);
  R.w.assign(m, 1.0f);
  lintor::Search maker;
  searchon(maker, lines, radiation);
  maker.ru = 0;
  maker.take(R);
  maker.g = g;
  maker.e = e;
  for (double v : sigma) maker.q.push_back(v * v);
  unt1(maker.background, 0, R.sinx.data(), m, nullptr, nullptr);
  std::vector<float> model(m);
  maker.linie(model.data());
  lintorrun::Noise noise(seed);
  for (int p = 0; p < m; ++p) {
    const double v = model[p] + 50;
    R.intensitaet[p] =
        static_cast<float>(std::fmax(0.0, std::round(v + std::sqrt(v) * noise.normal())));
    R.w[p] = static_cast<float>(1 / std::sqrt(R.intensitaet[p] + 1.0));
  }
  return R;
}

// What a search leaves of one reflection.
struct Found {
  std::vector<double> g, e, q, tud;
  double Q = 0, Q0 = 0;
  lintor::Grid grid;
};

Found searched(lintor::Search& search, const lintor::Reflex& R) {
  Found f;
  search.take(R);
  lintor::suche(search, &f.Q, &f.Q0);
  f.g = search.g;
  f.e = search.e;
  f.q = search.q;
  f.tud = search.tud;
  f.grid = search.grid;
  return f;
}

// The run keeps one search and hands it the reflections in turn: the
// components, background coefficients, sums of squares and grid of each
// reflection are exactly those of a search made for it alone, whichever
// reflection (with more or fewer components, another grid) came before.
TEST_F(Model, OneSearchTakesEveryReflectionAfresh) {
  radiation.setxray(true);
  radiation.setpol(true);
  radiation.pol = 1.0f;
  initlam(store.lines, "cu");
  const lintor::Reflex reflections[] = {
      noisyreflection(store.lines, radiation, 20, {30, 12, 5}, {0, 4e-4, -5e-4},
                      {4e-4, 8e-4, 1.6e-3}, 17),
      noisyreflection(store.lines, radiation, 35, {30}, {1e-4}, {6e-4}, 23),
  };
  const int order[] = {0, 1, 0};
  lintor::Search kept;
  searchon(kept, store.lines, radiation);
  kept.epsilon = 0.05f;
  for (int k : order) {
    const Found again = searched(kept, reflections[k]);
    lintor::Search own;
    searchon(own, store.lines, radiation);
    own.epsilon = 0.05f;
    const Found alone = searched(own, reflections[k]);
    ASSERT_FALSE(alone.g.empty()) << k;
    EXPECT_EQ(again.g, alone.g) << k;
    EXPECT_EQ(again.e, alone.e) << k;
    EXPECT_EQ(again.q, alone.q) << k;
    EXPECT_EQ(again.tud, alone.tud) << k;
    EXPECT_EQ(again.Q, alone.Q) << k;
    EXPECT_EQ(again.Q0, alone.Q0) << k;
    EXPECT_EQ(again.grid.Np, alone.grid.Np) << k;
    EXPECT_EQ(again.grid.Nq, alone.grid.Nq) << k;
    EXPECT_EQ(again.grid.E0, alone.grid.E0) << k;
    EXPECT_EQ(again.grid.W0, alone.grid.W0) << k;
  }
}

}  // namespace
