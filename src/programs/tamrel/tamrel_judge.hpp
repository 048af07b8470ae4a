// What a finished fit says about itself, told in a warning where the run most
// likely did not do what was meant: a refined parameter the fit does not
// depend on, a fit that ends far above its counting statistics, a fit whose
// parameters never left their start. And the figure the first progress line
// of the refinement shows: the Rwp of the start model, with its scales and
// background fitted.
#pragma once

#include <vector>

#include "tamrel_objects.hpp"

namespace tamrel {

struct FinalModel;
struct RunState;

// A parameter the user gave a start value (global PARAM[k], PARAM= of a
// structure file): where its value lives, and that start value.
struct UserStart {
  const double* value;
  double start;
};

// The parameters the user gave, with their values before the refinement.
std::vector<UserStart> userstart(crystal::Refinement& refinement);

// The Rwp (per cent) of the start model of stage 0, whose scales and
// background coefficients all start at 0: the structures as they start, each
// phase's scale and the background coefficients fitted to the measured
// points by linear least squares, none of them below 0. One evaluation of the
// model per phase; the model is left as it was evaluated last, so the
// minimiser evaluates its start again. Negative when there is nothing to
// fit (no measured point).
double startrwp(crystal::Refinement& refinement, model::Pattern& pattern);

// The warnings after the final model of the refined pattern: every refined
// parameter whose derivative is zero at every point (434), and then one
// warning on the fit as a whole: it ends with Rwp many times Rexp (435; not
// in the derivative mode), or else no parameter moved from its start (436;
// start as userstart gave it): none by more than a hundredth of its error,
// a parameter the fit does not depend on counting as unmoved.
void judgefit(crystal::Refinement& refinement, model::Pattern& pattern, const RunState& rs,
              const std::vector<UserStart>& start, const FinalModel& finalmodel);

// Rwp is beyond this many times Rexp: the fit is judged to end far above its
// counting statistics.
inline constexpr double kFarAboveStatistics = 5.0;

}  // namespace tamrel
