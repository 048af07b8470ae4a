// The least-squares minimisers qmin (float parameters through pointers,
// lower limit 0) and qmin8 (double parameters in closed ranges), each given
// its problem as an object: noise-free fits of two model families, fits
// that end on a limit, refused starts with their messages, the extra pass
// after convergence at the cap of the damping, the verbose iteration table,
// a problem of three points built in the test, and a fit that runs inside
// another one's residuals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/nspawn.hpp"
#include "derivatives.hpp"
#include "failure_testing.hpp"
#include "numeric/qmin.hpp"
#include "numeric/qmin8.hpp"
#include "testsupport.hpp"

namespace numeric {
using namespace core;

namespace {

// Standard output of fn, captured in this process (the worker pool cannot
// follow a fork).
std::string capture(const std::function<void()>& fn) {
  std::fflush(stdout);
  ktest::TempDir dir;
  std::string path = dir.file("stdout");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  return ktest::read_file(path);
}

// A new array of m residuals in *r, the old one freed, as qmin8's goal
// hands them over.
float* fresh(int m, float** r) {
  std::free(*r);
  *r = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(m)));
  return *r;
}

// --- Two curve families, fitted in float by qmin and in double by qmin8 ----
// Family 0: a e^(-k x) + c on x = 0 .. 4. Family 1: squared Lorentzian
// I / (1 + ((x - x0)/w)^2)^2 on x = -3 .. 3.
constexpr int kPoints = 41;

struct Curve {
  int family = 0;
  double truth[3] = {};

  double x(int i) const {
    return family == 0 ? 4.0 * i / (kPoints - 1) : -3 + 6.0 * i / (kPoints - 1);
  }
  double value(const double* q, double at) const {
    if (family == 0) return q[0] * std::exp(-q[1] * at) + q[2];
    double u = (at - q[1]) / q[2];
    double t = 1 + u * u;
    return q[0] / (t * t);
  }
  void gradient(const double* q, double at, double* g) const {
    if (family == 0) {
      double e = std::exp(-q[1] * at);
      g[0] = e;
      g[1] = -q[0] * at * e;
      g[2] = 1;
      return;
    }
    double u = (at - q[1]) / q[2];
    double t = 1 + u * u;
    g[0] = 1 / (t * t);
    double dt = -2 * q[0] / (t * t * t);  // d value / d t
    g[1] = dt * 2 * u * (-1 / q[2]);
    g[2] = dt * 2 * u * (-u / q[2]);
  }
  // The residuals of the curve with parameters q against the true one.
  void residuals(const double* q, float* r) const {
    for (int i = 0; i < kPoints; ++i)
      r[i] = static_cast<float>(value(q, x(i)) - value(truth, x(i)));
  }
  void row(const double* q, float* g, int i) const {
    double d[3];
    gradient(q, x(i), d);
    for (int k = 0; k < 3; ++k) g[k] = static_cast<float>(d[k]);
  }
};

Curve curve(int family, std::initializer_list<double> truth) {
  Curve c;
  c.family = family;
  int k = 0;
  for (double t : truth) c.truth[k++] = t;
  return c;
}

// qmin's problem: the curve with three float parameters.
struct FloatFit {
  Curve curve;
  float p[3] = {};
  float* ptr[3] = {&p[0], &p[1], &p[2]};
  int calls = 0;
  bool refuse = false;  // every point refused

  FloatFit(const Curve& c, std::initializer_list<float> start) : curve(c) {
    int k = 0;
    for (float v : start) p[k++] = v;
  }
  FloatFit(const FloatFit&) = delete;
  FloatFit& operator=(const FloatFit&) = delete;

  bool residuals(float* r) {
    ++calls;
    if (refuse) return false;
    const double q[3] = {p[0], p[1], p[2]};
    curve.residuals(q, r);
    return true;
  }
  void row(float* g, int i) {
    const double q[3] = {p[0], p[1], p[2]};
    curve.row(q, g, i);
  }
};

// qmin8's problem: the curve with three double parameters in ranges.
struct DoubleFit {
  Curve curve;
  double p[3] = {};
  QminParam recs[3];
  int calls = 0;
  bool refuse = false;  // every point refused
  int nanrow = -1;      // the row whose second derivative is not a number

