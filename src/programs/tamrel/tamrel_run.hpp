// The objects one run of tamrel owns from its start to its end: the
// settings and values of its set-up, the progress lines, the values the further data sets start
// from, the register of the outputs, the goals the measuring-time plan judges, the final model,
// and the refinement with the pattern, profile, lines and scattering tables it is fitted against.
// run() keeps one on its stack and hands it down by reference.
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
  // What the run refines and fits against. For now they are bound to the library's single
  // instances; they become owned members once those instances leave the library.
  crystal::Refinement& refinement = crystal::therefinement;
  model::Pattern& pattern = model::thepattern;
  model::Profile& profile = model::theprofile;
  model::Wavelengths& lines = model::thelines;
  crystal::ScatteringTables& scattering = crystal::thescattering;
};

}  // namespace tamrel
