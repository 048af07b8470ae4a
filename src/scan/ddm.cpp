// Derivative-mode state and the Savitzky-Golay weights of its rows.
#include "scan/ddm.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/fatal.hpp"
#include "core/nspawn.hpp"

namespace scan {
using namespace core;

double ddmpolynome(int j, int kind, int r) {
  const double rr = r;
  const double jj = j;
  switch (kind) {
    case 0:
      return 3.0 * jj / (rr * (rr + 1.0) * (2.0 * rr + 1.0));
    case 1: {
      const double q = 4.0 * rr * (rr + 1.0) - 3.0;
      return 45.0 * jj * jj / (rr * (rr + 1.0) * (2.0 * rr + 1.0) * q) -
             15.0 / ((2.0 * rr + 1.0) * q);
    }
    default:
      internal_error("wrong k2", "obj/modell", 793);
  }
}

namespace {

// The weights of the widths from .. from + counter - 1 of a table, one
// width an item, the widest first.
struct TableTask {
  std::atomic<int64_t> counter;
  int from;
  double* slopes;
  double* curvatures;
};

void tablefkt(uint64_t arg) {
  auto* task = reinterpret_cast<TableTask*>(arg);
  for (int64_t item; (item = nexttask(task->counter)) >= 0;) {
    const int r = task->from + static_cast<int>(item);
    double* s = task->slopes + static_cast<std::size_t>(r) * (r + 1);
    double* c = task->curvatures + static_cast<std::size_t>(r) * (r + 1);
    if (r == 0) {
      s[0] = c[0] = 0.0;
      continue;
    }
    // ddmpolynome's terms in its order, those of the width alone taken out
    // of the loop: the same bits. The slope weight is odd in j and the
    // curvature weight even, both exactly (a sign is exact, and j and -j
    // give the same square), so each is worked out for j >= 0 alone.
    const double rr = r;
    const double slopeden = rr * (rr + 1.0) * (2.0 * rr + 1.0);
    const double q = 4.0 * rr * (rr + 1.0) - 3.0;
    const double curvden = rr * (rr + 1.0) * (2.0 * rr + 1.0) * q;
    const double curvconst = 15.0 / ((2.0 * rr + 1.0) * q);
    s[0] = 0.0;
    c[0] = -curvconst;
    for (int j = 1; j <= r; ++j) {
      const double jj = j;
      s[j] = 3.0 * jj / slopeden;
      c[j] = 45.0 * jj * jj / curvden - curvconst;
    }
    for (int j = 1; j <= r; ++j) {
      s[-j] = -s[j];
      c[-j] = c[j];
    }
  }
}

}  // namespace

void DdmWeightTable::make(int top) {
  top = std::min(top, DdmWeights::kTabulated);
  if (top <= top_) return;
  const auto size = static_cast<std::size_t>(top + 1) * (top + 1);
  std::unique_ptr<double[]> slopes(new double[size]), curvatures(new double[size]);
  const auto kept = static_cast<std::size_t>(top_ + 1) * (top_ + 1);
  if (kept > 0) {
    std::memcpy(slopes.get(), slopes_.get(), kept * sizeof(double));
    std::memcpy(curvatures.get(), curvatures_.get(), kept * sizeof(double));
  }
  TableTask task;
  task.counter.store(top - top_);
  task.from = top_ + 1;
  task.slopes = slopes.get();
  task.curvatures = curvatures.get();
  nshare(tablefkt, reinterpret_cast<uint64_t>(&task));
  nwait();
  slopes_ = std::move(slopes);
  curvatures_ = std::move(curvatures);
  top_ = top;
}

void DdmWeights::tabulate(int r) {
  table_.resize(static_cast<std::size_t>(r + 1) * (r + 1));
  for (int k = tabulated_; k <= r; ++k) {
    double* at = table_.data() + static_cast<std::size_t>(k) * (k + 1);
    // Half-width 0 has no weights of its own but 0 at offset 0.
    for (int j = -k; j <= k; ++j) at[j] = k > 0 ? ddmpolynome(j, kind_, k) : 0.0;
  }
  tabulated_ = r + 1;
}

void DdmWeights::widen(int r) {
  if (wide_weights_.size() < static_cast<std::size_t>(2 * r + 1))
    wide_weights_.resize(static_cast<std::size_t>(2 * r + 1));
  for (int j = -r; j <= r; ++j)
    wide_weights_[static_cast<std::size_t>(j + r)] = ddmpolynome(j, kind_, r);
  wide_ = r;
}

}  // namespace scan
