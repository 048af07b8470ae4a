// The refinement stages, the significance analysis before the texture and
// anisotropy stages, and the texture-order and anisotropy checks.
#include "tamrel_stages.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/message.hpp"
#include "core/nspawn.hpp"
#include "core/velmora.hpp"
#include "crystal/cycle.hpp"
#include "crystal/ks.hpp"
#include "crystal/parmaxfree.hpp"
#include "crystal/texturetab.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "numeric/chi2wert.hpp"
#include "numeric/ddreieck.hpp"
#include "numeric/packed.hpp"
#include "numeric/qmin8.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_export.hpp"
#include "tamrel_final.hpp"
#include "tamrel_judge.hpp"
#include "tamrel_listfile.hpp"
#include "tamrel_peakfile.hpp"
#include "tamrel_pool.hpp"
#include "tamrel_run.hpp"
#include "tamrel_strucout.hpp"
#include "tamrel_texturefile.hpp"

namespace tamrel {

using namespace core;
using namespace numeric;
using namespace scan;
using namespace model;
using namespace crystal;

const int zaehligkeit[11][6] = {
    {1, 6, 15, 28, 45, 66}, {1, 4, 9, 16, 25, 36}, {1, 3, 6, 10, 15, 21}, {1, 2, 5, 8, 13, 18},
    {1, 2, 4, 6, 9, 12},    {1, 2, 5, 10, 15, 22}, {1, 2, 4, 7, 10, 14},  {1, 2, 3, 6, 9, 12},
    {1, 2, 3, 5, 7, 9},     {1, 1, 2, 4, 5, 7},    {1, 1, 2, 3, 4, 5}};

namespace {

constexpr double kTiny = 2.2250738585072014e-308;
// Diagonal given before inversion to every record marked at its bound, which drives that record's
// entries of the inverse toward zero and so keeps it from carrying the sigmas of the others.
constexpr double kAtBoundStage = 4.4942328371557524e+305;
// Tolerance passed to dmfsp when the phase's metric is factored in metricfactor.
constexpr double kFactorEps = 2.220446049250313e-14;

// Where the records of the current stage stand, for the significance
// analysis of the next one.
struct PhaseBlock {
  // Indices into StageRecords::records; collect fills them, and allocbuffers and texturecheck read
  // them.
  int lo = 0, hi = 0;  // the phase's records [lo, hi)
  // Set only for phases whose texture is at least TEXTURE_SPHAR2 when their single weight record
  // is made; a phase looked up without a block also reads -1 here.
  int weight = -1;     // its weight record
};

// The records the stages collect and what one stage leaves for the
// significance analysis of the next; the stage loop owns them.
struct StageRecords {
  // Keyed by phase pointer and rebuilt by each collect; a lookup with [] for a missing phase
  // inserts a default block, whose weight of -1 texturecheck treats as insensitive.
  std::unordered_map<const PhaseRecord*, PhaseBlock> blocks;
  // anisotropy object or atom: its isotropic record
  std::unordered_map<const void*, int> isorecord;
  // sigma of the isotropic value
  std::unordered_map<const AnisotropyRecord*, double> isosigma;
  // The global records occupy [0, globalrecords) in every stage, ahead of all phase blocks.
  int globalrecords = 0;           // records of global parameters
  std::vector<QminParam> records;  // the records being collected

  // Appends one record; positions in records are the parameter indices of the minimiser and the
  // normal matrix, so the order of add calls fixes the layout read through PhaseBlock and
  // isorecord.
  void add(const char* name, void* owner, void* sub, int index, double* value, double lo,
           double hi) {
    records.push_back({name, owner, sub, index, value, lo, hi});
  }
};

// A bound written as text, parsed with Wert, or the given default when the text is absent.
double bound(const char* text, double none) { return text != nullptr ? Wert(text) : none; }

// ---------------------------------------------------------------------------
// Significance analysis

struct Significance {
  // Packed lower triangle: element (i, j) with j <= i sits at tri(i) + j, the diagonal at tri(k) +
  // k.
  std::vector<double> C;  // inverted regularised normal matrix
  // One mark per record: MARK_FREE, MARK_INSENSITIVE (zero diagonal) or MARK_ATBOUND (value equal
  // to min or max).
  std::vector<uint8_t> marks;
  // Error scale from errorscale; the sigmas are g / sqrt(diagonal) and the q ratios divide by it.
  double g = 1;
  // Stays true unless there are more measured points than parameters and estimatet0 returns 0;
  // while true, texturecheck leaves q and N at 0.
  bool fewdata = true;
  bool inverted = false;
};

// The sum of squares of the current model and the normal matrix of its
// residuals, with the number of rows that carry information.
void normalmatrix(crystal::Refinement& refinement, model::Pattern& pattern, std::vector<double>& A,
                  double* S, long* informative, int* count) {
  // totalmodell allocates the residual vector; it is released with std::free once the normal
  // matrix is built.
  float* r = nullptr;
  int n = 0;
  totalmodell(&refinement, &n, &r);
  const double sum = sumsquares(r, n, 0.0);
  const int P = refinement.rqmin;
  // Packed triangle for P = rqmin parameters, all zero before normalrows adds the rows.
  A.assign(static_cast<size_t>(tri(P)), 0.0);
  // No R matrix and the default row callback and chunk size: only N is wanted, plus the count of
  // rows that carry information.
  const long info = normalrows(refinement, pattern, r, n, P, A.data(), nullptr);
  std::free(r);
  *S = sum;
  *informative = info;
  *count = n;
}

// Returns false, after message 225, when there is nothing to invert or the regularised matrix is
// singular; the checks of the stage are then skipped.
bool significance(crystal::Refinement& refinement, model::Pattern& pattern, StageRecords& st,
                  Significance& sg, int stage) {
  double S = 0;
  long informative = 0;
  int n = 0;
  std::vector<double> A;
  normalmatrix(refinement, pattern, A, &S, &informative, &n);
  // The scale uses the informative rows, not every row, against the number of parameters.
  sg.g = errorscale(S, informative, refinement.rqmin);
  sg.marks.assign(static_cast<size_t>(refinement.rqmin), MARK_FREE);
  // A zero diagonal means no row depends on the parameter: it gets kInsensitiveDiagonal so the
  // inversion can proceed, and is marked insensitive. A parameter exactly at its min or max is
  // marked at bound.
  for (int k = 0; k < refinement.rqmin; ++k)
    if (A[static_cast<size_t>(tri(k) + k)] == 0.0) {
      A[static_cast<size_t>(tri(k) + k)] = kInsensitiveDiagonal;
      sg.marks[static_cast<size_t>(k)] = MARK_INSENSITIVE;
    } else if (*refinement.qminparam[k].value == refinement.qminparam[k].min ||
               *refinement.qminparam[k].value == refinement.qminparam[k].max) {
      sg.marks[static_cast<size_t>(k)] = MARK_ATBOUND;
    }
  // Reads the matrix before regularisation and inversion, so the sigmas below use the plain
  // diagonal and ignore correlations with other parameters.
  const auto diag = [&](int k) { return A[static_cast<size_t>(tri(k) + k)]; };
  // Stage 1: each phase that is to be tested for texture gets the sigma of its weight;
  // weightrecords later raises the weight to at least a tenth of it.
  if (stage == 1) {
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
      const int k = st.blocks[ph].weight;
      if (ph->texture >= TEXTURE_SPHAR2 && k >= 0) ph->weightsigma = sg.g / std::sqrt(diag(k));
    }
  } else {
    // Other stages: every anisotropy object with an isotropic record gets its sigma, kept in
    // isosigma for the tensor start in anisorecords.
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
      for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next) {
        auto it = st.isorecord.find(o);
        if (it == st.isorecord.end()) continue;
        const int k = it->second;
        st.isosigma[o] = sg.g / std::sqrt(diag(k));
        // The tensor parameters are refined in units of this sigma: the
        // model multiplies the anisotropic form by it.
        o->s = st.isosigma[o];
        // An object resting exactly on its limit is still treated as free, so its record is not
        // pinned by kAtBoundStage.
        if (o->value == o->limit && sg.marks[static_cast<size_t>(k)] == MARK_ATBOUND)
          sg.marks[static_cast<size_t>(k)] = MARK_FREE;
      }
  }
  // Free diagonals are scaled by kFreeScale; at-bound ones are replaced, both before the
  // inversion, so C is the inverse of this regularised matrix.
  for (int k = 0; k < refinement.rqmin; ++k) {
    double& d = A[static_cast<size_t>(tri(k) + k)];
    if (sg.marks[static_cast<size_t>(k)] == MARK_FREE)
      d *= kFreeScale;
    else if (sg.marks[static_cast<size_t>(k)] == MARK_ATBOUND)
      d = kAtBoundStage;
  }
  // With no parameters the status starts at -1, which takes the failure branch without calling
  // dmsin.
  int status = refinement.rqmin > 0 ? 0 : -1;
  // dmsin inverts the packed matrix in place and reports failure through status.
  if (refinement.rqmin > 0) dmsin(A.data(), refinement.rqmin, &status, kInversionEps);
  if (status != 0) {
    message<225>();
    std::fflush(stdout);
    return false;
  }
  // C takes over the inverted matrix; A is not used after the move.
  sg.C = std::move(A);
  innen(pattern, refinement.param);
  sg.fewdata = true;
  // estimatet0 gets the degrees of freedom m - rqmin; with no more points than parameters fewdata
  // stays true.
  if (pattern.m > refinement.rqmin)
    sg.fewdata = estimatet0(pattern, refinement.param, pattern.m - refinement.rqmin,
                            pattern.background) != 0;
  return true;
}

