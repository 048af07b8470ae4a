// The files of a run, class by class, over the built programs: every file a
// run reads (each key of the manual's list of files a run reads, in every
// program that reads it) is an input that no output may be; no two outputs
// of one run are one file; kalvo refines a start file in place only when no
// other scan index reads it; and the profile writers keep the profile they
// replace as <name>.bak. Each refusal comes before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tamrelrun.hpp"
#include "testsupport.hpp"

namespace {

using ktest::message;

// The standard's peak file for lintor: silicon's (111) and (220)
// reflections at 1/d in nm^-1, the lines of the silicon scan.
const char* kStandard =
    "PEAKZAHL=2 TITEL=si LAMBDA=CU\n"
    "2 1.0E+03 3.1892\n"
    "2 1.0E+03 5.2078\n"
    "0\n";

// A peak file with the fit of one silicon line, as vistal draws it: its
// header names the profile and a measured background curve.
const char* kFit =
    "PEAKZAHL=1 TITEL=fit WMIN=27 WMAX=30 LINTOR=inst LAMBDA=CU\n"
    "2 1.0E+03 3.1892\n"
    "1 1.0E+02\n";

// A scan of one strong line, for the tube tails.
const char* kTails = "30 2\n30.01 50\n30.02 2\n";

// A work directory with the fixtures of every program and an installation
// directory with all shipped data. A name "@/x" is the file x of the
// installation directory.
struct Place {
  ktest::TempInstall install;
  ktest::TempDir work;

  Place() {
    put("inst.ger", trun::kInstrument);
    put("si.xy", trun::siliconscan());
    put("si.str", trun::kSilicon);
    put("std.par", kStandard);
  }

  std::string file(const std::string& name) const {
    return name.rfind("@/", 0) == 0 ? install.file(name.substr(2)) : work.file(name);
  }
  void put(const std::string& name, const std::string& text) const {
    ktest::write_file(file(name), text);
  }
  std::string get(const std::string& name) const { return ktest::read_file(file(name)); }
  bool has(const std::string& name) const { return ktest::file_exists(file(name)); }
  // A symbolic link name -> the file target.
  void link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(::symlink(file(target).c_str(), file(name).c_str()), 0) << name;
  }
  // Lines with "=@/" name the installation directory.
  std::string text(const std::vector<std::string>& lines) const {
    std::string t;
    for (std::string line : lines) {
      const size_t at = line.find("=@/");
      if (at != std::string::npos) line.replace(at + 1, 1, install.path());
      t += line + "\n";
    }
    return t;
  }

  // Runs program on the control file run.sav, written from the lines unless
  // they are empty, with further command-line statements.
  ktest::RunResult run(const std::string& program, const std::vector<std::string>& control = {},
                       const std::vector<std::string>& statements = {}) const {
    if (!control.empty()) put("run.sav", text(control));
    std::vector<std::string> args{"run.sav"};
    args.insert(args.end(), statements.begin(), statements.end());
    return ktest::run_program(ktest::program_path(program), args, work.path(),
                              {{"KALVO", install.path()}});
  }

  // The files of both directories with their contents.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const std::string& dir : {work.path(), install.path()})
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() || e.is_symlink())
          all[e.path().string()] = e.is_regular_file() ? ktest::read_file(e.path().string()) : "";
    return all;
  }
};

// A run that was refused before it wrote anything leaves every file as it
// was, the control file too, and no temporary file.
void nothingwritten(const Place& p, const std::map<std::string, std::string>& expected) {
  const std::map<std::string, std::string> after = p.files();
  for (const auto& [name, content] : after) {
    const auto it = expected.find(name);
    if (it == expected.end())
      ADD_FAILURE() << "written: " << name;
    else
      EXPECT_EQ(content, it->second) << "changed: " << name;
  }
  for (const auto& [name, content] : expected)
    EXPECT_TRUE(after.count(name) == 1) << "removed: " << name;
}

