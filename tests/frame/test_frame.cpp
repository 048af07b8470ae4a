// End-to-end runs of the common program frame through its test program: each
// run checks the rewritten control file, the configuration file, standard
// output and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport.hpp"

namespace core {

namespace {

// Every expected full output below starts with this text, and runfilecase checks that each run's
// output begins with it, failures included. So a change to the program's banner has to be made
// here as well.
const std::string kBanner =
    "Powder-diffraction evaluation suite\n(c) the suite's developers\nVersion 4.2.23\n\n";
// The program prints this line when the named control file cannot be read or is not there. The
// file cases use it both ways: in outhas where reading failed, and in outlacks where the file was
// read.
const std::string kNoControl = "--- no control file read: starting with the configuration only\n";
// Used only as the KALVO value of the case that expects the program to find no KALVO at all
// (status 200 and the undefined-environment message). Its leading control byte keeps it apart from
// any path or value a case writes, and expand leaves it unchanged.
const char* const kUnset = "\x01unset";

// One run of the program. Paths may use {work} and {inst} for the working
// and installation directories.
struct FrameRun {
  // Each argument goes through expand before the run, so a case can name files in the temporary
  // folders.
  std::vector<std::string> args = {};
  // These entries are laid over a map that already holds KALVO={inst}, so an entry here for KALVO
  // replaces the default. Values are expanded too.
  std::map<std::string, std::string> env = {};  // KALVO defaults to {inst}
  // Expanded like the paths. The CHDIR case starts in "/" to show that the program changed into
  // {work} itself.
  std::string cwd = "{work}";
  int status = 0;
  // When set, the whole standard output must equal this after expansion. When empty, only status,
  // outhas and files are checked.
  std::optional<std::string> out = {};                           // exact standard output
  // Each piece must occur somewhere in standard output. This is used where the rest of the output
  // is not fixed, for example the lines around an error report.
  std::vector<std::string> outhas = {};                          // pieces of standard output
  // Checked after this run only. A file not listed is not looked at, so a later run of the same
  // case may check it again with other content.
  std::map<std::string, std::optional<std::string>> files = {};  // after the run; nullopt: absent
};

// The runs of one case share one installation and one work folder. A later run therefore sees what
// an earlier one wrote, such as the SAVEFILE key that lets a run without arguments find its
// control file.
struct Case {
  const char* name;
  // Maps an unexpanded path to the content written there before the first run. Keys go through
  // expand like every other path.
  std::map<std::string, std::string> setup;  // files before the first run
  std::vector<FrameRun> runs;
};

// Replaces every {work} first and then every {inst}. For example, "{work}/nodir/run" with work
// "/tmp/w" becomes "/tmp/w/nodir/run". Each search restarts at the front of the string after a
// replacement.
std::string expand(std::string s, const std::string& work, const std::string& inst) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{work}", work}, {"{inst}", inst}}) {
    for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  }
  return s;
}

// The form in which the frame writes back a numeric key set with "==": the name, "==", the value
// with seventeen significant digits and an E exponent, then a space. So "A==1" in a file or on the
// command line comes back as this line.
const std::string A1 = "A==1.0000000000000000E+00 \n";
const std::string B2 = "B==2.0000000000000000E+00 \n";
const std::string C3 = "C==3.0000000000000000E+00 \n";

