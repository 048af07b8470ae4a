// The derivative mode on a measured pattern, run in a child of the test
// process as the program runs it (start routine, set-up, refinement of data
// set 0 with its outputs), so that the model evaluation cycle's own counts
// can be read: the minimiser's goal calls per iteration, and the refined
// values against those of the version before the model-error level was
// formed from magnitudes (when a refinement of this pattern called its goal
// more than a hundred times per iteration, 1626 times in 13 iterations, at
// the same converged point).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crystal/cycle.hpp"
#include "crystal/records.hpp"
#include "crystal_harness.hpp"
#include "tamrel.hpp"
#include "tamrel_stages.hpp"
#include "tamrelrun.hpp"

namespace {

// Runs tamrel's set-up and refinement of data set 0 on the control file and
// statements given, in the folder dir with the installation install; then
// check() in the same process.
void refineinprocess(const std::string& dir, const std::string& install,
                     std::vector<std::string> args, const std::function<void()>& check) {
  ktest::RunResult r = ktest::run_in_child([&] {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("KALVO", install.c_str(), 1);
    args.insert(args.begin(), "tamrel");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tamrel::prepare(static_cast<int>(args.size()), argv.data());
    crystal::resetcyclestats();
    tamrel::refine();
    check();
    std::fflush(stdout);
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The value of the refined parameter of that name.
double refined(const char* name) {
  for (int k = 0; k < crystal::rqmin; ++k)
    if (crystal::qminparam[k].name != nullptr && std::strcmp(crystal::qminparam[k].name, name) == 0)
      return *crystal::qminparam[k].value;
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
                    [] {
                      const crystal::CycleStats& s = crystal::cyclestats();
                      const int iterations = tamrel::runstate.iterations;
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
                        EXPECT_NEAR(refined(e.name), e.before, 0.1 * e.error) << e.name;
                    });
  }
}

}  // namespace
