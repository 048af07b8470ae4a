// Passes taken again at the inputs of the pass before.
#include "crystal/passreuse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crystal/records.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"

namespace crystal {
using namespace model;
using namespace scan;

namespace {

void addfloats(PassInputs& in, const float* p, int n) {
  if (p != nullptr && n > 0) in.floats.insert(in.floats.end(), p, p + n);
}

void addints(PassInputs& in, const int32_t* p, int n) {
  if (p != nullptr && n > 0) in.ints.insert(in.ints.end(), p, p + n);
}

// The peak parameters and the background of param.
void peakinputs(PassInputs& in) {
  const PeakSet* set = therefinement.param;
  addfloats(in, set->par2, 2 * set->count2);
  addfloats(in, set->par3, 3 * set->count3);
  addfloats(in, set->par4, 4 * set->count4);
  addfloats(in, set->bg, set->ru);
}

bool derivativemode() { return thepattern.ddm.ifddm && thepattern.ddm.ddmrange != nullptr; }

// The models of the last two passes that computed them, with their inputs
// and when each was last computed or taken (the older one is replaced): a
// minimiser asks for the model at its accepted point again after a trial
// it rejected.
struct KeptModel {
  bool valid = false;
  uint64_t used = 0;
  PassInputs inputs;
  std::vector<float> r, y, u, phases;
};
KeptModel kept[2];
PassInputs now;

void keep(std::vector<float>& to, const float* from, size_t n) {
  if (from != nullptr)
    to.assign(from, from + n);
  else
    to.clear();
}

void restore(float* to, const std::vector<float>& from) {
  if (to != nullptr && !from.empty()) std::memcpy(to, from.data(), from.size() * sizeof(float));
}

}  // namespace

bool PassInputs::operator==(const PassInputs& o) const {
  return ints.size() == o.ints.size() && floats.size() == o.floats.size() &&
         std::memcmp(ints.data(), o.ints.data(), ints.size() * sizeof(int32_t)) == 0 &&
         std::memcmp(floats.data(), o.floats.data(), floats.size() * sizeof(float)) == 0;
}

void rowinputs(PassInputs& in) {
  const PeakSet* set = therefinement.param;
  in.ints.assign({thepattern.m, therefinement.rqmin, therefinement.noequiv,
                  therefinement.kettenregeldim, therefinement.rpeaks, set->count2, set->count3,
                  set->count4, set->ru, static_cast<int32_t>(tablesetups(model::thepattern)),
                  static_cast<int32_t>(untsetups(thepattern.background))});
  in.floats.clear();
  peakinputs(in);
  if (therefinement.noequiv > 0 && therefinement.kettenregel != nullptr &&
      therefinement.matrixmultdim != nullptr) {
    addfloats(in, therefinement.kettenregel, therefinement.noequiv * therefinement.kettenregeldim);
    addints(in, therefinement.matrixmultdim, 2 * therefinement.noequiv);
  }
  for (int c = therefinement.noequiv; c < therefinement.rqmin; ++c)
    in.ints.push_back(therefinement.qminparam[c].index);
  addfloats(in, thepattern.w, thepattern.m);
  // In the derivative mode the rows are windows over the points, each
  // centre with its half-width.
  const bool ddm = derivativemode();
  in.ints.push_back(ddm ? 1 : 0);
  addfloats(in, thepattern.sinx, ddm ? thepattern.m / 2 + 4 : thepattern.m);
  if (ddm) addints(in, thepattern.ddm.ddmrange, thepattern.m / 2);
}

bool patternmodel(float* r, bool again) {
  const PeakSet* set = therefinement.param;
  const ProfileTables tables = profiletables(model::thepattern);
  // In the derivative mode the rows are windows over the model at the
  // points, each centre with its half-width.
  const bool ddm = derivativemode();
  const int points = ddm ? thepattern.m / 2 + 4 : thepattern.m;
  now.ints.assign({thepattern.m, set->count2, set->count3, set->count4, set->ru, thepattern.nphasen,
                   static_cast<int32_t>(tablesetups(model::thepattern)),
                   static_cast<int32_t>(untsetups(thepattern.background)), thepattern.y != nullptr,
                   thepattern.u != nullptr, thepattern.yphasen != nullptr, tables.polk != nullptr,
                   ddm});
  addints(now, set->ix2, set->count2);
  addints(now, set->ix3, set->count3);
  addints(now, set->ix4, set->count4);
  if (ddm) {
    now.ints.push_back(tables.points);
    now.ints.push_back(thepattern.ddm.ddm_mmax);
    addints(now, thepattern.ddm.ddmrange, thepattern.m / 2);
  }
  now.floats.clear();
  peakinputs(now);
  addfloats(now, thepattern.sinx, points);
  addfloats(now, thepattern.w, thepattern.m);
  addfloats(now, thepattern.intensitaet, thepattern.m);
  addfloats(now, tables.polk, points);
  const uint64_t stamp = std::max(kept[0].used, kept[1].used) + 1;
  // A model computed anew takes the place of one kept at the same inputs,
  // else that of the older one.
  KeptModel* into = &kept[kept[1].used < kept[0].used ? 1 : 0];
  for (KeptModel& k : kept) {
    if (!k.valid || !(now == k.inputs)) continue;
    if (again) {
      restore(r, k.r);
      restore(thepattern.y, k.y);
      restore(thepattern.u, k.u);
      restore(thepattern.yphasen, k.phases);
      k.used = stamp;
      return true;
    }
    into = &k;
  }
  modell(model::thepattern, r, therefinement.param, thepattern.background);
  KeptModel& k = *into;
  std::swap(k.inputs, now);
  const auto n = static_cast<size_t>(points);
  keep(k.r, r, static_cast<size_t>(thepattern.m));
  keep(k.y, thepattern.y, n);
  keep(k.u, thepattern.u, n);
  keep(k.phases, thepattern.yphasen,
       n * static_cast<size_t>(thepattern.nphasen > 0 ? thepattern.nphasen : 0));
  k.valid = true;
  k.used = stamp;
  return false;
}

}  // namespace crystal
