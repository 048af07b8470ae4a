/*
 * Minimises half the sum of squared residuals by damped Gauss-Newton steps. Each pass rebuilds J'J
 * and J'r at the accepted point p, multiplies the diagonal by 1 + lambda and solves a bounded step
 * x with rg. It then tries p - h x, backtracking in h until the decrease is large enough. After an
 * accepted step, lambda is reset from how far the quadratic model missed. Trial points are written
 * through par, so p alone holds the accepted point, and par is set back to p before every row call
 * and at the end.
 */
#include "numeric/qmin.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/fatal.hpp"
#include "core/velmora.hpp"
#include "numeric/dreieck.hpp"
#include "numeric/lsq.hpp"
#include "numeric/rg.hpp"

namespace numeric {
using namespace core;

void qmin(float** par, const uint8_t* nonneg, int n, int m, QminResiduals res, QminRow row,
          void* context, int* iterations, float* ermod, bool verbose, float gammamult) {
  if (n < 1) {
    *iterations = 0;
    return;
  }
  if (verbose) {
    std::printf("\n");
    rule();
    std::printf("\nM=%4d  N=%3d  IT=%5d  ERMOD=%10f", m, n, *iterations,
                static_cast<double>(*ermod));
  }
  // A negative threshold (or NaN) is taken as 0: the step search then still
  // ends when the step has shrunk to nothing.
  const double threshold = std::fmax(static_cast<double>(*ermod), 0.0);
  // The refused-point shrink multiplies h by gammamult, so it must lie strictly between 0 and 1.
  if (gammamult >= 1 || gammamult <= 0) internal_error("gammamult", "obj/qmin", 78);

  float* p = kcalloc<float>(static_cast<size_t>(n));
  float* r = kcalloc<float>(static_cast<size_t>(m > 0 ? m : 0));
  bool refused = false;
  // Every parameter is checked before refusing, so each one out of range is reported.
  for (int k = 0; k < n; ++k) {
    p[k] = *par[k];
    if (nonneg[k] && p[k] < 0) {
      std::printf("*** qmin: %d. parameter out of range\n", k + 1);
      refused = true;
    }
  }
  if (!res(context, r)) {
    std::printf("*** qmin: start point out of range\n");
    refused = true;
  }

  if (refused) {
    *iterations = 0;
  } else {
    double F = sum_of_squares(r, m);
    if (verbose) std::printf("\n%5d  %13.6E ", 0, F);
    double S = F / 2;
    // With no iteration allowed or no residual, only the start value 2S is reported, with
    // iterations 1.
    if (*iterations < 1 || m < 1) {
      *ermod = static_cast<float>(2 * S);
      *iterations = 1;
    } else {
      const size_t nn = static_cast<size_t>(n);
      float* A = kcalloc<float>(nn * (nn + 1) / 2);
      float* b = kcalloc<float>(nn);
      float* x = kcalloc<float>(nn);
      float* g = kcalloc<float>(nn);
      float* ub = kcalloc<float>(nn);
      double* bacc = kcalloc<double>(nn);
      double lambda = 0.01;
      int counter = 1;
      const double dn = n;

      auto at_accepted = [&] {
        for (int k = 0; k < n; ++k) *par[k] = p[k];
      };
      auto rowat = [&](float* gi, int i) { row(context, gi, i); };

      // counter starts at 1 and rises once per accepted step, so iterations comes back as 1 +
      // accepted steps.
      while (counter <= *iterations) {
        normal_equations(A, bacc, g, r, n, m, at_accepted, rowat);
        // g keeps the undamped diagonal, which add_damping and diagonal_curvature scale.
        for (int k = 0; k < n; ++k) {
          g[k] = A[diag(k)];
          A[diag(k)] = static_cast<float>(A[diag(k)] + A[diag(k)] * lambda);
          b[k] = static_cast<float>(bacc[k]);
        }

        bool finish = false;
        bool accepted = false;
        double h = 1, Snew = S, pred = 0;
        while (!finish && !accepted) {
          // The damped, bounded step.
          for (int k = 0; k < n; ++k) ub[k] = nonneg[k] ? p[k] : FLT_MAX;
          // With ub[k] = p[k] for a flagged parameter, x[k] <= p[k] keeps p[k] - h x[k] >= 0 for
          // any h in (0, 1].
          bool ok = rg(A, b, x, ub, n, nullptr, FLT_EPSILON * S / m, 0.15 * 2 * lambda);
          pred = sum_of_products(b, x, n);
          // A NaN prediction (non-finite derivatives) is no descent either.
          if (!ok || !(pred > 0)) {
            // Damping that cannot double without passing n ends the fit. From 0.01 with n = 3,
            // doubling reaches 2.56, and 5.12 > 3 finishes.
            if (2 * lambda > dn) {
              finish = true;
              break;
            }
            // Adding lambda times g lifts the diagonal from (1 + lambda) g to (1 + 2 lambda) g,
            // matching the doubled lambda.
            add_damping(A, g, n, lambda);
            lambda = 2 * lambda;
            continue;
          }
          // Backtracking line search along the step.
          h = 1;
          for (;;) {
            if (threshold * S >= h * pred) {
              finish = true;
              break;
            }
            for (int k = 0; k < n; ++k) *par[k] = static_cast<float>(p[k] - x[k] * h);
            if (!res(context, r)) {
              // Refused points shrink the step; once it cannot shrink any
              // more (the smallest subnormal), no point along it is admitted.
              const double shorter = h * gammamult;
              if (!(shorter < h)) {
                finish = true;
                break;
              }
              h = shorter;
              continue;
            }
            Snew = sum_of_squares(r, m) / 2;
            // Accepts when the actual decrease exceeds 30% of the decrease h * pred predicted at
            // fraction h.
            if (S - Snew > 0.3 * h * pred) {
              accepted = true;
              break;
            }
            // This is the minimum of the parabola with value S and slope -pred at 0 and value Snew
            // at h. It is floored at h/4, which also replaces a NaN or negative result.
            double hn = 0.5 * h * h * pred / ((Snew - S) + h * pred);
            if (!(hn >= h / 4)) hn = h / 4;
            if (verbose) std::printf(".");
            // Backtracking below 0.1 of the step is replaced by ten times the damping, capped at
            // n, and a new solve.
            if (lambda < dn && hn < 0.1) {
              if (threshold * S >= hn * pred) {
                finish = true;
                break;
              }
              double next = std::fmin(10 * lambda, dn);
              add_damping(A, g, n, next - lambda);
              lambda = next;
              break;  // a new step with the stronger damping
            }
            h = hn;
          }
        }
        if (finish) break;

        for (int k = 0; k < n; ++k) p[k] = static_cast<float>(p[k] - x[k] * h);
        if (verbose)
          std::printf("\n%5d  %13.6E  %10.3E %10.3E  %10.3f ", counter, 2 * Snew, 2 * pred, lambda,
                      h);
        // Damping from the misfit of the quadratic model along the step.
        double c = diagonal_curvature(x, g, n);
        double q = atma(x, A, n);
        double D = c * h * h / 2;
        double rho = (h * pred + (Snew - S) - h * h * q / 2) / D;
        double tol = 1.5 * threshold * (S + Snew) / D;
        // The new lambda is |rho + lambda| clamped to [0.2 lambda, 10 lambda], then to at most n.
        // For lambda = 0.1 and rho = -0.05, |0.05| lies within [0.02, 1], so lambda becomes 0.05.
        if (std::fabs(rho) > tol) {
          lambda = std::fmin(
              std::fmax(0.2 * lambda, std::fmin(10 * lambda, std::fabs(rho + lambda))), dn);
        } else if (tol > lambda) {
          lambda = lambda / 2;
        }
        ++counter;
        S = Snew;
      }
      *iterations = counter;
      *ermod = static_cast<float>(2 * S);
      std::free(A);
      std::free(b);
      std::free(x);
      std::free(g);
      std::free(ub);
      std::free(bacc);
    }
  }

  // par ends at the accepted point, or at the start values when the start was refused.
  for (int k = 0; k < n; ++k) *par[k] = p[k];
  if (verbose) {
    for (int i = 0; i < n; ++i) {
      if (i % 5 == 0) std::printf("\n");
      std::printf("%14.7E ", static_cast<double>(p[i]));
    }
    std::printf("\n");
    rule();
    std::printf("\n");
  }
  std::free(r);
  std::free(p);
}

}  // namespace numeric
