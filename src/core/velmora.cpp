#include "core/velmora.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/failure.hpp"
#include "core/fatal.hpp"
#include "core/infile.hpp"
#include "core/message.hpp"
#include "core/nspawn.hpp"
#include "core/runfiles.hpp"

namespace core {

namespace {

// The installation directory of the process (see installdir()).
std::string installation;

struct MessageNode {
  int number;
  std::string text;
  MessageNode* next;
};

// What names a file of the installation directory among the run's inputs.
constexpr const char* kInstalled = "a file of the installation directory";

constexpr int kBuckets = 401;
MessageNode* catalogue[kBuckets];
std::atomic<bool> loaded{false};
bool exit_handler_registered = false;

int bucket_of(int n) {
  int b = n % kBuckets;
  return b < 0 ? b + kBuckets : b;
}

// The catalogue cannot give the text of message n: the failure with the
// catalogue's own text and the status of message n.
[[noreturn]] void catalogue_failure(int n, const std::string& text) {
  throw Failure{0, fatal_status(-n), text};
}

void freenodes() {
  for (auto& b : catalogue) {
    while (b != nullptr) {
      MessageNode* next = b->next;
      delete b;
      b = next;
    }
  }
}

FILE* openinstalled(const std::string& path, const char* mode);

// The catalogue is opened without counting as an input yet: that could end
// the run with a message, which needs the catalogue (errmsg counts it once
// it is loaded).
void load_catalogue(int n) {
  for (auto& b : catalogue) b = nullptr;
  FILE* f = openinstalled(installdir() + "/err.msg", "r");
  if (f == nullptr)
    catalogue_failure(n, "*** err.msg not found, error was " + std::to_string(n) + "\n");
  char line[500];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '%') continue;
    int number = 0, used = 0;
    if (std::sscanf(line, "%d%n", &number, &used) != 1 || line[used] != ' ') {
      // Nothing of a catalogue that failed is kept.
      std::fclose(f);
      freenodes();
      catalogue_failure(n, "*** wrong line in err.msg, error " + std::to_string(number) + "\n");
    }
    // The text is everything behind the blank that follows the number, with
    // each backslash-n turned into a line feed.
    std::string text;
    for (const char* p = line + used + 1; *p != 0 && *p != '\n' && std::strcmp(p, "\r\n") != 0;
         ++p) {
      if (p[0] == '\\' && p[1] == 'n') {
        text += '\n';
        ++p;
      } else {
        text += *p;
      }
    }
    int b = bucket_of(number);
    catalogue[b] = new MessageNode{number, std::move(text), catalogue[b]};
  }
  std::fclose(f);
}

}  // namespace

const char* errmsg(int n) {
  if (!loaded.load(std::memory_order_acquire)) {
    {
      MutexHold hold(initmutex);
      if (!loaded.load(std::memory_order_relaxed)) {
        load_catalogue(n);
        loaded.store(true, std::memory_order_release);
        if (!exit_handler_registered) {
          exit_handler_registered = true;
          std::atexit(nodesfree);
        }
      }
    }
    runread(kInstalled, installdir() + "/err.msg");
  }
  // One buffer per thread, valid until that thread's next call.
  thread_local char buffer[500];
  // The newest line of a number sits nearest the head of its bucket, so a
  // later line shadows an earlier one.
  for (MessageNode* p = catalogue[bucket_of(n)]; p != nullptr; p = p->next) {
    if (p->number == n) {
      std::strncpy(buffer, p->text.c_str(), sizeof buffer - 1);
      buffer[sizeof buffer - 1] = 0;
      return buffer;
    }
  }
  catalogue_failure(n, "***error " + std::to_string(n) + " not found in err.msg\n");
}

void nodesfree() {
  if (!loaded.load()) return;
  freenodes();
  loaded.store(false);
}

const std::string& installdir() { return installation; }

void setinstalldir(std::string_view dir) { installation.assign(dir); }

