// Runs that went wrong without a word, or stopped at a word that was no
// fault, over the built programs: a name or a title that reads like a number
// that is not finite is written as it is; a scan file that holds more or
// fewer data than it says is named and not taken; a setting is used as
// given or the run says what it uses; a formula loop without end stops with
// the key and the loop named; a fit that diverged says so; a run with
// nothing to work on ends non-zero or says why. Each case runs a program on
// small fixtures and checks its status and the messages it prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tamrelrun.hpp"
#include "testsupport.hpp"

namespace {

// A run still going after this many seconds hangs (a sanitizer build runs
// each case in a few seconds).
constexpr int kLimit = 120;

// A structure file of silicon with the header items given.
std::string silicon(const std::string& header = "PHASE=Si", const std::string& more = "",
                    const std::string& atom = "E=Si Wyckoff=a TDS=0.5") {
  return header + " SpacegroupNo=227 UNIT=ANGSTROEM GEWICHT=SPHAR0\nA=5.4310 B1=0.001 B2=0.000001" +
         (more.empty() ? "" : " " + more) + "\n" + atom + "\n";
}

// The control file of a refinement of the silicon scan with structure file
// si.str.
const std::vector<std::string> kRefine = {"VAL[1]=si.xy", "LAMBDA=CU", "LINTOR=inst",
                                          "STRUC[1]=si",  "WMIN=20",   "WMAX=80"};
// A peak fit of the silicon scan around (111).
const std::vector<std::string> kPeaks = {"VAL[1,1]=si.xy", "LAMBDA=CU", "LINTOR=inst", "WMIN[1]=27",
                                         "WMAX[1]=30"};
// A diffractometer in reflection that traces fast.
const std::vector<std::string> kBeamPath = {
    "LINTOR=bp", "R=200",      "FocusH=8",   "FocusW=0.04", "HSlitR=100", "HSlitW=1",
    "DetW=0.1",  "PColl=0.04", "SColl=0.04", "DetH=15",     "EPSG=0.05",  "zweiTheta[1]=30"};

std::vector<std::string> with(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

struct Case {
  const char* what;
  std::string program;
  std::vector<std::string> control;  // lines of run.sav
  std::vector<std::string> args;     // statements on the command line
  std::map<std::string, std::string> files;
  int status;
  std::vector<std::string> said;     // texts the output holds, in this order
  std::vector<std::string> unsaid;   // texts it must not hold
  std::vector<std::string> written;  // files the run leaves in the working directory
};

// A fresh working directory with the fixtures and a fresh installation.
struct Workplace {
  ktest::TempInstall install;
  ktest::TempDir work;
  Workplace() {
    ktest::write_file(work.file("si.xy"), trun::siliconscan());
    ktest::write_file(work.file("inst.ger"), "TITEL=test\nTHETA=25 N=1\n1 0 0.0006\n");
    ktest::write_file(work.file("si.str"), silicon());
    // The silicon reflections (111), (220), (311) at 1/d in nm^-1.
    ktest::write_file(work.file("std.par"),
                      "PEAKZAHL=3 TITEL=si LAMBDA=CU\n2 1.0E+02 3.1891\n2 1.0E+02 5.2080\n"
                      "2 1.0E+02 6.1069\n0\n");
  }
  ktest::RunResult run(const Case& c) {
    for (const auto& [name, text] : c.files) ktest::write_file(work.file(name), text);
    std::string control;
    for (const std::string& line : c.control) control += line + "\n";
    ktest::write_file(work.file("run.sav"), control);
    std::vector<std::string> args{"run", "SAVE=N"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    return ktest::run_program(ktest::program_path(c.program), args, work.path(),
                              {{"KALVO", install.path()}}, kLimit);
  }
};

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  Workplace wp;
  const ktest::RunResult r = wp.run(c);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  size_t at = 0;
  for (const std::string& text : c.said) {
    const size_t found = r.out.find(text, at);
    EXPECT_NE(found, std::string::npos) << "expected: " << text << "\n" << r.out;
    if (found != std::string::npos) at = found + text.size();
  }
  for (const std::string& text : c.unsaid)
    EXPECT_EQ(r.out.find(text), std::string::npos) << "not expected: " << text << "\n" << r.out;
  for (const std::string& name : c.written)
    EXPECT_TRUE(ktest::file_exists(wp.work.file(name)) || ktest::file_exists(wp.install.file(name)))
        << name << " was not written\n"
        << r.out;
}

void checkall(const std::vector<Case>& cases) {
  for (const Case& c : cases) check(c);
}

// The text of message n up to its first "@" argument: for messages whose
// end carries a text the case does not fix.
template <class... A>
std::string head(int n, A... args) {
  std::string t = ktest::message(n, args...);
  return t.substr(0, t.find('@'));
}

// ---------------------------------------------------------------------------
// Names and titles are the user's words: one that reads like a number that
// is not finite is written as it is, in every file that holds it, and the
// run ends with status 0.

TEST(SilentFaults, NamesAndTitlesThatReadLikeNanAreWrittenAsTheyAre) {
  const std::vector<std::string> tamrelout = {
      "DIAGRAMM=o",  "LIST=o",      "OUTPUT=o",   "STRUCOUT[1]=os", "SimpleSTRUCOUT[1]=oss",
      "RESOUT[1]=o", "PDBOUT[1]=o", "FCFOUT[1]=o"};
  const std::vector<std::string> tamrelfiles = {"o.dia",   "o.lst", "o.par", "os.str",
                                                "oss.str", "o.res", "o.pdb", "o.fcf"};
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, std::string>> words = {
      {"nan", "NaN"}, {"NaN", "(Inf)"}, {"-Inf", "-inf"}, {"inf", "nan"}};
  for (const auto& [name, title] : words) {
    cases.push_back(
        {"a phase, an atom and a title of a refinement",
         "tamrel",
         kRefine,
         with(tamrelout, {"TITEL=" + title}),
         {{"si.str", silicon("PHASE=" + name, "", "E=Si Wyckoff=a TDS=0.5 AtomName=" + name)}},
         0,
         {},
         {"not finite"},
         tamrelfiles});
    cases.push_back({"a title and a profile of a peak fit",
                     "kalvo",
                     kPeaks,
                     {"TITEL[1]=" + title, "LINTOR=" + name, "OUTPUT[1]=k"},
                     {{name + ".ger", "TITEL=test\nTHETA=25 N=1\n1 0 0.0006\n"}},
                     0,
                     {},
                     {"not finite"},
                     {"k.par"}});
    cases.push_back({"the title of a profile from a standard",
                     "lintor",
                     {"VAL[1]=si.xy", "LAMBDA=CU", "STANDARDPAR=std"},
                     {"TITEL=" + title, "LINTOR=" + name},
                     {},
                     0,
                     {},
                     {"not finite"},
                     {name + ".ger"}});
    cases.push_back({"the title of a traced profile",
                     "zelmar",
                     kBeamPath,
                     {"TITEL=" + title},
                     {},
                     0,
                     {},
                     {"not finite"},
                     {"bp.ger"}});
    cases.push_back({"the title of a plot",
                     "vistal",
                     {"VAL[1]=si.xy", "LAMBDA=CU"},
                     {"WMIN==20", "WMAX==32", "TITEL=" + title},
                     {},
                     0,
                     {},
                     {"not finite"},
                     {"achsen.plt"}});
  }
  // The peaks of a refinement as the start of a peak fit: their phase names
  // are carried into its peak file.
  cases.push_back(
      {"phase names carried from a start file",
       "kalvo",
       kPeaks,
       {"STARTPARAM=start", "OUTPUT[1]=k", "RU==3"},
       {{"start.par", "PEAKZAHL=1 TITEL=nan LAMBDA=CU\n2 1.0E+04 3.1891 PHASE=NaN H=8 1 1 1\n0\n"}},
       0,
       {},
       {"not finite"},
       {"k.par"}});
  checkall(cases);
}

// ---------------------------------------------------------------------------
// Scan files that hold more or fewer data than they say: the data not taken
// are named with the file and the line, and the file is not read at all, so
// that a run never fits a part of a file without a word; the run goes on
// with its other scans and ends with status 92.

// A GSAS bank of n points 10 to a line (count field blank), no two lines
// alike, the BANK line counting `count` of them; `after` follows the data
// lines.
std::string gsasbank(int n, int count, const std::string& after = "") {
  char line[128];
  std::snprintf(line, sizeof line, "BANK 1 %d %d CONST 2000 2.5 0 0 STD\n", count,
                (count + 9) / 10);
  std::string text = std::string("si test pattern\n") + line;
  for (int i = 0; i < n; ++i) {
    const double tt = 20 + 0.025 * i;
    char entry[16];
    std::snprintf(
        entry, sizeof entry, "%8d",
        static_cast<int>(100 + i % 13 + 5000 * std::exp(-std::pow((tt - 28.443) / 0.05, 2))));
    text += entry;
    if (i % 10 == 9 || i == n - 1) text += "\n";
  }
  return text + after;
}

TEST(SilentFaults, ScanFilesThatHoldMoreOrLessThanTheySayAreNamedAndNotTaken) {
  // Each bad file is read with the good silicon scan beside it.
  auto raze = [](const char* what, const std::string& file, const std::string& text,
                 std::vector<std::string> said) {
    return Case{what,
                "raze",
                {"VAL[1]=" + file, "VAL[2]=si.xy", "LAMBDA=CU", "WMIN=20", "WMAX=40"},
                {},
                {{file, text}},
                92,
                std::move(said),
                {},
                {}};
  };
  const std::string two = "20.00 100\n20.02 1,234\n";
  checkall({
      // Text columns: a comma is named as a comma, any other text after the
      // numbers with that text.
      raze("a thousands separator", "c.xy", "20.00 100\n20.02 1,234\n",
           {ktest::message(416, 1, "c.xy", 2, "20.02 1,234")}),
      raze("a comma between the columns", "c.xy", "100.00,5\n100.02,6\n",
           {ktest::message(416, 1, "c.xy", 1, "100.00,5")}),
      raze("a decimal comma", "c.xy", "20,00 100\n",
           {ktest::message(416, 1, "c.xy", 1, "20,00 100")}),
      raze("a third column after two", "c.xy", "20.00 100\n20.02 100 7\n",
           {ktest::message(417, 1, "c.xy", 2, "7")}),
      raze("a note after the counts", "c.xy", "20.00 100 ; first\n",
           {ktest::message(417, 1, "c.xy", 1, "; first")}),
      // GSAS: a point count that does not fit the data.
      raze("a bank counting fewer points than its lines", "g.gsa", gsasbank(721, 600),
           {"--- g.gsa, line 63: \"", "\" is not read: its bank holds the 600 points"}),
      raze("a bank counting fewer points than its last line", "g.gsa", gsasbank(605, 603),
           {ktest::message(418, "g.gsa", 63, "105     106", 603)}),
      raze("a bank counting more points than its data", "g.gsa", gsasbank(721, 800),
           {ktest::message(419, "g.gsa", 75, 721, 800)}),
      raze("a bank counting more points than its lines", "g.gsa", gsasbank(720, 800),
           {ktest::message(62, "g.gsa")}),
      raze("data behind a bank", "g.gsa", gsasbank(20, 20, "\n     100     100\n"),
           {ktest::message(418, "g.gsa", 6, "100     100", 20)}),
      raze("a decimal comma in a bank", "g.gsa",
           "si\nBANK 1 3 1 CONST 2000 2.5 0 0 STD\n     100    10,5     102\n",
           {ktest::message(415, "g.gsa", 3, "10,5")}),
      // A val file with a range more than its header counts.
      raze("a range the header does not count", "v.val",
           "FilePar\nsample\nremark\n1\n2\nx\nCU\nremark\n3\n0\n1\nBerPar1\nrange\n20\n21\n0.02\n"
           "T\n1\n5\n2\nN\nN\n0\nIntens1\n7\n8\nBerPar2\nrange\n30\n",
           {ktest::message(420, "v.val", 27, "BerPar2", 1)}),
  });
  // A val file ends the run at a line it cannot read: a comma is named.
  check({"a decimal comma in a val file",
         "raze",
         {"VAL[1]=v.val", "WMIN=20", "WMAX=40"},
         {},
         {{"v.val",
           "FilePar\nsample\nremark\n1\n2\nx\nCU\nremark\n3\n0\n1\nBerPar1\nrange\n20\n"
           "21\n0.02\nT\n1\n5\n2\nN\nN\n0\nIntens1\n7\n8,5\n"}},
         78,
         {ktest::message(-78, 1, "v.val", 26)},
         {},
         {}});
  // What the files say they hold is taken without a word: zeros filling up
  // the last line of a bank, blank lines after the data, line ends of
  // either kind; a copy of the last line is named and passed over.
  const std::string bank = gsasbank(605, 605);
  std::string crlf = "# 2theta counts\r\n";
  for (int i = 0; i <= 1000; ++i)
    crlf += std::to_string(20 + 0.02 * i) + (i % 2 == 0 ? "\t100 \r\n" : " 101\r\n");
  crlf += "\r\n";
  const std::string lastline = bank.substr(bank.rfind('\n', bank.size() - 2) + 1);
  checkall({
      {"a bank's last line filled up with zeros",
       "raze",
       {"VAL[1]=g.gsa", "LAMBDA=CU", "WMIN=20", "WMAX=40"},
       {},
       {{"g.gsa",
         bank.substr(0, bank.size() - 1) + "       0       0       0       0       0\n\n  \r\n"}},
       0,
       {},
       {"not read", "skipped"},
       {}},
      {"a bank's last line repeated",
       "raze",
       {"VAL[1]=g.gsa", "LAMBDA=CU", "WMIN=20", "WMAX=40"},
       {},
       {{"g.gsa", bank + lastline}},
       0,
       {ktest::message(422, "g.gsa", 64, 63)},
       {"skipped"},
       {}},
      {"text columns with CRLF line ends and blanks",
       "raze",
       {"VAL[1]=c.xy", "LAMBDA=CU", "WMIN=20", "WMAX=40"},
       {},
       {{"c.xy", crlf}},
       0,
       {},
       {"skipped"},
       {}},
  });
  // The same through the refinement and the peak fit: the bad file is named,
  // the run uses the other and ends with status 92.
  checkall({
      {"a comma in a scan of a refinement",
       "tamrel",
       with(kRefine, {"VAL[2]=c.xy"}),
       {},
       {{"c.xy", two}},
       92,
       {ktest::message(416, 2, "c.xy", 2, "20.02 1,234")},
       {},
       {}},
      {"a comma in a scan of a peak fit",
       "kalvo",
       with(kPeaks, {"VAL[1,2]=c.xy"}),
       {},
       {{"c.xy", two}},
       92,
       {ktest::message(416, 2, "c.xy", 2, "20.02 1,234")},
       {},
       {"si.par"}},
  });
}

// ---------------------------------------------------------------------------
// A setting is used as given, refused when it cannot be meant, or, where
// the run goes on with another value, the run says so.

TEST(SilentFaults, SettingsAreUsedAsGivenRefusedOrTheRunSaysWhatItUses) {
  const std::vector<std::string> table = {"LINTOR=inst"};
  checkall({
      // The step of a table: 0.001 was taken as 0.01 and -0.05 as 0.05.
      {"a fine step beyond the grid limit",
       "quindle",
       table,
       {"WSTEP==0.001"},
       {},
       88,
       {ktest::message(-88, 20.0, 140.0, 100000)},
       {},
       {}},
      {"a fine step inside the grid limit",
       "quindle",
       table,
       {"WSTEP==0.001", "WMIN==20", "WMAX==21"},
       {},
       0,
       {"zweiTheta=20.000 ", "zweiTheta=20.001 ", "zweiTheta=21.000 "},
       {"zweiTheta=21.001"},
       {"inst.geq"}},
      {"a negative step",
       "quindle",
       table,
       {"WSTEP==-0.05"},
       {},
       103,
       {ktest::message(-103, "WSTEP", -0.05)},
       {},
       {}},
      {"a step of 0",
       "quindle",
       table,
       {"WSTEP==0"},
       {},
       103,
       {ktest::message(-103, "WSTEP", 0.0)},
       {},
       {}},
      {"a step that turns negative on the grid",
       "quindle",
       table,
       {"WMIN==20", "WMAX==30", "WSTEP=ifthenelse(lt(zweiTheta,22),1,-1)"},
       {},
       103,
       {"zweiTheta=22.000 ", ktest::message(-103, "WSTEP", -1.0)},
       {},
       {}},
      // Below the smallest value a key takes, the run goes on with that
      // value and says so.
      {"no worker thread for a refinement",
       "tamrel",
       kRefine,
       {"NTHREADS==0"},
       {},
       0,
       {ktest::message(423, "NTHREADS", 0.0, 1.0, "the run uses 1 thread")},
       {},
       {}},
      {"a negative number of threads for a peak fit",
       "kalvo",
       kPeaks,
       {"NTHREADS==-2"},
       {},
       0,
       {ktest::message(423, "NTHREADS", -2.0, 1.0, "the run uses 1 thread")},
       {},
       {"si.par"}},
      {"a negative iteration limit",
       "tamrel",
       kRefine,
       {"ITMAX==-3"},
       {},
       0,
       {ktest::message(423, "ITMAX", -3.0, 0.0,
                       "each stage chooses its number of iterations (10 per refined parameter)")},
       {},
       {}},
      {"a negative background order of a standard",
       "lintor",
       {"VAL[1]=si.xy", "LAMBDA=CU", "STANDARDPAR=std", "LINTOR=p"},
       {"RU==-1"},
       {},
       0,
       {ktest::message(423, "RU", -1.0, 0.0, "no background is fitted (RU=0)")},
       {},
       {"p.ger"}},
      {"no reflection set",
       "tamrel",
       kRefine,
       {},
       {{"si.str", silicon("PHASE=Si RefMult=0")}},
       0,
       {ktest::message(423, "RefMult", 0.0, 1.0, "the phase has 1 reflection set")},
       {},
       {}},
      {"a negative number of structure-factor sets",
       "tamrel",
       kRefine,
       {},
       {{"si.str", silicon("PHASE=Si FMult=-1")}},
       0,
       {ktest::message(423, "FMult", -1.0, 0.0, "the atoms give the structure factors (FMult=0)")},
       {},
       {}},
      // Values the key takes are used without a word.
      {"one thread and no background",
       "lintor",
       {"VAL[1]=si.xy", "LAMBDA=CU", "STANDARDPAR=std", "LINTOR=p"},
       {"RU==0"},
       {},
       0,
       {},
       {"smallest value"},
       {"p.ger"}},
      {"the start model evaluated only",
       "tamrel",
       kRefine,
       {"ITMAX==0", "NTHREADS==1"},
       {},
       0,
       {},
       {"smallest value"},
       {}},
  });
}

// ---------------------------------------------------------------------------
// Every loop of a formula ends: a while loop whose condition never turns
// false stops after 10^7 passes (the loops of one formula together), and a
// chain of references deeper than the limit stops there; the message names
// the key, and where the evaluation failed.

TEST(SilentFaults, FormulaLoopsEndWithTheKeyAndTheLoopNamed) {
  const std::vector<std::string> split = {"VAL[1]=si.xy", "LAMBDA=CU", "WMIN=20"};
  // The reason names the loop stopped (the store's record of the loop, whose
  // object is the loop's call: the built-in table checks it).
  const std::string stop =
      "loop stopped after 10000000 passes, the most the loops of one formula may make";
  std::string chain;
  for (int i = 1; i < 2100; ++i)
    chain += "a" + std::to_string(i) + "=a" + std::to_string(i + 1) + "+0\n";
  chain += "a2100==40\n";
  // Keys each the sum of the one before with itself: 2^40 reads.
  std::vector<std::string> doubling = {"x0=1"};
  for (int k = 1; k <= 40; ++k)
    doubling.push_back("x" + std::to_string(k) + "=x" + std::to_string(k - 1) + "+x" +
                       std::to_string(k - 1));
  checkall({
      {"a loop without end in a key",
       "raze",
       split,
       {"WMAX==while(1,x==1)"},
       {},
       105,
       {head(-105, "WMAX", "while(1,x==1)", "@"), stop},
       {},
       {}},
      {"loops nested in one another",
       "raze",
       split,
       {"WMAX==cat(i=0,while(lt(i,1e4),i==i+1,j==0,while(lt(j,1e4),j==j+1)))"},
       {},
       105,
       {"*** WMAX=", stop},
       {},
       {}},
      {"a loop in a key of a peak fit",
       "kalvo",
       kPeaks,
       {"EPS1=while(1,i==1)"},
       {},
       105,
       {head(-105, "EPS1", "while(1,i==1)", "@"), stop},
       {},
       {}},
      {"a loop in a structure file",
       "tamrel",
       kRefine,
       {},
       {{"si.str", silicon("PHASE=Si", "", "E=Si Wyckoff=a TDS=while(1,x==1)")}},
       1,
       {"(E) while(1,x==1)\n    loop stopped after 10000000 passes"},
       {},
       {}},
      {"a chain of references beyond the depth limit",
       "raze",
       with(split, {chain + "WMAX=a1"}),
       {},
       {},
       105,
       {head(-105, "WMAX", "a1", "@"), "depth limit of nested formulas reached"},
       {},
       {}},
      // A key that reads itself twice in a comparison is a chain without
      // end, reported at once; keys whose work doubles at every level stop
      // at the work limit of one formula, even behind ifdef.
      {"a key that reads itself twice in a comparison",
       "raze",
       with(split, {"b=eq(1,b,b)", "WMAX=b"}),
       {},
       {},
       105,
       {head(-105, "WMAX", "b", "@"), "depth limit of nested formulas reached"},
       {},
       {}},
      {"a key whose work doubles at every level",
       "raze",
       with(split, {"b=and(1,ifdef(b),ifdef(b))", "WMAX=b"}),
       {},
       {},
       105,
       {head(-105, "WMAX", "b", "@"), "work limit of one formula reached"},
       {},
       {}},
      {"a structure file reading a chain of keys each twice",
       "tamrel",
       with(kRefine, doubling),
       {},
       {{"si.str", silicon("PHASE=Si", "", "E=Si Wyckoff=a TDS=x40")}},
       1,
       {"work limit of one formula reached"},
       {},
       {}},
      // A loop that ends is evaluated as before.
      {"a loop that ends",
       "raze",
       split,
       {"WMAX==cat(i=0,while(lt(i,1e5),i==i+1),40)"},
       {},
       0,
       {},
       {"loop stopped"},
       {}},
  });
}

// ---------------------------------------------------------------------------
// A fit whose sum of squares is not finite ends with a message that says the
// fit diverged, names the part and what to try, and writes nothing for it.

TEST(SilentFaults, ADivergedFitIsNamedAsSuch) {
  // 2theta 27.6 to 30.05: 123 measured points.
  const std::vector<std::string> window = {"WMIN[1]==27.6", "WMAX[1]==30.05"};
  const std::string diverged = head(-74, 1, 0, 0, 0).substr(0, head(-74, 1, 0, 0, 0).find(" ("));
  checkall({
      {"fifty background coefficients on 123 points",
       "kalvo",
       kPeaks,
       with(window, {"RU==50"}),
       {},
       74,
       {diverged, "RU=50 background coefficients, 123 measured points"},
       {"cannot be written"},
       {}},
      {"thirty background coefficients on 123 points",
       "kalvo",
       kPeaks,
       with(window, {"RU==30"}),
       {},
       74,
       {diverged, "RU=30 background coefficients"},
       {"cannot be written"},
       {}},
      {"a background the window carries",
       "kalvo",
       kPeaks,
       with(window, {"RU==4"}),
       {},
       0,
       {},
       {"diverged"},
       {"si.par"}},
  });
}

// ---------------------------------------------------------------------------
// A run with nothing to work on ends with a non-zero status, or says what it
// did instead.

TEST(SilentFaults, ARunWithNothingToWorkOnEndsNonZeroOrSaysSo) {
  const std::string noatom =
      "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM GEWICHT=SPHAR0\n"
      "A=5.4310 B1=0.001 B2=0.000001\n";
  checkall({
      {"a peak fit of an empty control file",
       "kalvo",
       {},
       {},
       {},
       109,
       {ktest::message(-109, "VAL[1,1]")},
       {"no instrument profile"},
       {}},
      {"a peak fit that starts at an index without a scan",
       "kalvo",
       kPeaks,
       {"STARTINDEX==2"},
       {},
       109,
       {ktest::message(-109, "VAL[2,1]")},
       {},
       {}},
      {"a window beyond the end of the scan",
       "kalvo",
       kPeaks,
       {"WMIN[1]==170", "WMAX[1]==175", "WMIN2[1]==170", "WMAX2[1]==175"},
       {},
       92,
       {ktest::message(424, 1, 170.0, 175.0), head(-92, 1, 424)},
       {},
       {}},
      {"one index of two without a point",
       "kalvo",
       with(kPeaks, {"VAL[2,1]=si.xy", "WMIN[2]=85", "WMAX[2]=90", "OUTPUT[2]=second"}),
       {},
       {},
       92,
       {ktest::message(424, 2, 85.0, 90.0)},
       {},
       {"si.par"}},
      {"a standard without a scan",
       "lintor",
       {"LAMBDA=CU", "STANDARDPAR=std"},
       {},
       {},
       109,
       {ktest::message(-109, "VAL[1]")},
       {},
       {}},
      // A phase without atoms is refined as a Le Bail phase, and says so
      // unless its header says it.
      {"a phase without atoms",
       "tamrel",
       kRefine,
       {},
       {{"si.str", noatom}},
       0,
       {ktest::message(425, 1, "Si", "si.str")},
       {},
       {}},
      {"a Le Bail phase",
       "tamrel",
       kRefine,
       {},
       {{"si.str", "LeBail=1 " + noatom}},
       0,
       {},
       {"has no atom"},
       {}},
      // Formulas that read each other in a loop have no value.
      {"a loop of references in the header",
       "tamrel",
       kRefine,
       {},
       {{"si.str", silicon("PHASE=Si", "A=B*1.0 B=A*1.0")}},
       1,
       {ktest::message(-75, "si.str", "A -> B -> A", "A=B*1.0 B=A*1.0")},
       {},
       {}},
      {"a loop of references with the control file's A",
       "tamrel",
       with(kRefine, {"A==5.431"}),
       {},
       {{"si.str", silicon("PHASE=Si", "A=B*1.0 B=A*1.0")}},
       1,
       {ktest::message(-75, "si.str", "A -> B -> A", "A=B*1.0 B=A*1.0")},
       {},
       {}},
      {"a loop of references through an atom",
       "tamrel",
       kRefine,
       {},
       {{"si.str", silicon("PHASE=Si", "u=t/0.5", "E=Si Wyckoff=a TDS=t t=u*0.5")}},
       1,
       {ktest::message(-75, "si.str", "t -> u -> t", "t=u*0.5 u=t/0.5")},
       {},
       {}},
      // A formula of its own name reads the key of the control file.
      {"a formula of its own name",
       "tamrel",
       with(kRefine, {"Bt==0.5"}),
       {},
       {{"si.str", silicon("PHASE=Si", "", "E=Si Wyckoff=a TDS=Bt Bt=Bt*1.0")}},
       0,
       {},
       {"loop"},
       {}},
  });
}

}  // namespace
