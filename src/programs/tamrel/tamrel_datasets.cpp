// Additional data sets and the register of the files the data sets write.
#include "tamrel_datasets.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data.hpp"
#include "core/message.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"
#include "crystal/cycle.hpp"
#include "crystal/ks.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "numeric/qmin8.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"
#include "tamrel_final.hpp"
#include "tamrel_run.hpp"
#include "tamrel_stages.hpp"

namespace tamrel {

using namespace core;
using namespace numeric;
using namespace scan;
using namespace model;
using namespace crystal;

namespace {

// The place of a file as the writer will use it: a link followed, the
// folder resolved, so that "a.par", "./a.par" and a link to it are one file.
std::string canonical(const std::string& path) {
  std::string target = resolvetarget(path.c_str());
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return target;
  std::string out = std::string(real) + "/" + base;
  std::free(real);
  return out;
}

// The radiation kind and polarisation of the run, which the scan reader sets
// anew from the radiation keys: a further data set keeps those of the main
// pattern.
struct KeptRadiation {
  core::Radiation& run;
  bool xray = run.ifxray(), synchrotron = run.ifsynchrotron(), neutrons = run.ifneutrons();
  float factor = run.pol;
  bool polarised = run.ifpol();
  void restore() const {
    run.setxray(xray);
    run.setsynchrotron(synchrotron);
    run.setneutrons(neutrons);
    run.pol = factor;
    run.setpol(polarised);
  }
};

// Drops the pattern of a skipped data set.
void droppattern(model::Pattern& pattern) {
  std::free(pattern.sinx);
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  pattern.sinx = pattern.intensitaet = pattern.w = nullptr;
  pattern.m = 0;
}

// Reads the scans of data set i into the pattern; false (warning 58 or 59)
// when it is to be skipped. In derivative mode the transform follows the
// checks, so that a data set with too few points for it (fewer than five) is
// skipped like an empty one instead of ending the run.
bool readdataset(model::Pattern& pattern, model::Profile& profile, RunState& rs, const char* name,
                 const DataSetStart& start) {
  auto* node = kcalloc<ScanNameNode>(1);
  std::snprintf(node->name, sizeof node->name, "%s", name);
  char radiation[kNameLen + 1];
  radiation[0] = 0;
  rs.reading.sinxmin = start.sinxmin;
  rs.reading.sinxmax = start.sinxmax;
  const KeptRadiation kept{pattern.radiation};
  const bool ddm = pattern.ddm.ifddm, lintor = rs.reading.iflintor;
  if (ddm) {
    pattern.ddm.ifddm = false;
    rs.reading.iflintor = true;  // no sigma correction of the points before the transform
  }
  getval(node, rs.reading, pattern.radiation, pattern.ddm, kNameLen, radiation, &pattern.m,
         &pattern.sinx, &pattern.intensitaet, &pattern.w, profile.iftubetails);
  pattern.ddm.ifddm = ddm;
  rs.reading.iflintor = lintor;
  kept.restore();
  std::free(node);
  // A data set skipped is one the run was named and could not use: the run
  // goes on with the others and ends with a non-zero status.
  if (pattern.m == 0 || (ddm && pattern.m < 5)) {
    message<58>(name);
    std::fflush(stdout);
    inputfailed(58);
    droppattern(pattern);
    return false;
  }
  if (compare(radiation, rs.scanradiation.c_str()) != 0) {
    message<59>(radiation, name, rs.scanradiation.c_str());
    std::fflush(stdout);
    inputfailed(59);
    droppattern(pattern);
    return false;
  }
  if (ddm) derivativetransform(pattern, rs);
  measuredrange(pattern, rs);
  return true;
}

// The model columns of the data set: y, u and the phases' columns when
// DIAGRAMM[i] names a diagram file, none otherwise.
void diagramarrays(crystal::Refinement& refinement, model::Pattern& pattern, const RunState& rs,
                   Outputs& outputs, int dataset) {
  std::free(pattern.y);
  std::free(pattern.u);
  std::free(pattern.yphasen);
  pattern.y = pattern.u = pattern.yphasen = nullptr;
  refinement.diagramm.clear();
  std::string name(kTextLen + 1, '\0');
  if (!dataerr_try([&] { GetIndexStrVar("DIAGRAMM", 1, &dataset, kNameLen, name.data()); })) return;
  makeextension(name.data(), "dia", 0);
  name.resize(std::strlen(name.c_str()));
  if (!ownoutput(outputs, name)) return;
  refinement.diagramm = std::move(name);
  const auto n = static_cast<size_t>(rs.npoints);
  pattern.y = kcalloc<float>(n);
  pattern.u = kcalloc<float>(n);
  if (pattern.nphasen > 0)
    pattern.yphasen = kcalloc<float>(n * static_cast<size_t>(pattern.nphasen));
}

void reportfailure(crystal::Refinement& refinement, FILE* f, const Fit& fit) {
  const int i = fit.dataset;
  if (fit.refused) {
    message_to<284>(f, i);
    return;
  }
  const QminParam& q = refinement.qminparam[fit.failed - 1];
  const char* name = q.name != nullptr ? q.name : "";
  auto* ph = static_cast<PhaseRecord*>(q.owner);
  auto* at = static_cast<AtomRecord*>(q.sub);
  if (ph != nullptr && at != nullptr)
    message_to<283>(f, i, ph->number, at->number, name);
  else if (ph != nullptr)
    message_to<282>(f, i, ph->number, name);
  else
    message_to<281>(f, i, name);
}

// The fit of data set i from the values refined on the main pattern, with
// the stages' records, bounds and buffers.
void fitdataset(Run& r, int dataset) {
  crystal::Refinement& refinement = r.refinement;
  model::Pattern& pattern = r.pattern;
  model::Profile& profile = r.profile;
  const model::Wavelengths& lines = r.lines;
  RunState& rs = r.runstate;
  const DataSetStart& start = r.start;
  Progress& progress = r.progress;
  Outputs& outputs = r.outputs;
  for (int k = 0; k < refinement.rqmin; ++k)
    *refinement.qminparam[k].value = start.values[static_cast<size_t>(k)];
  refinement.anisochange = 0;
  diagramarrays(refinement, pattern, rs, outputs, dataset);
  hinit(pattern, profile, lines, pattern.radiation);
  const char* scaled = rs.unt.empty() ? nullptr : rs.unt.c_str();
  const char* fixed = rs.untc.empty() ? nullptr : rs.untc.c_str();
  unt1(pattern.background, rs.ru, pattern.sinx, rs.npoints, scaled, fixed, &rs.reading);
  refinement.ermodfaktor = 1.1920928955078125e-07;
  int iterations = rs.itmax >= 0 ? rs.itmax : 10 * refinement.rqmin;
  refinement.linstrafinit = 1;
  checklevel("ondataLevel", __LINE__);
  progress.refinement = &refinement;
  const int k =
      qmin8(refinement.qminparam, refinement.rqmin, progressgoal, progressrows, &progress,
            &refinement.ks.qplus, &iterations, &refinement.ermod, &refinement.moderror,
            rs.protokoll, rs.protokoll ? nullptr : datasetprogress(pattern, progress, dataset));
  rs.iterations = iterations;
  Fit& fit = outputs.fit;
  // Nothing to refine is no refused start: the fixed model is only evaluated.
  fit = Fit{dataset, k, iterations == 0 && refinement.rqmin > 0};
  if (fit.refused || fit.failed != 0) {
    reportfailure(refinement, stdout, fit);
    std::fflush(stdout);
  }
}

}  // namespace

void savestartvalues(crystal::Refinement& refinement, const RunState& rs, DataSetStart& start) {
  start.values.assign(static_cast<size_t>(refinement.rqmin), 0.0);
  for (int k = 0; k < refinement.rqmin; ++k)
    start.values[static_cast<size_t>(k)] = *refinement.qminparam[k].value;
  start.sinxmin = rs.reading.sinxmin;
  start.sinxmax = rs.reading.sinxmax;
}

void setoutputdataset(Outputs& outputs, int dataset) { outputs.outputdataset = dataset; }

bool ownoutput(Outputs& outputs, const std::string& path) {
  const auto [at, fresh] = outputs.owners.emplace(canonical(path), outputs.outputdataset);
  if (fresh || at->second == outputs.outputdataset) return true;
  message<285>(path.c_str());
  outputfailed(285);
  std::fflush(stdout);
  return false;
}

void fitnote(crystal::Refinement& refinement, FILE* f, const Outputs& outputs, int dataset) {
  const Fit& fit = outputs.fit;
  if (dataset == 0 || fit.dataset != dataset || (!fit.refused && fit.failed == 0)) return;
  reportfailure(refinement, f, fit);
}

std::string defaultpeakfile(const char* savefile, int dataset) {
  std::vector<char> name(std::strlen(savefile) + 32);
  std::memcpy(name.data(), savefile, std::strlen(savefile) + 1);
  makeextension(name.data(), "par", 1);
  std::string text = name.data();
  if (dataset > 0) text.insert(text.size() - 4, "_" + std::to_string(dataset));
  return text;
}

void additionaldatasets(Run& r) {
  const DataSetStart& start = r.start;
  Outputs& outputs = r.outputs;
  // The main pattern's diagram is one of its outputs.
  setoutputdataset(outputs, 0);
  if (!r.refinement.diagramm.empty()) ownoutput(outputs, r.refinement.diagramm);
  char name[kNameLen + 1];
  for (int i = 1; dataerr_try([&] { GetIndexStrVar("STANDALONEVAL", 1, &i, kNameLen, name); });
       ++i) {
    outputs.fit = Fit{};
    setoutputdataset(outputs, i);
    if (!readdataset(r.pattern, r.profile, r.runstate, name, start)) continue;
    fitdataset(r, i);
    computefinal(r.refinement, r.pattern, r.runstate, r.finalmodel);
    writeoutputs(r, i);
  }
  checklevel("ondataLevel", __LINE__);
}

}  // namespace tamrel
