// The sample's transparency folded into a traced profile, as a
// crystallographer gives it: D the absorption length 1/mu, T the thickness of
// the sample layer, R the goniometer radius. The profile is traced through
// narrow slits without Soller collimators: a flat-topped line with sharp
// edges, which the folded line shape keeps on its high-angle side beside the
// long tail of the penetration on the other.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "geqrun.hpp"
#include "testsupport.hpp"
#include "zelmarrun.hpp"

namespace {

using Keys = std::map<std::string, std::string>;

constexpr double kPi = 3.141592653589793;
constexpr double kRadius = 200;

struct Line {
  double centroid;  // degrees 2theta, on probast's scale
  double weight;    // the line's area
};

// probast at 2theta, with the set-up given (none when D is empty).
Line probe(const zrun::Workplace& wp, double twotheta, const std::string& d, const std::string& t) {
  Keys k{{"LINTOR", "narrow"}, {"zweiTheta", std::to_string(twotheta)}, {"SAVE", "N"}};
  if (!d.empty()) {
    k["D"] = d;
    k["T"] = t;
    k["R"] = std::to_string(kRadius);
  }
  ktest::RunResult r = wp.run("probast", k);
  EXPECT_EQ(r.status, 0) << r.out;
  const geqrun::Blocks b = geqrun::columns(ktest::read_file(wp.install.file("probast.out")));
  if (b.empty() || b[0].size() < 2) {
    ADD_FAILURE() << "no line shape";
    return {0, 0};
  }
  double sum = 0, first = 0;
  for (const geqrun::Point& p : b[0]) {
    sum += p.y;
    first += p.x * p.y;
  }
  const double step = std::fabs(b[0].back().x - b[0].front().x) / (b[0].size() - 1.0);
  return {first / sum, sum * step};
}

// The centroid of a reflecting sample of a = 2T/(D sin theta) absorption
// lengths along the paths moves by the thick-sample shift -D sin 2theta/(2R)
// (radians) times 1 - a e^-a/(1 - e^-a), and the line keeps 1 - e^-a of its
// weight. At every angle and absorption length the refit meets its goal
// (before, it ran out of work while polishing components that met it,
// and stopped with -15 at most angles from D = 0.2 mm on).
TEST(SampleTransparency, NarrowSlitTraceMovesByTheThickSampleShift) {
  zrun::Workplace wp;
  const Keys trace{{"LINTOR", "narrow"},    {"R", "200"},           {"FocusH", "0.5"},
                   {"FocusW", "0.04"},      {"HSlitR", "100"},      {"HSlitW", "1"},
                   {"VSlitH", "0.5"},       {"VSlitR", "100"},      {"DetW", "0.1"},
                   {"DetH", "0.5"},         {"zweiTheta[1]", "20"}, {"zweiTheta[2]", "70"},
                   {"zweiTheta[3]", "120"}, {"SAVE", "N"}};
  ktest::RunResult r = wp.run("zelmar", trace);
  ASSERT_EQ(r.status, 0) << r.out;

  struct Sample {
    const char* d;  // absorption length, mm
    const char* t;  // thickness, mm
  };
  const Sample samples[] = {{"0.02", "1000"}, {"0.2", "1000"}, {"0.5", "1000"}, {"0.2", "0.02"}};
  for (double twotheta : {45.0, 95.0}) {
    const Line ideal = probe(wp, twotheta, "", "");
    for (const Sample& s : samples) {
      SCOPED_TRACE(testing::Message() << "2theta " << twotheta << ", D " << s.d << ", T " << s.t);
      const Line line = probe(wp, twotheta, s.d, s.t);
      const double d = std::stod(s.d), t = std::stod(s.t);
      const double theta = twotheta * kPi / 360;
      const double a = 2 * t / (d * std::sin(theta));
      const double kept = -std::expm1(-a);
      const double thick = -d * std::sin(2 * theta) / (2 * kRadius) * 180 / kPi;
      const double shift = thick * (1 - a * std::exp(-a) / kept);
      EXPECT_NEAR(line.centroid - ideal.centroid, shift, 0.03 * std::fabs(shift));
      EXPECT_NEAR(line.weight / ideal.weight, kept, 0.01);
    }
  }
}

}  // namespace