// The space-group number is parsed from selector text with strtol in base 10; text without digits
// gives 0. The Laue number returned indexes the rows of zaehligkeit.
int lauenumber(const PhaseRecord* ph) {
  return lauegroup(static_cast<int>(std::strtol(ph->selector[SEL_SPACEGROUPNO], nullptr, 10)));
}

// The peak set's in-range flag and re-estimated intensity of a reflection.
bool peakinrange(crystal::Refinement& refinement, const PhaseRecord* ph,
                 const ReflectionRecord* r) {
  // RP picks the peak set's flag array: 2 and 3 their own, any other value in4.
  const uint8_t* in = ph->RP == 2   ? refinement.param->in2
                      : ph->RP == 3 ? refinement.param->in3
                                    : refinement.param->in4;
  // A missing flag array counts every reflection as in range.
  return in == nullptr || in[r->slot] != 0;
}

// Only a change of kind acts. Lowering to TEXTURE_SPHAR0 first copies the phase weight into any
// anisotropy record named "GEWICHT".
void lowerphase(PhaseRecord* ph, int kind) {
  if (kind == ph->texture) return;
  if (kind == TEXTURE_SPHAR0)
    for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
      if (o->name != nullptr && std::strcmp(o->name, "GEWICHT") == 0) o->value = ph->GEWICHT;
  ph->texture = kind;
}

void texturecheck(crystal::Refinement& refinement, StageRecords& st, PhaseRecord* ph,
                  const Significance& sg) {
  // Phases at TEXTURE_SPHAR0 or below have no texture order to lower.
  if (ph->texture <= TEXTURE_SPHAR0) return;
  const PhaseBlock& b = st.blocks[ph];
  if (b.weight < 0 || sg.marks[static_cast<size_t>(b.weight)] == MARK_INSENSITIVE) {
    // Nothing of the pattern depends on the phase's weight: no texture can
    // be seen either.
    message<460>(ph->number, texturname[ph->texture]);
    std::fflush(stdout);
    ph->texture = TEXTURE_SPHAR0;
    return;
  }
  double q = 0.0;
  // q is the weight over its sigma: the phase's diagonal block of C is copied and inverted back,
  // and its weight entry x gives q = GEWICHT * sqrt(x) / g. With GEWICHT 2, x 4 and g 1, q is 4.
  if (!sg.fewdata && ph->GEWICHT != 0.0) {
    const int lo = b.lo, P = b.hi - b.lo;
    std::vector<double> B(static_cast<size_t>(tri(P)));
    for (int i = 0; i < P; ++i)
      for (int j = 0; j <= i; ++j)
        B[static_cast<size_t>(tri(i) + j)] = sg.C[static_cast<size_t>(tri(lo + i) + lo + j)];
    int status = 0;
    dmsin(B.data(), P, &status, kInversionEps);
    // A singular block leaves the phase's texture as it is.
    if (status != 0) {
      message<225>();
      std::fflush(stdout);
      return;
    }
    const int k = b.weight - lo;
    q = ph->GEWICHT * std::sqrt(B[static_cast<size_t>(tri(k) + k)]) / sg.g;
  }
  double I = 0.0;
  for (int i = 0; i < ph->nrefl; ++i) {
    const ReflectionRecord* r = ph->refl[i];
    if (ph->lebail != nullptr && ph->lebail[r->iref] != 0) continue;
    if (!peakinrange(refinement, ph, r)) continue;
    I += r->intensity > kTiny ? r->intensity : kTiny;
  }
  double N = 0.0;
  if (!sg.fewdata && I >= kTiny) {
    // parmaxfree adds up N on the worker pool with the per-intensity ratio q / I; the mutex is
    // made only when more than one thread can touch task.sum.
    FreeParamTask task{};
    task.cursor = 0;
    task.phase = ph;
    task.peaks = refinement.param;
    task.sum = 0.0;
    task.q = q / I;
    if (nthreads > 1) createmutex(&task.mutex, false);
    nspawn(parmaxfree, 0, reinterpret_cast<uint64_t>(&task));
    nwait();
    if (nthreads > 1) closemutex(&task.mutex);
    N = task.sum;
  }
  // textureorder picks the order the data support; lowerphase applies it and copies the weight
  // when it falls to TEXTURE_SPHAR0.
  lowerphase(ph, textureorder(ph, ph->texture, lauenumber(ph), q, N));
}