// The control files of each program, before the key under test (zelmar's
// without its profile LINTOR).
std::vector<std::string> base(const std::string& program) {
  if (program == "tamrel")
    return {"LINTOR=inst", "LAMBDA=CU", "VAL[1]=si.xy", "STRUC[1]=si",
            "WMIN=25",     "WMAX=60",   "ITMAX=2"};
  if (program == "kalvo")
    return {"LINTOR=inst", "LAMBDA=CU", "VAL[1,1]=si.xy", "WMIN=27", "WMAX=30"};
  if (program == "lintor") return {"LAMBDA=CU", "VAL[1]=si.xy", "STANDARDPAR=std"};
  if (program == "zelmar")
    return {"R=200",      "FocusH=8",   "FocusW=0.04", "HSlitR=100", "HSlitW=1",       "DetW=0.1",
            "PColl=0.04", "SColl=0.04", "DetH=15",     "EPSG=0.02",  "zweiTheta[1]=40"};
  if (program == "quindle") return {"LINTOR=inst", "WMIN=40", "WMAX=60", "WSTEP=1"};
  if (program == "probast") return {"LINTOR=inst", "zweiTheta=50"};
  if (program == "vistal") return {"LAMBDA=CU", "VAL[1]=si.xy"};
  return {};
}

std::vector<std::string> with(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// ---------------------------------------------------------------------------
// 1. Every file a run reads is an input: the keys of the manual's list

// The manual's list of the keys that name files a run reads, with the
// programs that read each (docs/keys.md, "Files a run reads").
std::map<std::string, std::set<std::string>> readkeys() {
  const std::vector<std::string> programs = {"tamrel", "lintor", "zelmar", "quindle", "probast",
                                             "kalvo",  "raze",   "vistal", "ordanix"};
  std::ifstream in(std::string(KALVO_SOURCE_TREE) + "/docs/keys.md");
  std::map<std::string, std::set<std::string>> keys;
  std::string line;
  bool inside = false;
  const std::regex code("`([^`]*)`");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Files a run reads";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    std::set<std::string> named;
    for (std::sregex_iterator m(cells[2].begin(), cells[2].end(), code), end; m != end; ++m)
      named.insert((*m)[1]);
    std::set<std::string> readers;
    const bool every = cells[2].find("every program") != std::string::npos;
    for (const std::string& program : programs)
      if (every ? named.count(program) == 0 : named.count(program) == 1) readers.insert(program);
    for (std::sregex_iterator m(cells[0].begin(), cells[0].end(), code), end; m != end; ++m)
      keys[(*m)[1]] = readers;
  }
  return keys;
}

// One file a program reads, named by a key of the list, and an output of the
// run aimed at it (directly, or through a link where the program's outputs
// have fixed names or extensions). kalvo's own peak file as the start of its
// index is the one output that may be an input: two indices naming one get
// files of their own, and each starts from its own (status 0).
struct ReadCase {
  const char* key;      // the key of the list
  const char* program;  // a program that reads it
  std::vector<std::string> control;
  std::string input;                 // the file read
  std::string readas;                // what the refusal says the run reads it as
  std::vector<std::string> setup{};  // "name>target": a link; "name:text": a file
  int status = 90;
  std::string says{};  // the message, when it is not -90 naming readas
};

// The output aimed at the file by a link, for the programs whose outputs
// cannot take any name.
std::vector<std::string> linked(const std::string& program, const std::string& input) {
  if (program == "lintor") return {"alias.ger>" + input};
  if (program == "quindle") return {"alias.geq>" + input};
  if (program == "probast") return {"@/probast.out>" + input};
  if (program == "vistal") return {"@/achsen.plt>" + input};
  return {};
}

