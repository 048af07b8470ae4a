// The diagram file of the refinement, written again at every first
// derivative row (cycle.cpp), so that a plot of it shows how the refinement
// goes: a header line with the R values of the model, then a line per point
// with 2theta, the measured value, the model, the background and each
// phase's part of the model.
#pragma once

namespace crystal {

struct Refinement;

// A pass of derivative-mode rows this small runs on the calling thread: a
// hand-off to the pool costs more than it saves.
constexpr int kDdmSmallRows = 1024;

// Writes the diagram of the current model (y, u, yphasen) to diagramm. A
// file that cannot be written is message 302, once, and the run ends
// non-zero (outputfailed).
void writediagram(Refinement& refinement);

}  // namespace crystal
