// A failure of the run as a value: the frame prints exactly its text and
// ends with its status after the cleanup, as a fatal message did; a failure
// on a worker of the pool reaches the caller after the batch; and the
// store's frames, its C functions and a held mutex are left consistent by a
// failure that unwinds through them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/formula.hpp"
#include "core/frame.hpp"
#include "core/nspawn.hpp"
#include "core/outfile.hpp"
#include "core/velmora.hpp"
#include "data_testing.hpp"
#include "failure_testing.hpp"
#include "testsupport.hpp"

namespace core {

namespace {

// An installation whose catalogue holds the messages of these tests.
class Failures : public ::testing::Test {
 protected:
  void SetUp() override {
    ktest::write_file(dir_.file("err.msg"),
                      "-123 %s is %d, more than %d\\n\n"
                      "261 in line %d of the phase file\\n\n"
                      "-44 not enough memory\\n\n");
    setinstalldir(dir_.path());
    nodesfree();
  }
  void TearDown() override { nodesfree(); }

 private:
  ktest::TempDir dir_;
};

void noted() { std::printf("cleanup\n"); }

// Ends the run from its destructor, where no frame can catch it.
struct EndsOnDestruction {
  EndsOnDestruction() = default;
  EndsOnDestruction(const EndsOnDestruction&) = delete;
  EndsOnDestruction& operator=(const EndsOnDestruction&) = delete;
  ~EndsOnDestruction() { failinternal("destroyed", "obj/test", 3); }
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// Each way a run ends by a failure, in a child: the text exactly as the
// failing call made it (the catalogue formatted as message<N> does, several
// messages in a row, the fixed line of an internal error, the message of
// the lack of memory for a failure thrown without its text), then what the
// cleanup routine prints, and the status; the file the run was writing is
// neither in place nor left as a temporary file. The first row is the fatal
// message that ended the run before failures were values; the last two are
// failures that cannot reach the frame (out of a destructor, on a thread of
// their own) and still end the run the same way.
TEST_F(Failures, TheFrameEndsTheRunWithTheTextAndStatusOfTheFailure) {
  struct Case {
    const char* name;
    std::function<void()> failing;
    std::string out;
    int status;
  };
  const std::string nthreads = "NTHREADS is 2000, more than 1024\n";
  const Case cases[] = {
      {"fatal message", [] { fatal<-123>("NTHREADS", 2000, kMostThreads); }, nthreads, 123},
      {"failure", [] { fail<-123>("NTHREADS", 2000, kMostThreads); }, nthreads, 123},
      {"several messages",
       [] {
         throw failure<-123>("NTHREADS", 2000, kMostThreads).with<261>(7) << "  NTHREADS==2000\n";
       },
       nthreads + "in line 7 of the phase file\n  NTHREADS==2000\n", 123},
      {"internal error", [] { failinternal("label", "obj/module", 12); },
       "*** internal error labeled label in file obj/module, line 12\n", 250},
      {"lack of memory", [] { outofmemory(); }, "not enough memory\n", 44},
      {"out of a destructor", [] { EndsOnDestruction ends; },
       "*** internal error labeled destroyed in file obj/test, line 3\n", 250},
      {"on a thread of its own", [] { std::thread([] { fail<-44>(); }).join(); },
       "not enough memory\n", 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ktest::TempDir work;
    ktest::RunResult r = ktest::run_in_child([&] {
      fatal_cleanup(noted);
      // Still open when the run ends: only the frame's cleanup removes it.
      auto* out = new OutFile;
      if (!out->open(work.file("result.txt"))) std::_Exit(99);
      std::fputs("half a result\n", out->file());
      std::printf("before\n");
      guarded(c.failing);
      std::_Exit(98);
    });
    EXPECT_EQ(r.out, "before\n" + c.out + "cleanup\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(entries(work.path()).empty());
  }
}

// A failure on the writer's own thread, while it finishes a file's text
// behind the run, ends the run there as the frame would: the text, the
// status, and no temporary file left.
TEST_F(Failures, AFailureOnTheWritersThreadEndsTheRun) {
  ktest::TempDir work;
  ktest::RunResult r = ktest::run_in_child([&] {
    auto out = std::make_unique<OutFile>();
    if (!out->open(work.file("run.dia"))) std::_Exit(99);
    std::string text = "first part\n";
    writebehind(
        std::move(out), text, [](std::string&) { fail<-44>(); }, "run.dia", nullptr);
    writebehindwait();
    std::printf("not reached\n");
  });
  EXPECT_EQ(r.out, "not enough memory\n");
  EXPECT_EQ(r.status, 44);
  EXPECT_TRUE(entries(work.path()).empty());
}

// An allocation that fails is thrown without its text, which would need
// memory; the frame prints the message.
TEST_F(Failures, TheLackOfMemoryIsThrownWithoutItsText) {
  if (ktest::kAddressSanitizer || ktest::kThreadSanitizer)
    GTEST_SKIP() << "the sanitizer's allocator ends the run itself";
  const Failure f = ktest::failure_of([] {
    // More than any address space holds; unknown to the compiler.
    volatile size_t count = size_t{1} << 56;
    // The pointer is kept where the compiler must store it: an allocation
    // whose result is unused may be left out, and with it the failure.
    double* volatile p = kcalloc<double>(count);
    std::free(p);
  });
  EXPECT_EQ(f.number, -44);
  EXPECT_EQ(f.status, 44);
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(failuretext(f), "not enough memory\n");
}

TEST_F(Failures, TheFrameReturnsWhatTheBodyReturns) {
  EXPECT_EQ(guarded([] { return 7; }), 7);
  EXPECT_EQ(guarded([] {}), 0);
  const Failure f = ktest::failure_of([] { fail<-123>("K", 1, 0); });
  EXPECT_EQ(f.number, -123);
  EXPECT_EQ(f.status, 123);
  EXPECT_EQ(f.text, "K is 1, more than 0\n");
}

// The pool is process-wide and its size is fixed by its first batch: every
// check with four workers runs in this one test.
std::atomic<unsigned> throwing{0};  // bit i: worker i throws
std::atomic<int> finished[4];

void failingshare(uint64_t) {
  const int me = threadid();
  if ((throwing.load() >> me & 1u) != 0) {
    // The lower a worker, the later it fails: the order of the report is
    // the workers', not the clock's.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (4 - me)));
    throw Failure{-(100 + me), 1, "worker " + std::to_string(me) + "\n"};
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ++finished[me];
}

void countshare(uint64_t) { ++finished[threadid()]; }

std::string nwaitfailure() {
  try {
    nwait();
  } catch (const Failure& f) {
    return f.text;
  }
  return "no failure";
}

TEST(PoolFailures, TheLowestFailingWorkerReachesTheCallerAfterTheBatch) {
  nthreads = 4;
  struct Case {
    unsigned throwing;
    const char* reported;
  };
  const Case cases[] = {{0x1, "worker 0\n"}, {0x2, "worker 1\n"}, {0x4, "worker 2\n"},
                        {0x8, "worker 3\n"}, {0xe, "worker 1\n"}, {0xc, "worker 2\n"},
                        {0xf, "worker 0\n"}, {0x9, "worker 0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throwing);
    throwing = c.throwing;
    for (auto& f : finished) f = 0;
    nspawn(failingshare, 0, 0);
    EXPECT_EQ(nwaitfailure(), c.reported);
    // Every other worker ran its share to the end before the failure came.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(finished[i].load(), (c.throwing >> i & 1u) ? 0 : 1);
    // The pool runs the next batch on every worker, and nothing is left over.
    for (auto& f : finished) f = 0;
    nspawn(countshare, 0, 0);
    nwait();
    for (auto& f : finished) EXPECT_EQ(f.load(), 1);
  }

  // A batch left running is finished by the next one handed out, which
  // throws its failure instead of starting.
  throwing = 0x4;
  nspawn(failingshare, 0, 0);
  for (auto& f : finished) f = 0;
  try {
    nspawn(countshare, 0, 0);
    ADD_FAILURE() << "the failure of the batch left running was not thrown";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text, "worker 2\n");
  }
  nwait();  // nothing pending
  for (auto& f : finished) f = 0;
  nspawn(countshare, 0, 0);
  nwait();
  for (auto& f : finished) EXPECT_EQ(f.load(), 1);

  // The caller's share of a shared batch fails before it took an item.
  static std::atomic<int64_t> counter;
  counter = 1000;
  nshare(
      [](uint64_t) {
        if (threadid() == 0) throw Failure{-1, 1, "share\n"};
        while (nexttask(counter) >= 0) {
        }
      },
      0);
  EXPECT_EQ(nwaitfailure(), "share\n");
  for (auto& f : finished) f = 0;
  nspawn(countshare, 0, 0);
  nwait();
  for (auto& f : finished) EXPECT_EQ(f.load(), 1);

  // Any other exception is carried to the caller as it was thrown.
  nspawn(
      [](uint64_t) {
        if (threadid() == 3) throw std::runtime_error("other");
      },
      0, 0);
  EXPECT_THROW(nwait(), std::runtime_error);
  EXPECT_EQ(threadid(), -1);
}

// With one worker the batch runs inside nwait on the calling thread: the
// failure leaves the pool as ready as with many (in a fresh copy of this
// program, the pool's size being fixed by its first batch).
TEST(PoolFailures, ASingleWorkerFailsLikeMany) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        nthreads = 1;
        throwing = 0x1;
        nspawn(failingshare, 0, 0);
        std::string first = nwaitfailure();
        first.pop_back();
        for (auto& f : finished) f = 0;
        nspawn(countshare, 0, 0);
        nwait();
        std::fprintf(stderr, "%s ran %d id %d\n", first.c_str(), finished[0].load(), threadid());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "worker 0 ran 1 id -1");
}

// A C function that fails the run, after it opened a scope and a frame and
// changed the lookup mode, inside a guarded group inside a formula whose
// error record is pending below the function's floor.
double failingfunction(void*, const char*, const char* const*, int) {
  newDATAlist();
  SetVar("inside", 1);
  setrekart(0);
  dataerr_newjmp();
  EXPECT_FALSE(dataerr_try([] { GetVar("nothere"); }));
  fail<-123>("F", 2, 1);
}

double reading(void*, const char*, const char* const* args, int) { return GetVar(args[0]); }

using StoreFailures = Store;

TEST_F(StoreFailures, AFailureLeavesTheFramesAndScopesOfTheStoreAsTheyWere) {
  ktest::TempDir dir;
  ktest::write_file(dir.file("err.msg"), "-123 %s is %d, more than %d\\n\n");
  setinstalldir(dir.path());
  nodesfree();
  SetUserFkt("boom", 1, failingfunction, nullptr);
  SetUserFkt("rd", 1, reading, nullptr);
  SetVar("x", 3);
  setrekart(1);
  const int depth = DATAlistLevel();
  dataerr_newjmp();
  const Failure f = ktest::failure_of([] { dataerr_try([] { Wert("1/0*boom(1)"); }); });
  EXPECT_EQ(f.text, "F is 2, more than 1\n");
  EXPECT_EQ(ondataLevel(), 1);
  dataerr_oldjmp();
  EXPECT_EQ(DATAlistLevel(), depth);
  EXPECT_EQ(getrekart(), 1);
  EXPECT_EQ(errfloorof(datacontext()), 0);
  // The store goes on as before: the scope of the function is gone and a
  // failing read inside a C function still ends that call alone.
  EXPECT_FALSE(dataerr_try([] { GetVar("inside"); }));
  EXPECT_EQ(Wert("rd(x)*2"), 6);
  EXPECT_EQ(Wert("rd(y)+2"), 1.0);
  EXPECT_EQ(takeerrors(), (std::vector<ErrRec>{{"y", "undefined variable"},
                                               {"rd(y)", "error in C function"},
                                               {"rd(y)+2", "wrong expression"}}));
  EXPECT_EQ(ondataLevel(), 0);
  nodesfree();
}

TEST(MutexHold, AFailureReleasesTheMutex) {
  ReMutex m;
  createmutex(&m, false);
  const Failure f = ktest::failure_of([&] {
    MutexHold outer(m);
    MutexHold inner(m);
    throw Failure{-1, 1, "held\n"};
  });
  EXPECT_EQ(f.text, "held\n");
  // Another thread takes it at once.
  std::thread([&] {
    requestmutex(&m);
    releasemutex(&m);
  }).join();
  closemutex(&m);
}

}  // namespace

}  // namespace core
