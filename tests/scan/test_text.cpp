// Text scan files (GSAS "gsa", parameter text "val", plain text columns):
// one table of good and bad inputs per format, with the records expected or
// the message and exit status; and the real published files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/velmora.hpp"
#include "failure_testing.hpp"
#include "fixtures.hpp"
#include "scan/apx63.hpp"
#include "testsupport.hpp"

namespace scan {
using namespace core;

using scanfix::msg;

namespace {

class Text : public ::testing::Test {
 protected:
  // Runs before every test: the test installation is selected first, then a store without a
  // radiation key is made, and only then is the fixture's radiation switched to neutrons.
  void SetUp() override {
    scanfix::use_test_installation();
    // A radiation key is set unless a test says otherwise: the text formats
    // then read no wavelength key.
    scanfix::fresh_store_without_radiation();
    radiation.setneutrons(true);
  }
  // Writes the text into the temporary directory and returns the full path. The table loops call
  // it with one fixed name per test, so every case's expected messages name the same path.
  std::string put(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    ktest::write_file(path, text);
    return path;
  }
  ktest::TempDir dir;
  // Passed by reference to each getscans call. A test that reads the wavelength key turns neutrons
  // off first.
  Radiation radiation;  // the radiation the readings read and settle
};

// One record as it should come out: n points from start at step, with y and w compared exactly,
// element by element.
struct Expect {
  int n;
  double start;
  double step;
  std::vector<float> y;
  std::vector<float> w;
};

// The ASSERT on the record count leaves only this helper when the counts differ, so the loop never
// indexes past either vector. The caller still goes on to compare the message text. y and w are
// float vectors compared with ==, so every expected value must carry the same float rounding as
// the reading.
void expect_records(const scanfix::Read& r, const std::vector<Expect>& want) {
  ASSERT_EQ(r.recs.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r.recs[k].n, want[k].n);
    EXPECT_DOUBLE_EQ(r.recs[k].start, want[k].start);
    EXPECT_DOUBLE_EQ(r.recs[k].step, want[k].step);
    EXPECT_EQ(r.recs[k].y, want[k].y);
    EXPECT_EQ(r.recs[k].w, want[k].w);
  }
}

// Narrows an expected double to float, so it compares exactly with the stored float.
float f(double x) { return static_cast<float>(x); }

// ---------------------------------------------------------------------------
// GSAS

// GSAS STD: y counted nc times gives y + 1/nc (above 0.5/nc) and the weight
// 1/sqrt((y + 1/nc)/nc).
float stdy(double y, int nc) { return f(y > 0.5 / nc ? y + 1.0 / nc : y); }
// The weight adds 1/nc whatever the threshold in stdy did. For y 179, nc 1 the value is 180 and
// the weight 1/sqrt(180), about 0.0745. For y 10, nc 2 the value is 10.5 and the weight
// 1/sqrt(5.25), about 0.436. For y 0, nc 1 the value stays 0 and the weight is 1, as in the
// blank-count case.
float stdw(double y, int nc) { return f(1.0 / std::sqrt((y + 1.0 / nc) / nc)); }
// GSAS ESD: value y with sigma s.
float esdy(float y, float s) {
  // k is y/s² kept in float and c = (y/s)² in double. Above 0.5, one is added before dividing back
  // by k. For 523 with sigma 48, c is about 118.72 and the value about 119.72·2304/523 ≈ 527.4.
  float k = y / (s * s);
  double c = static_cast<double>(y) * k;
  return f((c > 0.5 ? c + 1.0 : c) / k);
}
// The weight is k/sqrt(1+c); for 523 with sigma 48 that is about 0.227/10.94 ≈ 0.0207. A zero
// value is not sent through here, since k would be 0: the ESD case expects 0 with weight 1/2.5 =
// 0.4 for its 0./2.5 pair.
float esdw(float y, float s) {
  float k = y / (s * s);
  double c = static_cast<double>(y) * k;
  return f(k / std::sqrt(1.0 + c));
}

// One GSAS input with either the records expected or one message. The trailing fields have
// defaults, so the short entries give only the first six.
struct GsaCase {
  const char* what;
  std::string text;
  std::vector<Expect> records;
  int message;       // 0 none
  int point;         // point number of message 63, points read of 419
  const char* type;  // data type of message 64
  // Messages 418 (data not taken), 419 (the data end before the count) and
  // 422 (the last line repeated: a note, the record is kept): the line
  // named, the text not taken (418) and the bank's point count.
  int line = 0;
  std::string shown = "";
  int count = 0;
  int repeated = 0;  // a line named by 422 before the message
};

// The BANK line's start and step fields come out divided by 100: 1000 and 2.5 give start 10.0 and
// step 0.025, and 300 and 5 give 3.0 and 0.05. The third field is the point count and the fourth
// the number of data lines.
TEST_F(Text, GsasBanks) {
  const std::string title = "PbSO4 test pattern\r\n";
  const std::string bank3 = "BANK 1 3 1 CONST 1000 2.5 0 0 STD\r\n";
  std::string ten;
  // Ten 8-column points, each a blank 2-column multiplier and the value 1 in the next six columns:
  // one full 80-column line. Each point reads as 2 with weight 1/sqrt(2).
  for (int i = 0; i < 10; ++i) ten += "       1";
  // STD lines hold 8-column points, a 2-column count multiplier and a 6-column value. For example
  // " 2    10" is 10 counted twice, giving 10.5. ESD lines hold 8-column value and sigma fields in
  // pairs. Negative STD values keep their value and get weight 0.
  std::vector<GsaCase> cases = {
      {"blank count fields count as 1",
       title + bank3 + "     179       0     1.5\r\n",
       {{3, 10.0, 0.025, {stdy(179, 1), 0.0f, stdy(1.5, 1)}, {stdw(179, 1), 1.0f, stdw(1.5, 1)}}},
       0,
       0,
       ""},
      {"count multipliers",
       title + bank3 + " 2    10 4   100 1     3\r\n",
       {{3,
         10.0,
         0.025,
         {stdy(10, 2), stdy(100, 4), stdy(3, 1)},
         {stdw(10, 2), stdw(100, 4), stdw(3, 1)}}},
       0,
       0,
       ""},
      {"signs, exponents and tabs in the fields",
       title + bank3 + " 1   -12 1+1.2e1 2\t   5\r\n",
       {{3, 10.0, 0.025, {-12.0f, stdy(12, 1), stdy(5, 2)}, {0.0f, stdw(12, 1), stdw(5, 2)}}},
       0,
       0,
       ""},
      {"a zero multiplier gives no weight",
       title + bank3 + " 0    10 1     3 1     4\n",
       {{3, 10.0, 0.025, {10.0f, stdy(3, 1), stdy(4, 1)}, {0.0f, stdw(3, 1), stdw(4, 1)}}},
       0,
       0,
       ""},
      {"last line without line end",
       title + bank3 + "      12      13      14",
       {{3, 10.0, 0.025, {13, 14, 15}, {stdw(12, 1), stdw(13, 1), stdw(14, 1)}}},
       0,
       0,
       ""},
      {"data type absent means STD",
       title + "BANK 1 2 1 CONST 500 5 0 0   \r\n      12      13\r\n",
       {{2, 5.0, 0.05, {13, 14}, {stdw(12, 1), stdw(13, 1)}}},
       0,
       0,
       ""},
      {"eleven points over two lines",
       title + "BANK 1 11 2 CONST 1000 2.5 0 0 STD\n" + ten + "\n       1\n",
       {{11, 10.0, 0.025, std::vector<float>(11, 2.0f), std::vector<float>(11, stdw(1, 1))}},
       0,
       0,
       ""},
      {"ESD pairs",
       title + "BANK 1 3 1 CONST 300.00 5.00 0 0 ESD\r\n    523.     48.      0.     2.5    1.e3   "
               " 30.5\r\n",
       {{3,
         3.0,
         0.05,
         {esdy(523, 48), 0.0f, esdy(1000, 30.5f)},
         {esdw(523, 48), 0.4f, esdw(1000, 30.5f)}}},
       0,
       0,
       ""},
      {"no BANK line", title + "      12      13\n", {}, 45, 0, ""},
      {"BANK line with six fields",
       title + "BANK 1 3 1 CONST 1000\n      12      13      14\n",
       {},
       61,
       0,
       ""},
      {"negative point count", title + "BANK 1 -3 1 CONST 1000 2.5 0 0 STD\n", {}, 61, 0, ""},
      {"bin type not CONS",
       title + "BANK 1 3 1 RALF 1000 2.5 0 0 STD\n      12      13      14\n",
       {},
       46,
       0,
       ""},
      {"unknown data type", title + "BANK 1 3 1 CONST 1000 2.5 0 0 FXYE\n", {}, 64, 0, "FXYE"},
      {"file ends before the points",
       title + "BANK 1 12 2 CONST 1000 2.5 0 0 STD\n" + std::string(80, '1') + "\n",
       {},
       62,
       0,
       ""},
      {"count field not a number", title + bank3 + "      12 x    13      14\n", {}, 63, 2, ""},
      {"value field not a number", title + bank3 + "      12      13   abc\n", {}, 63, 3, ""},
      // A comma in a field is named as such; other text after the number
      // of a field makes the point unreadable.
      {"a decimal comma in a value",
       title + bank3 + "      12     1,5      14\n",
       {},
       415,
       0,
       "",
       3,
       "1,5"},
      {"a thousands separator in an ESD value",
       title + "BANK 1 1 1 CONST 300 5 0 0 ESD\n   1,523     48.\n",
       {},
       415,
       0,
       "",
       3,
       "1,523     48."},
      {"text after the number of a field",
       title + bank3 + "      12     13x      14\n",
       {},
       63,
       2,
       ""},
      // Counts that do not fit the data: the file is not taken.
      {"line too short for its points",
       title + bank3 + "      12      13\n",
       {},
       419,
       2,
       "",
       3,
       "",
       3},
      {"fewer points counted than on the last line",
       title + "BANK 1 2 1 CONST 1000 2.5 0 0 STD\n      12      13      14\n",
       {},
       418,
       0,
       "",
       3,
       "14",
       2},
      {"fewer points counted than lines",
       title + "BANK 1 10 1 CONST 1000 2.5 0 0 STD\n" + ten + "\n       5\n",
       {},
       418,
       0,
       "",
       4,
       "5",
       10},
      {"more entries on a line than it holds",
       title + "BANK 1 11 2 CONST 1000 2.5 0 0 STD\n" + ten + "       7\n       1\n",
       {},
       418,
       0,
       "",
       3,
       "7",
       11},
      {"data after the bank, up to the next one",
       title + bank3 + "      12      13      14\n\n      15\nBANK 2 1 1 CONST 1000 2.5 0 0 STD\n",
       {},
       418,
       0,
       "",
       5,
       "15",
       3},
      // Zeros that fill up the last line, blank lines and a next bank are
      // no data of the bank.
      {"the last line filled up with zeros",
       title + bank3 +
           "      12      13      14       0       0\n  \r\nBANK 2 1 1 CONST\n      99\n",
       {{3, 10.0, 0.025, {13, 14, 15}, {stdw(12, 1), stdw(13, 1), stdw(14, 1)}}},
       0,
       0,
       ""},
      {"ESD pairs filled up with zeros",
       title + "BANK 1 1 1 CONST 300 5 0 0 ESD\n    523.     48.      0.      0.\n",
       {{1, 3.0, 0.05, {esdy(523, 48)}, {esdw(523, 48)}}},
       0,
       0,
       ""},
      {"an ESD value after the count",
       title + "BANK 1 1 1 CONST 300 5 0 0 ESD\n    523.     48.    500.     47.\n",
       {},
       418,
       0,
       "",
       3,
       "500.     47.",
       1},
      {"the last line repeated",
       title + bank3 + "      12      13      14\n      12      13      14\n",
       {{3, 10.0, 0.025, {13, 14, 15}, {stdw(12, 1), stdw(13, 1), stdw(14, 1)}}},
       422,
       0,
       "",
       4,
       "",
       3},
      {"a line after the repeated last one",
       title + bank3 + "      12      13      14\n      12      13      14\n      12\n",
       {},
       418,
       0,
       "",
       5,
       "12",
       3,
       4},
      {"ESD value without decimal point",
       title + "BANK 1 1 1 CONST 300 5 0 0 ESD\n     523     48.\n",
       {},
       63,
       1,
       ""},
      {"ESD sigma zero",
       title + "BANK 1 1 1 CONST 300 5 0 0 ESD\n    523.      0.\n",
       {},
       63,
       1,
       ""},
  };
  for (const GsaCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case rewrites the same file name, so a case sees only its own text.
    std::string path = put("bank.gsa", c.text);
    auto r = scanfix::getscans(radiation, {path});
    expect_records(r, c.records);
    std::string want;
    if (c.repeated != 0) want = msg(422, path.c_str(), c.repeated, c.repeated - 1);
    if (c.message == 415)
      want = msg(415, path.c_str(), c.line, c.shown.c_str());
    else if (c.message == 418)
      want += msg(418, path.c_str(), c.line, c.shown.c_str(), c.count);
    else if (c.message == 419)
      want = msg(419, path.c_str(), c.line, c.point, c.count);
    else if (c.message == 422)
      want = msg(422, path.c_str(), c.line, c.line - 1);
    else if (c.message == 63)
      want = msg(63, c.point, path.c_str());
    else if (c.message == 64)
      want = msg(64, c.type, path.c_str());
    else if (c.message != 0)
      want = msg(c.message, path.c_str());
    // The whole output is compared, so any extra or missing message fails the case.
    EXPECT_EQ(r.out, want);
  }
}

// ---------------------------------------------------------------------------
// Parameter text "val"

struct ValRange {
  // When empty, valfile writes BerPar followed by the 1-based range number, so only a test that
  // sets it gets another key.
  std::string key;  // "BerPar<i>"
  double start = 10.0;
  double step = 0.02;
  // Mode T scales the values by the time, and mode C takes them as counts already; see the cases
  // below.
  std::string mode = "T";
  std::string time = "2";
  std::string n;  // as written; empty: the number of values
  std::string marker = "N";
  std::string nline = "N no absorption";
  std::string zero = "0";
  std::string intens;  // "Intens<i>"
  std::vector<std::string> values;
};

std::string valfile(const std::vector<ValRange>& ranges, const std::string& first = "FilePar 1.0",
                    const std::string& lambda = "Cu", const std::string& k = "0") {
  std::string s = first + "\nsample\nremark\n1\n2\nx\n" + lambda + "\nremark\n3\n" + k + "\n" +
                  std::to_string(ranges.size()) + "\n";
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ValRange& r = ranges[i];
    char num[64];
    s += (r.key.empty() ? "BerPar" + std::to_string(i + 1) : r.key) + "\nrange\n";
    // Start, start+1 and step are written with four decimals, so 12.5 becomes 12.5000. The
    // expected records take only the first and third.
    std::snprintf(num, sizeof num, "%.4f\n%.4f\n%.4f\n", r.start, r.start + 1, r.step);
    s += num;
    // The point count is written as given when n is set, even if it disagrees with the values,
    // which lets a case declare more points than follow.
    s += r.mode + "\n" + r.time + "\n5\n" + (r.n.empty() ? std::to_string(r.values.size()) : r.n) +
         "\n" + r.marker + "\n" + r.nline + "\n" + r.zero + "\n" +
         (r.intens.empty() ? "Intens" + std::to_string(i + 1) : r.intens) + "\n";
    for (const std::string& v : r.values) s += v + "\n";
  }
  return s;
}

