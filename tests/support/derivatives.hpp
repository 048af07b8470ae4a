// The derivative rows of a least-squares problem against central
// differences of its residuals, through the interface the minimisers call:
// target.residuals(r) (qmin, qmin7) or target.goal(&m, &r) (qmin8) for the
// residuals, and target.row(g, i) for the derivatives of residual i at the
// values the parameters hold.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

namespace ktest {

// How one parameter's column of derivatives agrees with the differences.
struct ColumnAgreement {
  double largest = 0;  // the largest |derivative| of the column
  double worst = 0;    // the largest |derivative - difference|
  int row = -1;        // the residual where it is
};

// The first m residuals of the target at the values the parameters hold.
template <class Target>
std::vector<float> residuals_of(Target& target, int m) {
  std::vector<float> out(static_cast<size_t>(m));
  if constexpr (requires(Target & t, float* r) { t.residuals(r); }) {
    target.residuals(out.data());
  } else {
    int count = 0;
    float* r = nullptr;
    target.goal(&count, &r);
    for (int i = 0; i < m && i < count; ++i) out[static_cast<size_t>(i)] = r[i];
    std::free(r);
  }
  return out;
}

// For each parameter k (the value *values[k], of type float or double,
// moved by +- steps[k]): the first m derivative rows at the values held,
// against the central differences of the residuals. The values are put
// back as they were.
template <class Target, class T>
std::vector<ColumnAgreement> check_derivatives(Target& target, const std::vector<T*>& values,
                                               const std::vector<double>& steps, int m) {
  const size_t n = values.size();
  std::vector<std::vector<float>> rows(static_cast<size_t>(m), std::vector<float>(n + 1));
  for (int i = 0; i < m; ++i) target.row(rows[static_cast<size_t>(i)].data(), i);
  std::vector<ColumnAgreement> out(n);
  for (size_t k = 0; k < n; ++k) {
    const T keep = *values[k];
    *values[k] = static_cast<T>(keep + steps[k]);
    const double up_step = static_cast<double>(*values[k]) - keep;
    const std::vector<float> up = residuals_of(target, m);
    *values[k] = static_cast<T>(keep - steps[k]);
    const double down_step = keep - static_cast<double>(*values[k]);
    const std::vector<float> down = residuals_of(target, m);
    *values[k] = keep;
    ColumnAgreement& a = out[k];
    for (int i = 0; i < m; ++i) {
      const size_t ii = static_cast<size_t>(i);
      const double d = rows[ii][k];
      const double fd = (static_cast<double>(up[ii]) - down[ii]) / (up_step + down_step);
      a.largest = std::fmax(a.largest, std::fabs(d));
      const double off = std::fabs(d - fd);
      if (!(off <= a.worst)) {
        a.worst = off;
        a.row = i;
      }
    }
  }
  return out;
}

}  // namespace ktest
