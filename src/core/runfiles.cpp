#include "core/runfiles.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/failure.hpp"
#include "core/fatal.hpp"
#include "core/message.hpp"
#include "core/outfile.hpp"

namespace core {

namespace {

// The identity of a file: device and inode when it exists, and always its
// canonical path.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string canonical;
};

std::string canonicalpath(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) != nullptr) return real;
  // Not there (yet): the directory resolved, the last name as written.
  std::string target = resolvetarget(path.c_str());
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (realpath(dir.c_str(), real) != nullptr) return std::string(real) + "/" + base;
  return target;
}

Identity identify(const std::string& path) {
  Identity id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  id.canonical = canonicalpath(path);
  return id;
}

// One file whichever way it is named: the same inode, or the same canonical
// path (a file replaced by a rename keeps its name but not its inode).
bool same(const Identity& a, const Identity& b) {
  if (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino) return true;
  return a.canonical == b.canonical;
}

struct Input {
  std::string key;
  std::string path;
  Identity id;
  bool rewritten = false;
  bool opened = false;  // registered by a reader, not declared
};

// Whether the file a is the input in: its inode, as long as the input's path
// still leads to that inode (an input removed since, by another program or a
// test's scratch folder, may have left its inode to a new file of another
// name), else its canonical path.
bool isinput(const Identity& a, const Input& in) {
  if (a.exists && in.id.exists && a.dev == in.id.dev && a.ino == in.id.ino) {
    struct stat st;
    if (stat(in.id.canonical.c_str(), &st) == 0 && st.st_dev == in.id.dev && st.st_ino == in.id.ino)
      return true;
  }
  return a.canonical == in.id.canonical;
}

struct Output {
  std::string key;
  std::string path;
  Identity id;
  std::vector<std::string> mayreplace;
  int group = 0;
};

// The run's files, shared by its threads.
struct Registry {
  std::mutex lock;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  bool written = false;  // the writer has been asked for a file
};

Registry& registry() {
  static Registry r;
  return r;
}

// The failures of the run: count and first message of each class, and which
// class failed first (92 inputs, 93 outputs, 0 none).
struct Failures {
  int inputs = 0, firstinput = 0;
  int outputs = 0, firstoutput = 0;
  int first = 0;
} failures;

// An output that is the input just registered (the registry locked): true,
// with the output, when it does not replace the input by design and nothing
// is written yet (later the writer's check guards the input); an output
// that replaces it by design marks it rewritten.
bool outputover(Registry& r, Input& in, Output* clash) {
  for (const Output& out : r.outputs) {
    if (!isinput(out.id, in)) continue;
    if (std::find(out.mayreplace.begin(), out.mayreplace.end(), in.key) != out.mayreplace.end()) {
      in.rewritten = true;
    } else if (!r.written) {
      *clash = out;
      return true;
    }
  }
  return false;
}

// Registers an input; declared is false for a file a reader opened.
void registerinput(const std::string& key, const std::string& path, bool declared) {
  if (path.empty()) return;
  const Identity id = identify(path);
  Registry& r = registry();
  Output clash;
  Input in;
  {
    const std::lock_guard<std::mutex> hold(r.lock);
    Input* entry = nullptr;
    for (Input& known : r.inputs) {
      if (!isinput(id, known)) continue;
      if (!declared) return;
      if (known.opened) {
        // Opened before it was declared: it takes the declared key, and is
        // compared again under it.
        known.key = key;
        known.opened = false;
        entry = &known;
        break;
      }
      if (known.key == key) return;
    }
    if (entry == nullptr) {
      r.inputs.push_back(Input{key, path, id, false, !declared});
      entry = &r.inputs.back();
    }
    if (!outputover(r, *entry, &clash)) return;
    in = *entry;
  }
  fail<-90>(clash.key, clash.path, in.path, in.key);
}

}  // namespace

void runinput(const std::string& key, const std::string& path) { registerinput(key, path, true); }

void runread(const std::string& key, const std::string& path) { registerinput(key, path, false); }

void runoutput(const std::string& key, const std::string& path,
               const std::vector<std::string>& mayreplace, int group) {
  if (path.empty()) return;
  const Identity out = identify(resolvetarget(path.c_str()));
  Registry& r = registry();
  Input clash;
  {
    const std::lock_guard<std::mutex> hold(r.lock);
    bool found = false;
    for (Input& in : r.inputs) {
      if (!isinput(out, in)) continue;
      if (std::find(mayreplace.begin(), mayreplace.end(), in.key) != mayreplace.end()) {
        in.rewritten = true;
        continue;
      }
      clash = in;
      found = true;
      break;
    }
    if (!found) {
      r.outputs.push_back(Output{key, path, out, mayreplace, group});
      return;
    }
  }
  fail<-90>(key, path, clash.path, clash.key);
}

OutputClash outputclash() {
  Registry& r = registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  for (size_t j = 1; j < r.outputs.size(); ++j)
    for (size_t i = 0; i < j; ++i)
      if (r.outputs[i].group == r.outputs[j].group && same(r.outputs[i].id, r.outputs[j].id))
        return OutputClash{true, r.outputs[j].key, r.outputs[j].path, r.outputs[i].key,
                           r.outputs[i].path};
  return {};
}

void runrewritten(const std::string& path) {
  const Identity id = identify(path);
  Registry& r = registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  for (Input& in : r.inputs)
    if (isinput(id, in)) in.rewritten = true;
}

void runwritecheck(const std::string& target) {
  Registry& r = registry();
  Input clash;
  {
    const std::lock_guard<std::mutex> hold(r.lock);
    r.written = true;
    if (r.inputs.empty()) return;
    const Identity out = identify(target);
    bool found = false;
    for (const Input& in : r.inputs) {
      if (in.rewritten || !isinput(out, in)) continue;
      clash = in;
      found = true;
      break;
    }
    if (!found) return;
  }
  fail<-91>(target, clash.path, clash.key);
}

bool samefile(const std::string& a, const std::string& b) {
  return same(identify(resolvetarget(a.c_str())), identify(resolvetarget(b.c_str())));
}

void inputfailed(int n) {
  if (failures.inputs++ == 0) failures.firstinput = n;
  if (failures.first == 0) failures.first = 92;
}

void outputfailed(int n) {
  if (failures.outputs++ == 0) failures.firstoutput = n;
  if (failures.first == 0) failures.first = 93;
}

int inputfailures() { return failures.inputs; }

int runstatus() { return failures.first; }

void runend() {
  // A file still being put in place behind the run is waited for, so that
  // its failure counts.
  writebehindwait();
  if (failures.inputs > 0) message<-92>(failures.inputs, failures.firstinput);
  if (failures.outputs > 0) message<-93>(failures.outputs, failures.firstoutput);
  std::fflush(stdout);
  fatal_exit(failures.first);
}

}  // namespace core
