#include "runobjects.hpp"

#include <cstdlib>

namespace ktest {

model::Pattern thepattern;
model::Profile theprofile;
model::Wavelengths thelines;
crystal::ScatteringTables thescattering;
crystal::Refinement therefinement;

namespace {

// Points the refinement at the objects above when the program starts (they
// are defined before it in this file, so they are initialised first).
const bool bound = [] {
  therefinement.pattern = &thepattern;
  therefinement.profile = &theprofile;
  therefinement.lines = &thelines;
  therefinement.scattering = &thescattering;
  return true;
}();

}  // namespace

void single_wavelength(model::Wavelengths& lines, double lambda) {
  lines.ilam = 1;
  lines.ij = static_cast<double*>(std::calloc(1, sizeof(double)));
  lines.lj = static_cast<double*>(std::calloc(1, sizeof(double)));
  lines.dj = static_cast<double*>(std::calloc(1, sizeof(double)));
  lines.ij[0] = 1.0;
  lines.lj[0] = 1.0 / lambda;
  lines.l0 = lines.lj[0];
}

}  // namespace ktest