FILE* kalvoopen(const char* name, const char* mode) {
  const std::string path = installdir() + "/" + name;
  FILE* f = openinstalled(path, mode);
  if (f != nullptr && std::strchr(mode, 'r') != nullptr) runread(kInstalled, path);
  return f;
}

namespace {

FILE* openinstalled(const std::string& path, const char* mode) {
  FILE* f = std::strchr(mode, 'r') != nullptr && std::strchr(mode, '+') == nullptr
                ? openquiet(path.c_str(), std::strchr(mode, 'b') != nullptr)
                : std::fopen(path.c_str(), mode);
  if (f == nullptr || std::strchr(mode, 'r') == nullptr) return f;
  // The file is read through by the thread that opened it and closed: its
  // stream takes no lock per character. Once the worker threads exist, the C
  // library otherwise locks the stream at every character, which cost the
  // set-up of a run on eight threads about a millisecond in reading the
  // space-group database character by character.
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  // Skip the leading comment lines; leave the stream at the first other line.
  for (;;) {
    int c = std::fgetc(f);
    if (c == EOF) break;
    if (c != '%') {
      std::ungetc(c, f);
      break;
    }
    while (c != '\n' && c != EOF) c = std::fgetc(f);
    if (c == EOF) break;
  }
  return f;
}

}  // namespace

int getcharlf(FILE* f) {
  int c = std::getc(f);
  if (c != '\r') return c;
  int next = std::getc(f);
  if (next == '\n') return next;
  if (next != EOF) std::ungetc(next, f);
  return c;
}

void outofmemory() {
  // Thrown without its text, which would need memory: the frame prints it.
  throw Failure{-44, fatal_status(44), {}};
}

namespace {

// Memory set aside at the start and given back when an allocation fails, so
// that the message can still be read from the catalogue and printed.
void* memoryreserve = nullptr;
std::atomic_flag outofmemory_reported = ATOMIC_FLAG_INIT;

void newfailure() {
  std::free(memoryreserve);
  memoryreserve = nullptr;
  // A second failure while the message is being printed (or on another
  // thread) ends the run at once with the same status.
  if (outofmemory_reported.test_and_set()) fatal_exit(fatal_status(44));
  outofmemory();
}

}  // namespace

void install_outofmemory_handler() {
  if (memoryreserve == nullptr) memoryreserve = std::malloc(size_t{1} << 18);
  std::set_new_handler(newfailure);
}

void mychdir(const char* dir) {
  if (chdir(dir) == 0) {
    message<57>(dir);
  } else {
    fatal<-2>(dir);
  }
}

void Radiation::setxray(bool flag) {
  if (flag) {
    radiation = 1;
    polgesetzt = true;
    pol = 1.0f;
  } else if (radiation == 1) {
    radiation = 0;
  }
}

void Radiation::setsynchrotron(bool flag) {
  if (flag)
    radiation = 2;
  else if (radiation == 2)
    radiation = 0;
}

void Radiation::setneutrons(bool flag) {
  if (flag) {
    radiation = 3;
    polgesetzt = false;
  } else if (radiation == 3) {
    radiation = 0;
  }
}

void Radiation::setpol(bool flag) {
  if (flag) {
    if (radiation == 3) internal_error("polset", "obj/velmora", 188);
    polgesetzt = true;
  } else {
    if (radiation == 1) internal_error("polunset", "obj/velmora", 193);
    polgesetzt = false;
  }
}

bool isnotfinite(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return ((bits >> 52) & 0x7ff) == 0x7ff;
}

double mycabs(double re, double im) {
  const double tiny = 2.2250738585072014e-308;
  double a = std::fabs(re), b = std::fabs(im);
  if (a < tiny && b < tiny) return 0.0;
  if (a > b) {
    double r = im / re;
    return a * std::sqrt(1.0 + r * r);
  }
  double r = re / im;
  return b * std::sqrt(1.0 + r * r);
}

double myatanh(double x) { return 0.5 * std::log((1.0 + x) / (1.0 - x)); }

}  // namespace core
