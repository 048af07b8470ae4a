// Loading instrument-profile files and GEQ tables (ger1): what is kept, what
// is skipped, and which faults end the run with which status and message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gerneu_testenv.hpp"
#include "scan/apx63.hpp"

namespace model {
using namespace core;
using namespace scan;

using gerfix::Block;
using gerfix::GeqHeader;
using gerfix::GeqRecord;

namespace {

// Walks the profile's record chain from gerrecords along next until null, so tests can index the
// records in the order the loader linked them; an empty profile gives an empty vector.
std::vector<const ProfileRecord*> records(const Profile& profile) {
  std::vector<const ProfileRecord*> v;
  for (const ProfileRecord* r = gerrecords(profile); r != nullptr; r = r->next) v.push_back(r);
  return v;
}

// Counts the table records by following next from gertable; with no table loaded the count is 0.
int tablecount(const Profile& profile) {
  int k = 0;
  for (const TableRecord* r = gertable(profile); r != nullptr; r = r->next) ++k;
  return k;
}

// Reads four bytes of the loader's header at a byte offset as a float; memcpy avoids the alignment
// and aliasing trouble of casting the byte pointer. The tests read offsets 8, 12 and 16.
float headerf32(const Profile& profile, int offset) {
  float f;
  std::memcpy(&f, gerheader(profile) + offset, 4);
  return f;
}

// Builds the text a message should have by filling the catalogue format errmsg(number) with the
// argument, so expectations follow the catalogue rather than a copied literal; snprintf cuts
// anything past the buffer.
std::string format(int number, const std::string& a) {
  char buf[9000];
  std::snprintf(buf, sizeof buf, errmsg(number), a.c_str());
  return buf;
}

// Variant with a string and an int, used for message -11, which names the file and the line of the
// fault.
std::string format(int number, const std::string& a, int b) {
  char buf[9000];
  std::snprintf(buf, sizeof buf, errmsg(number), a.c_str(), b);
  return buf;
}

// Variant with two strings, used for message -172, which names the arrangement as written and then
// the file.
std::string format(int number, const std::string& a, const std::string& b) {
  char buf[9000];
  std::snprintf(buf, sizeof buf, errmsg(number), a.c_str(), b.c_str());
  return buf;
}

// One valid block at theta 20: a single component with weight 1, position 0 and width 0.001, used
// wherever only the header or the table is under test.
const Block kGood{20, {{1, 0, 0.001}}};

// Centroid of sum 2 g q^3/((x-e)^2+q^2)^2 weighted with the cube of the
// profile, by a plain composite Simpson rule over the loader's interval.
double simpsoncentroid(const std::vector<gerfix::Component>& comps) {
  // The interval is the union of e ± 4q over all components; for example e = 0.004 and q = 0.002
  // give [-0.004, 0.012].
  double lo = 1e300, hi = -1e300;
  for (const auto& c : comps) {
    lo = std::fmin(lo, c.e - 4 * c.q);
    hi = std::fmax(hi, c.e + 4 * c.q);
  }
  // The step count must be even for Simpson's rule; the h/3 factor is left out because it cancels
  // in num/den.
  const int steps = 200000;
  double h = (hi - lo) / steps, num = 0, den = 0;
  for (int k = 0; k <= steps; ++k) {
    double x = lo + k * h;
    double p = gerfix::shape(comps, x);
    // Simpson weights run 1, 4, 2, 4, ..., 4, 1: odd steps get 4 and inner even steps get 2.
    double w = (k == 0 || k == steps) ? 1 : (k % 2 ? 4 : 2);
    num += w * x * p * p * p;
    den += w * p * p * p;
  }
  return num / den;
}

}  // namespace

// ---------------------------------------------------------------------------
// Instrument-profile file

TEST_F(InstrumentFunction, HeaderOnlyFileLoadsNoRecordsAndAssumesReflexion) {
  // A file with only a header line: no blocks, so no records; the arrangement defaults to 1, tube
  // tails are off, and the header floats at 8 and 12 hold 0 and 10.
  ktest::write_file(path("a.ger"), "TITEL=nothing?!measured\n");
  EXPECT_EQ(load("a"), "");
  EXPECT_EQ(gerrecords(profile), nullptr);
  EXPECT_EQ(profile.zelmarry, 1);
  EXPECT_FALSE(profile.iftubetails);
  EXPECT_EQ(headerf32(profile, 8), 0.0f);
  EXPECT_EQ(headerf32(profile, 12), 10.0f);

  // TRANSMISSION gives arrangement 2, a nonzero TubeTails switches tube tails on, and the float at
  // offset 12 becomes 0 instead of 10.
  ktest::write_file(path("t.ger"), "ZELMARRY=TRANSMISSION TubeTails=0.05\n");
  EXPECT_EQ(load("t"), "");
  EXPECT_EQ(profile.zelmarry, 2);
  EXPECT_TRUE(profile.iftubetails);
  EXPECT_EQ(headerf32(profile, 12), 0.0f);
}

TEST_F(InstrumentFunction, BlocksAreNormalisedKeyedAndOrderedByAngle) {
  // Blocks are written out of angle order (30, 10, 20) so the test shows the loader sorts them.
  gerfix::write_ger(path("a.ger"), "TITEL=three",
                    {{30, {{2, 0.001, 0.002}, {6, -0.001, 0.003}}, "GSUM=2.5 DeltaOmega=0.5"},
                     {10, {{1, 0, 0.001}}},
                     {20, {{3, 0.002, 0.001}}, "GSUM=0.75"}});
  EXPECT_EQ(load("a"), "");
  auto v = records(profile);
  ASSERT_EQ(v.size(), 3u);
  // Keys are cot 2 theta, descending: theta ascending.
  EXPECT_EQ(v[0]->key, recordkey(10));
  EXPECT_EQ(v[1]->key, recordkey(20));
  EXPECT_EQ(v[2]->key, recordkey(30));
  // At theta 30 the weights 2 and 6 sum to 8 and are normalised to 0.25 and 0.75; gsum comes from
  // GSUM unchanged, and DeltaOmega is given in degrees and stored in radians.
  const ProfileRecord* r = v[2];
  ASSERT_EQ(r->n, 2);
  EXPECT_EQ(r->g[0], 0.25f);
  EXPECT_EQ(r->g[1], 0.75f);
  EXPECT_EQ(r->e[1], -0.001f);
  EXPECT_EQ(r->q[1], 0.003f);
  EXPECT_EQ(r->gsum, 2.5f);
  EXPECT_FLOAT_EQ(r->deltaomega, static_cast<float>(0.5 * 3.141592653589793 / 180));
  // Without GSUM a record's gsum is 1 and without DeltaOmega its tilt is 0; the single weight 3 at
  // theta 20 normalises to 1 while its GSUM stays 0.75.
  EXPECT_EQ(v[0]->gsum, 1.0f);
  EXPECT_EQ(v[0]->deltaomega, 0.0f);
  EXPECT_EQ(v[1]->g[0], 1.0f);
  EXPECT_EQ(v[1]->gsum, 0.75f);
}

// A file written with CR LF line ends (on another system) is read exactly
// like the same file with LF line ends: same records, same instrument
// function at every angle.
TEST_F(InstrumentFunction, CrLfLineEndsGiveTheSameInstrumentFunction) {
  const std::string lf = gerfix::ger_text(
      "TITEL=three TubeTails=0.05", {{15, {{2, 0.001, 0.002}, {6, -0.001, 0.003}}, "GSUM=2.5"},
                                     {30, {{1, 0, 0.001}}},
                                     {45, {{3, 0.002, 0.001}, {1, 0, 0.004}}, "DeltaOmega=0.5"}});
  std::string crlf;
  // Each '\n' becomes "\r\n" and every other character is copied, so the two texts differ only in
  // their line ends.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Gathers every count (component counts of the records, of each evaluation, and the tube-tail
  // flag) and every component triple, so the two loads can be compared element by element.
  struct Function {
    std::vector<int> n;
    std::vector<float> values;
  };
  auto function_of = [&](const std::string& text) {
    // ger2 clears the profile before each load, so the second load cannot reuse anything from the
    // first.
    ger2(profile);
    ktest::write_file(path("a.ger"), text);
    EXPECT_EQ(load("a"), "");
    Function f;
    for (const ProfileRecord* r : records(profile)) f.n.push_back(r->n);
    // Two of the angles are the records' own (15 and 45) and two lie between records, so both
    // exact and blended evaluations are compared.
    for (double theta : {15.0, 20.0, 37.5, 45.0}) {
      eval(sintheta(theta));
      f.n.push_back(profile.n);
      for (int i = 0; i < profile.n; ++i)
        f.values.insert(f.values.end(), {profile.g[i], profile.e[i], profile.q[i]});
    }
    f.n.push_back(profile.iftubetails);
    return f;
  };
  const Function expected = function_of(lf);
  // Eight counts: three record component counts, four evaluation counts and the tube-tail flag.
  ASSERT_EQ(expected.n.size(), 8u);
  const Function got = function_of(crlf);
  EXPECT_EQ(got.n, expected.n);
  EXPECT_EQ(got.values, expected.values);
}

TEST_F(InstrumentFunction, LaterBlockOfTheSameAngleStandsFirst) {
  // Two blocks share theta 20; the later one (e = 0.002) is linked ahead of the earlier one, and
  // both keep the same key.
  gerfix::write_ger(path("a.ger"), "",
                    {{20, {{1, 0.001, 0.001}}}, {25, {{1, 0, 0.001}}}, {20, {{1, 0.002, 0.001}}}});
  load("a");
  auto v = records(profile);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]->e[0], 0.002f);
  EXPECT_EQ(v[1]->e[0], 0.001f);
  EXPECT_EQ(v[0]->key, v[1]->key);
}

