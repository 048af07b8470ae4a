// The refinement's phase work: made at its first use, freed with the
// refinement.
#include "crystal/phase_work.hpp"

#include <memory>

namespace crystal {

PhaseWork& phasework(Refinement& refinement) {
  if (!refinement.phasework) refinement.phasework = std::make_shared<PhaseWork>();
  return *refinement.phasework;
}

}  // namespace crystal