// The cases run in table order, each in fresh folders. Within a case, the runs go in list order
// and depend on each other.
std::vector<Case> cases() {
  // As the first case traces: run.sav holds A==2 and EVAL=A*3. EVAL evaluates to 6 and is printed
  // as EVAL=6. A is rewritten in its own place, the comment line stays, RESULT==6... is added
  // after the last line, and the configuration gains SAVEFILE=run.sav.
  return {
      {"argument 1 without extension",
       {{"{inst}/frametest.cfg", "% configuration of the test program\nCFGKEY=1\n"},
        {"{work}/run.sav", "%a comment\nA==2\nEVAL=A*3\n"}},
       {{.args = {"run"},
         .out = kBanner + "EVAL=6\n",
         .files = {{"{work}/run.sav",
                    "%a comment\nA==2.0000000000000000E+00 "
                    "\nEVAL=A*3\nRESULT==6.0000000000000000E+00 \n"},
                   {"{inst}/frametest.cfg",
                    "% configuration of the test program\nCFGKEY=1\nSAVEFILE=run.sav\n"}}}}},
      {"argument 1 with extension, remembered for a run without arguments",
       {{"{inst}/frametest.cfg", ""}, {"{work}/run.txt", "EVAL=2+FRAMECONST\n"}},
       {{.args = {"run.txt"},
         .out = kBanner + "EVAL=9\n",
         .files = {{"{work}/run.txt", "EVAL=2+FRAMECONST\nRESULT==9.0000000000000000E+00 \n"},
                   {"{work}/run.txt.sav", std::nullopt},
                   {"{inst}/frametest.cfg", "SAVEFILE=run.txt\n"}}},
        {.args = {},
         // RESULT, written by the run before, is read by no program of the
         // suite and by no formula of this run: it is named at the end.
         .out = kBanner + "EVAL=9\n" + ktest::message(432, "RESULT"),
         .files = {{"{work}/run.txt", "EVAL=2+FRAMECONST\nRESULT==9.0000000000000000E+00 \n"},
                   {"{inst}/frametest.cfg", "SAVEFILE=run.txt\n"}}}}},
      {"command-line key replaces the control file's value at its position",
       {{"{inst}/frametest.cfg", "X=cfg\n"}, {"{work}/run.sav", A1 + B2 + C3}},
       {{.args = {"run", "B==5", "D=new"},
         .files = {{"{work}/run.sav", A1 + "B==5.0000000000000000E+00 \n" + C3 + "D=new\n"},
                   {"{inst}/frametest.cfg", "X=cfg\nSAVEFILE=run.sav\n"}}}}},
      {"SAVE=N writes nothing and forgets SAVEFILE",
       {{"{inst}/frametest.cfg", "SAVEFILE=old.sav\nX=1\n"}, {"{work}/run.sav", A1}},
       {{.args = {"run", "SAVE=N", "A==9"},
         .files = {{"{work}/run.sav", A1}, {"{inst}/frametest.cfg", "X=1\n"}}}}},
      {"CHDIR, NICE and KALVO of the command line are not saved; KALVO beats the environment",
       {{"{inst}/frametest.cfg", ""}, {"{work}/run.sav", A1}},
       {{.args = {"run", "CHDIR={work}", "NICE=0", "KALVO={inst}", "E==2"},
         .env = {{"KALVO", "/nonexistent/installation"}},
         .cwd = "/",
         .out = kBanner + "--- working directory is now {work}\n",
         .files = {{"{work}/run.sav", A1 + "E==2.0000000000000000E+00 \n"},
                   {"{inst}/frametest.cfg", "SAVEFILE=run.sav\n"}}}}},
      {"NICE in the control file stays there",
       {{"{inst}/frametest.cfg", ""}, {"{work}/run.sav", "NICE==0\n"}},
       {{.args = {"run"}, .files = {{"{work}/run.sav", "NICE==0.0000000000000000E+00 \n"}}}}},
      {"no KALVO anywhere",
       {{"{inst}/frametest.cfg", ""}, {"{work}/run.sav", A1}},
       {{.args = {"run"},
         .env = {{"KALVO", kUnset}},
         .status = 200,
         .outhas = {"*** undefined environment KALVO: set it to a writable copy of the "
                    "installation data",
                    "export KALVO=~/kalvo-install"},
         .files = {{"{work}/run.sav", A1}}}}},
      {"keys no program reads and no formula used are named at the end, once each, in the "
       "file's order; a name a formula read, and a key of the suite, are not",
       {{"{inst}/frametest.cfg", "CFGONLY=1\n"},
        {"{work}/run.sav", "LINTRO=lab6\nSTRCU[1]=fap\nWMIN=20\nU==0.3\nEVAL=U*2\nquartz==1\n"}},
       {{.args = {"run", "zweitheta==5"},
         .out = kBanner + "EVAL=0.6\n" + ktest::message(431, "LINTRO", "LINTOR") +
                ktest::message(431, "STRCU[1]", "STRUC") + ktest::message(432, "quartz") +
                ktest::message(431, "zweitheta", "zweiTheta")}}},
      {"bad line in the control file",
       {{"{inst}/frametest.cfg", "K=1\n"}, {"{work}/run.sav", A1 + B2 + "bad line\n" + C3}},
       {{.args = {"run"},
         .status = 107,
         .out = kBanner + "*** run.sav cannot be read: wrong data element in restored file at "
                          "line 3: bad line\n",
         .files = {{"{work}/run.sav", A1 + B2 + "bad line\n" + C3},
                   {"{inst}/frametest.cfg", "K=1\n"}}}}},
      {"failing command-line statement",
       {{"{inst}/frametest.cfg", ""}},
       {{.args = {"run", "V(1)=2"},
         .status = 1,
         .out = kBanner + "(E) V(1)\n    function can't be set by SetStrVar\n"}}},
      {"failing formula between start and end",
       {{"{inst}/frametest.cfg", ""}, {"{work}/run.sav", "EVAL=1/0\n"}},
       {{.args = {"run"},
         .status = 1,
         .out = kBanner + "(E) 1/0\n    expression causes division by zero\n",
         .files = {{"{work}/run.sav", "EVAL=1/0\n"}}}}},
      {"a function that calls itself without end is reported in two lines",
       {{"{inst}/frametest.cfg", ""}, {"{work}/run.sav", "f(1):f(#1)\nEVAL=f(1)\n"}},
       {{.args = {"run"},
         .status = 1,
         .out = kBanner + "(E) f(1)\n    wrong expression\n(E) f\n    depth limit of nested "
                          "formulas reached: a chain of references too long, or one without end\n",
         .files = {{"{work}/run.sav", "f(1):f(#1)\nEVAL=f(1)\n"}}}}},
      {"no configuration file and no argument 1",
       {},
       {{.args = {},
         .status = 1,
         .out = kBanner + "*** configuration file frametest.cfg cannot be opened and no control "
                          "file was given\n"}}},
      {"no configuration file with argument 1; missing control file",
       {},
       {{.args = {"fresh", "A==1"},
         .out = kBanner + kNoControl,
         .files = {{"{work}/fresh.sav", "A==1.0000000000000000E+00 \n"},
                   {"{inst}/frametest.cfg", "SAVEFILE=fresh.sav\n"}}}}},
      {"control file in a directory that does not exist",
       {{"{inst}/frametest.cfg", ""}},
       {{.args = {"{work}/nodir/run", "A==1"},
         .status = 93,
         .out = kBanner + kNoControl +
                "--- control file {work}/nodir/run.sav cannot be written; it was left as it was\n" +
                ktest::message(-93, 1, 255),
         .files = {{"{inst}/frametest.cfg", "SAVEFILE={work}/nodir/run.sav\n"}}}}},
      {"writes fail: control and configuration files stay as they were",
       {{"{inst}/frametest.cfg", "CFG=a long enough configuration value\n"},
        {"{work}/run.sav", "%keep\nA==1\nEVAL=A+1\nTITEL=a control file longer than the limit\n"}},
       {{.args = {"run", "B==3"},
         .env = {{"FRAMETEST_FSIZE", "20"}},
         .status = 93,
         .out = kBanner + "EVAL=2\n" +
                "--- control file run.sav cannot be written; it was left as it was\n" +
                "--- configuration file frametest.cfg cannot be written; it was left as it was\n" +
                ktest::message(-93, 1, 255),
         .files = {{"{work}/run.sav",
                    "%keep\nA==1\nEVAL=A+1\nTITEL=a control file longer than the limit\n"},
                   {"{inst}/frametest.cfg", "CFG=a long enough configuration value\n"}}}}},
      {"a frame left open is an internal error",
       {{"{inst}/frametest.cfg", ""}},
       {{.args = {"run"},
         .env = {{"FRAMETEST_LEAVEFRAME", "1"}},
         .status = 250,
         .outhas =
             {"*** internal error labeled ondatalevel in epilog in file mac/epilog, line 76\n"}}}},
      {"KALVO from the environment longer than 8000 characters",
       {{"{inst}/frametest.cfg", ""}},
       {{.args = {"run"},
         .env = {{"KALVO", std::string(8001, 'k')}},
         .status = 250,
         .out = kBanner + "*** internal error labeled environment KALVO string overflow in file "
                          "mac/prolog, line 69\n"}}},
      {"reduced start: arguments 2 on, KALVO key, nothing saved",
       {{"{work}/run.sav", A1}},
       {{.args = {"run", "KALVO={inst}", "NICE=0", "A==5"},
         .env = {{"FRAMETEST_REDUCED", "1"}, {"KALVO", "/elsewhere"}},
         .out = kBanner + "KALVO={inst}\n",
         .files = {{"{work}/run.sav", A1}, {"{inst}/frametest.cfg", std::nullopt}}}}},
      {"reduced start: KALVO from the environment, same limit",
       {},
       {{.args = {}, .env = {{"FRAMETEST_REDUCED", "1"}}, .out = kBanner + "KALVO={inst}\n"},
        {.args = {},
         .env = {{"FRAMETEST_REDUCED", "1"}, {"KALVO", std::string(8001, 'k')}},
         .status = 250,
         .outhas = {"environment KALVO string overflow"}}}},
  };
}

