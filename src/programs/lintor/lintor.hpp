// The instrument-profile program: measures the line shape that the
// diffractometer itself gives, from scans of a standard whose reflections are
// known from a peak-parameter file. The measured points are cut into one
// window per reflection; each window is fitted with a background and a sum of
// squared-Lorentzian profile components, grown one component at a time; the
// components of every reflection are written, by angle, into an
// instrument-profile file.
//
// Angles: a point's angle is sin theta; a reflection position is in
// reciprocal d (2 sin theta / lambda); component positions and widths are in
// radians of theta, a positive position lying on the low-angle side.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/velmora.hpp"
#include "model/lam.hpp"
#include "model/unt.hpp"

namespace lintor {

// One reflection of the standard with the measured points assigned to it.
struct Reflex {
  float intensity = 0;                      // intensity of the standard's peak record
  float position = 0;                       // 1/d
  float lorentz = 0;                        // own Lorentzian width of the standard's line, or 0
  float squared = 0;                        // own squared-Lorentzian width, or 0
  std::vector<float> sinx, intensitaet, w;  // its points, ascending sin theta
};

// ---------------------------------------------------------------------------
// Measured points

// Sorts the points by sin theta and merges coincident ones (sin theta within
// 1.1920929e-6 of a group's first point) into one point of the summed weight,
// with the weight-averaged sin theta and intensity. A group without weight
// keeps the plain means and weight 0.
void mergepoints(std::vector<float>& sinx, std::vector<float>& intensitaet, std::vector<float>& w);

// Gives each point to the nearest reflection (the first one on a tie) when it
// lies within the window of +- f radians of theta around it (half-width
// f 2 l0 cos theta in 1/d); other points are not used. The points are sorted.
void assignpoints(const std::vector<float>& sinx, const std::vector<float>& intensitaet,
                  const std::vector<float>& w, std::vector<Reflex>& liste, double l0, float f);

// ---------------------------------------------------------------------------
// Component search of one reflection

// The search grid of a reflection's components.
struct Grid {
  double W0 = 0;  // smallest width
  double dE = 0;  // position step
  double E0 = 0;  // first position
  int Np = 0;     // positions
  int Nq = 0;     // widths
  double q0 = 0;  // start width
  double position(int i) const { return E0 + i * dE; }
  // Squared width of width index j: W0^2 1.5^(2j). The bounds of the fit use
  // the same expression, so that a new component of the widest grid width
  // starts inside them.
  double qwidth(int j) const { return W0 * W0 * std::exp(2 * j * std::log(1.5)); }
};

// The component search of one reflection, and the problem its fits hand the
// minimiser. The run owns one, with its settings, and hands it each
// reflection in turn (take); the search leaves the reflection's components
// in it.
struct Search {
  // Settings of the run: the background coefficient count (RU) and the
  // relative smallest component width (EPSILON).
  int ru = 2;
  float epsilon = 0.02f;
  // The wavelength lines of the radiation and the radiation, whose
  // polarisation the model takes (not owned), set before a search.
  const model::Wavelengths* lines = nullptr;
  const core::Radiation* radiation = nullptr;

  // The reflection being fitted and its m points, ascending sin theta (not
  // owned: the reflection's own, or the caller's).
  const Reflex* reflex = nullptr;
  int m = 0;
  const float* sinx = nullptr;
  const float* intensitaet = nullptr;
  const float* w = nullptr;

  // The components (weight g, position e, squared width q) and the
  // background coefficients as fitted (tud) and as the background model
  // takes them (tu).
  std::vector<double> g, e, q;
  std::vector<double> tud;
  std::vector<float> tu;

  // The search grid of the reflection, and the derivative rows' sums per
  // component (only grows: ableitung runs for every point of every
  // iteration).
  Grid grid;
  std::vector<double> sums;

  // The background over the reflection's points, set up by suche (or by
  // whoever hands linie its points).
  model::Background background;

  // Takes reflection r with its own points as the one to fit.
  void take(const Reflex& r);

  // Weighted residuals of the current components and background at every
  // point into r[0..m-1]; always true. The background must be set up over
  // the points (unt1).
  bool linie(float* r);
  // Derivatives of residual p with respect to the background coefficients,
  // then g, e, q of each component, into row.
  void ableitung(float* row, int p);

  // The same for the minimiser.
  bool residuals(float* r) { return linie(r); }
  void row(float* d, int p) { ableitung(d, p); }
};

// Finds and fits the components of the search's reflection (sets up and
// releases the background itself). Leaves them in search.g, e, q, the final
// sum of squares in *Q and the background-only sum of squares in *Q0. A
// reflection with too few points or no curvature at its top ("q0_negative"),
// or a window too narrow for one grid position ("mtest_zero"), ends the run
// as an internal error (status 250).
void suche(Search& search, double* Q, double* Q0);

}  // namespace lintor
