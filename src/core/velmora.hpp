// Small services shared by every program: the numbered message catalogue,
// files in the installation directory, the working directory, the radiation
// kind and polarisation, and a few numeric helpers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace core {

// The installation directory (at most 8000 characters). The start routine
// sets it once, before any worker thread starts; every layer and thread then
// reads it.
const std::string& installdir();
void setinstalldir(std::string_view dir);

// Text of message n from the catalogue "err.msg" in the installation
// directory, in a per-thread buffer valid until the thread's next call.
// A missing catalogue, a malformed line or an unknown number ends the run: a
// failure (core::Failure) with the catalogue's own text and the status of
// message n.
// Programs print messages through the typed calls of core/message.hpp.
const char* errmsg(int n);
// Releases the catalogue; a later errmsg loads it again.
void nodesfree();

// Opens installdir() + "/" + name. For reading, the leading lines that begin with
// "%" are skipped; a stream for reading belongs to the calling thread alone
// (it takes no lock), and the file counts as an input of the run
// (core::runread). Returns nullptr when the file cannot be opened.
FILE* kalvoopen(const char* name, const char* mode);

// The next character of a text file, a CR LF line end read as the one LF of
// the same file written with LF line ends; EOF at the end.
int getcharlf(FILE* f);

// Changes the working directory: message 57 on success, message -2 and
// status 2 on failure.
void mychdir(const char* dir);

// The radiation of the run: its kind and whether (and how strongly) the
// measured intensities are polarised. Setting one kind clears no other;
// clearing a kind that is not the current one changes nothing.
struct Radiation {
  int radiation = 0;        // kind: 0 none, 1 X-ray, 2 synchrotron, 3 neutrons
  bool polgesetzt = false;  // a polarisation factor applies
  float pol = 0.0f;         // the polarisation factor

  // X-ray radiation brings the polarisation factor 1; neutrons are not
  // polarised.
  void setxray(bool flag);
  void setsynchrotron(bool flag);
  void setneutrons(bool flag);
  // Polarisation on or off: on for neutrons, or off for X-rays, is a broken
  // invariant (an internal error).
  void setpol(bool flag);
  bool ifxray() const { return radiation == 1; }
  bool ifsynchrotron() const { return radiation == 2; }
  bool ifneutrons() const { return radiation == 3; }
  bool ifpol() const { return polgesetzt; }
};

// True for +-infinity and NaN.
bool isnotfinite(double x);
// Modulus of re + i im without intermediate overflow.
double mycabs(double re, double im);
double myatanh(double x);

// Ends the run for lack of memory: the failure of message -44, status 44,
// thrown without allocating (its text is left to the frame).
[[noreturn]] void outofmemory();
// Makes a failed allocation of a standard container or of new end the run
// the same way (message -44, status 44) instead of an abort; the start
// routines install it. A second failed allocation before the run ended
// ends the process at once with status 44.
void install_outofmemory_handler();

// count zero-filled elements (room for one when count is 0), or the end of
// the run with message -44 when the memory is not there.
template <typename T>
T* kcalloc(size_t count) {
  // T is often a record pointer: an array of pointers.
  void* p = std::calloc(count == 0 ? 1 : count, sizeof(T));  // NOLINT(bugprone-sizeof-expression)
  if (p == nullptr) outofmemory();
  return static_cast<T*>(p);
}

}  // namespace core
