// Wavelength lines: files of the installation directory, a wavelength given
// as a number, and the two failures (name that is no wavelength, faulty file).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "core/data.hpp"
#include "core/failure.hpp"
#include "core/velmora.hpp"
#include "failure_testing.hpp"
#include "model/lam.hpp"
#include "testsupport.hpp"

namespace model {
using namespace core;

namespace {

void use_install(const ktest::TempDir& dir) { setinstalldir(dir.path()); }

TEST(Wavelengths, FileLinesAndTheirIntensityWeightedMean) {
  Wavelengths lines;
  ktest::TempInstall inst({"err.msg"});
  ktest::write_file(inst.file("two.lam"),
                    "% a doublet\n"
                    "% written by hand\n"
                    "ILAM=2 TITEL=doublet\n"
                    "2 6.0 0.001\n"
                    "1 6.5 0.002\n"
                    "this line is never read\n");
  use_install(inst);
  initlam(lines, "TWO");  // the name is lower-cased and ".lam" added
  ASSERT_EQ(lines.ilam, 2);
  EXPECT_EQ(lines.ij[0], 2.0);
  EXPECT_EQ(lines.ij[1], 1.0);
  EXPECT_EQ(lines.lj[0], 6.0);
  EXPECT_EQ(lines.lj[1], 6.5);
  EXPECT_EQ(lines.dj[0], 0.001);
  EXPECT_EQ(lines.dj[1], 0.002);
  EXPECT_DOUBLE_EQ(lines.l0, (2.0 * 6.0 + 6.5) / 3.0);

  // A second load replaces the first; formulas are allowed in the lines.
  ktest::write_file(inst.file("one.lam"), "ILAM=1\n1 2*3.25 0\n");
  initlam(lines, "one.lam");
  ASSERT_EQ(lines.ilam, 1);
  EXPECT_EQ(lines.lj[0], 6.5);
  EXPECT_EQ(lines.l0, 6.5);
  freelam(lines);
  EXPECT_EQ(lines.ilam, 0);
  EXPECT_EQ(lines.ij, nullptr);
  EXPECT_EQ(lines.l0, 6.5);  // the mean stays
}

TEST(Wavelengths, ANameWithoutFileIsTheWavelengthItself) {
  Wavelengths lines;
  ktest::TempInstall inst({"err.msg"});
  use_install(inst);
  for (const char* name : {"1.5406", "0.15406", "2*0.0709"}) {
    initlam(lines, name);
    const double wavelength = std::stod(name[0] == '2' ? "0.1418" : name);
    ASSERT_EQ(lines.ilam, 1) << name;
    EXPECT_EQ(lines.ij[0], 1.0);
    EXPECT_DOUBLE_EQ(lines.lj[0], 1.0 / wavelength) << name;
    EXPECT_DOUBLE_EQ(lines.l0, 1.0 / wavelength) << name;
    EXPECT_EQ(lines.dj[0], 0.0);
  }
  freelam(lines);
}

TEST(Wavelengths, ShippedCopperFileGivesTheMeanKAlphaWavelength) {
  Wavelengths lines;
  if (!ktest::file_exists(std::string(KALVO_SOURCE_DATA) + "/cu.lam"))
    GTEST_SKIP() << "data/cu.lam not shipped yet";
  ktest::TempInstall inst({"err.msg", "cu.lam"});
  use_install(inst);
  initlam(lines, "Cu");
  ASSERT_GE(lines.ilam, 2);
  // K-alpha1 0.1540593 nm, K-alpha2 0.1544427 nm, about 2:1.
  EXPECT_NEAR(1.0 / lines.l0, 0.15418, 3e-5);
  double strongest = 0.0;
  int at = 0;
  for (int k = 0; k < lines.ilam; ++k)
    if (lines.ij[k] > strongest) strongest = lines.ij[k], at = k;
  EXPECT_NEAR(1.0 / lines.lj[at], 0.1540593, 2e-6);
  freelam(lines);
}

TEST(Wavelengths, FailuresNameTheFileAndLeaveNothingBehind) {
  ktest::TempInstall inst({"err.msg"});
  use_install(inst);
  ktest::write_file(inst.file("noilam.lam"), "TITEL=nothing\n1 6.0 0\n");
  ktest::write_file(inst.file("short.lam"), "ILAM=2\n1 6.0 0\n1 6.1\n");
  ktest::write_file(inst.file("empty.lam"), "ILAM=0\n");
  ktest::write_file(inst.file("dark.lam"), "ILAM=1\n0 6.0 0\n");
  ktest::write_file(inst.file("cut.lam"), "ILAM=3\n1 6.0 0\n");
  struct Case {
    const char* name;
    int status;
    const char* shows;  // text the report must contain
  } cases[] = {
      {"Unobtainium", 222, "unobtainium.lam"},
      {"0", 222, "0"},
      {"-1.5", 222, "-1.5"},
      {"noilam", 223, "ILAM"},
      {"short", 223, "short.lam"},
      {"empty", 223, "empty.lam"},
      {"dark", 223, "dark.lam"},
      {"cut", 223, "cut.lam"},
  };
  const int depth = DATAlistLevel();
  Wavelengths lines;
  for (const Case& c : cases) {
    // Lines loaded before are replaced even by a load that fails.
    initlam(lines, "0.15406");
    const Failure f = ktest::failure_of([&] { initlam(lines, c.name); });
    EXPECT_EQ(f.status, c.status) << c.name << "\n" << f.text;
    EXPECT_EQ(f.number, -c.status) << c.name;
    EXPECT_NE(f.text.find(c.shows), std::string::npos) << c.name << "\n" << f.text;
    EXPECT_EQ(lines.ilam, 0) << c.name;
    EXPECT_EQ(lines.ij, nullptr) << c.name;
    // The scope the file was read into is gone, its errors with it.
    EXPECT_EQ(DATAlistLevel(), depth) << c.name;
    EXPECT_FALSE(ifErr()) << c.name;
  }
  // The name that is no wavelength is reported as given.
  const Failure named = ktest::failure_of([&] { initlam(lines, "Unobtainium"); });
  EXPECT_NE(named.text.find("Unobtainium"), std::string::npos) << named.text;
  // A faulty file: the message, then each of the store's records as two
  // indented lines (the message and the object).
  const Failure bad = ktest::failure_of([&] { initlam(lines, "short"); });
  const std::string head = "*** the wavelength file short.lam cannot be read:\n    ";
  EXPECT_EQ(bad.text.compare(0, head.size(), head), 0) << bad.text;
  int newlines = 0;
  for (char ch : bad.text) newlines += ch == '\n';
  EXPECT_GE(newlines, 3) << bad.text;
  EXPECT_EQ(newlines % 2, 1) << bad.text;
  EXPECT_EQ(bad.text.back(), '\n');
  // After a failure the next load works.
  initlam(lines, "0.2");
  EXPECT_EQ(lines.ilam, 1);
  EXPECT_DOUBLE_EQ(lines.l0, 5.0);
}

}  // namespace

}  // namespace model
