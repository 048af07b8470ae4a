// The model-change tests in-process, on a noise-free neutron pattern of
// two peaks on a flat background: a missing peak is offered as a new peak
// at its place, a peak where there is none as a deletion while the real
// peaks are kept, a change that failed is not offered again until the
// memory of failures is cleared, and the tests of two fits (two scan
// indices) hold nothing in common.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "anpa.hpp"
#include "check.hpp"
#include "core/data.hpp"
#include "core/velmora.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "testsupport.hpp"

namespace {

using model::PeakSet;

constexpr double kPi = 3.141592653589793;
constexpr double kPeakA = 30, kPeakB = 32.5, kNowhere = 28;  // 2theta, degrees

// A 3-parameter peak: intensity, 2theta in degrees, own Lorentzian width.
struct Peak3 {
  float intensity;
  double twotheta;
  float width;
};

// Neutrons of 0.15 nm, an instrument function of one squared-Lorentzian
// component (LINTOR a width), 2theta 25 to 36 degrees in steps of 0.02: the
// counts are the model of the two peaks on a background of one coefficient,
// with the weights of counting statistics. The pattern with the model's
// tables, the lines and the radiation are the fixture's own, as a run's.
class ModelChangeTests : public testing::Test {
 protected:
  void SetUp() override {
    core::setinstalldir(ktest::process_install());
    core::newDATAlist();
    core::setrekart(2);
    radiation.setneutrons(true);
    core::SetStrVar("LINTOR", "0.002");
    model::initlam(lines, "0.15");
    const int n = 551;
    pattern.m = n;
    pattern.sinx = core::kcalloc<float>(n);
    pattern.intensitaet = core::kcalloc<float>(n);
    pattern.w = core::kcalloc<float>(n);
    for (int i = 0; i < n; ++i) {
      pattern.sinx[i] = static_cast<float>(std::sin((25 + 0.02 * i) * kPi / 360));
      pattern.w[i] = 1;
    }
    model::hinit(pattern, profile, lines, radiation);
    // With zero intensities and weight 1 the residual is the model itself.
    PeakSet* truth = set({{400, kPeakA, 0.004f}, {300, kPeakB, 0.004f}});
    kalvo::Curves curves;
    curves.lines = &lines;
    curves.radiation = &radiation;
    curves.pattern = &pattern;
    kalvo::untcurves(curves);
    kalvo::untsetup(curves, 1);
    std::vector<float> r(static_cast<size_t>(n));
    model::modell(pattern, r.data(), truth, curves.background);
    model::peakfree(&truth);
    for (int i = 0; i < n; ++i) {
      pattern.intensitaet[i] = r[i];
      pattern.w[i] = static_cast<float>(1 / std::sqrt(std::fmax(r[i], 1.0f)));
    }
  }

  void TearDown() override {
    model::hfrei(pattern);
    model::freelam(lines);
    std::free(pattern.sinx);
    std::free(pattern.intensitaet);
    std::free(pattern.w);
    pattern.sinx = pattern.intensitaet = pattern.w = nullptr;
    pattern.m = 0;
    core::totalfree();
  }

  // The peaks, sorted as the model needs them, on a background of one
  // coefficient.
  PeakSet* set(const std::vector<Peak3>& peaks) const {
    PeakSet* s = nullptr;
    model::peakalloc(nullptr, &s, 0, 0, 1, 0, static_cast<int>(peaks.size()), 0);
    for (size_t k = 0; k < peaks.size(); ++k) {
      s->par3[3 * k] = peaks[k].intensity;
      s->par3[3 * k + 1] = static_cast<float>(position(peaks[k].twotheta));
      s->par3[3 * k + 2] = peaks[k].width;
    }
    s->bg[0] = 100;
    model::peaksort(s);
    return s;
  }

  double position(double twotheta) const { return 2 * lines.l0 * std::sin(twotheta * kPi / 360); }

