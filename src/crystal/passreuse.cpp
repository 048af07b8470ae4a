// Passes taken again at the inputs of the pass before.
#include "crystal/passreuse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crystal/cycle_work.hpp"
#include "crystal/records.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"

namespace crystal {
using namespace model;
using namespace scan;

namespace {

// Appends n floats from p to the inputs; a null array or a count of zero or less adds nothing.
void addfloats(PassInputs& in, const float* p, int n) {
  if (p != nullptr && n > 0) in.floats.insert(in.floats.end(), p, p + n);
}

void addints(PassInputs& in, const int32_t* p, int n) {
  if (p != nullptr && n > 0) in.ints.insert(in.ints.end(), p, p + n);
}

// The peak parameters and the background of param.
void peakinputs(const Refinement& refinement, PassInputs& in) {
  // Each set adds its count times its width, e.g. count3 = 5 adds 15 floats from par3; the
  // background adds ru values.
  const PeakSet* set = refinement.param;
  addfloats(in, set->par2, 2 * set->count2);
  addfloats(in, set->par3, 3 * set->count3);
  addfloats(in, set->par4, 4 * set->count4);
  addfloats(in, set->bg, set->ru);
}

// The derivative mode needs both the flag and a window array; with ddmrange null the plain layout
// is used.
bool derivativemode(const Pattern& pattern) {
  return pattern.ddm.ifddm && pattern.ddm.ddmrange != nullptr;
}

using KeptModel = CycleWork::KeptModel;

// Copies n values, or empties the vector when the source is absent, so restore later skips that
// array.
void keep(std::vector<float>& to, const float* from, size_t n) {
  if (from != nullptr)
    to.assign(from, from + n);
  else
    to.clear();
}

// Writes back only when there is a destination and something was kept; the length is the kept
// length, not the destination's.
void restore(float* to, const std::vector<float>& from) {
  if (to != nullptr && !from.empty()) std::memcpy(to, from.data(), from.size() * sizeof(float));
}

}  // namespace

// Compares sizes first so that both memcmp lengths match, then the raw bytes: 0.0 and -0.0 count
// as different, and a NaN equals a NaN with the same bits.
bool PassInputs::operator==(const PassInputs& o) const {
  return ints.size() == o.ints.size() && floats.size() == o.floats.size() &&
         std::memcmp(ints.data(), o.ints.data(), ints.size() * sizeof(int32_t)) == 0 &&
         std::memcmp(floats.data(), o.floats.data(), floats.size() * sizeof(float)) == 0;
}

void rowinputs(const Refinement& refinement, PassInputs& in) {
  const Pattern& pattern = *refinement.pattern;
  const PeakSet* set = refinement.param;
  // The sizes lead the ints, so inputs whose arrays differ in length already differ here, before
  // the arrays are compared.
  in.ints.assign({pattern.m, refinement.rqmin, refinement.noequiv, refinement.kettenregeldim,
                  refinement.rpeaks, set->count2, set->count3, set->count4, set->ru,
                  static_cast<int32_t>(tablesetups(pattern)),
                  static_cast<int32_t>(untsetups(pattern.background))});
  in.floats.clear();
  peakinputs(refinement, in);
  // The chain-rule matrix counts only when all three are present: kettenregeldim floats and two
  // ints per equivalence.
  if (refinement.noequiv > 0 && refinement.kettenregel != nullptr &&
      refinement.matrixmultdim != nullptr) {
    addfloats(in, refinement.kettenregel, refinement.noequiv * refinement.kettenregeldim);
    addints(in, refinement.matrixmultdim, 2 * refinement.noequiv);
  }
  // The parameter indices from noequiv up to rqmin belong to the row layout too.
  for (int c = refinement.noequiv; c < refinement.rqmin; ++c)
    in.ints.push_back(refinement.qminparam[c].index);
  addfloats(in, pattern.w, pattern.m);
  // In the derivative mode the rows are windows over the points, each
  // centre with its half-width.
  const bool ddm = derivativemode(pattern);
  // The flag keeps a derivative pass and a plain pass with equal arrays apart.
  in.ints.push_back(ddm ? 1 : 0);
  // In the derivative mode, e.g. m = 1000 gives 504 angles and 500 half-widths.
  addfloats(in, pattern.sinx, ddm ? pattern.m / 2 + 4 : pattern.m);
  if (ddm) addints(in, pattern.ddm.ddmrange, pattern.m / 2);
}

bool patternmodel(Refinement& refinement, float* r, bool again) {
  CycleWork& cycle = cyclework(refinement);
  Pattern& pattern = *refinement.pattern;
  const PeakSet* set = refinement.param;
  const ProfileTables tables = profiletables(pattern);
  // In the derivative mode the rows are windows over the model at the
  // points, each centre with its half-width.
  const bool ddm = derivativemode(pattern);
  const int points = ddm ? pattern.m / 2 + 4 : pattern.m;
  // Which of y, u and yphasen exist is part of the inputs, so a kept model never serves a call
  // that keeps a different set of arrays.
  cycle.now.ints.assign({pattern.m, set->count2, set->count3, set->count4, set->ru, pattern.nphasen,
                         static_cast<int32_t>(tablesetups(pattern)),
                         static_cast<int32_t>(untsetups(pattern.background)), pattern.y != nullptr,
                         pattern.u != nullptr, pattern.yphasen != nullptr, tables.polk != nullptr,
                         ddm});
  addints(cycle.now, set->ix2, set->count2);
  addints(cycle.now, set->ix3, set->count3);
  addints(cycle.now, set->ix4, set->count4);
  if (ddm) {
    cycle.now.ints.push_back(tables.points);
    cycle.now.ints.push_back(pattern.ddm.ddm_mmax);
    addints(cycle.now, pattern.ddm.ddmrange, pattern.m / 2);
  }
  cycle.now.floats.clear();
  peakinputs(refinement, cycle.now);
  addfloats(cycle.now, pattern.sinx, points);
  addfloats(cycle.now, pattern.w, pattern.m);
  addfloats(cycle.now, pattern.intensitaet, pattern.m);
  addfloats(cycle.now, tables.polk, points);
  // One past the newer slot's use, so the slot touched now becomes the newer one.
  const uint64_t stamp = std::max(cycle.kept[0].used, cycle.kept[1].used) + 1;
  // A model computed anew takes the place of one kept at the same inputs,
  // else that of the older one.
  KeptModel* into = &cycle.kept[cycle.kept[1].used < cycle.kept[0].used ? 1 : 0];
  for (KeptModel& k : cycle.kept) {
    if (!k.valid || !(cycle.now == k.inputs)) continue;
    // Without again a matching slot is still chosen as the target, so the same inputs never sit in
    // both slots.
    if (again) {
      restore(r, k.r);
      restore(pattern.y, k.y);
      restore(pattern.u, k.u);
      restore(pattern.yphasen, k.phases);
      k.used = stamp;
      return true;
    }
    into = &k;
  }
  modell(*refinement.pattern, r, refinement.param, pattern.background);
  KeptModel& k = *into;
  // The swap leaves the slot's old inputs in cycle.now, which is overwritten at the next call.
  std::swap(k.inputs, cycle.now);
  const auto n = static_cast<size_t>(points);
  // r holds m values, while y and u hold one value per point and yphasen one per point and phase;
  // a negative nphasen keeps none.
  keep(k.r, r, static_cast<size_t>(pattern.m));
  keep(k.y, pattern.y, n);
  keep(k.u, pattern.u, n);
  keep(k.phases, pattern.yphasen,
       n * static_cast<size_t>(pattern.nphasen > 0 ? pattern.nphasen : 0));
  k.valid = true;
  k.used = stamp;
  // False tells the caller that the model was computed anew.
  return false;
}

}  // namespace crystal
