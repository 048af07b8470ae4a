// Functions registered by the program (C functions), text functions calling
// each other, built-ins redefined by store entries, and unbounded recursion.
#include <atomic>
#include <cstdio>
#include <string>

#include "core/nspawn.hpp"
#include "data_testing.hpp"
#include "testsupport.hpp"

namespace core {

namespace {

int calls = 0;

// Counts its calls and yields its argument's value.
double counting(void*, const char*, const char* const* args, int) {
  ++calls;
  return Wert(args[0]);
}

double failingread(void*, const char*, const char* const*, int) { return GetVar("missing"); }

// Looks at the state a C function runs in.
int seenlevel = -1, seendepth = -1, seenmode = -1;
bool seenerr = true;
double inspecting(void*, const char*, const char* const*, int) {
  seenlevel = ondataLevel();
  seendepth = DATAlistLevel();
  seenmode = getrekart();
  seenerr = ifErr();
  // It cannot pop or detach the caller's scope...
  EXPECT_EQ(freeDATAlist(), seendepth);
  EXPECT_EQ(pushDATAlist(), nullptr);
  // ...and scopes it leaves behind are discarded, not committed.
  newDATAlist();
  SetVar("leak", 1);
  // Its own errors can be cleared, those of the caller below the floor stay.
  EXPECT_FALSE(dataerr_try([] { GetVar("nothere"); }));
  EXPECT_TRUE(ifErr());
  ClearErr();
  EXPECT_FALSE(ifErr());
  return 4;
}

double recursing(void*, const char*, const char* const*, int) { return Wert("cr(1)") + 1; }

// Its context (a number) times its argument's value.
double scaled(void* context, const char*, const char* const* args, int) {
  return *static_cast<const double*>(context) * Wert(args[0]);
}

TEST_F(Store, TextFunctionArgumentIsEvaluatedOnce) {
  SetUserFkt("cnt", 1, counting, nullptr);
  SetStrFkt("sq", 1, "#1*#1");
  SetStrFkt("unused", 2, "#1");
  calls = 0;
  EXPECT_EQ(Wert("sq(cnt(3))"), 9);
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(Wert("unused(2,cnt(5))"), 2);
  EXPECT_EQ(calls, 0);
  calls = 0;
  EXPECT_EQ(Wert("cnt(cnt(2))*cnt(1)"), 2);
  EXPECT_EQ(calls, 3);
}

TEST_F(Store, FailingReadInsideCFunction) {
  SetUserFkt("cb", 1, failingread, nullptr);
  EXPECT_EQ(Wert("cb(x)+2"), 1.0);
  EXPECT_EQ(takeerrors(), (std::vector<ErrRec>{{"missing", "undefined variable"},
                                               {"cb(x)", "error in C function"},
                                               {"cb(x)+2", "wrong expression"}}));
  // Inside a guarded group the same call jumps there after the evaluation.
  EXPECT_FALSE(dataerr_try([] { Wert("cb(1)"); }));
  EXPECT_EQ(ondataLevel(), 0);
}

TEST_F(Store, CFunctionRunsIsolated) {
  SetUserFkt("look", 1, inspecting, nullptr);
  setrekart(1);
  int depth = DATAlistLevel();
  // 1/0 leaves a record below the callback's error floor.
  EXPECT_FALSE(dataerr_try([] { Wert("1/0*look(1)"); }));
  EXPECT_EQ(seenlevel, 1);
  EXPECT_EQ(seendepth, depth);
  EXPECT_EQ(seenmode, 1);
  EXPECT_FALSE(seenerr);
  EXPECT_EQ(takeerrors(),
            (std::vector<ErrRec>{{"1/0*look(1)", "expression causes division by zero"},
                                 {"1/0*look(1)", "wrong expression"}}));
  EXPECT_EQ(DATAlistLevel(), depth);
  EXPECT_EQ(getrekart(), 1);
  setrekart(2);
  EXPECT_FALSE(dataerr_try([] { GetVar("leak"); }));
  ClearErr();
  EXPECT_EQ(Wert("look(0)"), 4);
}

// Every call of a C function gets the context of the entry the call finds:
// entries of different names and of different scopes keep their own, a new
// registration replaces it, a scope that is dropped takes its entry along,
// one that is committed hands its entry down.
TEST_F(Store, CFunctionGetsTheContextOfItsEntry) {
  double two = 2, three = 3, five = 5;
  SetUserFkt("sa", 1, scaled, &two);
  SetUserFkt("sb", 1, scaled, &three);
  EXPECT_EQ(Wert("sa(1)+sb(10)"), 32);
  newDATAlist();
  SetUserFkt("sa", 1, scaled, &five);
  EXPECT_EQ(Wert("sa(1)"), 5);
  DelAll();
  freeDATAlist();
  EXPECT_EQ(Wert("sa(1)"), 2);
  newDATAlist();
  SetUserFkt("sb", 1, scaled, &five);
  freeDATAlist();
  EXPECT_EQ(Wert("sb(1)"), 5);
  SetUserFkt("sa", 1, scaled, &three);
  EXPECT_EQ(Wert("sa(1)"), 3);
  // The context is the registrant's object, read at the call: not a copy.
  three = 4;
  EXPECT_EQ(Wert("sa(1)"), 4);
}

TEST_F(Store, StoreEntryOverridesBuiltin) {
  SetStrFkt("sin", 1, "#1*10");
  EXPECT_EQ(Wert("sin(2)"), 20);
  EXPECT_EQ(Wert("sin(1,2)"), 1.0);  // no entry for two arguments, no such built-in
  EXPECT_EQ(takeerrors(),
            (std::vector<ErrRec>{{"sin(1,2)", "wrong function call or invalid parameter"},
                                 {"sin(1,2)", "wrong expression"}}));
  DelFkt("sin", 1);
  EXPECT_EQ(Wert("sin(0)"), 0);
  SetUserFkt("sqrt", 1, counting, nullptr);
  EXPECT_EQ(Wert("sqrt(16)"), 16);
  // An at-least rule accepts more arguments.
  SetStrFkt("sqrt", -2, "#1+#2+#3");
  EXPECT_EQ(Wert("sqrt(1,2,3)"), 6);
}

void definerecursions() {
  SetStrFkt("f", 1, "f(#1)");
  SetStrFkt("g", 1, "1+g(#1+1)");
  SetStrVar("a", "ifthenelse(1,a+1,0)");
  SetUserFkt("cr", 1, recursing, nullptr);
  SetStrFkt("sq", 1, "#1*#1");
  SetStrFkt("h", 1, "and(f(#1),g(#1))");
  // Entries and functions that read themselves twice in the later arguments
  // of a comparison: each level that unwinds would read the runaway again.
  SetStrVar("beq", "eq(1,beq,beq)");
  SetStrVar("band", "and(1,band,band)");
  SetStrVar("blt", "lt(0,blt,blt)");
  SetStrVar("bne", "ne(1,bne,bne)");
  SetStrVar("bge", "ge(1,bge,bge,bge)");
  SetStrVar("ma", "eq(1,mc,mc)");
  SetStrVar("mc", "le(1,ma,ma)");
  SetStrFkt("feq", 1, "eq(1,feq(#1),feq(#1))");
}

// A runaway recursion is reported by the nesting limit's record and the
// records of the outermost formula only: the levels that unwind add nothing.
// A formula nested deeply in its text ends the same way.
struct Recursion {
  const char* formula;
  std::vector<ErrRec> errors;
};
std::string deeplynested(int n) {
  std::string f;
  for (int i = 0; i < n; ++i) f += "sin(";
  f += "1";
  for (int i = 0; i < n; ++i) f += ")";
  return f;
}

// The record of the nesting limit.
constexpr const char* kDepth =
    "depth limit of nested formulas reached: a chain of references too long, or one without end";

const std::vector<Recursion>& recursions() {
  static const std::string deep = deeplynested(3000);
  static const std::string deepx = "2*" + deeplynested(3000);
  static const std::vector<Recursion> table = {
      {"f(1)", {{"f", kDepth}, {"f(1)", "wrong expression"}}},
      {"g(1)*2", {{"g", kDepth}, {"g(1)*2", "wrong expression"}}},
      {"a", {{"a", kDepth}, {"a", "variable can't be evaluated"}, {"a", "wrong expression"}}},
      {"cr(1)", {{"cr", kDepth}, {"cr(1)", "wrong expression"}}},
      // The records of a failing argument of a text function are dropped.
      {"sq(f(1))", {{"sq", "parameter #1 gives error"}, {"sq(f(1))", "wrong expression"}}},
      // Once the limit's record is gone, later failures are reported in full.
      {"ifdef(f(1))+x", {{"x", "undefined variable"}, {"ifdef(f(1))+x", "wrong expression"}}},
      {"ifdef(f(1))+sq(1/0)",
       {{"sq", "parameter #1 gives error"}, {"ifdef(f(1))+sq(1/0)", "wrong expression"}}},
      {"ifthenelse(ifdef(g(1)),1,cat(1/0))",
       {{"1/0", "expression causes division by zero"},
        {"cat(1/0)", "wrong function call or invalid parameter"},
        {"cat(1/0)", "wrong expression"},
        {"ifthenelse(ifdef(g(1)),1,cat(1/0))", "wrong function call or invalid parameter"},
        {"ifthenelse(ifdef(g(1)),1,cat(1/0))", "wrong expression"}}},
      // Two runaways in one formula are reported once each; a second one
      // that starts while the first unwinds adds nothing.
      {"and(f(1),g(1))",
       {{"f", kDepth},
        {"g", kDepth},
        {"and(f(1),g(1))", "wrong function call or invalid parameter"},
        {"and(f(1),g(1))", "wrong expression"}}},
      {"h(1)", {{"f", kDepth}, {"h(1)", "wrong expression"}}},
      // Reported as a runaway, the levels that unwind reading nothing again.
      {"beq",
       {{"beq", kDepth}, {"beq", "variable can't be evaluated"}, {"beq", "wrong expression"}}},
      {"band",
       {{"band", kDepth}, {"band", "variable can't be evaluated"}, {"band", "wrong expression"}}},
      {"blt",
       {{"blt", kDepth}, {"blt", "variable can't be evaluated"}, {"blt", "wrong expression"}}},
      {"bne",
       {{"bne", kDepth}, {"bne", "variable can't be evaluated"}, {"bne", "wrong expression"}}},
      {"bge",
       {{"bge", kDepth}, {"bge", "variable can't be evaluated"}, {"bge", "wrong expression"}}},
      {"ma+mc",
       {{"...", kDepth}, {"ma", "variable can't be evaluated"}, {"ma+mc", "wrong expression"}}},
      {"feq(1)", {{"feq", kDepth}, {"feq(1)", "wrong expression"}}},
      {deepx.c_str(),
       {{"...", kDepth},
        {deep.c_str(), "wrong function call or invalid parameter"},
        {deepx.c_str(), "wrong expression"}}},
  };
  return table;
}

// The records of a recursion case; an expected object "..." stands for the
// inner part of the formula at which the limit was hit (it depends on the
// stack that a level takes).
bool samereport(const char* formula, const std::vector<ErrRec>& got,
                const std::vector<ErrRec>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].message != want[i].message) return false;
    if (want[i].object == "...") {
      if (got[i].object.empty() || std::string(formula).find(got[i].object) == std::string::npos)
        return false;
    } else if (got[i].object != want[i].object) {
      return false;
    }
  }
  return true;
}