  DoubleFit(const Curve& c, const double* start, double lo = -1e30, double hi = 1e30) : curve(c) {
    for (int k = 0; k < 3; ++k) {
      p[k] = start[k];
      recs[k] = QminParam{"p", nullptr, nullptr, k, &p[k], lo, hi};
    }
  }
  DoubleFit(const DoubleFit&) = delete;
  DoubleFit& operator=(const DoubleFit&) = delete;

  bool goal(int* m, float** r) {
    ++calls;
    if (refuse) return false;
    *m = kPoints;
    curve.residuals(p, fresh(kPoints, r));
    return true;
  }
  void row(float* g, int i) {
    curve.row(p, g, i);
    if (i == nanrow) g[1] = NAN;
  }
};

// The same, told of every point the fit stands on.
struct ShownFit : DoubleFit {
  using DoubleFit::DoubleFit;
  std::vector<double> told;
  bool consistent = true;  // every report in order, with the residuals of its sum

  void progress(int iteration, const float* r, int m, double twos) {
    double sum = 0;
    for (int i = 0; i < m; ++i) sum += static_cast<double>(r[i]) * r[i];
    consistent = consistent && iteration == static_cast<int>(told.size()) && m == kPoints &&
                 std::fabs(sum - twos) <= 1e-6 * twos + 1e-30;
    told.push_back(twos);
  }
};

class Minimisers : public testing::Test {
 protected:
  void SetUp() override {
    // The builder runs its passes on this thread; the pool stays untouched.
    saved_ = nthreads;
    nthreads = 0;
  }
  void TearDown() override { nthreads = saved_; }
  int saved_ = 1;
};

struct Case {
  int family;
  double truth[3], start[3];
};
const Case kFits[] = {
    {0, {3, 1.3, 0.5}, {1, 0.5, 0}},
    {1, {5, 0.3, 0.7}, {3, 0, 1.2}},
};

Curve curveof(const Case& c) { return curve(c.family, {c.truth[0], c.truth[1], c.truth[2]}); }

}  // namespace

// The test problems themselves: their rows are the derivatives of their
// residuals, with float (qmin) and double (qmin8) parameters. The residuals
// are single precision, so the differences agree to about 1e-4.
TEST_F(Minimisers, TestProblemsHaveTheirDerivatives) {
  for (const auto& c : kFits) {
    SCOPED_TRACE(c.family);
    FloatFit f(curveof(c), {static_cast<float>(c.start[0]), static_cast<float>(c.start[1]),
                            static_cast<float>(c.start[2])});
    for (const auto& a : ktest::check_derivatives(f, std::vector<float*>(f.ptr, f.ptr + 3),
                                                  {1e-2, 1e-2, 1e-2}, kPoints)) {
      EXPECT_GT(a.largest, 0);
      EXPECT_LE(a.worst, 2e-3 * a.largest) << "row " << a.row;
    }
    DoubleFit d(curveof(c), c.start);
    const std::vector<double*> values = {&d.p[0], &d.p[1], &d.p[2]};
    for (const auto& a : ktest::check_derivatives(d, values, {1e-3, 1e-3, 1e-3}, kPoints)) {
      EXPECT_GT(a.largest, 0);
      EXPECT_LE(a.worst, 1e-3 * a.largest) << "row " << a.row;
    }
  }
}

TEST_F(Minimisers, NoiseFreeFitsRecoverTheParameters) {
  for (const auto& c : kFits) {
    SCOPED_TRACE(c.family);
    FloatFit f(curveof(c), {static_cast<float>(c.start[0]), static_cast<float>(c.start[1]),
                            static_cast<float>(c.start[2])});
    uint8_t nonneg[3] = {0, 0, 0};
    int it = 200;
    float ermod = 1e-12f;
    qmin(f.ptr, nonneg, 3, kPoints, f, &it, &ermod, false);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(f.p[k], c.truth[k], 2e-5 * std::fabs(c.truth[k]));
    EXPECT_GE(it, 2);
    EXPECT_LT(ermod, 1e-8);

    // The progress is told of the start and of each accepted step, in
    // order, with the residuals whose sum of squares it is given.
    ShownFit d(curveof(c), c.start);
    it = 200;
    double em = 1e-24, moderror = 1e-20;
    int result = qmin8(d.recs, 3, d, nullptr, &it, &em, &moderror, false);
    EXPECT_EQ(result, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.p[k], c.truth[k], 2e-5 * std::fabs(c.truth[k]));
    EXPECT_LT(em, 1e-8);
    EXPECT_TRUE(d.consistent);
    ASSERT_EQ(static_cast<int>(d.told.size()), it);
    EXPECT_EQ(d.told.back(), em);
    for (size_t k = 1; k < d.told.size(); ++k) EXPECT_LT(d.told[k], d.told[k - 1]) << k;
  }
}

