// The background under a measured pattern, a function of x = sin(theta):
// a polynomial in ln x in Lagrange form on ru nodes spread evenly over the
// data range (its values at the nodes are the coefficients), optionally a
// measured curve scaled by one more coefficient (key UNT) and optionally a
// measured curve added as it is (key UNTC). The curves are read through the
// scan reader, so any scan format serves; a list written "TDS(names)" is
// first given the thermal-diffuse correction.
#pragma once

#include <string>
#include <vector>

namespace core {
struct Radiation;
}
namespace scan {
struct Reading;
}

namespace model {

// The background's set-up: the polynomial's nodes and denominators, the
// curves and the products kept for the points the set-up was made over.
// Made by unt1, freed by unt2 (and by the destructor); read by the
// evaluations from any thread while nobody sets it up. Not copyable.
struct Background {
  int ru = 0;           // polynomial coefficients after the set-up
  float* xi = nullptr;  // [ru] nodes in ln x, ascending
  float* ui = nullptr;  // [ru] Lagrange denominators
  int muntv = 0;        // scaled curve
  float* untvsin = nullptr;
  float* untvint = nullptr;
  float untvmin = 0.0f;  // subtracted from the scaled curve before scaling
  int muntc = 0;         // fixed curve
  float* untcsin = nullptr;
  float* untcint = nullptr;
  // The Lagrange products of the points the set-up was made over: point i's
  // sin(theta) at pointx[i] and its ru products (the numerators of the basis
  // values, in unt's order) from pointprods[ru i]. Kept when they take at
  // most a bounded number of floats.
  std::vector<float> pointx;
  std::vector<float> pointprods;
  // Counts every set-up and every freeing (see untsetups).
  unsigned setups = 0;

  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();
};

// Sets the model up over the data's sin(theta) values x[0..nx-1] (nx >= 1)
// with ru coefficients requested; scaled and fixed are curve lists
// ("a.raw,b.raw" or "TDS(a.raw)") or null. With a scaled curve the last
// coefficient becomes its scale. ru = 0 sets nothing up. Replaces any
// earlier set-up. The curves are read with the run's reading settings
// (its angle window and excluded ranges); without them, over the whole
// angle range. A curve's radiation keys and anode are read as a scan's are,
// into a radiation that is then dropped: a background curve never changes
// the run's radiation or polarisation. Main thread.
// More than kMostBackground coefficients end the run with message -117: the
// set-up and every value cost the square of the count, and a polynomial of
// such an order has no meaning in single precision anyway.
void unt1(Background& bg, int ru, const float* x, int nx, const char* scaled, const char* fixed,
          const scan::Reading* reading = nullptr);
constexpr int kMostBackground = 50;
// Background at sin(theta) = x for the coefficients p. Any thread.
float unt(const Background& bg, const float* p, double x);
// Derivatives with respect to the coefficients into d: one per polynomial
// node, then one for the scaled curve when there is one. p is not used.
void unta(const Background& bg, const float* p, float* d, double x);
// unt and unta at point i of those the set-up was made over, whose
// sin(theta) x is: the same bits, from the polynomial's products of the
// point worked out at the set-up (where they were kept, and x is still the
// point's), else as unt and unta.
float untpoint(const Background& bg, const float* p, int i, double x);
void untapoint(const Background& bg, const float* p, float* d, int i, double x);
// The nodes as sin(theta) into p (when p is given); returns the number of
// polynomial coefficients.
int untx0(const Background& bg, float* p);
// Frees the nodes and curves.
void unt2(Background& bg);
// The files of a curve list ("a.raw,b.raw" or "TDS(a.raw)"), each as the
// scan reader opens it.
std::vector<std::string> curvefiles(const char* list);
// Registers the files of the background curves UNT and UNTC, when the keys
// are given, as inputs of the run under their keys: no output of the run
// may be one of them.
void declarecurves();

// A number that changes at every set-up (unt1) and every freeing (unt2):
// values worked out under one number hold while it is the same.
unsigned untsetups(const Background& bg);

}  // namespace model
