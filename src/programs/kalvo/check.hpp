// Model-change tests: for a fitted peak set, predict without refitting how
// much the sum of squares would change under each candidate change (a new
// peak from a grid of test peaks, a width more or less, a peak or a
// background coefficient less), judge each prediction by a chi-square test
// corrected for the number of candidates of its kind, and rank the
// significant ones.
#pragma once

#include "core/velmora.hpp"
#include "model/modell.hpp"

namespace kalvo {

struct Curves;

// A candidate change. kind: 'N' new peak, '+' one parameter more, '-' one
// less, 'D' delete a peak, 'U' one background coefficient less; '3' none.
struct Candidate {
  char kind;
  float position;  // reciprocal d
  float width;     // breadth of a new peak ('N'), else 0
  int type;        // parameter count of the peak concerned (of a new peak), 0 for 'U'
  int index;       // index of the peak within its kind
};

// Classes of test peaks: each a spacing and a breadth.
constexpr int kClasses = 15;

struct TestPeak;
struct RankEntry;
struct Failed;

// The model-change tests of the fit of one scan index: the grid of test
// peaks over its fit window (built once for the index), the ranking of the
// latest test (each test replaces it) and the memory of changes that
// failed. What it holds it frees.
struct Tests {
  TestPeak* testpeaks[kClasses] = {};  // the grid, class by class
  int testcount[kClasses] = {};
  double dsinx[kClasses] = {};  // spacing of a class, sin(theta)
  double b1[kClasses] = {};     // breadth of its test peaks, sin(theta)
  int nclasses = 0;
  double testpeakzahl = 0;         // test peaks of the grid: the candidates of kind 'N'
  RankEntry* rangliste = nullptr;  // ranked candidates, best first
  Failed* misserfolg = nullptr;    // changes that failed
  bool ende = false;               // the latest test found the fit in its end phase

  Tests() = default;
  Tests(const Tests&) = delete;
  Tests& operator=(const Tests&) = delete;
  ~Tests();
};

// Builds the grid of test peaks over the sin(theta) range [lo, hi] (the fit
// window) for the current pattern, with the background curves, the lines
// and the radiation of the fit.
void checkinit(Tests& tests, Curves& curves, double lo, double hi);
// Frees the grid and sets its spacings and breadths for the radiation.
void checkfree(Tests& tests, const core::Radiation& radiation);

// Ranks every significant candidate of the kinds named in kinds that the key
// TEST also allows. The background basis must be set up for set->ru
// coefficients.
void test(Tests& tests, Curves& curves, const model::PeakSet* set, const char* kinds);
// The best ranked candidate that has not failed before; kind '3' when none
// is left.
Candidate getfirstrang(Tests& tests);

// The significance test of a change of dof parameters whose sum of squares
// changes by x (in units of the variance); cand null counts as one
// candidate. *p, when given, receives the corrected probability.
bool chi2test(const Tests& tests, double x, int dof, const Candidate* cand,
              const model::PeakSet* set, double* p);

// The memory of failed changes.
void missset(Tests& tests, Candidate c);
void missclear(Tests& tests);

}  // namespace kalvo