TEST_F(Minimisers, BoundedFitsEndOnTheirLimits) {
  // The true offset c = -0.4 lies below the limit.
  const Curve below = curve(0, {3, 1.3, -0.4});

  // qmin: a non-negative parameter ends at 0.
  FloatFit f(below, {2, 1, 0.3f});
  uint8_t nonneg[3] = {0, 0, 1};
  int it = 200;
  float ermod = 1e-10f;
  qmin(f.ptr, nonneg, 3, kPoints, f, &it, &ermod, false);
  EXPECT_GE(f.p[2], 0.0f);
  EXPECT_LE(f.p[2], 1e-6f);

  // qmin8: the limit itself, bit for bit, and marked in the end table.
  const double dstart[3] = {2, 1, 0.3};
  DoubleFit d(below, dstart);
  d.recs[2].min = -0.1;
  it = 200;
  double em = 1e-20, moderror = 1e-20;
  std::string out = capture([&] { qmin8(d.recs, 3, d, nullptr, &it, &em, &moderror, true); });
  EXPECT_EQ(d.p[2], -0.1);
  EXPECT_NE(out.find("-1.0000000E-01*"), std::string::npos) << out;
}

TEST_F(Minimisers, RefusedStartsAndTheirMessages) {
  const Curve c = curve(0, {3, 1.3, 0.5});

  // qmin: a flagged parameter below 0 (-0.0 is admissible), with or without
  // verbose; the residual function is called in any case.
  FloatFit f(c, {1, -0.0f, -1e-30f});
  uint8_t flags[3] = {1, 1, 1};
  int it = 50;
  float ermod = 0.125f;
  std::string out = capture([&] { qmin(f.ptr, flags, 3, kPoints, f, &it, &ermod, false); });
  EXPECT_EQ(out, "*** qmin: 3. parameter out of range\n");
  EXPECT_EQ(it, 0);
  EXPECT_EQ(ermod, 0.125f);
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(f.p[2], -1e-30f);

  f.p[2] = 0.5f;
  f.refuse = true;
  it = 50;
  out = capture([&] { qmin(f.ptr, flags, 3, kPoints, f, &it, &ermod, false); });
  EXPECT_EQ(out, "*** qmin: start point out of range\n");
  EXPECT_EQ(it, 0);
  EXPECT_EQ(ermod, 0.125f);

  // qmin8: messages only with verbose; the start values stay.
  struct Refused {
    const char* what;
    double value, min, max;
    bool refuse;
    double qplus;
    const char* message;
  };
  const double inf = INFINITY;
  const Refused cases[] = {
      {"a hair below its minimum", std::nextafter(1.0, 0.0), 1, 2, false, 0,
       "*** qmin8: 2. parameter out of range\n"},
      {"a hair above its maximum", std::nextafter(2.0, 3.0), 1, 2, false, 0,
       "*** qmin8: 2. parameter out of range\n"},
      {"not finite", NAN, 1, 2, false, 0, "*** qmin8: 2. parameter not finite\n"},
      {"infinite", inf, -inf, inf, false, 0, "*** qmin8: 2. parameter not finite\n"},
      {"goal refuses", 1.5, 1, 2, true, 0, "***qmin8: start point out of range\n"},
      {"start value not finite", 1.5, 1, 2, false, inf, "***qmin8: start value not finite\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (bool verbose : {false, true}) {
      const double start[3] = {3, k.value, 0.5};
      DoubleFit d(c, start);
      d.recs[1].min = k.min;
      d.recs[1].max = k.max;
      d.refuse = k.refuse;
      double qplus = k.qplus;
      int iters = 30;
      double em = 0.25, moderror = 1e-6;
      int result = 99;
      out = capture([&] { result = qmin8(d.recs, 3, d, &qplus, &iters, &em, &moderror, verbose); });
      EXPECT_EQ(result, 0);
      EXPECT_EQ(iters, 0);
      EXPECT_EQ(em, 0.25);
      EXPECT_EQ(std::memcmp(&d.p[1], &k.value, sizeof(double)), 0);
      if (verbose) {
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
      } else {
        EXPECT_EQ(out, "");
      }
    }
  }
  // Exactly at the limits is admissible.
  const double edge[3] = {3, 1, 2};
  DoubleFit d(c, edge);
  d.recs[1].min = 1;
  d.recs[1].max = 1.5;
  d.recs[2].min = 0;
  d.recs[2].max = 2;
  int iters = 0;
  double em = -1, moderror = 1e-6;
  EXPECT_EQ(qmin8(d.recs, 3, d, nullptr, &iters, &em, &moderror, false), 0);
  EXPECT_EQ(iters, 1);  // no iteration allowed: 1, and 2S at the start point
  EXPECT_GT(em, 0);
}