// Builds a range with the default fields and the given values, mode and time.
ValRange vrange(std::vector<std::string> values, std::string mode = "T", std::string time = "2") {
  ValRange r;
  r.values = std::move(values);
  r.mode = std::move(mode);
  r.time = std::move(time);
  return r;
}

// Takes a copy, lets the lambda change one field and returns it, so a table entry can alter a
// default range in place.
template <class F>
ValRange vchanged(ValRange r, F change) {
  change(r);
  return r;
}

struct ValCase {
  const char* what;
  std::string text;
  std::vector<Expect> records;
  int message;  // 0 none
  int arg;      // line number (48) or range number (37, 38, 39)
};

// Weight of mode-T data: time over the square root of counts plus one. Value 10 at time 2 is 20
// counts, giving y = 21/2 and w = 2/sqrt(21) ≈ 0.436. Value 0.1 gives 0.2 counts, not above 0.5,
// so y stays 0.1 while w is still 2/sqrt(1.2).
float countw(double c, double t) { return f(t / std::sqrt(c + 1.0)); }

TEST_F(Text, ValFiles) {
  // In mode C a positive value v at time t gets weight sqrt(t)/v: 25 at time 4 gives 2/25, and 3
  // at time 1 gives 1/3. Zero and negative values get 0. A header k of 3 with time 2 acts as time
  // 6: value 10 is 60 counts, so y is 61/6. Records come out with the last range first.
  ValRange t2 = vrange({"10", "0.1"});
  t2.start = 12.5;
  // Header lines 1-11, range 1 at lines 12-24, its values from line 25.
  std::vector<ValCase> cases = {
      {"mode T: counts are time times value",
       valfile({t2}),
       {{2, 12.5, 0.02, {f(21.0 / 2), f(0.2 / 2)}, {countw(20, 2), countw(0.2, 2)}}},
       0,
       0},
      {"time factor",
       valfile({vrange({"10"})}, "FilePar", "Cu", "3"),
       {{1, 10.0, 0.02, {f(61.0 / 6)}, {countw(60, 6)}}},
       0,
       0},
      {"mode C: values as given, no weight without a positive value",
       valfile({vrange({"25", "0", "-3"}, "C", "4")}),
       {{3, 10.0, 0.02, {25, 0, -3}, {f(2.0 / 25), 0, 0}}},
       0,
       0},
      {"two ranges come out last first",
       valfile({vrange({"1"}),
                vchanged(vrange({"3", "4"}, "C", "1"), [](ValRange& r) { r.start = 40; })}),
       {{2, 40.0, 0.02, {3, 4}, {f(1.0 / 3), 0.25f}},
        {1, 10.0, 0.02, {f(3.0 / 2)}, {countw(2, 2)}}},
       0,
       0},
      {"mode not checked without points",
       valfile({vrange({}, "X")}),
       {{0, 10.0, 0.02, {}, {}}},
       0,
       0},
      {"blanks behind a number",
       valfile({vrange({"7   "}, "C", "1   ")}),
       {{1, 10.0, 0.02, {7}, {f(1.0 / 7)}}},
       0,
       0},
      {"first line not FilePar", valfile({vrange({"1"})}, "FilePa"), {}, 48, 1},
      {"range key wrong",
       valfile({vrange({"1"}), vchanged(vrange({"2"}), [](ValRange& r) { r.key = "BerPar3"; })}),
       {{1, 10.0, 0.02, {f(3.0 / 2)}, {countw(2, 2)}}},
       48,
       26},
      {"range key without number",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.key = "BerPar"; })}),
       {},
       48,
       12},
      {"intensity key wrong",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.intens = "Intens2"; })}),
       {},
       48,
       24},
      {"marker not N",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.marker = "Y"; })}),
       {},
       37,
       1},
      {"marker line not N",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.nline = "Yes"; })}),
       {},
       38,
       1},
      {"marker number not 0",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.zero = "1"; })}),
       {},
       39,
       1},
  };
  for (const ValCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = put("scan.val", c.text);
    // The path is given without the extension and the reader finds scan.val. Messages 48 and 37 to
    // 39 name the path as given, without ".val".
    auto r = scanfix::getscans(radiation, {dir.file("scan")});
    expect_records(r, c.records);
    EXPECT_EQ(r.out, c.message == 0 ? "" : msg(c.message, dir.file("scan").c_str(), c.arg));
  }
}

