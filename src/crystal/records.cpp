// The records of the refinement and the run's Refinement: creation
// with the defaults of a new phase, atom or reflection, and the release of
// everything a phase owns.
#include "crystal/records.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/nspawn.hpp"
#include "core/velmora.hpp"
#include "crystal/services.hpp"

namespace crystal {
using namespace core;
using namespace numeric;
using namespace model;

// Indexed by the texture kind, 0 to 6.
const char* const texturname[7] = {"NONE",   "SPHAR0", "SPHAR2", "SPHAR4",
                                   "SPHAR6", "SPHAR8", "SPHAR10"};

namespace {

// The view points into the block itself, so it stays valid only while the phase record lives; N is
// the block's capacity, order the order asked for.
template <int N>
SpharView view(SpharBlock<N>& block, int order) {
  return SpharView{order,
                   N,
                   block.c,
                   block.s,
                   block.q,
                   &block.ident[0][0],
                   &block.proj[0][0],
                   &block.limit,
                   &block.limitgiven};
}

// A scope the record holds detached: put back on the chain and discarded.
void dropscope(DATAlist* scope) {
  // Only a detached scope is released; popDATAlist, DelAll and freeDATAlist run on it in that
  // order, and null or attached scopes are left as they are.
  if (scope == nullptr || scope->attached) return;
  popDATAlist(scope);
  DelAll();
  freeDATAlist();
}

// Releases the index and component arrays before the record itself; null is ignored.
void freefrecord(FRecord* f) {
  if (f == nullptr) return;
  std::free(f->hkl);
  std::free(f->comp);
  std::free(f);
}

// kinds is the number of weight formulas; the caller passes FMult when positive, else RefMult, as
// phasekinds sizes them.
void freeatom(AtomRecord* atom, int kinds) {
  if (atom->weightformulas != nullptr) {
    for (int i = 0; i < kinds; ++i) std::free(atom->weightformulas[i]);
    std::free(atom->weightformulas);
  }
  std::free(atom->weights);
  if (atom->sites != nullptr) {
    // The number of sites comes from the Wyckoff record; without one, no site operators are
    // released.
    int nsites = atom->wyckoff != nullptr ? atom->wyckoff->count : 0;
    for (int i = 0; i < nsites; ++i) std::free(atom->sites[i].ops);
    std::free(atom->sites);
  }
  freeparams(atom->params, atom->nparams);
  freeparams(atom->params2, atom->nparams2);
  freeparams(atom->params3, atom->nparams3);
  if (atom->elements != nullptr) {
    for (int i = 0; i < atom->nelements; ++i) std::free(atom->elements[i].occformula);
    std::free(atom->elements);
  }
  std::free(atom->limittext);
  std::free(atom->threadpenalty);
  if (atom->threadscope != nullptr) {
    // One scope per thread, nthreads entries, as newatom allocated them.
    for (int i = 0; i < nthreads; ++i) dropscope(atom->threadscope[i]);
    std::free(atom->threadscope);
  }
  dropscope(atom->scope);
  dropscope(atom->goalscope);
  std::free(atom->bonds);
  std::free(atom->extbonds);
  std::free(atom);
}

void freephase(PhaseRecord* phase) {
  std::free(phase->name);
  // Each reflection owns its two F-records and is freed with them.
  if (phase->refl != nullptr) {
    for (int i = 0; i < phase->nrefl; ++i) {
      ReflectionRecord* r = phase->refl[i];
      freefrecord(r->fr1);
      freefrecord(r->fr2);
      std::free(r);
    }
    std::free(phase->refl);
  }
  // E.g. FMult = 0 and RefMult = 3 give 3 kinds.
  int kinds = phase->FMult > 0 ? phase->FMult : phase->RefMult;
  while (phase->atoms != nullptr) {
    // The next atom is read before the current one is freed.
    AtomRecord* next = phase->atoms->next;
    freeatom(phase->atoms, kinds);
    phase->atoms = next;
  }
  // Cleared so that a later newatom does not append behind a freed atom.
  phase->lastatom = nullptr;
  std::free(phase->lebail);
  for (int i = 0; i < phase->nbondings; ++i) std::free(phase->bondings[i]);
  std::free(phase->bondings);
  std::free(phase->probes);
  std::free(phase->tdsprobes);
  std::free(phase->operators);
  std::free(phase->condition);
  std::free(phase->usercondition);
  std::free(phase->densities);
  std::free(phase->mys);
  freeparams(phase->params, phase->nparams);
  while (phase->aniso != nullptr) {
    AnisotropyRecord* next = phase->aniso->next;
    std::free(phase->aniso->name);
    std::free(phase->aniso);
    phase->aniso = next;
  }
  dropscope(phase->scope);
  std::free(phase);
}

}  // namespace

// Only the even orders 2 to 10 have blocks; any other order gives an empty view.
SpharView spharview(PhaseRecord* phase, int order) {
  switch (order) {
    case 2:
      return view(phase->sphar2, 2);
    case 4:
      return view(phase->sphar4, 4);
    case 6:
      return view(phase->sphar6, 6);
    case 8:
      return view(phase->sphar8, 8);
    case 10:
      return view(phase->sphar10, 10);
    default:
      return SpharView{};
  }
}

PhaseRecord* newphase(int number, int goalindex) {
  // kcalloc zeroes every field not set below.
  auto* phase = kcalloc<PhaseRecord>(1);
  phase->unit = UNIT_NM;
  phase->RefMult = 1;
  phase->FMult = 0;
  phase->bondlevel = 1;
  phase->theory = 0.0;
  phase->RP = 4;
  phase->number = number;
  phase->goalindex = goalindex;
  phase->operatorspending = 1;
  phase->texture = TEXTURE_NONE;
  return phase;
}

void appendphase(Refinement& refinement, PhaseRecord* phase) {
  // The formula context ties the phase to its refinement; phases stay in the order they were
  // appended.
  phase->formulas = FormulaContext{phase, &refinement};
  PhaseRecord** tail = &refinement.phase1;
  while (*tail != nullptr) tail = &(*tail)->next;
  phase->next = nullptr;
  *tail = phase;
}

void phasekinds(PhaseRecord* phase) {
  // A RefMult below 1 becomes 1 and a negative FMult 0 before any array is sized from them.
  if (phase->RefMult < 1) phase->RefMult = 1;
  if (phase->FMult < 0) phase->FMult = 0;
  std::free(phase->lebail);
  std::free(phase->densities);
  std::free(phase->mys);
  phase->lebail = kcalloc<uint8_t>(static_cast<size_t>(phase->RefMult));
  // With no F-kinds every reflection kind is marked in lebail; otherwise all stay zero.
  if (phase->FMult == 0)
    for (int i = 0; i < phase->RefMult; ++i) phase->lebail[i] = 1;
  int kinds = phase->FMult > 0 ? phase->FMult : phase->RefMult;
  // densities and mys hold one value per kind, with the same kinds rule as freephase.
  phase->densities = kcalloc<double>(static_cast<size_t>(kinds));
  phase->mys = kcalloc<double>(static_cast<size_t>(kinds));
}

AtomRecord* newatom(PhaseRecord* phase, int number, double anisolimit) {
  auto* atom = kcalloc<AtomRecord>(1);
  atom->number = number;
  atom->anisolimit = anisolimit;
  atom->tdskind = TDS_NONE;
  atom->namepending = 1;
  // At least one entry even when nthreads is zero, so that the first worker's slot exists.
  int workers = nthreads > 0 ? nthreads : 1;
  atom->threadpenalty = kcalloc<double>(static_cast<size_t>(workers));
  atom->threadscope = kcalloc<DATAlist*>(static_cast<size_t>(workers));
  // Appended behind the last atom without walking the list; the last atom
  // is looked for only when the list was not built here alone.
  AtomRecord** tail = phase->lastatom != nullptr && phase->lastatom->next == nullptr
                          ? &phase->lastatom->next
                          : &phase->atoms;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = atom;
  phase->lastatom = atom;
  return atom;
}

// Replaces the element array with count zeroed records.
void newelements(AtomRecord* atom, int count) {
  std::free(atom->elements);
  atom->elements = kcalloc<ElementRecord>(static_cast<size_t>(count));
  atom->nelements = count;
}

// Grows the array by one record at each call; realloc may move it, so pointers to earlier records
// do not survive a call.
ParamRecord* addparam(ParamRecord** array, int32_t* count) {
  auto* grown = static_cast<ParamRecord*>(
      std::realloc(*array, sizeof(ParamRecord) * static_cast<size_t>(*count + 1)));
  if (grown == nullptr) outofmemory();
  *array = grown;
  ParamRecord* rec = &grown[*count];
  *rec = ParamRecord{};
  ++*count;
  return rec;
}

void* linecalloc(size_t count, size_t size) {
  constexpr size_t kLine = 64;
  // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes become 128, and zero
  // bytes become 64.
  const size_t bytes = (std::max<size_t>(count * size, 1) + kLine - 1) / kLine * kLine;
  void* p = std::aligned_alloc(kLine, bytes);
  if (p == nullptr) outofmemory();
  std::memset(p, 0, bytes);
  return p;
}

// Counts the F-records ever made; relaxed order suffices because only the count is read.
std::atomic<uint64_t> frecordsmade{0};

// The workers write a reflection's and its F-records' values while they
// compute its line: each record on lines of its own, so that two workers
// computing reflections whose records lie side by side do not take the lines
// from each other.
FRecord* newfrecord(double F, int fmult) {
  // Bumped at each new record, so that the per-thread memos keyed by structure stamps are emptied
  // when records change.
  frecordsmade.fetch_add(1, std::memory_order_relaxed);
  auto* f = linecalloc<FRecord>(1);
  f->F = F;
  f->gewicht = -1.0;
  // The component array holds four doubles per F-kind; with fmult zero it stays null.
  if (fmult > 0) f->comp = linecalloc<double[4]>(static_cast<size_t>(fmult));
  return f;
}

ReflectionRecord* newreflection(double sk, int iref) {
  auto* r = linecalloc<ReflectionRecord>(1);
  r->sk = sk;
  r->iref = iref;
  return r;
}

void freeparams(ParamRecord* params, int count) {
  if (params == nullptr) return;
  for (int i = 0; i < count; ++i) {
    ParamRecord& p = params[i];
    std::free(p.name);
    std::free(p.statement);
    std::free(p.mintext);
    std::free(p.maxtext);
    std::free(p.goal);
    std::free(p.second);
  }
  std::free(params);
}

// After the phases go, every pointer that could still point into them is reset, and the phase
// files are cleared as well.
void freephases(Refinement& refinement) {
  while (refinement.phase1 != nullptr) {
    PhaseRecord* next = refinement.phase1->next;
    freephase(refinement.phase1);
    refinement.phase1 = next;
  }
  clearphasefiles(refinement);
  refinement.phasei = nullptr;
  refinement.pa = nullptr;
  refinement.localphase = nullptr;
  refinement.lastphase = nullptr;
}

}  // namespace crystal
