// The instrument-profile program's minimiser, given its problem as an
// object: noise-free fits of two nonlinear model families, fits that end on a
// bound or at the edge of the admissible region, a start at the minimum,
// unusable starts, a derivative that is not a number, and a problem of three
// points in the typed and the plain form.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "derivatives.hpp"
#include "programs/lintor/qmin7.hpp"

namespace {
using namespace numeric;

using lintor::qmin7;

// --- A model over x_i with its data ----------------------------------------
// Family 0: a e^(-k x) + c on x = 0 .. 4. Family 1: squared Lorentzian
// I / (1 + ((x - x0)/w)^2)^2 on x = -3 .. 3.
constexpr int kPoints = 41;

struct Curve {
  int family = 0;
  double par[3] = {};
  double truth[3] = {};
  int calls = 0;
  double refuse_above = DBL_MAX;  // the residual refuses par[0] above this
  bool nan_row = false;           // the row of parameter 2 is not a number

  double xval(int i) const {
    return family == 0 ? 4.0 * i / (kPoints - 1) : -3 + 6.0 * i / (kPoints - 1);
  }
  double model(const double* p, double x) const {
    if (family == 0) return p[0] * std::exp(-p[1] * x) + p[2];
    const double u = (x - p[1]) / p[2];
    const double t = 1 + u * u;
    return p[0] / (t * t);
  }
  bool residuals(float* r) {
    ++calls;
    if (par[0] > refuse_above) return false;
    for (int i = 0; i < kPoints; ++i)
      r[i] = static_cast<float>(model(par, xval(i)) - model(truth, xval(i)));
    return true;
  }
  void row(float* d, int i) const {
    const double x = xval(i);
    if (family == 0) {
      const double ex = std::exp(-par[1] * x);
      d[0] = static_cast<float>(ex);
      d[1] = static_cast<float>(-par[0] * x * ex);
      d[2] = 1;
    } else {
      const double u = (x - par[1]) / par[2];
      const double t = 1 + u * u;
      const double dt = -4 * par[0] * u / (t * t * t);  // d model / d u
      d[0] = static_cast<float>(1 / (t * t));
      d[1] = static_cast<float>(dt * -1 / par[2]);
      d[2] = static_cast<float>(dt * -u / par[2]);
    }
    if (nan_row) d[1] = NAN;
  }
  void set(const double* t, const double* start) {
    for (int k = 0; k < 3; ++k) {
      truth[k] = t[k];
      par[k] = start[k];
    }
  }
};

struct Fit {
  int result, iterations;
  double sum;
};

Fit run(Curve& c, int n, int itmax, double eps, std::vector<QminParam>& rec) {
  c.calls = 0;
  Fit f{};
  f.iterations = itmax;
  f.sum = eps;
  f.result = qmin7(rec.data(), n, kPoints, c, &f.iterations, &f.sum, false);
  return f;
}

std::vector<QminParam> records(Curve& c, double lo, double hi) {
  std::vector<QminParam> rec(3);
  for (int k = 0; k < 3; ++k) rec[k] = {nullptr, nullptr, nullptr, -1, &c.par[k], lo, hi};
  return rec;
}

const double kExp[3] = {5, 0.7, 1};  // family 0's truth in the cases below

// The test curves' rows are the derivatives of their residuals (single
// precision: the differences agree to about 1e-4).
TEST(Qmin7, TestCurvesHaveTheirDerivatives) {
  for (int family : {0, 1}) {
    Curve c;
    c.family = family;
    const double start[3] = {3, 0.4, 0.8};
    c.set(kExp, start);
    const std::vector<double*> values = {&c.par[0], &c.par[1], &c.par[2]};
    for (const auto& a : ktest::check_derivatives(c, values, {1e-3, 1e-3, 1e-3}, kPoints)) {
      EXPECT_GT(a.largest, 0) << family;
      EXPECT_LE(a.worst, 1e-3 * a.largest) << family << " row " << a.row;
    }
  }
}

TEST(Qmin7, FitsBothFamiliesFromDistantStarts) {
  struct Case {
    int family;
    double truth[3], start[3];
  };
  const Case cases[] = {
      {0, {5, 0.7, 1}, {1, 0.1, 0}},
      {1, {10, 0.3, 0.5}, {5, 0, 1.2}},
  };
  for (const Case& k : cases) {
    Curve c;
    c.family = k.family;
    c.set(k.truth, k.start);
    auto rec = records(c, -100, 100);
    Fit f = run(c, 3, 300, 1.1920928955078125e-6, rec);
    EXPECT_EQ(f.result, 0);
    EXPECT_GT(f.iterations, 1);
    EXPECT_LT(f.iterations, 300);
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(c.par[j], c.truth[j], 1e-3 * std::fabs(c.truth[j])) << k.family;
    // The sum of squares returned is that of the point returned.
    std::vector<float> r(kPoints);
    c.residuals(r.data());
    double s = 0;
    for (float v : r) s += static_cast<double>(v) * v;
    EXPECT_DOUBLE_EQ(f.sum, s);
    EXPECT_LT(f.sum, 1e-6);
  }
}

// The minimum lies beyond the bound of the intensity: the fit stops on the
// bound exactly, and a start exactly on it is usable.
TEST(Qmin7, StopsExactlyOnABound) {
  for (double start : {1.0, 3.25}) {
    Curve c;
    const double p[3] = {start, 0.7, 1};
    c.set(kExp, p);
    std::vector<QminParam> rec = records(c, -100, 100);
    rec[0].max = 3.25;
    Fit f = run(c, 3, 300, 1.1920928955078125e-6, rec);
    EXPECT_EQ(f.result, 0);
    EXPECT_GE(f.iterations, 1);
    EXPECT_EQ(c.par[0], 3.25) << start;
    EXPECT_GT(f.sum, 1);
  }
}

// Trial points the residual refuses only shorten the step: the fit ends
// inside the admissible region, close to its edge.
TEST(Qmin7, RefusedTrialsShortenTheStep) {
  Curve c;
  const double p[3] = {1, 0.7, 1};
  c.set(kExp, p);
  c.refuse_above = 2.5;
  auto rec = records(c, -100, 100);
  Fit f = run(c, 3, 300, 1.1920928955078125e-6, rec);
  EXPECT_EQ(f.result, 0);
  EXPECT_LE(c.par[0], 2.5);
  EXPECT_GT(c.par[0], 2.4);
}

// A start at the least-squares minimum: no step is accepted, the counter
// stays 1 and the start's sum of squares comes back.
TEST(Qmin7, StartAtTheMinimum) {
  Curve c;
  c.set(kExp, kExp);
  auto rec = records(c, -100, 100);
  Fit f = run(c, 3, 300, 1.1920928955078125e-6, rec);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.iterations, 1);
  EXPECT_EQ(f.sum, 0);
  EXPECT_EQ(c.par[0], 5);
  EXPECT_EQ(c.par[1], 0.7);
}