// Lines behind the ranges the header counts hold data the file leaves out:
// message 420 names the first, and the file gives no record; blank lines
// there are no data.
TEST_F(Text, ValDataAfterTheRanges) {
  const std::string one = valfile({vrange({"10", "0.1"})});
  struct Case {
    const char* what;
    std::string text;
    int line;  // of message 420, 0 none
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"blank lines", one + "\n   \r\n", 0, ""},
      {"a value more than the range counts", one + "7\n", 27, "7"},
      {"a range more than the header counts",
       one + "BerPar2\nrange\n10\n11\n0.02\nT\n2\n5\n1\nN\nN\n0\nIntens2\n3\n", 27, "BerPar2"},
      {"text after a blank line", one + "\nend of data\n", 28, "end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("scan.val", c.text);
    auto r = scanfix::getscans(radiation, {dir.file("scan")});
    // Blank lines after the last range leave the one record and no message.
    if (c.line == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.recs.size(), 1u);
    } else {
      // Unlike the messages in ValFiles, message 420 names the file with its ".val" extension. No
      // record is kept.
      EXPECT_EQ(r.out, msg(420, dir.file("scan.val").c_str(), c.line, c.shown, 1));
      EXPECT_TRUE(r.recs.empty());
    }
  }
}

TEST_F(Text, ValWavelengthAdoptedAndCompared) {
  // With neutrons off, the text formats read the wavelength key. The first file's CuKa1 is taken,
  // the radiation becomes X-ray, and the CoKa1 file gets message 36 and no record. The third file,
  // CuKa1 again, matches, giving two records.
  radiation.setneutrons(false);
  std::string cu = put("cu.val", valfile({vrange({"1"})}, "FilePar", "CuKa1"));
  std::string co = put("co.val", valfile({vrange({"1"})}, "FilePar", "CoKa1"));
  auto r = scanfix::getscans(radiation, {cu, co, cu});
  EXPECT_EQ(r.lambda, "CuKa1");
  EXPECT_TRUE(radiation.ifxray());
  EXPECT_EQ(r.out, msg(36, co.c_str()));
  EXPECT_EQ(r.recs.size(), 2u);
}