TEST_F(Store, UnboundedRecursionEndsWithAShortReport) {
  definerecursions();
  for (const Recursion& r : recursions()) {
    SCOPED_TRACE(r.formula);
    EXPECT_EQ(Wert(r.formula), 1.0);
    std::vector<ErrRec> errors = takeerrors();
    EXPECT_TRUE(samereport(r.formula, errors, r.errors)) << ::testing::PrintToString(errors);
    // Nothing of the recursion is left over for the next formula.
    EXPECT_EQ(Wert("1/0+1"), 1.0);
    EXPECT_EQ(takeerrors().size(), 2u);
  }
  GetVar("a");
  EXPECT_EQ(takeerrors(),
            (std::vector<ErrRec>{{"a", kDepth}, {"a", "variable can't be evaluated"}}));
  // The store is usable afterwards, with the guard levels back at rest.
  SetVar("a", 2);
  EXPECT_EQ(Wert("a+1"), 3);
}

// A runaway that each level reads twice unwinds in one pass: every level of
// the entry is entered once, not twice per level below it.
TEST_F(Store, ARunawayReadTwicePerLevelIsEnteredOncePerLevel) {
  SetUserFkt("cnt", 1, counting, nullptr);
  SetStrVar("b", "and(cnt(1),b,b)");
  calls = 0;
  EXPECT_FALSE(dataerr_try([] { GetVar("b"); }));
  std::vector<ErrRec> e = takeerrors();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.front().message, kDepth);
  EXPECT_GT(calls, 100);
  EXPECT_LE(calls, 2000);
}