std::vector<ReadCase> readcases() {
  const std::vector<std::string> kalvobase = base("kalvo");
  std::vector<ReadCase> cases = {
      // The control file and the installation directory, in every program
      // with an output.
      {"SAVEFILE", "tamrel", with(base("tamrel"), {"LIST=run.sav"}), "run.sav", "the control file"},
      {"SAVEFILE", "kalvo", with(kalvobase, {"OUTPUT[1]=run.sav"}), "run.sav", "the control file"},
      {"SAVEFILE", "zelmar", with(base("zelmar"), {"LINTOR=out", "RAW[1]=run.sav"}), "run.sav",
       "the control file"},
      {"KALVO", "tamrel", with(base("tamrel"), {"LIST=@/tamrel.cfg"}), "@/tamrel.cfg",
       "the configuration file"},
      {"KALVO", "tamrel", with(base("tamrel"), {"LIST=@/afaparm.dat"}), "@/afaparm.dat",
       "a file of the installation directory"},
      {"KALVO", "kalvo", with(kalvobase, {"OUTPUT[1]=@/kalvo.cfg"}), "@/kalvo.cfg",
       "the configuration file"},
      {"KALVO", "kalvo", with(kalvobase, {"OUTPUT[1]=@/err.msg"}), "@/err.msg",
       "the message catalogue"},
      {"KALVO", "zelmar", with(base("zelmar"), {"LINTOR=out", "RAW[1]=@/zelmar.cfg"}),
       "@/zelmar.cfg", "the configuration file"},
      // Scans.
      {"VAL[k]", "tamrel", with(base("tamrel"), {"LIST=si.xy"}), "si.xy", "VAL[1]"},
      {"VAL[k]", "kalvo", with(kalvobase, {"OUTPUT[1]=si.xy"}), "si.xy", "VAL[1,1]"},
      {"STANDALONEVAL[i]",
       "tamrel",
       with(base("tamrel"), {"STANDALONEVAL[1]=b.xy", "LIST=b.xy"}),
       "b.xy",
       "STANDALONEVAL[1]",
       {"b.xy:30 100\n"}},
      {"TubeTails",
       "tamrel",
       with(base("tamrel"), {"TubeTails=tails.xy", "LIST=tails.xy"}),
       "tails.xy",
       "TubeTails",
       {std::string("tails.xy:") + kTails}},
      {"TubeTails",
       "kalvo",
       with(kalvobase, {"TubeTails=tails.xy", "OUTPUT[1]=tails.xy"}),
       "tails.xy",
       "TubeTails",
       {std::string("tails.xy:") + kTails}},
      {"TubeTails",
       "zelmar",
       with(base("zelmar"), {"LINTOR=out", "LAMBDA=CU", "TubeTails=tails.xy", "RAW[1]=tails.xy"}),
       "tails.xy",
       "TubeTails",
       {std::string("tails.xy:") + kTails}},
      // Background curves: one file, each file of a list, a list of the
      // thermal-diffuse correction, and one without its extension.
      {"UNT",
       "tamrel",
       with(base("tamrel"), {"UNT=bg.xy", "LIST=bg.xy"}),
       "bg.xy",
       "UNT",
       {"bg.xy:30 100\n"}},
      {"UNT",
       "tamrel",
       with(base("tamrel"), {"UNT=bg1.xy,bg2.xy", "DIAGRAMM=bg2.xy"}),
       "bg2.xy",
       "UNT",
       {"bg1.xy:30 100\n", "bg2.xy:30 100\n"}},
      {"UNTC",
       "tamrel",
       with(base("tamrel"), {"UNTC=TDS(bg.xy)", "OUTPUT=bg.xy"}),
       "bg.xy",
       "UNTC",
       {"bg.xy:30 100\n"}},
      {"UNT",
       "kalvo",
       with(kalvobase, {"UNT=bg", "OUTPUT[1]=bg.val"}),
       "bg.val",
       "UNT",
       {"bg.val:30 100\n"}},
      {"UNTC",
       "kalvo",
       with(kalvobase, {"UNTC=bg.xy", "OUTPUT[1]=bg.xy"}),
       "bg.xy",
       "UNTC",
       {"bg.xy:30 100\n"}},
      // Wavelength files: each radiation key names one.
      {"LAMBDA", "tamrel", with(base("tamrel"), {"LIST=@/cu.lam"}), "@/cu.lam", "LAMBDA"},
      {"SYNCHROTRON", "tamrel", with(base("tamrel"), {"SYNCHROTRON=co", "LIST=@/co.lam"}),
       "@/co.lam", "SYNCHROTRON"},
      {"NEUTRONS", "tamrel", with(base("tamrel"), {"NEUTRONS=Mo", "LIST=@/mo.lam"}), "@/mo.lam",
       "NEUTRONS"},
      {"LAMBDA", "kalvo", with(kalvobase, {"OUTPUT[1]=@/cu.lam"}), "@/cu.lam", "LAMBDA"},
      {"SYNCHROTRON", "kalvo", with(kalvobase, {"SYNCHROTRON=Co", "OUTPUT[1]=@/co.lam"}),
       "@/co.lam", "SYNCHROTRON"},
      {"NEUTRONS", "kalvo", with(kalvobase, {"NEUTRONS=cu.lam", "OUTPUT[1]=@/cu.lam"}), "@/cu.lam",
       "NEUTRONS"},
      // The instrument profile and its table.
      {"LINTOR", "tamrel", with(base("tamrel"), {"LIST=inst.ger"}), "inst.ger", "LINTOR"},
      {"LINTOR",
       "tamrel",
       with(base("tamrel"), {"LIST=inst.geq"}),
       "inst.geq",
       "the GEQ table of LINTOR",
       {"inst.geq:no table\n"}},
      {"LINTOR", "kalvo", with(kalvobase, {"OUTPUT[1]=inst.ger"}), "inst.ger", "LINTOR"},
      {"STRUC[i]", "tamrel", with(base("tamrel"), {"LIST=si.str"}), "si.str", "STRUC[1]"},
      {"STANDARDPAR",
       "lintor",
       {"LAMBDA=CU", "VAL[1]=si.xy", "STANDARDPAR=std.ger", "LINTOR=std"},
       "std.ger",
       "STANDARDPAR",
       {std::string("std.ger:") + kStandard}},
      // Start peaks read by another scan index than the one writing them
      // (class 3 below), and an index's own peak file: two indices naming
      // one get files of their own, so the later one never starts from the
      // earlier one's result.
      {"STARTPARAM",
       "kalvo",
       with(kalvobase, {"VAL[2,1]=si.xy", "STARTPARAM=start", "OUTPUT[1]=start", "OUTPUT[2]=b"}),
       "start.par",
       "",
       {"start.par:PEAKZAHL=0\n"},
       68,
       message(-68, "OUTPUT[1]", "start.par", "STARTPARAM", "start.par", 2)},
      {"STARTPARAM[k]",
       "kalvo",
       with(kalvobase, {"VAL[2,1]=si.xy", "STARTPARAM[1]=s1", "STARTPARAM[2]=s2", "OUTPUT[1]=a",
                        "OUTPUT[2]=s1"}),
       "s1.par",
       "",
       {"s1.par:PEAKZAHL=0\n", "s2.par:PEAKZAHL=0\n"},
       68,
       message(-68, "OUTPUT[2]", "s1.par", "STARTPARAM[1]", "s1.par", 1)},
      {"OUTPUT[i]",
       "kalvo",
       with(kalvobase,
            {"VAL[2,1]=si.xy", "WMIN[2]=46", "WMAX[2]=49", "OUTPUT[1]=a", "OUTPUT[2]=a"}),
       "a.par",
       "",
       {},
       0,
       message(4, "a_2.par")},
  };
  // The programs whose outputs have fixed names or extensions, through a
  // link.
  const std::vector<ReadCase> links = {
      {"SAVEFILE", "lintor", base("lintor"), "run.sav", "the control file"},
      {"SAVEFILE", "quindle", base("quindle"), "run.sav", "the control file"},
      {"SAVEFILE", "probast", base("probast"), "run.sav", "the control file"},
      {"SAVEFILE", "vistal", base("vistal"), "run.sav", "the control file"},
      {"KALVO", "lintor", base("lintor"), "@/lintor.cfg", "the configuration file"},
      {"KALVO", "quindle", base("quindle"), "@/quindle.cfg", "the configuration file"},
      {"KALVO", "probast", base("probast"), "@/probast.cfg", "the configuration file"},
      {"KALVO", "vistal", base("vistal"), "@/plot.cfg", "the configuration file"},
      {"VAL[k]", "lintor", base("lintor"), "si.xy", "VAL[1]"},
      {"VAL[k]", "vistal", base("vistal"), "si.xy", "VAL[1]"},
      {"LAMBDA", "lintor", base("lintor"), "@/cu.lam", "LAMBDA"},
      {"LAMBDA", "vistal", base("vistal"), "@/cu.lam", "LAMBDA"},
      {"SYNCHROTRON", "lintor", with(base("lintor"), {"SYNCHROTRON=mo"}), "@/mo.lam",
       "SYNCHROTRON"},
      {"NEUTRONS", "lintor", with(base("lintor"), {"NEUTRONS=ni"}), "@/ni.lam", "NEUTRONS"},
      {"SYNCHROTRON", "vistal", with(base("vistal"), {"SYNCHROTRON=ag"}), "@/ag.lam",
       "SYNCHROTRON"},
      {"NEUTRONS", "vistal", with(base("vistal"), {"NEUTRONS=fe"}), "@/fe.lam", "NEUTRONS"},
      {"KALVO", "probast", base("probast"), "@/err.msg", "the message catalogue"},
      {"TubeTails",
       "vistal",
       with(base("vistal"), {"OUTPUT=fit", "TubeTails=tails.xy"}),
       "tails.xy",
       "TubeTails",
       {std::string("tails.xy:") + kTails, std::string("fit.par:") + kFit}},
      {"UNT",
       "vistal",
       with(base("vistal"), {"OUTPUT=fit", "UNT=bg.xy"}),
       "bg.xy",
       "UNT",
       {"bg.xy:30 100\n", std::string("fit.par:") + kFit}},
      {"UNTC",
       "vistal",
       with(base("vistal"), {"OUTPUT=fit", "UNTC=bg.xy"}),
       "bg.xy",
       "UNTC",
       {"bg.xy:30 100\n", std::string("fit.par:") + kFit}},
      {"LINTOR",
       "vistal",
       with(base("vistal"), {"OUTPUT=fit"}),
       "inst.ger",
       "LINTOR",
       {std::string("fit.par:") + kFit}},
      {"OUTPUT",
       "vistal",
       with(base("vistal"), {"OUTPUT=fit"}),
       "fit.par",
       "OUTPUT",
       {std::string("fit.par:") + kFit}},
      {"LINTOR", "quindle", base("quindle"), "inst.ger", "LINTOR"},
      {"LINTOR", "probast", base("probast"), "inst.ger", "LINTOR"},
      {"LINTOR",
       "probast",
       base("probast"),
       "inst.geq",
       "the GEQ table of LINTOR",
       {"inst.geq:no table\n"}},
  };
  for (ReadCase c : links) {
    if (std::string(c.program) == "lintor") c.control.push_back("LINTOR=alias");
    if (std::string(c.program) == "quindle") c.control.push_back("GEQ=alias");
    for (const std::string& l : linked(c.program, c.input)) c.setup.push_back(l);
    cases.push_back(c);
  }
  return cases;
}

