// Environment of the instrument-function tests: an installation directory
// with the message catalogue, a fresh store with one scope in lookup mode 2,
// a directory for the fixtures, and a profile of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "core/data.hpp"
#include "core/velmora.hpp"
#include "failure_testing.hpp"
#include "gerfixtures.hpp"
#include "model/gerneu.hpp"
#include "testsupport.hpp"

namespace model {

class InstrumentFunction : public ::testing::Test {
 protected:
  void SetUp() override {
    core::setinstalldir(install.path());
    core::nodesfree();
    core::totalfree();
    core::newDATAlist();
    core::setrekart(2);
  }
  void TearDown() override {
    while (core::ondataLevel() > 0) core::dataerr_oldjmp();
    core::totalfree();
    core::nodesfree();
  }

  // Path of a fixture file in the test's directory.
  std::string path(const std::string& name) const { return dir.file(name); }
  // Executes store statements such as "D==200".
  static void set(const char* statement) { ASSERT_EQ(core::ergibt(statement), 1) << statement; }

  // Loads the instrument of that name (no extension) and returns what it
  // printed.
  std::string load(const std::string& name) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    ger1(profile, path(name).c_str());
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
  // Evaluates ger at s and returns what it printed.
  std::string eval(double s) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    ger(profile, s);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // What a call that ends the run printed before its failure, and the
  // failure.
  struct Ended {
    std::string out;
    core::Failure failure;
  };
  static Ended ended(const std::function<void()>& call) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    core::Failure failure = ktest::failure_of(call);
    std::fflush(stdout);
    return {::testing::internal::GetCapturedStdout(), failure};
  }

  // Sum of the profile's current components' line shapes at x.
  double componentshape(double x) const {
    double sum = 0;
    for (int i = 0; i < profile.n; ++i) {
      const double d = x - profile.e[i];
      const double q = profile.q[i];
      const double den = d * d + q * q;
      sum += 2.0 * profile.g[i] * q * q * q / (den * den);
    }
    return sum;
  }
  double componentweight() const {
    double sum = 0;
    for (int i = 0; i < profile.n; ++i) sum += profile.g[i];
    return sum;
  }

  ktest::TempInstall install{{"err.msg"}};
  ktest::TempDir dir;
  Profile profile;
};

// The text of catalogue message number, as printed with the given arguments.
inline std::string catalogue(int number) { return core::errmsg(number); }

// sin theta of a Bragg angle theta in degrees.
inline double sintheta(double theta) { return std::sin(theta * 3.141592653589793 / 180); }

// cot 2 theta as the loader keys a record.
inline float recordkey(double theta) {
  return static_cast<float>(1.0 / std::tan(theta * 3.141592653589793 / 90));
}

}  // namespace model