void anisocheck(const model::Wavelengths& lines, const RunState& rs, const StageRecords& st,
                PhaseRecord* ph, const Significance& sg) {
  const int laue = lauenumber(ph);
  const int* Z = zaehligkeit[laue];
  // Laue numbers up to 8 use the second entry of the row as the threshold for leaving the
  // isotropic form, the others the third.
  const int Z2 = laue <= 8 ? Z[1] : Z[2];
  std::vector<AnisotropyRecord*> objects;
  // Inserting at the front reverses the list; anisorecords walks the objects in the same reversed
  // order.
  for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
    objects.insert(objects.begin(), o);
  for (AnisotropyRecord* o : objects) {
    auto it = st.isorecord.find(o);
    if (it == st.isorecord.end()) continue;
    const int k = it->second;
    // A parameter no row depends on cannot show anisotropy: the object becomes constant at once.
    if (sg.marks[static_cast<size_t>(k)] == MARK_INSENSITIVE) {
      o->kind = ANISO_CONSTANT;
      continue;
    }
    const double ckk = sg.C[static_cast<size_t>(tri(k) + k)];
    // The isotropic value over its sigma from the inverted matrix, a signal-to-noise ratio.
    const double q = o->value / (sg.g * std::sqrt(ckk));
    double I = 0.0;
    std::vector<double> inside;
    for (int i = 0; i < ph->nrefl; ++i) {
      // Only reflections whose s, from the position and lines.l0, lies in the run's reading range
      // count.
      const double s = ph->refl[i]->position * 0.5 / lines.l0;
      if (s >= rs.reading.sinxmin && s <= rs.reading.sinxmax) {
        I += ph->refl[i]->intensity;
        inside.push_back(ph->refl[i]->intensity);
      }
    }
    double N = 0.0;
    if (I > 0.0)
      for (double t : inside) N += suite::erf(0.44311346272637897 * t * q / I);
    // Objects that are already constant are not lowered further.
    if (o->kind == ANISO_CONSTANT) continue;
    // With an explicit limit the object goes constant when the limit exceeds q; otherwise when N
    // is below Z2 or q below 2 * Z2. With Z2 = 2, N = 1.5 is already too few.
    const bool off = o->anisolimitgiven ? o->anisolimit > q : (Z2 > N || 2.0 * Z2 > q);
    if (off) {
      message<52>(ph->number, o->name != nullptr ? o->name : "");
      std::fflush(stdout);
      o->kind = ANISO_CONSTANT;
      continue;
    }
    // A fourth-order form kept so far drops to the square form by the same test with the third
    // entry of the row.
    if (o->kind == ANISO_FOURTH) {
      const bool lower = o->aniso4limitgiven ? o->aniso4limit > q : (Z[2] > N || 2.0 * Z[2] > q);
      if (lower) {
        message<54>(ph->number, o->name != nullptr ? o->name : "");
        std::fflush(stdout);
        o->kind = ANISO_SQUARE;
      }
    }
  }
  // Atoms with anisotropic displacement are judged only against their own anisolimit; B over its
  // sigma below it makes them isotropic.
  for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next) {
    if (at->tdskind != TDS_ANISO) continue;
    auto it = st.isorecord.find(at);
    if (it == st.isorecord.end()) continue;
    const int k = it->second;
    const double q = at->B / (sg.g * std::sqrt(sg.C[static_cast<size_t>(tri(k) + k)]));
    if (at->anisolimit > q) {
      message<53>(ph->number, at->number);
      std::fflush(stdout);
      at->tdskind = TDS_ISO;
    }
  }
}

// True when any phase has a texture of order 2 or more.
bool hastexture(crystal::Refinement& refinement) {
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
    if (ph->texture >= TEXTURE_SPHAR2) return true;
  return false;
}

// With objectsonly false any anisotropy object counts, constant ones too; with it true only
// objects that are not constant. An atom with anisotropic displacement counts either way.
bool hasanisotropy(crystal::Refinement& refinement, bool objectsonly) {
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
      if (!objectsonly || o->kind != ANISO_CONSTANT) return true;
    for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next)
      if (at->tdskind == TDS_ANISO) return true;
  }
  return false;
}

// Whether stage s has anything to do; runs the significance analysis.
bool decide(crystal::Refinement& refinement, model::Pattern& pattern,
            const model::Wavelengths& lines, const RunState& rs, StageRecords& st, int s) {
  // Stages 0 and 3 always run; stage 1 is the texture stage and stage 2 the anisotropy stage.
  if (s == 0 || s == 3) return true;
  const bool needed = s == 1 ? hastexture(refinement) : hasanisotropy(refinement, false);
  // Without measured points nothing can be judged: all texture and anisotropy of the stage is
  // dropped and the stage is skipped.
  if (pattern.m == 0) {
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
      if (s == 1 && ph->texture > TEXTURE_SPHAR0) ph->texture = TEXTURE_SPHAR0;
      if (s == 2) {
        for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next) o->kind = ANISO_CONSTANT;
        for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next)
          if (at->tdskind == TDS_ANISO) at->tdskind = TDS_ISO;
      }
    }
    return false;
  }
  // Nothing to test means nothing to refine in this stage, and the analysis is not run.
  if (!needed) return false;
  Significance sg;
  if (significance(refinement, pattern, st, sg, s)) {
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
      if (s == 1)
        texturecheck(refinement, st, ph, sg);
      else
        anisocheck(lines, rs, st, ph, sg);
    }
  }
  // The stage runs only if something survived the checks; when the analysis failed, the models are
  // judged as they stand.
  return s == 1 ? hastexture(refinement) : hasanisotropy(refinement, true);
}