// Every case runs its runs against a new installation holding err.msg and a new work folder. No
// case sees another case's files.
TEST(ProgramFrame, Runs) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ktest::TempInstall inst({"err.msg"});
    ktest::TempDir work;
    // Binds this case's two folders, so every path, argument, environment value and expected text
    // is expanded the same way.
    auto X = [&](const std::string& s) { return expand(s, work.path(), inst.path()); };
    for (const auto& [path, content] : c.setup) ktest::write_file(X(path), content);
    int n = 0;
    for (const FrameRun& r : c.runs) {
      // The trace names the run by its position in the case, counted from 1, so a failure shows
      // which of several runs broke.
      SCOPED_TRACE("run " + std::to_string(++n));
      std::vector<std::string> args;
      for (const auto& a : r.args) args.push_back(X(a));
      // KALVO points at this case's installation unless the run's own env says otherwise; those
      // entries are copied over it next.
      std::map<std::string, std::string> env = {{"KALVO", inst.path()}};
      for (const auto& [k, v] : r.env) env[k] = X(v);
      // No time limit is passed here, unlike the series script test; the working directory is the
      // run's expanded cwd.
      ktest::RunResult res =
          ktest::run_program(ktest::program_path("frametest"), args, X(r.cwd), env);
      // On a wrong status the full output is printed, which usually holds the program's own error
      // line.
      EXPECT_EQ(res.status, r.status) << res.out;
      // Exact comparison only when the run gives a whole expected output. Runs with outhas pieces
      // leave it unset.
      if (r.out) {
        EXPECT_EQ(res.out, X(*r.out));
      }
      for (const auto& piece : r.outhas)
        EXPECT_NE(res.out.find(X(piece)), std::string::npos) << res.out;
      // A nullopt content means the file must not exist after the run. Any other content must
      // match exactly after expansion.
      for (const auto& [path, content] : r.files) {
        std::string p = X(path);
        if (!content) {
          EXPECT_FALSE(ktest::file_exists(p)) << p;
        } else {
          // ASSERT returns from the whole TEST, so a missing file here also skips the remaining
          // runs and cases of the table, not just this one.
          ASSERT_TRUE(ktest::file_exists(p)) << p;
          EXPECT_EQ(ktest::read_file(p), X(*content)) << p;
        }
      }
    }
    // No temporary file is ever left behind.
    for (const std::string& dir : {work.path(), inst.path()})
      for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind(".sav", 0), 0u) << e.path();
  }
}

