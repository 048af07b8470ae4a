// What a finished fit says about itself, and the Rwp of the start model.
#include "tamrel_judge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/message.hpp"
#include "crystal/cycle.hpp"
#include "crystal/records.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_final.hpp"

namespace tamrel {

using namespace core;
using namespace model;
using namespace crystal;
using namespace scan;

namespace {

// Calls fn for every parameter the user gave a start value: the global
// PARAM[k], then each phase's PARAM= items and each atom's, in file order.
template <class F>
void eachuserparameter(crystal::Refinement& refinement, F&& fn) {
  auto each = [&](ParamRecord* params, int count) {
    for (int i = 0; i < count; ++i) {
      ParamRecord& p = params[i];
      if (p.name != nullptr && p.skip == 0 && p.goal == nullptr) fn(p);
    }
  };
  each(refinement.paramglobal, refinement.globalgoals + refinement.globalparams);
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    each(ph->params, ph->nparams);
    for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next) each(at->params, at->nparams);
  }
}

// The residuals of the measured points of the model as it stands (m of
// them), or empty when the model cannot be evaluated there.
std::vector<double> residuals(crystal::Refinement& refinement, model::Pattern& pattern) {
  float* r = nullptr;
  int n = 0;
  std::vector<double> out;
  if (totalmodell(&refinement, &n, &r) && n >= pattern.m) out.assign(r, r + pattern.m);
  std::free(r);
  return out;
}

// Minimises |r0 + D c|^2 over c >= 0 (D the columns cols, each of m
// values) and returns the minimum. The normal equations are small (a scale
// per phase and the background coefficients): solved coordinate by
// coordinate, each step the exact minimum along its coordinate within the
// bound, until no coordinate moves.
double nonnegativefit(const std::vector<double>& r0, const std::vector<std::vector<double>>& cols) {
  const size_t k = cols.size();
  std::vector<double> G(k * k, 0.0), g(k, 0.0), c(k, 0.0);
  double S = 0;
  for (double x : r0) S += x * x;
  for (size_t a = 0; a < k; ++a) {
    for (size_t i = 0; i < r0.size(); ++i) g[a] += cols[a][i] * r0[i];
    for (size_t b = 0; b <= a; ++b) {
      double s = 0;
      for (size_t i = 0; i < r0.size(); ++i) s += cols[a][i] * cols[b][i];
      G[a * k + b] = G[b * k + a] = s;
    }
  }
  for (int sweep = 0; sweep < 10000; ++sweep) {
    double moved = 0, size = 0;
    for (size_t a = 0; a < k; ++a) {
      if (!(G[a * k + a] > 0)) continue;
      double grad = g[a];
      for (size_t b = 0; b < k; ++b) grad += G[a * k + b] * c[b];
      const double next = std::fmax(0.0, c[a] - grad / G[a * k + a]);
      moved = std::fmax(moved, std::fabs(next - c[a]) * std::sqrt(G[a * k + a]));
      size = std::fmax(size, std::fabs(next) * std::sqrt(G[a * k + a]));
      c[a] = next;
    }
    if (!(moved > 1e-12 * size)) break;
  }
  // S + 2 g'c + c'Gc.
  for (size_t a = 0; a < k; ++a) {
    double Gc = 0;
    for (size_t b = 0; b < k; ++b) Gc += G[a * k + b] * c[b];
    S += c[a] * (2 * g[a] + Gc);
  }
  return std::fmax(S, 0.0);
}

// The sum of the squared weighted intensities of the measured points.
double weightedintensities(model::Pattern& pattern) {
  double sum = 0;
  for (int i = 0; i < pattern.m; ++i) {
    const double wi = static_cast<double>(pattern.w[i]) * pattern.intensitaet[i];
    sum += wi * wi;
  }
  return sum;
}

// The name of a refined record for a message: "B1 (phase 1)",
// "x (phase 1, atom 2)".
std::string recordname(const numeric::QminParam& q) {
  std::string name = q.name != nullptr ? q.name : "";
  const auto* ph = static_cast<const PhaseRecord*>(q.owner);
  const auto* at = static_cast<const AtomRecord*>(q.sub);
  if (ph != nullptr && at != nullptr)
    name += " (phase " + std::to_string(ph->number) + ", atom " + std::to_string(at->number) + ")";
  else if (ph != nullptr)
    name += " (phase " + std::to_string(ph->number) + ")";
  return name;
}

}  // namespace

std::vector<UserStart> userstart(crystal::Refinement& refinement) {
  std::vector<UserStart> values;
  eachuserparameter(refinement, [&](const ParamRecord& p) {
    values.push_back({&p.value, p.value});
  });
  return values;
}