// ---------------------------------------------------------------------------
// Records of a stage

// The Cholesky factor f11, f21, f22, f31, f32, f33 of the phase's metric.
void metricfactor(const PhaseRecord* ph, double f[6], const char* label) {
  // rmetric holds the diagonal at 0..2 and the off-diagonals (0,1), (1,2), (0,2) at 3, 4, 5; they
  // are placed into the packed lower triangle that dmfsp factors in place.
  const double* G = ph->rmetric;
  f[0] = G[0];
  f[1] = G[3];
  f[2] = G[1];
  f[3] = G[5];
  f[4] = G[4];
  f[5] = G[2];
  int status = 0;
  dmfsp(f, 3, &status, kFactorEps);
  // A metric that cannot be factored stops with an internal error under the given label.
  if (status != 0) internal_error(label, kModule, __LINE__);
}

// Texture coefficients of order n that start isotropic at the mean weight.
void isotropictexture(PhaseRecord* ph) {
  // The order is twice the distance of the kind from TEXTURE_SPHAR0; a phase without coefficients
  // of that order is left alone.
  const int order = 2 * (ph->texture - TEXTURE_SPHAR0);
  SpharView v = spharview(ph, order);
  if (v.c == nullptr) return;
  const MonomialTables t = monomialtables(order);
  const double* rm = ph->rmetric;
  const double G[3][3] = {{rm[0], rm[3], rm[5]}, {rm[3], rm[1], rm[4]}, {rm[5], rm[4], rm[2]}};
  std::vector<double> T(static_cast<size_t>(v.N), 0.0);
  const int tuples = tuplecount(order);
  std::vector<int> idx(static_cast<size_t>(order));
  // Each tuple number is split into base-3 digits, most significant first: with order 2, tuple 5
  // gives indices (1, 2).
  for (int tup = 0; tup < tuples; ++tup) {
    int x = tup;
    for (int j = order - 1; j >= 0; --j) {
      idx[static_cast<size_t>(j)] = x % 3;
      x /= 3;
    }
    // The product of the metric over consecutive index pairs is added to the monomial that get1aus
    // maps the tuple to.
    double prod = 1.0;
    for (int j = 0; j < order; j += 2)
      prod *= G[idx[static_cast<size_t>(j)]][idx[static_cast<size_t>(j) + 1]];
    T[t.get1aus[tup]] += prod;
  }
  // The logarithm needs a positive weight; at stage 1 weightrecords raises it to a tenth of its
  // sigma before this is called.
  const double lnw = std::log(ph->GEWICHT);
  for (int i = 0; i < v.N; ++i) v.c[i] = lnw * T[static_cast<size_t>(i)] / t.zaehl[i];
}

void weightrecords(model::Pattern& pattern, StageRecords& st, PhaseRecord* ph, int stage,
                   PhaseBlock& b) {
  // A phase without texture has no weight record at all.
  if (ph->texture == TEXTURE_NONE) return;
  if (stage == 0 || ph->texture == TEXTURE_SPHAR0) {
    // At stage 0 the weight starts at 1 when there are no measured points and at 0 otherwise; only
    // phases to be tested later keep the index of this record.
    if (stage == 0) ph->GEWICHT = pattern.m == 0 ? 1.0 : 0.0;
    if (ph->texture >= TEXTURE_SPHAR2) b.weight = static_cast<int>(st.records.size());
    st.add("GEWICHT", ph, nullptr, -1, &ph->GEWICHT, 0.0, kFloatMax);
    return;
  }
  if (stage == 1) {
    // The weight is raised to a tenth of its sigma from the significance analysis before the
    // coefficients start isotropic.
    if (ph->GEWICHT < 0.1 * ph->weightsigma) ph->GEWICHT = 0.1 * ph->weightsigma;
    isotropictexture(ph);
  }
  SpharView v = spharview(ph, 2 * (ph->texture - TEXTURE_SPHAR0));
  // Each bound is widened to the current value when that value lies beyond kFloatMax, so
  // checkstart never finds the start outside.
  for (int i = 0; i < v.N; ++i) {
    const double c = v.c[i];
    st.add("GEWICHT", ph, nullptr, -1, &v.c[i], c < -kFloatMax ? c : -kFloatMax,
           c > kFloatMax ? c : kFloatMax);
  }
}

// Before stage 2, and for constant objects, one isotropic record in [0, limit], starting at 0 in
// stage 0; its index goes into isorecord for the analysis.
void anisorecords(model::Pattern& pattern, StageRecords& st, PhaseRecord* ph, int stage) {
  std::vector<AnisotropyRecord*> objects;
  for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
    objects.insert(objects.begin(), o);
  for (AnisotropyRecord* o : objects) {
    const char* name = o->name;
    if (stage < 2 || o->kind == ANISO_CONSTANT) {
      if (stage == 0) o->value = 0.0;
      st.isorecord[o] = static_cast<int>(st.records.size());
      st.add(name, ph, nullptr, -1, &o->value, 0.0, o->limit);
      continue;
    }
    double f[6];
    metricfactor(ph, f, "danisoERR");
    const double fd[3] = {f[0], f[2], f[5]};
    // Stage 2 starts the tensor from the isotropic value in units of its sigma, r = value / sigma;
    // without a positive sigma from significance this is an internal error.
    if (stage == 2) {
      const double sigma = st.isosigma.count(o) != 0 ? st.isosigma[o] : 0.0;
      if (!(sigma > 0.0)) internal_error("isosigmaZERO", kModule, __LINE__);
      const double r = o->value / sigma;
      if (o->kind == ANISO_FOURTH) {
        const double* G = ph->rmetric;
        // The fourth-order form starts as sqrt(r) times the metric, cross terms doubled, on the
        // diagonal slots tri(j) of the packed parameters, all other slots zero.
        const double first[6] = {G[0], G[1], G[2], 2 * G[3], 2 * G[5], 2 * G[4]};
        for (double& p : o->param) p = 0.0;
        for (int j = 0; j < 6; ++j) o->param[tri(j)] = std::sqrt(r) * first[j];
      } else {
        // The other forms start on the diagonal factors (squared for the square form) times r, at
        // least 0.1, and with the off-diagonals as ratios of factor entries.
        const double s = r > 0.1 ? r : 0.1;
        for (int i = 0; i < 3; ++i)
          o->param[i] = (o->kind == ANISO_LINEAR ? fd[i] : fd[i] * fd[i]) * s;
        o->param[3] = f[1] / f[2];
        o->param[4] = f[3] / f[5];
        o->param[5] = f[4] / f[5];
      }
    }
    if (o->kind == ANISO_FOURTH) {
      // Row j adds min(j + 1, 3) unbounded entries: 1 + 2 + 3 * 4 = 15 records per fourth-order
      // object.
      for (int j = 0; j < 6; ++j)
        for (int c = 0; c < (j + 1 < 3 ? j + 1 : 3); ++c)
          st.add(name, ph, nullptr, -1, &o->param[tri(j) + c], -kFloatMax, kFloatMax);
      continue;
    }
    // With measured points, stage 2 floors the diagonal at 0.1 times the factor term, which the
    // start of at least 0.1 times the same term never falls below.
    const bool floor = stage == 2 && pattern.m > 0;
    for (int i = 0; i < 3; ++i) {
      const double lo = floor ? 0.1 * (o->kind == ANISO_LINEAR ? fd[i] : fd[i] * fd[i]) : 0.0;
      st.add(name, ph, nullptr, -1, &o->param[i], lo, kFloatMax);
    }
    for (int i = 3; i < 6; ++i) st.add(name, ph, nullptr, -1, &o->param[i], -kFloatMax, kFloatMax);
  }
}

