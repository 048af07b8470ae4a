// The objects one run of tamrel owns from its start to its end: the
// settings and values of its set-up, the progress lines, the values the further data sets start
// from, the register of the outputs, the goals the measuring-time plan judges and the final model.
// run() keeps one on its stack and hands it down by reference.
#pragma once

#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_final.hpp"
#include "tamrel_listfile.hpp"
#include "tamrel_stages.hpp"

namespace tamrel {

struct Run {
  RunState runstate;
  Progress progress;
  DataSetStart start;
  Outputs outputs;
  PlanTargets plantargets;
  FinalModel finalmodel;
};

}  // namespace tamrel
