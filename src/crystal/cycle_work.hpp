// The work state of the refinement's model cycle (cycle.cpp): what one pass
// keeps for the next, the rooms of the workers and the counters of where
// the time goes. The refinement owns it (Refinement::cyclework); it is made
// at the cycle's first use.
#pragma once

#include <vector>

#include "crystal/cycle.hpp"

namespace crystal {

struct Refinement;

struct CycleWork {
  // Each worker's busy time of the current pass, on a cache line of its own.
  struct alignas(64) WorkerClock {
    double busy = 0.0;
    double peakrows = 0.0;
    double enter = -1.0;  // wall time at which the work function began, -1 not yet
    double leave = 0.0;   // and at which it ended
  };

  // Where the time goes
  CycleStats stats;
  bool timing = false;  // whether the workers' busy times are measured (timecycle)
  std::vector<WorkerClock> workerclocks;
};

// The refinement's cycle work, made at the first call (main thread).
CycleWork& cyclework(Refinement& refinement);

}  // namespace crystal
