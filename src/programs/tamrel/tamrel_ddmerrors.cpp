// The errors of a refinement in the derivative mode: the covariance of its
// correlated rows carried into the parameters' covariance.
#include "tamrel_ddmerrors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "model/modell.hpp"
#include "numeric/ddreieck.hpp"
#include "scan/ddm.hpp"
#include "tamrel_pool.hpp"

namespace tamrel {

using namespace model;
using namespace numeric;
using namespace scan;

namespace {

// Points of T'J and data rows of the variance sums worked out per item of
// the pool.
constexpr int kPointGroup = 32;
constexpr int kRowGroup = 64;
// Rows whose shapes are worked out per item of the pool.
constexpr int kShapeGroup = 512;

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

DerivedRowErrors::DerivedRowErrors(const model::Pattern& pattern, int P,
                                   const std::vector<float>& pointweights, double* M)
    : pattern_(pattern),
      P_(P),
      pointweights_(pointweights),
      M_(M),
      scratch_(static_cast<size_t>(poolslots())) {
  // The weights from the pattern's table, made once for all workers by the
  // transform (a pattern whose table does not hold its widths has them
  // worked out per worker here), and the scratch space, before the passes,
  // so that they allocate nothing (but for windows wider than the tables
  // hold).
  const int mmax = pattern_.ddm.ddm_mmax;
  const int tabulated = std::min(mmax, DdmWeights::kTabulated);
  for (Scratch& s : scratch_) {
    s.slopes.use(pattern_.ddm.weights);
    s.curvatures.use(pattern_.ddm.weights);
    s.slopes.of(tabulated);
    s.curvatures.of(tabulated);
    s.moments.assign(5 * (2 * static_cast<size_t>(mmax) + 2), 0.0);
  }
  // Each point's variance; the powers 0 .. 4 of the offsets from a centre
  // (whole numbers, exact).
  variances_.resize(pointweights_.size());
  for (size_t j = 0; j < pointweights_.size(); ++j) {
    const double pw = pointweights_[j];
    variances_[j] = pw > 0.0 ? 1.0 / (pw * pw) : 0.0;
  }
  powers_.resize(5 * (2 * static_cast<size_t>(mmax) + 1));
  for (int u = -mmax; u <= mmax; ++u) {
    double* at = powers_.data() + 5 * static_cast<size_t>(u + mmax);
    double uk = 1.0;
    for (size_t k = 0; k < 5; ++k, uk *= u) at[k] = uk;
  }
  // The shapes of all data rows (two per centre, the centres all points
  // but two at either end), worked out on the pool; then the last point
  // each row or one before it takes in.
  const int rows = std::max(2 * (static_cast<int>(pointweights_.size()) - 4), 0);
  shapes_.resize(static_cast<size_t>(rows));
  eachitem((rows + kShapeGroup - 1) / kShapeGroup, [&](int64_t item, int) {
    const int t0 = static_cast<int>(item) * kShapeGroup, t1 = std::min(rows, t0 + kShapeGroup);
    for (int t = t0; t < t1; ++t) shapes_[static_cast<size_t>(t)] = shapeof(t);
  });
  int ends = 0;
  for (RowShape& q : shapes_) q.ends = ends = std::max(ends, q.centre + q.r);
}

DerivedRowErrors::RowShape DerivedRowErrors::shapeof(int t) const {
  RowShape s;
  const int c = t / 2;
  s.centre = c + 2;
  s.r = pattern_.ddm.ddmrange[c];
  s.w = pattern_.w[t];
  weightpolynomial(t % 2, s.r, s.c);
  return s;
}

// Adds the rows of the points below point into M, in the points' order: no
// later data row's window reaches them (a window's first point never moves
// back).
void DerivedRowErrors::flushbelow(int point) {
  const auto P = static_cast<size_t>(P_ > 0 ? P_ : 1);
  const int done = std::min(point, base_ + held_) - base_;
  if (done > 0 && P_ > 0)
    eachitem(P_, [&](int64_t item, int) {
      const int i = static_cast<int>(item);
      dbaurows(U_.data(), done, P, M_, i, i + 1);
    });
  if (point >= base_ + held_) {
    std::fill(U_.begin(), U_.begin() + static_cast<std::ptrdiff_t>(held_ * P), 0.0);
    held_ = 0;
    base_ = std::max(base_, point);
    return;
  }
  if (done <= 0) return;
  const auto from = static_cast<std::ptrdiff_t>(static_cast<size_t>(done) * P);
  const auto to = static_cast<std::ptrdiff_t>(static_cast<size_t>(held_) * P);
  std::copy(U_.begin() + from, U_.begin() + to, U_.begin());
  std::fill(U_.begin() + (to - from), U_.begin() + to, 0.0);
  held_ -= done;
  base_ = point;
}

// The share of the data rows first .. last in the rows of T'J of the points
// j0 .. j1-1: each point's row sums its data rows in their order (the
// centres in turn, each with its slope row before its curvature row).
void DerivedRowErrors::pointrows(int j0, int j1, int first, int last, const double* g,
                                 size_t stride, Scratch& s) {
  const auto P = static_cast<size_t>(P_);
  // The pattern's tables once, out of the loops (the sums below store
  // through pointers the compiler cannot tell apart from them).
  const int* const ddmrange = pattern_.ddm.ddmrange;
  const float* const w = pattern_.w;
  // The centres whose windows may hold one of the points.
  const int from = std::max(first / 2, j0 - 2 - pattern_.ddm.ddm_mmax);
  const int to = std::min(last / 2, j1 + pattern_.ddm.ddm_mmax - 3);
  for (int c = from; c <= to; ++c) {
    const int r = ddmrange[c], centre = c + 2;
    const int lo = std::max(j0, centre - r), hi = std::min(j1 - 1, centre + r);
    if (lo > hi) continue;
    for (int kind = 0; kind < 2; ++kind) {
      const int t = 2 * c + kind;
      if (t < first || t > last) continue;
      const double wt = w[t];
      if (wt == 0.0) continue;
      const double* D = kind == 0 ? s.slopes.of(r) : s.curvatures.of(r);
      const double* gt = g + static_cast<size_t>(t - first) * stride;
      for (int j = lo; j <= hi; ++j) {
        // A point without weight gives its rows no weight either.
        const double pw = pointweights_[static_cast<size_t>(j)];
        const double a = pw > 0.0 ? wt * D[j - centre] / pw : 0.0;
        if (a == 0.0) continue;
        double* u = U_.data() + static_cast<size_t>(j - base_) * P;
        // Two parameters at a time, each its own sum as one at a time.
        size_t k = 0;
        for (; k + 1 < P; k += 2) {
          u[k] += a * gt[k];
          u[k + 1] += a * gt[k + 1];
        }
        if (k < P) u[k] += a * gt[k];
      }
    }
  }
}

namespace {

// The covariance of two rows of the same kinds as own and q, from the sums
// m[k] of sigma_j^2 u^k over the points they share (u = j - own centre), d
// the own centre less q's: w_own w_q times the sum over those points of
// sigma_j^2 D_own(u) D_q(u + d), a polynomial of degree 4 in u. A slope's
// weights are odd in u (c[0] = c[2] = 0), a curvature's even (c[1] = 0):
// only the terms that are not zero by kind are formed, each as the full
// polynomial product forms it, so that the value is the same to the bit.
double kindcovariance(const double* a, int ownkind, double wown, const double* b, int qkind,
                      double wq, double d, const double* m) {
  double sum;
  if (qkind == 0) {
    const double b0 = b[1] * d, b1 = b[1];
    if (ownkind == 0)
      sum = (a[1] * b0) * m[1] + (a[1] * b1) * m[2];
    else
      sum = (a[0] * b0) * m[0] + (a[0] * b1) * m[1] + (a[2] * b0) * m[2] + (a[2] * b1) * m[3];
  } else {
    const double b0 = b[0] + b[2] * d * d, b1 = 2.0 * b[2] * d, b2 = b[2];
    if (ownkind == 0)
      sum = (a[1] * b0) * m[1] + (a[1] * b1) * m[2] + (a[1] * b2) * m[3];
    else
      sum = (a[0] * b0) * m[0] + (a[0] * b1) * m[1] + (a[0] * b2 + a[2] * b0) * m[2] +
            (a[2] * b1) * m[3] + (a[2] * b2) * m[4];
  }
  return wown * wq * sum;
}

}  // namespace

// The variance of each data row t0 .. t1-1 and the sum of its squared
// covariances with the rows before it, into self_ and shared_ (from first).
// The two rows of a centre share their window, so the rows are taken a
// centre at a time against the centres before them: the points two windows
// share and their moments are found once for up to four pairs of rows. Each
// row's squared covariances are added in the rows' order from it backwards,
// the pairs that share no point (adding nothing) left out.
void DerivedRowErrors::rowsums(int t0, int t1, int first, Scratch& s) {
  auto shape = [&](int t) -> const RowShape& { return shapes_[static_cast<size_t>(t)]; };
  const int mmax = pattern_.ddm.ddm_mmax;
  for (int c = t0 / 2; 2 * c < t1; ++c) {
    const bool hasslope = 2 * c >= t0, hascurvature = 2 * c + 1 < t1;
    const RowShape& any = shape(hasslope ? 2 * c : 2 * c + 1);
    const int centre = any.centre, r = any.r, lo = centre - r, hi = centre + r;
    // The moments sum of sigma_j^2 (j - centre)^k, k = 0 .. 4, over the
    // window from its first point.
    double* mo = s.moments.data();
    for (size_t k = 0; k < 5; ++k) mo[k] = 0.0;
    for (int j = lo; j <= hi; ++j) {
      const double v = variances_[static_cast<size_t>(j)];
      double* at = mo + 5 * static_cast<size_t>(j - lo + 1);
      const double* before = at - 5;
      const double* uk = powers_.data() + 5 * static_cast<size_t>(j - centre + mmax);
      for (size_t k = 0; k < 5; ++k) at[k] = before[k] + v * uk[k];
    }
    // The covariance of an own row with row q over their shared points.
    auto covariance = [&](const RowShape& own, const RowShape& q) {
      const int from = std::max(lo, q.centre - q.r), to = std::min(hi, q.centre + q.r);
      if (from > to || q.w == 0.0 || own.w == 0.0) return 0.0;
      const double* a = own.c;
      const double* b = q.c;
      const double d = centre - q.centre;  // D_q at u + d
      const double b0 = b[0] + b[1] * d + b[2] * d * d, b1 = b[1] + 2.0 * b[2] * d, b2 = b[2];
      const double e[5] = {a[0] * b0, a[0] * b1 + a[1] * b0, a[0] * b2 + a[1] * b1 + a[2] * b0,
                           a[1] * b2 + a[2] * b1, a[2] * b2};
      const double* mf = s.moments.data() + 5 * static_cast<size_t>(from - lo);
      const double* ml = s.moments.data() + 5 * static_cast<size_t>(to - lo + 1);
      double sum = 0.0;
      for (size_t k = 0; k < 5; ++k) sum += e[k] * (ml[k] - mf[k]);
      return own.w * q.w * sum;
    };
    double sharedslope = 0, sharedcurvature = 0;
    const RowShape* slope = hasslope ? &shape(2 * c) : nullptr;
    const RowShape* curvature = hascurvature ? &shape(2 * c + 1) : nullptr;
    const bool slopeweighs = slope != nullptr && slope->w != 0.0;
    const bool curvatureweighs = curvature != nullptr && curvature->w != 0.0;
    if (slope != nullptr) self_[static_cast<size_t>(2 * c - first)] = covariance(*slope, *slope);
    if (curvature != nullptr) {
      self_[static_cast<size_t>(2 * c + 1 - first)] = covariance(*curvature, *curvature);
      // The curvature row with the slope row of its own centre first.
      const double cov = covariance(*curvature, shape(2 * c));
      sharedcurvature += cov * cov;
    }
    // The centres before, each with its curvature row before its slope row
    // (the rows' order backwards); none from where no window before reaches
    // this one.
    for (int e = c - 1; e >= 0; --e) {
      const RowShape& qc = shape(2 * e + 1);
      if (qc.ends < lo) break;
      const int from = std::max(lo, qc.centre - qc.r), to = std::min(hi, qc.centre + qc.r);
      if (from > to) continue;
      const double* mf = s.moments.data() + 5 * static_cast<size_t>(from - lo);
      const double* ml = s.moments.data() + 5 * static_cast<size_t>(to - lo + 1);
      const double m[5] = {ml[0] - mf[0], ml[1] - mf[1], ml[2] - mf[2], ml[3] - mf[3],
                           ml[4] - mf[4]};
      const double d = centre - qc.centre;
      if (qc.w != 0.0) {
        if (slopeweighs) {
          const double cov = kindcovariance(slope->c, 0, slope->w, qc.c, 1, qc.w, d, m);
          sharedslope += cov * cov;
        }
        if (curvatureweighs) {
          const double cov = kindcovariance(curvature->c, 1, curvature->w, qc.c, 1, qc.w, d, m);
          sharedcurvature += cov * cov;
        }
      }
      const RowShape& qs = shape(2 * e);
      if (qs.w == 0.0) continue;
      if (slopeweighs) {
        const double cov = kindcovariance(slope->c, 0, slope->w, qs.c, 0, qs.w, d, m);
        sharedslope += cov * cov;
      }
      if (curvatureweighs) {
        const double cov = kindcovariance(curvature->c, 1, curvature->w, qs.c, 0, qs.w, d, m);
        sharedcurvature += cov * cov;
      }
    }
    if (slope != nullptr) shared_[static_cast<size_t>(2 * c - first)] = sharedslope;
    if (curvature != nullptr) shared_[static_cast<size_t>(2 * c + 1 - first)] = sharedcurvature;
  }
}

void DerivedRowErrors::rows(int first, int count, const double* g, size_t stride) {
  if (count <= 0) return;
  const int last = first + count - 1;
  // The points the rows' windows take in; those below the first row's
  // window are finished.
  const int lo = first / 2 + 2 - pattern_.ddm.ddmrange[first / 2];
  int hi = lo;
  for (int c = first / 2; c <= last / 2; ++c) hi = std::max(hi, c + 2 + pattern_.ddm.ddmrange[c]);
  flushbelow(lo);
  const auto P = static_cast<size_t>(P_ > 0 ? P_ : 1);
  const int need = hi + 1 - base_;
  if (need > held_) {
    if (U_.size() < static_cast<size_t>(need) * P) U_.resize(static_cast<size_t>(need) * P, 0.0);
    held_ = need;
  }
  self_.resize(static_cast<size_t>(count));
  shared_.resize(static_cast<size_t>(count));
  const int pointgroups = P_ > 0 ? (hi - lo + kPointGroup) / kPointGroup : 0;
  const int rowgroups = (count + kRowGroup - 1) / kRowGroup;
  eachitem(pointgroups + rowgroups, [&](int64_t item, int slot) {
    Scratch& s = scratch_[static_cast<size_t>(slot)];
    const int k = static_cast<int>(item);
    if (k < pointgroups) {
      const int j0 = lo + k * kPointGroup;
      pointrows(j0, std::min(hi + 1, j0 + kPointGroup), first, last, g, stride, s);
    } else {
      const int t0 = first + (k - pointgroups) * kRowGroup;
      rowsums(t0, std::min(last + 1, t0 + kRowGroup), first, s);
    }
  });
  // The sums over the rows, row by row in order.
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    variance_ += self_[i];
    covariance2_ += self_[i] * self_[i] + 2 * shared_[i];
  }
}

void DerivedRowErrors::finish() { flushbelow(base_ + held_); }

}  // namespace tamrel
