// The list file of a data set: head with the figures of merit, global goals
// and parameters, then every phase with its parameters, texture, anisotropy
// objects and atoms.
#include "tamrel_listfile.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/data.hpp"
#include "core/frame.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "crystal/aniso.hpp"
#include "model/gerneu.hpp"
#include "model/modell.hpp"
#include "numeric/ddreieck.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_final.hpp"

namespace tamrel {

using namespace core;
using namespace numeric;
using namespace scan;
using namespace model;
using namespace crystal;

// Writes the list file of a data set. writelist maps the address of each refined value to its
// position in qminparam, and hands that map with plantargets and the final model to writebody as
// one ListBody. writebody writes the head and the figures of merit, then the global parameters and
// goals, then each phase with its parameters, texture, anisotropy objects and atoms. writeparam
// and writegoal use the map to find a value's mark and sigma, format it with numbertext, and store
// the state and decimals they used back in the record.
int sixdigits(double v) {
  if (v == 0.0 || !std::isfinite(v)) return 0;
  // Puts the sixth significant digit last. For example, v = 123.4 gives floor(log10) = 2, so d = 3
  // and the text is 123.400. v = 1.5e6 gives d = -1, which is raised to 0.
  const int d = 5 - static_cast<int>(std::floor(std::log10(std::fabs(v))));
  return d < 0 ? 0 : d;
}

std::string numbertext(const char* name, double value, int state, bool witherrors, double sigma,
                       bool failed, int32_t* decimals) {
  char buf[512];
  std::string text = name != nullptr ? name : "";
  int d = -1;
  // A failed goal is written as ERROR even without errors. UNDEF and value+-sigma are used only
  // when witherrors holds.
  if (failed) {
    text += "=ERROR\n";
  } else if (witherrors && state == MARK_INSENSITIVE) {
    text += "=UNDEF\n";
  } else if (witherrors && state == MARK_FREE && sigma > 0.0 && std::isfinite(sigma)) {
    // Two significant digits of the error. For example, sigma = 0.0234 gives floor(log10) = -2, so
    // d = 3 and the text is =1.234+-0.023. sigma = 25 gives d = 0 after the clamp.
    d = 1 - static_cast<int>(std::floor(std::log10(sigma)));
    if (d < 0) d = 0;
    std::snprintf(buf, sizeof buf, "=%.*f+-%.*f\n", d, value, d, sigma);
    text += buf;
  } else {
    d = sixdigits(value);
    std::snprintf(buf, sizeof buf, "=%.*f\n", d, value);
    text += buf;
  }
  // d is still -1 here for the ERROR and UNDEF texts.
  if (decimals != nullptr) *decimals = d;
  return text;
}

namespace {

constexpr double kPi = 3.141592653589793;

// What the writers of the list body share: which refined parameter
// (position in qminparam) stands for a double, and the plan's targets that
// the goals add to.
struct ListBody {
  // Filled by writelist before any writer runs. A value that is not in the map is not refined.
  std::unordered_map<const double*, int> refined;
  PlanTargets& plantargets;
  const FinalModel& finalmodel;
};

// -1 when the value is not refined. Callers then use state MARK_ATBOUND and sigma 0, so the value
// is written with six significant digits.
int position(const ListBody& body, const double* value) {
  auto it = body.refined.find(value);
  return it == body.refined.end() ? -1 : it->second;
}

// Errors are listed only when the final model has residuals (n > 0) and a covariance.
bool witherrors(const FinalModel& finalmodel) { return finalmodel.n > 0 && finalmodel.covariance; }

// One parameter record by the number rule; its error state and decimals are
// kept in the record.
void writeparam(FILE* f, ListBody& body, ParamRecord& rec) {
  const FinalModel& finalmodel = body.finalmodel;
  const int k = position(body, &rec.value);
  int state = MARK_ATBOUND;
  double sigma = 0.0;
  if (k >= 0) {
    // A final model without marks treats every refined parameter as at its bound, so no error is
    // written.
    state = finalmodel.marks.empty() ? int{MARK_ATBOUND} : finalmodel.marks[static_cast<size_t>(k)];
    sigma = finalmodel.sigma(k);
  }
  rec.errorstate = state;
  std::fputs(
      numbertext(rec.name, rec.value, state, witherrors(finalmodel), sigma, false, &rec.decimals)
          .c_str(),
      f);
}

// One goal: its value, and the error of its derivative row through the
// covariance; its state is the largest of the parameters it depends on.
void writegoal(crystal::Refinement& refinement, FILE* f, ListBody& body, ParamRecord& rec) {
  const FinalModel& finalmodel = body.finalmodel;
  // goalwert holds the evaluated goals when it exists. Otherwise the record's own value is listed.
  const double value =
      refinement.goalwert != nullptr ? refinement.goalwert[rec.goalindex] : rec.value;
  const double* row = refinement.a != nullptr ? refinement.a[rec.goalindex] : nullptr;
  int state = MARK_ATBOUND;
  double sigma = 0.0;
  if (row != nullptr && !finalmodel.marks.empty()) {
    // The state rises above MARK_ATBOUND only through the mark of a refined parameter whose entry
    // in the derivative row is nonzero. A goal that depends on no parameter keeps MARK_ATBOUND.
    for (int k = 0; k < refinement.rqmin; ++k)
      if (row[k] != 0.0 && finalmodel.marks[static_cast<size_t>(k)] > state)
        state = finalmodel.marks[static_cast<size_t>(k)];
    if (finalmodel.covariance) {
      const double q = datma(row, finalmodel.C.data(), refinement.rqmin);
      // The square root of datma's result, scaled by finalmodel.g. A result that is not positive
      // gives sigma 0.
      sigma = q > 0.0 ? std::sqrt(q) * finalmodel.g : 0.0;
    }
    // Only goals with a second formula become plan targets. rows and goals grow together, so equal
    // indices belong to the same goal. Nothing is collected when the final model has no marks.
    if (rec.second != nullptr) {
      body.plantargets.rows.emplace_back(row, row + refinement.rqmin);
      body.plantargets.goals.push_back(&rec);
    }
  }
  rec.errorstate = state;
  // The error as listed: the refined structure file gives an atom goal its
  // value only when the list shows that value with an error.
  const bool listed = witherrors(finalmodel) && state == MARK_FREE && sigma > 0.0 &&
                      std::isfinite(sigma) && rec.failed == 0;
  rec.errorestimate = listed ? sigma : 0.0;
  const char* name = rec.name != nullptr ? rec.name : rec.goal;
  std::fputs(
      numbertext(name, value, state, witherrors(finalmodel), sigma, rec.failed != 0, &rec.decimals)
          .c_str(),
      f);
}

// The items of a parameter array that the list shows: parameters with a
// name and goals.
void writeparams(crystal::Refinement& refinement, FILE* f, ListBody& body, ParamRecord* params,
                 int count) {
  for (int i = 0; i < count; ++i) {
    ParamRecord& rec = params[i];
    // A goal whose goaldef is set is not listed. A plain parameter is listed only when it has a
    // name and its skip is 0.
    if (rec.goal != nullptr && !rec.goaldef)
      writegoal(refinement, f, body, rec);
    else if (rec.name != nullptr && rec.skip == 0)
      writeparam(f, body, rec);
  }
}

// The names of the scans of the data set, each after a blank.
std::string scannames(int dataset) {
  std::string names;
  char buf[kNameLen + 1];
  // For dataset > 0 there is a single name, STANDALONEVAL[dataset], and it is empty when that
  // lookup fails. Otherwise VAL[1], VAL[2] and so on are read until a lookup fails.
  if (dataset > 0) {
    if (dataerr_try([&] { GetIndexStrVar("STANDALONEVAL", 1, &dataset, kNameLen, buf); }))
      names = std::string(" ") + buf;
    return names;
  }
  for (int k = 1; dataerr_try([&] { GetIndexStrVar("VAL", 1, &k, kNameLen, buf); }); ++k)
    names += std::string(" ") + buf;
  return names;
}

// 0 when the denominator is not positive, so an empty sum lists as 0 per cent instead of dividing
// by zero.
double ratio(double x, double y) { return y > 0.0 ? x / y : 0.0; }

void figuresofmerit(crystal::Refinement& refinement, model::Pattern& pattern, FILE* f,
                    const FinalModel& fm) {
  const double Rp = 100.0 * ratio(fm.sumdiff, fm.sumI);
  const double R = 100.0 * std::sqrt(ratio(fm.sumdiff2, fm.sumI2));
  // For example, sumr2 = 4 and sumwI2 = 400 give sqrt(0.01) = 0.1, so Rwp = 10%.
  const double Rwp = 100.0 * std::sqrt(ratio(fm.sumr2, fm.sumwI2));
  // The Rwp that counting statistics alone would give: the expected sum of
  // squares of the rows over that of the measured values. In the derivative
  // mode the rows are correlated: their expected sum of squares is worked
  // out from the counts (FinalModel::expected).
  const double expected =
      fm.correlated ? fm.expected : static_cast<double>(pattern.m - refinement.rqmin);
  // Rexp is written only when the expected sum is positive. Outside the derivative mode that sum
  // is m - rqmin: 1000 points and 20 refined parameters give 980.
  const bool rexp = fm.correlated ? expected > 0.0 : pattern.m > refinement.rqmin;
  const double Rexp = rexp ? 100.0 * std::sqrt(ratio(expected, fm.sumwI2)) : 0.0;
  // The DDM mode lists no Rpb, and returns below before the Durbin-Watson d and rho.
  if (pattern.ddm.ddmrange != nullptr) {
    std::fprintf(f, "Rp=%.2f%c  R=%.2f%c  Rwp=%.2f%c", Rp, '%', R, '%', Rwp, '%');
  } else {
    const double Rpb = 100.0 * ratio(fm.sumdiff, fm.sumIb);
    std::fprintf(f, "Rp=%.2f%c  Rpb=%.2f%c  R=%.2f%c  Rwp=%.2f%c", Rp, '%', Rpb, '%', R, '%', Rwp,
                 '%');
  }
  if (rexp) std::fprintf(f, " Rexp=%.2f%c", Rexp, '%');
  std::fputc('\n', f);
  if (pattern.ddm.ddmrange != nullptr) return;
  // The mean of durbinwatson over the m - 1 steps divided by the mean of sumr2 over the m points.
  // It needs at least two points.
  if (pattern.m > 1)
    std::fprintf(f, "Durbin-Watson d=%.2f\n",
                 ratio(fm.durbinwatson / (pattern.m - 1), fm.sumr2 / pattern.m));
  if (fm.hasrho) printrho(f, fm.rho);
}

void writetexture(crystal::Refinement& refinement, FILE* f, ListBody& body, PhaseRecord* ph) {
  const FinalModel& finalmodel = body.finalmodel;
  // For textures from TEXTURE_SPHAR2 up, GEWICHT is recomputed by gewicht with ifmaxgewicht set
  // and gewichtmax cleared first. The flag is reset at once so later calls run as usual.
  // texturedivisor of the peak file reads the stored value.
  if (ph->texture >= TEXTURE_SPHAR2) {
    refinement.ifmaxgewicht = 1;
    ph->gewichtmax = 0.0;
    ph->GEWICHT = gewicht(refinement, nullptr);
    refinement.ifmaxgewicht = 0;
    std::fprintf(f, "GEWICHT=%s, MeanValue(GEWICHT)=%.*f\n", texturname[ph->texture],
                 sixdigits(ph->GEWICHT), ph->GEWICHT);
  } else if (ph->texture == TEXTURE_SPHAR0) {
    const int k = position(body, &ph->GEWICHT);
    const int state = k >= 0 && !finalmodel.marks.empty() ? finalmodel.marks[static_cast<size_t>(k)]
                                                          : int{MARK_ATBOUND};
    std::fputs(numbertext("GEWICHT", ph->GEWICHT, state, witherrors(finalmodel),
                          k >= 0 ? finalmodel.sigma(k) : 0.0)
                   .c_str(),
               f);
  }
}

void writeaniso(crystal::Refinement& refinement, FILE* f, ListBody& body, PhaseRecord* ph) {
  const FinalModel& finalmodel = body.finalmodel;
  // The list runs from the newest object to the oldest: write in declaration order.
  std::vector<AnisotropyRecord*> objects;
  // Inserting each object at the front reverses the list.
  for (AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
    objects.insert(objects.begin(), o);
  const double V = std::sqrt(ph->volume2);
  for (AnisotropyRecord* o : objects) {
    const char* name = o->name != nullptr ? o->name : "";
    switch (o->kind) {
      case ANISO_CONSTANT: {
        const int k = position(body, &o->value);
        // Only a constant object whose parameter the fit does not depend on is listed as UNDEF.
        // Otherwise its value is written with six significant digits.
        if (witherrors(finalmodel) && k >= 0 &&
            finalmodel.marks[static_cast<size_t>(k)] == MARK_INSENSITIVE)
          std::fprintf(f, "%s=UNDEF\n", name);
        else
          std::fprintf(f, "%s=ISOTROPIC=%.*f\n", name, sixdigits(o->value), o->value);
        break;
      }
      case ANISO_LINEAR:
      case ANISO_SQUARE: {
        // The mean is stored in the object; texturedivisor of the peak file reads it for an object
        // named GEWICHT.
        o->mean = gewicht(refinement, o);
        std::fprintf(f, "%s=ANISO%s, MeanValue(%s)=%.*f,", name,
                     o->kind == ANISO_LINEAR ? "LIN" : "SQR", name, sixdigits(o->mean), o->mean);
        // The product of the three parameters and s cubed, times the cell volume V for ANISOLIN or
        // V squared for ANISOSQR. Its cube root is listed.
        double x = o->param[0] * o->param[1] * o->param[2] * o->s * o->s * o->s *
                   (o->kind == ANISO_SQUARE ? V * V : V);
        if (x == 0.0) {
          std::fprintf(f, " sqrt3(det(%s))=0\n", name);
        } else {
          // log10|x| / 3 stands for log10 of the cube root, giving six significant digits of it.
          // For example, x = 8e-6 gives -5.10 / 3 = -1.70, so floor is -2 and d = 7, and 0.0200000
          // is written.
          int d = 5 - static_cast<int>(std::floor(std::log10(std::fabs(x)) / 3));
          if (d < 0) d = 0;
          std::fprintf(f, " sqrt3(det(%s))=%.*f\n", name, d, std::cbrt(x));
        }
        break;
      }
      case ANISO_FOURTH:
        o->mean = gewicht(refinement, o);
        std::fprintf(f, "%s=ANISO4, MeanValue(%s)=%.*f\n", name, name, sixdigits(o->mean), o->mean);
        break;
      default:
        break;
    }
  }
}

// The element text of an atom: E=(name(occupancy),...), or
// E(text,...)=(name(occupancy),...) with the atom's texts of the structure-
// factor sets (of the reflection sets without FMult), an empty one where a
// set has none.
std::string elementtext(const PhaseRecord* ph, const AtomRecord* at) {
  std::string text = "E=(";
  if (at->weightformulas != nullptr) {
    text = "E(";
    // FMult sets when FMult is positive, else RefMult. A set without a formula leaves an empty
    // slot between the commas, as in E(a,,b)=(...).
    const int sets = ph->FMult > 0 ? ph->FMult : ph->RefMult;
    for (int j = 0; j < sets; ++j) {
      if (j > 0) text += ",";
      if (at->weightformulas[j] != nullptr) text += at->weightformulas[j];
    }
    text += ")=(";
  }
  char buf[64];
  for (int e = 0; e < at->nelements; ++e) {
    std::snprintf(buf, sizeof buf, "%s%s(%.4f)", e > 0 ? "," : "", at->elements[e].name,
                  at->elements[e].occupancy);
    text += buf;
  }
  return text + ")";
}

void writetemperature(crystal::Refinement& refinement, FILE* f, const PhaseRecord* ph,
                      AtomRecord* at) {
  const bool angstroem = ph->unit == UNIT_ANGSTROEM;
  if (at->tdskind == TDS_ISO) {
    int d = sixdigits(at->B);
    double v = at->B;
    // With UNIT_ANGSTROEM, B is shown times 100. Two fewer decimals keep the same significant
    // digits, so d = 4 becomes 2.
    if (angstroem) {
      v *= 100.0;
      d = d >= 2 ? d - 2 : 0;
    }
    std::fprintf(f, "TDS=ISOTROPIC=%.*f\n\n", d, v);
    return;
  }
  if (at->tdskind != TDS_ANISO) return;
  message_to<231>(f, angstroem ? "Angstroem" : "nm");
  double p[6];
  std::memcpy(p, at->anisoparam, sizeof p);
  double d[9] = {};
  // anisoinit fills d from a copy of the six parameters. d is read back row by row as the 3×3
  // beta.
  anisoinit(refinement, p, false, d);
  double beta[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) beta[i][j] = d[3 * i + j];
  const double astar[3] = {std::sqrt(ph->rmetric[0]), std::sqrt(ph->rmetric[1]),
                           std::sqrt(ph->rmetric[2])};
  // U[i][j] = beta[i][j] / (2π² a*_i a*_j), with a*_i the square root of the diagonal of rmetric.
  // In Angstroem units the divisor is 100 times smaller, so U is 100 times larger.
  const double divisor = angstroem ? 2 * kPi * kPi / 100 : 2 * kPi * kPi;
  double U[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) U[i][j] = beta[i][j] / (divisor * astar[i] * astar[j]);
  const int w0 = angstroem ? 7 : 9, w1 = angstroem ? 8 : 10, pr = angstroem ? 5 : 7;
  // Each output line holds a row of beta and then a row of U, so the two bracketed matrices stand
  // side by side.
  const char* lead[3] = {" beta[i,j]=(%7.5f,%8.5f,%8.5f U[i,j]=(",
                         "           %8.5f,%8.5f,%8.5f        ",
                         "           %8.5f,%8.5f,%8.5f)       "};
  for (int i = 0; i < 3; ++i) {
    std::fprintf(f, lead[i], beta[i][0], beta[i][1], beta[i][2]);
    std::fprintf(f, "%*.*f,%*.*f,%*.*f%s\n", w0, pr, U[i][0], w1, pr, U[i][1], w1, pr, U[i][2],
                 i == 2 ? ")" : "");
  }
  std::fputc('\n', f);
}

void writeatoms(crystal::Refinement& refinement, FILE* f, ListBody& body, PhaseRecord* ph) {
  message_to<230>(f, ph->name != nullptr ? ph->name : "");
  for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next) {
    // refinement.pa points at the atom being listed while its lines are written.
    refinement.pa = at;
    if (!dataerr_try([&] {
          // The Wyckoff multiplicity times the number of centring translations. 0 when the atom
          // has no Wyckoff record.
          const int count = at->wyckoff != nullptr ? at->wyckoff->count * ph->ncentring : 0;
          const char* label = at->wyckoff != nullptr ? at->wyckoff->name : at->wyckoffname;
          double x = 0, yy = 0, z = 0;
          // The first position of the first site. All coordinates are 0 without sites.
          if (at->sites != nullptr) {
            x = at->sites[0].x[0];
            yy = at->sites[0].y[0];
            z = at->sites[0].z[0];
          }
          std::fprintf(f, "%3d %s   %7.4f %7.4f %7.4f     %s\n", count, label, x, yy, z,
                       elementtext(ph, at).c_str());
          writeparams(refinement, f, body, at->params, at->nparams);
          writetemperature(refinement, f, ph, at);
        })) {
      // A data error while writing an atom reports its number, and passon hands the failure on.
      message<261>(at->number);
      passon();
    }
  }
}

void writephase(crystal::Refinement& refinement, model::Pattern& pattern, FILE* f, ListBody& body,
                PhaseRecord* ph) {
  // refinement.phasei names the phase being listed, for the writers called below.
  refinement.phasei = ph;
  message_to<229>(f, ph->name != nullptr ? ph->name : "");
  std::fprintf(f, "SpacegroupNo=%s\n", ph->selector[SEL_SPACEGROUPNO]);
  std::fprintf(f, "HermannMauguin=%s\n", ph->selector[SEL_HERMANNMAUGUIN]);
  std::fprintf(f, "XrayDensity=%.3f\n", ph->density);
  // Per-set densities are written only when the phase has several sets, and only the positive
  // ones.
  if (ph->FMult != 0 || ph->RefMult > 1) {
    const int sets = ph->FMult != 0 ? ph->FMult : ph->RefMult;
    for (int s = 0; ph->densities != nullptr && s < sets; ++s)
      if (ph->densities[s] > 0.0)
        std::fprintf(f, "XrayDensity[%d]=%.3f\n", s + 1, ph->densities[s]);
  }
  // Rphase is written only outside the DDM mode and with measured points.
  if (pattern.ddm.ddmrange == nullptr && pattern.m > 0)
    std::fprintf(f, "Rphase=%.2f%c\n", 100.0 * ph->rvalue, '%');
  if (ph->theory > 0.0) std::fprintf(f, "Echem=%e\n", ph->energy);
  std::fprintf(f, "UNIT=%s\n", ph->unit == UNIT_ANGSTROEM ? "ANGSTROEM" : "NM");
  writeparams(refinement, f, body, ph->params, ph->nparams);
  writetexture(refinement, f, body, ph);
  writeaniso(refinement, f, body, ph);
  writeatoms(refinement, f, body, ph);
}

bool writebody(crystal::Refinement& refinement, model::Pattern& pattern, model::Profile& profile,
               const RunState& rs, FILE* f, ListBody& body, const Outputs& outputs, int dataset) {
  const FinalModel& finalmodel = body.finalmodel;
  // In the DDM mode the pattern counts as m / 2 + 4 points. The peak file uses the same count.
  const int points = pattern.ddm.ddmrange != nullptr ? pattern.m / 2 + 4 : pattern.m;
  message_to<227>(f, pattern.ddm.ddmrange != nullptr ? "DDM" : "Rietveld",
                  scannames(dataset).c_str(), VERSION, points, finalmodel.peakzahl,
                  refinement.rqmin);
  if (rs.tubetails.tubetails > 0.0f)
    message_to<20>(f, '%', 100.0 * static_cast<double>(rs.tubetails.tubetails));
  if (profile.iftubetails) message_to<30>(f);
  // A single data set lists the start and end times and the iteration count. With several data
  // sets, fitnote writes the note of this set's fit instead.
  if (dataset == 0)
    std::fprintf(f, "Start: %s; End: %s\n%d iteration steps\n\n", rs.starttime, finalmodel.endtime,
                 rs.iterations);
  else
    fitnote(refinement, f, outputs, dataset);
  if (pattern.m > 0) figuresofmerit(refinement, pattern, f, finalmodel);
  if (refinement.globalgoals + refinement.globalparams > 0) {
    message_to<228>(f);
    writeparams(refinement, f, body, refinement.paramglobal,
                refinement.globalgoals + refinement.globalparams);
  }
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
    if (!dataerr_try([&] { writephase(refinement, pattern, f, body, ph); })) {
      // A data error in a phase reports the phase and names its file before passon hands the
      // failure on.
      message<260>(ph->number);
      namephasefile(refinement, ph->number);
      passon();
    }
  return true;
}

}  // namespace

void writelist(crystal::Refinement& refinement, model::Pattern& pattern, model::Profile& profile,
               const RunState& rs, Outputs& outputs, PlanTargets& plantargets,
               const FinalModel& finalmodel, int dataset) {
  ListBody body{{}, plantargets, finalmodel};
  // The map must be complete before the body is written, since every writer looks its values up in
  // it.
  for (int k = 0; k < refinement.rqmin; ++k) body.refined.emplace(refinement.qminparam[k].value, k);
  // Cleared so that plantargets holds only the goals of this list, in the order they are written.
  plantargets.rows.clear();
  plantargets.goals.clear();
  char name[kNameLen + 1];
  const bool named = dataerr_try([&] {
    if (dataset == 0)
      GetStrVar("LIST", kNameLen, name);
    else
      GetIndexStrVar("LIST", 1, &dataset, kNameLen, name);
  });
  bool written = false;
  if (named) {
    makeextension(name, "lst", 0);
    // When ownoutput refuses the name, written stays false and the list goes to standard output.
    if (ownoutput(outputs, name)) {
      OutFile out;
      if (out.open(name)) {
        // A report to be read: the statistics of a fit that could not start
        // are undefined and stand in it as such.
        out.keepnonfinite();
        writebody(refinement, pattern, profile, rs, out.file(), body, outputs, dataset);
        // written is true only when commit succeeds. Otherwise message 226 is given and the body
        // is written to standard output instead.
        written = out.commit();
      }
      if (!written) {
        message<226>();
        outputfailed(226);
        std::fflush(stdout);
      }
    }
  }
  if (!written) {
    writebody(refinement, pattern, profile, rs, stdout, body, outputs, dataset);
    std::fflush(stdout);
  }
  checklevel("ondataLevel", __LINE__);
}

}  // namespace tamrel
