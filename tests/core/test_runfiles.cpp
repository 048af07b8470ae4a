// The run's register of files, each case in a child of a process that has
// registered nothing (this test is a program of its own): an input read
// before anything is written is compared with the outputs declared before
// it, one read later is guarded by the writer's last check; a file a reader
// opened takes the key it is declared under; outputs are compared within
// their group; a file replaced by design passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/frame.hpp"
#include "core/infile.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/velmora.hpp"
#include "testsupport.hpp"

namespace core {

namespace {

using ktest::message;

struct Files {
  ktest::TempInstall inst{{"err.msg"}};
  ktest::TempDir dir;
  std::string a = dir.file("a.xy"), b = dir.file("b.lst");
  Files() {
    ktest::write_file(a, "30 100\n");
    ktest::write_file(b, "old\n");
  }
  // Runs fn in a child with the installation directory set, as a program
  // runs its body; a child that comes back ends with status 0.
  ktest::RunResult run(const std::function<void()>& fn) const {
    return ktest::run_in_child([&] {
      setinstalldir(inst.path());
      guarded(fn);
      std::fflush(stdout);
      std::_Exit(0);
    });
  }
};

// Opens path as a reader does, and closes it again.
void read(const std::string& path, const char* key) {
  FILE* f = openread(path.c_str(), key);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

TEST(RunFiles, AnInputReadBeforeAnythingIsWrittenIsComparedWithTheOutputs) {
  Files f;
  // Read after the output was declared: refused as the output would be.
  ktest::RunResult r = f.run([&] {
    runoutput("LIST", f.a);
    read(f.a, "scan file 1");
  });
  EXPECT_EQ(r.status, 90);
  EXPECT_EQ(r.out, message(-90, "LIST", f.a.c_str(), f.a.c_str(), "scan file 1"));

  // Opened first under the reader's key, declared later under its own: the
  // declared key is the one named.
  r = f.run([&] {
    read(f.a, "scan file 1");
    runinput("UNT", f.a);
    runoutput("DIAGRAMM", f.a);
  });
  EXPECT_EQ(r.status, 90);
  EXPECT_EQ(r.out, message(-90, "DIAGRAMM", f.a.c_str(), f.a.c_str(), "UNT"));

  // Once a file has been written, an input read later is left to the
  // writer, which refuses to write it.
  r = f.run([&] {
    runoutput("LIST", f.a);
    ASSERT_TRUE(writefile(f.b.c_str(), [](FILE* out) { return std::fputs("new\n", out) >= 0; }));
    read(f.a, "scan file 1");
    std::printf("read\n");
    OutFile out;
    out.open(f.a);
  });
  EXPECT_EQ(r.status, 91);
  EXPECT_EQ(r.out, "read\n" + message(-91, f.a.c_str(), f.a.c_str(), "scan file 1"));
  EXPECT_EQ(ktest::read_file(f.a), "30 100\n");
}

TEST(RunFiles, AFileReplacedByDesignPasses) {
  Files f;
  ktest::RunResult r = f.run([&] {
    runinput("STRUC[1]", f.a);
    runoutput("STRUCOUT[1]", f.a, {"STRUC[1]"});
    read(f.a, "STRUC[1]");
    if (!writefile(f.a.c_str(), [](FILE* out) { return std::fputs("refined\n", out) >= 0; }))
      std::_Exit(3);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ktest::read_file(f.a), "refined\n");

  // Declared after the output that replaces it, the same.
  r = f.run([&] {
    runoutput("STRUCOUT[1]", f.b, {"STRUC[1]"});
    runinput("STRUC[1]", f.b);
    runwritecheck(f.b);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(RunFiles, OutputsOfOneGroupAreComparedWithEachOther) {
  Files f;
  const std::string hard = f.dir.file("hard.lst");
  ASSERT_EQ(::link(f.b.c_str(), hard.c_str()), 0);
  struct Case {
    const char* name;
    std::string first, second;
    int group1, group2;
    bool clash;
  } cases[] = {
      {"one name", f.b, f.b, 0, 0, true},
      {"another spelling", f.b, f.dir.path() + "/./b.lst", 1, 1, true},
      {"a hard link", f.b, hard, 0, 0, true},
      {"a file that does not exist yet", f.dir.file("new.par"), f.dir.file("new.par"), 0, 0, true},
      {"two groups", f.b, f.b, 0, 1, false},
      {"two files", f.b, f.a, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ktest::RunResult r = f.run([&] {
      runoutput("LIST", c.first, {}, c.group1);
      runoutput("OUTPUT", c.second, {}, c.group2);
      const OutputClash clash = outputclash();
      std::printf("%d %s=%s %s=%s\n", clash.found, clash.key.c_str(), clash.path.c_str(),
                  clash.otherkey.c_str(), clash.otherpath.c_str());
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.clash ? "1 OUTPUT=" + c.second + " LIST=" + c.first + "\n" : "0 = =\n");
  }
}

// An input is known by its inode only while its path still leads there: a
// file that took over the inode of an input removed since (a scratch folder
// of an earlier run in the same process, another program tidying up) is not
// that input. Here the input's inode is moved to another name by a rename,
// which keeps it for certain where a reuse after removal is up to the file
// system; the input's own name is still refused.
TEST(RunFiles, AnInputIsItsInodeOnlyWhileItsPathLeadsThere) {
  Files f;
  const std::string moved = f.dir.file("moved.xy");
  ktest::RunResult r = f.run([&] {
    read(f.a, "scan file 1");
    ASSERT_EQ(std::rename(f.a.c_str(), moved.c_str()), 0);
    ktest::write_file(f.a, "30 200\n");
    runoutput("DIAGRAMM", moved);
    ASSERT_TRUE(
        writefile(moved.c_str(), [](FILE* out) { return std::fputs("diagram\n", out) >= 0; }));
    std::printf("written\n");
    runoutput("LIST", f.a);
  });
  EXPECT_EQ(r.status, 90);
  EXPECT_EQ(r.out, "written\n" + message(-90, "LIST", f.a.c_str(), f.a.c_str(), "scan file 1"));
}

}  // namespace

}  // namespace core
