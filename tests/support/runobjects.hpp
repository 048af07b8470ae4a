// The objects a refinement works on, one of each for a test program, a
// benchmark or a fuzzer that fits through the model and crystal layers: the
// measured pattern, the instrument profile, the wavelength lines, the
// scattering tables and the refinement. The refinement points at the other
// four from the start. A test that builds a tamrel::Run uses the run's own
// objects instead (r.refinement, r.pattern, ...).
#pragma once

#include "crystal/afa.hpp"
#include "crystal/refinement.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"

namespace ktest {

extern model::Pattern thepattern;
extern model::Profile theprofile;
extern model::Wavelengths thelines;
extern crystal::ScatteringTables thescattering;
extern crystal::Refinement therefinement;

// Sets lines to the one wavelength lambda of weight 1, the line model of a
// test or a benchmark; lines holds no arrays before (freelam releases them).
void single_wavelength(model::Wavelengths& lines, double lambda);

}  // namespace ktest