// The records of a formula stopped at the work limit.
constexpr const char* kWork =
    "work limit of one formula reached: 50000000 steps, a formula that repeats its work over and "
    "over";

// term+term+... with n terms.
std::string sumof(const std::string& term, int n) {
  std::string s = term;
  for (int i = 1; i < n; ++i) s += "+" + term;
  return s;
}

// Formulas whose work doubles at every level, without a runaway to stop them
// (ifdef takes the depth limit's record away, a chain of distinct keys never
// reaches it), or whose loop runs or stores a long text very often, stop at
// the work limit: the limit's record first, then those of the formula read,
// however the formula goes on after it.
TEST_F(Store, FormulasThatRepeatTheirWorkStopAtTheWorkLimit) {
  SetStrVar("b", "and(1,ifdef(b),ifdef(b))");
  SetVar("x0", 1);
  SetVar("i", 0);
  for (int k = 1; k <= 40; ++k)
    SetStrVar(("x" + std::to_string(k)).c_str(),
              ("x" + std::to_string(k - 1) + "+x" + std::to_string(k - 1)).c_str());
  SetStrFkt("g", 2, "#1+#2");
  SetStrVar("c", "and(1,g(c,c))");
  const std::string loop = "while(1,x==" + sumof("1", 200) + ")";
  // Each pass stores a new text of 4000 characters, whose parsed form takes
  // some 170 kB.
  const std::string stores = "while(1,i==i+1,w[i]=" + sumof("a1", 1300) + ")";
  const std::string twice = "integral(integral(1e308*10-1e308*10,s,0,1),t,0,1)";
  struct Case {
    std::string formula;
    std::vector<ErrRec> after;  // the records after the limit's, oldest first
  };
  auto call = [](const std::string& f) -> std::vector<ErrRec> {
    return {{f, "wrong function call or invalid parameter"}, {f, "wrong expression"}};
  };
  const std::vector<Case> cases = {
      // ifdef keeps the limit's record: the formula fails with it.
      {"ifdef(b)", call("ifdef(b)")},
      {"x40", {{"x40", "variable can't be evaluated"}, {"x40", "wrong expression"}}},
      {"c", {{"c", "variable can't be evaluated"}, {"c", "wrong expression"}}},
      {loop, call(loop)},
      {stores, call(stores)},
      {twice, call(twice)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.formula.substr(0, 60));
    EXPECT_EQ(Wert(k.formula.c_str()), 1.0);
    std::vector<ErrRec> e = takeerrors();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front().message, kWork);
    EXPECT_FALSE(e.front().object.empty());
    e.erase(e.begin());
    EXPECT_EQ(e, k.after);
    // The next formula starts with all of its work before it.
    EXPECT_EQ(Wert("x20/1048576"), 1.0);
    EXPECT_FALSE(ifErr());
  }
}