TEST_F(InstrumentFunction, RejectedBlockLinesAndTheirDataLinesAreSkipped) {
  std::string text = "ZELMARRY=REFLEXION\n";
  // Each of these blocks is rejected together with its data lines, so none of those lines is
  // mistaken for a block of its own; only the block at theta 25 survives.
  text += gerfix::ger_block({20, {{1, 0, 0.001}, {1, 0, 0.001}}, "", 0});  // N=0
  text += gerfix::ger_block({90, {{1, 0, 0.001}}});                        // THETA=90
  text += gerfix::ger_block({0, {{1, 0, 0.001}}});                         // THETA=0
  text += "N=1\n1 0 0.001\n";                                              // no THETA
  text += "THETA=20\n1 0 0.001\n";                                         // no N
  text += "R=200\n\n";                                                     // other lines
  text += gerfix::ger_block({25, {{1, 0.0005, 0.002}}});
  // A block header that is the file's last text, with no newline and no data lines, is dropped
  // without a fault, unlike a block cut short after some of its data lines.
  text += "THETA=30 N=1";  // ends the file
  ktest::write_file(path("a.ger"), text);
  EXPECT_EQ(load("a"), "");
  auto v = records(profile);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]->key, recordkey(25));
  EXPECT_EQ(v[0]->e[0], 0.0005f);
}