// ---------------------------------------------------------------------------
// Files are never lost: control and configuration files that cannot be read
// or written, directories and links in their places, arguments that would
// break the file's lines, and signals. The program runs as a user (not as
// the superuser, who may read a file without read permission).

// What a case puts in place before the run; paths may use {work} and {inst}.
struct Entry {
  // Expanded with the case's folders before anything is made.
  std::string path;
  // Written only for a plain file. Directories get the single file "keep" instead, and links get
  // nothing.
  std::string content = {};
  // Applied with chmod after the content is written. A file of mode 0 therefore still holds its
  // text, and a 0555 folder still holds its "keep".
  unsigned mode = 0666;
  // The target is expanded too. A relative target such as "real/target.sav" is resolved by the
  // system from the link's own folder.
  std::string link = {};  // not empty: a symbolic link to this target
  bool dir = false;       // a directory (holding the file "keep")
};

// filecases fills this by position, not by field name. The order name, setup, args, env, status,
// outhas, outlacks, files, links, dirs, asuser must stay as it is, or the table's values land in
// the wrong fields.
struct FileCase {
  const char* name;
  std::vector<Entry> setup;
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {};
  int status = 0;
  std::vector<std::string> outhas = {};
  // Pieces that must not occur. For example, "EVAL=" shows that the run stopped before its formula
  // was evaluated, and kNoControl shows that the control file was read.
  std::vector<std::string> outlacks = {};
  std::map<std::string, std::optional<std::string>> files = {};  // nullopt: absent
  // Each path must still be a symbolic link after the run, so the program rewrote the target
  // rather than putting a plain file in the link's place.
  std::vector<std::string> links = {};  // still symbolic links after the run
  std::vector<std::string> dirs = {};   // still directories with their "keep"
  // Needs a user other than the superuser, who reads and writes regardless
  // of permissions.
  bool asuser = false;
};

