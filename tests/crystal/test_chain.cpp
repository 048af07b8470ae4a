// The chain rule of the derivative rows in each of its forms against the sums
// written out one by one: to the bit, unrounded and rounded, for every number
// of rows side by side.
#include "crystal/chain.hpp"
#include "runobjects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/nspawn.hpp"
#include "crystal/records.hpp"
#include "refinement_fixture.hpp"

namespace {

using namespace core;
using namespace crystal;

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool samebits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Values over many orders of magnitude and of both signs, so that a sum
// taken in any other order than the one ktest::chained writes out differs in
// its last bits; about a third of the kettenregel entries are zero, and each
// parameter has a band of its own, one of them with fewer than four
// entries.
TEST(ChainRule, EveryFormSumsAsWrittenToTheBit) {
  const int kdim = 301, params = 7;
  std::mt19937 random(12345);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  auto value = [&] { return std::ldexp(mantissa(random), exponent(random)); };
  std::vector<float> k(static_cast<size_t>(params) * kdim);
  for (float& x : k) x = random() % 3 == 0 ? 0.0f : value();
  std::vector<int32_t> bands = {0, kdim, 0, kdim, 10, 200, 150, 151, 0, 3, 299, 2, 37, 0};
  std::vector<std::vector<float>> rows(kChainRows, std::vector<float>(kdim));
  for (auto& row : rows)
    for (float& x : row) x = value();

  const int savedthreads = nthreads;
  nthreads = 1;
  ktest::therefinement.noequiv = params;
  ktest::therefinement.kettenregel = k.data();
  ktest::therefinement.kettenregeldim = kdim;
  ktest::therefinement.matrixmultdim = bands.data();
  chainlists(ktest::therefinement);
  chainroom(ktest::therefinement, 1);

  int forms = 0;
  for (const ChainForm form : {ChainForm::plain, ChainForm::avx2}) {
    if (!chainform(form)) continue;
    ++forms;
    for (int n = 1; n <= kChainRows; ++n) {
      SCOPED_TRACE("form " + std::to_string(static_cast<int>(form)) + ", " + std::to_string(n) +
                   " rows");
      const float* p[kChainRows];
      for (int r = 0; r < n; ++r) p[r] = rows[static_cast<size_t>(r)].data();
      const size_t stride = params + 2;
      std::vector<double> unrounded(static_cast<size_t>(n) * stride, -1.0);
      std::vector<float> rounded(static_cast<size_t>(n) * stride, -1.0f);
      chainrows(ktest::therefinement, p, n, nullptr, unrounded.data(), stride, 0);
      chainrows(ktest::therefinement, p, n, rounded.data(), nullptr, stride, 0);
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < params; ++s) {
          const double want = ktest::chained(p[r], s);
          const size_t at = static_cast<size_t>(r) * stride + s;
          EXPECT_TRUE(samebits(unrounded[at], want))
              << "row " << r << " parameter " << s << ": " << unrounded[at] << " != " << want;
          EXPECT_TRUE(samebits(rounded[at], static_cast<float>(want)))
              << "row " << r << " parameter " << s;
        }
      // Nothing is written past the parameters of a row.
      for (int r = 0; r < n; ++r)
        for (size_t s = params; s < stride; ++s) {
          EXPECT_EQ(unrounded[static_cast<size_t>(r) * stride + s], -1.0);
          EXPECT_EQ(rounded[static_cast<size_t>(r) * stride + s], -1.0f);
        }
    }
  }
  EXPECT_GE(forms, 1);

  ktest::therefinement.kettenregel = nullptr;
  ktest::therefinement.matrixmultdim = nullptr;
  ktest::therefinement.kettenregeldim = 0;
  ktest::therefinement.noequiv = 0;
  nthreads = savedthreads;
}

}  // namespace
