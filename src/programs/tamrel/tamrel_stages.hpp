// The refinement stages: the isotropic model (stage 0), the texture (stage
// 1), the anisotropic tensors and temperature factors (stage 2) and a final
// polish of the whole model with a tight convergence factor (stage 3, only
// with measured points). Each stage collects its refined parameters with
// their bounds, checks the start, and runs the least-squares minimiser on the
// model evaluation cycle. Before stages 1 and 2 a significance analysis of
// the previous fit lowers the texture order and switches off anisotropy and
// anisotropic temperature factors the data cannot carry.
#pragma once

#include <cstddef>
#include <functional>

#include "crystal/records.hpp"
#include "numeric/qmin8.hpp"
#include "tamrel_objects.hpp"

namespace tamrel {

struct DataSetStart;
struct Outputs;
struct PlanTargets;
struct FinalModel;
struct Run;
struct RunState;

// Cumulative number of texture coefficients that a Laue class (0..10)
// admits up to the texture orders 0, 2, 4, 6, 8, 10.
extern const int zaehligkeit[11][6];

// The texture order a phase keeps after the significance test: kind its
// texture kind (TEXTURE_*), laue its Laue class, q the significance of its
// mean weight, N the estimated number of free parameters its data carry.
// Each order 2..10 is tested in turn against its LIMITn when given, else
// against the coefficient count of the Laue class; every reduction prints
// warning 51. Returns the new kind; the phase itself is not changed.
int textureorder(const crystal::PhaseRecord* phase, int kind, int laue, double q, double N);

// start plus the sum of the squares of the n residuals r, each square formed
// in single precision and added in the residuals' order.
double sumsquares(const float* r, int n, double start);

// What is shown the derivative rows of the data rows first .. first+count-1
// (P values each, stride apart), the chunks in order.
using DataRows = std::function<void(int first, int count, const double* rows, size_t stride)>;

// Adds the derivative rows of the n residuals r of the current model to the
// packed normal matrix N of P parameters, and the rows beyond the m measured
// points also to R when it is given, on the worker pool: each element is
// summed over the rows in order, the same on any number of threads. Returns
// the number of rows that carry information: every measured point, every
// further row with a residual or a derivative. datarows (when given) is
// shown the data rows (i < m) with their derivative rows, in chunks in order
// of at most chunk rows (0: as many as 16 MB hold).
long normalrows(crystal::Refinement& refinement, model::Pattern& pattern, const float* r, int n,
                int P, double* N, double* R, const DataRows& datarows = {}, int chunk = 0);

// What the progress lines of a fit need: its stage, and the sum of the
// squared weighted intensities of the measured points, the denominator of
// Rwp. The run keeps one for the stages and the further data sets.
struct Progress {
  int stage = 0;
  int dataset = 0;  // a further data set from 1, or 0 for the stages
  double sumwI2 = 0;
  int headed = -1;       // the parameter count of the heading printed, -1 before it
  double startrwp = -1;  // the start model's Rwp with its scales and background fitted, or -1
  const model::Pattern* pattern = nullptr;    // the measured points sumwI2 was taken over
  crystal::Refinement* refinement = nullptr;  // what the minimiser's goal evaluates
};

// The minimiser's goal and derivative rows with the progress lines as their
// context: the model cycle of progress.refinement.
bool progressgoal(void* progress, int* count, float** residuals);
void progressrows(void* progress, float* row, int i);

// The stage loop of the refinement: stages 0, 1, 2, and 3 with measured
// points, its progress lines told through progress. Leaves qminparam,
// rqmin, noequiv and the derivative buffers of the last stage in place and
// adds the minimiser's iterations to the run's total.
void stages(crystal::Refinement& refinement, model::Pattern& pattern,
            const model::Wavelengths& lines, RunState& rs, Progress& progress);

// The progress lines of the fit of a further data set (from 1): one line per
// point the minimiser stands on, with the data set, the iteration and the Rwp
// of its measured points (message 372). Returns the callback for qmin8, to
// be given &progress as the minimiser's context.
numeric::Qmin8Progress datasetprogress(model::Pattern& pattern, Progress& progress, int dataset);

// Frees the derivative buffers of the last stage and its records' copy for
// the minimiser.
void freestages(crystal::Refinement& refinement);

// The refinement of the measured pattern and the outputs of data set 0 that
// follow from it: the stage loop, the final model with its error estimates,
// the list file, the instruction files, the refined and simplified
// structure files, the structure-factor files, the coordinate files and the
// peak-parameter file, registered in r.outputs. Keeps in r.start the
// values the further data sets start from, in r.finalmodel the final model,
// and in r.plantargets the goals the measuring-time plan judges.
void refine(Run& r);

// The outputs of one data set in their order: the list file, the
// instruction files, the refined and simplified structure files, the
// structure-factor files, the coordinate files and the peak-parameter file,
// each registered in outputs.
void writeoutputs(Run& r, int dataset);

// Frees what the refinement kept: records, derivative buffers, goal rows.
void freerefinement(crystal::Refinement& refinement);

}  // namespace tamrel