// A formula that goes on after failures through keys each read twice leaves
// at most a bounded number of records, the work limit's among them.
TEST_F(Store, FormulaFailingOverAndOverStopsAtTheMostRecords) {
  for (int k = 1; k <= 30; ++k)
    SetStrVar(("y" + std::to_string(k)).c_str(),
              ("eq(1,y" + std::to_string(k - 1) + ",y" + std::to_string(k - 1) + ")").c_str());
  EXPECT_EQ(Wert("y30"), 1.0);
  std::vector<ErrRec> e = takeerrors();
  EXPECT_LE(e.size(), 1100u);
  EXPECT_EQ(e.front(), (ErrRec{"y0", "undefined variable"}));
  int limits = 0;
  for (const ErrRec& r : e)
    if (r.message ==
        "work limit of one formula reached: 1000 error records, a formula that fails over and over")
      ++limits;
  EXPECT_EQ(limits, 1);
  EXPECT_EQ(e.back(), (ErrRec{"y30", "wrong expression"}));
}

// Formulas that read themselves in the later arguments of a built-in and end
// keep their values: a recursion with a counter, read once or twice per level.
TEST_F(Store, SelfReferencesThatEndKeepTheirValues) {
  SetStrVar("t", "ifthenelse(gt(n,0),cat(n==n-1,r==t+t,n==n+1,r),1)");
  SetStrVar("d", "ifthenelse(gt(n,0),cat(n==n-1,q==1+d,n==n+1,q),0)");
  SetStrVar("e", "ifthenelse(gt(n,0),cat(n==n-1,k==eq(0,e,e),n==n+1,k),0)");
  SetStrVar("o", "ifthenelse(gt(n,0),cat(n==n-1,k==and(1,ifdef(o),o,o),n==n+1,k),2)");
  SetStrFkt("fib", 1, "ifthenelse(lt(#1,2),#1,fib(#1-1)+fib(#1-2))");
  struct Case {
    const char* formula;
    double n;  // the counter the recursion runs down
    double value;
  };
  for (const Case& k : std::vector<Case>{{"t", 10, 1024},
                                         {"d", 50, 50},
                                         {"e", 10, 0},
                                         {"e", 3, 1},
                                         {"o", 10, 2},
                                         {"fib(20)", 0, 6765}}) {
    SCOPED_TRACE(k.formula);
    SetVar("n", k.n);
    EXPECT_EQ(Wert(k.formula), k.value);
    EXPECT_EQ(takeerrors(), std::vector<ErrRec>{});
    EXPECT_EQ(GetVar("n"), k.n);
  }
}