// Sets a case's files and links up.
void setup(const Place& p, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    const size_t link = item.find('>'), text = item.find(':');
    if (link != std::string::npos && (text == std::string::npos || link < text))
      p.link(item.substr(0, link), item.substr(link + 1));
    else
      p.put(item.substr(0, text), item.substr(text + 1));
  }
}

// raze writes its control file only and ordanix nothing: no output of
// theirs can name a file they read.
const std::set<std::string> kWritesNoNamedFile = {"raze", "ordanix"};

TEST(FilesARunReads, EveryKeyOfTheListIsAnInputThatNoOutputMayBe) {
  const auto keys = readkeys();
  ASSERT_FALSE(keys.empty()) << "no list of the files a run reads in docs/keys.md";
  const std::vector<ReadCase> cases = readcases();
  // Every key in every program that reads it has a case, and every case is
  // a key of the list read by its program.
  for (const auto& [key, programs] : keys)
    for (const std::string& program : programs) {
      if (kWritesNoNamedFile.count(program) == 1) continue;
      bool found = false;
      for (const ReadCase& c : cases) found = found || (c.key == key && c.program == program);
      EXPECT_TRUE(found) << "no case of key " << key << " read by " << program;
    }
  for (const ReadCase& c : cases) {
    const auto it = keys.find(c.key);
    EXPECT_TRUE(it != keys.end() && it->second.count(c.program) == 1)
        << c.key << " of " << c.program << " is not in the list of docs/keys.md";
  }

  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in " + c.program + " reading " + c.input);
    Place p;
    setup(p, c.setup);
    p.put("run.sav", p.text(c.control));
    const auto before = p.files();
    const std::string input = p.has(c.input) ? p.get(c.input) : "";
    ktest::RunResult r = p.run(c.program);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.says.empty())
      EXPECT_NE(r.out.find(", which this run reads as " + c.readas + ": nothing was written"),
                std::string::npos)
          << r.out;
    else
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // A peak file a kalvo index refines in place is rewritten by design.
    if (c.status == 0) continue;
    if (p.has(c.input)) {
      EXPECT_EQ(p.get(c.input), input);
    }
    nothingwritten(p, before);
  }
}