void paramrecords(StageRecords& st, ParamRecord* params, int count, PhaseRecord* ph,
                  AtomRecord* at) {
  for (int i = 0; i < count; ++i) {
    ParamRecord& p = params[i];
    // Unnamed and skipped parameters get no record, nor do those tied to a goal.
    if (p.name == nullptr || p.skip != 0 || p.goal != nullptr) continue;
    st.add(p.name, ph, at, -1, &p.value, bound(p.mintext, -kFloatMax), bound(p.maxtext, kFloatMax));
  }
}

void atomrecords(model::Pattern& pattern, StageRecords& st, PhaseRecord* ph, AtomRecord* at,
                 int stage) {
  paramrecords(st, at->params, at->nparams, ph, at);
  if (at->tdskind == TDS_ANISO && stage >= 2) {
    double f[6];
    metricfactor(ph, f, "danisoTDS");
    const double fd[3] = {f[0], f[2], f[5]};
    if (stage == 2) {
      // The start is the squared factor times a quarter of B, at least 3e-5; B = 1e-5 gives
      // 2.5e-6, so the start sits exactly on the floor.
      const double s = 0.25 * at->B > 3e-5 ? 0.25 * at->B : 3e-5;
      for (int i = 0; i < 3; ++i) at->anisoparam[i] = fd[i] * fd[i] * s;
      at->anisoparam[3] = f[1] / f[2];
      at->anisoparam[4] = f[3] / f[5];
      at->anisoparam[5] = f[4] / f[5];
    }
    // The floor of the diagonal is worked out as the start at the floor is:
    // an atom whose isotropic B fell below it starts on its bound, not a
    // rounding below it.
    const bool floor = stage == 2 && pattern.m > 0;
    for (int i = 0; i < 3; ++i)
      st.add("TDS", ph, at, -1, &at->anisoparam[i], floor ? fd[i] * fd[i] * 3e-5 : 0.0, kFloatMax);
    for (int i = 3; i < 6; ++i)
      st.add("TDS", ph, at, -1, &at->anisoparam[i], -kFloatMax, kFloatMax);
    return;
  }
  // Before stage 2 an anisotropic atom still gets the isotropic B record below.
  if (at->tdskind != TDS_ISO && at->tdskind != TDS_ANISO) return;
  if (stage == 0) at->B = 0.0;
  double hi = kFloatMax;
  if (at->limittext != nullptr) {
    // The limit is written in the phase's unit: A^2 = 0.01 nm^2.
    hi = Wert(at->limittext);
    if (ph->unit == UNIT_ANGSTROEM) hi *= 0.01;
  }
  // The atom's isotropic record is remembered for the significance analysis of the next stage.
  st.isorecord[at] = static_cast<int>(st.records.size());
  st.add("TDS", ph, at, -1, &at->B, 0.0, hi);
}

// The records are rebuilt from nothing each stage: global parameters, then per phase its
// parameters, weight, anisotropy and atoms as one block, then Le Bail intensities and the
// background.
void collect(crystal::Refinement& refinement, model::Pattern& pattern, StageRecords& st,
             int stage) {
  st.records.clear();
  st.blocks.clear();
  st.isorecord.clear();
  const int nglobal = refinement.globalgoals + refinement.globalparams;
  paramrecords(st, refinement.paramglobal, nglobal, nullptr, nullptr);
  st.globalrecords = static_cast<int>(st.records.size());
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    // An error in an atom or phase is reported with its number (and the phase file) before passon.
    if (!dataerr_try([&] {
          PhaseBlock b;
          b.lo = static_cast<int>(st.records.size());
          paramrecords(st, ph->params, ph->nparams, ph, nullptr);
          weightrecords(pattern, st, ph, stage, b);
          anisorecords(pattern, st, ph, stage);
          for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next)
            if (!dataerr_try([&] { atomrecords(pattern, st, ph, at, stage); })) {
              message<261>(at->number);
              passon();
            }
          b.hi = static_cast<int>(st.records.size());
          st.blocks[ph] = b;
        })) {
      message<260>(ph->number);
      namephasefile(refinement, ph->number);
      passon();
    }
  }
  // noequiv counts only the structural records; peak intensities and background follow it.
  refinement.noequiv = static_cast<int>(st.records.size());
  // Peak parameters are laid out by set: RP 2 from 0, RP 3 after 2 * rp2, RP 4 after those of RP
  // 3, RP numbers per slot. With rp2 = 10, RP 3 and slot 4 give 20 + 12 = 32.
  const int base[5] = {0, 0, 0, 2 * refinement.rp2, 2 * refinement.rp2 + 3 * refinement.rp3};
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
    for (int i = 0; i < ph->nrefl; ++i) {
      ReflectionRecord* r = ph->refl[i];
      if (ph->lebail == nullptr || ph->lebail[r->iref] == 0) continue;
      if (stage == 0) r->intensity = 0.0;
      st.add("peakintensity", ph, nullptr, base[ph->RP] + ph->RP * r->slot, &r->intensity, 0.0,
             kFloatMax);
    }
  const int ru = refinement.param != nullptr ? refinement.param->ru : 0;
  for (int i = 0; i < ru; ++i)
    st.add("background", nullptr, nullptr,
           2 * refinement.rp2 + 3 * refinement.rp3 + 4 * refinement.rp4 + i, &refinement.tu[i], 0.0,
           kFloatMax);
  // The refinement owns a calloc'ed copy of the records; with no records it keeps a null pointer
  // and rqmin 0.
  std::free(refinement.qminparam);
  refinement.qminparam = nullptr;
  refinement.rqmin = static_cast<int>(st.records.size());
  if (refinement.rqmin > 0) {
    refinement.qminparam = kcalloc<QminParam>(static_cast<size_t>(refinement.rqmin));
    std::memcpy(refinement.qminparam, st.records.data(),
                sizeof(QminParam) * static_cast<size_t>(refinement.rqmin));
  }
}

