// The errors of a refinement in the derivative mode. Its rows are smoothed
// derivatives of the measured pattern: row t is the sum over its window of
// D_t(j) I_j, with the Savitzky-Golay weights D_t of its kind and half-width
// and the intensities I_j of the measured points j. Neighbouring rows share
// their points, so the weighted rows w_t (row t) are not independent: their
// covariance is T T' with T[t, j] = w_t D_t(j) sigma_j (sigma_j = 1/w_j of
// the measured point), not the unit matrix that least squares takes them
// for. The covariance of the refined parameters is then the sandwich
//   C M C,  C = (J'J + R)^-1 (the regularised inverse of the fit's normal
//   matrix),  M = (T'J)'(T'J) + R,
// J the weighted derivative rows of the data, R the normal matrix of the
// penalty and restraint rows (independent, of unit variance). T'J has one
// row per measured point and is built from the data rows as they come; T is
// banded, so this costs about one more normal matrix of the points.
//
// The work runs on the worker pool: each point's row of T'J sums its data
// rows in their order, each element of M its points in their order, and the
// sums over the rows are taken row by row in order, so that every result is
// the same to the bit on any number of threads.
#pragma once

#include <cstddef>
#include <vector>

#include "scan/ddm.hpp"
#include "tamrel_objects.hpp"

namespace tamrel {

class DerivedRowErrors {
 public:
  // The pattern whose derivative-mode rows these are (the scan reader's
  // state: ddmrange, the rows' weights w, ddm_mmax, in place); P parameters;
  // the weights 1/sigma of the N measured points the rows were made of; M the
  // packed matrix of P parameters that (T'J)'(T'J) is added into.
  DerivedRowErrors(const model::Pattern& pattern, int P, const std::vector<float>& pointweights,
                   double* M);

  // The weighted derivative rows g of the data rows first .. first+count-1
  // (P values each, stride apart); the rows in ascending order from 0 over
  // the calls, each once.
  void rows(int first, int count, const double* g, size_t stride);

  // After the last data row: the points still held added into M.
  void finish();

  // The sum of the rows' variances (the number of rows with a weight) and of
  // their squared covariances, tr(T T') and tr((T T')^2): the expected sum of
  // squares of the rows, and half its variance, before the fit takes its
  // share.
  double rowvariance() const { return variance_; }
  double rowcovariance2() const { return covariance2_; }

 private:
  // A data row's window: its centre, half-width, weight and its
  // Savitzky-Golay weights as a polynomial in the offset u from the centre,
  // D(u) = c[0] + c[1] u + c[2] u^2; and the last point that it or any
  // row before it takes in.
  struct RowShape {
    int centre = 0, r = 0;
    double w = 0.0;
    double c[3] = {0.0, 0.0, 0.0};
    int ends = 0;
  };
  // Scratch space of one worker.
  struct Scratch {
    // The weights of the windows: those the pattern's shared table holds
    // from there, wider ones worked out here.
    scan::DdmWeights slopes{0}, curvatures{1};
    // sum of sigma_j^2 (j - centre)^k over the first i points of a row's
    // window, k = 0 .. 4, at 5 i + k.
    std::vector<double> moments;
  };
  RowShape shapeof(int t) const;
  void pointrows(int j0, int j1, int first, int last, const double* g, size_t stride, Scratch& s);
  void rowsums(int t0, int t1, int first, Scratch& s);
  void flushbelow(int point);

  const model::Pattern& pattern_;
  int P_;
  const std::vector<float>& pointweights_;
  double* M_;
  // (T'J) rows of the points base_ .. base_ + held_ - 1, P values each: the
  // points below base_ are in M.
  int base_ = 0;
  int held_ = 0;
  std::vector<double> U_;
  // The shapes of the data rows, with their ends; each measured point's
  // variance sigma_j^2; the powers u^k, k = 0 .. 4, of the offsets u =
  // -ddm_mmax .. ddm_mmax from a centre, at 5 (u + ddm_mmax) + k.
  std::vector<RowShape> shapes_;
  std::vector<double> variances_, powers_;
  std::vector<Scratch> scratch_;
  // Each row's variance and the sum of its squared covariances with the
  // rows before it, of the rows at hand.
  std::vector<double> self_, shared_;
  double variance_ = 0, covariance2_ = 0;
};

}  // namespace tamrel