TEST_F(InstrumentFunction, CentroidIsTheCubeWeightedMeanOfTheLineShape) {
  // A single component is symmetric about its position, so its centroid is that position, 0.003.
  std::vector<gerfix::Component> symmetric{{1, 0.003, 0.001}};
  std::vector<gerfix::Component> skewed{{1, 0, 0.001}, {0.5, 0.004, 0.002}, {0.2, -0.002, 0.0015}};
  gerfix::write_ger(path("a.ger"), "", {{20, symmetric}, {30, skewed}});
  load("a");
  auto v = records(profile);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NEAR(v[0]->centroid, 0.003, 1e-8);
  double expected = simpsoncentroid(skewed);
  EXPECT_GT(std::fabs(expected), 5e-5);  // the skew moves it
  EXPECT_NEAR(v[1]->centroid, expected, 1e-7);
  // The centroid does not depend on the scale of the weights.
  std::vector<gerfix::Component> scaled = skewed;
  for (auto& c : scaled) c.g *= 7;
  gerfix::write_ger(path("b.ger"), "", {{30, scaled}});
  load("b");
  EXPECT_NEAR(records(profile)[0]->centroid, expected, 1e-7);
}

TEST_F(InstrumentFunction, RayTraceHeaderWithItsOwnKeys) {
  // CAPILLARY gives arrangement 3, TubeTails=0.0000 leaves tube tails off, and the other keys (R,
  // SamplD, TITEL) do not stop the block from being read.
  ktest::write_file(path("z.ger"),
                    "ZELMARRY=CAPILLARY TubeTails=0.0000\nTITEL=ray?!trace\nR=200\nSamplD=0.5\n" +
                        gerfix::ger_block({20, {{0.5, 0, 0.001}, {0.5, 0.001, 0.002}}}));
  EXPECT_EQ(load("z"), "");
  EXPECT_EQ(profile.zelmarry, 3);
  EXPECT_FALSE(profile.iftubetails);
  EXPECT_EQ(records(profile).size(), 1u);
}

