// The plot folder PLOTDIR: runs side by side on one installation, each with
// a folder of its own, draw their own patterns; the folder is made when it
// is missing and refused, before anything is written, when it cannot hold
// the plot. gnuplot renders the command files from where they were written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "plotrun.hpp"
#include "splitrun.hpp"
#include "testsupport.hpp"

namespace {

using plotrun::Commands;
using plotrun::kPlotFiles;
using plotrun::Peak;
using plotrun::Rows;
using splitrun::Pattern;

// Pattern k of a series: 2theta 40..60 in steps of 0.02, one peak that
// moves with k on a background of its own, so that every point tells which
// pattern it belongs to.
Pattern pattern(int k) {
  Pattern p;
  p.from = 40;
  p.points = 1001;
  p.bg = 100 + 10 * k;
  p.peaks = {{200 + 60 * k, 25, 400.0 + 50 * k}};
  return p;
}

// The fit of pattern k: a peak where the pattern has it, the pattern's
// background.
std::string fitheader() {
  return "TITEL=series WMIN=40.000 WMAX=60.000 LINTOR=inst Q=1.0 LAMBDA=CU POL=1.00000 EPS1=0.0";
}
Peak fitpeak(int k) {
  return {3, 100.0 + 10 * k, plotrun::position(pattern(k).x(200 + 60 * k)), 0.01};
}

class PlotDir : public plotrun::PlotTest {
 protected:
  // The files of a plot folder as an absolute path (the command file names
  // its data files so).
  std::string folder(const std::string& name) {
    return std::filesystem::absolute(wp.file(name)).lexically_normal().string();
  }
  // No plot file in the installation directory.
  void installationuntouched() {
    for (const char* f : kPlotFiles) EXPECT_FALSE(written(f)) << f;
  }
};

// Eight runs at once on one installation, each with its own scan, fit,
// title and plot folder: every folder holds its own pattern's points, its
// own fit's curve, and a command file that draws the data files of that
// folder under that title, also when gnuplot runs elsewhere. Nothing goes
// to the installation directory.
TEST_F(PlotDir, EightRunsAtOnceEachDrawTheirOwnPattern) {
  constexpr int kRuns = 8;
  std::string script;
  for (int k = 1; k <= kRuns; ++k) {
    const std::string n = std::to_string(k);
    wp.write("s" + n + ".xy", pattern(k).text());
    par("fit" + n + ".par", fitheader(), {fitpeak(k)}, {pattern(k).bg});
    script += "( \"$VISTAL\" run SAVE=N VAL[1]=s" + n + ".xy OUTPUT=fit" + n + " PLOTDIR=series/p" +
              n + " 'TITEL=pattern " + n + "' > out" + n + ".txt 2>&1; echo $? > status" + n +
              " ) &\n";
  }
  script += "wait\n";
  wp.write("run.sav", "LAMBDA=CU\n");
  ktest::RunResult r =
      ktest::run_program("/bin/sh", {"-c", script}, wp.work.path(),
                         {{"KALVO", wp.install.path()}, {"VISTAL", ktest::program_path("vistal")}});
  ASSERT_EQ(r.status, 0) << r.err;

  for (int k = 1; k <= kRuns; ++k) {
    const std::string n = std::to_string(k);
    SCOPED_TRACE("pattern " + n);
    const std::string out = ktest::read_file(wp.file("out" + n + ".txt"));
    ASSERT_EQ(ktest::read_file(wp.file("status" + n)), "0\n") << out;
    const std::string dir = "series/p" + n;

    // The points of pattern k, every one of them (the reader adds one count
    // to each).
    const Pattern p = pattern(k);
    Rows punkte = plotrun::rows(ktest::read_file(wp.file(dir + "/punkte.dat")));
    ASSERT_EQ(punkte.size(), static_cast<size_t>(p.points));
    for (int i = 0; i < p.points; ++i) {
      ASSERT_NEAR(punkte[i][0], p.x(i), 1e-4) << i;
      ASSERT_NEAR(punkte[i][1], p.y(i) + 1, 1e-3) << i;
    }
    // The model of fit k: its peak where pattern k has its peak, on the
    // background of pattern k.
    Rows kurve = plotrun::rows(ktest::read_file(wp.file(dir + "/kurve.dat")));
    auto top = std::max_element(kurve.begin(), kurve.end(),
                                [](const auto& a, const auto& b) { return a[1] < b[1]; });
    EXPECT_NEAR((*top)[0], p.x(200 + 60 * k), 0.05);
    Rows bg = plotrun::rows(ktest::read_file(wp.file(dir + "/bg.dat")));
    EXPECT_NEAR(bg.front()[1], p.bg, 1e-3);
    Rows error = plotrun::rows(ktest::read_file(wp.file(dir + "/error.dat")));
    EXPECT_EQ(error.size(), punkte.size());

    Commands c(ktest::read_file(wp.file(dir + "/achsen.plt")));
    EXPECT_EQ(c.title, "pattern " + n);
    const std::string at = "'" + folder(dir) + "/";
    EXPECT_EQ(c.curves, at + "kurve.dat' title 'model' with lines lt 1 , " + at +
                            "bg.dat' title 'background' with lines lt 2 , " + at +
                            "punkte.dat' title 'measured' with dots lt 0 , " + at +
                            "error.dat' title 'difference' with lines lt 3");
    // The folder was made, and said so.
    EXPECT_NE(out.find(ktest::message(470, dir.c_str())), std::string::npos) << out;
    plots.push_back(wp.file(dir));
  }
  installationuntouched();

  // Drawn from the installation directory, which holds no data file, the
  // command file of pattern 3 draws the data of its folder.
  if (plotrun::havegnuplot()) {
    ktest::RunResult g = ktest::run_program(
        "/bin/sh",
        {"-c", "exec gnuplot -e \"set terminal png size 600,400; set output '" + wp.file("p3.png") +
                   "'\" '" + wp.file("series/p3/achsen.plt") + "'"},
        wp.install.path());
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(plotrun::ispng(wp.file("p3.png")));
  }
}

// The plot folder is taken as the user would expect of a folder to write
// into: a missing one is made with the folders above it (note 470), an
// existing one is used as it is, also named with a slash at the end, and a
// quote in its name is doubled in the command file, which gnuplot draws. A name
// that is a file, lies inside a file or holds a control character is
// refused with message -134 before anything is written, and so is a folder
// where a plot file would write over a file the run reads (-90); a run
// with nothing to plot (-166) makes no folder. Without
// PLOTDIR the files go to the installation directory and the command file
// names them bare, as before.
TEST_F(PlotDir, TheFolderIsMadeWhenMissingAndRefusedWhenItCannotHoldThePlot) {
  wp.write("s.xy", pattern(1).text());
  wp.write("a file", "not a folder\n");
  std::filesystem::create_directories(wp.file("there"));
  std::filesystem::create_directories(wp.file("inputs"));
  wp.write("inputs/punkte.dat", pattern(2).text());
  // Points without a number: read, but none can be drawn.
  wp.write("nan.xy", "40.00 nan 1\n40.02 nan 1\n40.04 nan 1\n");
  struct Case {
    std::string plotdir;  // written into the control file
    std::string scan;
    int status;
    std::string message;  // printed
    std::string folder;   // where the plot is, "" none
  };
  const Case cases[] = {
      {"new/deeper/plots", "s.xy", 0, ktest::message(470, "new/deeper/plots"), "new/deeper/plots"},
      {"there/", "s.xy", 0, "", "there"},
      {"it's here", "s.xy", 0, ktest::message(470, "it's here"), "it's here"},
      {wp.file("absolute"), "s.xy", 0, ktest::message(470, wp.file("absolute").c_str()),
       "absolute"},
      {"a file", "s.xy", 134, ktest::message(-134, "PLOTDIR=a file", "it is a file, not a folder"),
       ""},
      {"a file/plots", "s.xy", 134,
       "*** the plot folder PLOTDIR=a file/plots cannot be used: ", ""},
      {"pl\x01ots", "s.xy", 134,
       ktest::message(-134, "PLOTDIR=pl\x01ots",
                      "its name holds a line feed or another control character"),
       ""},
      {"inputs", "inputs/punkte.dat", 90, "*** output plot file of PLOTDIR=inputs/punkte.dat ", ""},
      {"nothing", "nan.xy", 166, ktest::message(-166), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.plotdir);
    const std::string before = ktest::read_file(wp.file("inputs/punkte.dat"));
    ktest::RunResult r =
        vistal("VAL[1]=" + k.scan + "\nLAMBDA=CU\nTITEL=one\nPLOTDIR=" + k.plotdir + "\n");
    EXPECT_EQ(r.status, k.status) << r.out;
    if (!k.message.empty()) {
      EXPECT_NE(r.out.find(k.message), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("made"), std::string::npos) << r.out;
    }
    installationuntouched();
    EXPECT_EQ(ktest::read_file(wp.file("inputs/punkte.dat")), before);
    if (k.folder.empty()) {
      // (inputs/punkte.dat is the scan.)
      for (const char* f : kPlotFiles)
        if (k.scan != k.plotdir + "/" + f) {
          EXPECT_FALSE(ktest::file_exists(wp.file(k.plotdir + "/" + f))) << f;
        }
      if (k.plotdir != "a file" && k.plotdir != "inputs") {
        EXPECT_FALSE(ktest::file_exists(wp.file(k.plotdir)));
      }
      continue;
    }
    const std::string dir = k.folder[0] == '/' ? k.folder : wp.file(k.folder);
    Commands c(ktest::read_file(dir + "/achsen.plt"));
    // A quote of the name doubled inside gnuplot's quotes.
    std::string name = folder(k.folder);
    for (size_t at = name.find('\''); at != std::string::npos; at = name.find('\'', at + 2))
      name.insert(at, 1, '\'');
    EXPECT_EQ(c.curves, "'" + name + "/punkte.dat' title 'measured' with dots lt 0");
    EXPECT_EQ(plotrun::rows(ktest::read_file(dir + "/punkte.dat")).size(), 1001u);
    plots.push_back(dir);
  }

  // Without PLOTDIR (or with an empty one) the installation directory, the
  // data files named bare.
  for (const std::string& control : {std::string(""), std::string("PLOTDIR=\n")}) {
    SCOPED_TRACE(control);
    removeplots();
    ASSERT_EQ(vistal("VAL[1]=s.xy\nLAMBDA=CU\n" + control).status, 0);
    EXPECT_EQ(commands().curves, "'punkte.dat' title 'measured' with dots lt 0");
  }
}

// A folder the user may not write in is refused before anything is
// written, as is one that cannot be made where the user may not write.
TEST_F(PlotDir, AFolderTheUserCannotWriteInIsRefused) {
  if (!ktest::can_run_unprivileged()) GTEST_SKIP() << "needs an unprivileged user";
  wp.write("s.xy", pattern(1).text());
  wp.write("run.sav", "VAL[1]=s.xy\nLAMBDA=CU\n");
  for (const std::string& d : {wp.work.path(), wp.install.path()}) ::chmod(d.c_str(), 0777);
  for (const auto& e : std::filesystem::directory_iterator(wp.install.path()))
    ::chmod(e.path().c_str(), 0666);
  std::filesystem::create_directories(wp.file("closed"));
  ::chmod(wp.file("closed").c_str(), 0555);
  struct Case {
    const char* plotdir;
    const char* why;
  };
  for (const Case& k :
       {Case{"closed", "it cannot be written in (Permission denied)"},
        Case{"closed/plots", "it cannot be made (closed/plots: Permission denied)"}}) {
    SCOPED_TRACE(k.plotdir);
    ktest::RunResult r = ktest::run_unprivileged(
        ktest::program_path("vistal"), {"run", "SAVE=N", std::string("PLOTDIR=") + k.plotdir},
        wp.work.path(), {{"KALVO", wp.install.path()}});
    EXPECT_EQ(r.status, 134) << r.out << r.err;
    EXPECT_NE(
        r.out.find(ktest::message(-134, (std::string("PLOTDIR=") + k.plotdir).c_str(), k.why)),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(wp.file("closed")));
    installationuntouched();
  }
  ::chmod(wp.file("closed").c_str(), 0777);
}

}  // namespace
