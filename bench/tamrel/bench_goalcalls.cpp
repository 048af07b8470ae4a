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
//   bench_goalcalls <control file> [statements...]
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crystal/cycle.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_final.hpp"
#include "tamrel_listfile.hpp"
#include "tamrel_run.hpp"
#include "tamrel_stages.hpp"

int main(int argc, char** argv) {
  // The run is large (some 35 kB): on the heap, as tamrel keeps it.
  const std::unique_ptr<tamrel::Run> run = std::make_unique<tamrel::Run>();
  tamrel::Run& r = *run;
  tamrel::prepare(r, argc, argv);
  crystal::resetcyclestats(r.refinement);
  tamrel::refine(r);
  const crystal::CycleStats& s = crystal::cyclestats(r.refinement);
  std::printf("goal calls %lld, derivative passes %lld, iterations %d\n",
              static_cast<long long>(s.goals), static_cast<long long>(s.passes),
              r.runstate.iterations);
  std::fflush(stdout);
  // The rest of the run (the write-back, the plan, further data sets and the
  // end routine) is not wanted here.
  std::_Exit(0);
}