// A key the manual describes as naming a file (an extension in code type,
// "file name", a scan) is in the list of files a run reads, or is one of
// these, which name files the programs only write, or no file: a new key
// naming a file that a program reads must come into the list, and with it
// into the cases above.
TEST(FilesARunReads, EveryKeyOfTheManualNamingAFileIsClassified) {
  const std::set<std::string> written = {
      "DIAGRAMM", "LIST", "PO",  "STRUCOUT", "SimpleSTRUCOUT", "RESOUT",          "FCFOUT",
      "PDBOUT",   "PLAN", "GEQ", "RAW",      "OUTPUTMASK",     "STANDALONEFCFOUT"};
  const std::set<std::string> nofile = {"CHDIR",      // a directory
                                        "PLOTDIR",    // the folder of the plot files
                                        "STEPWIDTH",  // a step width of a scan
                                        "PHASE=",     // a name
                                        "Pack=",      // a switch of an export
                                        "zweiTheta",  // an angle
                                        "WMIN",      "WMAX",
                                        "VALZAHL",   "TEILZAHL"};  // ranges and counts of scans
  std::set<std::string> read;
  for (const auto& [key, programs] : readkeys()) read.insert(key.substr(0, key.find('[')));
  std::ifstream in(std::string(KALVO_SOURCE_TREE) + "/docs/keys.md");
  const std::regex names("`[^`]*\\.[a-z]{1,4}`|file names?\\b|\\bfiles? to write|\\bscans?\\b");
  const std::regex code("`([^`]*)`");
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) section = line;
    if (line.rfind("| `", 0) != 0 || section == "## Files a run reads" ||
        section == "## Keys inside data and result files" || !std::regex_search(line, names))
      continue;
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator m(first.begin(), first.end(), code), end; m != end; ++m) {
      const std::string key = std::string((*m)[1]).substr(0, std::string((*m)[1]).find('['));
      EXPECT_TRUE(read.count(key) + written.count(key) + nofile.count(key) == 1)
          << key << " (" << section << ") names a file: add it to the list of files a run reads "
          << "in docs/keys.md, with a case above, or here to the keys of files only written";
    }
  }
}

