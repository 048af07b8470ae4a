// The pattern model and its derivative rows, which work on several points or
// peaks side by side, against the one-point functions modell0 and ableitung0
// taken point by point: every bit of the residuals, the model, background and
// phase columns and the derivative rows must agree, for all three peak kinds,
// with polarisation, in the ordinary and the derivative mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/velmora.hpp"
#include "model/modell_internal.hpp"
#include "modell_fixture.hpp"
#include "runobjects.hpp"

namespace model {
using namespace core;
using namespace scan;

using namespace modelltest;

namespace {

// Index of the first element whose bits differ, or -1.
long firstdifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::memcmp(&a[k], &b[k], sizeof(float)) != 0) return static_cast<long>(k);
  return -1;
}

// Nine peaks of each kind from 45 to 55 degrees (groups of four and one
// left over), so that every point has peaks far from it, peaks blended with
// the far form and, close by, peaks in the exact component sum. Among them
// a kind-3 peak without own width, kind-4 peaks with s = 0 (the derivative
// by s without the division), a negative s (no squared-Lorentzian width) and two peaks on
// the same spot.
PeakSet* manypeaks() {
  PeakSet* s = nullptr;
  peakalloc(nullptr, &s, 0, 0, 3, 9, 9, 9);
  for (int k = 0; k < 9; ++k) {
    const double tt = 45.0 + 1.2 * k;
    float* p2 = s->par2 + 2 * k;
    p2[0] = 50.0f + 7.0f * k, p2[1] = static_cast<float>(position(tt + 0.13));
    float* p3 = s->par3 + 3 * k;
    p3[0] = 80.0f - 3.0f * k, p3[1] = static_cast<float>(position(tt + 0.41));
    p3[2] = k == 4 ? 0.0f : 0.001f * (k + 1);
    float* p4 = s->par4 + 4 * k;
    p4[0] = 60.0f + k, p4[1] = static_cast<float>(position(k == 7 ? 45.0 + 1.2 * 6 : tt + 0.77));
    p4[2] = 0.0015f * (k % 3);
    p4[3] = k == 2 ? 0.0f : k == 5 ? -1e-5f : 4e-6f * k;
    s->ix2[k] = k % 3, s->ix3[k] = (k + 1) % 3, s->ix4[k] = (k + 2) % 3;
  }
  s->bg[0] = 50.0f, s->bg[1] = 40.0f, s->bg[2] = 30.0f;
  return s;
}

class PatternLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    install();
    pattern.radiation.setxray(true);
    pattern.radiation.pol = 0.8f;
    doublet();
    instrument(profile, dir);
    // 1201 points: neither the groups of points nor the chunks of the pool
    // come out even.
    points(pattern, 44.0, 56.0, 0.01);
    for (int t = 0; t < pattern.m; ++t) {
      pattern.intensitaet[t] = static_cast<float>(100.0 + 20.0 * std::sin(0.05 * t));
      pattern.w[t] = static_cast<float>(0.3 + 0.1 * std::cos(0.03 * t));
    }
    hinit(pattern, profile, ktest::thelines, pattern.radiation);
    unt1(bg, 3, pattern.sinx, pattern.m, nullptr, nullptr);
    set = manypeaks();
    total = 2 * set->count2 + 3 * set->count3 + 4 * set->count4 + set->ru;
  }
  void TearDown() override {
    pattern.y = pattern.u = pattern.yphasen = nullptr;
    pattern.nphasen = 0;
    peakfree(&set);
    release(pattern);
    pattern.radiation.setxray(false);
    pattern.radiation.setpol(false);
  }
  ktest::TempDir dir;
  Pattern pattern;
  Profile profile;
  PeakSet* set = nullptr;
  int total = 0;
  Background bg;
};

