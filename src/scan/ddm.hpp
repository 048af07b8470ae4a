// Derivative mode (DDM): in place of the measured intensities the fit uses
// smoothed first and half second derivatives of the pattern at its interior
// points. The scan reader transforms the measured pattern; the pattern model
// differentiates its model with the same Savitzky-Golay weights. Both share
// the state below.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace scan {

// The weights ddmpolynome(j, kind, r) of both kinds for every window
// half-width r = 0 .. top(), j = -r .. r: made once (by the derivative
// transform, for the widths its windows can have) and then only read, by
// any number of threads at once. The weights of a width do not depend on the
// pattern, so a table only grows.
class DdmWeightTable {
 public:
  // The widths up to top (at most DdmWeights::kTabulated) at hand; those
  // already made are kept as they are. The widths are worked out on the
  // worker pool, each by one worker, the same bits on any thread count.
  void make(int top);
  // The widest width held; -1 for none.
  int top() const { return top_; }
  // Weight of offset j at index j (-r .. r) of the result; r <= top().
  const double* of(int kind, int r) const {
    return (kind == 0 ? slopes_ : curvatures_).get() + static_cast<std::size_t>(r) * (r + 1);
  }

 private:
  int top_ = -1;
  // Width r from index r * r, offset 0 at index r * (r + 1). Not zeroed
  // when made: each worker writes (and first touches) its own widths.
  std::unique_ptr<double[]> slopes_, curvatures_;
};

// The derivative-mode state of a pattern: the switch, and what korrddm
// leaves for the pattern model.
struct Derivative {
  Derivative() = default;
  Derivative(const Derivative&) = delete;
  Derivative& operator=(const Derivative&) = delete;

  // Derivative mode on; set by the refinement program before getval.
  bool ifddm = false;
  // Window half-width r_c of each centre c (N - 4 entries for N measured
  // points), written by korrddm; malloc'd, replaced by the next korrddm.
  int* ddmrange = nullptr;
  // The measured intensities from before the transform (N entries);
  // malloc'd, replaced by the next korrddm.
  float* ddmoriintensitaet = nullptr;
  // The largest window half-width (at least 2).
  int ddm_mmax = 2;
  // The weights of the windows, made by korrddm for every width a window
  // of the pattern can have, up to DdmWeights::kTabulated.
  DdmWeightTable weights;
};

// Savitzky-Golay weight of offset j (-r <= j <= r) in a window of half-width
// r: kind 0 the least-squares slope, kind 1 the least-squares quadratic
// coefficient (half the second derivative), both per step of the point index.
// Any other kind is an internal error.
double ddmpolynome(int j, int kind, int r);

// The weights ddmpolynome(j, kind, r), j = -r .. r, of one kind: worked out
// once per window half-width up to kTabulated and kept, wider windows when
// their width changes, so that a pass over the rows does not divide per
// weight. The storage grows only; one per thread. Given a shared table
// (use), the widths it holds are taken from there and not worked out again.
class DdmWeights {
 public:
  static constexpr int kTabulated = 256;
  explicit DdmWeights(int kind) : kind_(kind) {}
  // Take the widths the table holds from it from now on (the table must
  // outlive the calls of of; the next use replaces it).
  void use(const DdmWeightTable& table) { shared_ = &table; }
  // Weight of offset j at index j (-r .. r) of the result.
  const double* of(int r) {
    if (shared_ != nullptr && r <= shared_->top()) return shared_->of(kind_, r);
    if (r <= kTabulated) {
      if (r >= tabulated_) tabulate(r);
      return table_.data() + static_cast<std::size_t>(r) * (r + 1);
    }
    if (r != wide_) widen(r);
    return wide_weights_.data() + r;
  }

 private:
  void tabulate(int r);
  void widen(int r);
  int kind_;
  const DdmWeightTable* shared_ = nullptr;
  int tabulated_ = 0;  // half-widths 0 .. tabulated_-1 in table_, from index r * r
  std::vector<double> table_;
  int wide_ = -1;
  std::vector<double> wide_weights_;
};

}  // namespace scan
