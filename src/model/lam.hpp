// The wavelength distribution of the radiation: a small set of spectral lines
// (for a laboratory tube the components of its characteristic doublet), each
// with a relative intensity, a reciprocal wavelength and a width. Loaded once
// from "<name>.lam" in the installation directory, or taken from the name
// itself as a single wavelength when no such file exists.
#pragma once

#include <string>

namespace model {

extern int ilam;    // number of lines; 0 when nothing is loaded
extern double* ij;  // [ilam] relative intensity of each line (not normalised)
extern double* lj;  // [ilam] reciprocal wavelength of each line
extern double* dj;  // [ilam] width of each line, in the unit of lj
extern double l0;   // intensity-weighted mean reciprocal wavelength

// Replaces any loaded set. A name without a file that is no positive
// wavelength ends the program (message -222); a faulty file too (-223).
// Main thread, before workers read the lines.
void initlam(const char* name);
// Frees the lines; ilam := 0, l0 keeps its value.
void freelam();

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