// The tables are made of the lines and the radiation hinit is given, not of
// the run's (a doublet and X-rays polarised with the factor 0.8, from SetUp):
// one line gives one row per component, the polarisation factor at every
// point is the given one's, and an unpolarised radiation gives no factors.
TEST_F(PatternLanes, TablesFollowTheLinesAndTheRadiationTheyAreGiven) {
  model::Wavelengths one;
  one.ilam = 1;
  one.ij = doubles({1.0});
  one.lj = doubles({1.0 / 0.1540593});
  one.dj = doubles({4e-4});
  one.l0 = one.lj[0];
  Radiation polarised;
  polarised.setxray(true);
  polarised.pol = 0.5f;
  hinit(pattern, profile, one, polarised);
  ProfileTables t = profiletables(pattern);
  ASSERT_EQ(t.points, pattern.m);
  ASSERT_NE(t.polk, nullptr);
  for (int i = 0; i < t.points; ++i) {
    EXPECT_EQ(t.hdim[i], 2) << "point " << i;
    const double c2 = 1.0 - 2.0 * static_cast<double>(pattern.sinx[i]) * pattern.sinx[i];
    EXPECT_EQ(t.polk[i], static_cast<float>((1.0 + 0.5f * c2 * c2) / 2.0)) << "point " << i;
  }
  Radiation unpolarised;
  unpolarised.setsynchrotron(true);
  hinit(pattern, profile, one, unpolarised);
  t = profiletables(pattern);
  EXPECT_EQ(t.polk, nullptr);
  EXPECT_EQ(t.hdim[pattern.m / 2], 2);
  // The run's lines again: two rows per component.
  hinit(pattern, profile, ktest::thelines, pattern.radiation);
  EXPECT_EQ(profiletables(pattern).hdim[pattern.m / 2], 4);
}

TEST_F(PatternLanes, OrdinaryModeAgreesBitForBitWithThePointByPointFunctions) {
  const int npts = pattern.m;
  std::vector<float> ymodel(npts), ubg(npts), cols(3 * static_cast<size_t>(npts));
  pattern.y = ymodel.data(), pattern.u = ubg.data(), pattern.yphasen = cols.data(),
  pattern.nphasen = 3;
  const std::vector<float> r = residuals(pattern, set, bg);
  const std::vector<float> ylanes = ymodel, ulanes = ubg, clanes = cols;

  std::vector<float> rref(npts), yref(npts), uref(npts);
  for (int i = 0; i < npts; ++i) {
    const float v = modell0(pattern, i, set);  // fills row i of yphasen again
    const float b = unt(bg, set->bg, pattern.sinx[i]);
    const double sum = static_cast<double>(b) + static_cast<double>(v);
    yref[i] = static_cast<float>(sum);
    uref[i] = b;
    rref[i] = static_cast<float>((sum - pattern.intensitaet[i]) * pattern.w[i]);
  }
  EXPECT_EQ(firstdifference(r, rref), -1);
  EXPECT_EQ(firstdifference(ylanes, yref), -1);
  EXPECT_EQ(firstdifference(ulanes, uref), -1);
  EXPECT_EQ(firstdifference(clanes, cols), -1);

  std::vector<float> rows(static_cast<size_t>(npts) * total), ref(rows.size());
  const int np = total - set->ru;
  for (int t = 0; t < npts; ++t) {
    ableitung(pattern, rows.data() + static_cast<size_t>(t) * total, t, set, bg);
    float* row = ref.data() + static_cast<size_t>(t) * total;
    ableitung0(pattern, row, t, set);
    for (int k = 0; k < set->ru; ++k) row[np + k] = 0.0f;
    unta(bg, set->bg, row + np, pattern.sinx[t]);
    for (int k = 0; k < total; ++k) row[k] *= pattern.w[t];
  }
  const long at = firstdifference(rows, ref);
  EXPECT_EQ(at, -1) << "row " << at / total << " entry " << at % total;
  // The same rows taken eight at a time (the last group shorter).
  std::vector<float> batch(rows.size(), -1.0f);
  for (int t0 = 0; t0 < npts; t0 += 8)
    ableitungen(pattern, batch.data() + static_cast<size_t>(t0) * total, static_cast<size_t>(total),
                t0, std::min(8, npts - t0), set, bg);
  const long bat = firstdifference(batch, rows);
  EXPECT_EQ(bat, -1) << "row " << bat / total << " entry " << bat % total;
}

// The model values of a run of points (a phase's own contribution) agree to
// the bit with modell0 point by point, also for a run that ends inside a
// group of points, and leave the phase columns as they were.
TEST_F(PatternLanes, PointValuesAgreeBitForBitAndLeaveThePhaseColumnsAlone) {
  std::vector<float> ref(static_cast<size_t>(pattern.m));
  for (int i = 0; i < pattern.m; ++i) ref[static_cast<size_t>(i)] = modell0(pattern, i, set);
  std::vector<float> cols(3 * static_cast<size_t>(pattern.m), -7.0f);
  pattern.yphasen = cols.data(), pattern.nphasen = 3;
  for (const int count : {pattern.m, pattern.m - 2, 5}) {
    SCOPED_TRACE(count);
    std::vector<float> values(static_cast<size_t>(count), -1.0f);
    modellpunkte(pattern, values.data(), count, set);
    EXPECT_EQ(firstdifference(values, std::vector<float>(ref.begin(), ref.begin() + count)), -1);
  }
  EXPECT_EQ(firstdifference(cols, std::vector<float>(cols.size(), -7.0f)), -1);
}