// The message the cases expect whenever the control file is left as it was. The link cases list it
// in outlacks because their targets are rewritten.
std::string msg255(const std::string& name) { return ktest::message(255, name.c_str()); }
// Expected wherever the configuration file is not replaced. The two link cases check that it is
// absent.
std::string msg256() { return ktest::message(256, "frametest.cfg"); }

std::vector<FileCase> filecases() {
  // The comment line must come through every rewrite. Cases that must not touch the file expect
  // exactly this text again.
  const std::string mine = "%the user's own comment\nA==1\nEVAL=A+1\n";
  const std::string cfg = "%configuration\nX=1\n";
  const Entry control{"{work}/run.sav", mine};
  const Entry config{"{inst}/frametest.cfg", cfg};
  // What a rewrite of mine with B==2 on the command line gives. The comment is kept, A is
  // rewritten in place, EVAL stays, then B and RESULT follow in that order. A+1 with A==1 gives
  // RESULT 2.
  const std::string saved =
      "%the user's own comment\n" + A1 + "EVAL=A+1\n" + B2 + "RESULT==2.0000000000000000E+00 \n";
  // The configuration keeps its comment, like the control file.
  const std::string savedcfg = "%configuration\nX=1\nSAVEFILE=run.sav\n";
  // In the control-file cases, the status is 92 where the file could not be read and 93 where it
  // was read but could not be written. It is 85 where an argument holds a control character other
  // than a tab, and 128 plus the signal number where a signal ends the run.
  return {
      {"control file without read permission: never replaced",
       {{"{work}/run.sav", mine, 0}, config},
       {"run", "B==2"},
       {},
       92,
       {kNoControl, msg255("run.sav")},
       {"EVAL="},
       {{"{work}/run.sav", mine}, {"{inst}/frametest.cfg", savedcfg}},
       {},
       {},
       true},
      {"control file the user may write but not read: never replaced",
       {{"{work}/run.sav", mine, 0200}, config},
       {"run", "B==2"},
       {},
       92,
       {kNoControl, msg255("run.sav")},
       {"EVAL="},
       {{"{work}/run.sav", mine}},
       {},
       {},
       true},
      {"write-protected control file: read, not replaced",
       {{"{work}/run.sav", mine, 0444}, config},
       {"run", "B==2"},
       {},
       93,
       {"EVAL=2\n", msg255("run.sav")},
       {kNoControl},
       {{"{work}/run.sav", mine}}},
      {"directory in the control file's place",
       {{"{work}/run.sav", "", 0777, "", true}, config},
       {"run", "B==2"},
       {},
       92,
       {kNoControl, msg255("run.sav")},
       {},
       {},
       {},
       {"{work}/run.sav"}},
      {"control file in a write-protected directory",
       {{"{work}/ro", "", 0555, "", true}, {"{work}/ro/run.sav", mine, 0666}, config},
       {"ro/run", "B==2"},
       {},
       93,
       {"EVAL=2\n", msg255("ro/run.sav")},
       {},
       {{"{work}/ro/run.sav", mine}},
       {},
       {},
       true},
      {"control file a link: the target is rewritten, the link stays",
       {{"{work}/real", "", 0777, "", true},
        {"{work}/real/target.sav", mine},
        config,
        {"{work}/run.sav", "", 0, "real/target.sav"}},
       {"run", "B==2"},
       {},
       0,
       {"EVAL=2\n"},
       {kNoControl, msg255("run.sav")},
       {{"{work}/real/target.sav", saved}, {"{inst}/frametest.cfg", savedcfg}},
       {"{work}/run.sav"}},
      {"control file a dangling link: its target is created",
       {config, {"{work}/run.sav", "", 0, "{work}/made.sav"}},
       {"run", "B==2"},
       {},
       0,
       {kNoControl},
       {msg255("run.sav")},
       {{"{work}/made.sav", B2}},
       {"{work}/run.sav"}},
      {"configuration file without read permission: warned, never replaced",
       {control, {"{inst}/frametest.cfg", cfg, 0}},
       {"run", "B==2"},
       {},
       0,
       {ktest::message(86, "frametest.cfg"), msg256()},
       {},
       {{"{work}/run.sav", saved}, {"{inst}/frametest.cfg", cfg}},
       {},
       {},
       true},
      {"configuration file without read permission and no control file named",
       {{"{inst}/frametest.cfg", cfg, 0}},
       {},
       {},
       1,
       {ktest::message(-1, "frametest.cfg")},
       {},
       {{"{inst}/frametest.cfg", cfg}},
       {},
       {},
       true},
      {"write-protected configuration file: read, not replaced",
       {control, {"{inst}/frametest.cfg", cfg + "EVAL=X*5\n", 0444}},
       {"run"},
       {},
       0,
       {msg256()},
       {},
       {{"{inst}/frametest.cfg", cfg + "EVAL=X*5\n"}}},
      {"directory in the configuration file's place",
       {control, {"{inst}/frametest.cfg", "", 0777, "", true}},
       {"run", "B==2"},
       {},
       0,
       {ktest::message(86, "frametest.cfg"), msg256()},
       {},
       {{"{work}/run.sav", saved}},
       {},
       {"{inst}/frametest.cfg"}},
      {"configuration file a link, and a dangling link",
       {control, {"{work}/realcfg", cfg}, {"{inst}/frametest.cfg", "", 0, "{work}/realcfg"}},
       {"run", "B==2"},
       {},
       0,
       {},
       {msg256()},
       {{"{work}/realcfg", savedcfg}},
       {"{inst}/frametest.cfg"}},
      {"configuration file a dangling link: its target is created",
       {control, {"{inst}/frametest.cfg", "", 0, "{work}/madecfg"}},
       {"run", "B==2"},
       {},
       0,
       {},
       {msg256()},
       {{"{work}/madecfg", "SAVEFILE=run.sav\n"}},
       {"{inst}/frametest.cfg"}},
      {"a line feed in a command-line value is refused before anything is written",
       {control, config},
       {"run", "TITEL=x\nLINTOR=other"},
       {},
       85,
       {ktest::message(-85, 2, "TITEL=x\\nLINTOR=other")},
       {"EVAL="},
       {{"{work}/run.sav", mine}, {"{inst}/frametest.cfg", cfg}}},
      {"other control characters too, also in the control file's name; a tab is kept",
       {control, config},
       {"ru\x01n", "T=a\tb"},
       {},
       85,
       {ktest::message(-85, 1, "ru\\x01n")},
       {},
       {{"{work}/run.sav", mine}, {"{inst}/frametest.cfg", cfg}}},
      {"a tab is an ordinary character",
       {control, config},
       {"run", "T=a\tb"},
       {},
       0,
       {},
       {},
       {{"{work}/run.sav", "%the user's own comment\n" + A1 +
                               "EVAL=A+1\nT=a\tb\nRESULT==2.0000000000000000E+00 \n"}}},
      {"reduced start refuses them as well",
       {},
       {"run", "A=a\rb"},
       {{"FRAMETEST_REDUCED", "1"}},
       85,
       {ktest::message(-85, 2, "A=a\\rb")},
       {"KALVO="}},
      {"an interrupt or termination removes the file being written and ends the run",
       {control, config},
       {"run", "B==2"},
       {{"FRAMETEST_RAISE", std::to_string(SIGTERM)}},
       128 + SIGTERM,
       {},
       {},
       {{"{work}/run.sav", mine}, {"{work}/partial.out", std::nullopt}}},
      {"a broken pipe does not end the run",
       {control, config},
       {"run", "B==2"},
       {{"FRAMETEST_RAISE", std::to_string(SIGPIPE)}},
       0,
       {},
       {},
       {{"{work}/run.sav", saved}, {"{work}/partial.out", std::nullopt}}},
      {"the file-size limit does not end the run",
       {control, config},
       {"run", "B==2"},
       {{"FRAMETEST_RAISE", std::to_string(SIGXFSZ)}},
       0,
       {},
       {},
       {{"{work}/run.sav", saved}, {"{work}/partial.out", std::nullopt}}},
  };
}

