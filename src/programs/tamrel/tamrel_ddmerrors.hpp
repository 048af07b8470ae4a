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
// row per measured point and is built in one pass over the data rows; T is
// banded, so this costs about one more normal matrix of the points.
#pragma once

#include <vector>

#include "scan/ddm.hpp"

namespace tamrel {

class DerivedRowErrors {
 public:
  // P parameters; the weights 1/sigma of the N measured points the rows
  // were made of (the derivative-mode state of the scan reader: ddmrange,
  // the rows' weights w, ddm_mmax, in place); M the packed matrix of P
  // parameters that (T'J)'(T'J) is added into.
  DerivedRowErrors(int P, const std::vector<float>& pointweights, double* M);

  // The weighted derivative row g (P values) of data row t; rows in
  // ascending order from 0, each once.
  void row(int t, const float* g);

  // After the last data row: the points still held added into M.
  void finish();

  // The sum of the rows' variances (the number of rows with a weight) and of
  // their squared covariances, tr(T T') and tr((T T')^2): the expected sum of
  // squares of the rows, and half its variance, before the fit takes its
  // share.
  double rowvariance() const { return variance_; }
  double rowcovariance2() const { return covariance2_; }

 private:
  void flushbelow(int point);
  void addpending();
  int P_;
  const std::vector<float>& pointweights_;
  double* M_;
  // (T'J) rows of the points first_ .. end_-1, in a ring of capacity_ rows.
  int capacity_;
  int first_ = 0;
  int end_ = 0;
  std::vector<double> U_;
  // Finished rows gathered to be added into M a block at a time.
  std::vector<double> pending_;
  int pendingrows_ = 0;
  // The latest data rows, for their covariances with the next: a ring of
  // rowcapacity_ rows, each its centre, half-width, weight and its
  // Savitzky-Golay weights as a polynomial in the offset u from the centre,
  // D(u) = c[0] + c[1] u + c[2] u^2.
  struct RowShape {
    int centre = 0, r = 0;
    double w = 0.0;
    double c[3] = {0.0, 0.0, 0.0};
  };
  int rowcapacity_;
  std::vector<RowShape> shapes_;
  int rowsseen_ = 0;
  scan::DdmWeights slopes_{0}, curvatures_{1};
  // sum of sigma_j^2 (j - centre)^k over the first i points of the current
  // row's window, k = 0 .. 4.
  std::vector<double> moments_[5];
  int momentcentre_ = -1, momentr_ = -1;  // the window they are of
  double variance_ = 0, covariance2_ = 0;
};

}  // namespace tamrel