// The responses of a point to lines without own width, four positions at a
// time, agree to the bit with peakvalue: positions far from the point's
// centroid, where the component sum is blended with the far form, and close
// to it. The position of strongest response of every point, which the tables
// work out so, is the component, taken in order, of the largest response
// peakvalue gives. One to three wavelength lines and instrument profiles of
// two to five components, so that the points hold 4, 5, 6 and 9 components.
TEST_F(PatternLanes, ResponsesToLinesAgreeBitForBitWithThePointByPointValues) {
  const struct { int lines, components; } setups[] = {{2, 2}, {1, 5}, {2, 3}, {3, 3}};
  for (const auto& setup : setups) {
    SCOPED_TRACE(std::to_string(setup.lines) + " lines, " + std::to_string(setup.components) +
                 " components");
    hfrei(pattern);
    model::Wavelengths lines;
    lines.ilam = setup.lines;
    lines.ij = doubles({0.5, 0.3, 0.2});
    lines.lj = doubles({1.0 / 0.1540593, 1.0 / 0.1544427, 1.0 / 0.1392});
    lines.dj = doubles({4e-4, 5e-4, 6e-4});
    double total = 0.0, l0 = 0.0;
    for (int k = 0; k < setup.lines; ++k) total += lines.ij[k];
    for (int k = 0; k < setup.lines; ++k) l0 += (lines.ij[k] /= total) * lines.lj[k];
    lines.l0 = l0;
    std::string ger = "TITEL=test\nTHETA=25 N=" + std::to_string(setup.components) + "\n";
    for (int c = 0; c < setup.components; ++c)
      ger += std::to_string(1.0 / setup.components) + " " + std::to_string(2e-4 * c) + " " +
             std::to_string(6e-4 + 3e-4 * c) + "\n";
    ktest::write_file(dir.file("comp.ger"), ger);
    model::ger1(profile, dir.file("comp").c_str());
    hinit(pattern, profile, lines, pattern.radiation);
    const ProfileTables t = profiletables(pattern);
    ASSERT_EQ(t.points, pattern.m);
    EXPECT_EQ(t.hdim[pattern.m / 2], setup.lines * setup.components);
    int zones[3] = {0, 0, 0};  // responses checked far, blended and close
    for (int i = 0; i < t.points; i += 7) {
      const float* summary = t.h0 + 4 * i;
      const int nrows = t.hdim[i];
      const double reach = 15.0 * (static_cast<double>(summary[1]) + summary[2]);
      for (const double step : {-1.3, -0.9, -0.3, -0.004, 0.0, 0.02, 0.6, 1.0}) {
        double pos[4], out[4];
        for (int l = 0; l < 4; ++l) pos[l] = summary[3] + (step + 0.05 * l * l) * reach;
        pattern::lineresponses(summary, t.h[i], nrows, pos, out);
        for (int l = 0; l < 4; ++l) {
          const double x = std::fabs(pos[l] - summary[3]) / reach;
          ++zones[x >= 1.0 ? 0 : x > 0.01 ? 1 : 2];
          const double ref = pattern::peakvalue<2>(summary, t.h[i], nrows, pos[l], 0.0, 0.0);
          EXPECT_EQ(std::memcmp(&out[l], &ref, sizeof ref), 0) << "point " << i << " at " << pos[l];
        }
      }
    }
    EXPECT_GT(zones[0], 0);
    EXPECT_GT(zones[1], 0);
    EXPECT_GT(zones[2], 0);
    for (int i = 0; i < t.points; ++i) {
      const int nrows = t.hdim[i];
      const float* rows = t.h[i];
      double best = 0.0, position = 0.0;
      for (int r = 0; r < nrows; ++r) {
        const double v =
            pattern::peakvalue<2>(t.h0 + 4 * i, rows, nrows, rows[4 * r + 3], 0.0, 0.0);
        if (v > best) best = v, position = rows[4 * r + 3];
      }
      ASSERT_GT(best, 0.0) << "point " << i;
      EXPECT_EQ(std::memcmp(&t.sdata[i], &position, sizeof position), 0) << "point " << i;
    }
  }
}