// The structural part of the records per phase, for the convergence factor.
double recordsperphase(crystal::Refinement& refinement, model::Pattern& pattern,
                       const StageRecords& st) {
  // Structural records without the global ones, at least 1, shared over the phases: 40 structural,
  // 10 global and 2 phases give 15.
  double x = refinement.noequiv - st.globalrecords;
  if (x == 0) x = 1;
  return pattern.nphasen > 0 ? x / pattern.nphasen : x;
}

void checkstart(crystal::Refinement& refinement) {
  for (int k = 0; k < refinement.rqmin; ++k) {
    const QminParam& q = refinement.qminparam[k];
    // A start outside its bounds is reported with its record, atom and phase before fatal_exit
    // with status 132.
    if (*q.value >= q.min && *q.value <= q.max) continue;
    message<-132>(q.name != nullptr ? q.name : "");
    if (q.sub != nullptr) message<261>(static_cast<AtomRecord*>(q.sub)->number);
    if (q.owner != nullptr) {
      message<260>(static_cast<PhaseRecord*>(q.owner)->number);
      namephasefile(refinement, static_cast<PhaseRecord*>(q.owner)->number);
    }
    fatal_exit(fatal_status(132));
  }
}

// Pointers are reset after freeing, so a second call frees nothing twice.
void freebuffers(crystal::Refinement& refinement) {
  std::free(refinement.kettenregel);
  std::free(refinement.matrixmultdim);
  std::free(refinement.strafableitung);
  refinement.kettenregel = refinement.strafableitung = nullptr;
  refinement.matrixmultdim = nullptr;
  refinement.kettenregeldim = 0;
}

void allocbuffers(crystal::Refinement& refinement, StageRecords& st) {
  const int ru = refinement.param != nullptr ? refinement.param->ru : 0;
  if (refinement.noequiv > 0) {
    // One chain-rule row of rpeaks - ru floats per structural record.
    refinement.kettenregeldim = refinement.rpeaks - ru;
    if (refinement.kettenregeldim > 0)
      refinement.kettenregel = kcalloc<float>(static_cast<size_t>(refinement.noequiv) *
                                              static_cast<size_t>(refinement.kettenregeldim));
    // A (first, count) pair per structural record: global ones span every peak parameter, a
    // phase's records only the peaks from peakfirst to peaklast.
    refinement.matrixmultdim = kcalloc<int32_t>(2 * static_cast<size_t>(refinement.noequiv));
    for (int k = 0; k < st.globalrecords; ++k) {
      refinement.matrixmultdim[2 * k] = 0;
      refinement.matrixmultdim[2 * k + 1] = refinement.kettenregeldim;
    }
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
      const PhaseBlock& b = st.blocks[ph];
      for (int k = b.lo; k < b.hi; ++k) {
        refinement.matrixmultdim[2 * k] = ph->peakfirst;
        refinement.matrixmultdim[2 * k + 1] = ph->peaklast - ph->peakfirst;
      }
    }
  }
}

bool anyrestraint(crystal::Refinement& refinement) {
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
    if (ph->theory > 0.0) return true;
  return false;
}

// The sum of squares of the start: finite, and the model admissible there.
void startcheck(crystal::Refinement& refinement, int stage) {
  float* r = nullptr;
  int n = 0;
  const bool admissible = totalmodell(&refinement, &n, &r);
  // The sum starts from the restraint part qplus; each square is formed in float before it is
  // added.
  double S = refinement.ks.qplus;
  for (int i = 0; i < n; ++i) {
    const float q = r[i] * r[i];
    S += q;
  }
  std::free(r);
  // A start the model refuses or whose sum is not finite stops the run, naming the stage.
  if (!admissible || !std::isfinite(S)) fatal<-36>(stage);
}

void failure(crystal::Refinement& refinement, int k) {
  // k is 1-based; the message names the atom, the phase or only the parameter, whichever the
  // record has.
  const QminParam& q = refinement.qminparam[k - 1];
  const char* name = q.name != nullptr ? q.name : "";
  auto* ph = static_cast<PhaseRecord*>(q.owner);
  auto* at = static_cast<AtomRecord*>(q.sub);
  if (ph != nullptr && at != nullptr) fatal<-34>(ph->number, at->number, name);
  if (ph != nullptr) fatal<-33>(ph->number, name);
  fatal<-32>(name);
}

// The denominator of Rwp for the measured points now in place.
void weightedsum(model::Pattern& pattern, Progress& progress) {
  progress.pattern = &pattern;
  progress.sumwI2 = 0;
  for (int i = 0; i < pattern.m; ++i) {
    // Rwp's denominator is the sum of (w I)^2: a point with weight 0.5 and intensity 4 adds 4.
    const double wi = static_cast<double>(pattern.w[i]) * pattern.intensitaet[i];
    progress.sumwI2 += wi * wi;
  }
}

// One line per point the minimiser stands on: the stage (or the data set),
// the iteration and the Rwp of the measured points there (as in the list
// file), or the sum of squares when there are no measured points (a fit of
// restraints alone). The minimiser's context is the fit's Progress.
void showprogress(void* context, int iteration, const float* r, int nres, double twos) {
  const Progress& progress = *static_cast<const Progress*>(context);
  if (progress.sumwI2 > 0) {
    double sum = 0;
    const int m = progress.pattern->m;
    // Only the data rows count toward Rwp; restraint rows come after them. A sum of 0.04 against 1
    // gives 20 %.
    const int points = nres < m ? nres : m;
    for (int i = 0; i < points; ++i) sum += static_cast<double>(r[i]) * r[i];
    const double rwp = 100.0 * std::sqrt(sum / progress.sumwI2);
    if (iteration == 0 && progress.dataset == 0 && progress.startrwp >= 0) {
      // The start of stage 0 has every scale and background coefficient at
      // 0: its own Rwp would always be 100 %.
      message<437>(progress.stage, iteration, progress.startrwp);
    } else if (progress.dataset > 0) {
      message<372>(progress.dataset, iteration, rwp);
    } else {
      message<360>(progress.stage, iteration, rwp);
    }
  } else {
    message<362>(progress.stage, iteration, twos);
  }
  std::fflush(stdout);
}