  // The tests of one fit over the whole pattern, grid built. The background
  // basis they use is the library's one: a fit sets it up for its set before
  // it tests, and a new fit's grid sets it up anew.
  struct Fit {
    kalvo::IndexFit fit;
    Fit(model::Pattern& pattern, const model::Wavelengths& lines, core::Radiation& radiation) {
      fit.curves.lines = &lines;
      fit.curves.radiation = &radiation;
      fit.curves.pattern = &pattern;
      kalvo::untcurves(fit.curves);
      kalvo::checkinit(fit.tests, fit.curves, pattern.sinx[0], pattern.sinx[pattern.m - 1]);
    }
    kalvo::Candidate first(const PeakSet* s, const char* kinds) {
      kalvo::untsetup(fit.curves, s->ru);
      kalvo::test(fit.tests, fit.curves, s, kinds);
      return kalvo::getfirstrang(fit.tests);
    }
  };

  model::Pattern pattern;
  model::Profile profile;  // none loaded: LINTOR is the width
  model::Wavelengths lines;
  core::Radiation radiation;
};

// The set without the peak at 32.5 degrees: a new peak is the best change,
// at the missing peak's place within a spacing of the finest test peaks.
TEST_F(ModelChangeTests, MissingPeakIsOfferedWhereItIs) {
  PeakSet* s = set({{400, kPeakA, 0.004f}});
  Fit f{pattern, lines, radiation};
  EXPECT_GT(f.fit.tests.testpeakzahl, 0);
  const kalvo::Candidate c = f.first(s, "N");
  EXPECT_EQ(c.kind, 'N');
  EXPECT_NEAR(c.position, position(kPeakB), 0.01);
  EXPECT_GT(c.width, 0);
  model::peakfree(&s);
}

// The two peaks and one of almost no intensity where the pattern has none,
// as a fit leaves them: that one is the one deletion offered, the real
// peaks are kept.
TEST_F(ModelChangeTests, OnlyThePeakWhereThereIsNoneMayBeDeleted) {
  PeakSet* s = set({{400, kPeakA, 0.004f}, {0.01f, kNowhere, 0.004f}, {300, kPeakB, 0.004f}});
  Fit f{pattern, lines, radiation};
  kalvo::Candidate c = f.first(s, "D");
  EXPECT_EQ(c.kind, 'D');
  EXPECT_NEAR(c.position, position(kNowhere), 1e-5);
  c = kalvo::getfirstrang(f.fit.tests);
  EXPECT_EQ(c.kind, '3') << c.kind << " at " << c.position;
  model::peakfree(&s);
}

// A new peak that failed is not offered again, nor one close to it, until
// the memory of failures is cleared; the tests of another fit never knew it.
TEST_F(ModelChangeTests, FailedChangeIsNotOfferedAgainUntilCleared) {
  PeakSet* s = set({{400, kPeakA, 0.004f}});
  Fit f{pattern, lines, radiation};
  const kalvo::Candidate c = f.first(s, "N");
  ASSERT_EQ(c.kind, 'N');
  kalvo::missset(f.fit.tests, c);
  for (kalvo::Candidate o = f.first(s, "N"); o.kind != '3'; o = kalvo::getfirstrang(f.fit.tests))
    EXPECT_FALSE(std::fabs(o.position - c.position) < std::fmin(o.width, c.width) &&
                 std::fabs(std::log(o.width / c.width)) < 1)
        << o.kind << " at " << o.position << " width " << o.width;

  // A second fit, while the first remembers its failure.
  Fit other{pattern, lines, radiation};
  kalvo::Candidate o = other.first(s, "N");
  EXPECT_EQ(o.kind, 'N');
  EXPECT_EQ(o.position, c.position);
  EXPECT_EQ(o.width, c.width);

  kalvo::missclear(f.fit.tests);
  o = f.first(s, "N");
  EXPECT_EQ(o.kind, 'N');
  EXPECT_EQ(o.position, c.position);
  EXPECT_EQ(o.width, c.width);
  model::peakfree(&s);
}

}  // namespace
