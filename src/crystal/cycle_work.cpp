// The refinement's cycle work: made at the cycle's first use, freed with the
// refinement.
#include "crystal/cycle_work.hpp"

#include "crystal/refinement.hpp"

namespace crystal {

void CycleWorkDelete::operator()(CycleWork* work) const { delete work; }

void makecyclework(Refinement& refinement) { refinement.cyclework.reset(new CycleWork()); }

}  // namespace crystal