// ---------------------------------------------------------------------------
// 2. Two outputs of one run are never one file

struct Pair {
  const char* name;
  const char* program;
  std::vector<std::string> control;
  std::vector<std::string> says;  // key=path of both outputs, the later first
  std::vector<std::string> setup{};
};

std::vector<Pair> pairs() {
  const std::vector<std::string> tamrel = base("tamrel");
  return {
      {"a list named as the peak file",
       "tamrel",
       with(tamrel, {"LIST=x.par", "OUTPUT=x"}),
       {"OUTPUT", "x.par", "LIST", "x.par"}},
      {"a diagram named as the list",
       "tamrel",
       with(tamrel, {"DIAGRAMM=x.lst", "LIST=x"}),
       {"DIAGRAMM", "x.lst", "LIST", "x.lst"}},
      {"one refined structure file for two phases",
       "tamrel",
       with(tamrel, {"STRUC[2]=si2", "STRUCOUT[1]=out", "STRUCOUT[2]=out.str"}),
       {"STRUCOUT[2]", "out.str", "STRUCOUT[1]", "out.str"},
       {std::string("si2.str:") + trun::kSilicon}},
      {"a simplified structure file over the refined one",
       "tamrel",
       with(tamrel, {"STRUCOUT[1]=s", "SimpleSTRUCOUT[1]=s"}),
       {"SimpleSTRUCOUT[1]", "s.str", "STRUCOUT[1]", "s.str"}},
      {"an export named as another with its extension",
       "tamrel",
       with(tamrel, {"RESOUT[1]=x.fcf", "FCFOUT[1]=x"}),
       {"FCFOUT[1]", "x.fcf", "RESOUT[1]", "x.fcf"}},
      {"the list over the default peak file",
       "tamrel",
       with(tamrel, {"LIST=run.par"}),
       {"OUTPUT (by default)", "run.par", "LIST", "run.par"}},
      {"the plan named as the diagram",
       "tamrel",
       with(tamrel, {"DIAGRAMM=d", "PLAN=d.dia"}),
       {"PLAN", "d.dia", "DIAGRAMM", "d.dia"}},
      {"a diagram through a link to the list",
       "tamrel",
       with(tamrel, {"LIST=l", "DIAGRAMM=d"}),
       {"DIAGRAMM", "d.dia", "LIST", "l.lst"},
       {"d.dia>l.lst", "l.lst:old\n"}},
      {"two outputs of one further data set",
       "tamrel",
       with(tamrel, {"STANDALONEVAL[1]=si.xy", "LIST[1]=y.par", "OUTPUT[1]=y"}),
       {"OUTPUT[1]", "y.par", "LIST[1]", "y.par"}},
      {"a histogram named as the profile",
       "zelmar",
       with(base("zelmar"), {"LINTOR=t", "RAW[1]=t.ger"}),
       {"RAW[1]", "t.ger", "LINTOR", "t.ger"}},
      {"a histogram named as the profile's backup",
       "zelmar",
       with(base("zelmar"), {"LINTOR=t", "RAW[1]=t.bak"}),
       {"RAW[1]", "t.bak", "LINTOR (its backup)", "t.bak"}},
      {"two histograms in one file",
       "zelmar",
       with(base("zelmar"), {"LINTOR=t", "zweiTheta[2]=60", "RAW[1]=h", "RAW[2]=./h"}),
       {"RAW[2]", "./h", "RAW[1]", "h"}},
      {"two plot files through a link",
       "vistal",
       base("vistal"),
       {"plot file", "@/error.dat", "plot file", "@/punkte.dat"},
       {"@/punkte.dat:old\n", "@/error.dat>@/punkte.dat"}},
      {"the profile's backup a link to the profile",
       "lintor",
       with(base("lintor"), {"LINTOR=t"}),
       {"LINTOR (its backup)", "t.bak", "LINTOR", "t.ger"},
       {"t.ger:old\n", "t.bak>t.ger"}},
  };
}