// The heading of the refinement, once; a later stage that refines another
// number of parameters says so.
void heading(crystal::Refinement& refinement, model::Pattern& pattern, Progress& progress,
             int stage) {
  // The first stage that fits prints the heading; headed then holds the number of parameters told.
  if (progress.headed < 0) {
    std::printf("\n");
    // In the derivative mode the rows are the derived ones, two per
    // interior point: both counts are told.
    if (pattern.ddm.ddmrange != nullptr)
      message<490>(pattern.m / 2 + 4, pattern.m, refinement.rqmin);
    else
      message<224>("Rietveld", pattern.m, refinement.rqmin);
    progress.headed = refinement.rqmin;
  } else if (progress.headed != refinement.rqmin) {
    message<361>(stage, refinement.rqmin);
    progress.headed = refinement.rqmin;
  }
  std::fflush(stdout);
  // Each stage resets the data set to 0 and recomputes the denominator for the current pattern.
  progress.stage = stage;
  progress.dataset = 0;
  weightedsum(pattern, progress);
}

void body(crystal::Refinement& refinement, model::Pattern& pattern, RunState& rs, StageRecords& st,
          Progress& progress, int stage) {
  // The buffers of the previous stage go before the records are rebuilt, which the new sizes
  // depend on.
  freebuffers(refinement);
  checklevel("ondatalevel", __LINE__);
  collect(refinement, pattern, st, stage);
  checkstart(refinement);
  allocbuffers(refinement, st);
  refinement.lastphase = refinement.localphase = nullptr;
  tabcopy(refinement);
  if (refinement.istraf > 0 && refinement.noequiv > 0)
    refinement.strafableitung = kcalloc<float>(static_cast<size_t>(refinement.istraf) *
                                               static_cast<size_t>(refinement.noequiv));
  // Later stages only collect their records, setting the start values, unless every stage is to be
  // fitted.
  if (stage > 0 && !rs.allstages) return;
  // Without measured points and without restraints there is nothing to minimise.
  if (pattern.m == 0 && !anyrestraint(refinement)) return;
  heading(refinement, pattern, progress, stage);
  const double x = recordsperphase(refinement, pattern, st);
  // Stage 1, and stage 0 when all stages are fitted, use 1e-5 over the records per phase (x = 15
  // gives about 6.7e-7); stage 0 otherwise uses isofactor; later stages a fixed small factor.
  switch (stage) {
    case 0:
      refinement.ermodfaktor = rs.allstages ? 1e-5 / x : static_cast<double>(rs.isofactor);
      break;
    case 1:
      refinement.ermodfaktor = 1e-5 / x;
      break;
    default:
      refinement.ermodfaktor = 1.1920928955078125e-07;
  }
  // Without a given maximum the limit is 10 iterations per parameter: 30 parameters allow 300.
  // qmin8 returns the iterations done in the same variable.
  int iterations = rs.itmax >= 0 ? rs.itmax : 10 * refinement.rqmin;
  refinement.linstrafinit = 1;
  checklevel("ondatalevel", __LINE__);
  startcheck(refinement, stage);
  // The start Rwp is computed only for stage 0 and only when progress lines are shown; -1 marks
  // its absence.
  progress.startrwp = stage == 0 && !rs.protokoll ? startrwp(refinement, pattern) : -1;
  // The minimiser's context reaches the progress lines and, through them,
  // the refinement whose model cycle is the goal.
  progress.refinement = &refinement;
  const int k = qmin8(refinement.qminparam, refinement.rqmin, progressgoal, progressrows, &progress,
                      &refinement.ks.qplus, &iterations, &refinement.ermod, &refinement.moderror,
                      rs.protokoll, rs.protokoll ? nullptr : showprogress);
  // A nonzero return names the record the minimiser failed on.
  if (k != 0) failure(refinement, k);
  // No iteration means a refused start, unless there is nothing to refine:
  // a fixed model is only evaluated.
  if (iterations == 0 && refinement.rqmin > 0) fatal<-36>(stage);
  rs.iterations += iterations;
  checklevel("ondatalevel", __LINE__);
}

}  // namespace

// Each square is rounded to float before it is added to the double sum.
double sumsquares(const float* r, int n, double start) {
  double sum = start;
  for (int i = 0; i < n; ++i) {
    const float q = r[i] * r[i];
    sum += q;
  }
  return sum;
}

namespace {

// Derivative rows held at a time for the normal matrices: as many as 16 MB
// hold, at least 256, an even number (the two rows of a derivative-mode
// centre come in one chunk).
int chunkrows(int P) {
  // 16 MiB over 8P bytes per row: P = 1000 gives 2097 rows, made even as 2096; P = 100000 gives
  // 20, raised to 256.
  const size_t perrow = sizeof(double) * static_cast<size_t>(P > 0 ? P : 1);
  const size_t fit = std::max<size_t>((size_t(16) << 20) / perrow, 256);
  return static_cast<int>(std::min<size_t>(fit / 2 * 2, size_t(1) << 30));
}

// Adds the count rows g (stride apart) to the packed matrix N of P
// parameters, and to R when given, on the worker pool: the matrix rows are
// shared out, and each element sums the rows in their order, as one thread
// adding them one after the other would.
void addrows(const double* g, int count, size_t stride, double* N, double* R, int P) {
  if (count <= 0 || P <= 0) return;
  // One item per matrix row i, so no two threads write the same elements of N or R.
  eachitem(P, [&](int64_t item, int) {
    const int i = static_cast<int>(item);
    dbaurows(g, count, stride, N, i, i + 1);
    if (R != nullptr) dbaurows(g, count, stride, R, i, i + 1);
  });
}

}  // namespace

