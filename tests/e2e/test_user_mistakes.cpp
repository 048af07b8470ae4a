// The mistakes a new user makes, over the built programs: a run that does
// not do what the control file most likely meant says so (a refinement
// without instrument profile, a misspelt key, scans without a phase, a
// parameter the fit does not depend on, a false minimum, a fit that never
// left its start; the start model's Rwp in the first progress line), and
// every fault is named by one message in the user's terms (the formula
// language's reason, no record of the store after a message that explains
// the fault, a profile name that names nothing, a space-group symbol split
// by a blank, where relative names are taken from). A first argument that
// begins with "-" prints the usage of every program, and a run without
// KALVO says what to set it to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tamrelrun.hpp"
#include "testsupport.hpp"

namespace {

using ktest::message;
using trun::inorder;

// A work directory with the silicon fixtures, an installation directory
// with all shipped data, and runs of the built programs.
struct Place {
  ktest::TempInstall install;
  ktest::TempDir work;

  Place() {
    put("inst.ger", trun::kInstrument);
    put("si.xy", trun::siliconscan());
    put("si.str", trun::kSilicon);
  }

  std::string file(const std::string& name) const { return work.file(name); }
  void put(const std::string& name, const std::string& text) const {
    ktest::write_file(file(name), text);
  }
  std::string get(const std::string& name) const { return ktest::read_file(file(name)); }

