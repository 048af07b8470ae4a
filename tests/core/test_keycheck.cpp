// The checked numeric keys, called in-process: a value that passes comes
// back as it was; one that does not is the failure of the run with the
// message naming the key and the value, and its status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "core/keycheck.hpp"
#include "core/velmora.hpp"
#include "data_testing.hpp"
#include "failure_testing.hpp"
#include "testsupport.hpp"

namespace core {

namespace {

using ktest::message;

class KeyCheck : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    setinstalldir(ktest::process_install());
    nodesfree();
  }
};

TEST_F(KeyCheck, AValueOutsideWhatItCanMeanIsTheFailureOfTheRun) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void()> check;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"not finite", [&] { keyfinite("EPS1", inf); }, 100, message(-100, "EPS1", inf)},
      {"angle above 180", [] { keyangle("WMAX", 181); }, 101,
       message(-101, "WMAX", 181.0, 0.0, 180.0)},
      {"angle not a number", [] { keyangle("WMIN", std::nan("")); }, 101,
       message(-101, "WMIN", std::nan(""), 0.0, 180.0)},
      {"zero", [] { keypositive("LAMBDA", 0); }, 103, message(-103, "LAMBDA", 0.0)},
      {"positive but infinite", [&] { keypositive("LAMBDA", inf); }, 103,
       message(-103, "LAMBDA", inf)},
      {"outside the range", [] { keyrange("POL", 1.5, 0, 1); }, 104,
       message(-104, "POL", 1.5, 0.0, 1.0)},
      {"reversed window", [] { keywindow("WMIN", 50, "WMAX", 20); }, 102,
       message(-102, "WMIN", 50.0, "WMAX", 20.0)},
      {"empty window", [] { keywindow("WMIN", 20, "WMAX", 20); }, 102,
       message(-102, "WMIN", 20.0, "WMAX", 20.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Failure f = ktest::failure_of(c.check);
    EXPECT_EQ(f.number, -c.status);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.text, c.text);
  }
  // Values that pass come back as they were.
  EXPECT_EQ(keyangle("WMIN", 0), 0);
  EXPECT_EQ(keyangle("WMAX", 180), 180);
  EXPECT_EQ(keypositive("LAMBDA", 1e-300), 1e-300);
  EXPECT_EQ(keyrange("POL", 1, 0, 1), 1);
  keywindow("WMIN", 20, "WMAX", 20.001);
}

TEST_F(KeyCheck, AKeyThatIsNoNumberIsNamedWithItsTextAndTheReason) {
  int two[] = {2, 1};
  SetStrVar("NMAX", "2*x");
  SetIndexStrVar("WMAX", 2, two, "sqrt(-1)");
  SetStrVar("BIG", "1e10");
  double v = 7;
  Failure f = ktest::failure_of([&] { optnumber("NMAX", &v); });
  EXPECT_EQ(f.status, 105);
  EXPECT_EQ(f.text, message(-105, "NMAX", "2*x", "undefined variable: x"));
  f = ktest::failure_of([&] { optnumber("WMAX", 2, two, &v); });
  EXPECT_EQ(f.status, 105);
  EXPECT_EQ(f.text, message(-105, "WMAX[2,1]", "sqrt(-1)", "wrong argument sqrt: -1"));
  EXPECT_EQ(v, 7);
  int n = 3;
  f = ktest::failure_of([&] { optint("BIG", &n); });
  EXPECT_EQ(f.status, 104);
  EXPECT_EQ(f.text, message(-104, "BIG", 1e10, -2147483648.0, 2147483647.0));
  EXPECT_EQ(n, 3);
  // An undefined key is no failure, and the store goes on after them.
  EXPECT_FALSE(optnumber("NOTSET", &v));
  SetVar("NMAX", 4);
  EXPECT_TRUE(optint("NMAX", &n));
  EXPECT_EQ(n, 4);
}

}  // namespace

}  // namespace core
