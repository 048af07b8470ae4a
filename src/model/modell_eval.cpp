// The peak kernels and the pattern model with its exact derivatives, in
// ordinary and derivative mode, on the worker pool.
//
// The hot loops run four values side by side (four points through the peaks
// for the model, four peaks at one point for a derivative row) with the same
// operations per value as the one-value code, so both give the same bits.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fatal.hpp"
#include "core/nspawn.hpp"
#include "model/modell.hpp"
#include "model/modell_internal.hpp"
#include "model/modell_shape.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"

namespace model {
using namespace core;
using namespace scan;

namespace pattern {

namespace {

template <int K>
Partials peakpartials(const float* summary, const float* rows, int nrows, double pos, double lw,
                      double beta) {
  const double sw = static_cast<double>(summary[1]) + static_cast<double>(summary[2]);
  const double x = (pos - summary[3]) / (15.0 * sw);
  Partials far;
  if (x <= -1.0 || x >= 1.0) {
    dshape<K>(summary[0], summary[1], summary[2], summary[3] - pos, lw, beta, far);
    return far;
  }
  Partials sum;
  for (int k = 0; k < nrows; ++k) {
    const float* row = rows + 4 * k;
    dshape<K>(row[0], row[1], row[2], row[3] - pos, lw, beta, sum);
  }
  if (std::fabs(x) > 0.01) {
    dshape<K>(summary[0], summary[1], summary[2], summary[3] - pos, lw, beta, far);
    const double x2 = x * x;
    const double x4 = x2 * x2;
    const double t9 = x4 * x4 * x;
    const double g1 = 1.0 - x * t9;
    const double f = g1 * g1;
    const double fp = -20.0 * t9 * g1 / (15.0 * sw);  // df/dP
    Partials out;
    out.v = f * sum.v + (1.0 - f) * far.v;
    out.dp = f * sum.dp + (1.0 - f) * far.dp + fp * (sum.v - far.v);
    out.dl = f * sum.dl + (1.0 - f) * far.dl;
    out.db = f * sum.db + (1.0 - f) * far.db;
    out.ds = f * sum.ds + (1.0 - f) * far.ds;
    return out;
  }
  return sum;
}

// Own widths of a parameter block of kind K: (Lorentzian width, beta). A

template <int K>
float kernel(const float* summary, const float* rows, int nrows, const float* peaks, int npeaks,
             const int32_t* ix, float* yrow) {
  double total = 0.0;
  for (int k = 0; k < npeaks; ++k) {
    const float* block = peaks + K * k;
    double lw, beta;
    ownwidths<K>(block, lw, beta);
    const double v = block[0] * peakvalue<K>(summary, rows, nrows, block[1], lw, beta);
    total += v;
    if (yrow != nullptr) yrow[ix[k]] += static_cast<float>(v);
  }
  return static_cast<float>(total);
}

// modell0 of point i, filling its row of the per-phase sums phases (yphasen,
// or null for none).
float pointvalue(const Pattern& pattern, int i, const PeakSet* set, float* phases) {
  float* yrow = nullptr;
  if (phases != nullptr) {
    yrow = phases + static_cast<size_t>(i) * pattern.nphasen;
    for (int k = 0; k < pattern.nphasen; ++k) yrow[k] = 0.0f;
  }
  const float* summary = pattern.tables.h0 + 4 * i;
  const float* rows = pattern.tables.h[i];
  const int nrows = pattern.tables.hdim[i];
  float v = kernel<2>(summary, rows, nrows, set->par2, set->count2, set->ix2, yrow) +
            kernel<3>(summary, rows, nrows, set->par3, set->count3, set->ix3, yrow) +
            kernel<4>(summary, rows, nrows, set->par4, set->count4, set->ix4, yrow);
  // The polarisation factor is the one the tables were built with.
  if (pattern.tables.polk != nullptr) {
    const float pk = pattern.tables.polk[i];
    v *= pk;
    if (yrow != nullptr)
      for (int k = 0; k < pattern.nphasen; ++k) yrow[k] *= pk;
  }
  return v;
}

// Unit-intensity response of point i to a peak of kind K with the parameter

// Factors a derivative entry is taken with: the polarisation factor of the
// point and the weight of the row, each applied as a float product in that
// order, where present.
struct RowScale {
  bool pol = false;
  float pk = 0.0f;
  bool weighted = false;
  float weight = 0.0f;
};

inline float scaled(float e, const RowScale& s) {
  if (s.pol) e *= s.pk;
  if (s.weighted) e *= s.weight;
  return e;
}

// The K derivative entries of one peak (intensity inten, own width beta) at a
// point of summary width sw from the peak's partials.
template <int K>
inline void writeentries(float* out, const Partials& p, double inten, double beta, double sw,
                         const RowScale& s) {
  out[0] = scaled(static_cast<float>(p.v), s);
  out[1] = scaled(static_cast<float>(inten * p.dp), s);
  if constexpr (K >= 3) out[2] = scaled(static_cast<float>(inten * p.dl), s);
  if constexpr (K == 4) {
    // d/ds = d/dbeta / (2 beta); below a thousandth of the point's own
    // width, where that quotient loses its digits and is 0/0 at beta = 0,
    // the same derivative in the form without the division.
    const bool quotient = beta >= 1e-3 * sw && beta > 0.0;
    const double e = quotient ? inten * p.db / (2.0 * beta) : inten * p.ds;
    out[3] = scaled(static_cast<float>(e), s);
  }
}

// Derivative entries of the peaks of kind K at point i, unweighted and
// without the polarisation factor, one peak after the other; returns the
// entries written.
template <int K>
int kindpartials(const Pattern& pattern, int i, const float* peaks, int npeaks, float* row) {
  const float* summary = pattern.tables.h0 + 4 * i;
  const double sw = static_cast<double>(summary[1]) + static_cast<double>(summary[2]);
  for (int k = 0; k < npeaks; ++k) {
    const float* block = peaks + K * k;
    double lw, beta;
    ownwidths<K>(block, lw, beta);
    const Partials p =
        peakpartials<K>(summary, pattern.tables.h[i], pattern.tables.hdim[i], block[1], lw, beta);
    writeentries<K>(row + K * k, p, block[0], beta, sw, RowScale{});
  }
  return K * npeaks;
}

int peakentries(const PeakSet* set) { return 2 * set->count2 + 3 * set->count3 + 4 * set->count4; }

void checktables(const Pattern& pattern, int needed, int line) {
  if (needed > pattern.tables.m_h || pattern.tables.h0 == nullptr)
    internal_error("tables", kModule, line);
}

// ---------------------------------------------------------------------------
// Lane kernels
//
// The pattern model runs four points side by side through the peaks of a
// kind, so that each point still sums its peaks in order; a derivative row
// runs four peaks side by side at its point. The far form is computed in
// every lane; a lane whose peak is near its point takes the exact component
// sum from the one-value code above instead. The far test of peakvalue,
// x = (P - centroid) / den outside (-1, 1) with den = 15 (mean b1 + effective
// b2), is decided without the division: for den > 0 the rounded quotient
// reaches 1 exactly when P - centroid reaches den (and -1 when it reaches
// -den). Points whose den is not positive take the one-value code.

// Groups of four points per item of the filling of the lane tables.
constexpr int kLaneChunk = 16;

struct LaneTask {
  std::atomic<int64_t> counter;
  Pattern* pattern;
  int npoints;
  size_t padded;
};

// The lane rows and the summary of the groups of one item after the other.
void laneparfkt(uint64_t arg) {
  auto* task = reinterpret_cast<LaneTask*>(arg);
  Pattern& pattern = *task->pattern;
  const int npoints = task->npoints;
  const int groups = (npoints + kLanes - 1) / kLanes;
  const size_t padded = task->padded;
  double* a = pattern.tables.lanedata;
  double* b1 = a + padded;
  double* b2 = b1 + padded;
  double* c = b2 + padded;
  double* den = c + padded;
  for (int64_t item; (item = nexttask(task->counter)) >= 0;) {
    const int g0 = static_cast<int>(item) * kLaneChunk;
    const int g1 = std::min(g0 + kLaneChunk, groups);
    for (int g = g0; g < g1; ++g) {
      double* out = pattern.tables.lanerows + pattern.tables.laneoffset[g];
      for (int r = 0; r < pattern.tables.lanecount[g]; ++r)
        for (int q = 0; q < 4; ++q)
          for (int l = 0; l < kLanes; ++l) {
            const int i = std::min(g * kLanes + l, npoints - 1);
            out[(4 * r + q) * kLanes + l] = pattern.tables.h[i][4 * r + q];
          }
    }
    const int last = std::min(g1 * kLanes, npoints);
    for (int i = g0 * kLanes; i < last; ++i) {
      const float* summary = pattern.tables.h0 + 4 * i;
      a[i] = summary[0];
      b1[i] = summary[1];
      b2[i] = summary[2];
      c[i] = summary[3];
      den[i] = 15.0 * (static_cast<double>(summary[1]) + static_cast<double>(summary[2]));
    }
  }
}

// The number of rows and the place of each group's rows; the rows and the
// summary are filled on the worker pool.
void lanerowsinit(Pattern& pattern, int npoints) {
  const int groups = (npoints + kLanes - 1) / kLanes;
  pattern.tables.laneoffset = zalloc<size_t>(static_cast<size_t>(groups));
  pattern.tables.lanecount = zalloc<int>(static_cast<size_t>(groups));
  size_t total = 0;
  for (int g = 0; g < groups; ++g) {
    const int i0 = g * kLanes;
    int count = pattern.tables.hdim[i0];
    for (int l = 1; l < kLanes && i0 + l < npoints; ++l)
      if (pattern.tables.hdim[i0 + l] != count) count = -1;
    pattern.tables.lanecount[g] = count;
    pattern.tables.laneoffset[g] = total;
    if (count > 0) total += 4 * kLanes * static_cast<size_t>(count);
  }
  pattern.tables.lanerows = zalloc<double>(total);
}

}  // namespace

void lanesinit(Pattern& pattern, int npoints) {
  lanerowsinit(pattern, npoints);
  const size_t padded = static_cast<size_t>(npoints) + kLanes;
  pattern.tables.lanedata = zalloc<double>(5 * padded);
  LaneTask task;
  const int groups = (npoints + kLanes - 1) / kLanes;
  task.counter.store((groups + kLaneChunk - 1) / kLaneChunk);
  task.npoints = npoints;
  task.padded = padded;
  task.pattern = &pattern;
  nshare(laneparfkt, reinterpret_cast<uint64_t>(&task));
  nwait();
  double* a = pattern.tables.lanedata;
  double* b1 = a + padded;
  double* b2 = b1 + padded;
  double* c = b2 + padded;
  double* den = c + padded;
  pattern.tables.lane_a = a, pattern.tables.lane_b1 = b1, pattern.tables.lane_b2 = b2,
  pattern.tables.lane_c = c, pattern.tables.lane_den = den;
}

void lanesfree(Pattern& pattern) {
  std::free(pattern.tables.lanerows);
  std::free(pattern.tables.laneoffset);
  std::free(pattern.tables.lanecount);
  pattern.tables.lanerows = nullptr;
  pattern.tables.laneoffset = nullptr;
  pattern.tables.lanecount = nullptr;
  std::free(pattern.tables.lanedata);
  pattern.tables.lanedata = nullptr;
  pattern.tables.lane_a = pattern.tables.lane_b1 = pattern.tables.lane_b2 = pattern.tables.lane_c =
      pattern.tables.lane_den = nullptr;
}

// A pass's peaks of one kind with the values every point needs of them,

namespace {

// worked out once: position, own widths and intensity.
struct KindPeaks {
  int count = 0;
  const double* pos = nullptr;
  const double* lw = nullptr;
  const double* beta = nullptr;
  const double* inten = nullptr;
  const int32_t* ix = nullptr;
};

struct PassPeaks {
  KindPeaks kind2, kind3, kind4;
};

template <int K>
void hoistkind(const float* par, int count, const int32_t* ix, double* store, KindPeaks& out) {
  double* pos = store;
  double* lw = pos + count;
  double* beta = lw + count;
  double* inten = beta + count;
  for (int k = 0; k < count; ++k) {
    const float* block = par + K * k;
    ownwidths<K>(block, lw[k], beta[k]);
    pos[k] = block[1];
    inten[k] = block[0];
  }
  out.count = count;
  out.pos = pos, out.lw = lw, out.beta = beta, out.inten = inten, out.ix = ix;
}

PassPeaks hoistinto(const PeakSet* set, std::vector<double>& store) {
  const size_t need = 4 * (static_cast<size_t>(set->count2) + set->count3 + set->count4);
  if (store.size() < need) store.resize(need);
  PassPeaks p;
  double* at = store.data();
  hoistkind<2>(set->par2, set->count2, set->ix2, at, p.kind2);
  at += 4 * static_cast<size_t>(set->count2);
  hoistkind<3>(set->par3, set->count3, set->ix3, at, p.kind3);
  at += 4 * static_cast<size_t>(set->count3);
  hoistkind<4>(set->par4, set->count4, set->ix4, at, p.kind4);
  return p;
}

// The storage belongs to the calling thread and grows only: a pass
// allocates nothing once it has run at its size.
PassPeaks hoist(const PeakSet* set) {
  thread_local std::vector<double> store;
  return hoistinto(set, store);
}

// Derivative rows come one at a time, from any thread, for a set that stays
// the same over many rows: each thread keeps the worked-out peak values with
// a copy of the parameters they came from, and works them out again only
// when the set's parameters differ from that copy.
struct RowPeaks {
  int count2 = -1, count3 = -1, count4 = -1;
  std::vector<float> par;
  std::vector<double> store;
  PassPeaks peaks;
};

bool sameparameters(const float* copy, const float* par, size_t count) {
  return count == 0 || std::memcmp(copy, par, count * sizeof(float)) == 0;
}

const PassPeaks& rowpeaks(const PeakSet* set) {
  thread_local RowPeaks cache;
  const size_t n2 = 2 * static_cast<size_t>(set->count2);
  const size_t n3 = 3 * static_cast<size_t>(set->count3);
  const size_t n4 = 4 * static_cast<size_t>(set->count4);
  if (cache.count2 == set->count2 && cache.count3 == set->count3 && cache.count4 == set->count4 &&
      sameparameters(cache.par.data(), set->par2, n2) &&
      sameparameters(cache.par.data() + n2, set->par3, n3) &&
      sameparameters(cache.par.data() + n2 + n3, set->par4, n4))
    return cache.peaks;
  cache.par.resize(n2 + n3 + n4);
  if (n2 > 0) std::memcpy(cache.par.data(), set->par2, n2 * sizeof(float));
  if (n3 > 0) std::memcpy(cache.par.data() + n2, set->par3, n3 * sizeof(float));
  if (n4 > 0) std::memcpy(cache.par.data() + n2 + n3, set->par4, n4 * sizeof(float));
  cache.count2 = set->count2, cache.count3 = set->count3, cache.count4 = set->count4;
  cache.peaks = hoistinto(set, cache.store);
  // The columns are the set's own; rows do not use them.
  cache.peaks.kind2.ix = cache.peaks.kind3.ix = cache.peaks.kind4.ix = nullptr;
  return cache.peaks;
}

// The peaks of kind K summed at the points i0 .. i0+3 (the first nvalid of
// them real) into out, each peak's value also added to its column of the
// point's row of yphasen when yrows is given.
template <int K>
[[gnu::always_inline]] inline void pointlanes(const Pattern& pattern, int i0, int nvalid,
                                              const KindPeaks& kp, float* const* yrows,
                                              float* out) {
  Lanes a, b1, b2, c, den;
  loadlanes(a, pattern.tables.lane_a + i0);
  loadlanes(b1, pattern.tables.lane_b1 + i0);
  loadlanes(b2, pattern.tables.lane_b2 + i0);
  loadlanes(c, pattern.tables.lane_c + i0);
  loadlanes(den, pattern.tables.lane_den + i0);
  Lanes total = {0.0, 0.0, 0.0, 0.0};
  // With one phase every peak adds to the same column: its sums run in a
  // register, lane by lane in the same order of single-precision additions
  // as into the rows, and go back to the rows at the end.
  const bool onecolumn = yrows != nullptr && pattern.nphasen == 1;
  Floats column = {0.0f, 0.0f, 0.0f, 0.0f};
  if (onecolumn)
    for (int l = 0; l < nvalid; ++l) column[l] = yrows[l][0];
  for (int k = 0; k < kp.count; ++k) {
    const double pos = kp.pos[k];
    Lanes lw, beta;
    broadcast(lw, kp.lw[k]);
    broadcast(beta, kp.beta[k]);
    const Lanes num = pos - c;
    const LaneMask far = (num >= den) | (num <= -den);
    Lanes val;
    shape<K, Lanes>(val, a, b1, b2, c - pos, lw, beta);
    if (!allset(far)) {
      const int nrows = pattern.tables.lanecount[i0 / kLanes];
      if (nrows < 0) {
        for (int l = 0; l < nvalid; ++l) {
          if (far[l]) continue;
          const int i = i0 + l;
          val[l] = peakvalue<K>(pattern.tables.h0 + 4 * i, pattern.tables.h[i],
                                pattern.tables.hdim[i], pos, kp.lw[k], kp.beta[k]);
        }
      } else {
        // The near form in every lane: the component sum, blended with the
        // far form where |x| > 0.01.
        const double* rows = pattern.tables.lanerows + pattern.tables.laneoffset[i0 / kLanes];
        Lanes sum = {0.0, 0.0, 0.0, 0.0};
        for (int r = 0; r < nrows; ++r) {
          Lanes ra, rb1, rb2, re, one;
          loadlanes(ra, rows + (4 * r) * kLanes);
          loadlanes(rb1, rows + (4 * r + 1) * kLanes);
          loadlanes(rb2, rows + (4 * r + 2) * kLanes);
          loadlanes(re, rows + (4 * r + 3) * kLanes);
          shape<K, Lanes>(one, ra, rb1, rb2, re - pos, lw, beta);
          sum += one;
        }
        blendedvalue(val, num / den, sum, val, far);
      }
    }
    const Lanes v = kp.inten[k] * val;
    total += v;
    if (onecolumn)
      column += __builtin_convertvector(v, Floats);
    else if (yrows != nullptr)
      for (int l = 0; l < nvalid; ++l) yrows[l][kp.ix[k]] += static_cast<float>(v[l]);
  }
  if (onecolumn)
    for (int l = 0; l < nvalid; ++l) yrows[l][0] = column[l];
  for (int l = 0; l < kLanes; ++l) out[l] = static_cast<float>(total[l]);
}

// modell0 of the points i0 .. i1-1 into v[0 .. i1-i0-1], with their rows of
// the per-phase sums phases (yphasen, or null for none); i0 is a multiple of
// the lane count.
KALVO_LANE_TARGETS void modellpoints(const Pattern& pattern, int i0, int i1, const PeakSet* set,
                                     const PassPeaks& peaks, float* v, float* phases) {
  for (int b = i0; b < i1; b += kLanes) {
    const int nvalid = std::min(kLanes, i1 - b);
    bool lanes = true;
    for (int l = 0; l < nvalid; ++l)
      if (!(pattern.tables.lane_den[b + l] > 0.0)) lanes = false;
    if (!lanes) {
      for (int l = 0; l < nvalid; ++l) v[b - i0 + l] = pointvalue(pattern, b + l, set, phases);
      continue;
    }
    float* rows[kLanes] = {};
    float* const* yrows = nullptr;
    if (phases != nullptr) {
      for (int l = 0; l < nvalid; ++l) {
        rows[l] = phases + static_cast<size_t>(b + l) * pattern.nphasen;
        for (int k = 0; k < pattern.nphasen; ++k) rows[l][k] = 0.0f;
      }
      yrows = rows;
    }
    float v2[kLanes], v3[kLanes], v4[kLanes];
    pointlanes<2>(pattern, b, nvalid, peaks.kind2, yrows, v2);
    pointlanes<3>(pattern, b, nvalid, peaks.kind3, yrows, v3);
    pointlanes<4>(pattern, b, nvalid, peaks.kind4, yrows, v4);
    for (int l = 0; l < nvalid; ++l) {
      float x = v2[l] + v3[l] + v4[l];
      // The polarisation factor is the one the tables were built with.
      if (pattern.tables.polk != nullptr) {
        const float pk = pattern.tables.polk[b + l];
        x *= pk;
        if (yrows != nullptr)
          for (int k = 0; k < pattern.nphasen; ++k) rows[l][k] *= pk;
      }
      v[b - i0 + l] = x;
    }
  }
}

// Stores the entries of four peaks, e0 .. e3 holding entries 0 .. 3 of each,
// peak by peak (K entries each). Each vector is stored where it belongs,
// named one by one so that none goes through the stack.
[[gnu::always_inline]] inline void store4(float* out, const Floats& v) {
  std::memcpy(out, &v, sizeof v);
}
template <int K>
[[gnu::always_inline]] inline void interleave(float* out, const Floats& e0, const Floats& e1,
                                              const Floats& e2, const Floats& e3) {
  if constexpr (K == 2) {
    store4(out, __builtin_shufflevector(e0, e1, 0, 4, 1, 5));
    store4(out + 4, __builtin_shufflevector(e0, e1, 2, 6, 3, 7));
  } else if constexpr (K == 3) {
    const Floats ab = __builtin_shufflevector(e0, e1, 0, 4, 1, 5);
    const Floats ab2 = __builtin_shufflevector(e0, e1, 2, 6, 3, 7);
    const Floats bc = __builtin_shufflevector(e1, e2, 1, 5, 2, 6);
    store4(out, __builtin_shufflevector(ab, e2, 0, 1, 4, 2));
    store4(out + 4, __builtin_shufflevector(bc, ab2, 0, 1, 4, 5));
    store4(out + 8, __builtin_shufflevector(ab2, e2, 6, 2, 3, 7));
  } else {
    const Floats t0 = __builtin_shufflevector(e0, e1, 0, 4, 1, 5);
    const Floats t1 = __builtin_shufflevector(e2, e3, 0, 4, 1, 5);
    const Floats t2 = __builtin_shufflevector(e0, e1, 2, 6, 3, 7);
    const Floats t3 = __builtin_shufflevector(e2, e3, 2, 6, 3, 7);
    store4(out, __builtin_shufflevector(t0, t1, 0, 1, 4, 5));
    store4(out + 4, __builtin_shufflevector(t0, t1, 2, 3, 6, 7));
    store4(out + 8, __builtin_shufflevector(t2, t3, 0, 1, 4, 5));
    store4(out + 12, __builtin_shufflevector(t2, t3, 2, 3, 6, 7));
  }
}

// Derivative entries of the peaks of kind K at point i, four peaks side by
// side, the rest one by one.
template <int K>
[[gnu::always_inline]] inline void peaklanes(const Pattern& pattern, int i, const float* peaks,
                                             const KindPeaks& kp, float* row, const RowScale& s) {
  const int npeaks = kp.count;
  const float* summary = pattern.tables.h0 + 4 * i;
  const double sw = static_cast<double>(summary[1]) + static_cast<double>(summary[2]);
  int k = 0;
  if (pattern.tables.lane_den[i] > 0.0) {
    Lanes a, b1, b2, c, den;
    broadcast(a, summary[0]);
    broadcast(b1, summary[1]);
    broadcast(b2, summary[2]);
    broadcast(c, summary[3]);
    broadcast(den, pattern.tables.lane_den[i]);
    // The row's scale, read once for all its peaks.
    const bool pol = s.pol, weighted = s.weighted;
    const Floats pk = {s.pk, s.pk, s.pk, s.pk};
    const Floats weight = {s.weight, s.weight, s.weight, s.weight};
    for (; k + kLanes <= npeaks; k += kLanes) {
      Lanes pos, lw, beta, inten;
      loadlanes(pos, kp.pos + k);
      loadlanes(lw, kp.lw + k);
      loadlanes(beta, kp.beta + k);
      loadlanes(inten, kp.inten + k);
      const Lanes num = pos - c;
      const LaneMask far = (num >= den) | (num <= -den);
      PartialsOf<Lanes> acc;
      dshape<K, Lanes>(a, b1, b2, c - pos, lw, beta, acc);
      if (!allset(far)) {
        // The near form in every lane, as peakpartials forms it.
        PartialsOf<Lanes> sum;
        const float* rows = pattern.tables.h[i];
        for (int r = 0; r < pattern.tables.hdim[i]; ++r) {
          const float* row = rows + 4 * r;
          Lanes ra, rb1, rb2, re;
          broadcast(ra, row[0]);
          broadcast(rb1, row[1]);
          broadcast(rb2, row[2]);
          broadcast(re, row[3]);
          dshape<K, Lanes>(ra, rb1, rb2, re - pos, lw, beta, sum);
        }
        const Lanes x = num / den;
        Lanes f, t9, g1;
        blendfactor(x, f, t9, g1);
        const Lanes fp = -20.0 * t9 * g1 / den;
        PartialsOf<Lanes> mix;
        mix.v = f * sum.v + (1.0 - f) * acc.v;
        mix.dp = f * sum.dp + (1.0 - f) * acc.dp + fp * (sum.v - acc.v);
        mix.dl = f * sum.dl + (1.0 - f) * acc.dl;
        mix.db = f * sum.db + (1.0 - f) * acc.db;
        mix.ds = f * sum.ds + (1.0 - f) * acc.ds;
        LaneMask wide;
        blended(wide, x);
        choose(sum.v, wide, mix.v, sum.v);
        choose(sum.dp, wide, mix.dp, sum.dp);
        choose(sum.dl, wide, mix.dl, sum.dl);
        choose(sum.db, wide, mix.db, sum.db);
        choose(sum.ds, wide, mix.ds, sum.ds);
        choose(acc.v, far, acc.v, sum.v);
        choose(acc.dp, far, acc.dp, sum.dp);
        choose(acc.dl, far, acc.dl, sum.dl);
        choose(acc.db, far, acc.db, sum.db);
        choose(acc.ds, far, acc.ds, sum.ds);
      }
      Floats e0 = __builtin_convertvector(acc.v, Floats);
      Floats e1 = __builtin_convertvector(inten * acc.dp, Floats);
      Floats e2 = {}, e3 = {};
      if constexpr (K >= 3) e2 = __builtin_convertvector(inten * acc.dl, Floats);
      if constexpr (K == 4) {
        // As in writeentries: the quotient db / (2 beta) from a thousandth
        // of the point's width up, ds below (the divisor of those lanes is
        // held at 1 so that no lane divides by 0).
        Lanes floor, one;
        broadcast(floor, 1e-3 * sw);
        broadcast(one, 1.0);
        const LaneMask quotient = (beta >= floor) & (beta > 0.0);
        Lanes held, ds;
        choose(held, quotient, beta, one);
        choose(ds, quotient, inten * acc.db / (2.0 * held), inten * acc.ds);
        e3 = __builtin_convertvector(ds, Floats);
      }
      auto scale = [&](const Floats& f) {
        e0 *= f, e1 *= f;
        if constexpr (K >= 3) e2 *= f;
        if constexpr (K == 4) e3 *= f;
      };
      if (pol) scale(pk);
      if (weighted) scale(weight);
      interleave<K>(row + K * k, e0, e1, e2, e3);
    }
  }
  for (; k < npeaks; ++k) {
    const float* block = peaks + K * k;
    double lw, beta;
    ownwidths<K>(block, lw, beta);
    const Partials p =
        peakpartials<K>(summary, pattern.tables.h[i], pattern.tables.hdim[i], block[1], lw, beta);
    writeentries<K>(row + K * k, p, block[0], beta, sw, s);
  }
}

// The peak entries of a derivative row at point i, taken with s, from the
// peak values of the set worked out before (rowpeaks).
KALVO_LANE_TARGETS void peakrowof(const Pattern& pattern, float* row, int i, const PeakSet* set,
                                  const PassPeaks& peaks, const RowScale& s) {
  float* at = row;
  peaklanes<2>(pattern, i, set->par2, peaks.kind2, at, s);
  at += 2 * set->count2;
  peaklanes<3>(pattern, i, set->par3, peaks.kind3, at, s);
  at += 3 * set->count3;
  peaklanes<4>(pattern, i, set->par4, peaks.kind4, at, s);
}

void peakrow(const Pattern& pattern, float* row, int i, const PeakSet* set, const RowScale& s) {
  peakrowof(pattern, row, i, set, rowpeaks(set), s);
}

RowScale pointscale(const Pattern& pattern, int i) {
  RowScale s;
  if (pattern.tables.polk != nullptr) s.pol = true, s.pk = pattern.tables.polk[i];
  return s;
}

// ---------------------------------------------------------------------------
// Pool work
//
// Points are handed out in chunks of consecutive points, each starting at a
// multiple of the lane count (so that every point is computed exactly as in
// a pass on one thread). A point near a peak costs many times one far from
// all peaks, so equal chunks are unequal work: the chunks shrink towards the
// end of the pass, so that the workers finish together. The position of the
// next chunk sits on a cache line of its own, away from what every worker
// reads.

constexpr int kChunk = 64;      // points per chunk while much is left
constexpr int kChunkMin = 16;   // points per chunk at the end of a pass
constexpr int kChunkShare = 2;  // a chunk is at most 1/(kChunkShare * workers) of what is left

struct ModellTask {
  alignas(64) std::atomic<int> next;  // first point not yet handed out
  alignas(64) float* r;               // residuals, or null
  float* values;                      // else modell0 of each point
  float* phases;                      // the per-phase sums filled, or null
  int points;
  int workers;
  const Pattern* pattern;  // its y and u filled with the residuals
  const PeakSet* set;
  const Background* background;  // the background of the residuals, or null
  PassPeaks peaks;
};

// Takes the next chunk [i0, i1); false when every point is handed out.
bool takechunk(ModellTask& task, int& i0, int& i1) {
  int at = task.next.load(std::memory_order_relaxed);
  for (;;) {
    const int left = task.points - at;
    if (left <= 0) return false;
    int size = left / (kChunkShare * task.workers);
    size = std::clamp((size + kLanes - 1) / kLanes * kLanes, kChunkMin, kChunk);
    const int end = std::min(task.points, at + size);
    if (task.next.compare_exchange_weak(at, end, std::memory_order_relaxed)) {
      i0 = at;
      i1 = end;
      return true;
    }
  }
}

void modellparfkt(uint64_t arg) {
  auto* task = reinterpret_cast<ModellTask*>(arg);
  const Pattern& pattern = *task->pattern;
  const PeakSet* set = task->set;
  const Background* background = task->background;
  float v[kChunk];
  for (int i0, i1; takechunk(*task, i0, i1);) {
    if (task->r == nullptr) {
      modellpoints(pattern, i0, i1, set, task->peaks, task->values + i0, task->phases);
      continue;
    }
    modellpoints(pattern, i0, i1, set, task->peaks, v, task->phases);
    for (int i = i0; i < i1; ++i) {
      const float b = untpoint(*background, set->bg, i, pattern.sinx[i]);
      if (pattern.u != nullptr) pattern.u[i] = b;
      const double total = static_cast<double>(b) + static_cast<double>(v[i - i0]);
      if (pattern.y != nullptr) pattern.y[i] = static_cast<float>(total);
      task->r[i] = static_cast<float>((total - pattern.intensitaet[i]) * pattern.w[i]);
    }
  }
}

// Residuals (r given) or modell0 values of the points 0 .. points-1 on the
// pool, filling the rows of the per-phase sums phases when given; the
// residuals over the background background (null for the values).
void modellpass(const Pattern& pattern, float* r, float* values, int points, const PeakSet* set,
                float* phases, const Background* background) {
  ModellTask task;
  task.r = r;
  task.values = values;
  task.phases = phases;
  task.points = points;
  task.set = set;
  task.background = background;
  task.pattern = &pattern;
  task.peaks = hoist(set);
  task.workers = std::max(1, nthreads);
  task.next.store(0);
  // Any worker takes chunks from the shared position: one that comes late
  // finds none left and holds up nobody.
  nshare(modellparfkt, reinterpret_cast<uint64_t>(&task));
  nwait();
}

// The slope and curvature sums of two neighbouring centres, each over its
// window (n0 values from at0, n1 from at1) in order, into sums (a0, a1, b0,
// b1). Out of line, so that its loop has the registers to itself.
[[gnu::noinline]] void twocentres(const float* at0, const float* at1, const double* ws0,
                                  const double* wc0, const double* ws1, const double* wc1, int n0,
                                  int n1, double* sums) {
  const int n = std::min(n0, n1);
  double a0 = 0.0, a1 = 0.0, b0 = 0.0, b1 = 0.0;
  for (int k = 0; k < n; ++k) {
    const auto v0 = static_cast<double>(at0[k]);
    const auto v1 = static_cast<double>(at1[k]);
    a0 += ws0[k] * v0;
    a1 += wc0[k] * v0;
    b0 += ws1[k] * v1;
    b1 += wc1[k] * v1;
  }
  for (int k = n; k < n0; ++k) {
    const auto v0 = static_cast<double>(at0[k]);
    a0 += ws0[k] * v0;
    a1 += wc0[k] * v0;
  }
  for (int k = n; k < n1; ++k) {
    const auto v1 = static_cast<double>(at1[k]);
    b0 += ws1[k] * v1;
    b1 += wc1[k] * v1;
  }
  sums[0] = a0, sums[1] = a1, sums[2] = b0, sums[3] = b1;
}

// The residuals of the derivative rows t0 .. t1-1: the windows over the
// model values of the points 0 .. needed-1 (a point outside them counts 0).
// The slope and the curvature row of a centre are summed in one loop, as two
// sums each in its own order, so that the additions of one do not wait for
// those of the other.
void ddmresiduals(const Pattern& pattern, float* r, int t0, int t1, int needed, DdmWeights& slope,
                  DdmWeights& curvature) {
  for (int t = t0; t < t1;) {
    const int c = t / 2;
    const int rc = pattern.ddm.ddmrange[c];
    const float* at = pattern.tables.ddmvalues + c + 2;
    const bool inside = c + 2 - rc >= 0 && c + 2 + rc < needed;
    // Two centres side by side: four sums, each over its window in order.
    if (inside && t % 2 == 0 && t + 3 < t1) {
      const int r1 = pattern.ddm.ddmrange[c + 1];
      if (c + 3 - r1 >= 0 && c + 3 + r1 < needed && rc <= DdmWeights::kTabulated &&
          r1 <= DdmWeights::kTabulated) {
        // The tables grown first, so that the weights taken below stay put.
        slope.of(std::max(rc, r1));
        curvature.of(std::max(rc, r1));
        const double* ws0 = slope.of(rc) - rc;
        const double* wc0 = curvature.of(rc) - rc;
        const double* ws1 = slope.of(r1) - r1;
        const double* wc1 = curvature.of(r1) - r1;
        double sums[4];
        twocentres(at - rc, at + 1 - r1, ws0, wc0, ws1, wc1, 2 * rc + 1, 2 * r1 + 1, sums);
        for (int k = 0; k < 4; ++k)
          r[t + k] = static_cast<float>((sums[k] - pattern.intensitaet[t + k]) * pattern.w[t + k]);
        t += 4;
        continue;
      }
    }
    if (inside && t % 2 == 0 && t + 1 < t1) {
      const double* ws = slope.of(rc);
      const double* wc = curvature.of(rc);
      double s0 = 0.0, s1 = 0.0;
      for (int j = -rc; j <= rc; ++j) {
        const auto v = static_cast<double>(at[j]);
        s0 += ws[j] * v;
        s1 += wc[j] * v;
      }
      r[t] = static_cast<float>((s0 - pattern.intensitaet[t]) * pattern.w[t]);
      r[t + 1] = static_cast<float>((s1 - pattern.intensitaet[t + 1]) * pattern.w[t + 1]);
      t += 2;
      continue;
    }
    const double* weight = t % 2 == 0 ? slope.of(rc) : curvature.of(rc);
    double sum = 0.0;
    if (inside) {
      for (int j = -rc; j <= rc; ++j) sum += weight[j] * static_cast<double>(at[j]);
    } else {
      for (int j = -rc; j <= rc; ++j) {
        const int point = c + 2 + j;
        const double v = point >= 0 && point < needed ? at[j] : 0.0f;
        sum += weight[j] * v;
      }
    }
    r[t] = static_cast<float>((sum - pattern.intensitaet[t]) * pattern.w[t]);
    ++t;
  }
}

// The model of the points and the windows of the rows are one pass on the
// pool: chunks of points are taken in ascending order, a group of rows as
// soon as the points of its windows are finished (before any further
// points).
constexpr int kDdmPointChunk = 32;  // a multiple of the lane count
static_assert(kDdmPointChunk % kLanes == 0);
constexpr int kDdmRowGroup = 64;

struct DdmModelTask {
  alignas(64) std::atomic<int32_t> nextpoint;  // the next chunk of points to take
  alignas(64) std::atomic<int32_t> nextrow;    // the next group of rows to take
  alignas(64) float* r;
  Pattern* pattern;
  const PeakSet* set;
  PassPeaks peaks;
  int needed;  // points the windows take in
  int chunks, groups;
  std::atomic<uint8_t>* chunkdone;
  const int32_t* firstchunk;  // per group of rows the chunks of points it waits for
  const int32_t* lastchunk;
};

// The storage of the pass's flags and of the chunks each group of rows
// waits for; it grows only.
struct DdmModelRoom {
  size_t size = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> done;
  std::vector<int32_t> firstchunk, lastchunk;
};

// Takes and computes the next item of the pass: the next group of rows when
// its points are finished, else the next chunk of points. False when
// neither is to be had now.
bool ddmmodelnext(DdmModelTask& task, DdmWeights& slope, DdmWeights& curvature) {
  Pattern& pattern = *task.pattern;
  int32_t g = task.nextrow.load(std::memory_order_acquire);
  if (g < task.groups) {
    bool ready = true;
    for (int32_t c = task.firstchunk[g]; ready && c <= task.lastchunk[g]; ++c)
      ready = task.chunkdone[c].load(std::memory_order_acquire) != 0;
    if (ready && task.nextrow.compare_exchange_strong(g, g + 1, std::memory_order_acq_rel)) {
      const int t0 = g * kDdmRowGroup;
      ddmresiduals(pattern, task.r, t0, std::min(pattern.m, t0 + kDdmRowGroup), task.needed, slope,
                   curvature);
      return true;
    }
  }
  if (task.nextpoint.load(std::memory_order_relaxed) < task.chunks) {
    const int32_t c = task.nextpoint.fetch_add(1, std::memory_order_acq_rel);
    if (c < task.chunks) {
      const int i0 = c * kDdmPointChunk, i1 = std::min(task.needed, i0 + kDdmPointChunk);
      modellpoints(pattern, i0, i1, task.set, task.peaks, pattern.tables.ddmvalues + i0,
                   pattern.yphasen);
      for (int point = i0; point < i1; ++point) {
        if (pattern.y != nullptr) pattern.y[point] = pattern.tables.ddmvalues[point];
        if (pattern.u != nullptr) pattern.u[point] = 0.0f;
      }
      task.chunkdone[c].store(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void ddmmodelfkt(uint64_t arg) {
  auto* task = reinterpret_cast<DdmModelTask*>(arg);
  thread_local DdmWeights slope(0), curvature(1);
  slope.use(task->pattern->ddm.weights);
  curvature.use(task->pattern->ddm.weights);
  while (ddmmodelnext(*task, slope, curvature)) {
  }
}

void modellddm(Pattern& pattern, float* r, const PeakSet* set) {
  const int mm = pattern.ddm.ddm_mmax;
  const int npoints = pattern.tables.m_h;
  // The windows take in the points 0 .. mm+1 and then c+2+mm for every
  // centre c, as far as there are points.
  int needed = std::min(npoints, mm + 2);
  if (pattern.m > 0) needed = std::max(needed, std::min(npoints, (pattern.m - 1) / 2 + mm + 3));
  if (needed > pattern.tables.ddmvaluessize) {
    std::free(pattern.tables.ddmvalues);
    pattern.tables.ddmvalues = zalloc<float>(static_cast<size_t>(needed));
    pattern.tables.ddmvaluessize = needed;
  }
  DdmModelTask task;
  task.r = r;
  task.pattern = &pattern;
  task.set = set;
  task.peaks = hoist(set);
  task.needed = needed;
  task.chunks = (needed + kDdmPointChunk - 1) / kDdmPointChunk;
  task.groups = (pattern.m + kDdmRowGroup - 1) / kDdmRowGroup;
  // The calling thread's, lent to the workers for the pass.
  thread_local DdmModelRoom room;
  const auto chunks = static_cast<size_t>(task.chunks);
  if (room.size < chunks) {
    room.size = chunks;
    room.done = std::make_unique<std::atomic<uint8_t>[]>(chunks);
  }
  for (size_t c = 0; c < chunks; ++c) room.done[c].store(0, std::memory_order_relaxed);
  // The points of a group's windows (a point outside the model's points
  // counts 0 and is waited for by nobody).
  room.firstchunk.resize(static_cast<size_t>(task.groups));
  room.lastchunk.resize(static_cast<size_t>(task.groups));
  for (int g = 0; g < task.groups; ++g) {
    const int t0 = g * kDdmRowGroup, t1 = std::min(pattern.m, t0 + kDdmRowGroup) - 1;
    int from = needed, to = 0;
    for (int c = t0 / 2; c <= t1 / 2; ++c) {
      from = std::min(from, c + 2 - pattern.ddm.ddmrange[c]);
      to = std::max(to, c + 2 + pattern.ddm.ddmrange[c]);
    }
    from = std::max(from, 0);
    to = std::min(to, needed - 1);
    room.firstchunk[static_cast<size_t>(g)] = from / kDdmPointChunk;
    room.lastchunk[static_cast<size_t>(g)] = to >= from ? to / kDdmPointChunk : -1;
  }
  task.chunkdone = room.done.get();
  task.firstchunk = room.firstchunk.data();
  task.lastchunk = room.lastchunk.data();
  task.nextpoint.store(0);
  task.nextrow.store(0);
  // Each point and each row's window is summed in the same order whichever
  // thread takes it.
  if (nthreads <= 1) {
    ddmmodelfkt(reinterpret_cast<uint64_t>(&task));
    return;
  }
  nshare(ddmmodelfkt, reinterpret_cast<uint64_t>(&task));
  nwait();
  // A worker leaves when it finds nothing to take: the next group of rows
  // waits for points that others still compute, and no points are left.
  // Two workers finishing the last chunks at the same moment may each write
  // their flag and read the other's before it is seen (a flag written and
  // another read next are not kept in that order between processors), and
  // both leave with rows that no one takes. After the pass every flag is
  // seen, so the calling thread takes the rows left; a row is the same
  // whichever thread sums it.
  ddmmodelfkt(reinterpret_cast<uint64_t>(&task));
}

// Derivative mode rows: a window of 2M+1 unweighted point rows kept between
// the calls of one pass (rows 0 .. m-1 in order from one thread), as a ring.
float* ablrow(const Pattern& pattern, int k) {
  return pattern.tables.ablwindow +
         static_cast<size_t>((pattern.tables.ablfirst + k) % pattern.tables.ablsize) *
             pattern.tables.abllength;
}

void ablpoint(const Pattern& pattern, int point, float* dst, const PeakSet* set) {
  if (point < pattern.tables.m_h)
    peakrow(pattern, dst, point, set, pointscale(pattern, point));
  else
    for (int p = 0; p < pattern.tables.abllength; ++p) dst[p] = 0.0f;
}

}  // namespace

void ablfree(Pattern& pattern) {
  std::free(pattern.tables.ablwindow);
  std::free(pattern.tables.ablsum);
  pattern.tables.ablwindow = nullptr;
  pattern.tables.ablsum = nullptr;
  pattern.tables.ablsize = pattern.tables.abllength = 0;
  pattern.tables.ablnext = 0;
}

namespace {

void ableitungddm(Pattern& pattern, float* row, int t, const PeakSet* set) {
  const int np = peakentries(set);
  const int mm = pattern.ddm.ddm_mmax;
  if (t == 0) {
    ablfree(pattern);
    pattern.tables.ablsize = 2 * mm + 1;
    pattern.tables.abllength = np;
    pattern.tables.ablwindow =
        zalloc<float>(static_cast<size_t>(pattern.tables.ablsize) * (np > 0 ? np : 1));
    pattern.tables.ablsum = zalloc<double>(np > 0 ? static_cast<size_t>(np) : 1);
    pattern.tables.ablfirst = 0;
    for (int k = mm - 1; k <= 2 * mm; ++k) ablpoint(pattern, k - mm + 1, ablrow(pattern, k), set);
  } else if (t != pattern.tables.ablnext || np != pattern.tables.abllength ||
             pattern.tables.ablwindow == nullptr) {
    internal_error("ableitung order", kModule, __LINE__);
  }
  const int c = t / 2;
  if (t % 2 == 0) {
    pattern.tables.ablfirst = (pattern.tables.ablfirst + 1) % pattern.tables.ablsize;
    ablpoint(pattern, c + 2 + mm, ablrow(pattern, 2 * mm), set);
  }
  const int rc = pattern.ddm.ddmrange[c];
  double* acc = pattern.tables.ablsum;
  for (int p = 0; p < np; ++p) acc[p] = 0.0;
  for (int j = -rc; j <= rc; ++j) {
    const double coef = ddmpolynome(j, t % 2, rc);
    const float* src = ablrow(pattern, mm + j);
    for (int p = 0; p < np; ++p) acc[p] += coef * src[p];
  }
  const double weight = pattern.w[t];
  for (int p = 0; p < np; ++p) row[p] = static_cast<float>(weight * acc[p]);
  for (int k = 0; k < set->ru; ++k) row[np + k] = 0.0f;
  pattern.tables.ablnext = t + 1;
  if (t >= pattern.m - 1) ablfree(pattern);
}

}  // namespace

}  // namespace pattern

using namespace pattern;

// ---------------------------------------------------------------------------
// Kernels

float p2(const float* summary, const float* table, int ncomp, const float* peaks, int npeaks,
         const int32_t* ix, float* yrow) {
  return kernel<2>(summary, table, ncomp, peaks, npeaks, ix, yrow);
}

float p3(const float* summary, const float* table, int ncomp, const float* peaks, int npeaks,
         const int32_t* ix, float* yrow) {
  return kernel<3>(summary, table, ncomp, peaks, npeaks, ix, yrow);
}

float p4(const float* summary, const float* table, int ncomp, const float* peaks, int npeaks,
         const int32_t* ix, float* yrow) {
  return kernel<4>(summary, table, ncomp, peaks, npeaks, ix, yrow);
}

// ---------------------------------------------------------------------------
// Pattern model

float modell0(Pattern& pattern, int i, const PeakSet* set) {
  return pointvalue(pattern, i, set, pattern.yphasen);
}

void modell(Pattern& pattern, float* r, const PeakSet* set, const Background& background) {
  if (pattern.m <= 0) return;
  if (ddmmode(pattern)) {
    checktables(pattern, pattern.m / 2 + 4, __LINE__);
    modellddm(pattern, r, set);
    return;
  }
  checktables(pattern, pattern.m, __LINE__);
  modellpass(pattern, r, nullptr, pattern.m, set, pattern.yphasen, &background);
}

void modellpunkte(const Pattern& pattern, float* values, int points, const PeakSet* set) {
  if (points <= 0) return;
  checktables(pattern, points, __LINE__);
  modellpass(pattern, nullptr, values, points, set, nullptr, nullptr);
}

void ableitung0(const Pattern& pattern, float* row, int i, const PeakSet* set) {
  int at = 0;
  at += kindpartials<2>(pattern, i, set->par2, set->count2, row + at);
  at += kindpartials<3>(pattern, i, set->par3, set->count3, row + at);
  at += kindpartials<4>(pattern, i, set->par4, set->count4, row + at);
  if (pattern.tables.polk != nullptr) {
    const float pk = pattern.tables.polk[i];
    for (int k = 0; k < at; ++k) row[k] *= pk;
  }
}

void ableitungpunkt(const Pattern& pattern, float* row, int i, const PeakSet* set) {
  if (i < 0 || i >= pattern.tables.m_h) internal_error("ableitungpunkt point", kModule, __LINE__);
  peakrow(pattern, row, i, set, pointscale(pattern, i));
}

void ableitungpunkte(const Pattern& pattern, float* rows, size_t stride, int i0, int n,
                     const PeakSet* set) {
  if (n <= 0) return;
  if (i0 < 0 || i0 + n > pattern.tables.m_h)
    internal_error("ableitungpunkt point", kModule, __LINE__);
  const PassPeaks& peaks = rowpeaks(set);
  for (int k = 0; k < n; ++k)
    peakrowof(pattern, rows + static_cast<size_t>(k) * stride, i0 + k, set, peaks,
              pointscale(pattern, i0 + k));
}

namespace {

// The ordinary-mode row of residual t from the set's peak values.
void ordinaryrow(const Pattern& pattern, float* row, int t, const PeakSet* set,
                 const PassPeaks& peaks, const Background& background) {
  checktables(pattern, t + 1, __LINE__);
  const float weight = pattern.w[t];
  RowScale s = pointscale(pattern, t);
  s.weighted = true;
  s.weight = weight;
  peakrowof(pattern, row, t, set, peaks, s);
  const int np = peakentries(set);
  // The background entries are cleared first: a background set up with
  // fewer functions than the set has coefficients leaves the rest at 0.
  float* bg = row + np;
  for (int k = 0; k < set->ru; ++k) bg[k] = 0.0f;
  untapoint(background, set->bg, bg, t, pattern.sinx[t]);
  for (int k = 0; k < set->ru; ++k) bg[k] *= weight;
}

}  // namespace

void ableitung(Pattern& pattern, float* row, int t, const PeakSet* set,
               const Background& background) {
  if (t < 0 || t >= pattern.m) internal_error("ableitung row", kModule, __LINE__);
  if (ddmmode(pattern)) {
    checktables(pattern, pattern.m / 2 + 4, __LINE__);
    ableitungddm(pattern, row, t, set);
    return;
  }
  ordinaryrow(pattern, row, t, set, rowpeaks(set), background);
}

void ableitungen(Pattern& pattern, float* rows, size_t stride, int t0, int n, const PeakSet* set,
                 const Background& background) {
  if (n <= 0) return;
  if (t0 < 0 || t0 + n > pattern.m) internal_error("ableitung row", kModule, __LINE__);
  if (ddmmode(pattern)) {
    for (int k = 0; k < n; ++k)
      ableitung(pattern, rows + static_cast<size_t>(k) * stride, t0 + k, set, background);
    return;
  }
  // The set stays the same over the rows: its peak values are looked up once.
  const PassPeaks& peaks = rowpeaks(set);
  for (int k = 0; k < n; ++k)
    ordinaryrow(pattern, rows + static_cast<size_t>(k) * stride, t0 + k, set, peaks, background);
}

}  // namespace model