TEST_F(Minimisers, NoIterationsAndNoResiduals) {
  const Curve c = curve(0, {3, 1.3, 0.5});
  FloatFit f(c, {1, 1, 1});
  uint8_t nonneg[3] = {0, 0, 0};
  int it = 10;
  float ermod = 0.5f;
  // No residuals: the callbacks in their plain form, with a context of none.
  qmin(
      f.ptr, nonneg, 3, 0, [](void*, float*) { return true; }, [](void*, float*, int) {}, nullptr,
      &it, &ermod, false);
  EXPECT_EQ(it, 1);
  EXPECT_EQ(ermod, 0.0f);
  it = 0;
  qmin(f.ptr, nonneg, 3, kPoints, f, &it, &ermod, false);
  EXPECT_EQ(it, 1);
  EXPECT_GT(ermod, 0.0f);
  // n < 1.
  it = 10;
  qmin(f.ptr, nonneg, 0, kPoints, f, &it, &ermod, false);
  EXPECT_EQ(it, 0);
  const double start[3] = {3, 1.3, 0.5000001};
  DoubleFit d(c, start);
  double em = 1, moderror = 1;
  it = 10;
  EXPECT_EQ(qmin8(d.recs, 0, d, nullptr, &it, &em, &moderror, false), 0);
  EXPECT_EQ(it, 0);
  // The predicted decrease is already below the threshold: no trial.
  it = 10;
  em = 1e3;
  d.calls = 0;
  EXPECT_EQ(qmin8(d.recs, 3, d, nullptr, &it, &em, &moderror, false), 0);
  EXPECT_EQ(it, 1);
  EXPECT_EQ(d.calls, 1);
}

// Two fits that can never leave their start point, so that only the
// threshold ends the step search: every trial point refused, or a derivative
// of the wrong sign (every step goes uphill). A negative threshold (or NaN)
// must act as 0 and both minimisers must return with the start point; each
// runs in a child process, so that a fault ends in its time limit instead of
// hanging the test program.
namespace {
// One parameter and one residual p - 1 (p in float for qmin, in double for
// qmin8).
struct Stuck {
  bool refuse_trials = false;  // every point but the start refused; else uphill rows
  float fp = 3;
  double p = 3;
  int calls = 0;

  bool value(float* r) {
    if (refuse_trials && calls++ > 0) return false;
    r[0] = static_cast<float>(p - 1);
    return true;
  }
  bool residuals(float* r) {
    p = fp;
    return value(r);
  }
  bool goal(int* m, float** r) {
    *m = 1;
    return value(fresh(1, r));
  }
  // Uphill: the true derivative is +1.
  void row(float* g, int) { g[0] = refuse_trials ? 1.0f : -1.0f; }
};
}  // namespace