long normalrows(crystal::Refinement& refinement, model::Pattern& pattern, const float* r, int n,
                int P, double* N, double* R, const DataRows& datarows, int chunk) {
  // The rows are taken a chunk at a time (data rows and the rows after them
  // in chunks of their own) and added on the worker pool; every element is
  // the sum over the rows in order, the same on any number of threads.
  const auto width = static_cast<size_t>(P > 0 ? P : 1);
  // A positive chunk overrides the default row count.
  const int most = chunk > 0 ? chunk : chunkrows(P);
  std::vector<float> row(width);
  std::vector<double> rows(static_cast<size_t>(std::min(most, std::max(n, 1))) * width);
  long informative = 0;
  for (int first = 0; first < n;) {
    // A chunk never spans pattern.m: with m = 1000 and chunks of 256, the data chunks end at 256,
    // 512, 768 and 1000, and the restraint rows start in a chunk of their own.
    const int end = std::min(first + most, first < pattern.m ? std::min(pattern.m, n) : n);
    for (int i = first; i < end; ++i) {
      totalableitung(&refinement, row.data(), i);
      // Data rows always count as informative; a later row only with a nonzero residual or
      // derivative.
      bool any = i < pattern.m || r[i] != 0.0f;
      double* drow = rows.data() + static_cast<size_t>(i - first) * width;
      for (int k = 0; k < P; ++k) {
        drow[k] = row[static_cast<size_t>(k)];
        if (row[static_cast<size_t>(k)] != 0.0f) any = true;
      }
      if (any) ++informative;
    }
    const bool data = first < pattern.m;
    // Data chunks go into N only and to the datarows callback; rows after the data go into both N
    // and R.
    addrows(rows.data(), end - first, width, N, data ? nullptr : R, P);
    if (data && datarows) datarows(first, end - first, rows.data(), width);
    first = end;
  }
  return informative;
}

// Orders are tested from the lowest up and each failure lowers the kind one step, which ends the
// tests above it: failing order 2 leaves TEXTURE_SPHAR0 and skips the rest. spharview needs a
// non-const phase.
int textureorder(const PhaseRecord* phase, int kind, int laue, double q, double N) {
  auto* ph = const_cast<PhaseRecord*>(phase);
  const int* Z = zaehligkeit[laue];
  auto reduce = [&](int to) {
    message<51>(phase->number, texturname[kind], texturname[to]);
    std::fflush(stdout);
    kind = to;
  };
  if (kind >= TEXTURE_SPHAR2) {
    const SpharView v = spharview(ph, 2);
    // Without a given limit order 2 needs N to reach the second entry of the row (third above Laue
    // number 8); order 4 also needs q of at least three times the third entry.
    const bool lower = *v.limitgiven ? *v.limit > q : (laue <= 8 ? Z[1] > N : Z[2] > N);
    if (lower) reduce(TEXTURE_SPHAR0);
  }
  if (kind >= TEXTURE_SPHAR4) {
    const SpharView v = spharview(ph, 4);
    if (*v.limitgiven ? *v.limit > q : (Z[2] > N || 3.0 * Z[2] > q)) reduce(TEXTURE_SPHAR2);
  }
  for (int order = 6; order <= 10; order += 2) {
    const int half = order / 2;
    const int k = TEXTURE_SPHAR0 + half;
    if (kind < k) break;
    const SpharView v = spharview(ph, order);
    if (*v.limitgiven ? *v.limit > q : Z[half] > N) reduce(k - 1);
  }
  return kind;
}

void stages(crystal::Refinement& refinement, model::Pattern& pattern,
            const model::Wavelengths& lines, RunState& rs, Progress& progress) {
  checklevel("ondatalevel", __LINE__);
  StageRecords st;
  // Stage 3 exists only when there are measured points.
  const int last = 3 + (pattern.m > 0 ? 1 : 0);
  for (int s = 0; s < last; ++s) {
    // The significance analysis judges the previous stage's model: the
    // stage number changes only for the body.
    if (!decide(refinement, pattern, lines, rs, st, s)) continue;
    refinement.durchlauf = s;
    body(refinement, pattern, rs, st, progress, s);
  }
}

void writeoutputs(Run& r, int dataset) {
  crystal::Refinement& refinement = r.refinement;
  model::Pattern& pattern = r.pattern;
  model::Profile& profile = r.profile;
  const model::Wavelengths& lines = r.lines;
  const RunState& rs = r.runstate;
  Outputs& outputs = r.outputs;
  PlanTargets& plantargets = r.plantargets;
  const FinalModel& finalmodel = r.finalmodel;
  // The data set is set first, so every writer sees it.
  setoutputdataset(outputs, dataset);
  writelist(refinement, pattern, profile, rs, outputs, plantargets, finalmodel, dataset);
  writetexturefiles(refinement, outputs, dataset);
  CellErrors errors;
  // The cell errors get the final covariance only when it was computed.
  errors.covariance = finalmodel.covariance ? finalmodel.C.data() : nullptr;
  writeinstructionfiles(refinement, lines, outputs, dataset, errors);
  writestructurefiles(refinement, outputs, dataset);
  writestructurefactorfiles(refinement, pattern, rs, outputs, dataset);
  writecoordinatefiles(refinement, outputs, dataset);
  writepeakfile(refinement, pattern, profile, lines, rs, outputs, finalmodel, dataset);
}

void refine(Run& r) {
  // Every cycle writes the diagram again: only the final model's waits for
  // the disk.
  syncdiagram(r.refinement, false);
  // The starts are taken before any stage changes them, for judgefit to compare with.
  const std::vector<UserStart> start = userstart(r.refinement);
  stages(r.refinement, r.pattern, r.lines, r.runstate, r.progress);
  savestartvalues(r.refinement, r.runstate, r.start);
  computefinal(r.refinement, r.pattern, r.runstate, r.finalmodel);
  judgefit(r.refinement, r.pattern, r.runstate, start, r.finalmodel);
  writeoutputs(r, 0);
}

void freerefinement(crystal::Refinement& refinement) {
  freegoalrows(refinement);
  freestages(refinement);
}

Qmin8Progress datasetprogress(model::Pattern& pattern, Progress& progress, int dataset) {
  // The denominator is recomputed for the data set's pattern, and the same progress line function
  // serves the data-set fits.
  progress.dataset = dataset;
  weightedsum(pattern, progress);
  return showprogress;
}

// Leaves the refinement without records, so rqmin and noequiv are 0 until the next collect.
void freestages(crystal::Refinement& refinement) {
  freebuffers(refinement);
  std::free(refinement.qminparam);
  refinement.qminparam = nullptr;
  refinement.rqmin = 0;
  refinement.noequiv = 0;
}

// qmin8 passes the Progress as context; its refinement pointer must be set, as body does before
// calling qmin8.
bool progressgoal(void* progress, int* count, float** residuals) {
  return totalmodell(static_cast<Progress*>(progress)->refinement, count, residuals);
}

void progressrows(void* progress, float* row, int i) {
  totalableitung(static_cast<Progress*>(progress)->refinement, row, i);
}

}  // namespace tamrel
