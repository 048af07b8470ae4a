// Wavelength distribution: the spectral lines of the radiation.
//
// File "<name>.lam" of the installation directory, in the control-file line
// syntax: a first line that sets ILAM, then ILAM lines of three values
// (relative intensity, reciprocal wavelength, width). Everything read lives
// in a scope of its own that is discarded afterwards.
#include "model/lam.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/failure.hpp"
#include "core/message.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"

namespace model {
using namespace core;

Wavelengths::~Wavelengths() { freelam(*this); }

namespace {

double* linearray(int count) {
  void* p = std::calloc(static_cast<size_t>(count), sizeof(double));
  if (p == nullptr) outofmemory();
  return static_cast<double*>(p);
}

// A faulty wavelength file: the failure of message -223 with the file name,
// then every pending error of the store (message, then object). The scope
// the file was read into is discarded, the file closed and the lines freed.
[[noreturn]] void badfile(Wavelengths& lines, FILE* f, const char* file) {
  Failure failed = failure<-223>(file);
  while (ifErr()) {
    const char* message = GetErr(1);
    const char* object = GetErr(0);
    failed << "    " << (message != nullptr ? message : "") << "\n    "
           << (object != nullptr ? object : "") << "\n";
    NextErr();
  }
  ClearErr();
  DelAll();
  freeDATAlist();
  freelam(lines);
  std::fclose(f);
  throw failed;
}

}  // namespace

void freelam(Wavelengths& lines) {
  std::free(lines.ij);
  std::free(lines.lj);
  std::free(lines.dj);
  lines.ij = nullptr;
  lines.lj = nullptr;
  lines.dj = nullptr;
  lines.ilam = 0;
}

namespace {

// The name of the wavelength file in the installation directory.
std::vector<char> lamname(const char* name) {
  std::vector<char> file(std::strlen(name) + 8);
  lowercase(name, file.data());
  makeextension(file.data(), "lam", 0);
  return file;
}

}  // namespace

std::string lamfile(const char* name) { return installdir() + "/" + lamname(name).data(); }

void declarewavelengths() {
  for (const char* key : {"NEUTRONS", "SYNCHROTRON", "LAMBDA"}) {
    std::string name;
    if (!dataerr_try([&] {
          std::vector<char> buf(8001);
          GetStrVar(key, 8000, buf.data());
          name = buf.data();
        }))
      continue;
    const std::string path = lamfile(name.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) runinput(key, path);
  }
}

void initlam(Wavelengths& lines, const char* name) {
  freelam(lines);
  std::vector<char> file = lamname(name);
  FILE* f = kalvoopen(file.data(), "r");

  if (f == nullptr) {
    // No file: the name itself is the wavelength (a number or a formula).
    double wavelength = 0.0;
    const bool ok = dataerr_try([&] { wavelength = Wert(name); });
    // A wavelength that is not a positive finite number would turn every
    // peak position into an infinity: refused like a name that is no number.
    if (!ok || !(wavelength > 0.0) || isnotfinite(wavelength)) {
      if (!ok) ClearErr();  // the failure names the name; the store's record goes
      fail<-222>(file.data(), name);
    }
    lines.ilam = 1;
    lines.ij = linearray(1);
    lines.lj = linearray(1);
    lines.dj = linearray(1);
    lines.ij[0] = 1.0;
    lines.lj[0] = 1.0 / wavelength;
    lines.dj[0] = 0.0;
    lines.l0 = 1.0 / wavelength;
    return;
  }

  newDATAlist();
  float intensities = 0.0f;  // accumulated in single precision
  double weighted = 0.0;
  int count = 0;
  const bool ok = dataerr_try([&] {
    GetData(f, "p");
    count = GetIntVar("ILAM");
    if (count < 1) return;
    lines.ilam = count;
    lines.ij = linearray(count);
    lines.lj = linearray(count);
    lines.dj = linearray(count);
    for (int k = 0; k < count; ++k) {
      GetData(f, "Positionsparameter");
      int idx = 0;
      lines.ij[k] = GetIndexVar("Positionsparameter", 1, &idx);
      intensities = static_cast<float>(intensities + lines.ij[k]);
      idx = 1;
      lines.lj[k] = GetIndexVar("Positionsparameter", 1, &idx);
      weighted += lines.ij[k] * lines.lj[k];
      idx = 2;
      lines.dj[k] = GetIndexVar("Positionsparameter", 1, &idx);
    }
  });
  // The errors are reported before the scope goes: any later store call
  // drops them.
  if (!ok) badfile(lines, f, file.data());
  // No line, or lines without intensity, give no mean wavelength.
  if (count < 1 || !(intensities != 0.0f) || isnotfinite(weighted / intensities)) {
    ClearErr();
    badfile(lines, f, file.data());
  }
  lines.l0 = weighted / intensities;
  std::fclose(f);
  DelAll();
  freeDATAlist();
}

}  // namespace model
