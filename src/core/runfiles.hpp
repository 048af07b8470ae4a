// The files of one run: every file the run reads is registered under the key
// that names it, and every output is compared with them, and with the other
// outputs, before anything is written, so that no run writes over its own
// inputs nor two of its outputs into one file (a clash is a failure of the
// run, core::Failure, thrown on the calling thread). Beside it the record of what
// a run could not do: a named input that could not be read, or an asked-for
// output that could not be written, lets the run go on with the rest, but
// the end routine then ends it with a non-zero status.
//
// Two files are the same when both exist and have the same device and inode
// (a link, a hard link or another spelling of the path), or when their
// canonical paths are equal (links followed, the directory resolved).
//
// The registry is shared by the threads of a run (a reader or the writer
// may run on a worker thread); its calls take a lock of their own.
#pragma once

#include <string>
#include <vector>

namespace core {

// Registers path as a file the run reads, named by key (a key with its index,
// e.g. "VAL[2]", or a description such as "the control file"). An empty path
// is not registered. A program declares every file it will read this way
// before it writes anything. While nothing is written yet, an input that is
// an output declared before (runoutput) ends the run with message -90, as
// the output would.
void runinput(const std::string& key, const std::string& path);

// The same for a file a reader has just opened (core::openread, the files
// of the installation directory): registered under key unless it is
// registered already, so that every file the run reads counts as an input,
// also one that no declaration named. A file registered here first and
// declared by runinput later takes the declared key.
void runread(const std::string& key, const std::string& path);

// Refuses the output path named by key when it is a file the run reads:
// message -90 with both keys and the file, and the end with status 90 before
// anything is written. An input registered under one of the keys mayreplace
// is one this output replaces by design (a file refined in place): it is
// passed over, and marked as rewritten. The output is registered for
// outputclash: outputs of one group are compared with each other (a program
// whose outputs come in groups that may share a file by design gives each
// group its own number).
void runoutput(const std::string& key, const std::string& path,
               const std::vector<std::string>& mayreplace = {}, int group = 0);

// Two outputs of one group that are one file: the later output's key and
// path and the earlier one's. found is false when every output of each group
// is a file of its own. The program refuses such a run before it writes
// anything.
struct OutputClash {
  bool found = false;
  std::string key, path;
  std::string otherkey, otherpath;
};
OutputClash outputclash();

// Marks the input path as rewritten by design (the control file, a peak file
// refined in place): the writer's last check passes it over.
void runrewritten(const std::string& path);

// The writer's last check, for the final place of a file about to be
// written: a registered input that is not rewritten by design ends the run
// with message -91 before the file is opened. From the first call on, the
// run counts as having written: inputs registered later are no longer
// compared with the outputs (the writer's check guards them).
void runwritecheck(const std::string& target);

// True when a and b name the same file (see above).
bool samefile(const std::string& a, const std::string& b);

// A named input that could not be read (message n printed before): the run
// goes on, and ends with status 92 after message -92.
void inputfailed(int n);
// An asked-for output that could not be written (message n printed before):
// the run goes on, and ends with status 93 after message -93.
void outputfailed(int n);

// The number of inputfailed calls so far.
int inputfailures();

// Ends the process through fatal_exit: with status 0 when nothing failed,
// else with the closing messages -92 and -93 (each when its class failed) and
// the status of the class that failed first.
[[noreturn]] void runend();

// The status runend would end with (0 when nothing failed).
int runstatus();

}  // namespace core