TEST_F(InstrumentFunction, MissingFilesAreReportedAndNothingIsLoaded) {
  // An absent profile file gives warning 120 with the full path. No records and no table remain,
  // and the data-list level and lookup mode are back at the fixture's values 1 and 2.
  EXPECT_EQ(load("none"), format(120, path("none.ger")));
  EXPECT_EQ(profile.zelmarry, 0);
  EXPECT_EQ(gerrecords(profile), nullptr);
  EXPECT_EQ(gertable(profile), nullptr);
  EXPECT_EQ(DATAlistLevel(), 1);
  EXPECT_EQ(getrekart(), 2);
}

// Without the file and a table, LINTOR is the width of one component: a
// name that is no such formula either (a misspelt profile) names no
// instrument profile, and ger1 says so to its caller, with the formula
// language's reason, before anything evaluates it; a width, or no key at
// all, is warning 120 as before.
TEST_F(InstrumentFunction, ANameThatIsNeitherAFileNorAWidthIsAFault) {
  struct Case {
    // With a null key the case runs with LINTOR undefined.
    const char* lintor;  // the key, or null: none
    bool profile;
    const char* reason;
  };
  const Case cases[] = {
      {"LINTOR=tracd", false, "undefined variable: tracd"},
      {"LINTOR=lab6/profile", false, "undefined variable: lab6"},
      {"LINTOR=1+", false, "expression contains wrong character"},
      {"LINTOR=0.001", true, ""},
      {"LINTOR=0.0001*THETA+0.00001*zweiTheta", true, ""},
      {nullptr, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lintor != nullptr ? c.lintor : "no LINTOR");
    if (c.lintor != nullptr) set(c.lintor);
    std::string why = "untouched";
    // Flushing before capture keeps earlier buffered output out of the capture; flushing after
    // makes sure anything ger1 printed is in it.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    // why starts as "untouched" so the test can see that a misnamed profile overwrites it with the
    // formula language's reason.
    const bool found = ger1(profile, path("tracd").c_str(), &why);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(found, c.profile);
    // Only when ger1 finds a profile (a width, or no key) does it print warning 120; a misnamed
    // profile prints nothing.
    EXPECT_EQ(out, c.profile ? format(120, path("tracd.ger")) : "");
    if (!c.profile) {
      EXPECT_EQ(why, c.reason);
    }
    EXPECT_FALSE(ifErr());
    EXPECT_EQ(DATAlistLevel(), 1);
    EXPECT_EQ(getrekart(), 2);
    // LINTOR is removed so the next case starts without the previous case's key.
    DelVar("LINTOR");
  }
  // gerfile adds ".ger" to a bare name and replaces the part after a dot, so "prof0.8" gives
  // "prof0.ger".
  EXPECT_EQ(gerfile("lab6"), "lab6.ger");
  EXPECT_EQ(gerfile("prof0.8"), "prof0.ger");
}

TEST_F(InstrumentFunction, ReadingLeavesScopesAndLookupModeAsTheyWere) {
  set("THETA==1");
  set("N==5");
  gerfix::write_ger(path("a.ger"), "", {kGood});
  // Reading the file sets its own THETA and N while it works, but the values defined outside must
  // be back afterwards, and lookup mode 0 must survive the load; mode 2 is then restored for the
  // fixture.
  setrekart(0);
  load("a");
  EXPECT_EQ(getrekart(), 0);
  setrekart(2);
  EXPECT_EQ(DATAlistLevel(), 1);
  EXPECT_EQ(GetVar("THETA"), 1.0);
  EXPECT_EQ(GetVar("N"), 5.0);
}

