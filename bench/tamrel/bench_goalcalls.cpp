// The minimiser's goal calls of a refinement: runs the refinement of data
// set 0 as tamrel does (same command line: a control file and statements,
// in the folder of the run, KALVO naming the installation) and then prints
// one line
//   goal calls <g>, derivative passes <p>, iterations <i>
// with the model evaluations the minimiser asked for as its goal (the start
// of every stage, every trial point, the final model's), the derivative
// passes (one per iteration and stage, and those of the significance
// analysis and the final model) and the iterations of all stages, as the
// list file counts them. These counts are the same on every machine and
// for every load, unlike the run's time.
//
// A second line gives the wall time of the refinement itself, without the
// set-up both modes share (reading the instrument function, the scattering
// tables and the space-group database, the reflections) and the program's
// start and end:
//   refinement <ms> ms, derivative transform <ms> ms
// the first the stages, the final model and the outputs of data set 0 as
// the run computed them; the second, in the derivative mode, the median of
// 9 transforms of the measured points again, as the run's reading made it
// (with its table of window weights), on the same threads (0 in the
// ordinary mode).
//
//   bench_goalcalls <control file> [statements...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crystal/cycle.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_final.hpp"
#include "tamrel_listfile.hpp"
#include "tamrel_run.hpp"
#include "tamrel_stages.hpp"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median wall time of the derivative transform of the run's measured
// points (intensities and weights as read), each time from fresh arrays.
double transformms(const tamrel::Run& r) {
  const std::vector<float>& weights = r.runstate.pointweights;
  const float* counts = r.pattern.ddm.ddmoriintensitaet;
  if (weights.empty() || counts == nullptr) return 0.0;
  const size_t n = weights.size();
  constexpr int kRepeats = 9;
  std::vector<double> ms;
  for (int k = 0; k < kRepeats; ++k) {
    scan::Derivative ddm;
    auto* intens = static_cast<float*>(std::malloc(n * sizeof(float)));
    auto* w = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (intens == nullptr || w == nullptr) return 0.0;
    std::memcpy(intens, counts, n * sizeof(float));
    std::memcpy(w, weights.data(), n * sizeof(float));
    int points = static_cast<int>(n);
    const auto t0 = std::chrono::steady_clock::now();
    scan::korrddm(ddm, &points, nullptr, &intens, &w);
    ms.push_back(since(t0));
    std::free(intens);
    std::free(w);
    std::free(ddm.ddmrange);
    std::free(ddm.ddmoriintensitaet);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The run is large (some 35 kB): on the heap, as tamrel keeps it.
  const std::unique_ptr<tamrel::Run> run = std::make_unique<tamrel::Run>();
  tamrel::Run& r = *run;
  tamrel::prepare(r, argc, argv);
  crystal::resetcyclestats(r.refinement);
  const auto t0 = std::chrono::steady_clock::now();
  tamrel::refine(r);
  const double refinems = since(t0);
  const crystal::CycleStats& s = crystal::cyclestats(r.refinement);
  std::printf("goal calls %lld, derivative passes %lld, iterations %d\n",
              static_cast<long long>(s.goals), static_cast<long long>(s.passes),
              r.runstate.iterations);
  std::printf("refinement %.3f ms, derivative transform %.3f ms\n", refinems, transformms(r));
  std::fflush(stdout);
  // The rest of the run (the write-back, the plan, further data sets and the
  // end routine) is not wanted here.
  std::_Exit(0);
}
