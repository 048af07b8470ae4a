// The wavelength distribution of the radiation: a small set of spectral lines
// (for a laboratory tube the components of its characteristic doublet), each
// with a relative intensity, a reciprocal wavelength and a width. Loaded once
// from "<name>.lam" in the installation directory, or taken from the name
// itself as a single wavelength when no such file exists.
#pragma once

#include <string>

namespace model {

// The lines of the run's radiation. Owns its arrays (malloc'ed, freed by
// freelam and by the destructor); not copyable.
struct Wavelengths {
  int ilam = 0;          // number of lines; 0 when nothing is loaded
  double* ij = nullptr;  // [ilam] relative intensity of each line (not normalised)
  double* lj = nullptr;  // [ilam] reciprocal wavelength of each line
  double* dj = nullptr;  // [ilam] width of each line, in the unit of lj
  double l0 = 0.0;       // intensity-weighted mean reciprocal wavelength

  Wavelengths() = default;
  Wavelengths(const Wavelengths&) = delete;
  Wavelengths& operator=(const Wavelengths&) = delete;
  ~Wavelengths();
};

// Replaces any lines that `lines` holds. A name without a file that is no
// positive wavelength is a failure (core::Failure, message -222); a faulty
// file too (-223 with the store's pending records, status 223), the lines
// then freed. Main thread, before workers read the lines.
void initlam(Wavelengths& lines, const char* name);
// Frees the lines; ilam := 0, l0 keeps its value.
void freelam(Wavelengths& lines);

// The wavelength file initlam reads for name: "<name>.lam" in the
// installation directory, the name in lower case ("lam" added when it has
// no extension).
std::string lamfile(const char* name);
// Registers the wavelength file of each radiation key given (NEUTRONS,
// SYNCHROTRON, LAMBDA) as an input of the run under the key, where there is
// such a file (else the key gives the wavelength itself): no output of the
// run may be it.
void declarewavelengths();

}  // namespace model