double startrwp(crystal::Refinement& refinement, model::Pattern& pattern) {
  const double sumwI2 = weightedintensities(pattern);
  if (pattern.m == 0 || !(sumwI2 > 0)) return -1;
  const std::vector<double> r0 = residuals(refinement, pattern);
  if (r0.empty()) return -1;
  // A column per phase: its pattern at scale 1, the other phases at 0.
  std::vector<std::vector<double>> cols;
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    if (ph->texture == TEXTURE_NONE || ph->GEWICHT != 0.0) continue;
    ph->GEWICHT = 1.0;
    std::vector<double> r1 = residuals(refinement, pattern);
    ph->GEWICHT = 0.0;
    if (r1.empty()) continue;
    for (int i = 0; i < pattern.m; ++i) r1[static_cast<size_t>(i)] -= r0[static_cast<size_t>(i)];
    cols.push_back(std::move(r1));
  }
  // A column per background coefficient: the weighted basis function, as
  // the model's own derivative rows have it (the residual is w (y - I)).
  const int ru =
      refinement.param != nullptr && pattern.ddm.ddmrange == nullptr ? refinement.param->ru : 0;
  if (ru > 0) {
    std::vector<float> d(static_cast<size_t>(ru));
    const size_t first = cols.size();
    cols.resize(first + static_cast<size_t>(ru),
                std::vector<double>(static_cast<size_t>(pattern.m)));
    for (int i = 0; i < pattern.m; ++i) {
      std::fill(d.begin(), d.end(), 0.0f);
      untapoint(pattern.background, refinement.param->bg, d.data(), i, pattern.sinx[i]);
      for (int k = 0; k < ru; ++k)
        cols[first + static_cast<size_t>(k)][static_cast<size_t>(i)] =
            static_cast<double>(pattern.w[i]) * d[static_cast<size_t>(k)];
    }
  }
  return 100.0 * std::sqrt(nonnegativefit(r0, cols) / sumwI2);
}

void judgefit(crystal::Refinement& refinement, model::Pattern& pattern, const RunState& rs,
              const std::vector<UserStart>& start, const FinalModel& finalmodel) {
  if (pattern.m == 0) return;
  const FinalModel& fm = finalmodel;
  // Parameters the fit does not depend on: the list shows them as UNDEF.
  // The intensities of single reflections and the background coefficients
  // are no parameters of the user's.
  if (!fm.marks.empty())
    for (int k = 0; k < refinement.rqmin; ++k) {
      const numeric::QminParam& q = refinement.qminparam[k];
      if (fm.marks[static_cast<size_t>(k)] != MARK_INSENSITIVE || q.name == nullptr) continue;
      const std::string name = q.name;
      if (name == "peakintensity" || name == "background") continue;
      message<434>(recordname(q).c_str());
    }
  if (!(fm.sumwI2 > 0)) return;
  // A fit far above its counting statistics: the figures of the list file.
  // Not in the derivative mode: there both are figures of the smoothed
  // derivatives, whose model errors the differences amplify.
  const double Rwp = 100.0 * std::sqrt(fm.sumr2 / fm.sumwI2);
  if (pattern.ddm.ddmrange == nullptr && pattern.m > refinement.rqmin) {
    const double Rexp = 100.0 * std::sqrt((pattern.m - refinement.rqmin) / fm.sumwI2);
    if (Rexp > 0 && Rwp > kFarAboveStatistics * Rexp) {
      message<435>(Rwp, Rwp / Rexp, Rexp);
      std::fflush(stdout);
      return;
    }
  }
  // A fit that never left its start: no parameter the user started moved
  // by more than a hundredth of its error (the scales and the background,
  // which start at 0, always move). A parameter the fit does not depend on
  // has no error, and its moves mean nothing; one at a bound has error 0
  // and moved when it left its start. A run asked for no iteration
  // (ITMAX=0) is left alone.
  if (start.empty() || rs.itmax == 0) return;
  for (const UserStart& u : start) {
    const double moved = std::fabs(*u.value - u.start);
    if (moved == 0) continue;
    int k = 0;
    while (k < refinement.rqmin && refinement.qminparam[k].value != u.value) ++k;
    if (k == refinement.rqmin || fm.marks.empty()) return;
    const uint8_t mark = fm.marks[static_cast<size_t>(k)];
    if (mark == MARK_INSENSITIVE) continue;
    if (mark == MARK_ATBOUND || !fm.covariance || !(moved <= 0.01 * fm.sigma(k))) return;
  }
  message<436>(static_cast<int>(start.size()), Rwp);
  std::fflush(stdout);
}

}  // namespace tamrel