TEST(OutputsOfOneRun, TwoOutputsOfOneFileAreRefusedBeforeAnythingIsWritten) {
  for (const Pair& c : pairs()) {
    SCOPED_TRACE(c.name);
    Place p;
    setup(p, c.setup);
    p.put("run.sav", p.text(c.control));
    const auto before = p.files();
    ktest::RunResult r = p.run(c.program);
    EXPECT_EQ(r.status, 67) << r.out;
    // The paths as the run names them ("@/" the installation directory).
    auto named = [&p](const std::string& path) {
      return path.rfind("@/", 0) == 0 ? p.file(path) : path;
    };
    EXPECT_NE(r.out.find(message(-67, c.says[0].c_str(), named(c.says[1]).c_str(),
                                 c.says[2].c_str(), named(c.says[3]).c_str())),
              std::string::npos)
        << r.out;
    nothingwritten(p, before);
  }
}

// ---------------------------------------------------------------------------
// 3. kalvo: a start file that another index reads is no output

struct StartCase {
  const char* name;
  std::vector<std::string> control;
  int status;
  std::string says;
};

TEST(KalvoStartFiles, AnOutputThatAnotherIndexStartsFromIsRefused) {
  const std::vector<std::string> two =
      with(base("kalvo"), {"VAL[2,1]=si.xy", "WMIN[2]=46", "WMAX[2]=49"});
  const std::vector<StartCase> cases = {
      {"the second index's output is the start file of the first",
       with(two, {"STARTPARAM=start", "OUTPUT[2]=start"}), 68,
       message(-68, "OUTPUT[2]", "start.par", "STARTPARAM", "start.par", 1)},
      {"through a link", with(two, {"STARTPARAM=start", "OUTPUT[1]=alias", "OUTPUT[2]=b"}), 68,
       message(-68, "OUTPUT[1]", "alias.par", "STARTPARAM", "start.par", 2)},
      {"one of several start files",
       with(two, {"STARTPARAM[1]=start", "STARTPARAM[2]=s2", "OUTPUT[1]=s2", "OUTPUT[2]=b"}), 68,
       message(-68, "OUTPUT[1]", "s2.par", "STARTPARAM[2]", "s2.par", 2)},
      {"an index resumed, with a later index reading the file",
       with(two, {"VAL[3,1]=si.xy", "STARTINDEX=2", "STARTPARAM=start", "OUTPUT[2]=start",
                  "OUTPUT[3]=c"}),
       68, message(-68, "OUTPUT[2]", "start.par", "STARTPARAM", "start.par", 3)},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    p.put("start.par", "PEAKZAHL=0\n");
    p.put("s2.par", "PEAKZAHL=0\n");
    p.link("alias.par", "start.par");
    p.put("run.sav", p.text(c.control));
    const auto before = p.files();
    ktest::RunResult r = p.run("kalvo");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    nothingwritten(p, before);
  }
}