// Faults of the instrument-profile file end the run.
TEST_F(InstrumentFunction, FaultsOfTheProfileFileEndTheRun) {
  struct Case {
    const char* what;
    std::string text;
    int status;
    int line;  // of message -11
  } cases[] = {
      {"negative weight", "T\n" + gerfix::ger_block({20, {{1, 0, 0.001}, {-0.1, 0.001, 0.001}}}),
       11, 4},
      {"zero width", "T\n" + gerfix::ger_block({20, {{1, 0, 0}}}), 11, 3},
      {"negative width", "T\n" + gerfix::ger_block({20, {{1, 0, -0.001}}}), 11, 3},
      {"short data line after a full one", "T\nTHETA=20 N=2\n1 0.001 0.002\n1 0.002\n", 11, 4},
      {"data line with one value after a full one", "T\nTHETA=20 N=2\n1 0.001 0.002\n1\n", 11, 4},
      {"not a number", "T\nTHETA=20 N=1\n1 abc 0.001\n", 11, 3},
      {"infinite position", "T\nTHETA=20 N=1\n1 1e999 0.001\n", 11, 3},
      {"all weights zero", "T\n" + gerfix::ger_block({20, {{0, 0, 0.001}, {0, 0.001, 0.001}}}), 11,
       2},
      {"file ends inside a block", "T\nTHETA=20 N=3\n1 0 0.001\n1 0 0.001\n", 11, 5},
  };
  for (const Case& c : cases) {
    ktest::write_file(path("bad.ger"), c.text);
    // ended runs the call and returns what it printed and the failure that ended the run; the
    // failure number is the negative of the exit status.
    const Ended r = ended([&] { ger1(profile, path("bad").c_str()); });
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.failure.number, -c.status) << c.what;
    EXPECT_EQ(r.failure.status, c.status) << c.what;
    // Only the start of the text is compared, because some faults append the store's report after
    // the message.
    std::string head = format(-11, path("bad.ger"), c.line);
    EXPECT_EQ(r.failure.text.substr(0, head.size()), head) << c.what << "\n" << r.failure.text;
    // The file's scopes dropped and the lookup mode as it was.
    EXPECT_EQ(DATAlistLevel(), 1) << c.what;
    EXPECT_EQ(getrekart(), 2) << c.what;
    // A fault leaves no records behind, not even blocks read before the faulty one.
    EXPECT_EQ(gerrecords(profile), nullptr) << c.what;
  }
  // A value that cannot be evaluated is followed by the store's own report,
  // each record on two lines after "+**".
  ktest::write_file(path("bad.ger"), "T\nTHETA=20 N=1\n1 abc 0.001\n");
  const Ended r = ended([&] { ger1(profile, path("bad").c_str()); });
  const std::string head = format(-11, path("bad.ger"), 3);
  EXPECT_EQ(r.failure.text.substr(0, head.size()), head) << r.failure.text;
  EXPECT_EQ(r.failure.text.substr(head.size(), 3), "+**") << r.failure.text;
  EXPECT_TRUE(r.failure.text.ends_with("\n")) << r.failure.text;
  // After the report is written, the error store holds nothing.
  EXPECT_FALSE(ifErr());
}

TEST_F(InstrumentFunction, UnknownArrangementEndsTheRun) {
  // The arrangement value must be upper case: "reflexion" is fault 172, naming the value as
  // written and the file.
  ktest::write_file(path("a.ger"), "ZELMARRY=reflexion\n" + gerfix::ger_block(kGood));
  const Ended r = ended([&] { ger1(profile, path("a").c_str()); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.failure.number, -172);
  EXPECT_EQ(r.failure.status, 172);
  EXPECT_EQ(r.failure.text, format(-172, "reflexion", path("a.ger")));
  EXPECT_EQ(DATAlistLevel(), 1);
  EXPECT_EQ(getrekart(), 2);
}

// ---------------------------------------------------------------------------
// GEQ table

namespace {

// Two table records with keys 0.2 and 0.3, the first with two components and the second with one;
// every table test uses them.
std::vector<GeqRecord> tworecords() {
  return {{0.2f, {0.5f, 0.5f}, {0.0f, 0.001f}, {0.001f, 0.002f}},
          {0.3f, {1.0f}, {0.0005f}, {0.0015f}}};
}

}  // namespace

TEST_F(InstrumentFunction, TableIsReadWholeBesideItsProfileFile) {
  GeqHeader h;
  // The test shows where the header fields land in the loader's header: dr at byte 8, ratio at 12,
  // smin at 16, and the zero-terminated name at 24.
  h.magic = "GEQ.T2";
  h.dr = 0.5f;
  h.ratio = 0.25f;
  h.smin = 0.2f;
  h.smax = 0.3f;
  h.name = "diffractometer";
  gerfix::write_geq(path("a.geq"), h, tworecords());
  ktest::write_file(path("a.ger"),
                    "ZELMARRY=TRANSMISSION TubeTails=0.1\n" + gerfix::ger_block(kGood));
  EXPECT_EQ(load("a"), "");
  EXPECT_EQ(profile.zelmarry, 2);
  EXPECT_TRUE(profile.iftubetails);
  ASSERT_EQ(tablecount(profile), 2);
  const TableRecord* t = gertable(profile);
  EXPECT_EQ(t->key, 0.2f);
  ASSERT_EQ(t->n, 2);
  EXPECT_EQ(t->g[1], 0.5f);
  EXPECT_EQ(t->e[1], 0.001f);
  EXPECT_EQ(t->q[1], 0.002f);
  EXPECT_EQ(t->next->q[0], 0.0015f);
  EXPECT_EQ(headerf32(profile, 8), 0.5f);
  EXPECT_EQ(headerf32(profile, 12), 0.25f);
  EXPECT_EQ(headerf32(profile, 16), 0.2f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gerheader(profile) + 24)), "diffractometer");
  // The table sits beside the profile's own block; the one record from kGood is still loaded.
  EXPECT_EQ(records(profile).size(), 1u);
}