TEST_F(Minimisers, NegativeThresholdActsAsZero) {
  for (bool refused : {true, false}) {
    for (double threshold : {-1.0, -1e30, static_cast<double>(NAN)}) {
      SCOPED_TRACE(testing::Message()
                   << (refused ? "refused trials " : "uphill steps ") << threshold);
      auto r = ktest::run_in_child(
          [&] {
            Stuck f{refused};
            float* pp = &f.fp;
            uint8_t nonneg = 0;
            int it = 10;
            float ermod = static_cast<float>(threshold);
            qmin(&pp, &nonneg, 1, 1, f, &it, &ermod, false);
            std::printf("qmin %d %g\n", it, static_cast<double>(f.fp));
            std::fflush(stdout);

            Stuck d{refused};
            QminParam rec{"p", nullptr, nullptr, 0, &d.p, -10, 10};
            it = 10;
            double em = threshold, moderror = 1e-6;
            int k = qmin8(&rec, 1, d, nullptr, &it, &em, &moderror, false);
            std::printf("qmin8 %d %d %g\n", k, it, d.p);
          },
          20);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "qmin 1 3\nqmin8 0 1 3\n");
    }
  }
}

TEST_F(Minimisers, NonFiniteNormalMatrixEndsWithTheParameterIndex) {
  const double start[3] = {2, 1, 0.25};
  DoubleFit d(curve(0, {3, 1.3, 0.5}), start);
  d.nanrow = 7;
  int it = 20;
  double em = 1e-20, moderror = 1e-20;
  EXPECT_EQ(qmin8(d.recs, 3, d, nullptr, &it, &em, &moderror, false), 2);
  EXPECT_EQ(d.p[0], 2);
  EXPECT_EQ(d.p[1], 1);
  EXPECT_EQ(d.p[2], 0.25);
}

TEST_F(Minimisers, BadStepFactorIsAnInternalError) {
  for (float bad : {1.0f, 0.0f, -0.5f}) {
    auto r = ktest::run_guarded([bad] {
      float p = 1;
      float* pp = &p;
      uint8_t flag = 0;
      int it = 5;
      float ermod = 0;
      qmin(
          &pp, &flag, 1, 1, [](void*, float*) { return true; }, [](void*, float*, int) {}, nullptr,
          &it, &ermod, false, bad);
    });
    EXPECT_EQ(r.status, 250);
    EXPECT_EQ(r.out, "*** internal error labeled gammamult in file obj/qmin, line 78\n");
  }
}

// --- The levels of the point the fit stands on ------------------------------
// A goal that sets the threshold and the model-error level from its own
// residuals, as the refinement's does (a small multiple of the sum of
// |measured| |residual|), on a model whose full Gauss-Newton step from the
// start overshoots into a region where the residuals are a million times
// larger: that trial is rejected, and its level is as large as its
// residuals. The fit must go on from its accepted point with that point's
// level, not stop on the rejected trial's.
namespace {
constexpr int kLevelRows = 10;
struct LevelFit {
  double p = 3;
  double em = 0, moderror = 0;  // the levels the goal sets
  bool far_trial = false;       // a trial went over the cliff

  bool goal(int* m, float** r) {
    *m = kLevelRows;
    float* out = fresh(kLevelRows, r);
    const double f = p < 0 ? 1e6 : std::atan(p) - std::atan(1.0);
    if (p < 0) far_trial = true;
    double sum = 0;
    for (int i = 0; i < kLevelRows; ++i) {
      const double measured = 1 + i;
      out[i] = static_cast<float>(measured * f);
      sum += measured * std::fabs(out[i]);
    }
    em = 1e-7 * sum;
    moderror = 1.1920928955078125e-07 * sum;
    return true;
  }
  void row(float* g, int i) { g[0] = static_cast<float>((1 + i) / (1 + p * p)); }
};
}  // namespace

TEST_F(Minimisers, LevelsAreThoseOfTheAcceptedPoint) {
  LevelFit f;
  QminParam rec{"p", nullptr, nullptr, 0, &f.p, -10, 10};
  int it = 50;
  EXPECT_EQ(qmin8(&rec, 1, f, nullptr, &it, &f.em, &f.moderror, false), 0);
  EXPECT_TRUE(f.far_trial) << "no trial went over the cliff: the case tells nothing";
  EXPECT_NEAR(f.p, 1.0, 1e-4);
  EXPECT_GT(it, 2);
}