// An entry whose text runs at several nesting levels at once (it sees itself
// in the later arguments of a level-raising built-in) and deletes or
// redefines itself at the innermost level: the outer levels go on with the
// entry and the text they started with, which stay alive until the outermost
// level is done.
TEST_F(Store, EntryChangedWhileItsTextRunsAtSeveralLevels) {
  SetVar("n", 3);
  SetStrVar("x", "ifthenelse(gt(n,0),cat(n==n-1,x),cat(ergibt(x=),7))");
  EXPECT_EQ(Wert("x+1"), 8);
  EXPECT_FALSE(ifErr());
  EXPECT_EQ(GetVar("n"), 0);
  EXPECT_FALSE(dataerr_try([] { GetVar("x"); }));
  ClearErr();
  SetVar("n", 3);
  SetStrVar("y", "ifthenelse(gt(n,0),cat(n==n-1,y),cat(y=n+5,7))");
  EXPECT_EQ(Wert("y*2"), 14);
  EXPECT_FALSE(ifErr());
  EXPECT_EQ(GetVar("y"), 5);
  // A statement that follows texts (X===Y) runs the text it reached even when
  // that text redefines its own entry.
  SetStrVar("Y", "cat(Y=5,2)");
  EXPECT_EQ(ergibt("X===Y"), 1);
  EXPECT_FALSE(ifErr());
  EXPECT_EQ(GetVar("X"), 2);
  EXPECT_EQ(GetVar("Y"), 5);
}

std::atomic<int> workerfailures{0};

void recurseonworker(uint64_t) {
  for (const Recursion& r : recursions()) {
    double x = Wert(r.formula);  // no frame on this worker: no jump, the records stay
    std::vector<ErrRec> errors = takeerrors();
    if (x != 1.0 || !samereport(r.formula, errors, r.errors)) {
      ++workerfailures;
      std::printf("%.40s:", r.formula);
      for (const ErrRec& e : errors)
        std::printf(" (%.40s | %s)", e.object.c_str(), e.message.c_str());
      std::printf("\n");
    }
  }
}

TEST(StoreWorkers, UnboundedRecursionOnWorkerStacks) {
  ktest::RunResult r = ktest::run_in_child([] {
    nthreads = 4;
    totalfree();
    newDATAlist();
    setrekart(2);
    definerecursions();
    initDATAthreads();
    nspawn(recurseonworker, 1, 0);
    nwait();
    exitDATAthreads();
    std::printf("failures %d\n", workerfailures.load());
    std::fflush(stdout);
    std::_Exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "failures 0\n");
  EXPECT_EQ(r.err, "");  // a sanitizer's report, if any
}

// TryGetVar reads as GetVar inside dataerr_try does, without the jump: the
// same value, the same result and the same records pending, for a number, a
// formula, an undefined name, a formula that fails and one whose C function
// fails inside.
TEST_F(Store, TryGetVarIsGetVarInsideAFrame) {
  SetUserFkt("fails", 1, failingread, nullptr);
  SetVar("n", 2.5);
  SetStrVar("f", "n*4");
  SetStrVar("bad", "1/0");
  SetStrVar("inner", "fails(1)+1");
  for (const char* name : {"n", "f", "nothere", "bad", "inner", "k_"}) {
    double viaframe = -7.0;
    const bool framed = dataerr_try([&] { viaframe = GetVar(name); });
    const std::vector<ErrRec> framederrors = takeerrors();
    double direct = -7.0;
    const bool read = TryGetVar(name, &direct);
    EXPECT_EQ(read, framed) << name;
    EXPECT_EQ(direct, viaframe) << name;
    EXPECT_EQ(takeerrors(), framederrors) << name;
  }
  ASSERT_EQ(ondataLevel(), 0);
  double v = 0.0;
  EXPECT_TRUE(TryGetVar("f", &v));
  EXPECT_EQ(v, 10.0);
}

}  // namespace

}  // namespace core
