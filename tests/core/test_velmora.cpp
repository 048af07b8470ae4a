/*
 * Tests the core helpers: the message catalogue err.msg read from the installation directory, the
 * opener that skips leading comment lines, the directory change, the radiation kind flags, the
 * numeric helpers and the internal-error path. Catalogue tests point the installation at a
 * temporary directory through use_installation and call nodesfree again at their end. Tests that
 * check printed output or an exit status run the code in a forked child or through failure_of, so
 * the process that ends is never the test runner.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/fatal.hpp"
#include "core/velmora.hpp"
#include "failure_testing.hpp"
#include "testsupport.hpp"

namespace core {

namespace {

// Calls nodesfree right after switching directories, so what earlier lookups kept is cleared
// before dir's catalogue is used.
void use_installation(const std::string& dir) {
  setinstalldir(dir);
  nodesfree();
}

}  // namespace

TEST(Catalogue, SignedNumbersEscapesAndComments) {
  ktest::TempDir dir;
  ktest::write_file(dir.file("err.msg"),
                    "% leading comment\n"
                    "-44 fatal memory\n"
                    "44 note memory\n"
                    "% a comment between messages\n"
                    "  7 two\\nlines and a \\t stays\n"
                    "8 old\n"
                    "8 new\n");
  use_installation(dir.path());
  // Lines starting with % are skipped, -44 and 44 are separate entries, blanks before a number are
  // allowed, \n in the text becomes a newline while \t stays as written, and for the repeated
  // number 8 the later line wins.
  EXPECT_STREQ(errmsg(-44), "fatal memory");
  EXPECT_STREQ(errmsg(44), "note memory");
  EXPECT_STREQ(errmsg(7), "two\nlines and a \\t stays");
  EXPECT_STREQ(errmsg(8), "new");
  nodesfree();
}

TEST(Catalogue, FailuresEndWithTheMessageStatus) {
  struct Case {
    const char* content;  // nullptr: no catalogue at all
    int n;
    const char* out;
    int status;
  } cases[] = {
      {nullptr, -44, "*** err.msg not found, error was -44\n", 44},
      {"5 five\n", -3, "***error -3 not found in err.msg\n", 3},
      {"5 five\n\n6 six\n", -9, "*** wrong line in err.msg, error 0\n", 9},
      {"x five\n", -12, "*** wrong line in err.msg, error 0\n", 12},
      {"12\n", -12, "*** wrong line in err.msg, error 12\n", 12},
      // A failing fatal message whose status would be 0 must not report success.
      {"5 five\n", -256, "***error -256 not found in err.msg\n", 1},
      {"5 five\n", 256, "***error 256 not found in err.msg\n", 1},
  };
  // Each case has its own directory, so a case without content has no err.msg at all. The status
  // is the absolute message number (-12 ends with 12). The exception is 256: its low eight bits
  // are 0, so it ends with 1.
  for (const auto& c : cases) {
    ktest::TempDir dir;
    if (c.content) ktest::write_file(dir.file("err.msg"), c.content);
    use_installation(dir.path());
    const Failure f = ktest::failure_of([&] { errmsg(c.n); });
    EXPECT_EQ(f.text, c.out) << c.n;
    EXPECT_EQ(f.status, c.status) << c.n;
    nodesfree();
  }
}

TEST(Catalogue, ShippedCatalogueIsWellFormed) {
  ktest::TempInstall inst({"err.msg"});
  use_installation(inst.path());
  // Checks that the shipped catalogue, copied by TempInstall, has a message for -44.
  EXPECT_NE(std::string(errmsg(-44)), "");
  nodesfree();
}

TEST(KalvoOpen, SkipsLeadingCommentLines) {
  ktest::TempDir dir;
  // a.cfg has three leading % lines, so the first line read is "fourth"; the later %5 is not
  // skipped. b.cfg holds only comments, the last without a newline, so reading gives EOF at once.
  ktest::write_file(dir.file("a.cfg"), "%1\n%2\n%3\nfourth\n%5\n");
  ktest::write_file(dir.file("b.cfg"), "%1\n%2");
  setinstalldir(dir.path());
  FILE* f = kalvoopen("a.cfg", "r");
  ASSERT_NE(f, nullptr);
  char line[100];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "fourth\n");
  std::fclose(f);
  f = kalvoopen("b.cfg", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), EOF);
  std::fclose(f);
  EXPECT_EQ(kalvoopen("missing.cfg", "r"), nullptr);
  // Writing never skips anything.
  f = kalvoopen("c.cfg", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("%x\n", f);
  std::fclose(f);
  EXPECT_EQ(ktest::read_file(dir.file("c.cfg")), "%x\n");
}

TEST(ChangeDirectory, MessagesAndStatus) {
  ktest::TempDir dir;
  // Both messages take the directory through %s. The child that enters the directory prints 57 and
  // ends with 0; the failing one prints -2 and ends with 2. Neither output has a trailing newline.
  ktest::write_file(dir.file("err.msg"), "57 now in %s\n-2 cannot enter %s\n");
  auto ok = ktest::run_in_child([&] {
    use_installation(dir.path());
    mychdir(dir.path().c_str());
  });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "now in " + dir.path());
  auto bad = ktest::run_in_child([&] {
    use_installation(dir.path());
    mychdir("/nonexistent/dir");
  });
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "cannot enter /nonexistent/dir");
}

TEST(Radiation, KindsAndPolarisation) {
  // A radiation of 0 means no kind is set. X-rays switch polarisation on with pol 1.0, and
  // neutrons switch it off. Clearing X-rays while neutrons are set leaves neutrons. Synchrotron
  // allows setpol(true).
  Radiation r;
  EXPECT_EQ(r.radiation, 0);
  EXPECT_FALSE(r.ifpol());
  r.setxray(true);
  EXPECT_TRUE(r.ifxray());
  EXPECT_TRUE(r.ifpol());
  EXPECT_EQ(r.pol, 1.0f);
  r.setneutrons(true);
  EXPECT_TRUE(r.ifneutrons());
  EXPECT_FALSE(r.ifpol());
  r.setxray(false);
  EXPECT_TRUE(r.ifneutrons());
  r.setneutrons(false);
  EXPECT_EQ(r.radiation, 0);
  r.setsynchrotron(true);
  EXPECT_TRUE(r.ifsynchrotron());
  r.setpol(true);
  EXPECT_TRUE(r.ifpol());
  r.setsynchrotron(false);
  EXPECT_EQ(r.radiation, 0);

  // Setting polarisation for neutrons, or clearing it for X-rays, ends with status 250 and prints
  // the label and position of the check.
  const Failure polset = ktest::failure_of([&] {
    r.setneutrons(true);
    r.setpol(true);
  });
  EXPECT_EQ(polset.status, 250);
  EXPECT_EQ(polset.text, "*** internal error labeled polset in file obj/velmora, line 188\n");
  const Failure polunset = ktest::failure_of([&] {
    r.setxray(true);
    r.setpol(false);
  });
  EXPECT_EQ(polunset.status, 250);
  EXPECT_EQ(polunset.text, "*** internal error labeled polunset in file obj/velmora, line 193\n");
  r.setxray(false);
  EXPECT_EQ(r.radiation, 0);
}

TEST(NumericHelpers, FinitenessModulusAtanh) {
  // Only infinities and NaN count as not finite; a denormal does not. mycabs ignores signs, gives
  // exactly 0 for 1e-310, and does not overflow for 1e300, 1e300.
  EXPECT_FALSE(isnotfinite(std::numeric_limits<double>::max()));
  EXPECT_FALSE(isnotfinite(0.0));
  EXPECT_FALSE(isnotfinite(std::numeric_limits<double>::denorm_min()));
  EXPECT_TRUE(isnotfinite(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(isnotfinite(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(isnotfinite(std::nan("")));
  EXPECT_EQ(mycabs(3, 4), 5.0);
  EXPECT_EQ(mycabs(-4, 3), 5.0);
  EXPECT_EQ(mycabs(1e-310, 0), 0.0);
  EXPECT_DOUBLE_EQ(mycabs(1e300, 1e300), std::sqrt(2.0) * 1e300);
  EXPECT_NEAR(myatanh(0.5), std::atanh(0.5), 1e-15);
}

TEST(InternalError, PrintsTheFixedLineAndEndsWith250) {
  // Nothing reaches stdout; the text arrives only through failure_of, together with status 250.
  testing::internal::CaptureStdout();
  const Failure f = ktest::failure_of([] { internal_error("somelabel", "obj/data", 957); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(f.status, 250);
  EXPECT_EQ(f.text, "*** internal error labeled somelabel in file obj/data, line 957\n");
}

}  // namespace core
