// The road of one refinement run: the start routine with the lattice
// constants, the run keys, the scans, radiation and polarisation, the
// wavelength lines, the scattering data, the line-profile tables, the
// structure files, the global goals and parameters, the reflection lists, and
// the end with the write-back of the results and the release of everything
// the run built.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/frame.hpp"
#include "core/keycheck.hpp"
#include "core/nspawn.hpp"
#include "core/string.hpp"
#include "core/usage.hpp"
#include "core/velmora.hpp"
#include "crystal/ks.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"
#include "tamrel_final.hpp"
#include "tamrel_listfile.hpp"
#include "tamrel_plan.hpp"
#include "tamrel_run.hpp"
#include "tamrel_stages.hpp"

namespace tamrel {

using namespace core;
using namespace scan;
using namespace model;
using namespace crystal;

void passon() {
  std::fflush(stdout);
  dataerr_jmp();
  internal_error("no error frame", kModule, __LINE__);
}

void checklevel(const char* label, int line) {
  if (ondataLevel() != 1) internal_error(label, kModule, line);
}

namespace {

constexpr double kPi = 3.141592653589793;
// The most iterations of a stage a run may ask for (ITMAX).
constexpr int kMostIterations = 10000;

// The lattice constants of the formulas, in a scope of their own below the
// configuration: any file or statement may override them.
void latticeconstants() {
  SetVar("Cubic", 0);
  SetVar("Hexagonal", 1);
  SetVar("Trigonal", 1);
  SetVar("Tetragonal", 2);
  SetVar("Orthorhombic", 3);
  SetVar("Monoclinic", 4);
  SetVar("Triclinic", 5);
}

bool yes(const char* text) { return text[0] != 0 && std::strchr("JjYy", text[0]) != nullptr; }

// A yes/no key: on when its text begins with J, j, Y or y; missing: off.
bool yeskey(const char* key) {
  char buf[kTextLen + 1];
  return dataerr_try([&] { GetStrVar(key, kTextLen, buf); }) && yes(buf);
}

// An optional text key; false (and text unchanged) when missing or faulty.
bool textkey(const char* key, std::string& text) {
  char buf[kTextLen + 1];
  if (!dataerr_try([&] { GetStrVar(key, kTextLen, buf); })) return false;
  text = buf;
  return true;
}

// The run title: TITEL, else the control file's name without its extension;
// blanks become underscores.
void readtitle(crystal::Refinement& refinement) {
  std::string& title = refinement.titel;
  if (!dataerr_try([&] { title = GetStrVar("TITEL", kTextLen); })) {
    title.clear();
    if (dataerr_try([&] { title = GetStrVar("SAVEFILE", kTextLen); })) {
      const char* ext = getextension(title.c_str());
      if (ext != nullptr) title.resize(static_cast<size_t>(ext - title.c_str() - 1));
    } else {
      title.clear();
    }
  }
  std::replace(title.begin(), title.end(), ' ', '_');
}

// ONLYISO: a number restricts the run to stage 0 with that model-error
// factor; a text restricts it to stage 0 unless it begins with N or n.
void readonlyiso(RunState& rs) {
  double factor = 0.0;
  if (dataerr_try([&] { factor = GetVar("ONLYISO"); })) {
    rs.allstages = false;
    rs.isofactor = static_cast<float>(factor);
    return;
  }
  char buf[kTextLen + 1];
  if (dataerr_try([&] { GetStrVar("ONLYISO", kTextLen, buf); }))
    rs.allstages = buf[0] == 'N' || buf[0] == 'n';
}

}  // namespace

void readsettings(crystal::Refinement& refinement, model::Pattern& pattern, model::Profile& profile,
                  RunState& rs) {
  int threads = 1;
  optint("NTHREADS", &threads);
  if (threads > kMostThreads) fatal<-123>("NTHREADS", threads, kMostThreads);
  nthreads = static_cast<int>(keyatleast("NTHREADS", threads, 1, "the run uses 1 thread"));
  readtitle(refinement);
  readonlyiso(rs);
  rs.protokoll = yeskey("PROTOKOLL");
  // ITMAX=0 evaluates the start model; below 0, each stage chooses.
  if (optint("ITMAX", &rs.itmax) && rs.itmax < 0) {
    keyatleast("ITMAX", rs.itmax, 0,
               "each stage chooses its number of iterations (10 per refined parameter)");
    rs.itmax = -1;
  }
  // Each iteration of a stage builds the whole normal matrix.
  if (rs.itmax > kMostIterations) fatal<-123>("ITMAX", rs.itmax, kMostIterations);
  refinement.eps10 = refinement.eps20 = refinement.eps30 = refinement.eps40 = 0.0;
  optnumber("EPS1", &refinement.eps10);
  optnumber("EPS2", &refinement.eps20);
  optnumber("EPS3", &refinement.eps30);
  optnumber("EPS4", &refinement.eps40);
  // The angle window: each limit a diffraction angle, the lower below the
  // upper.
  double wmin = 2 * rs.thetamin, wmax = 2 * rs.thetamax;
  const bool haslo = optnumber("WMIN", &wmin), hashi = optnumber("WMAX", &wmax);
  if (haslo) keyangle("WMIN", wmin);
  if (hashi) keyangle("WMAX", wmax);
  if (haslo || hashi) keywindow("WMIN", wmin, "WMAX", wmax);
  rs.thetamin = wmin / 2;
  rs.thetamax = wmax / 2;
  pattern.ddm.ifddm = yeskey("DDM");
  if (pattern.ddm.ifddm)
    rs.ru = 0;
  else
    optint("RU", &rs.ru);
  char name[kNameLen + 1];
  if (dataerr_try([&] { GetStrVar("LINTOR", kNameLen, name); })) {
    rs.haslintor = true;
    rs.lintor = name;
    std::string why;
    // The run's instrument profile: the one the refinement's line
    // computation reads.
    if (!ger1(profile, name, &why)) fatal<-95>(name, gerfile(name), why);
  }
  if (textkey("UNT", rs.unt)) message<17>(rs.unt.c_str());
  if (textkey("UNTC", rs.untc)) message<67>(rs.untc.c_str());
}

// Whether the array element key[index] exists, whatever its length.
namespace {

bool indexexists(const char* key, int index) {
  return dataerr_try([&] { GetIndexStrVar(key, 1, &index, INT_MAX, nullptr); });
}

// The scan names VAL[1], VAL[2], ... up to the first missing index; a name
// too long for the reader is the store's error.
ScanNameNode* scannames() {
  ScanNameNode* first = nullptr;
  ScanNameNode** tail = &first;
  for (int k = 1; indexexists("VAL", k); ++k) {
    auto* node = kcalloc<ScanNameNode>(1);
    *tail = node;
    tail = &node->next;
    GetIndexStrVar("VAL", 1, &k, kNameLen, node->name);
  }
  return first;
}

void freescannames(ScanNameNode* list) {
  while (list != nullptr) {
    ScanNameNode* next = list->next;
    std::free(list);
    list = next;
  }
}

// Radiation from the keys when the scans named none: NEUTRONS, SYNCHROTRON,
// LAMBDA, else "CU" with warning 214.
void radiationfromkeys(char* radiation, core::Radiation& kind) {
  if (radiation[0] != 0) return;
  if (dataerr_try([&] { GetStrVar("NEUTRONS", kNameLen, radiation); })) {
    kind.setneutrons(true);
  } else if (dataerr_try([&] { GetStrVar("SYNCHROTRON", kNameLen, radiation); })) {
    kind.setsynchrotron(true);
  } else if (dataerr_try([&] { GetStrVar("LAMBDA", kNameLen, radiation); })) {
    kind.setxray(true);
  } else {
    std::strcpy(radiation, "CU");
    message<214>();
    kind.setxray(true);
    return;
  }
  white(radiation);
}

// Polarisation: none for neutrons; POL when given; else none for
// synchrotron radiation and the factor 1 for an X-ray tube.
void polarisation(core::Radiation& kind) {
  if (kind.ifneutrons()) return;
  double factor = 0.0;
  if (optnumber("POL", &factor)) {
    keyrange("POL", factor, 0, 1);
    kind.pol = static_cast<float>(factor);
    kind.setpol(true);
  } else if (kind.ifsynchrotron()) {
    kind.setpol(false);
  } else {
    kind.pol = 1.0f;
    kind.setpol(true);
  }
}

// Points of the pattern before the derivative transform.
int patternpoints(model::Pattern& pattern) {
  return pattern.ddm.ddmrange != nullptr ? pattern.m / 2 + 4 : pattern.m;
}

}  // namespace

void readpattern(crystal::Refinement& refinement, model::Pattern& pattern, model::Profile& profile,
                 model::Wavelengths& lines, crystal::ScatteringTables& scattering, RunState& rs) {
  ScanNameNode* scans = scannames();
  const bool scansgiven = scans != nullptr;
  rs.reading.sinxmin = static_cast<float>(std::sin(rs.thetamin * kPi / 180) * 0.9999988079071045);
  rs.reading.sinxmax = static_cast<float>(std::sin(rs.thetamax * kPi / 180));
  cutinit(rs.reading);
  tubetailinit(rs.tubetails, pattern.radiation);
  char radiation[kNameLen + 1];
  radiation[0] = 0;
  // In the derivative mode the pattern is read as it is measured (no sigma
  // correction near strong lines, as the transform takes the points'
  // own weights) and transformed here, its points' weights kept.
  const bool ddm = pattern.ddm.ifddm, lintor = rs.reading.iflintor;
  if (ddm) {
    pattern.ddm.ifddm = false;
    rs.reading.iflintor = true;
  }
  getval(scans, rs.reading, pattern.radiation, pattern.ddm, kNameLen, radiation, &pattern.m,
         &pattern.sinx, &pattern.intensitaet, &pattern.w, profile.iftubetails);
  pattern.ddm.ifddm = ddm;
  rs.reading.iflintor = lintor;
  if (ddm) derivativetransform(pattern, rs);
  freescannames(scans);
  rs.scanradiation = radiation;
  radiationfromkeys(radiation, pattern.radiation);
  rs.radiation = radiation;
  polarisation(pattern.radiation);
  initlam(lines, radiation);
  scattering = afainit(radiation);

  // Scans that give no point leave nothing to refine against; only a run
  // without scans sets the structures up without a pattern.
  if (pattern.m == 0 && scansgiven) fatal<-94>();
  if (pattern.m == 0) {
    message<215>();
    rs.npoints = 0;
  } else {
    measuredrange(pattern, rs);
    const int n = rs.npoints;
    std::string name(kTextLen + 1, '\0');
    if (dataerr_try([&] { GetStrVar("DIAGRAMM", kNameLen, name.data()); })) {
      makeextension(name.data(), "dia", 0);
      refinement.diagramm = name.c_str();
      pattern.y = kcalloc<float>(static_cast<size_t>(n));
      pattern.u = kcalloc<float>(static_cast<size_t>(n));
    } else {
      refinement.diagramm.clear();
    }
    hinit(pattern, profile, lines, pattern.radiation);
  }
  if (lines.ilam == 0) fatal<-226>(radiation);
  double lo = 2 * static_cast<double>(rs.reading.sinxmin) * lines.l0;
  if (lo < 0.05) lo = 0.05;
  rs.skmin = lo * lo;
  double hi = 2 * static_cast<double>(rs.reading.sinxmax) * lines.l0;
  rs.skmax = hi * hi;
}

void derivativetransform(model::Pattern& pattern, RunState& rs) {
  rs.pointweights.assign(pattern.w, pattern.w + pattern.m);
  korrddm(pattern.ddm, &pattern.m, pattern.sinx, &pattern.intensitaet, &pattern.w);
}

void measuredrange(model::Pattern& pattern, RunState& rs) {
  const int n = patternpoints(pattern);
  rs.npoints = n;
  float lo = pattern.sinx[0], hi = pattern.sinx[0];
  for (int i = 1; i < n; ++i) {
    if (pattern.sinx[i] < lo) lo = pattern.sinx[i];
    if (pattern.sinx[i] > hi) hi = pattern.sinx[i];
  }
  rs.reading.sinxmin = lo;
  rs.reading.sinxmax = hi;
  rs.thetamin = std::asin(static_cast<double>(lo)) * 180 / kPi;
  rs.thetamax = std::asin(static_cast<double>(hi)) * 180 / kPi;
}

void freerun(crystal::Refinement& refinement, model::Pattern& pattern, model::Profile& profile,
             model::Wavelengths& lines, crystal::ScatteringTables& scattering, RunState& rs) {
  freerefinement(refinement);
  freereflections(refinement);
  freeglobals(refinement);
  std::free(pattern.yphasen);
  pattern.yphasen = nullptr;
  freephases(refinement);
  pattern.nphasen = 0;
  while (refinement.straferst != nullptr) {
    PenaltyRow* next = refinement.straferst->next;
    std::free(refinement.straferst);
    refinement.straferst = next;
  }
  refinement.istraf = 0;
  refinement.goalzahl = 0;
  std::free(pattern.y);
  std::free(pattern.u);
  pattern.y = pattern.u = nullptr;
  std::free(pattern.sinx);
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  pattern.sinx = pattern.intensitaet = pattern.w = nullptr;
  pattern.m = 0;
  tubetailfree(rs.tubetails);
  cutfree(rs.reading);
  hfrei(pattern);
  ger2(profile);
  freelam(lines);
  unt2(pattern.background);
  scattering.clear();
  ksclear(refinement);
  setrekart(2);
}

Run::Run() {
  refinement.pattern = &pattern;
  refinement.profile = &profile;
  refinement.lines = &lines;
  refinement.scattering = &scattering;
}

void prepare(Run& r, int argc, char** argv) {
  RunState& rs = r.runstate;
  crystal::Refinement& refinement = r.refinement;
  model::Pattern& pattern = r.pattern;
  model::Profile& profile = r.profile;
  model::Wavelengths& lines = r.lines;
  crystal::ScatteringTables& scattering = r.scattering;
  prolog(argc, argv, "tamrel.cfg", latticeconstants);
  setrekart(2);
  settime(rs.starttime);
  readsettings(refinement, pattern, profile, rs);
  declarefiles();
  readpattern(refinement, pattern, profile, lines, scattering, rs);
  checklevel("ondatalevel", __LINE__);

  // A fit of lines without the instrument's own line shape, or of no
  // lines at all, is most often not what the control file meant to ask.
  if (pattern.m > 0 && !rs.haslintor) message<430>();
  readphases(refinement, pattern, scattering);
  if (pattern.nphasen == 0 && pattern.m == 0) fatal<-148>();
  if (pattern.nphasen == 0) message<433>();

  readglobals(refinement);
  buildreflections(refinement, pattern, lines, rs);
  if (pattern.m > 0 && pattern.nphasen > 0 &&
      refinement.rp2 + refinement.rp3 + refinement.rp4 == 0) {
    // No peak of any kind, so no reflection: the structures would be refined
    // against a pattern none of their lines reaches (most often a wavelength given in angstrom
    // where the key takes nm): every value of every phase would come out undefined.
    fatal<-16>(2 * rs.thetamin, 2 * rs.thetamax, rs.radiation.c_str());
  }
}

void run(int argc, char** argv) {
  // A first argument "-..." (--help) asks for the usage: nothing is read or written.
  if (usage(argc, argv, "tamrel",
            "whole-pattern (Rietveld) refinement of crystal structures and microstructure"))
    fatal_exit(0);
  // Large (the refinement's text fields alone are some 24 kB): on the heap.
  const std::unique_ptr<Run> run = std::make_unique<Run>();
  Run& r = *run;
  prepare(r, argc, argv);
  refine(r);

  // Data set 0: the refined pattern itself; its goals and parameters go
  // back into the control file before anything else may fail, then its
  // measuring-time plan, then the further data sets.
  checklevel("ondatalevel", __LINE__);
  writeglobals(r.refinement);
  measuringplan(r);
  additionaldatasets(r);

  freerun(r.refinement, r.pattern, r.profile, r.lines, r.scattering, r.runstate);
  epilog();
}

}  // namespace tamrel