TEST_F(PatternLanes, DerivativeModeAgreesBitForBitWithThePointByPointFunctions) {
  const int npts = pattern.m;
  std::vector<float> ymodel(npts, -1.0f), cols(3 * static_cast<size_t>(npts), -1.0f);
  pattern.y = ymodel.data(), pattern.yphasen = cols.data(), pattern.nphasen = 3;
  ddmon(pattern, 9);
  for (int t = 0; t < pattern.m; ++t) {
    pattern.intensitaet[t] = static_cast<float>(2.0 * std::sin(0.05 * t));
    pattern.w[t] = static_cast<float>(0.3 + 0.1 * std::cos(0.03 * t));
  }
  const std::vector<float> r = residuals(pattern, set, bg);
  const std::vector<float> ylanes = ymodel, clanes = cols;

  std::vector<float> value(npts);
  for (int i = 0; i < npts; ++i) value[i] = modell0(pattern, i, set);
  std::vector<float> rref(pattern.m);
  for (int t = 0; t < pattern.m; ++t) {
    const int c = t / 2, rc = pattern.ddm.ddmrange[c];
    double sum = 0.0;
    for (int j = -rc; j <= rc; ++j) sum += ddmpolynome(j, t % 2, rc) * value[c + 2 + j];
    rref[t] = static_cast<float>((sum - pattern.intensitaet[t]) * pattern.w[t]);
  }
  EXPECT_EQ(firstdifference(r, rref), -1);
  EXPECT_EQ(firstdifference(ylanes, value), -1);
  EXPECT_EQ(firstdifference(clanes, cols), -1);

  const int np = total - set->ru;
  std::vector<float> rows(static_cast<size_t>(pattern.m) * total), ref(rows.size());
  std::vector<std::vector<float>> point(npts, std::vector<float>(np));
  for (int i = 0; i < npts; ++i) ableitung0(pattern, point[i].data(), i, set);
  for (int t = 0; t < pattern.m; ++t) {
    ableitung(pattern, rows.data() + static_cast<size_t>(t) * total, t, set, bg);
    const int c = t / 2, rc = pattern.ddm.ddmrange[c];
    float* row = ref.data() + static_cast<size_t>(t) * total;
    for (int k = 0; k < np; ++k) {
      double sum = 0.0;
      for (int j = -rc; j <= rc; ++j) sum += ddmpolynome(j, t % 2, rc) * point[c + 2 + j][k];
      row[k] = static_cast<float>(static_cast<double>(pattern.w[t]) * sum);
    }
  }
  const long at = firstdifference(rows, ref);
  EXPECT_EQ(at, -1) << "row " << at / total << " entry " << at % total;
}

// The rows remember the set's worked-out peak values between calls; a
// changed parameter must be seen at the very next row.
TEST_F(PatternLanes, RowsFollowEveryChangeOfTheSet) {
  std::vector<float> row(total), ref(total);
  const int t = pattern.m / 2;
  auto reference = [&] {
    ableitung0(pattern, ref.data(), t, set);
    const int np = total - set->ru;
    for (int k = 0; k < set->ru; ++k) ref[np + k] = 0.0f;
    unta(bg, set->bg, ref.data() + np, pattern.sinx[t]);
    for (int k = 0; k < total; ++k) ref[k] *= pattern.w[t];
  };
  const struct {
    float* p;
    const char* what;
  } changes[] = {{set->par2 + 1, "kind-2 position"},
                 {set->par3 + 14, "kind-3 width"},
                 {set->par4 + 23, "kind-4 s"},
                 {set->par4 + 32, "kind-4 intensity"}};
  for (const auto& c : changes) {
    ableitung(pattern, row.data(), t, set, bg);
    *c.p *= 1.001f;
    ableitung(pattern, row.data(), t, set, bg);
    reference();
    EXPECT_EQ(firstdifference(row, ref), -1) << c.what;
    // Also where the rows come several at a time.
    *c.p *= 1.001f;
    ableitungen(pattern, row.data(), static_cast<size_t>(total), t, 1, set, bg);
    reference();
    EXPECT_EQ(firstdifference(row, ref), -1) << c.what << ", rows several at a time";
  }
  // The same parameters in a new record at the old record's place.
  PeakSet* other = nullptr;
  peakalloc(set, &other, 3, 0, set->ru, set->count2, set->count3 - 1, set->count4);
  peakfree(&set);
  set = other;
  total = 2 * set->count2 + 3 * set->count3 + 4 * set->count4 + set->ru;
  row.assign(total, 0.0f), ref.assign(total, 0.0f);
  ableitung(pattern, row.data(), t, set, bg);
  reference();
  EXPECT_EQ(firstdifference(row, ref), -1);
}

}  // namespace
}  // namespace model
