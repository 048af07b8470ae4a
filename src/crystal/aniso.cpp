// Texture and anisotropy functions, the symmetrisation of their coefficients
// and the mean of the texture function over all directions.
#include "crystal/aniso.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/integral.hpp"
#include "core/message.hpp"
#include "core/velmora.hpp"
#include "crystal/goal.hpp"
#include "crystal/texturetab.hpp"
#include "model/lam.hpp"
#include "numeric/ddreieck.hpp"

namespace core {}
namespace numeric {}
namespace model {}
namespace crystal {
using namespace core;
using namespace numeric;
using namespace model;

namespace {

constexpr const char* kModule = "obj/tamrel";
constexpr double kPi = 3.14159265358979323846;

// Each operator takes 13 doubles in the phase's operator table, and its 3 x 3 rotation starts 3
// doubles in, so operator 2 has its rotation at offset 29.
const double* rotation(const PhaseRecord* ph, int r) {
  return ph->operators + 13 * static_cast<size_t>(r) + 3;
}

int operatorcount(const PhaseRecord* ph) { return ph->group->general->count; }

// The symmetric tensor entries of the fourth-order form (q^T M q with q = (x^2,
// y^2, z^2, xy, xz, yz) and M = L L^T from the packed factor L), one per
// monomial of degree 4.
void quartic(const double L[21], double e[15]) {
  // ddquad rewrites its argument in place, so it gets a copy; the caller's packed factor stays as
  // it was and M is afterwards read as the product.
  double M[21];
  std::memcpy(M, L, sizeof M);
  ddquad(M, 6);
  // Element (i, j), j <= i, of the packed lower triangle of 21 entries; m(4, 2), for example, is
  // at 4*5/2+2 = 12. Every use below has i >= j.
  auto m = [&](int i, int j) { return M[i * (i + 1) / 2 + j]; };
  // Each entry gathers the terms of q^T M q that give the same monomial. For example, x^2 y^2
  // comes from 2 q0 q1 M10 and q3^2 M33, hence 2 m(1, 0) + m(3, 3).
  const double coef[15] = {m(0, 0),
                           2 * m(3, 0),
                           2 * m(4, 0),
                           2 * m(1, 0) + m(3, 3),
                           2 * (m(5, 0) + m(4, 3)),
                           2 * m(2, 0) + m(4, 4),
                           2 * m(3, 1),
                           2 * (m(4, 1) + m(5, 3)),
                           2 * (m(3, 2) + m(5, 4)),
                           2 * m(4, 2),
                           m(1, 1),
                           2 * m(5, 1),
                           2 * m(2, 1) + m(5, 5),
                           2 * m(5, 2),
                           m(2, 2)};
  // The entries are divided by the multiplicities because fourthsum multiplies by them again,
  // which gives back the form itself.
  const double* zaehl4 = texturetables().zaehl4;
  for (int k = 0; k < 15; ++k) e[k] = coef[k] / zaehl4[k];
}

// The expansion of a texture order: sum over the monomials of coefficient x
// multiplicity x monomial at (h, k, l).
double spharsum(const MonomialTables& t, const double* s, double h, double k, double l) {
  double x = 0;
  for (int i = 0; i < t.count; ++i) x += s[i] * t.zaehl[i] * t.fak(i, h, k, l);
  return x;
}

double fourthsum(const double* zaehl4, const double* c, double h, double k, double l) {
  double x = 0;
  for (int i = 0; i < 15; ++i) x += zaehl4[i] * c[i] * fak4(i, h, k, l);
  return x;
}

// h^T t h for the six components t11, t22, t33, t12, t13, t23.
double quadratic(const double t[6], double h, double k, double l) {
  // The off-diagonal components count twice. For example, t = (1, 1, 1, 0, 0, 0) at (1, 2, 0)
  // gives 5.
  return h * (h * t[0] + 2 * k * t[3]) + k * (k * t[1] + 2 * l * t[5]) +
         l * (2 * h * t[4] + l * t[2]);
}

// Below and above the two thresholds the fixed bounds named in the header are returned instead of
// calling exp.
double clampexp(double x) {
  if (x < -29.85276181731228) return 1.0842021724855044e-13;
  if (x > 30.545908968069902) return 18446743523953.73;
  return std::exp(x);
}

// Texture kinds outside SPHAR2..SPHAR10 give order 0, which textursymmetrie takes as "nothing to
// do" and inner takes as an internal error.
int spharorder(int kind) {
  return kind >= TEXTURE_SPHAR2 && kind <= TEXTURE_SPHAR10 ? 2 * (kind - 1) : 0;
}

// Evaluates a formula text in the given lookup mode; the mode is restored and
// the failing records stay pending. False when it failed.
bool evaluate(int mode, const std::string& text, double& value) {
  // The lookup mode is saved and put back even when the evaluation fails, so the caller's mode
  // survives.
  const int saved = getrekart();
  setrekart(mode);
  const bool ok = dataerr_try([&] { value = Wert(text.c_str()); });
  setrekart(saved);
  return ok;
}

// head followed by the three argument texts and ")": call("B1(", args) is
// "B1(h,k,l)".
std::string call(const std::string& head, const char* const* args) {
  return head + args[0] + "," + args[1] + "," + args[2] + ")";
}

// ANISO of a fixed name in lookup mode 2, 0 when it fails.
double anisoorzero(const char* name, const char* const* args) {
  double v = 0;
  // For example, "ANISO(B1,h,k,l)" is evaluated in mode 2. On failure ClearErr drops the records
  // that evaluate leaves pending, so only the 0 remains.
  if (evaluate(2, call(std::string("ANISO(") + name + ",", args), v)) return v;
  ClearErr();
  return 0.0;
}

// No error is caught here: a failing argument text goes on to the caller.
void triple(const char* const* args, double& h, double& k, double& l) {
  h = Wert(args[0]);
  k = Wert(args[1]);
  l = Wert(args[2]);
}

// ---------------------------------------------------------------------------
// Mean over the directions

// What the integrands read: the Cholesky factor of the direct metric, the
// object or none, the phase, and the monomial tables of the phase's texture
// order and of degree four. The outer integrand gets it through the
// quadrature's pointer and hands it on to the inner one with its latitude.
struct MeanContext {
  double L[6];  // g11, g12, g22, g13, g23, g33 of G = L L^T
  const AnisotropyRecord* object;
  PhaseRecord* phase;
  // Set from the refinement's ifmaxgewicht; when true, every integrand value goes through
  // raisemax.
  bool trackmax;
  MonomialTables texture;
  const double* zaehl4;
};

// One circle of latitude phi of the inner integral.
struct Latitude {
  const MeanContext* mean;
  double phi;
};

// The largest value met, kept in the phase; the integrand runs on several
// workers at once.
void raisemax(const MeanContext& mean, double v) {
  // On a failed exchange compare_exchange_weak reloads old, so the loop retries only while v is
  // still larger. Relaxed order is enough because only the stored maximum matters.
  std::atomic_ref<double> max(mean.phase->gewichtmax);
  double old = max.load(std::memory_order_relaxed);
  while (v > old && !max.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
  }
}

// (h, k, l) = L u with G = L L^T of the direct metric. Since the reciprocal metric is G^-1, h^T
// G^-1 h = u^T u = 1, so every sampled triple has Q = 1. That is why the division by Q in
// anisovalue is left out here.
double inner(void* pointer, double theta) {
  const Latitude& at = *static_cast<const Latitude*>(pointer);
  const MeanContext& mean = *at.mean;
  const double phi = at.phi;
  const double u[3] = {std::cos(phi) * std::cos(theta), std::cos(phi) * std::sin(theta),
                       std::sin(phi)};
  const double* L = mean.L;
  const double h = L[0] * u[0];
  const double k = L[1] * u[0] + L[2] * u[1];
  const double l = L[3] * u[0] + L[4] * u[1] + L[5] * u[2];
  double v = 0;
  if (mean.object != nullptr) {
    const AnisotropyRecord* o = mean.object;
    switch (o->kind) {
      case ANISO_LINEAR: {
        const double q = quadratic(o->t, h, k, l);
        // A slightly negative q from rounding is taken as 0 before the square root.
        v = o->s * std::sqrt(q > 0 ? q : 0.0);
        break;
      }
      case ANISO_SQUARE:
        v = o->s * quadratic(o->t, h, k, l);
        break;
      case ANISO_FOURTH:
        v = o->s * fourthsum(mean.zaehl4, o->c, h, k, l);
        break;
      default:
        // ANISO_CONSTANT also ends here; gewicht rejects such objects before any worker starts.
        internal_error("GEWICHTAnisoIso", kModule, 6710);
    }
  } else {
    const int kind = mean.phase->texture;
    if (kind == TEXTURE_NONE) internal_error("innernone", kModule, 6755);
    const int order = spharorder(kind);
    if (order == 0) internal_error("innerdefault", kModule, 6757);
    v = clampexp(spharsum(mean.texture, spharview(mean.phase, order).s, h, k, l));
  }
  if (mean.trackmax) raisemax(mean, v);
  return v;
}

double ausser(void* pointer, double phi) {
  Latitude at{static_cast<const MeanContext*>(pointer), phi};
  // cos phi is the area element of the sphere. With phi in -pi/2..pi/2 and theta in 0..pi, the
  // integrated area is 2 pi, which gewicht divides by.
  return std::cos(phi) * integral7(inner, &at, 0.0, kPi, 1e-12);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tensors

void anisoinit(const Refinement& refinement, double p[6], bool flag, double d[9]) {
  double s[3];
  // With flag set p0..p2 are the scale factors themselves, else their squares, hence the square
  // root.
  for (int i = 0; i < 3; ++i) s[i] = flag ? p[i] : std::sqrt(p[i]);
  // For example, in case 0 with p = (4, 9, 1, 0.5, 0, 0) and flag unset, s = (2, 3, 1), d0 = 4, d1
  // = 2*3*0.5 = 3 and d4 = 1.25*9 = 11.25.
  switch (refinement.anisochange) {
    case 0:
      d[0] = s[0] * s[0];
      d[1] = s[0] * s[1] * p[3];
      d[2] = s[0] * s[2] * p[4];
      d[4] = (p[3] * p[3] + 1) * s[1] * s[1];
      d[5] = (p[3] * p[4] + p[5]) * s[1] * s[2];
      d[8] = (p[4] * p[4] + p[5] * p[5] + 1) * s[2] * s[2];
      break;
    case 1:
      p[3] *= s[1];
      p[4] *= s[2];
      p[5] *= s[2];
      return;
    default:
      d[0] = s[0] * s[0];
      d[1] = s[0] * p[3];
      d[2] = s[0] * p[4];
      d[4] = p[3] * p[3] + s[1] * s[1];
      d[5] = p[3] * p[4] + s[1] * p[5];
      d[8] = p[4] * p[4] + p[5] * p[5] + s[2] * s[2];
      break;
  }
  // Only the upper triangle was computed; it is mirrored to keep d symmetric.
  d[3] = d[1];
  d[6] = d[2];
  d[7] = d[5];
}

void tensorcomponents(const double t[9], double out[6]) {
  out[0] = t[0];
  out[1] = t[4];
  out[2] = t[8];
  out[3] = 0.5 * (t[1] + t[3]);
  out[4] = 0.5 * (t[2] + t[6]);
  out[5] = 0.5 * (t[5] + t[7]);
}

// First Rt = R t, then out = Rt R^T by taking row j of R as column j of R^T.
void transformtensor(const double R[9], const double t[9], double out[9]) {
  double Rt[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      Rt[3 * i + j] = R[3 * i] * t[j] + R[3 * i + 1] * t[3 + j] + R[3 * i + 2] * t[6 + j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[3 * i + j] =
          Rt[3 * i] * R[3 * j] + Rt[3 * i + 1] * R[3 * j + 1] + Rt[3 * i + 2] * R[3 * j + 2];
}

double hklQ(const PhaseRecord* ph, double h, double k, double l) {
  // The reciprocal metric stores g23 before g13, unlike quadratic's t13, t23 order, so this form
  // is written out on its own.
  const double* g = ph->rmetric;  // g11, g22, g33, g12, g23, g13
  return h * (h * g[0] + 2 * k * g[3]) + k * (k * g[1] + 2 * l * g[4]) +
         l * (2 * h * g[5] + l * g[2]);
}

// Dividing by Q (Q^2 for the fourth order) leaves only the direction: (2, 0, 0) multiplies q by 4
// and Q by 4, so it gives the value of (1, 0, 0).
double anisovalue(const AnisotropyRecord* o, double h, double k, double l, double Q) {
  switch (o->kind) {
    case ANISO_CONSTANT:
      return o->value;
    case ANISO_LINEAR: {
      const double q = quadratic(o->t, h, k, l);
      return o->s * std::sqrt((q > 0 ? q : 0.0) / Q);
    }
    case ANISO_SQUARE:
      return o->s * quadratic(o->t, h, k, l) / Q;
    default:
      return o->s * fourthsum(texturetables().zaehl4, o->c, h, k, l) / (Q * Q);
  }
}

// Qn = Q^(order/2); order 4, for example, divides the expansion by Q^2.
double spharvalue(const PhaseRecord* ph, double h, double k, double l, double Q) {
  const int order = spharorder(ph->texture);
  const SpharView v = spharview(const_cast<PhaseRecord*>(ph), order);
  double Qn = 1;
  for (int i = 0; i < order / 2; ++i) Qn *= Q;
  return clampexp(spharsum(monomialtables(order), v.s, h, k, l) / Qn);
}

// ---------------------------------------------------------------------------
// Symmetrisation

void anisosymmetrie(Refinement& refinement, PhaseRecord* ph) {
  const int nops = operatorcount(ph);
  // The square roots of the reciprocal metric's diagonal are the reciprocal axis lengths. Their
  // products scale each penalty value by its component.
  const double ra = std::sqrt(ph->rmetric[0]), rb = std::sqrt(ph->rmetric[1]),
               rc = std::sqrt(ph->rmetric[2]);
  const double scale[6] = {ra * ra, rb * rb, rc * rc, ra * rb, ra * rc, rb * rc};
  for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next) {
    if (o->kind == ANISO_LINEAR || o->kind == ANISO_SQUARE) {
      // Penalty rows are registered only during set-up and only when there is more than one
      // operator to deviate from.
      if (ph->anisosetup && nops > 1)
        for (int i = 0; i < 6; ++i) strafinit(refinement, &o->penalty[i], 0);
      double d[9] = {};
      anisoinit(refinement, o->param, o->kind == ANISO_LINEAR, d);
      double sum[9] = {0}, image[9];
      for (int r = 0; r < nops; ++r) {
        transformtensor(rotation(ph, r), d, image);
        if (r == 0) tensorcomponents(image, o->first);
        for (int i = 0; i < 9; ++i) sum[i] += image[i];
      }
      // Averaging over all operators gives equal values to equivalent reflections. With a single
      // operator the mean equals the first image, so no penalty is written.
      for (int i = 0; i < 9; ++i) sum[i] /= nops;
      tensorcomponents(sum, o->t);
      if (nops > 1)
        for (int i = 0; i < 6; ++i) o->penalty[i] = (o->first[i] - o->t[i]) / scale[i];
    } else if (o->kind == ANISO_FOURTH) {
      if (ph->anisosetup && nops > 1)
        for (int i = 0; i < 15; ++i) strafinit(refinement, &o->penalty[i], 0);
      double e[15], P[15 * 15], I[15 * 15];
      quartic(o->param, e);
      texturprojektor(4, ph->operators, nops, P, I);
      for (int k = 0; k < 15; ++k) {
        double first = 0, meanvalue = 0;
        for (int j = 0; j < 15; ++j) {
          first += e[j] * I[15 * j + k];
          meanvalue += e[j] * P[15 * j + k];
        }
        o->first[k] = first;
        o->c[k] = meanvalue;
      }
      if (nops > 1)
        for (int k = 0; k < 15; ++k) o->penalty[k] = (o->first[k] - o->c[k]) / fak4(k, ra, rb, rc);
    }
  }
}

void textursymmetrie(Refinement& refinement, PhaseRecord* ph) {
  const int order = spharorder(ph->texture);
  if (order == 0) return;
  const SpharView v = spharview(ph, order);
  const MonomialTables t = monomialtables(order);
  const int N = v.N;
  const int nops = operatorcount(ph);
  // The projector and identity are built only during set-up and are reused by later calls. Penalty
  // rows are registered here with flag 1, unlike the 0 the anisotropy objects use.
  if (ph->texturesetup) {
    message<49>(ph->number, texturname[ph->texture]);
    if (nops > 1)
      for (int k = 0; k < N; ++k) strafinit(refinement, &v.q[k], 1);
    texturprojektor(order, ph->operators, nops, v.proj, v.ident);
    message<50>();
  }
  // The symmetrised coefficients are the raw coefficients c times the projector, recomputed on
  // every call.
  for (int k = 0; k < N; ++k) {
    double s = 0;
    for (int j = 0; j < N; ++j) s += v.c[j] * v.proj[N * j + k];
    v.s[k] = s;
  }
  // Penalty values are written only while linstrafinit is set. They are the first-image
  // coefficients minus the symmetrised ones, scaled by the monomial of the reciprocal lengths.
  if (refinement.linstrafinit && nops > 1) {
    const double ra = std::sqrt(ph->rmetric[0]), rb = std::sqrt(ph->rmetric[1]),
                 rc = std::sqrt(ph->rmetric[2]);
    for (int k = 0; k < N; ++k) {
      double first = 0;
      for (int j = 0; j < N; ++j) first += v.c[j] * v.ident[N * j + k];
      v.q[k] = (first - v.s[k]) / t.fak(k, ra, rb, rc);
    }
  }
}

// ---------------------------------------------------------------------------
// Formula functions

double sk(void* context, const char* /*name*/, const char* const* args, int /*nargs*/) {
  const PhaseRecord* ph = static_cast<const FormulaContext*>(context)->phase;
  double h, k, l;
  triple(args, h, k, l);
  const double v = std::sqrt(hklQ(ph, h, k, l));
  // sqrt(Q) is 1/d; the 0.1 factor applies only to phases in angstrom.
  return ph->unit == UNIT_ANGSTROEM ? 0.1 * v : v;
}

double aniso(void* context, const char* /*name*/, const char* const* args, int /*nargs*/) {
  const FormulaContext& formulas = *static_cast<const FormulaContext*>(context);
  const PhaseRecord* ph = formulas.phase;
  double h, k, l;
  // args[0] is the name, and the indices follow it.
  triple(args + 1, h, k, l);
  const double Q = hklQ(ph, h, k, l);
  const AnisotropyRecord* found = nullptr;
  for (const AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
    if (o->name != nullptr && std::strcmp(o->name, args[0]) == 0) found = o;
  if (found != nullptr) return anisovalue(found, h, k, l, Q);

  // A variable: evaluated with the direction's values in a scope of its own.
  const double s = std::sqrt(Q);
  // A fresh data list in mode 2 holds sk, zweiTheta, h, k and l only while the variable is read.
  // It is deleted and the caller's mode is restored afterwards.
  const int mode = getrekart();
  newDATAlist();
  setrekart(2);
  SetVar("sk", ph->unit == UNIT_ANGSTROEM ? 0.1 * s : s);
  const model::Wavelengths& lines = *formulas.refinement->lines;
  // asin needs 0.5 s / l0 < 1, hence the test. For example, s = l0 gives asin(0.5) = pi/6, which
  // is 60 degrees.
  if (2 * lines.l0 > s) SetVar("zweiTheta", std::asin(0.5 * s / lines.l0) * 360 / kPi);
  SetVar("h", h);
  SetVar("k", k);
  SetVar("l", l);
  const double v = GetVar(args[0]);
  DelAll();
  freeDATAlist();
  setrekart(mode);
  return v;
}

double hklgewicht(void* context, const char* /*name*/, const char* const* args, int /*nargs*/) {
  const PhaseRecord* ph = static_cast<const FormulaContext*>(context)->phase;
  switch (ph->texture) {
    case TEXTURE_NONE: {
      double v = 0;
      // Unlike B1, k2 and TDS, a failing GEWICHT is not turned into 0 but raised as a data error.
      if (!evaluate(2, call("ANISO(GEWICHT,", args), v)) dataerr_jmp();
      return v;
    }
    case TEXTURE_SPHAR0:
      return ph->GEWICHT;
    default: {
      double h, k, l;
      triple(args, h, k, l);
      return spharvalue(ph, h, k, l, hklQ(ph, h, k, l));
    }
  }
}

double globaltds(void* /*context*/, const char* /*name*/, const char* const* args, int /*nargs*/) {
  return anisoorzero("TDS", args);
}
double b1(void* /*context*/, const char* /*name*/, const char* const* args, int /*nargs*/) {
  return anisoorzero("B1", args);
}
double k2(void* /*context*/, const char* /*name*/, const char* const* args, int /*nargs*/) {
  return anisoorzero("k2", args);
}

double tds(void* context, const char* /*name*/, const char* const* args, int /*nargs*/) {
  const FormulaContext& formulas = *static_cast<const FormulaContext*>(context);
  const PhaseRecord* ph = formulas.phase;
  const AtomRecord* pa = formulas.refinement->pa;
  switch (pa->tdskind) {
    case TDS_ANISO: {
      double h, k, l;
      triple(args, h, k, l);
      const double* b = pa->sites[0].b;
      // This is 4 h^T b h / Q from the current atom's first site; for angstrom phases it is
      // multiplied by 100.
      const double B = 4 * quadratic(b, h, k, l) / hklQ(ph, h, k, l);
      return ph->unit == UNIT_ANGSTROEM ? 100 * B : B;
    }
    case TDS_ONCE:
    case TDS_PERREFLECTION: {
      const int mode = getrekart();
      setrekart(1);
      const double v = GetVar("TDS");
      setrekart(mode);
      return v;
    }
    default:
      internal_error("TDSART", kModule, 4220);
  }
}

double graindiameter(void* context, const char* /*name*/, const char* const* args, int /*nargs*/) {
  const PhaseRecord* ph = static_cast<const FormulaContext*>(context)->phase;
  char pi[32];
  // pi is written into the formula text with 15 decimals, since the formula is evaluated as text.
  std::snprintf(pi, sizeof pi, "%17.15f", kPi);
  const std::string b1call = call("B1(", args);
  double v = 0;
  // With four or more peak parameters the k1 formula is tried first. If it fails, or with exactly
  // three parameters, 4/(3 pi B1) is used; fewer than three is a data error.
  if (ph->RP >= 4 &&
      evaluate(2, std::string("4*(1+2*sqrt(k1))/(3*") + pi + "*" + b1call + "*sqr(1+sqrt(k1)))", v))
    return v;
  if (ph->RP < 3) dataerr_jmp();
  if (!evaluate(2, std::string("4/(3*") + pi + "*" + b1call + ")", v)) dataerr_jmp();
  return v;
}

double gewicht(const Refinement& refinement, AnisotropyRecord* object) {
  PhaseRecord* ph = refinement.phasei;
  const double* g = ph->metric;  // a^2, b^2, c^2, ab cos gamma, ac cos beta, bc cos alpha
  // The metric's a^2, b^2, c^2, ab cos gamma, ac cos beta, bc cos alpha order is repacked as the
  // lower triangle g11, g12, g22, g13, g23, g33 that dmfsp factorises in place.
  double L[6] = {g[0], g[3], g[1], g[4], g[5], g[2]};
  int status = 0;
  dmfsp(L, 3, &status, 2.220446049250313e-15);
  if (status != 0) internal_error("dmfspgewicht", kModule, 6791);
  if (object == nullptr && ph->texture < TEXTURE_SPHAR2)
    internal_error("gewichtdefault", kModule, 6811);
  // The integrands test these too, but on the workers; a broken call is
  // reported here, on the calling thread, before any worker starts.
  if (object != nullptr && (object->kind < ANISO_LINEAR || object->kind > ANISO_FOURTH))
    internal_error("GEWICHTAnisoIso", kModule, 6710);
  if (object == nullptr && ph->texture > TEXTURE_SPHAR10)
    internal_error("innerdefault", kModule, 6757);
  MeanContext mean;
  std::memcpy(mean.L, L, sizeof L);
  mean.object = object;
  mean.phase = ph;
  mean.trackmax = refinement.ifmaxgewicht != 0;
  // For an anisotropy object these tables go unread; only the texture branch of inner uses them.
  mean.texture = monomialtables(spharorder(ph->texture));
  mean.zaehl4 = texturetables().zaehl4;
  // The integral over the half sphere (area 2 pi) divided by 2 pi gives the mean value over the
  // directions.
  return parallelintegral7(ausser, &mean, -kPi / 2, kPi / 2, 3e-11) / (2 * kPi);
}

}  // namespace crystal