// Each case ends the run with a failure whose number is the negated status. Nothing may reach
// standard output first.
TEST_F(Text, ValFatalLines) {
  struct Case {
    const char* what;
    std::string text;
    int status;
    int line;  // of message -143
  };
  std::vector<Case> cases = {
      {"number followed by a carriage return",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.time = "12.5\r"; })}), 143, 18},
      {"text in place of the point count",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.n = "abc"; })}), 143, 20},
      {"two numbers on a header line", valfile({vrange({"1"})}, "FilePar", "Cu", "0 1"), 143, 10},
      {"file ends inside the values",
       valfile({vchanged(vrange({"1", "2"}), [](ValRange& r) { r.n = "5"; })}), 143, 27},
      {"value followed by text", valfile({vrange({"1", "2 counts"})}), 143, 26},
      {"mode neither C nor T", valfile({vrange({"1"}, "X")}), 41, 0},
      // A comma where a number stands is named as such (message -78).
      {"a decimal comma in a value", valfile({vrange({"1", "2,5"})}), 78, 26},
      {"a comma before a value", valfile({vrange({",5"})}), 78, 25},
      {"a decimal comma in the time",
       valfile({vchanged(vrange({"1"}), [](ValRange& r) { r.time = "2,5"; })}), 78, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = put("bad.val", c.text);
    testing::internal::CaptureStdout();
    const Failure f =
        ktest::failure_of([&] { scanfix::getscans(radiation, {path}, "", 7996, false); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.number, -c.status);
    EXPECT_EQ(f.status, c.status);
    // Status 41, the bad mode, has a message with no arguments; the others carry 1, the path and
    // the line.
    EXPECT_EQ(f.text, c.status == 41 ? msg(-41) : msg(-c.status, 1, path.c_str(), c.line));
  }
}

