// lintor: builds the instrument-profile file of a diffractometer from scans
// of a standard. The scans VAL[1], VAL[2], ... are read into one pattern
// (points measured twice are merged), the points are cut into one window per
// reflection of the standard's peak-parameter file STANDARDPAR, every window
// is fitted with a background of RU coefficients and as many
// squared-Lorentzian components as it needs, and the components of each
// reflection are written, by angle, into the file named by LINTOR (default:
// the control file's name), extension "ger". An existing file of that name
// is kept as "<name>.bak", whichever form LINTOR takes. Single-threaded.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/frame.hpp"
#include "core/infile.hpp"
#include "core/keycheck.hpp"
#include "core/message.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/usage.hpp"
#include "core/velmora.hpp"
#include "model/lam.hpp"
#include "model/parfile.hpp"
#include "programs/lintor/lintor.hpp"
#include "scan/apx63.hpp"

namespace lintor {

using namespace core;
using namespace scan;
using namespace model;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kNameLen = 7996;

bool yes(const char* key) {
  std::string text(8001, '\0');
  return dataerr_try([&] { GetStrVar(key, 8000, text.data()); }) && text[0] != 0 &&
         std::strchr("JjYy", text[0]) != nullptr;
}

struct Settings {
  int ru = 2;             // background coefficients of every reflection
  float epsilon = 0.02f;  // relative smallest component width
  bool gsum = false;      // the weight sum of each reflection written and printed
};

// RU, GSUM and EPSILON, looked up through the whole chain.
Settings readsettings() {
  Settings s;
  optint("RU", &s.ru);
  s.ru = static_cast<int>(keyatleast("RU", s.ru, 0, "no background is fitted (RU=0)"));
  s.gsum = yes("GSUM");
  double eps = 0;
  // A width of 0 or below would make the search grid endless.
  if (!dataerr_try([&] { eps = GetVar("EPSILON"); }) || !(eps > 0) || isnotfinite(eps)) {
    s.epsilon = 0.02f;
    message<213>(0.02);
  } else {
    s.epsilon = static_cast<float>(eps);
  }
  return s;
}

// The scans VAL[1], VAL[2], ... up to the first missing one, read into one
// pattern; their radiation settled into radiation, its polarisation decided
// and its wavelength lines loaded into lines.
void readscans(std::vector<float>& s, std::vector<float>& y, std::vector<float>& v,
               core::Radiation& radiation, model::Wavelengths& lines) {
  ScanNameNode* list = nullptr;
  ScanNameNode** tail = &list;
  for (int i = 1;; ++i) {
    auto* node = kcalloc<ScanNameNode>(1);
    if (!dataerr_try([&] { GetIndexStrVar("VAL", 1, &i, 8000, node->name); })) {
      std::free(node);
      break;
    }
    *tail = node;
    tail = &node->next;
  }
  // A run without a scan of the standard has nothing to do.
  if (list == nullptr) fatal<-109>("VAL[1]");
  Reading reading;
  reading.iflintor = true;
  std::string lambda(kNameLen + 1, '\0');
  int count = 0;
  float *ps = nullptr, *py = nullptr, *pw = nullptr;
  // No sigma correction near lines (iflintor), and no instrument profile
  // loaded: the run makes one.
  scan::Derivative plain;  // derivative mode off
  getval(list, reading, radiation, plain, kNameLen, lambda.data(), &count, &ps, &py, &pw, false);

  // Polarisation: POL when given; else the unpolarised tube (factor 1), and
  // none for synchrotron radiation or neutrons.
  if (radiation.ifneutrons()) {
    radiation.setpol(false);
  } else {
    double factor = 1;
    if (optnumber("POL", &factor)) {
      keyrange("POL", factor, 0, 1);
      radiation.setpol(true);
      radiation.pol = static_cast<float>(factor);
    } else if (radiation.ifsynchrotron()) {
      radiation.setpol(false);
    } else {
      radiation.setpol(true);
      radiation.pol = 1.0f;
    }
  }

  // Scans without a point say so before the wavelength they would name.
  if (count == 0) fatal<-23>();
  if (lambda[0] != 0) initlam(lines, lambda.c_str());
  if (lambda[0] == 0 || lines.ilam < 1) fatal<-24>();
  while (list != nullptr) {
    ScanNameNode* next = list->next;
    std::free(list);
    list = next;
  }
  s.assign(ps, ps + count);
  y.assign(py, py + count);
  v.assign(pw, pw + count);
  std::free(ps);
  std::free(py);
  std::free(pw);
}

// The standard's reflections from its peak-parameter file: the peak records
// whose position lies within sin theta = 1 for the run's lines, in file
// order.
// A file that cannot be read as a peak file, a negative peak count, a
// parameter that is not finite or a position 1/d of 0 or below ends the run
// with the file's name before anything is written.
std::vector<Reflex> readstandard(const model::Wavelengths& lines, std::string* file) {
  std::string buf(kNameLen + 8, '\0');
  GetStrVar("STANDARDPAR", kNameLen, buf.data());
  makeextension(buf.data(), "par", 0);
  const char* name = buf.c_str();
  *file = name;
  ParFile pf;
  if (!pf.open(name, "STANDARDPAR")) {
    wherefilesare(name);
    fatal<-10>(name);
  }
  auto damaged = [name] { fatal<-107>(name, storereasons()); };
  if (!dataerr_try([&] { pf.header(); })) damaged();
  if (pf.declared() < 0) fatal<-106>(name, 1, "PEAKZAHL", static_cast<double>(pf.declared()));
  std::vector<Reflex> liste;
  ParPeak pk;
  for (int line = 2;; ++line) {
    bool more = false;
    if (!dataerr_try([&] { more = pf.peak(pk); })) damaged();
    if (!more) break;
    // A record of an unknown kind is passed over, as every reader does.
    if (pk.type == 0) continue;
    const double values[4] = {pk.intensity, pk.position, pk.third, pk.fourth};
    for (int k = 0; k < pk.type; ++k)
      if (!std::isfinite(values[k])) fatal<-106>(name, line, "a peak parameter", values[k]);
    if (!(pk.position > 0)) fatal<-106>(name, line, "the position 1/d", pk.position);
    // A reflection at or beyond sin(theta) = 1 (2theta = 180 degrees) for
    // this wavelength lies outside every scan: passed over. Compared as it
    // is kept, in single precision.
    if (!(static_cast<float>(pk.position) < 2 * lines.l0)) continue;
    Reflex r;
    r.intensity = static_cast<float>(pk.intensity);
    r.position = static_cast<float>(pk.position);
    r.lorentz = static_cast<float>(pk.third);
    // A negative square stands for no own width, as in the line-profile model.
    r.squared = pk.fourth > 0 ? static_cast<float>(std::sqrt(pk.fourth)) : 0.0f;
    liste.push_back(std::move(r));
  }
  pf.close();
  pf.discardscope();
  return liste;
}

// The output file as named: LINTOR of the run's own keys (the control file
// and the command line; one of the configuration file is not seen), or the
// control file's name.
std::string givenname() {
  std::string name(kNameLen + 8, '\0');
  const int mode = getrekart();
  setrekart(0);
  const bool given = dataerr_try([&] { GetStrVar("LINTOR", kNameLen, name.data()); });
  setrekart(2);
  if (!given) GetStrVar("SAVEFILE", kNameLen, name.data());
  setrekart(mode);
  return name.c_str();
}

// The name written: always with the extension "ger" (the name under which
// the fitting programs look for it).
std::string outputname(const std::string& given) {
  std::vector<char> name(given.size() + 8);
  assign(given.c_str(), name.data());
  makeextension(name.data(), "ger", 1);
  return name.data();
}

// The name of the backup of a file: its extension replaced by "bak".
std::string backupname(const std::string& name) {
  std::vector<char> bak(name.size() + 8);
  assign(name.c_str(), bak.data());
  makeextension(bak.data(), "bak", 1);
  return bak.data();
}

// Keeps the profile the run replaces as "<name>.bak", whichever form LINTOR
// takes (a bare name, a name with an extension, the control file's name):
// note 400 names the copy. A copy that cannot be made does not stop the run,
// which writes the new profile and ends with status 93 (warning 401).
void keepold(const std::string& output) {
  const std::string backup = backupname(output);
  switch (keepcopy(output.c_str(), backup.c_str())) {
    case Backup::Kept:
      message<400>(output, backup);
      break;
    case Backup::Failed:
      message<401>(output, backup);
      outputfailed(401);
      break;
    case Backup::None:
      break;
  }
  std::fflush(stdout);
}

// The title as one item of the file's first record: blanks and question
// marks escaped, and brackets left open closed at its end, since the record
// reader would otherwise go on into the next line and take the first block
// for part of the title.
std::string titleitem(const char* titel) {
  std::string item = unwhite(titel);
  int depth = 0;
  for (char c : item) {
    if (c == '(' || c == '[')
      ++depth;
    else if (c == ')' || c == ']')
      --depth;
  }
  item.append(depth > 0 ? static_cast<size_t>(depth) : 0, ')');
  return item;
}

// The weight sum of the components g, in single precision.
float weightsum(const std::vector<double>& g) {
  float S = 0;
  for (double v : g) S = static_cast<float>(S + v);
  return S;
}

// The block of one reflection at theta degrees: the components the search
// left.
void writeblock(FILE* f, const Settings& set, const Search& search, double theta) {
  const std::vector<double>& g = search.g;
  const std::vector<double>& e = search.e;
  const std::vector<double>& q = search.q;
  const int n = static_cast<int>(g.size());
  const float S = weightsum(g);
  // A fit that ran away is named before the profile file is put in place.
  bool finite = std::isfinite(S) && S != 0;
  for (int k = 0; k < n; ++k)
    finite = finite && std::isfinite(g[k] / S) && std::isfinite(e[k]) && std::isfinite(q[k]) &&
             q[k] >= 0;
  if (!finite) fatal<-76>(2 * theta, set.ru);
  std::fprintf(f, "THETA=%-10.6f N=%-2d", theta, n);
  if (set.gsum) std::fprintf(f, " GSUM=%.5e", static_cast<double>(S));
  std::fprintf(f, "\n");
  for (int k = 0; k < n; ++k)
    std::fprintf(f, "%7.5f %8.7f %9.8f\n", g[k] / S, e[k], std::sqrt(q[k]));
  std::fflush(f);
}

// The scans, the wavelength file, the standard's peak file and the control
// file as the run's inputs; neither the profile file nor its backup may be
// one of them, nor the two one file.
void declarefiles() {
  std::string name(kNameLen + 8, '\0');
  for (int i = 1; dataerr_try([&] { GetIndexStrVar("VAL", 1, &i, kNameLen, name.data()); }); ++i)
    runinput("VAL[" + std::to_string(i) + "]", scanpath(name.c_str()));
  if (dataerr_try([&] { GetStrVar("STANDARDPAR", kNameLen, name.data()); })) {
    makeextension(name.data(), "par", 0);
    runinput("STANDARDPAR", name.c_str());
  }
  declarewavelengths();
  const std::string output = outputname(givenname());
  runoutput("LINTOR", output);
  runoutput("LINTOR (its backup)", backupname(output));
  const OutputClash clash = outputclash();
  if (clash.found) fatal<-67>(clash.key, clash.path, clash.otherkey, clash.otherpath);
}

void run() {
  declarefiles();
  const Settings set = readsettings();
  // The run's radiation and the lines of its wavelength, which its scans
  // settle.
  core::Radiation radiation;
  model::Wavelengths lines;
  std::vector<float> s, y, v;
  readscans(s, y, v, radiation, lines);
  mergepoints(s, y, v);

  std::string standard;
  std::vector<Reflex> liste = readstandard(lines, &standard);
  // The rest of the run looks at the run's own keys only: the control file
  // and the command line.
  setrekart(0);
  const float f = radiation.ifsynchrotron() ? 0.005f : radiation.ifneutrons() ? 0.01f : 0.02f;
  assignpoints(s, y, v, liste, lines.l0, f);
  s.clear();
  y.clear();
  v.clear();
  s.shrink_to_fit();
  y.shrink_to_fit();
  v.shrink_to_fit();

  // A profile without a single reflection to fit is no profile.
  bool any = false;
  for (const Reflex& r : liste) any = any || static_cast<int>(r.sinx.size()) > std::max(set.ru, 1);
  if (!any) fatal<-110>(standard);

  const std::string name = outputname(givenname());
  OutFile out;
  if (!out.open(name)) fatal<-148>();
  keepold(name);
  FILE* file = out.file();
  std::string titel(8001, '\0');
  if (dataerr_try([&] { GetStrVar("TITEL", 8000, titel.data()); }))
    // The title is the user's word, whatever it reads (core::usertext).
    std::fprintf(file, "TITEL=%s\n", usertext(file, titleitem(titel.c_str())).c_str());
  else
    std::fprintf(file, "\n");
  std::fflush(file);

  // One search for the run, with its settings; it takes each reflection in
  // turn.
  Search search;
  search.ru = set.ru;
  search.epsilon = set.epsilon;
  search.lines = &lines;
  search.radiation = &radiation;
  for (const Reflex& r : liste) {
    const int count = static_cast<int>(r.sinx.size());
    if (count <= std::max(set.ru, 1)) continue;
    search.take(r);
    const double angle = std::asin(r.position / (2 * lines.l0));
    double Q = 0, Q0 = 0;
    suche(search, &Q, &Q0);
    writeblock(file, set, search, angle * 180 / kPi);
    const double epsg = Q0 > 0 ? 100 * std::sqrt(Q / Q0) : 0;
    std::printf("zweiTheta=%-8.4f N=%-2d EPSG=%6.3f%c", angle * 360 / kPi,
                static_cast<int>(search.g.size()), epsg, '%');
    if (set.gsum) std::printf(" GSUM=%.5e", static_cast<double>(weightsum(search.g)));
    std::printf("\n");
    std::fflush(stdout);
  }
  if (!out.commit()) fatal<-148>();
  freelam(lines);
  setrekart(2);
}

}  // namespace

}  // namespace lintor

int main(int argc, char** argv) {
  return core::guarded([&] {
    // A first argument "-..." (--help) asks for the usage: nothing is read or written.
    if (core::usage(argc, argv, "lintor",
                    "builds an instrument-profile file from scans of a standard"))
      core::fatal_exit(0);
    core::prolog(argc, argv, "lintor.cfg");
    lintor::run();
    core::epilog();
  });
}