// What stays allowed: a start file refined in place by the one index that
// reads it (also when the run resumes at that index), and two indices naming
// one peak file, of which the later writes one of its own and starts from
// it, never from the earlier index's result.
TEST(KalvoStartFiles, ARunOfOneIndexRefinesItsStartFileInPlace) {
  const std::string start = "PEAKZAHL=0\n";
  Place p;
  p.put("start.par", start);
  ktest::RunResult r = p.run("kalvo", with(base("kalvo"), {"STARTPARAM=start", "OUTPUT[1]=start"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(message(5, "start.par")), std::string::npos) << r.out;
  EXPECT_NE(p.get("start.par"), start);

  Place q;
  q.put("start.par", start);
  r = q.run("kalvo", with(base("kalvo"), {"VAL[2,1]=si.xy", "STARTINDEX=2", "STARTPARAM=start",
                                          "OUTPUT[2]=start"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(q.get("start.par"), start);

  Place s;
  r = s.run("kalvo", with(base("kalvo"), {"VAL[2,1]=si.xy", "WMIN[2]=46", "WMAX[2]=49",
                                          "OUTPUT[1]=a", "OUTPUT[2]=a"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(trun::inorder(
      r.out, {message(239, "a.par", 2, "a_2.par"), message(4, "a.par"), message(4, "a_2.par")}));
  EXPECT_NE(s.get("a.par").find("WMAX=30.000"), std::string::npos);
  EXPECT_NE(s.get("a_2.par").find("WMAX=49.000"), std::string::npos);
}

// ---------------------------------------------------------------------------
// 9. The profile writers keep the profile they replace

// Whether a profile file has the title line TITEL=title (lintor writes it
// first, zelmar after the arrangement).
bool titled(const std::string& profile, const std::string& title) {
  const std::string line = "TITEL=" + title + "\n";
  return profile.rfind(line, 0) == 0 || profile.find("\n" + line) != std::string::npos;
}

struct Writer {
  const char* name;
  const char* program;
  std::vector<std::string> control;
  std::string profile, backup;
  std::vector<std::string> setup{};
};

TEST(ProfileWriters, ASecondRunKeepsTheFirstProfileAsBak) {
  const std::vector<Writer> writers = {
      {"lintor, a bare name", "lintor", with(base("lintor"), {"LINTOR=prof"}), "prof.ger",
       "prof.bak"},
      {"lintor, a name with the extension", "lintor", with(base("lintor"), {"LINTOR=prof.ger"}),
       "prof.ger", "prof.bak"},
      {"lintor, another extension", "lintor", with(base("lintor"), {"LINTOR=prof.1"}), "prof.ger",
       "prof.bak"},
      {"lintor, the control file's name", "lintor", base("lintor"), "run.ger", "run.bak"},
      {"lintor, the profile the standard's peaks were fitted under",
       "lintor",
       {"LAMBDA=CU", "VAL[1]=si.xy", "STANDARDPAR=fitted", "LINTOR=prof"},
       "prof.ger",
       "prof.bak",
       {std::string("fitted.par:") + "PEAKZAHL=2 TITEL=si LAMBDA=CU LINTOR=prof\n"
                                     "2 1.0E+03 3.1892\n2 1.0E+03 5.2078\n0\n"}},
      {"zelmar, a bare name", "zelmar", with(base("zelmar"), {"LINTOR=prof"}), "prof.ger",
       "prof.bak"},
      {"zelmar, a name with the extension", "zelmar", with(base("zelmar"), {"LINTOR=prof.ger"}),
       "prof.ger", "prof.bak"},
  };
  for (const Writer& c : writers) {
    SCOPED_TRACE(c.name);
    Place p;
    setup(p, c.setup);
    ktest::RunResult r = p.run(c.program, with(c.control, {"TITEL=first"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(message(400, c.profile.c_str(), c.backup.c_str())), std::string::npos);
    EXPECT_FALSE(p.has(c.backup));
    const std::string first = p.get(c.profile);
    EXPECT_TRUE(titled(first, "first")) << first;

    r = p.run(c.program, with(c.control, {"TITEL=second"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(message(400, c.profile.c_str(), c.backup.c_str())), std::string::npos)
        << r.out;
    EXPECT_EQ(p.get(c.backup), first);
    EXPECT_TRUE(titled(p.get(c.profile), "second")) << p.get(c.profile);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p.work.path(), ec))
      EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  }
}

// A backup that cannot be made leaves the new profile written, says so,
// and ends the run with status 93.
TEST(ProfileWriters, ABackupThatCannotBeMadeIsAFailedOutput) {
  for (const char* program : {"lintor", "zelmar"}) {
    SCOPED_TRACE(program);
    Place p;
    p.put("prof.ger", "TITEL=old\n");
    ASSERT_EQ(::mkdir(p.file("prof.bak").c_str(), 0755), 0);
    ktest::RunResult r = p.run(program, with(base(program), {"LINTOR=prof", "TITEL=new"}));
    EXPECT_EQ(r.status, 93) << r.out;
    EXPECT_TRUE(trun::inorder(r.out, {message(401, "prof.ger", "prof.bak"), message(-93, 1, 401)}));
    EXPECT_TRUE(titled(p.get("prof.ger"), "new")) << p.get("prof.ger");
  }
}

}  // namespace