  // Runs program with the control file run.sav (written from the lines) and
  // further statements, in the work directory (or cwd below it).
  ktest::RunResult run(const std::string& program, const std::vector<std::string>& control,
                       const std::vector<std::string>& statements = {},
                       const std::string& controlfile = "run", const std::string& cwd = "") const {
    if (!control.empty()) {
      std::string text;
      for (const std::string& line : control) text += line + "\n";
      put(controlfile + ".sav", text);
    }
    std::vector<std::string> args{controlfile};
    args.insert(args.end(), statements.begin(), statements.end());
    return ktest::run_program(ktest::program_path(program), args,
                              cwd.empty() ? work.path() : work.file(cwd),
                              {{"KALVO", install.path()}});
  }
};

// The control file of a quick refinement of the silicon scan.
std::vector<std::string> refinement(const std::vector<std::string>& more = {}) {
  std::vector<std::string> lines = {"LINTOR=inst", "LAMBDA=CU", "VAL[1]=si.xy", "STRUC[1]=si",
                                    "LIST=run"};
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Silicon with a refined cell edge, starting at a.
std::string silicon(const std::string& a) {
  return "// silicon, Si on 8a\n"
         "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM GEWICHT=SPHAR0\n"
         "PARAM=A=" +
         a + " B1=0.001 B2=0.000001\nE=Si Wyckoff=a TDS=0.5\n";
}

const char* const kFarAbove = "--- the fit ends far above its counting statistics: Rwp=";
const char* const kNotMoved = "--- no refined parameter moved from its start value";
const char* const kStartModel = "% (the start model, its scales and background fitted)";

// ---------------------------------------------------------------------------
// 1. A run that is not what the user meant says so

// Each case: the refinement's control file, what the run must print (in
// order) and what it must not print. Every run ends with status 0: the
// results are written, and the warnings say what to look at.
TEST(UserMistakes, ARefinementThatIsNotWhatWasMeantSaysSo) {
  struct Case {
    const char* what;
    std::vector<std::string> control;
    std::string structure;  // of si.str, when not the fixture's
    std::vector<std::string> printed, silent;
  };
  const std::vector<Case> cases = {
      {"the refinement as meant: a cell that moves, no warning",
       refinement(),
       silicon("5.4310"),
       {"stage 0, iteration   0: Rwp="},
       {message(430), message(433), "--- key ", "--- the refined parameter", kFarAbove, kNotMoved}},
      {"no instrument profile",
       {"LAMBDA=CU", "VAL[1]=si.xy", "STRUC[1]=si", "LIST=run"},
       "",
       {message(430)},
       {}},
      {"a misspelt structure key: the background alone, and the key named",
       {"LINTOR=inst", "LAMBDA=CU", "VAL[1]=si.xy", "STRCU[1]=si", "LIST=run"},
       "",
       {message(433), message(431, "STRCU[1]", "STRUC")},
       {}},
      {"keys another program reads and names a formula uses are no misspellings",
       refinement({"TEILZAHL==3", "WMIN2[1]==20", "acell==5.4310", "zweitheta==4"}),
       "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM GEWICHT=SPHAR0\n"
       "A=acell B1=0.001 B2=0.000001\nE=Si Wyckoff=a TDS=0.5\n",
       {message(431, "zweitheta", "zweiTheta")},
       {"--- key TEILZAHL", "--- key WMIN2", "--- key acell"}},
      {"a parameter used only in a key read once at the set-up",
       {"LINTOR=U*0.0006", "U==1", "PARAM[1]=U=1", "LAMBDA=CU", "VAL[1]=si.xy", "STRUC[1]=si",
        "LIST=run"},
       "",
       {message(434, "U")},
       {"--- key U"}},
      {"a parameter no formula uses: it and the fit stay where they started",
       refinement({"PARAM[1]=Q=1"}),
       "",
       {message(434, "Q"), kNotMoved},
       {kFarAbove}},
      {"a cell 5 % off: the phase is lost and the fit ends far above its statistics",
       refinement(),
       silicon("5.70"),
       {message(434, "A (phase 1)"), kFarAbove},
       {kNotMoved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place p;
    if (!c.structure.empty()) p.put("si.str", c.structure);
    ktest::RunResult r = p.run("tamrel", c.control);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(inorder(r.out, c.printed)) << r.out;
    for (const std::string& s : c.silent) EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    // The first progress line gives the start model's Rwp, not 100 %.
    const size_t at = r.out.find("stage 0, iteration   0: Rwp=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(kStartModel), std::string::npos) << line;
    EXPECT_EQ(line.find("Rwp=100.00%"), std::string::npos) << line;
  }
}

// The warning of the far-off start gives the figures of the list file.
TEST(UserMistakes, TheFalseMinimumWarningGivesTheListFilesFigures) {
  Place p;
  p.put("si.str", silicon("5.70"));
  ktest::RunResult r = p.run("tamrel", refinement());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string list = p.get("run.lst");
  const size_t rwp = list.find("Rwp="), rexp = list.find("Rexp=");
  ASSERT_NE(rexp, std::string::npos) << list;
  const double Rwp = std::stod(list.substr(rwp + 4)), Rexp = std::stod(list.substr(rexp + 5));
  EXPECT_GT(Rwp, 5 * Rexp);
  EXPECT_NE(r.out.find(message(435, Rwp, Rwp / Rexp, Rexp)), std::string::npos) << r.out;
}

// Every program names, at its end, the keys of the control file and the
// command line that no program of the suite reads, with the nearest key.
TEST(UserMistakes, EveryProgramNamesTheKeysNoProgramReads) {
  struct Case {
    const char* program;
    std::vector<std::string> control;
  };
  const Case cases[] = {
      {"probast", {"LINTOR=inst", "zweiTheta=50"}},
      {"quindle", {"LINTOR=inst", "WMIN=40", "WMAX=60", "WSTEP=1"}},
      {"raze", {"LAMBDA=CU", "VAL[1]=si.xy", "WMIN=25", "WMAX=60"}},
      {"vistal", {"LAMBDA=CU", "VAL[1]=si.xy", "WMIN=25", "WMAX=30"}},
      {"kalvo", {"LINTOR=inst", "LAMBDA=CU", "VAL[1,1]=si.xy", "WMIN=27", "WMAX=30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Place p;
    std::vector<std::string> control = c.control;
    control.push_back("TITLE=silicon");
    ktest::RunResult r = p.run(c.program, control, {"quartz==1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(inorder(r.out, {message(431, "TITLE", "TITEL"), message(432, "quartz")}));
  }
}

// ---------------------------------------------------------------------------
// 2. One message per fault, in the user's terms

// Each case: the program, its control file and statements, the status, the
// messages in order; no record of the store ("(E) ...") follows them, and
// no output is written.
TEST(UserMistakes, EachFaultIsNamedByOneMessage) {
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> control, statements;
    int status;
    std::vector<std::string> printed;
    std::string notwritten;
  };
  const std::vector<Case> cases = {
      {"a function outside its domain in a numeric key",
       "tamrel",
       refinement(),
       {"WMIN==sqrt(-1)"},
       105,
       {message(-105, "WMIN", "sqrt(-1)", "wrong argument sqrt: -1")},
       "run.lst"},
      {"an undefined name in a numeric key",
       "raze",
       {"LAMBDA=CU", "VAL[1]=si.xy", "WMAX=60"},
       {"WMIN=undefinedname*2"},
       105,
       {message(-105, "WMIN", "undefinedname*2", "undefined variable: undefinedname")},
       ""},
      {"a formula cut short",
       "probast",
       {"LINTOR=inst"},
       {"zweiTheta=1+"},
       105,
       {message(-105, "zweiTheta", "1+", "expression contains wrong character")},
       "@/probast.out"},
      {"a division by zero",
       "vistal",
       {"LAMBDA=CU", "VAL[1]=si.xy"},
       {"WMAX=mod(1,0)"},
       105,
       {message(-105, "WMAX", "mod(1,0)", "wrong second argument mod: 0")},
       "@/achsen.plt"},
      {"a text scan without a wavelength",
       "tamrel",
       {"LINTOR=inst", "VAL[1]=si.xy", "STRUC[1]=si", "LIST=run"},
       {},
       1,
       {message(9, 1, "si.xy"), message(370, 1, "si.xy")},
       "run.lst"},
      {"a missing text scan without a wavelength",
       "raze",
       {"VAL[1]=nothere.xy"},
       {},
       1,
       {message(370, 1, "nothere.xy"), message(371, 1, "nothere.xy")},
       ""},
      {"a profile name that names nothing: tamrel",
       "tamrel",
       refinement({"LINTOR=tracd"}),
       {},
       95,
       {message(-95, "tracd", "tracd.ger", "undefined variable: tracd")},
       "run.lst"},
      {"a profile name that names nothing: probast",
       "probast",
       {"LINTOR=tracd", "zweiTheta=50"},
       {},
       95,
       {message(-95, "tracd", "tracd.ger", "undefined variable: tracd")},
       "@/probast.out"},
      {"a profile name that names nothing: kalvo",
       "kalvo",
       {"LINTOR=tracd", "LAMBDA=CU", "VAL[1,1]=si.xy", "WMIN=27", "WMAX=30"},
       {},
       95,
       {message(-95, "tracd", "tracd.ger", "undefined variable: tracd")},
       "si.par"},
      {"a space-group symbol split by a blank",
       "tamrel",
       refinement({"STRUC[1]=split"}),
       {},
       1,
       {message(-96, "P", "63/m", "P63/m"), message(260, 1), message(365, "split.str", 1, "63/m")},
       "run.lst"},
      {"a symbol in the blanks of the printed tables",
       "tamrel",
       refinement({"STRUC[1]=tables"}),
       {},
       1,
       {message(-96, "F", "d -3 m", "Fd-3m"), message(260, 1)},
       "run.lst"},
      {"a keyword value of the structure file that is no number",
       "tamrel",
       refinement({"STRUC[1]=keyword"}),
       {},
       1,
       {message(-208, "RP=abc", "undefined variable: abc"), message(260, 1)},
       "run.lst"},
      {"a phase setting of the control file that is no number",
       "tamrel",
       refinement({"RP=abc"}),
       {},
       105,
       {message(-105, "RP", "abc", "undefined variable: abc")},
       "run.lst"},
      {"a global parameter whose bound is no number",
       "tamrel",
       refinement({"PARAM[1]=EPS1=0_lowest"}),
       {},
       105,
       {message(-105, "PARAM[1]", "EPS1=0_lowest", "undefined variable: lowest")},
       "run.lst"},
      {"a definition of the structure file that cannot be executed",
       "tamrel",
       refinement({"STRUC[1]=definition"}),
       {},
       1,
       {message(-208, "nothing+1", "undefined variable: nothing"), message(260, 1)},
       "run.lst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place p;
    p.put("split.str",
          "PHASE=Si HermannMauguin=P 63/m UNIT=ANGSTROEM GEWICHT=SPHAR0\n"
          "A=5.431 C=5.431 B1=0.001 B2=0.000001\nE=Si Wyckoff=a TDS=0.5\n");
    p.put("tables.str",
          "PHASE=Si HermannMauguin=F d -3 m UNIT=ANGSTROEM GEWICHT=SPHAR0\n"
          "A=5.431 B1=0.001 B2=0.000001\nE=Si Wyckoff=a TDS=0.5\n");
    p.put("keyword.str",
          "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM GEWICHT=SPHAR0 RP=abc\n"
          "A=5.431 B1=0.001 B2=0.000001\nE=Si Wyckoff=a TDS=0.5\n");
    p.put("definition.str",
          "PHASE=Si SpacegroupNo=227 UNIT=ANGSTROEM GEWICHT=SPHAR0\n"
          "A=5.431 nothing+1 B1=0.001 B2=0.000001\nE=Si Wyckoff=a TDS=0.5\n");
    ktest::RunResult r = p.run(c.program, c.control, c.statements);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(inorder(r.out, c.printed)) << r.out;
    EXPECT_EQ(r.out.find("(E)"), std::string::npos) << r.out;
    if (!c.notwritten.empty()) {
      const std::string out = c.notwritten.rfind("@/", 0) == 0
                                  ? p.install.file(c.notwritten.substr(2))
                                  : p.file(c.notwritten);
      EXPECT_FALSE(ktest::file_exists(out)) << out;
    }
  }
}

// Relative names are taken from the current directory, also those a control
// file in another folder names: an input that cannot be opened is followed
// by a note saying so, and, when the file lies beside the control file, how
// to run from there.
TEST(UserMistakes, AMissingInputSaysWhereNamesAreTakenFrom) {
  Place p;
  std::filesystem::create_directory(p.file("mis"));
  ktest::write_file(p.file("mis/si.str"), trun::kSilicon);
  ktest::write_file(p.file("mis/m5.sav"), "LINTOR=inst\nLAMBDA=CU\nVAL[1]=si.xy\nSTRUC[1]=fap3\n");
  ktest::write_file(p.file("mis/fap3.str"), trun::kSilicon);
  struct Case {
    const char* what;
    std::string control;
    std::vector<std::string> statements;
    std::vector<std::string> printed;
    int status;
  };
  const std::string cwd = p.work.path();
  const std::vector<Case> cases = {
      {"a structure file beside the control file in another folder",
       "mis/m5",
       {},
       {message(-227), message(438, "fap3.str", cwd.c_str(), "mis", "mis", "m5", "mis")},
       1},
      {"a scan that is nowhere",
       "mis/m5",
       {"VAL[1]=nothere.xy", "STRUC[1]=si"},
       {message(35, "nothere.xy"), message(439, cwd.c_str())},
       94},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> statements = c.statements;
    statements.push_back("SAVE=N");
    ktest::RunResult r = p.run("tamrel", {}, statements, c.control);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(inorder(r.out, c.printed)) << r.out;
  }
  // Run as the note says, the same control file reads its structure file.
  ktest::RunResult r =
      ktest::run_program(ktest::program_path("tamrel"),
                         {"m5", "SAVE=N", "LINTOR=../inst", "VAL[1]=../si.xy", "ITMAX=1"},
                         p.file("mis"), {{"KALVO", p.install.path()}});
  EXPECT_EQ(r.status, 0) << r.out;
}

// ---------------------------------------------------------------------------
// 3. The usage, and a run without KALVO

const char* const kPrograms[] = {"tamrel", "lintor", "zelmar", "quindle", "probast",
                                 "kalvo",  "raze",   "vistal", "ordanix"};

// The names of the files under a folder with their contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = ktest::read_file(e.path().string());
  return files;
}

// A first argument that begins with "-" prints what the program does, its
// command line and where the manual is, and ends with status 0, reading and
// writing nothing: no banner, no file in the work or installation folder
// changed, also without KALVO.
TEST(UserMistakes, EveryProgramPrintsItsUsageForAnOption) {
  Place p;
  p.put("run.sav", "LINTOR=inst\n");
  for (const char* program : kPrograms) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h", "SAVE=N"}, {"-", "KEY==1"}}) {
      for (const bool kalvo : {true, false}) {
        SCOPED_TRACE(std::string(program) + " " + args[0] + (kalvo ? "" : " without KALVO"));
        const auto before = snapshot(p.work.path()), installed = snapshot(p.install.path());
        ktest::RunResult r =
            ktest::run_program(ktest::program_path(program), args, p.work.path(),
                               {{"KALVO", kalvo ? p.install.path() : std::string("\x01unset")}});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.rfind(std::string(program) + ": ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(std::string("usage: ") + program), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("KALVO"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("README.md"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Powder-diffraction evaluation suite"), std::string::npos);
        EXPECT_EQ(snapshot(p.work.path()), before);
        EXPECT_EQ(snapshot(p.install.path()), installed);
      }
    }
  }
}

// Without KALVO every program says what to set it to, before it reads or
// writes anything.
TEST(UserMistakes, WithoutKalvoEveryProgramSaysWhatToSetItTo) {
  Place p;
  p.put("run.sav", "LINTOR=inst\n");
  const auto before = snapshot(p.work.path());
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    ktest::RunResult r = ktest::run_program(ktest::program_path(program), {"run"}, p.work.path(),
                                            {{"KALVO", "\x01unset"}});
    EXPECT_EQ(r.status, 200) << r.out;
    EXPECT_TRUE(inorder(r.out, {"*** undefined environment KALVO: set it to a writable copy of "
                                "the installation data",
                                "export KALVO=~/kalvo-install", "KALVO=<folder>"}))
        << r.out;
    EXPECT_EQ(snapshot(p.work.path()), before);
  }
}

}  // namespace
