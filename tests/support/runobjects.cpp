#include "runobjects.hpp"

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

}  // namespace ktest
