// examples/series.sh, the recipe for a series of patterns, where a pattern
// fails: the run that failed is named with its log, a chain stops there, runs
// side by side go on, the table holds the patterns refined and the script
// ends with status 1; two patterns of one name are refused before anything
// runs. (The guide runs the script on a series that succeeds.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.hpp"

namespace {

const std::string kTree = KALVO_SOURCE_DIR;

// A work folder with the installation, the start structure, the instrument
// profile, the control file of the series and three patterns, the second of
// which holds no measured point.
struct Series {
  ktest::TempInstall install;
  ktest::TempDir work;

  Series() {
    ktest::copy_file(kTree + "/examples/pbso4.str", work.file("start.str"));
    ktest::copy_file(kTree + "/examples/instrument.ger", work.file("instrument.ger"));
    ktest::copy_file(std::string(KALVO_TEST_DATA) + "/PbSO4_xray.gsa", work.file("p1.gsa"));
    ktest::copy_file(std::string(KALVO_TEST_DATA) + "/PbSO4_xray.gsa", work.file("p3.gsa"));
    ktest::write_file(work.file("p2.xy"), "# no point in the range\n10.0 100\n10.02 101\n");
    ktest::write_file(work.file("series.sav"),
                      "LAMBDA=CU\nLINTOR=instrument\nWMIN=22\nWMAX=40\nPARAM[1]=EPS1=0\n");
  }

  ktest::RunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> all{kTree + "/examples/series.sh"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string bin =
        std::filesystem::path(ktest::program_path("tamrel")).parent_path().string();
    const char* path = std::getenv("PATH");
    return ktest::run_program("/bin/bash", all, work.path(),
                              {{"KALVO", install.path()},
                               {"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}},
                              300);
  }

  // The first column of every line of the table after its head.
  std::vector<std::string> tabled(const std::string& out) const {
    std::istringstream in(ktest::read_file(work.file(out + "/series.tsv")));
    std::string line;
    std::vector<std::string> numbers;
    std::getline(in, line);
    EXPECT_EQ(line.compare(0, 22, "pattern\tfile\tRwp\tRexp\t"), 0) << line;
    while (std::getline(in, line)) numbers.push_back(line.substr(0, line.find('\t')));
    return numbers;
  }
};

TEST(SeriesScript, AFailedPatternIsNamedAndTheTableHoldsThoseRefined) {
  Series s;
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::vector<std::string> refined;
  };
  const Case cases[] = {
      // A chain stops at the pattern that failed: pattern 3 would start
      // from its refined structure.
      {{}, "chain", {"1"}},
      // Side by side every pattern runs.
      {{"-j", "2"}, "side", {"1", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = c.options;
    for (const char* a : {"series", "start", "", "p1.gsa", "p2.xy", "p3.gsa"}) args.push_back(a);
    args[c.options.size() + 2] = c.out;
    ktest::RunResult r = s.run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("pattern 2 (p2.xy): ended with status "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("see " + c.out + "/p2.log"), std::string::npos) << r.err;
    EXPECT_EQ(s.tabled(c.out), c.refined);
    for (const std::string& n : c.refined) {
      EXPECT_TRUE(ktest::file_exists(s.work.file(c.out + "/p" + n + ".str")));
      EXPECT_TRUE(ktest::file_exists(s.work.file(c.out + "/plots/p" + n + "/achsen.plt")));
    }
    EXPECT_EQ(ktest::file_exists(s.work.file(c.out + "/p3.lst")), c.refined.size() == 2);
  }
  // No run wrote the control file back.
  EXPECT_EQ(ktest::read_file(s.work.file("series.sav")),
            "LAMBDA=CU\nLINTOR=instrument\nWMIN=22\nWMAX=40\nPARAM[1]=EPS1=0\n");
}

TEST(SeriesScript, TwoPatternsOfOneNameAreRefusedBeforeAnythingRuns) {
  Series s;
  std::filesystem::create_directories(s.work.file("a"));
  std::filesystem::create_directories(s.work.file("b"));
  ktest::copy_file(s.work.file("p1.gsa"), s.work.file("a/p.gsa"));
  ktest::copy_file(s.work.file("p1.gsa"), s.work.file("b/p.xy"));
  ktest::RunResult r = s.run({"-j", "2", "series", "start", "out", "a/p.gsa", "b/p.xy"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("two patterns are named p: rename one"), std::string::npos) << r.err;
  EXPECT_FALSE(ktest::file_exists(s.work.file("out")));
}

}  // namespace
