// The peak-parameter file of a data set.
#include "tamrel_peakfile.hpp"

#include <cmath>
#include <cstring>

#include "core/data.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/parfile.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_final.hpp"

namespace tamrel {

using namespace core;
using namespace scan;
using namespace model;
using namespace crystal;

namespace {

// Writes the peak-parameter file of a data set. writepeakfile takes its name from OUTPUT or
// OUTPUT[i] with the extension par, or else builds a default from SAVEFILE and the data set, and
// gives peakfilecontent to writefile. The content is a one-line header, then a line for each used
// reflection of each phase, then ru followed by the first ru values of tu. PEAKZAHL counts the
// used reflections before any line is written. The texture items are divided by GEWICHT or by an
// anisotropy mean, as stored by writetexture and writeaniso of the list file.
constexpr double kPi = 3.141592653589793;

// s is sin θ, and asin(s) * 360 / π is 2θ in degrees. For example, s = 0.5 gives π/6 * 360 / π =
// 60.
double twotheta(double s) { return std::asin(s) * 360.0 / kPi; }

// A refined correction of the instrument function: the global parameter of
// that name, else the value the key had at the start of the run.
double correction(crystal::Refinement& refinement, const char* name, double start) {
  // ifparamglobal gives the index of the refined global parameter. Without one, the start value of
  // the key is written.
  int index = 0;
  return ifparamglobal(refinement, name, &index) ? refinement.paramglobal[index].value : start;
}

void header(crystal::Refinement& refinement, model::Pattern& pattern, const RunState& rs, FILE* f,
            const FinalModel& finalmodel, int peaks) {
  // The texts are the user's (core::usertext): a title or a name that reads
  // "NaN" is no number.
  std::fprintf(f, "PEAKZAHL=%d TITEL=%s ", peaks, usertext(f, unwhite(refinement.titel.c_str())));
  const char* radiation = pattern.radiation.ifneutrons()      ? "NEUTRONS"
                          : pattern.radiation.ifsynchrotron() ? "SYNCHROTRON"
                                                              : "LAMBDA";
  std::fprintf(f, "%s=%s ", radiation, usertext(f, unwhite(rs.radiation.c_str())));
  if (pattern.radiation.ifpol())
    std::fprintf(f, "POL=%.5f ", static_cast<double>(pattern.radiation.pol));
  if (!rs.unt.empty()) std::fprintf(f, "UNT=%s ", usertext(f, unwhite(rs.unt.c_str())));
  if (!rs.untc.empty()) std::fprintf(f, "UNTC=%s ", usertext(f, unwhite(rs.untc.c_str())));
  const int points = pattern.ddm.ddmrange != nullptr ? pattern.m / 2 + 4 : pattern.m;
  // With no points, the range comes from the limits read for the scan.
  const double lo = points > 0 ? pattern.sinx[0] : rs.reading.sinxmin;
  const double hi = points > 0 ? pattern.sinx[points - 1] : rs.reading.sinxmax;
  std::fprintf(f, "LINTOR=%s WMIN=%-.3f WMAX=%-.3f Q=%.2f", usertext(f, unwhite(rs.lintor.c_str())),
               twotheta(lo), twotheta(hi), finalmodel.S);
  std::fprintf(f, " EPS1=%.6f", correction(refinement, "EPS1", refinement.eps10));
  std::fprintf(f, " EPS2=%.6f", correction(refinement, "EPS2", refinement.eps20));
  std::fprintf(f, " EPS3=%.6f", correction(refinement, "EPS3", refinement.eps30));
  std::fprintf(f, " EPS4=%.6f", correction(refinement, "EPS4", refinement.eps40));
  int k = 1;
  // CUT intervals are numbered from 1 in list order and written as 2θ.
  for (const CutInterval* c = rs.reading.cut; c != nullptr; c = c->next, ++k)
    std::fprintf(f, " CUT[%d]=%.3f:%.3f", k, twotheta(c->lower), twotheta(c->upper));
  char text[kTextLen + 1];
  // TubeTails is written only when the key is present.
  if (dataerr_try([&] { GetStrVar("TubeTails", kTextLen, text); }))
    std::fprintf(f, " TubeTails=%s", usertext(f, unwhite(text)));
  std::fputc('\n', f);
}

// A breadth parameter: max(0, 4 - floor(log10 x)) decimals; "0" when not
// above 0.
void breadth(FILE* f, double x) {
  // A zero, negative or NaN breadth is written as 0.
  if (!(x > 0.0)) {
    std::fputs(" 0", f);
    return;
  }
  // For example, x = 0.0123 gives floor(log10) = -2, so d = 6 and 0.012300 is written. x = 12345
  // gives d = 0.
  int d = 4 - static_cast<int>(std::floor(std::log10(x)));
  if (d < 0) d = 0;
  std::fprintf(f, " %.*f", d, x);
}

// The divisor of the texture items of a phase: its mean texture weight, or
// the mean value of its anisotropy object GEWICHT; 0 for none.
double texturedivisor(const PhaseRecord* ph) {
  if (ph->texture >= TEXTURE_SPHAR2) return ph->GEWICHT;
  const AnisotropyRecord* found = nullptr;
  for (const AnisotropyRecord* o = ph->aniso; o != nullptr; o = o->next)
    if (o->name != nullptr && std::strcmp(o->name, "GEWICHT") == 0) found = o;
  return found != nullptr && found->kind != ANISO_CONSTANT ? found->mean : 0.0;
}

void frecord(FILE* f, const PhaseRecord* ph, const ReflectionRecord* r, const FRecord* fr,
             bool inverse, double divisor) {
  // F is omitted for a reflection that the phase's lebail table marks.
  if (ph->lebail == nullptr || ph->lebail[r->iref] == 0) std::fprintf(f, " F=%.3f", fr->F);
  std::fprintf(f, " H=%d", fr->nequiv);
  if (divisor != 0.0) std::fprintf(f, " TEXTUR=%.4f", fr->gewicht / divisor);
  const int32_t* hkl = r->fr1->hkl[0];
  // The second record is written with its indices negated.
  const int s = inverse ? -1 : 1;
  std::fprintf(f, " %d %d %d", s * hkl[0], s * hkl[1], s * hkl[2]);
}

void peakrecord(model::Profile& profile, const model::Wavelengths& lines, FILE* f,
                const PhaseRecord* ph, const ReflectionRecord* r, double divisor) {
  std::fprintf(f, "%d %14.6E %10.7f", ph->RP, r->intensity, r->skshift);
  // The breadths are written only for profiles with RP above 2 and above 3.
  if (ph->RP > 2) breadth(f, r->B1);
  if (ph->RP > 3) breadth(f, r->B2);
  double gsum = 0.0;
  // GSUM is written only when parfile_gsum reports a value for the reflection's position.
  if (parfile_gsum(profile, lines, r->position, &gsum)) std::fprintf(f, " GSUM=%.5f", gsum);
  std::fprintf(f, " PHASE=%s", usertext(f, unwhite(ph->name != nullptr ? ph->name : "")));
  if (r->fr1 != nullptr) {
    frecord(f, ph, r, r->fr1, false, divisor);
    if (r->fr2 != nullptr) frecord(f, ph, r, r->fr2, true, divisor);
  }
  std::fputc('\n', f);
}

}  // namespace

void peakfilecontent(crystal::Refinement& refinement, model::Pattern& pattern,
                     model::Profile& profile, const model::Wavelengths& lines, const RunState& rs,
                     FILE* f, const FinalModel& finalmodel) {
  int peaks = 0;
  for (const PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
    for (int i = 0; i < ph->nrefl; ++i)
      if (ph->refl[i]->used) ++peaks;
  header(refinement, pattern, rs, f, finalmodel, peaks);
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    // A data error in a phase reports it and names its file, then passon hands the failure on.
    // Lines already written for that phase stay in the file.
    if (!dataerr_try([&] {
          const double divisor = texturedivisor(ph);
          for (int i = 0; i < ph->nrefl; ++i)
            if (ph->refl[i]->used) peakrecord(profile, lines, f, ph, ph->refl[i], divisor);
        })) {
      message<260>(ph->number);
      namephasefile(refinement, ph->number);
      passon();
    }
  }
  // Without param, ru is 0 and only "0" ends the file.
  const int ru = refinement.param != nullptr ? refinement.param->ru : 0;
  std::fprintf(f, "%d", ru);
  for (int i = 0; i < ru; ++i) std::fprintf(f, " %.3f", refinement.tu[i]);
}

void writepeakfile(crystal::Refinement& refinement, model::Pattern& pattern,
                   model::Profile& profile, const model::Wavelengths& lines, const RunState& rs,
                   Outputs& outputs, const FinalModel& finalmodel, int dataset) {
  char name[kNameLen + 1];
  const bool named = dataerr_try([&] {
    if (dataset == 0)
      GetStrVar("OUTPUT", kNameLen, name);
    else
      GetIndexStrVar("OUTPUT", 1, &dataset, kNameLen, name);
  });
  if (named) {
    makeextension(name, "par", 0);
  } else {
    // Without OUTPUT[i] each data set has a default name of its own.
    char savefile[kNameLen + 1];
    savefile[0] = 0;
    dataerr_try([&] { GetStrVar("SAVEFILE", kNameLen, savefile); });
    std::snprintf(name, sizeof name, "%s", defaultpeakfile(savefile, dataset).c_str());
  }
  // A name that ownoutput refuses is not written; only the level check runs.
  if (!ownoutput(outputs, name)) {
    checklevel("ondataLevel", __LINE__);
    return;
  }
  if (!writefile(name, [&](FILE* f) {
        peakfilecontent(refinement, pattern, profile, lines, rs, f, finalmodel);
        return true;
      })) {
    // A failed write is reported with message 262 and outputfailed. No fallback file is written.
    message<262>(name);
    outputfailed(262);
    std::fflush(stdout);
  }
  checklevel("ondataLevel", __LINE__);
}

}  // namespace tamrel