TEST_F(InstrumentFunction, TableWithoutProfileFileStaysLoaded) {
  GeqHeader h;
  h.magic = "GEQ.C2";
  gerfix::write_geq(path("a.geq"), h, tworecords());
  // Without a profile file, load still gives warning 120, but the table stays loaded: magic C2
  // alone sets arrangement 3 and tube tails on.
  EXPECT_EQ(load("a"), format(120, path("a.ger")));
  EXPECT_EQ(profile.zelmarry, 3);
  EXPECT_TRUE(profile.iftubetails);
  EXPECT_EQ(tablecount(profile), 2);
}

// A damaged or foreign table is reported and ignored as a whole: the profile
// file alone decides (here a transmission table beside a profile file that
// says nothing, which would otherwise be a conflict).
TEST_F(InstrumentFunction, DamagedTablesAreReportedAndIgnored) {
  // This intact T1 table conflicts with the profile file, which names no arrangement; each damaged
  // copy must therefore be ignored entirely for the load to succeed.
  GeqHeader good;
  good.magic = "GEQ.T1";
  std::string bytes = gerfix::geq_bytes(good, tworecords());
  // The first eight bytes replaced, zeros included.
  auto withmagic = [&](std::string_view magic) {
    std::string b = bytes;
    std::memcpy(&b[0], magic.data(), magic.size());
    return b;
  };
  GeqHeader noname = good;
  noname.terminate_name = false;
  // The fifth field sets the record's count to 1000 while it carries one component, so the count
  // runs past the end of the file.
  GeqRecord huge{0.4f, {1.0f}, {0.0f}, {0.001f}, 1000};
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"unknown magic", withmagic(std::string_view("GEQ.X1\0\0", 8))},
      {"magic without its zero", withmagic(std::string_view("GEQ.T1X\0", 8))},
      {"magic in lower case", withmagic(std::string_view("geq.t1\0\0", 8))},
      {"header cut short", bytes.substr(0, 60)},
      {"empty file", ""},
      {"record cut short", bytes.substr(0, bytes.size() - 3)},
      {"count beyond the end of the file", bytes + gerfix::geq_record(huge)},
      {"key without a count", bytes + std::string("\0\0\0\0", 4)},
      {"part of a key", bytes + std::string("\0\0", 2)},
      {"name without its zero", gerfix::geq_bytes(noname, tworecords())},
  };
  ktest::write_file(path("a.ger"), "TubeTails=0\n" + gerfix::ger_block(kGood));
  for (const Case& c : cases) {
    ktest::write_file(path("a.geq"), c.content);
    // A damaged table gives warning 12 with the table's path and is dropped whole: arrangement 1
    // and the header defaults 0 and 10 come from the profile file alone.
    EXPECT_EQ(load("a"), format(12, path("a.geq"))) << c.what;
    EXPECT_EQ(gertable(profile), nullptr) << c.what;
    EXPECT_EQ(profile.zelmarry, 1) << c.what;
    EXPECT_EQ(headerf32(profile, 8), 0.0f) << c.what;
    EXPECT_EQ(headerf32(profile, 12), 10.0f) << c.what;
    EXPECT_EQ(records(profile).size(), 1u) << c.what;
  }
  // The untouched table is accepted and then conflicts with the profile file.
  ktest::write_file(path("a.geq"), bytes);
  const Ended r = ended([&] { ger1(profile, path("a").c_str()); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.failure.number, -173);
  EXPECT_EQ(r.failure.status, 173);
  // The conflict message is the catalogue text of -173 with no arguments.
  EXPECT_EQ(r.failure.text, catalogue(-173));
}

