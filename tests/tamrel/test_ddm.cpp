// The derivative mode. A refinement of a measured pattern, run in a child of
// the test process as the program runs it (start routine, set-up,
// refinement of data set 0 with its outputs), so that the model evaluation
// cycle's own counts can be read: the minimiser's goal calls per iteration,
// and the refined values against those of the version before the
// model-error level was formed from magnitudes (when a refinement of this
// pattern called its goal more than a hundred times per iteration, 1626
// times in 13 iterations, at the same converged point). The covariance of
// the correlated derived rows, as the errors take it, against the matrices
// written out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crystal/cycle.hpp"
#include "crystal/records.hpp"
#include "crystal_harness.hpp"
#include "model/modell.hpp"
#include "numeric/packed.hpp"
#include "runobjects.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_ddmerrors.hpp"
#include "tamrel_final.hpp"
#include "tamrel_listfile.hpp"
#include "tamrel_run.hpp"
#include "tamrel_stages.hpp"
#include "tamrelrun.hpp"

namespace {

// Runs tamrel's set-up and refinement of data set 0 on the control file and
// statements given, in the folder dir with the installation install; then
// check() in the same process.
void refineinprocess(const std::string& dir, const std::string& install,
                     std::vector<std::string> args,
                     const std::function<void(tamrel::Run&)>& check) {
  ktest::RunResult r = ktest::run_in_child([&] {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("KALVO", install.c_str(), 1);
    args.insert(args.begin(), "tamrel");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto run = std::make_unique<tamrel::Run>();
    tamrel::prepare(*run, static_cast<int>(args.size()), argv.data());
    crystal::resetcyclestats(run->refinement);
    tamrel::refine(*run);
    check(*run);
    std::fflush(stdout);
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The value of the refined parameter of that name.
double refined(const crystal::Refinement& refinement, const char* name) {
  for (int k = 0; k < refinement.rqmin; ++k)
    if (refinement.qminparam[k].name != nullptr &&
        std::strcmp(refinement.qminparam[k].name, name) == 0)
      return *refinement.qminparam[k].value;
  ADD_FAILURE() << name << " is not refined";
  return NAN;
}

// LaB6 (tests/data/LaB6_refine.sav: cell, scale, zero shift and specimen
// displacement between 2theta = 22 and 67 degrees) in the derivative mode,
// with the laboratory profile of the PbSO4 tests, which has no GEQ table. The
// values and errors the version before gave (its minimiser's end table and
// list file): the refinement converges to the same point within a tenth of
// an error, and calls the goal only a few times per iteration.
TEST(TamrelDerivativeMode, MeasuredPatternConvergesWithAFewGoalCallsPerIteration) {
  trun::Workplace wp;
  const std::string data = KALVO_TEST_DATA;
  for (const char* f : {"LaB6_refine.sav", "LaB6.str", "LaB6_Jan2018.raw"})
    ktest::copy_file(data + "/" + f, wp.file(f));
  ktest::copy_file(data + "/PbSO4_instrument.ger", wp.file("lab.ger"));
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    refineinprocess(wp.work.path(), wp.install.path(),
                    {"LaB6_refine", "SAVE=N", "DDM=Y", "LINTOR=lab", "LIST=lab6ddm",
                     "NTHREADS=" + std::to_string(threads)},
                    [](tamrel::Run& run) {
                      const crystal::CycleStats& s = crystal::cyclestats(run.refinement);
                      const int iterations = run.runstate.iterations;
                      std::printf("goal calls %lld in %d iterations\n",
                                  static_cast<long long>(s.goals), iterations);
                      EXPECT_GT(iterations, 3);
                      // The start of each stage, one accepted trial per
                      // iteration, now and then a rejected one, the final
                      // model.
                      EXPECT_LE(s.goals, 2 * iterations + 3);
                      const struct {
                        const char* name;
                        double before, error;
                      } expected[] = {{"EPS1", -4.1314810e-06, 0.00091},
                                      {"EPS2", 4.7640945e-05, 0.00087},
                                      {"A", 4.1560515, 0.0011},
                                      {"GEWICHT", 9.9587608e-04, 0.0000056}};
                      for (const auto& e : expected)
                        EXPECT_NEAR(refined(run.refinement, e.name), e.before, 0.1 * e.error)
                            << e.name;
                    });
  }
}

// The bytes of doubles, to compare them to the bit.
std::string bits(const std::vector<double>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double)};
}

// The normal matrices of the current model (of all rows, of the rows after
// the data) and the sums over its correlated derived rows, the rows taken
// in chunks of the length given (0: the default).
struct RowSums {
  std::vector<double> N, R, M;
  std::vector<double> figures;  // rows that carry information, tr(T T'), tr((T T')^2)
};
RowSums rowsums(tamrel::Run& run, int chunk) {
  const tamrel::RunState& rs = run.runstate;
  RowSums s;
  int n = 0;
  float* r = nullptr;
  crystal::totalmodell(&run.refinement, &n, &r);
  const int P = run.refinement.rqmin;
  s.N.assign(static_cast<size_t>(numeric::tri(P)), 0.0);
  s.R = s.M = s.N;
  tamrel::DerivedRowErrors e(run.pattern, P, rs.pointweights, s.M.data());
  const long informative = tamrel::normalrows(
      run.refinement, run.pattern, r, n, P, s.N.data(), s.R.data(),
      [&](int first, int count, const double* g, size_t stride) {
        e.rows(first, count, g, stride);
      },
      chunk);
  e.finish();
  std::free(r);
  s.figures = {static_cast<double>(informative), e.rowvariance(), e.rowcovariance2()};
  return s;
}

// The final model of a derivative-mode refinement (its normal matrices, the
// covariance of the correlated rows, the figures over them) is the same to
// the bit on one, three and eight threads; and the normal matrices and the
// sums over the correlated rows are the same whether the rows come at once
// or in chunks of seven (a chunk ending between the two rows of a centre).
TEST(TamrelDerivativeMode, FinalModelTheSameToTheBitOnAnyNumberOfThreads) {
  trun::Workplace wp;
  const std::string data = KALVO_TEST_DATA;
  for (const char* f : {"LaB6_refine.sav", "LaB6.str", "LaB6_Jan2018.raw"})
    ktest::copy_file(data + "/" + f, wp.file(f));
  ktest::copy_file(data + "/PbSO4_instrument.ger", wp.file("lab.ger"));
  std::string text[3];
  const int threads[3] = {1, 3, 8};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(threads[k]);
    const std::string out = wp.file("final" + std::to_string(k));
    refineinprocess(wp.work.path(), wp.install.path(),
                    {"LaB6_refine", "SAVE=N", "DDM=Y", "LINTOR=lab", "LIST=lab6ddm",
                     "NTHREADS=" + std::to_string(threads[k])},
                    [&](tamrel::Run& run) {
                      const tamrel::FinalModel& fm = run.finalmodel;
                      ASSERT_TRUE(fm.correlated && fm.covariance);
                      const RowSums whole = rowsums(run, 0), chunks = rowsums(run, 7);
                      EXPECT_EQ(bits(whole.N), bits(fm.N));
                      EXPECT_EQ(bits(whole.N), bits(chunks.N));
                      EXPECT_EQ(bits(whole.R), bits(chunks.R));
                      EXPECT_EQ(bits(whole.M), bits(chunks.M));
                      EXPECT_EQ(bits(whole.figures), bits(chunks.figures));
                      std::string all = bits(fm.N) + bits(fm.R) + bits(fm.C) + bits(whole.M) +
                                        bits(whole.figures) +
                                        bits({fm.S, fm.g, fm.peff, fm.expected});
                      ktest::write_file(out, all);
                    });
    text[k] = ktest::read_file(out);
  }
  EXPECT_GT(text[0].size(), 100U);
  EXPECT_TRUE(text[0] == text[1]) << "1 and 3 threads differ";
  EXPECT_TRUE(text[0] == text[2]) << "1 and 8 threads differ";
}

