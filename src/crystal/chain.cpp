// The chain rule of the derivative rows: the structural columns of data
// rows from their peak-model rows, eight rows side by side, in a plain form
// and in a form for AVX2 chosen at run time where the processor has it, both
// with the same products and sums in the same order. (An AVX-512 form was
// no faster over a whole cycle: its wide instructions slow the clock for the
// peak-model rows computed beside it.)
#include "crystal/chain.hpp"

#include <cstdint>
#include <vector>

#include "core/nspawn.hpp"
#include "crystal/cycle_work.hpp"
#include "crystal/records.hpp"
#include "model/modell_shape.hpp"

// The AVX2 form is not in the thread sanitizer's builds, which take the
// plain form throughout.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(thread_sanitizer)
#define KALVO_CHAIN_AVX2 1
#endif
#else
#define KALVO_CHAIN_AVX2 1
#endif
#endif
#ifdef KALVO_CHAIN_AVX2
#include <immintrin.h>
#endif

namespace crystal {
using namespace core;

namespace {

// Four data rows side by side: per peak-parameter column the four rows'
// values, and per structural parameter the four rows' sums.
typedef float RowFloats __attribute__((vector_size(16)));
typedef double RowSums __attribute__((vector_size(32)));
constexpr int kGroup = 4;
// kChainRows = 8 data rows side by side.
using WideFloats = CycleWork::WideFloats;
using WideColumn = CycleWork::WideColumn;

}  // namespace

void chainlists(Refinement& refinement) {
  CycleWork& cycle = cyclework(refinement);
  cycle.nzstart.assign(static_cast<size_t>(refinement.noequiv) + 1, 0);
  cycle.nzcolumn.clear();
  cycle.nzvalue.clear();
  for (int s = 0; s < refinement.noequiv; ++s) {
    const int first = refinement.matrixmultdim[2 * s], count = refinement.matrixmultdim[2 * s + 1];
    const float* k = refinement.kettenregel + static_cast<size_t>(s) * refinement.kettenregeldim;
    for (int c = first; c < first + count; ++c) {
      if (k[c] == 0.0f) continue;
      cycle.nzcolumn.push_back(c);
      cycle.nzvalue.push_back(k[c]);
    }
    cycle.nzstart[static_cast<size_t>(s) + 1] = static_cast<int32_t>(cycle.nzcolumn.size());
  }
  chainroom(refinement, static_cast<size_t>(nthreads > 0 ? nthreads : 1));
}

namespace {

// The rows p[0 .. n-1] side by side in col, column by column (the rows past
// n repeat row 0).
[[gnu::always_inline]] inline void sidebyside(const Refinement& refinement, const float* const* p,
                                              int n, WideColumn* col) {
  const int kdim = refinement.kettenregeldim;
  const float* q[kChainRows];
  for (int r = 0; r < kChainRows; ++r) q[r] = p[r < n ? r : 0];
  for (int c = 0; c < kdim; ++c)
    col[c].v = WideFloats{q[0][c], q[1][c], q[2][c], q[3][c], q[4][c], q[5][c], q[6][c], q[7][c]};
}

// Row r's sum of parameter s, sums[r], to out[r * stride + s], or unrounded
// to dout[r * stride + s] when dout is given.
[[gnu::always_inline]] inline void storesums(const double* sums, int n, float* out, double* dout,
                                             size_t stride, int s) {
  if (dout != nullptr)
    for (int r = 0; r < n; ++r) dout[static_cast<size_t>(r) * stride + s] = sums[r];
  else
    for (int r = 0; r < n; ++r)
      out[static_cast<size_t>(r) * stride + s] = static_cast<float>(sums[r]);
}

// The structural columns of n <= 8 data rows from their peak-model rows
// p[0 .. n-1], the eight rows side by side; row r's value of parameter s goes
// to out[r * stride + s]. Each row's value is its float products summed in
// double, in four interleaved partial sums (partial sum u takes the
// parameter's u-th, (u+4)-th, ... non-zero entry), so that the additions do
// not wait for each other: the same operations in the same order for every
// row, whatever the rows beside it and the threads. The sums are held in two
// halves of four rows; eight rows take one product of eight floats per
// non-zero entry. col is the worker's own room for the rows side by side.
// With dout given the sums go there unrounded, in place of out.
KALVO_LANE_TARGETS void chainwide(const Refinement& refinement, const float* const* p, int n,
                                  float* out, double* dout, size_t stride, WideColumn* col) {
  sidebyside(refinement, p, n, col);
  const CycleWork& cycle = *refinement.cyclework;
  const int32_t* cols = cycle.nzcolumn.data();
  const float* val = cycle.nzvalue.data();
  for (int s = 0; s < refinement.noequiv; ++s) {
    RowSums l0 = {}, l1 = {}, l2 = {}, l3 = {};
    RowSums h0 = {}, h1 = {}, h2 = {}, h3 = {};
    int32_t t = cycle.nzstart[static_cast<size_t>(s)];
    const int32_t end = cycle.nzstart[static_cast<size_t>(s) + 1];
    auto add = [&](RowSums& low, RowSums& high, int32_t at) {
      const WideFloats x = val[at] * col[cols[at]].v;
      const RowFloats xl = __builtin_shufflevector(x, x, 0, 1, 2, 3);
      const RowFloats xh = __builtin_shufflevector(x, x, 4, 5, 6, 7);
      low += __builtin_convertvector(xl, RowSums);
      high += __builtin_convertvector(xh, RowSums);
    };
    for (; t + 4 <= end; t += 4) {
      add(l0, h0, t);
      add(l1, h1, t + 1);
      add(l2, h2, t + 2);
      add(l3, h3, t + 3);
    }
    if (t < end) add(l0, h0, t++);
    if (t < end) add(l1, h1, t++);
    if (t < end) add(l2, h2, t);
    const RowSums low = (l0 + l1) + (l2 + l3);
    const RowSums high = (h0 + h1) + (h2 + h3);
    double sums[kChainRows];
    for (int r = 0; r < kGroup; ++r) sums[r] = low[r], sums[r + kGroup] = high[r];
    storesums(sums, n, out, dout, stride, s);
  }
}

#ifdef KALVO_CHAIN_AVX2
// sidebyside with AVX2 instructions: eight columns of the eight rows at a
// time, read as eight vectors and transposed in registers, where the plain
// form gathers every column float by float; the columns past the last whole
// eight as in the plain form.
__attribute__((target("avx2"), always_inline)) inline void sidebysideavx2(
    const Refinement& refinement, const float* const* p, int n, WideColumn* col) {
  const int kdim = refinement.kettenregeldim;
  const float* q[kChainRows];
  for (int r = 0; r < kChainRows; ++r) q[r] = p[r < n ? r : 0];
  int c = 0;
  for (; c + 8 <= kdim; c += 8) {
    const __m256 r0 = _mm256_loadu_ps(q[0] + c), r1 = _mm256_loadu_ps(q[1] + c);
    const __m256 r2 = _mm256_loadu_ps(q[2] + c), r3 = _mm256_loadu_ps(q[3] + c);
    const __m256 r4 = _mm256_loadu_ps(q[4] + c), r5 = _mm256_loadu_ps(q[5] + c);
    const __m256 r6 = _mm256_loadu_ps(q[6] + c), r7 = _mm256_loadu_ps(q[7] + c);
    // Pairs of rows interleaved, then quadruples, then the halves swapped
    // across the two lanes of 128 bits.
    const __m256 a0 = _mm256_unpacklo_ps(r0, r1), a1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 a2 = _mm256_unpacklo_ps(r2, r3), a3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 a4 = _mm256_unpacklo_ps(r4, r5), a5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 a6 = _mm256_unpacklo_ps(r6, r7), a7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
    float* out = reinterpret_cast<float*>(col + c);
    _mm256_store_ps(out + 0 * kChainRows, _mm256_permute2f128_ps(b0, b4, 0x20));
    _mm256_store_ps(out + 1 * kChainRows, _mm256_permute2f128_ps(b1, b5, 0x20));
    _mm256_store_ps(out + 2 * kChainRows, _mm256_permute2f128_ps(b2, b6, 0x20));
    _mm256_store_ps(out + 3 * kChainRows, _mm256_permute2f128_ps(b3, b7, 0x20));
    _mm256_store_ps(out + 4 * kChainRows, _mm256_permute2f128_ps(b0, b4, 0x31));
    _mm256_store_ps(out + 5 * kChainRows, _mm256_permute2f128_ps(b1, b5, 0x31));
    _mm256_store_ps(out + 6 * kChainRows, _mm256_permute2f128_ps(b2, b6, 0x31));
    _mm256_store_ps(out + 7 * kChainRows, _mm256_permute2f128_ps(b3, b7, 0x31));
  }
  for (; c < kdim; ++c)
    col[c].v = WideFloats{q[0][c], q[1][c], q[2][c], q[3][c], q[4][c], q[5][c], q[6][c], q[7][c]};
}

// chainwide with AVX2 instructions: the compiler's own conversion of four
// floats to four doubles takes four instructions where one does. The same
// products and sums in the same order.
__attribute__((target("avx2"), always_inline)) inline void addwide(__m256d& low, __m256d& high,
                                                                   float v, const float* c) {
  const __m256 x = _mm256_mul_ps(_mm256_set1_ps(v), _mm256_load_ps(c));
  low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
  high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
}

__attribute__((target("avx2"))) void chainwideavx2(const Refinement& refinement,
                                                   const float* const* p, int n, float* out,
                                                   double* dout, size_t stride, WideColumn* col) {
  sidebysideavx2(refinement, p, n, col);
  const CycleWork& cycle = *refinement.cyclework;
  const int32_t* cols = cycle.nzcolumn.data();
  const float* val = cycle.nzvalue.data();
  const float* at0 = reinterpret_cast<const float*>(col);
  for (int s = 0; s < refinement.noequiv; ++s) {
    __m256d l0 = _mm256_setzero_pd(), l1 = l0, l2 = l0, l3 = l0;
    __m256d h0 = l0, h1 = l0, h2 = l0, h3 = l0;
    int32_t t = cycle.nzstart[static_cast<size_t>(s)];
    const int32_t end = cycle.nzstart[static_cast<size_t>(s) + 1];
    for (; t + 4 <= end; t += 4) {
      addwide(l0, h0, val[t], at0 + static_cast<size_t>(kChainRows) * cols[t]);
      addwide(l1, h1, val[t + 1], at0 + static_cast<size_t>(kChainRows) * cols[t + 1]);
      addwide(l2, h2, val[t + 2], at0 + static_cast<size_t>(kChainRows) * cols[t + 2]);
      addwide(l3, h3, val[t + 3], at0 + static_cast<size_t>(kChainRows) * cols[t + 3]);
    }
    if (t < end) addwide(l0, h0, val[t], at0 + static_cast<size_t>(kChainRows) * cols[t]), ++t;
    if (t < end) addwide(l1, h1, val[t], at0 + static_cast<size_t>(kChainRows) * cols[t]), ++t;
    if (t < end) addwide(l2, h2, val[t], at0 + static_cast<size_t>(kChainRows) * cols[t]);
    double sums[kChainRows];
    _mm256_storeu_pd(sums, _mm256_add_pd(_mm256_add_pd(l0, l1), _mm256_add_pd(l2, l3)));
    _mm256_storeu_pd(sums + kGroup, _mm256_add_pd(_mm256_add_pd(h0, h1), _mm256_add_pd(h2, h3)));
    storesums(sums, n, out, dout, stride, s);
  }
}
#endif

using ChainFunction = void (*)(const Refinement&, const float* const*, int, float*, double*, size_t,
                               WideColumn*);

// The form a processor runs, or nullptr.
ChainFunction formof(ChainForm form) {
  __builtin_cpu_init();
  switch (form) {
    case ChainForm::plain:
      return chainwide;
#ifdef KALVO_CHAIN_AVX2
    case ChainForm::avx2:
      return __builtin_cpu_supports("avx2") ? chainwideavx2 : nullptr;
#endif
    default:
      return nullptr;
  }
}

// The form in use: the AVX2 form where the processor has it.
ChainFunction chosen = [] {
  if (ChainFunction c = formof(ChainForm::avx2)) return c;
  return formof(ChainForm::plain);
}();

}  // namespace

bool chainform(ChainForm form) {
  ChainFunction c = formof(form);
  if (c == nullptr) return false;
  chosen = c;
  return true;
}

void chainroom(const Refinement& refinement, size_t workers) {
  CycleWork& cycle = *refinement.cyclework;
  if (refinement.noequiv > 0 &&
      cycle.widecolumns.size() < workers * static_cast<size_t>(refinement.kettenregeldim))
    cycle.widecolumns.resize(workers * static_cast<size_t>(refinement.kettenregeldim));
}

void chainrows(const Refinement& refinement, const float* const* p, int n, float* out, double* dout,
               size_t stride, int slot) {
  CycleWork& cycle = *refinement.cyclework;
  chosen(refinement, p, n, out, dout, stride,
         cycle.widecolumns.data() +
             static_cast<size_t>(slot) * static_cast<size_t>(refinement.kettenregeldim));
}

}  // namespace crystal
