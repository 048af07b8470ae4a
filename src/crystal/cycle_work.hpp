// The work state of the refinement's model cycle (cycle.cpp): what one pass
// keeps for the next, the rooms of the workers and the counters of where
// the time goes. The refinement owns it (Refinement::cyclework); it is made
// at the cycle's first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"

#include "crystal/cycle.hpp"

namespace crystal {

struct Refinement;
struct PhaseRecord;
struct ReflectionRecord;

struct CycleWork {
  // Each worker's busy time of the current pass, on a cache line of its own.
  struct alignas(64) WorkerClock {
    double busy = 0.0;
    double peakrows = 0.0;
    double enter = -1.0;  // wall time at which the work function began, -1 not yet
    double leave = 0.0;   // and at which it ended
  };

  // What one worker met in a line pass: the first reflection that failed
  // (the highest index it took, since reflections are taken from the last
  // to the first), the failure that ends the run kept for the main thread
  // (when ends), and the store's error records of a data error (newest
  // first).
  struct WorkerSlot {
    core::Failure failure;
    bool ends = false;
    int64_t item = -1;
    std::vector<std::pair<std::string, std::string>> errors;
  };

  // A worker's home range of the reflections of a line pass: one 64-bit
  // word, first item in the low and end in the high half, changed by
  // compare-and-swap.
  struct alignas(64) LineRange {
    std::atomic<uint64_t> span;
  };

  // While the finite differences of a structural parameter are measured,
  // the worker that computes a line also takes the differences of its peak
  // parameters, while the line's record is still in its cache: the main
  // thread would otherwise fetch every record back from the workers after
  // each evaluation.
  struct alignas(64) Stepped {
    float* k = nullptr;            // the parameter's kettenregel row, null outside
    const double* snap = nullptr;  // peak parameters at the start of the pass
    double h = 0.0;                // the step
  };

  // Which columns of the peak parameters lie in which reflection record:
  // per phase (in list order) four columns per reflection (intensity,
  // position, B1, B2; -1 where no column holds that field), and the columns
  // that lie in no reflection of a phase. Made again when tpeaks or a
  // phase's reflection array changed since it was made.
  struct ColumnMap {
    std::vector<int32_t> columns;  // 4 per reflection, the phases one after the other
    std::vector<int32_t> rest;     // columns outside the reflections
    std::vector<double*> tpeaks;   // what it was made from
    std::vector<ReflectionRecord*> reflections;
  };

  // Where the time goes
  CycleStats stats;
  bool timing = false;  // whether the workers' busy times are measured (timecycle)
  std::vector<WorkerClock> workerclocks;

  // The line passes; kept between evaluations so that an evaluation
  // allocates nothing.
  std::vector<WorkerSlot> workerslots;
  std::vector<LineRange> lineranges;
  std::vector<const PhaseRecord*> linephases;  // whose lines the evaluation computed, in order
  Stepped stepped;
  ColumnMap columnmap;
};

// The refinement's cycle work, made at the first call (main thread).
CycleWork& cyclework(Refinement& refinement);

}  // namespace crystal