// A small pattern (a line on a background, counting noise, one point
// without weight) through the derivative transform, whose windows then
// differ from centre to centre; random derivative rows of three parameters.
// The streamed sums equal those of the dense matrices: T[t, j] = w_t D_t(j)
// sigma_j, M = (T'J)'(T'J), tr(T T') and tr((T T')^2).
TEST(TamrelDerivativeMode, CovarianceOfTheDerivedRowsAgainstTheDenseMatrices) {
  constexpr int N = 90, P = 3;
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  float* sinx = static_cast<float*>(std::malloc(sizeof(float) * N));
  float* intens = static_cast<float*>(std::malloc(sizeof(float) * N));
  float* weights = static_cast<float*>(std::malloc(sizeof(float) * N));
  for (int j = 0; j < N; ++j) {
    const double mean = 200 + 3000 * std::exp(-0.5 * std::pow((j - 40) / 3.0, 2));
    sinx[j] = static_cast<float>(0.2 + 1e-3 * j);
    intens[j] = static_cast<float>(mean + std::sqrt(mean) * noise(gen));
    weights[j] = static_cast<float>(1 / std::sqrt(mean));
  }
  weights[70] = 0;
  const std::vector<float> pointweights(weights, weights + N);
  int rows = N;
  scan::korrddm(ktest::thepattern.ddm, &rows, sinx, &intens, &weights);
  ASSERT_EQ(rows, 2 * (N - 4));
  int widest = 0, narrowest = N;
  for (int c = 0; c < N - 4; ++c) {
    widest = std::max(widest, ktest::thepattern.ddm.ddmrange[c]);
    narrowest = std::min(narrowest, ktest::thepattern.ddm.ddmrange[c]);
  }
  EXPECT_LT(narrowest, widest) << "windows of one width only: the case tells less";
  float* const savedw = ktest::thepattern.w;
  ktest::thepattern.w = weights;

  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::vector<float> J(static_cast<size_t>(rows) * P);
  for (float& x : J) x = static_cast<float>(entry(gen));
  std::vector<double> M(static_cast<size_t>(P * (P + 1) / 2), 0.0);
  {
    // The rows come in chunks of several lengths, odd ones among them, so
    // that a chunk may end between the two rows of a centre.
    tamrel::DerivedRowErrors e(ktest::thepattern, P, pointweights, M.data());
    const std::vector<double> Jd(J.begin(), J.end());
    for (int first = 0, k = 0; first < rows; ++k) {
      const int count = std::min(rows - first, 1 + 7 * (k % 5));
      e.rows(first, count, Jd.data() + static_cast<size_t>(first) * P, P);
      first += count;
    }
    e.finish();

    // The dense matrices.
    std::vector<double> T(static_cast<size_t>(rows) * N, 0.0);
    int zeroweight = 0;
    for (int t = 0; t < rows; ++t) {
      const int c = t / 2, r = ktest::thepattern.ddm.ddmrange[c];
      if (weights[t] == 0.0f) ++zeroweight;
      for (int j = -r; j <= r; ++j) {
        const float pw = pointweights[static_cast<size_t>(c + 2 + j)];
        if (pw > 0 && weights[t] != 0.0f)
          T[static_cast<size_t>(t) * N + static_cast<size_t>(c + 2 + j)] =
              weights[t] * scan::ddmpolynome(j, t % 2, r) / pw;
      }
    }
    EXPECT_GT(zeroweight, 0) << "no row through the point without weight";
    std::vector<double> U(static_cast<size_t>(N) * P, 0.0);
    for (int t = 0; t < rows; ++t)
      for (int j = 0; j < N; ++j)
        for (int k = 0; k < P; ++k)
          U[static_cast<size_t>(j) * P + static_cast<size_t>(k)] +=
              T[static_cast<size_t>(t) * N + static_cast<size_t>(j)] *
              J[static_cast<size_t>(t) * P + static_cast<size_t>(k)];
    for (int a = 0; a < P; ++a)
      for (int b = 0; b <= a; ++b) {
        double x = 0;
        for (int j = 0; j < N; ++j)
          x += U[static_cast<size_t>(j) * P + static_cast<size_t>(a)] *
               U[static_cast<size_t>(j) * P + static_cast<size_t>(b)];
        EXPECT_NEAR(M[static_cast<size_t>(a * (a + 1) / 2 + b)], x, 1e-10 * std::fabs(x) + 1e-12)
            << a << " " << b;
      }
    double variance = 0, covariance2 = 0;
    for (int t = 0; t < rows; ++t)
      for (int s = 0; s < rows; ++s) {
        double x = 0;
        for (int j = 0; j < N; ++j)
          x += T[static_cast<size_t>(t) * N + static_cast<size_t>(j)] *
               T[static_cast<size_t>(s) * N + static_cast<size_t>(j)];
        if (s == t) variance += x;
        covariance2 += x * x;
      }
    EXPECT_NEAR(e.rowvariance(), variance, 1e-9 * variance);
    EXPECT_NEAR(e.rowcovariance2(), covariance2, 1e-9 * covariance2);
    // Each row with a weight has unit variance, and its neighbours share
    // its points.
    EXPECT_NEAR(variance, rows - zeroweight, 1e-5 * rows);
    EXPECT_GT(covariance2, 1.5 * variance);
  }
  ktest::thepattern.w = savedw;
  std::free(sinx);
  std::free(intens);
  std::free(weights);
  std::free(ktest::thepattern.ddm.ddmrange);
  std::free(ktest::thepattern.ddm.ddmoriintensitaet);
  ktest::thepattern.ddm.ddmrange = nullptr;
  ktest::thepattern.ddm.ddmoriintensitaet = nullptr;
}

}  // namespace