// --- The extra pass after convergence at the cap ----------------------------
// One parameter, a steep linear residual and a cliff: the first trial lands
// beyond the cliff and is rejected, the damping goes to its cap, where the
// damped diagonal overflows and the step fails: converged at the cap, so one
// more pass follows. That pass must see the residuals of the accepted point,
// not those of the rejected trial.
namespace {
constexpr float kSlope = 1.41421356e19f;  // slope^2 = 2e38: damping 1 overflows
struct CliffFit {
  double p = 0;
  double last_goal_point = 0;
  bool stale_row = false;  // a row asked at another point than the goal's last

  bool goal(int* m, float** r) {
    last_goal_point = p;
    *m = 1;
    fresh(1, r)[0] = static_cast<float>(kSlope * (p - 0.5) + (p < 0.5 + 6e-11 ? 1e10 : 0.0));
    return true;
  }
  void row(float* g, int) {
    if (p != last_goal_point) stale_row = true;
    g[0] = kSlope;
  }
};
}  // namespace

TEST_F(Minimisers, ExtraPassUsesTheResidualsOfTheAcceptedPoint) {
  const double start = 0.5 + 7e-11;
  CliffFit f;
  f.p = start;
  QminParam rec{"p", nullptr, nullptr, 0, &f.p, -10, 10};
  int it = 5;
  double em = 1e-3, moderror = 1e-6;
  int result = qmin8(&rec, 1, f, nullptr, &it, &em, &moderror, false);
  EXPECT_FALSE(f.stale_row);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(f.p, start);
  EXPECT_EQ(it, 1);
}

TEST_F(Minimisers, VerboseTables) {
  const Curve c = curve(0, {3, 1.3, 0.5});
  const double* start = kFits[0].start;
  FloatFit f(c, {static_cast<float>(start[0]), static_cast<float>(start[1]),
                 static_cast<float>(start[2])});
  uint8_t nonneg[3] = {0, 0, 1};
  int it = 4;
  float ermod = 1e-6f;
  std::string out = capture([&] { qmin(f.ptr, nonneg, 3, kPoints, f, &it, &ermod, true); });
  EXPECT_EQ(out,
            "\n"
            "-------------------------------------------------------------------------------\n"
            "M=  41  N=  3  IT=    4  ERMOD=  0.000001\n"
            "    0   3.011849E+01 \n"
            "    1   2.697961E+00   5.794E+01  1.000E-02       1.000 \n"
            "    2   7.061717E-01   4.979E+00  3.168E-02       1.000 \n"
            "    3   1.532760E-02   1.306E+00  1.175E-01       1.000 \n"
            "    4   6.860319E-05   2.916E-02  2.351E-02       1.000 \n"
            " 2.9956486E+00  1.2961307E+00  4.9957728E-01 \n"
            "-------------------------------------------------------------------------------\n");

  DoubleFit d(c, start);
  d.recs[2].min = 0;
  it = 4;
  double em = 1e-6, moderror = 1e-6;
  out = capture([&] { qmin8(d.recs, 3, d, nullptr, &it, &em, &moderror, true); });
  EXPECT_EQ(out,
            "\n"
            "-------------------------------------------------------------------------------\n"
            "N=  3  IT=    4\n"
            "    0   3.011849E+01 \n"
            "    1   2.408071E+00   5.129E+01   1.000E-01       1.000 \n"
            "    2   2.383441E-02   4.561E+00   2.023E-02       1.000 \n"
            "    3   7.949529E-06   4.717E-02   4.046E-03       1.000 \n"
            "    4   2.685105E-11   1.587E-05   8.092E-04       1.000 \n"
            " 2.9999971E+00  1.3000003E+00  5.0000092E-01 \n"
            "-------------------------------------------------------------------------------\n");
}

// --- A problem of three points, built in the test ---------------------------
// a e^(b x) through the points x = 0, 1, 2 of 2 e^(-x/2) (times a scale):
// the minimum is that curve, with residuals 0. T: the parameters' type,
// float for qmin, double for qmin8.
namespace {
template <class T>
struct ThreePoints {
  T a = 1, b = 0;
  double scale = 1;  // of the measured values
  int goals = 0, rows = 0, told = 0;

