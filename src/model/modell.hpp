// The line-profile model of free peaks over the measured pattern: the peak
// record with its allocation and sorting, the peak kernels, the per-point
// profile tables, the pattern model with its exact derivatives (ordinary and
// derivative mode) and the single-peak diagnostics.
//
// Coordinates: a measured point's angle is sin(theta); a peak position and
// every width are in reciprocal d, 1/d = 2 sin(theta) / lambda (nm^-1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/velmora.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"

namespace model {

class Profile;       // the instrument profile (gerneu.hpp)
struct Wavelengths;  // the wavelength lines (lam.hpp)

// ---------------------------------------------------------------------------
// Peak record

// Free peaks of three kinds plus the background coefficients.
//   kind 2: intensity I, position P
//   kind 3: I, P, own Lorentzian half width L
//   kind 4: I, P, L, square s of the own squared-Lorentzian width beta = sqrt(s)
// I is the integrated intensity over the position coordinate. Every array of
// a kind with count 0 is null; t and in arrays exist only once the
// diagnostics made them.
struct PeakSet {
  int32_t count2;
  int32_t count3;
  int32_t count4;
  int32_t ru;   // background coefficients
  float* bg;    // [ru]
  float* par2;  // [2 * count2]
  float* par3;  // [3 * count3]
  float* par4;  // [4 * count4]
  float* t2;    // re-estimated intensities [count2] or null
  float* t3;
  float* t4;
  uint8_t* in2;  // inside flags [count2] or null
  uint8_t* in3;
  uint8_t* in4;
  int32_t* ix2;  // column of each peak in the per-phase sums yphasen
  int32_t* ix3;
  int32_t* ix4;
};

// Builds *target afresh with the given counts (all values 0) and, when old is
// given, copies old into it: the first min(ru, old->ru) background
// coefficients (further ones repeat old's last), then per kind old's peaks in
// order, without the one peak (kind, index), with their ix entries, until the
// new count is full. The previous *target is freed after the copy, so old may
// be *target itself. Negative counts are taken as 0.
void peakalloc(const PeakSet* old, PeakSet** target, int kind, int index, int ru, int count2,
               int count3, int count4);
// Frees the record and every array; sets *set to null. A null record is fine.
void peakfree(PeakSet** set);
// Sorts the peaks of each kind by ascending position, moving the parameter
// block and the ix, t and in entries of each peak along.
void peaksort(PeakSet* set);

// Peak kernels: the summed model value of npeaks peaks of kind 2, 3 or 4
// (parameter blocks of 2, 3 or 4 floats) at one data point, from the point's
// four-value summary (S, mean Lorentzian width, effective squared-Lorentzian
// width, centroid) and its ncomp component rows (weight, Lorentzian width,
// squared-Lorentzian width, position). When yrow is given, each peak's value
// is also added to yrow[ix[k]].
float p2(const float* summary, const float* table, int ncomp, const float* peaks, int npeaks,
         const int32_t* ix, float* yrow);
float p3(const float* summary, const float* table, int ncomp, const float* peaks, int npeaks,
         const int32_t* ix, float* yrow);
float p4(const float* summary, const float* table, int ncomp, const float* peaks, int npeaks,
         const int32_t* ix, float* yrow);

// ---------------------------------------------------------------------------
// Measured pattern and its per-point tables

// The per-point profile tables of a pattern (hinit builds them, hfrei
// releases them) and what the model's passes derive from them and release
// with them.
struct Tables {
  int m_h = 0;             // tabulated points
  float** h = nullptr;     // h[i]: hdim[i] rows of (a, b1, b2, e)
  float* hrows = nullptr;  // the storage of all rows
  int* hdim = nullptr;
  float* h0 = nullptr;      // summary (S, mean b1, effective b2, centroid) per point
  float* polk = nullptr;    // polarisation factor per point, when the tables were built with it
  double* sdata = nullptr;  // position of strongest response per point
  int* sort = nullptr;      // points by ascending sdata
  // Changes at every hinit and hfrei (tablesetups).
  unsigned setups = 0;

  // The per-point summary as doubles in the layout of the lane kernels, one
  // array per quantity (each pointing into lanedata), with room for a whole
  // group of lanes past the last point.
  double* lanedata = nullptr;
  const double* lane_a = nullptr;    // S
  const double* lane_b1 = nullptr;   // mean b1
  const double* lane_b2 = nullptr;   // effective b2
  const double* lane_c = nullptr;    // centroid
  const double* lane_den = nullptr;  // 15 (mean b1 + effective b2)
  // The component rows of each group of four points (the group starting at
  // a multiple of four), row by row as four lanes each of a, b1, b2 and e;
  // lanes past the last point repeat it. A group whose points differ in
  // their number of rows has none (lanecount -1) and takes the one-value
  // code.
  double* lanerows = nullptr;
  size_t* laneoffset = nullptr;
  int* lanecount = nullptr;

