// Passes of the refinement's inner loop asked for again at the inputs of the
// pass before take that pass's results: the refinement asks for the model
// and the data rows at the converged point at the end of one stage, again at
// the start of the next and once more for the final figures; a model is also
// taken again from the pass before the last (the accepted point, after a
// trial the minimiser rejected). The inputs are
// compared to the bit, so a pass taken again gives the bits a computed one
// would.
#pragma once

#include <cstdint>
#include <vector>

namespace crystal {

struct Refinement;

// The inputs of a pass, to the bit.
struct PassInputs {
  std::vector<int32_t> ints;  // sizes, set-ups, columns
  std::vector<float> floats;  // peak parameters, background, the values of the points
  bool operator==(const PassInputs& o) const;
};

// The inputs of a pass of data rows: the peak set, the chain rule and the
// layout of a row, the weights and angles of the points (in the derivative
// mode with the windows' half-widths), and the set-ups of the profile tables
// and of the background.
void rowinputs(const Refinement& refinement, PassInputs& in);

// The weighted residuals of the model of param at the points into r (m
// values), and the model, the background and the per-phase sums of every
// point where they are kept (y, u, yphasen). With again set, a pass at the
// inputs of one of the last two passes that computed the model takes that
// pass's values instead of computing them: the peak set, the angles of the points, the weights and
// measured values of the rows, the polarisation factors, the set-ups of the profile tables and of
// the background, which of the per-point values are kept, and in the derivative mode the windows'
// half-widths. Returns whether it did.
bool patternmodel(Refinement& refinement, float* r, bool again);

}  // namespace crystal