TEST_F(InstrumentFunction, TableAndProfileFileMustAgree) {
  // The letter after "GEQ." must match the file's arrangement (T transmission, C capillary, V a
  // file naming none) or the fault is 173. The digit must match tube tails (2 on, 1 off, with no
  // TubeTails key counting as off) or the fault is 7.
  struct Case {
    const char* magic;
    const char* header;
    int status;
    int message;
  } cases[] = {
      {"GEQ.V2", "TubeTails=0", 7, -7},
      {"GEQ.V2", "TITEL=x", 7, -7},
      {"GEQ.V1", "TubeTails=0.2", 7, -7},
      {"GEQ.T1", "TubeTails=0", 173, -173},
      {"GEQ.V1", "ZELMARRY=CAPILLARY", 173, -173},
      {"GEQ.C1", "ZELMARRY=TRANSMISSION", 173, -173},
  };
  for (const Case& c : cases) {
    GeqHeader h;
    h.magic = c.magic;
    gerfix::write_geq(path("a.geq"), h, tworecords());
    ktest::write_file(path("a.ger"), std::string(c.header) + "\n" + gerfix::ger_block(kGood));
    const Ended r = ended([&] { ger1(profile, path("a").c_str()); });
    EXPECT_EQ(r.out, "") << c.magic << " " << c.header;
    EXPECT_EQ(r.failure.number, c.message) << c.magic << " " << c.header;
    EXPECT_EQ(r.failure.status, c.status) << c.magic << " " << c.header;
    EXPECT_EQ(r.failure.text, catalogue(c.message)) << c.magic << " " << c.header;
  }
  // Agreeing settings load.
  GeqHeader h;
  h.magic = "GEQ.C2";
  gerfix::write_geq(path("a.geq"), h, tworecords());
  ktest::write_file(path("a.ger"), "ZELMARRY=CAPILLARY TubeTails=0.3\n" + gerfix::ger_block(kGood));
  EXPECT_EQ(load("a"), "");
  EXPECT_EQ(profile.zelmarry, 3);
  EXPECT_EQ(tablecount(profile), 2);
}

TEST_F(InstrumentFunction, TableRecordWithoutComponentsEndsTheRun) {
  // A record count of 0 or below ends the run with -12, unlike the warning 12 that only drops a
  // damaged table.
  for (int32_t count : {0, -5}) {
    std::vector<GeqRecord> recs = tworecords();
    recs.push_back({0.35f, {}, {}, {}, count});
    gerfix::write_geq(path("a.geq"), GeqHeader{}, recs);
    const Ended r = ended([&] { ger1(profile, path("a").c_str()); });
    EXPECT_EQ(r.out, "") << count;
    EXPECT_EQ(r.failure.number, -12) << count;
    EXPECT_EQ(r.failure.status, 12) << count;
    EXPECT_EQ(r.failure.text, catalogue(-12)) << count;
    EXPECT_EQ(getrekart(), 2) << count;
  }
}

TEST_F(InstrumentFunction, SecondLoadStartsFromNothing) {
  // The first load has a table and two records; b has no table beside it, so the second load shows
  // that nothing from the first load carries over.
  gerfix::write_geq(path("a.geq"), GeqHeader{}, tworecords());
  gerfix::write_ger(path("a.ger"), "", {kGood, {30, {{1, 0, 0.002}}}});
  load("a");
  EXPECT_EQ(tablecount(profile), 2);
  EXPECT_EQ(records(profile).size(), 2u);
  gerfix::write_ger(path("b.ger"), "ZELMARRY=TRANSMISSION", {kGood});
  EXPECT_EQ(load("b"), "");
  EXPECT_EQ(tablecount(profile), 0);
  EXPECT_EQ(records(profile).size(), 1u);
  EXPECT_EQ(profile.zelmarry, 2);
  // ger2 clears both the loaded profile and the evaluated component arrays.
  ger2(profile);
  EXPECT_EQ(profile.zelmarry, 0);
  EXPECT_EQ(gerrecords(profile), nullptr);
  EXPECT_EQ(profile.g, nullptr);
  EXPECT_EQ(profile.n, 0);
}

}  // namespace model