  bool residuals(float* r) {
    ++goals;
    for (int i = 0; i < 3; ++i)
      r[i] = static_cast<float>(a * std::exp(b * i) - scale * 2 * std::exp(-0.5 * i));
    return true;
  }
  bool goal(int* m, float** r) {
    *m = 3;
    return residuals(fresh(3, r));
  }
  void row(float* g, int i) {
    ++rows;
    g[0] = static_cast<float>(std::exp(b * i));
    g[1] = static_cast<float>(a * i * std::exp(b * i));
  }
};

// qmin from a = 1, b = 0.
void fitfloat(ThreePoints<float>& t) {
  t.a = 1;
  t.b = 0;
  float* par[2] = {&t.a, &t.b};
  const uint8_t nonneg[2] = {0, 0};
  int it = 100;
  float ermod = 1e-10f;
  qmin(par, nonneg, 2, 3, t, &it, &ermod, false);
}
}  // namespace

TEST_F(Minimisers, ThreePointProblemBuiltInTheTest) {
  ThreePoints<double> t;
  t.a = t.b = 0.25;
  for (const auto& c :
       ktest::check_derivatives(t, std::vector<double*>{&t.a, &t.b}, {1e-3, 1e-3}, 3)) {
    EXPECT_GT(c.largest, 0);
    EXPECT_LE(c.worst, 1e-3 * c.largest) << "row " << c.row;
  }

  ThreePoints<float> f;
  fitfloat(f);
  EXPECT_NEAR(f.a, 2, 1e-4);
  EXPECT_NEAR(f.b, -0.5, 1e-4);

  t = ThreePoints<double>{};
  QminParam recs[2] = {{"a", nullptr, nullptr, 0, &t.a, -10, 10},
                       {"b", nullptr, nullptr, 1, &t.b, -10, 10}};
  int it = 100;
  double em = 1e-20, moderror = 1e-20;
  EXPECT_EQ(qmin8(recs, 2, t, nullptr, &it, &em, &moderror, false), 0);
  EXPECT_NEAR(t.a, 2, 1e-6);
  EXPECT_NEAR(t.b, -0.5, 1e-6);
  EXPECT_LT(em, 1e-10);

  // The plain form, every callback handed the context given: the same fit,
  // each point the fit stands on told.
  ThreePoints<double> plain;
  recs[0].value = &plain.a;
  recs[1].value = &plain.b;
  const int iterations = it;
  it = 100;
  em = 1e-20;
  EXPECT_EQ(qmin8(
                recs, 2,
                [](void* c, int* m, float** r) {
                  return static_cast<ThreePoints<double>*>(c)->goal(m, r);
                },
                [](void* c, float* g, int i) { static_cast<ThreePoints<double>*>(c)->row(g, i); },
                &plain, nullptr, &it, &em, &moderror, false,
                [](void* c, int, const float*, int, double) {
                  ++static_cast<ThreePoints<double>*>(c)->told;
                }),
            0);
  EXPECT_EQ(plain.a, t.a);
  EXPECT_EQ(plain.b, t.b);
  EXPECT_EQ(it, iterations);
  EXPECT_EQ(plain.goals, t.goals);
  EXPECT_EQ(plain.rows, t.rows);
  EXPECT_EQ(plain.told, it);
}

// A fit inside another fit's residuals: the outer one (qmin8) looks for the
// scale s of the measured values at which the inner one (qmin, on its own
// three points) fits a = 3, that is s = 1.5. Each minimiser keeps to its own
// problem while the other runs.
TEST_F(Minimisers, FitInsideAFitKeepsToItsOwnProblem) {
  struct Outer {
    double s = 1;
    ThreePoints<float> inner;
    int fits = 0;
    bool goal(int* m, float** r) {
      inner.scale = s;
      fitfloat(inner);
      ++fits;
      *m = 1;
      fresh(1, r)[0] = static_cast<float>(inner.a - 3.0);
      return true;
    }
    void row(float* g, int) { g[0] = 2; }  // a = 2 s
  } outer;
  QminParam rec{"s", nullptr, nullptr, 0, &outer.s, 0.1, 10};
  int it = 50;
  double em = 1e-12, moderror = 1e-12;
  EXPECT_EQ(qmin8(&rec, 1, outer, nullptr, &it, &em, &moderror, false), 0);
  EXPECT_GT(outer.fits, 1);
  EXPECT_NEAR(outer.s, 1.5, 1e-4);
  EXPECT_NEAR(outer.inner.b, -0.5, 1e-4);
}

}  // namespace numeric
