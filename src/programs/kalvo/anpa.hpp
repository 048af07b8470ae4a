// The profile fit loop of one scan index: least-squares fits of all peak and
// background parameters, removal of peaks that leave the fit range, grow too
// broad or lose their intensity, and the choice of the model by the
// model-change tests, accepted or refused by chi-square tests.
#pragma once

#include <string>

#include "check.hpp"
#include "core/velmora.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "scan/apx63.hpp"

namespace kalvo {

// The background curves of a fit (UNT, scaled by the last coefficient;
// UNTC, added as it is) and the number of coefficients the background basis
// is set up for over the current pattern.
struct Curves {
  std::string untscaled, untfixed;
  bool hasscaled = false, hasfixed = false;
  int untready = -1;  // coefficients set up, -1 none
  // The run's reading settings, which the curves are read with.
  const scan::Reading* reading = nullptr;
  // The run's wavelength lines and radiation (not owned), which the fit and
  // its tests model with; reading the curves settles the radiation again
  // from the radiation keys, as reading the scans does.
  const model::Wavelengths* lines = nullptr;
  core::Radiation* radiation = nullptr;
  // The index's measured pattern (not owned), which the fit and its tests
  // evaluate the model over.
  model::Pattern* pattern = nullptr;
  // The background set up with untready coefficients over the index's
  // points: the one every fit and test of the index evaluates.
  model::Background background;
};

// Reads the names of the background curves (UNT, UNTC) for untsetup, for
// the current pattern.
void untcurves(Curves& curves);
// The background basis over the pattern for ru coefficients, with the
// curves; set up again only when ru differs from the last call's.
void untsetup(Curves& curves, int ru);

// The fit of one scan index: the sin(theta) range of its points and its fit
// window, its background curves and its model-change tests.
struct IndexFit {
  double datamin = 0, datamax = 0;  // sin(theta) range of the points
  double fitmin = 0, fitmax = 0;    // sin(theta) fit window
  Curves curves;
  Tests tests;
};

// Fits and chooses the model of *set (replaced by the result) over the
// current pattern with the run's instrument profile, lines and radiation
// (fit.curves), as the fit of one scan index; *matrix (freed when not null)
// becomes the inverse normal matrix, p(p+1)/2 floats in parameter order; *q
// the final sum of squares.
void anpa(IndexFit& fit, model::Profile& profile, model::PeakSet** set, float** matrix, float* q);

// Parameters of a set, in the order 2-, 3-, 4-parameter peaks (each peak's
// block in turn), then the background coefficients.
int nparam(const model::PeakSet* set);
float paramvalue(const model::PeakSet* set, int j);

// Sets the diagonal element of every width of a 3-parameter peak that is
// exactly 0, and of every third or fourth parameter of a 4-parameter peak
// that is exactly 0, to a huge value, so that a parameter without influence
// gets a variance near 0 instead of a singular matrix (packed, order p).
void markwidthless(const model::PeakSet* set, float* A);

// Index of element (i, j), j <= i, of a packed triangle.
inline long tri(long i) { return i * (i + 1) / 2; }

}  // namespace kalvo