TEST(Qmin7, UnusableStartsLeaveEverythingAlone) {
  struct Case {
    double start;
    double refuse;
  };
  const Case cases[] = {{NAN, DBL_MAX}, {-200, DBL_MAX}, {3, 2}};
  for (const Case& k : cases) {
    Curve c;
    const double p[3] = {k.start, 0.7, 1};
    c.set(kExp, p);
    c.refuse_above = k.refuse;
    auto rec = records(c, -100, 100);
    Fit f = run(c, 3, 300, 0.5, rec);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.iterations, 0);
    EXPECT_EQ(f.sum, 0.5);
    if (std::isnan(k.start))
      EXPECT_TRUE(std::isnan(c.par[0]));
    else
      EXPECT_EQ(c.par[0], k.start);
    EXPECT_EQ(c.par[1], 0.7);
  }
  // Without parameters nothing is evaluated.
  Curve c;
  c.set(kExp, kExp);
  auto rec = records(c, -100, 100);
  Fit f = run(c, 0, 300, 0.5, rec);
  EXPECT_EQ(f.iterations, 0);
  EXPECT_EQ(c.calls, 0);
}

TEST(Qmin7, DerivativeNotANumberNamesTheParameter) {
  Curve c;
  const double p[3] = {1, 0.1, 0};
  c.set(kExp, p);
  c.nan_row = true;
  auto rec = records(c, -100, 100);
  Fit f = run(c, 3, 300, 1.1920928955078125e-6, rec);
  EXPECT_EQ(f.result, 2);
  EXPECT_EQ(f.iterations, 1);
  EXPECT_EQ(c.par[0], 1);
  EXPECT_EQ(c.par[1], 0.1);
}

// A problem of three points built in the test, a e^(b x) through the points
// x = 0, 1, 2 of 2 e^(-x/2), fitted in the typed and in the plain form (its
// context handed to every callback): the same fit, ending on the curve.
namespace {
struct ThreePoints {
  double a = 1, b = 0;
  int residualcalls = 0, rows = 0;
  bool residuals(float* r) {
    ++residualcalls;
    for (int i = 0; i < 3; ++i)
      r[i] = static_cast<float>(a * std::exp(b * i) - 2 * std::exp(-0.5 * i));
    return true;
  }
  void row(float* d, int i) {
    ++rows;
    d[0] = static_cast<float>(std::exp(b * i));
    d[1] = static_cast<float>(a * i * std::exp(b * i));
  }
};
}  // namespace

TEST(Qmin7, ThreePointProblemInBothForms) {
  ThreePoints typed, plain;
  std::vector<QminParam> rec = {{"a", nullptr, nullptr, 0, &typed.a, -10, 10},
                                {"b", nullptr, nullptr, 1, &typed.b, -10, 10}};
  int it = 100;
  double sum = 1.1920928955078125e-6;
  EXPECT_EQ(qmin7(rec.data(), 2, 3, typed, &it, &sum, false), 0);
  EXPECT_NEAR(typed.a, 2, 1e-5);
  EXPECT_NEAR(typed.b, -0.5, 1e-5);
  EXPECT_LT(sum, 1e-10);

  rec[0].value = &plain.a;
  rec[1].value = &plain.b;
  const int iterations = it;
  it = 100;
  sum = 1.1920928955078125e-6;
  EXPECT_EQ(qmin7(
                rec.data(), 2, 3,
                [](void* c, float* r) { return static_cast<ThreePoints*>(c)->residuals(r); },
                [](void* c, float* d, int i) { static_cast<ThreePoints*>(c)->row(d, i); }, &plain,
                &it, &sum, false),
            0);
  EXPECT_EQ(it, iterations);
  EXPECT_EQ(plain.a, typed.a);
  EXPECT_EQ(plain.b, typed.b);
  EXPECT_EQ(plain.residualcalls, typed.residualcalls);
  EXPECT_EQ(plain.rows, typed.rows);
}

}  // namespace