// ---------------------------------------------------------------------------
// Text columns

struct ColCase {
  const char* what;
  std::string text;
  std::vector<Expect> records;
  // A comma anywhere in a data line gives 416 with the whole line. A number or text past the
  // columns the first line set gives 417 with just that text.
  int badline;  // line of message -143 (or of number), 0 none
  // The message of the bad line when it is not -143: 416 (a comma, with the
  // line) or 417 (text after the numbers taken, with that text).
  int number = -143;
  std::string shown = "";
};

TEST_F(Text, Columns) {
  // Weight of a zero count: 1/sqrt(0+1).
  const float w1 = 1.0f;
  // Two-column counts: c becomes c+1 with weight 1/sqrt(c+1). So 5 gives 6 and 1/sqrt(6) ≈ 0.408,
  // and 100 gives 101.
  auto cw = [](double c) { return f(1.0 / std::sqrt(c + 1.0)); };
  // Three columns: intensity c with sigma s.
  auto sy = [](float c, float s) {
    // Same form as esdy but with the threshold at 0.5 or above. 400 with sigma 10 gives k 4, c2
    // 1600, y 1601/4 = 400.25. 1e-3 with sigma 2 gives c2 2.5e-7 and stays 1e-3.
    float k = c / (s * s);
    double c2 = static_cast<double>(c) * k;
    return f((c2 >= 0.5 ? c2 + 1.0 : c2) / k);
  };
  auto sw = [](float c, float s) {
    float k = c / (s * s);
    double c2 = static_cast<double>(c) * k;
    // Algebraically k/sqrt(1+c2), written as 1/(sqrt(1+c2)/k). For 400 with sigma 10 that is
    // 4/40.01 ≈ 0.09997. The exact comparison makes this order of operations part of what is
    // expected.
    return f(1.0 / (std::sqrt(1.0 + c2) / k));
  };
  // An equidistant run gets step (last − first)/(n − 1): (10.04 − 10.00)/2 = 0.02. One uneven
  // spacing splits the file into one-point records with step 0, the last point first.
  std::vector<ColCase> cases = {
      {"counts, equidistant",
       "10.00 5\n10.02 0\n10.04 100\n",
       {{3, 10.0, (10.04 - 10.0) / 2, {6, 0, 101}, {cw(5), w1, cw(100)}}},
       0},
      {"not equidistant: one record per point",
       "10.00 5\n10.02 0\n10.05 100\n",
       {{1, 10.05, 0, {101}, {cw(100)}}, {1, 10.02, 0, {0}, {w1}}, {1, 10.0, 0, {6}, {cw(5)}}},
       0},
      {"one point", "20 3\n", {{1, 20.0, 0, {4}, {cw(3)}}}, 0},
      {"two points", "20 3\n20.5 1\n", {{2, 20.0, 0.5, {4, 2}, {cw(3), cw(1)}}}, 0},
      {"comment lines and blanks",
       "# title\n#2theta counts\n  30.0\t 8  \n 30.1 8\n",
       {{2, 30.0, 30.1 - 30.0, {9, 9}, {cw(8), cw(8)}}},
       0},
      {"intensity with sigma",
       "10 400 10\n11 0 1\n12 1e-3 2\n",
       {{3, 10.0, 1.0, {sy(400, 10), 0, sy(1e-3f, 2)}, {sw(400, 10), 1.0f, sw(1e-3f, 2)}}},
       0},
      // Data the reader does not take are named, and the file is not read.
      {"a third column after two", "10 4\n11 4 99\n", {}, 2, 417, "99"},
      {"a fourth column after three", "10 4 2\n11 4 2 7\n", {}, 2, 417, "7"},
      {"text after the counts", "10 4\n11 4 ; a note\n", {}, 2, 417, "; a note"},
      {"a comma as thousands separator", "10 1,234\n11 4\n", {}, 1, 416, "10 1,234"},
      {"a comma as column separator", "10 4\n11.00,5\n", {}, 2, 416, "11.00,5"},
      {"a decimal comma", "10,00 4\n", {}, 1, 416, "10,00 4"},
      {"a decimal comma in the counts", "10 4,5 2\n", {}, 1, 416, "10 4,5 2"},
      {"a line longer than the reader takes",
       "10 4\n11 4" + std::string(600, ' ') + "5\n",
       {},
       2,
       417,
       ""},
      {"trailing empty lines end the data",
       "10 4\n11 4\n\n\n  \r\n",
       {{2, 10.0, 1.0, {5, 5}, {cw(4), cw(4)}}},
       0},
      {"Windows line ends", "10 4\r\n11 4\r\n\r\n", {{2, 10.0, 1.0, {5, 5}, {cw(4), cw(4)}}}, 0},
      {"first line tolerates a tiny negative count",
       "10 -1e-40\n11 4\n",
       {{2,
         10.0,
         1.0,
         {-1e-40f, 5},
         {f(1.0 / std::sqrt(1.0 + static_cast<double>(-1e-40f))), cw(4)}}},
       0},
      {"no data lines", "# only a title\n", {}, 0},
      {"empty line inside the data", "10 4\n\n11 4\n", {}, 2},
      {"only empty lines", "\n\n", {}, 1},
      {"empty line after the title, no data", "# title\n\n", {}, 2},
      {"negative count", "# t\n10 4\n11 -1\n", {}, 3},
      {"negative count on the first line", "10 -1\n", {}, 1},
      {"one column only", "10\n", {}, 1},
      {"text", "2theta counts\n", {}, 1},
      {"second line lacks the sigma", "10 4 2\n11 4\n", {}, 2},
      {"sigma zero", "10 4 2\n11 4 0\n", {}, 2},
      {"comment line after the data", "10 4\n# end\n", {}, 2},
  };
  for (const ColCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = put("cols.dat", c.text);
    auto r = scanfix::getscans(radiation, {path});
    expect_records(r, c.records);
    // Every column file first gets message 9 with its 1-based position in the file list and its
    // path; the bad-line message follows.
    std::string want = msg(9, 1, path.c_str());
    if (c.badline != 0 && c.number == -143) want += msg(-143, 1, path.c_str(), c.badline);
    if (c.badline != 0 && c.number != -143)
      want += msg(c.number, 1, path.c_str(), c.badline, c.shown.c_str());
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(Text, BadColumnFileDoesNotStopTheRun) {
  std::string bad = put("bad.xy", "10 4\n11 x\n");
  std::string good = put("good.xy", "10 4\n11 4\n");
  auto r = scanfix::getscans(radiation, {bad, good});
  // The bad file's failure is reported as a message, and the second file, position 2, is still
  // read.
  EXPECT_EQ(r.out, msg(9, 1, bad.c_str()) + msg(-143, 1, bad.c_str(), 2) + msg(9, 2, good.c_str()));
  ASSERT_EQ(r.recs.size(), 1u);
  // The one record is good.xy's two points.
  EXPECT_EQ(r.recs[0].n, 2);
}

// ---------------------------------------------------------------------------
// Real files

TEST_F(Text, RealGsasFiles) {
  // Directory of the published data files, from the build.
  const std::string data = KALVO_TEST_DATA;
  // The round-robin file as published: every count field is blank.
  auto pb = scanfix::getscans(radiation, {data + "/PbSO4_xray.gsa"});
  EXPECT_EQ(pb.out, "");
  ASSERT_EQ(pb.recs.size(), 1u);
  const auto& p = pb.recs[0];
  // 6001 points from 10 at 0.025 end at 10 + 6000·0.025 = 160.
  EXPECT_EQ(p.n, 6001);
  EXPECT_DOUBLE_EQ(p.start, 10.0);
  EXPECT_DOUBLE_EQ(p.step, 0.025);
  // A blank count field reads as a single count, so 179 gives 180 and weight 1/sqrt(180).
  EXPECT_EQ(p.y[0], stdy(179, 1));
  EXPECT_EQ(p.w[0], stdw(179, 1));
  EXPECT_EQ(p.y[1], stdy(147, 1));
  EXPECT_EQ(p.y[6000], stdy(368, 1));
  EXPECT_EQ(p.w[6000], stdw(368, 1));

  auto pn = scanfix::getscans(radiation, {data + "/PbSO4_neutron.gsa"});
  ASSERT_EQ(pn.recs.size(), 1u);
  // Only the neutron file's length, step and first value are checked; its messages are not.
  EXPECT_EQ(pn.recs[0].n, 2919);
  EXPECT_DOUBLE_EQ(pn.recs[0].step, 0.05);
  EXPECT_EQ(pn.recs[0].y[0], stdy(220, 1));

  // ESD pairs; the title line holds non-ASCII bytes.
  auto la = scanfix::getscans(radiation, {data + "/LaMnO3_50K_esd.gsa"});
  EXPECT_EQ(la.out, "");
  ASSERT_EQ(la.recs.size(), 1u);
  const auto& l = la.recs[0];
  EXPECT_EQ(l.n, 3296);
  EXPECT_DOUBLE_EQ(l.start, 3.0);
  EXPECT_DOUBLE_EQ(l.step, 0.05);
  // 3 + 3295·0.05 = 167.75, checking that count and step agree with the last position.
  EXPECT_NEAR(l.start + (l.n - 1) * l.step, 167.75, 1e-9);
  EXPECT_EQ(l.y[0], esdy(523, 48));
  EXPECT_EQ(l.w[0], esdw(523, 48));
  EXPECT_EQ(l.y[1], esdy(442, 44));
  EXPECT_EQ(l.y[3295], esdy(681, 34));
  EXPECT_EQ(l.w[3295], esdw(681, 34));
}

TEST_F(Text, RealColumnFile) {
  const std::string path = std::string(KALVO_TEST_DATA) + "/cpd-1a.prn";
  auto r = scanfix::getscans(radiation, {path});
  // Message 9 for a column file is expected even when it reads without fault.
  EXPECT_EQ(r.out, msg(9, 1, path.c_str()));
  ASSERT_EQ(r.recs.size(), 1u);
  const auto& c = r.recs[0];
  EXPECT_EQ(c.n, 7251);
  EXPECT_DOUBLE_EQ(c.start, 5.0);
  EXPECT_NEAR(c.step, 0.02, 1e-15);
  // 5 + 7250·0.02 = 150; the step is compared within 1e-15, since it is derived from the
  // positions.
  EXPECT_NEAR(c.start + (c.n - 1) * c.step, 150.0, 1e-12);
  EXPECT_EQ(c.y[0], 154.0f);
  // Here the first value stays 154 with weight 1/sqrt(154), not the 155 and 1/sqrt(155) the
  // two-column cases above would give.
  EXPECT_EQ(c.w[0], f(1.0 / std::sqrt(154.0)));
  EXPECT_EQ(c.y[1], 162.0f);
  EXPECT_EQ(c.y[7250], 22.0f);
  EXPECT_EQ(c.w[7250], f(1.0 / std::sqrt(22.0)));
}

}  // namespace

}  // namespace scan
