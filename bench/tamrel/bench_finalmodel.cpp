// The wall time of the final model of a refinement (the model evaluated once
// more, the normal matrices with their derivative pass, the figures of merit
// and the error estimates; in the derivative mode with the covariance of its
// correlated rows): runs the stages of data set 0 as tamrel does (same
// command line: a control file and statements, in the folder of the run,
// KALVO naming the installation), then computes the final model 21 times
// and prints one line
//   final model: median <ms> ms, lowest <ms> ms of 21
// The first of them is the one the run computes; the others are at the same
// point, so that the model and the derivative rows are taken again as from
// the refinement's last pass.
//
//   bench_finalmodel <control file> [statements...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tamrel.hpp"
#include "tamrel_final.hpp"
#include "tamrel_run.hpp"
#include "tamrel_stages.hpp"

int main(int argc, char** argv) {
  // The run is large (some 35 kB): on the heap, as tamrel keeps it.
  const std::unique_ptr<tamrel::Run> run = std::make_unique<tamrel::Run>();
  tamrel::Run& r = *run;
  tamrel::prepare(r, argc, argv);
  tamrel::stages(r.refinement, r.pattern, r.lines, r.runstate, r.progress);
  tamrel::FinalModel& finalmodel = r.finalmodel;
  constexpr int kRepeats = 21;
  std::vector<double> ms;
  for (int k = 0; k < kRepeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    tamrel::computefinal(r.refinement, r.pattern, r.runstate, finalmodel);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("final model: median %.2f ms, lowest %.2f ms of %d\n", ms[kRepeats / 2], ms[0],
              kRepeats);
  std::fflush(stdout);
  // The rest of the run (the outputs, further data sets, the end routine) is
  // not wanted here.
  std::_Exit(0);
}
