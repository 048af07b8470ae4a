// The errors of a refinement in the derivative mode: the covariance of its
// correlated rows carried into the parameters' covariance.
#include "tamrel_ddmerrors.hpp"

#include <algorithm>
#include <cstddef>

#include "model/modell.hpp"
#include "numeric/ddreieck.hpp"
#include "scan/ddm.hpp"

namespace tamrel {

using namespace model;
using namespace numeric;
using namespace scan;

namespace {

// Finished point rows added into the matrix at a time.
constexpr int kBlock = 8;

}  // namespace

DerivedRowErrors::DerivedRowErrors(int P, const std::vector<float>& pointweights, double* M)
    : P_(P),
      pointweights_(pointweights),
      M_(M),
      capacity_(2 * ddm_mmax + 2),
      U_(static_cast<size_t>(capacity_) * static_cast<size_t>(P > 0 ? P : 1), 0.0),
      pending_(static_cast<size_t>(kBlock) * static_cast<size_t>(P > 0 ? P : 1)),
      // A row's window reaches at most ddm_mmax points to either side of its
      // centre, two rows per centre: rows more than 4 ddm_mmax + 1 apart
      // share no point.
      rowcapacity_(4 * ddm_mmax + 2),
      shapes_(static_cast<size_t>(rowcapacity_)) {}

void DerivedRowErrors::addpending() {
  if (pendingrows_ > 0 && P_ > 0)
    dbaurows(pending_.data(), pendingrows_, static_cast<size_t>(P_), M_, P_);
  pendingrows_ = 0;
}

// Adds the rows of the points below point into M: no later data row's
// window reaches them (a window's first point never moves back).
void DerivedRowErrors::flushbelow(int point) {
  const auto P = static_cast<size_t>(P_);
  for (; first_ < point && first_ < end_; ++first_) {
    double* u = U_.data() + static_cast<size_t>(first_ % capacity_) * P;
    std::copy(u, u + P, pending_.data() + static_cast<size_t>(pendingrows_) * P);
    std::fill(u, u + P, 0.0);
    if (++pendingrows_ == kBlock) addpending();
  }
  if (first_ < point) first_ = end_ = point;
}

namespace {

// The Savitzky-Golay weights of a kind and half-width r as a polynomial in
// the offset u from the centre: D(u) = c[0] + c[1] u + c[2] u^2.
void weightpolynomial(int kind, int r, double c[3]) {
  const double rr = r, q = 4.0 * rr * (rr + 1.0) - 3.0;
  if (kind == 0) {
    c[0] = 0.0;
    c[1] = 3.0 / (rr * (rr + 1.0) * (2.0 * rr + 1.0));
    c[2] = 0.0;
  } else {
    c[0] = -15.0 / ((2.0 * rr + 1.0) * q);
    c[1] = 0.0;
    c[2] = 45.0 / (rr * (rr + 1.0) * (2.0 * rr + 1.0) * q);
  }
}

}  // namespace

void DerivedRowErrors::row(int t, const float* g) {
  const int c = t / 2, kind = t % 2, r = ddmrange[c];
  const int centre = c + 2, lo = centre - r, hi = centre + r;
  flushbelow(lo);
  end_ = std::max(end_, hi + 1);
  const double* D = kind == 0 ? slopes_.of(r) : curvatures_.of(r);
  const double wt = w[t];
  const auto P = static_cast<size_t>(P_);
  // The moments sum of sigma_j^2 (j - centre)^k, k = 0 .. 4, over the
  // window from its first point, for the row's covariances with the rows
  // before; and the row's share of every point's row of T'J.
  // The two rows of a centre share their window: its moments are worked
  // out once.
  if (centre != momentcentre_ || r != momentr_) {
    const auto width = static_cast<size_t>(hi - lo + 1);
    for (size_t k = 0; k < 5; ++k) moments_[k].assign(width + 1, 0.0);
    for (int j = lo; j <= hi; ++j) {
      const double pw = pointweights_[static_cast<size_t>(j)];
      const double v = pw > 0.0 ? 1.0 / (pw * pw) : 0.0;
      const auto i = static_cast<size_t>(j - lo);
      const double u = j - centre;
      double uk = 1.0;
      for (size_t k = 0; k < 5; ++k, uk *= u) moments_[k][i + 1] = moments_[k][i] + v * uk;
    }
    momentcentre_ = centre;
    momentr_ = r;
  }
  if (wt != 0.0) {
    for (int j = lo; j <= hi; ++j) {
      // A point without weight gives its rows no weight either.
      const double pw = pointweights_[static_cast<size_t>(j)];
      const double a = pw > 0.0 ? wt * D[j - centre] / pw : 0.0;
      if (a == 0.0) continue;
      double* row = U_.data() + static_cast<size_t>(j % capacity_) * P;
      for (size_t k = 0; k < P; ++k) row[k] += a * g[k];
    }
  }
  const int slot = t % rowcapacity_;
  RowShape& own = shapes_[static_cast<size_t>(slot)];
  own.centre = centre;
  own.r = r;
  own.w = wt;
  weightpolynomial(kind, r, own.c);
  const double* a = own.c;
  // The covariance of this row with row s (itself included): w_t w_s times
  // the sum over the shared points of sigma_j^2 D_t D_s, a polynomial of
  // degree 4 in u = j - centre.
  auto covariance = [&](const RowShape& s) {
    const int from = std::max(lo, s.centre - s.r), to = std::min(hi, s.centre + s.r);
    if (from > to || s.w == 0.0 || wt == 0.0) return 0.0;
    const double* b = s.c;
    const double d = centre - s.centre;  // D_s at u + d
    const double b0 = b[0] + b[1] * d + b[2] * d * d, b1 = b[1] + 2.0 * b[2] * d, b2 = b[2];
    const double e[5] = {a[0] * b0, a[0] * b1 + a[1] * b0, a[0] * b2 + a[1] * b1 + a[2] * b0,
                         a[1] * b2 + a[2] * b1, a[2] * b2};
    const auto f = static_cast<size_t>(from - lo), l = static_cast<size_t>(to - lo + 1);
    double sum = 0.0;
    for (size_t k = 0; k < 5; ++k) sum += e[k] * (moments_[k][l] - moments_[k][f]);
    return wt * s.w * sum;
  };
  const double self = covariance(own);
  double shared = 0;
  const int earlier = std::min(rowsseen_, rowcapacity_ - 1);
  for (int dt = 1; dt <= earlier; ++dt) {
    const RowShape& s = shapes_[static_cast<size_t>((t - dt) % rowcapacity_)];
    // The centres go down with the rows: none further back reaches this
    // window.
    if (s.centre + ddm_mmax < lo) break;
    const double cov = covariance(s);
    shared += cov * cov;
  }
  ++rowsseen_;
  variance_ += self;
  covariance2_ += self * self + 2 * shared;
}

void DerivedRowErrors::finish() {
  flushbelow(end_);
  addpending();
}

}  // namespace tamrel