  // Derivative mode: the model values of the points the windows take in,
  // evaluated beforehand on the pool; a window outside the points takes 0.
  float* ddmvalues = nullptr;
  int ddmvaluessize = 0;
  // Derivative mode rows: a window of 2M+1 unweighted point rows kept
  // between the calls of one pass (rows 0 .. m-1 in order from one thread),
  // as a ring, and their windowed sum.
  float* ablwindow = nullptr;
  double* ablsum = nullptr;
  int ablsize = 0;    // rows in the window (2M+1)
  int abllength = 0;  // entries per row
  int ablfirst = 0;   // ring position of window row 0
  int ablnext = 0;    // the row the pass expects next
};

// A measured pattern (filled by the programs from the scan reader) with its
// radiation and derivative-mode state, the model arrays over it, its
// per-point tables and its background. The arrays are malloc'ed and released
// by whoever fills them. Not copyable: it owns its tables and its background.
struct Pattern {
  int m = 0;                     // residual rows: points N, or 2(N - 4) in derivative mode
  float* sinx = nullptr;         // [N] sin(theta), ascending
  float* intensitaet = nullptr;  // [m] measured value of each row
  float* w = nullptr;            // [m] weight 1/sigma of each row
  float* y = nullptr;            // [N] model per point, or null
  float* u = nullptr;            // [N] background per point, or null
  float* yphasen = nullptr;      // [N * nphasen] per-point partial peak sums, or null
  int nphasen = 0;
  scan::Derivative ddm;       // derivative mode: the switch and korrddm's windows
  core::Radiation radiation;  // the radiation kind and polarisation of the measurement
  Tables tables;
  Background background;

  Pattern() = default;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
};

// ---------------------------------------------------------------------------
// Per-point profile tables

// Tabulates into pattern's tables, for every measured point of pattern, the
// instrument function of the profile at its angle folded with the wavelength lines, the summary,
// the polarisation factor of the radiation (when it has one) and the position of strongest
// response. Evaluates the instrument function at every point on the worker pool (gerbatch); call
// from the main thread.
void hinit(Pattern& pattern, Profile& profile, const Wavelengths& lines,
           const core::Radiation& radiation);
void hfrei(Pattern& pattern);
// A number that changes at every hinit and hfrei: what was worked out from
// the tables under one number holds while it is the same.
unsigned tablesetups(const Pattern& pattern);

// Read-only view of the tables hinit built (null pointers and 0 points
// after hfrei): point i has hdim[i] rows of four floats (weight, Lorentzian
// width, squared-Lorentzian width, position) at h[i], the summary at
// h0 + 4 i, its polarisation factor (when built with one) and its position
// of strongest response; sort lists the points by that position.
struct ProfileTables {
  int points;
  const float* const* h;
  const int* hdim;
  const float* h0;
  const float* polk;
  const double* sdata;
  const int* sort;
};
ProfileTables profiletables(const Pattern& pattern);

// ---------------------------------------------------------------------------
// Pattern model and derivatives

// r[0..m-1] = weighted residuals of set over pattern and the background
// background (set up over its points, read by the workers); fills the
// pattern's y, u and yphasen when present.
void modell(Pattern& pattern, float* r, const PeakSet* set, const Background& background);
// Polarisation-weighted peak sum at measured point i; fills row i of yphasen.
float modell0(Pattern& pattern, int i, const PeakSet* set);
// values[i] = modell0(i, set) for the points 0 .. points-1, to the bit, by
// the faster code of the model (four points side by side) on the worker
// pool; yphasen is left alone. Call from the main thread.
void modellpunkte(const Pattern& pattern, float* values, int points, const PeakSet* set);
// Derivative row of residual t: 2 count2 + 3 count3 + 4 count4 peak entries
// (per peak dI, dP, then dL, then ds), followed by set->ru background
// entries. Ordinary mode: rows may be computed on any thread. Derivative
// mode: rows must come in the order 0, 1, ..., m-1 from one thread; the
// background entries are 0 there, and the pattern's tables keep the window
// of point rows between the calls. The background entries are those of
// background.
void ableitung(Pattern& pattern, float* row, int t, const PeakSet* set,
               const Background& background);
// The rows t0 .. t0+n-1 of ableitung into rows + k * stride (k = 0 .. n-1):
// the same values, for a set that does not change meanwhile.
void ableitungen(Pattern& pattern, float* rows, size_t stride, int t0, int n, const PeakSet* set,
                 const Background& background);
// The unweighted peak entries of the derivative of modell0(i).
void ableitung0(const Pattern& pattern, float* row, int i, const PeakSet* set);
// The same entries as ableitung0, to the bit, by the faster code of the
// rows (four peaks side by side); any thread. In derivative mode these are
// the point rows that the rows of ableitung take through the weights of
// their window: a caller that wants only a few combinations of the columns
// combines the point rows first and windows the combinations.
void ableitungpunkt(const Pattern& pattern, float* row, int i, const PeakSet* set);
// The rows of ableitungpunkt of the points i0 .. i0+n-1 into rows + k *
// stride (k = 0 .. n-1): the same values, the set's peak values looked up
// once for them all.
void ableitungpunkte(const Pattern& pattern, float* rows, size_t stride, int i0, int n,
                     const PeakSet* set);

// ---------------------------------------------------------------------------
// Peak diagnostics

// True when at least nmin tabulated points respond most strongly within
// [P - hw, P + hw].
bool innen1(const Pattern& pattern, int nmin, double P, double hw);
// Sets the inside flags of every peak: more points above half the peak's
// maximum than the peak has parameters.
void innen(const Pattern& pattern, PeakSet* set);
// Least-squares re-estimate of every peak's intensity into the t arrays;
// returns 1 without work when dof < 2, else 0. The residuals it starts from
// are those over the background background.
int estimatet0(Pattern& pattern, PeakSet* set, int dof, const Background& background);
// Full width in 1/d of peak index of the given kind; with a profile (not
// null) the spread of its instrument function at the peak is added in
// quadrature, at the angle of the peak's position under the lines' mean
// wavelength. Main thread.
float hwb(Profile* profile, const Wavelengths& lines, int kind, int index, const PeakSet* set);

}  // namespace model