// Builds the case's files, runs the program once, then checks status, banner, output pieces, file
// contents, links, directories, and that no name starting with ".tmp" is left anywhere below
// either folder.
void runfilecase(const FileCase& c) {
  SCOPED_TRACE(c.name);
  ktest::TempInstall inst({"err.msg"});
  ktest::TempDir work;
  auto X = [&](const std::string& s) { return expand(s, work.path(), inst.path()); };
  // The user reaches both folders, and the files of the run are the user's.
  ::chmod(work.path().c_str(), 0777);
  ::chmod(inst.path().c_str(), 0777);
  // Entries are made in list order, so a folder must come before the files inside it, as "ro" and
  // "real" do.
  for (const Entry& e : c.setup) {
    std::string p = X(e.path);
    if (!e.link.empty()) {
      // ASSERT here ends only this case, because runfilecase is its own function, and the checks
      // after it are skipped.
      ASSERT_EQ(::symlink(X(e.link).c_str(), p.c_str()), 0) << p;
    } else if (e.dir) {
      // The folder is made open, "keep" is written, and only then is the case's mode set. This way
      // a read-only folder still has the file whose presence dirs checks.
      ASSERT_EQ(::mkdir(p.c_str(), 0777), 0) << p;
      ktest::write_file(p + "/keep", "x");
      ::chmod(p.c_str(), e.mode);
    } else {
      // Writing before chmod lets a case give a file mode 0 or 0200 and still have mine inside it
      // for the user's run to fail on.
      ktest::write_file(p, e.content);
      ::chmod(p.c_str(), e.mode);
    }
    // For the cases run as the other user, each entry is passed on after its mode is set, so the
    // run meets the modes the case asks for on files that are the user's.
    if (c.asuser) ktest::give_to_unprivileged(p);
  }
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(X(a));
  std::map<std::string, std::string> env = {{"KALVO", inst.path()}};
  for (const auto& [k, v] : c.env) env[k] = X(v);
  // Only cases with asuser go through run_unprivileged. The others run as the test itself does.
  ktest::RunResult res =
      c.asuser ? ktest::run_unprivileged(ktest::program_path("frametest"), args, work.path(), env)
               : ktest::run_program(ktest::program_path("frametest"), args, work.path(), env);
  EXPECT_EQ(res.status, c.status) << res.out;
  // Every run, even one that fails at once, must have printed the banner first.
  EXPECT_EQ(res.out.rfind(kBanner, 0), 0u) << res.out;
  for (const auto& piece : c.outhas)
    EXPECT_NE(res.out.find(X(piece)), std::string::npos) << piece << "\n" << res.out;
  for (const auto& piece : c.outlacks)
    EXPECT_EQ(res.out.find(X(piece)), std::string::npos) << piece << "\n" << res.out;
  // Unlike ProgramRuns, a missing file is not asserted first: read_file's result is simply
  // compared, so the other checks still run.
  for (const auto& [path, content] : c.files) {
    std::string p = X(path);
    if (!content) {
      EXPECT_FALSE(ktest::file_exists(p)) << p;
    } else {
      EXPECT_EQ(ktest::read_file(p), X(*content)) << p;
    }
  }
  for (const auto& l : c.links) {
    struct stat st;
    // lstat looks at the link itself rather than its target, so S_ISLNK shows the link was not
    // replaced by a plain file.
    ASSERT_EQ(::lstat(X(l).c_str(), &st), 0) << l;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
  }
  // A remaining "keep" shows that the directory in a file's place was neither removed nor
  // replaced.
  for (const auto& d : c.dirs) EXPECT_TRUE(ktest::file_exists(X(d) + "/keep")) << d;
  // No temporary file is left anywhere.
  for (const std::string& dir : {work.path(), inst.path()})
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

// Runs only the cases that need no second user. The rest are left to the next test, which can be
// skipped.
TEST(ProgramFrame, FilesAreNeverLost) {
  for (const FileCase& c : filecases())
    if (!c.asuser) runfilecase(c);
}

// Files the user may not read, or in a folder the user may not write.
TEST(ProgramFrame, FilesTheUserMayNotReadOrWriteAreNeverLost) {
  // Without a way to run as another user, the cases with asuser would be run as the superuser, who
  // reads and writes regardless of modes, so they are skipped instead.
  if (!ktest::can_run_unprivileged())
    GTEST_SKIP() << "needs to run as root with the user nobody and setpriv";
  for (const FileCase& c : filecases())
    if (c.asuser) runfilecase(c);
}

// Output into a pipe nobody reads any more (a run piped into a pager that was
// closed) fails the writes to standard output; the run goes on to its end and
// saves its control file.
TEST(ProgramFrame, BrokenPipeOnStandardOutputDoesNotEndTheRun) {
  ktest::TempInstall inst({"err.msg"});
  ktest::TempDir work;
  ktest::write_file(work.file("run.sav"), "A==1\nEVAL=A+1\n");
  std::string program = ktest::program_path("frametest");
  // The child makes the program's standard output the write end of a pipe whose read end is
  // already closed, so every write to it fails.
  ktest::RunResult r = ktest::run_in_child([&] {
    int p[2];
    // 126 for a failed setup and 127 for a failed exec keep these apart from the status 0 the test
    // expects from the program.
    if (::pipe(p) != 0) std::_Exit(126);
    ::close(p[0]);
    ::dup2(p[1], 1);
    // A signal set to be ignored stays ignored across exec. Without this reset, the test could
    // pass even if the program left SIGPIPE at its default, which would end it.
    std::signal(SIGPIPE, SIG_DFL);
    if (::chdir(work.path().c_str()) != 0) std::_Exit(126);
    ::setenv("KALVO", inst.path().c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "run", "B==2", static_cast<char*>(nullptr));
    // Reached only when execl fails. _Exit leaves at once, without atexit handlers or flushing the
    // stdio buffers copied from the test process.
    std::_Exit(127);
  });
  // Status 0 shows the run reached its end although every line it printed was lost.
  EXPECT_EQ(r.status, 0);
  // The same rewrite as saved in filecases, without the comment line: B from the command line and
  // RESULT of A+1 follow the original two lines.
  EXPECT_EQ(ktest::read_file(work.file("run.sav")),
            A1 + "EVAL=A+1\n" + B2 + "RESULT==2.0000000000000000E+00 \n");
}

}  // namespace

}  // namespace core
