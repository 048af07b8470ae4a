// The objects one run of tamrel owns from its start to its end: the
// settings and values of its set-up, the progress lines, the values the further data sets start
// from, the register of the outputs, the goals the measuring-time plan judges, the final model,
// and the refinement with the pattern, profile, lines and scattering tables it is fitted against.
// run() keeps one on the heap (it is large) and hands it down by reference.
#pragma once

#include "crystal/afa.hpp"
#include "crystal/refinement.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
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
  // What the run fits against, and the refinement, which the constructor points at them.
  model::Pattern pattern;
  model::Profile profile;
  model::Wavelengths lines;
  crystal::ScatteringTables scattering;
  crystal::Refinement refinement;

  Run();
  // The refinement points into the run: it stays where it was made.
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
};

}  // namespace tamrel
