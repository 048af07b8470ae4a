// kalvo: fits single peaks to scans. For each scan index i = STARTINDEX,
// STARTINDEX + 1, ... it reads the scans VAL[i,1], VAL[i,2], ... into one
// pattern, takes its start peaks and background from earlier peak-parameter
// files, fits and changes the peak set by statistical tests, and writes one
// peak-parameter file with the inverse normal matrix appended. Before an
// index is fitted its number is saved in the control file as STARTINDEX, so
// that an interrupted run resumes there; the normal end removes it.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anpa.hpp"
#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/frame.hpp"
#include "core/infile.hpp"
#include "core/keycheck.hpp"
#include "core/message.hpp"
#include "core/nspawn.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/usage.hpp"
#include "core/velmora.hpp"
#include "model/gerneu.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/parfile.hpp"
#include "model/unt.hpp"
#include "scan/apx63.hpp"

namespace kalvo {
using namespace core;
using namespace scan;
using namespace model;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kNameLength = 7996;
// The most start peaks of one scan index.
constexpr int kMostPeaks = 1000;

// One peak line of a start file, kept to carry its further items to the
// fitted peak it matches.
struct StartPeak {
  std::vector<std::string> texts;  // items after the parameters, GSUM= dropped
  int type = 0;                    // 2, 3 or 4
  float intensity = 0;
  float position = 0;  // reciprocal d
  float third = 0;
  float fourth = 0;
  float breadth = 0;  // reciprocal d
};

// A text key, or false when it is not defined.
bool textkey(const char* name, int maxlen, std::string* out) {
  std::vector<char> buf(static_cast<size_t>(maxlen) + 1);
  if (!dataerr_try([&] { GetStrVar(name, maxlen, buf.data()); })) return false;
  *out = buf.data();
  return true;
}
bool indexedtext(const char* name, int nidx, const int* idx, int maxlen, std::string* out) {
  std::vector<char> buf(static_cast<size_t>(maxlen) + 1);
  if (!dataerr_try([&] { GetIndexStrVar(name, nidx, idx, maxlen, buf.data()); })) return false;
  *out = buf.data();
  return true;
}
// A numeric key, checked: false when it is not defined; a value that is no
// finite number ends the run with a message naming the key.
bool numberkey(const char* name, double* v) { return optnumber(name, v); }
bool indexednumber(const char* name, int i, double* v) { return optnumber(name, 1, &i, v); }

// The angle window of scan index i (2theta in degrees), checked: WMIN[i] and
// WMAX[i], else WMIN and WMAX, else 0 and 180; the inner limits WMIN2[i] and
// WMAX2[i] when given. A window that is empty or reversed, or an angle
// outside 0..180 degrees, ends the run with a message naming the key.
struct Window {
  double wmin = 0, wmax = 180;
  bool haslo2 = false, hashi2 = false;
  double lo2 = 0, hi2 = 180;
};

Window readwindow(int i) {
  Window win;
  std::string lokey = keyname("WMIN", 1, &i), hikey = keyname("WMAX", 1, &i);
  if (!indexednumber("WMIN", i, &win.wmin)) {
    lokey = "WMIN";
    if (!numberkey("WMIN", &win.wmin)) win.wmin = 0;
  }
  if (!indexednumber("WMAX", i, &win.wmax)) {
    hikey = "WMAX";
    if (!numberkey("WMAX", &win.wmax)) win.wmax = 180;
  }
  keyangle(lokey, win.wmin);
  keyangle(hikey, win.wmax);
  keywindow(lokey, win.wmin, hikey, win.wmax);
  const std::string lo2key = keyname("WMIN2", 1, &i), hi2key = keyname("WMAX2", 1, &i);
  win.haslo2 = indexednumber("WMIN2", i, &win.lo2);
  win.hashi2 = indexednumber("WMAX2", i, &win.hi2);
  if (win.haslo2) keyangle(lo2key, win.lo2);
  if (win.hashi2) keyangle(hi2key, win.hi2);
  if (win.haslo2 && win.hashi2) keywindow(lo2key, win.lo2, hi2key, win.hi2);
  return win;
}

// name with the extension ext added when it has none (replace 0) or put in
// place of the one it has (replace 1).
std::string withextension(const std::string& name, const char* ext, int replace) {
  std::vector<char> buf(name.size() + std::strlen(ext) + 3);
  std::memcpy(buf.data(), name.c_str(), name.size() + 1);
  makeextension(buf.data(), ext, replace);
  return buf.data();
}

// A text without blanks at its ends.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? ""
                                    : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A text as one item of a record: without blanks at its ends (a number
// key reads as "%23.16E", with a leading blank), inner blanks and question
// marks escaped, and brackets without a partner replaced, so that the
// record reader can never take the line end for the inside of a bracket.
std::string itemtext(const std::string& text) {
  std::string t = trimmed(text);
  std::vector<size_t> open;
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k] == '(' || t[k] == '[') {
      open.push_back(k);
    } else if (t[k] == ')' || t[k] == ']') {
      if (open.empty())
        t[k] = '>';
      else
        open.pop_back();
    }
  }
  for (size_t k : open) t[k] = '<';
  return unwhite(t.c_str());
}

double twotheta(double s) { return std::asin(s) * 360 / kPi; }

// Sorting of the pattern by sin(theta), weight and intensity along.
// The context is the pattern.
bool pointless(int i, int j, void* context) {
  const auto& pattern = *static_cast<const Pattern*>(context);
  return pattern.sinx[i] < pattern.sinx[j];
}
void pointswap(int i, int j, void* context) {
  auto& pattern = *static_cast<Pattern*>(context);
  std::swap(pattern.sinx[i], pattern.sinx[j]);
  std::swap(pattern.w[i], pattern.w[j]);
  std::swap(pattern.intensitaet[i], pattern.intensitaet[j]);
}

// Breadth of a start peak: its own width combined with the spread of the
// instrument function at its angle.
float breadth(Profile& profile, const Wavelengths& lines, const StartPeak& s) {
  double b0 = 0;
  const double c = s.third, d = s.fourth;
  if (s.type != 2 && (c != 0 || d != 0)) {
    const float r = static_cast<float>(2 * d / (c + 2 * d));
    b0 = 2 * (c + d) * std::sqrt(std::sqrt(static_cast<double>(r) * r + 1) - r);
  }
  const double sint = s.position / (2 * lines.l0);
  if (!(sint > 0 && sint < 1)) return static_cast<float>(b0);
  const int saved = profile.gererr;
  profile.gererr = 0;
  ger(profile, sint);
  const bool failed = profile.gererr != 0;
  profile.gererr = saved;
  if (failed) return static_cast<float>(b0);
  const float* g = profile.g;
  const float* e = profile.e;
  const float* q = profile.q;
  double G = 0, ge = 0, gee = 0;
  for (int k = 0; k < profile.n; ++k) {
    G += g[k];
    ge += static_cast<double>(g[k]) * e[k];
    gee += static_cast<double>(g[k]) *
           (static_cast<double>(e[k]) * e[k] + static_cast<double>(q[k]) * q[k]);
  }
  if (!(G > 0)) return static_cast<float>(b0);
  const double V = gee - ge * ge / G;
  return static_cast<float>(
      std::sqrt(b0 * b0 + (4 * V / G) * (4 * lines.l0 * lines.l0 -
                                         static_cast<double>(s.position) * s.position)));
}

// The comment of the restart point: the text of message 238 without line
// ends.
std::string restartcomment() {
  std::string t = message_text<238>();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

bool saveoff() {
  std::string save;
  return textkey("SAVE", 79, &save) && (save[0] == 'N' || save[0] == 'n');
}

// The start files the user names (the same for every index), with their
// keys, as the fit reads them; empty when each index starts from its own
// output.
std::vector<std::pair<std::string, std::string>> startfiles() {
  std::vector<std::pair<std::string, std::string>> files;
  std::string name;
  if (textkey("STARTPARAM", kNameLength, &name)) {
    files.emplace_back("STARTPARAM", withextension(name, "par", 0));
  } else {
    for (int k = 1; indexedtext("STARTPARAM", 1, &k, kNameLength, &name); ++k)
      files.insert(files.begin(),
                   {"STARTPARAM[" + std::to_string(k) + "]", withextension(name, "par", 0)});
  }
  return files;
}

// The files of one scan index: the peak file it writes and the start files
// it reads.
struct IndexFiles {
  int index = 0;
  std::string key;     // OUTPUT[i]
  std::string given;   // the peak file as named (OUTPUT[i], else VAL[i,1]), with ".par"
  std::string output;  // the peak file written: given, or a name of its own
  std::vector<std::pair<std::string, std::string>> starts;  // keys and files
  bool named = false;                                       // the user named the start files
  bool bgallowed = true;  // the start files may give the background
};

// A name of its own for the peak file of index i when given is the file of
// an earlier index: "<name>_<k>" with the extension of given, k = i, i + 1,
// ..., the first that no earlier index writes.
std::string ownname(const std::string& given, int i, const std::vector<IndexFiles>& earlier) {
  auto taken = [&earlier](const std::string& name) {
    for (const IndexFiles& f : earlier)
      if (samefile(f.output, name)) return true;
    return false;
  };
  if (!taken(given)) return given;
  const char* ext = getextension(given.c_str());
  const size_t cut = ext != nullptr ? given.size() - std::strlen(ext) - 1 : given.size();
  const std::string stem = given.substr(0, cut);
  const std::string tail = given.substr(cut);
  for (int k = i;; ++k) {
    std::string name = stem;
    name += "_" + std::to_string(k);
    name += tail;
    if (!taken(name)) return name;
  }
}

// Every file the run reads and every peak file it writes, before anything is
// written: no output may be a scan, a start file, a background curve, the
// wavelength file, the instrument profile or the control file. Two indices
// that name one peak file get files of their own (warning 239), and each
// index starts, without start files named, from the file it writes. A start
// file that is the output of its own index is the peak file refined in
// place; one that another index reads as well may not be an output
// (message -68).
std::vector<IndexFiles> declarefiles(int startindex) {
  const auto starts = startfiles();
  for (const auto& [key, path] : starts) runinput(key, path);
  const bool several = !starts.empty() && starts.front().first != "STARTPARAM";
  std::vector<IndexFiles> plan;
  for (int i = startindex;; ++i) {
    int vi[2] = {i, 1};
    std::string first;
    if (!indexedtext("VAL", 2, vi, kNameLength, &first)) break;
    std::string name;
    for (int j = 1; (vi[1] = j, indexedtext("VAL", 2, vi, kNameLength, &name)); ++j)
      runinput("VAL[" + std::to_string(i) + "," + std::to_string(j) + "]", scanpath(name.c_str()));
    IndexFiles f;
    f.index = i;
    f.key = "OUTPUT[" + std::to_string(i) + "]";
    std::string output;
    if (!indexedtext("OUTPUT", 1, &i, kNameLength, &output))
      output = withextension(first, "par", 1);
    f.given = withextension(output, "par", 0);
    f.output = ownname(f.given, i, plan);
    if (f.output != f.given) message<239>(f.given.c_str(), i, f.output.c_str());
    f.named = !starts.empty();
    f.bgallowed = !several;
    f.starts = starts;
    if (starts.empty()) f.starts.emplace_back(f.key + " (its own start peaks)", f.output);
    plan.push_back(std::move(f));
  }
  declarecurves();
  declarewavelengths();
  for (const IndexFiles& f : plan)
    if (!f.named) runinput(f.starts.front().first, f.output);
  for (const IndexFiles& out : plan)
    for (const IndexFiles& other : plan)
      if (other.index != out.index)
        for (const auto& [key, path] : other.starts)
          if (samefile(out.output, path)) fatal<-68>(out.key, out.output, key, path, other.index);
  for (const IndexFiles& f : plan) {
    std::vector<std::string> startkeys;
    startkeys.reserve(f.starts.size());
    for (const auto& start : f.starts) startkeys.push_back(start.first);
    runoutput(f.key, f.output, startkeys);
  }
  return plan;
}

// Start peaks and background of one index from its start files.
struct StartSet {
  std::vector<StartPeak> peaks;
  int counts[5] = {0, 0, 0, 0, 0};
  int ru = -1;
  std::vector<float> bg;
};

void readstartfiles(Profile& profile, const Reading& reading, const Wavelengths& lines,
                    const std::vector<std::string>& files, bool named, bool bgallowed,
                    StartSet* start) {
  const double lo = 2 * lines.l0 * reading.sinxmin, hi = 2 * lines.l0 * reading.sinxmax;
  for (const std::string& name : files) {
    ParFile pf;
    if (!pf.open(name, "STARTPARAM")) {
      message<4>(name.c_str());
      if (named) wherefilesare(name.c_str());
      // A start file the user named is an input not read; the output of
      // the index as its start file is missing before its first fit.
      if (named || errno != ENOENT) inputfailed(4);
      continue;
    }
    message<5>(name.c_str());
    // A start file that cannot be read as a peak file ends the run with its
    // name and the store's reason, before anything of this index is written.
    int line = 1;
    auto damaged = [&name] { fatal<-107>(name, storereasons()); };
    if (!dataerr_try([&] { pf.header(); })) damaged();
    if (pf.declared() < 0) fatal<-106>(name, line, "PEAKZAHL", static_cast<double>(pf.declared()));
    ParPeak pk;
    for (;;) {
      bool more = false;
      if (!dataerr_try([&] { more = pf.peak(pk); })) damaged();
      if (!more) break;
      ++line;
      if (pk.type == 0) fatal<-106>(name, line, "the parameter count", pk.count);
      const double values[4] = {pk.intensity, pk.position, pk.third, pk.fourth};
      for (int k = 0; k < pk.type; ++k)
        if (!std::isfinite(values[k])) fatal<-106>(name, line, "a peak parameter", values[k]);
      if (!(pk.position >= lo && pk.position <= hi)) continue;
      StartPeak s;
      s.type = pk.type;
      // Every parameter starts non-negative, as the fit keeps it.
      s.intensity = static_cast<float>(std::fmax(pk.intensity, 0.0));
      s.position = static_cast<float>(pk.position);
      s.third = static_cast<float>(std::fmax(pk.third, 0.0));
      s.fourth = static_cast<float>(std::fmax(pk.fourth, 0.0));
      for (const std::string& item : pk.items)
        if (item.compare(0, 5, "GSUM=") != 0) s.texts.push_back(item);
      ++start->counts[s.type];
      start->peaks.push_back(std::move(s));
    }
    if (start->ru == -1 && bgallowed) {
      std::vector<float> bg;
      int count = -1;
      if (!dataerr_try([&] { count = pf.background(&bg); })) damaged();
      if (count >= 0) {
        start->ru = count;
        for (float& v : bg) v = std::fmax(v, 0.0f);
        start->bg = bg;
      }
    }
    pf.close();
    pf.discardscope();
  }
  for (StartPeak& s : start->peaks) s.breadth = breadth(profile, lines, s);
}

// Peak kinds of a set in writing order.
struct KindView {
  int type, count;
  const float* par;
};

void writepeakfile(Profile& profile, const Reading& reading, const Wavelengths& lines,
                   const core::Radiation& radiation, FILE* f, const PeakSet* set,
                   const float* matrix, float Q, const std::string& title, double measuredlo,
                   double measuredhi, const std::string& lintor, const std::string& lambda,
                   const std::vector<StartPeak>& starts) {
  // The texts of the header are the user's (core::usertext): a title or a
  // name that reads "NaN" is no number.
  std::fprintf(f, "PEAKZAHL=%d TITEL=%s WMIN=%.3f WMAX=%.3f WMIN2=%.5f WMAX2=%.5f LINTOR=%s Q=%f",
               set->count2 + set->count3 + set->count4, usertext(f, itemtext(title)).c_str(),
               measuredlo, measuredhi, twotheta(reading.sinxmin), twotheta(reading.sinxmax),
               usertext(f, itemtext(lintor)).c_str(), static_cast<double>(Q));
  const char* kind = radiation.ifneutrons()      ? "NEUTRONS"
                     : radiation.ifsynchrotron() ? "SYNCHROTRON"
                                                 : "LAMBDA";
  std::fprintf(f, " %s=%s", kind, usertext(f, itemtext(lambda)).c_str());
  if (radiation.ifpol()) std::fprintf(f, " POL=%.5f", static_cast<double>(radiation.pol));
  std::string text;
  if (textkey("UNT", 8000, &text)) std::fprintf(f, " UNT=%s", usertext(f, itemtext(text)).c_str());
  if (textkey("UNTC", 8000, &text))
    std::fprintf(f, " UNTC=%s", usertext(f, itemtext(text)).c_str());
  if (textkey("EPS1", 8000, &text))
    std::fprintf(f, " EPS1=%s", usertext(f, itemtext(text)).c_str());
  else
    std::fprintf(f, " EPS1=0.0");
  for (const char* key : {"EPS2", "EPS3", "EPS4"})
    if (textkey(key, 8000, &text))
      std::fprintf(f, " %s=%s", key, usertext(f, itemtext(text)).c_str());
  int k = 1;
  for (const CutInterval* c = reading.cut; c != nullptr; c = c->next, ++k)
    std::fprintf(f, " CUT[%d]=%.3f:%.3f", k, twotheta(c->lower), twotheta(c->upper));
  if (textkey("TubeTails", 8000, &text))
    std::fprintf(f, " TubeTails=%s", usertext(f, itemtext(text)).c_str());
  std::fprintf(f, "\n");

  // Each start peak goes to the fitted peak nearest in position and breadth.
  const KindView kinds[3] = {
      {2, set->count2, set->par2}, {3, set->count3, set->par3}, {4, set->count4, set->par4}};
  std::vector<std::vector<float>> width(3);
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < kinds[t].count; ++i)
      width[t].push_back(hwb(&profile, lines, kinds[t].type, i, set));
  std::vector<int> matchkind(starts.size(), 0), matchindex(starts.size(), 0);
  for (size_t s = 0; s < starts.size(); ++s) {
    const double b = starts[s].breadth;
    double best = 2.0;
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < kinds[t].count; ++i) {
        const double h = width[t][i];
        const double d = (std::fabs(b - h) +
                          std::fabs(starts[s].position - kinds[t].par[kinds[t].type * i + 1])) /
                         (h + b);
        if (d < best) {
          best = d;
          matchkind[s] = kinds[t].type;
          matchindex[s] = i;
        }
      }
    }
  }

  for (int t = 0; t < 3; ++t) {
    const KindView& kv = kinds[t];
    for (int i = 0; i < kv.count; ++i) {
      const float* p = kv.par + kv.type * i;
      if (kv.type == 2)
        std::fprintf(f, "2 %14.6E %10.7f", static_cast<double>(p[0]), static_cast<double>(p[1]));
      else if (kv.type == 3)
        std::fprintf(f, "3 %14.6E %10.7f %.7f", static_cast<double>(p[0]),
                     static_cast<double>(p[1]), static_cast<double>(p[2]));
      else
        std::fprintf(f, "4 %14.6E %10.7f %.7f %.9f", static_cast<double>(p[0]),
                     static_cast<double>(p[1]), static_cast<double>(p[2]),
                     static_cast<double>(p[3]));
      double gsum;
      if (parfile_gsum(profile, lines, p[1], &gsum)) std::fprintf(f, " GSUM=%.5f", gsum);
      for (size_t s = 0; s < starts.size(); ++s)
        if (matchkind[s] == kv.type && matchindex[s] == i)
          for (const std::string& item : starts[s].texts)
            std::fprintf(f, " %s", usertext(f, item).c_str());
      std::fprintf(f, "\n");
    }
  }

  std::fprintf(f, "%d ", set->ru);
  for (int j = 0; j < set->ru; ++j) std::fprintf(f, "%14.6E ", static_cast<double>(set->bg[j]));
  std::fprintf(f, "\n");
  const int p = nparam(set);
  for (int r = 0; r < p; ++r) {
    for (int c = 0; c <= r; ++c)
      std::fprintf(f, "%14.6E ", static_cast<double>(matrix[tri(r) + c]));
    std::fprintf(f, "\n");
  }
}

// Whether the fitted set and its sum of squares are finite numbers.
bool finitefit(const PeakSet* set, float Q) {
  bool finite = std::isfinite(Q);
  const float* pars[3] = {set->par2, set->par3, set->par4};
  const int counts[3] = {2 * set->count2, 3 * set->count3, 4 * set->count4};
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < counts[t]; ++k) finite = finite && std::isfinite(pars[t][k]);
  for (int k = 0; k < set->ru; ++k) finite = finite && std::isfinite(set->bg[k]);
  return finite;
}

void freepattern(Pattern& pattern) {
  std::free(pattern.sinx);
  std::free(pattern.intensitaet);
  std::free(pattern.w);
  std::free(pattern.y);
  pattern.sinx = pattern.intensitaet = pattern.w = pattern.y = nullptr;
  pattern.m = 0;
}

// One scan index from reading to writing, with its files as declared; its
// scans are read into pattern, settle the run's radiation and load the run's
// lines.
void fitindex(Pattern& pattern, Profile& profile, Reading& reading, Wavelengths& lines,
              core::Radiation& radiation, const IndexFiles& plan, const std::string& lintor) {
  int i = plan.index;
  int vi[2] = {i, 1};

  // Scan window.
  const Window win = readwindow(i);
  reading.sinxmin = static_cast<float>(std::sin(win.wmin / 2 * kPi / 180));
  reading.sinxmax = static_cast<float>(std::sin(win.wmax / 2 * kPi / 180));

  // The scans of the index, read into one pattern.
  ScanNameNode* list = nullptr;
  ScanNameNode** tail = &list;
  for (int j = 1;; ++j) {
    vi[1] = j;
    std::string name;
    if (!indexedtext("VAL", 2, vi, kNameLength, &name)) break;
    auto* node = kcalloc<ScanNameNode>(1);
    std::snprintf(node->name, sizeof node->name, "%s", name.c_str());
    *tail = node;
    tail = &node->next;
  }
  // The radiation or wavelength name of the index, as the scans and keys
  // give it.
  std::vector<char> lambda(kNameLength + 1, 0);
  freepattern(pattern);
  const int failuresbefore = inputfailures();
  getval(list, reading, radiation, pattern.ddm, kNameLength, lambda.data(), &pattern.m,
         &pattern.sinx, &pattern.intensitaet, &pattern.w, profile.iftubetails);
  while (list != nullptr) {
    ScanNameNode* next = list->next;
    std::free(list);
    list = next;
  }

  // An index without points is passed over; its scans may name no
  // radiation either. Unless a scan could not be read (and said so), the
  // window holds none of the points of its scans: the run goes on with the
  // other indices and ends with status 92.
  if (pattern.m == 0) {
    freepattern(pattern);
    if (inputfailures() == failuresbefore) {
      message<424>(i, win.wmin, win.wmax);
      inputfailed(424);
    }
    return;
  }
  // Polarisation and wavelength.
  if (!radiation.ifneutrons()) {
    double polkey;
    if (numberkey("POL", &polkey)) {
      keyrange("POL", polkey, 0, 1);
      radiation.pol = static_cast<float>(polkey);
      radiation.setpol(true);
    } else if (radiation.ifsynchrotron()) {
      radiation.setpol(false);
    } else {
      radiation.pol = 1.0f;
      radiation.setpol(true);
    }
  }
  initlam(lines, lambda.data());
  if (lines.ilam == 0) {
    fatal<-226>(lambda.data());
  }

  message<3>(i, pattern.m);

  heapsortid(pattern.m, &pattern, pointless, pointswap);
  // Mean log weighted intensity for the background order, over the points
  // that have one.
  float sum = 0;
  int counted = 0;
  for (int k = 0; k < pattern.m; ++k) {
    const float v = pattern.intensitaet[k] * pattern.intensitaet[k] * pattern.w[k];
    if (v > 0) {
      sum += std::log(v);
      ++counted;
    }
  }
  const float L = counted > 0 ? sum / counted : 0;
  pattern.y = kcalloc<float>(static_cast<size_t>(pattern.m));
  float smin = pattern.sinx[0], smax = pattern.sinx[0];
  for (int k = 1; k < pattern.m; ++k) {
    smin = std::fmin(smin, pattern.sinx[k]);
    smax = std::fmax(smax, pattern.sinx[k]);
  }
  reading.sinxmin = smin;
  reading.sinxmax = smax;
  const double measuredlo = twotheta(smin), measuredhi = twotheta(smax);
  if (win.haslo2) reading.sinxmin = static_cast<float>(std::sin(win.lo2 * kPi / 360));
  if (win.hashi2) reading.sinxmax = static_cast<float>(std::sin(win.hi2 * kPi / 360));
  // The fit range: WMIN2[i] and WMAX2[i], each else the end of the measured
  // points; one given beyond the other end leaves it empty.
  if ((win.haslo2 || win.hashi2) && !(reading.sinxmin < reading.sinxmax))
    keywindow(keyname("WMIN2", 1, &i), twotheta(reading.sinxmin), keyname("WMAX2", 1, &i),
              twotheta(reading.sinxmax));

  // Start files and the background order.
  int ru = -1;
  optint("RU", &ru);
  std::vector<std::string> files;
  for (const auto& start : plan.starts) files.push_back(start.second);

  StartSet start;
  start.ru = ru;
  readstartfiles(profile, reading, lines, files, plan.named, plan.bgallowed && ru == -1, &start);
  ru = start.ru;

  if (ru < 0) {
    const float order = std::ceil(std::fmax(L, 0.0f) * std::log(smax / smin) + 0.7f);
    std::string unt;
    const int curve = textkey("UNT", 8000, &unt) ? 1 : 0;
    // Counts of many decades over a wide range ask for more coefficients
    // than a background can have: the order is cut to the largest.
    if (!(order + static_cast<float>(curve) <= static_cast<float>(kMostBackground))) {
      message<341>(i, kMostBackground);
      ru = kMostBackground;
    } else {
      ru = static_cast<int>(order) + curve;
    }
  }
  // A background order beyond the largest is refused before the window is
  // judged by it.
  if (ru > kMostBackground) fatal<-117>(ru, kMostBackground);
  // The fit's normal matrix and every step grow with the parameters: a
  // window gets at most kMostPeaks start peaks, and fewer parameters than
  // measured points (the others could not be determined).
  const int startcount = static_cast<int>(start.peaks.size());
  if (startcount > kMostPeaks) fatal<-118>(i, startcount, kMostPeaks);
  const int startparams =
      2 * start.counts[2] + 3 * start.counts[3] + 4 * start.counts[4] + std::max(ru, 0);
  if (startcount > 0 && startparams > pattern.m)
    fatal<-119>(i, startcount, ru, startparams, pattern.m);

  // More points than background coefficients, or the fit has nothing to
  // tell the background from the peaks by (its matrix would not invert).
  if (pattern.m <= ru) fatal<-111>(pattern.m, ru);

  // The index is taken up, its inputs read: the restart point.
  SetComment(restartcomment().c_str());
  SetVar("STARTINDEX", i);
  if (!saveoff()) {
    std::string savefile;
    if (textkey("SAVEFILE", kNameLength, &savefile) && !savefile.empty())
      savecontrolfile(savefile.c_str());
  }

  PeakSet* set = nullptr;
  peakalloc(nullptr, &set, 0, 0, ru, start.counts[2], start.counts[3], start.counts[4]);
  int slot[5] = {0, 0, 0, 0, 0};
  for (const StartPeak& s : start.peaks) {
    float* b = s.type == 2   ? set->par2 + 2 * slot[2]
               : s.type == 3 ? set->par3 + 3 * slot[3]
                             : set->par4 + 4 * slot[4];
    ++slot[s.type];
    b[0] = s.intensity;
    b[1] = s.position;
    if (s.type >= 3) b[2] = s.third;
    if (s.type == 4) b[3] = s.fourth;
  }
  for (int k = 0; k < ru && k < static_cast<int>(start.bg.size()); ++k) set->bg[k] = start.bg[k];

  float* matrix = nullptr;
  float Q = 0;
  IndexFit fit;
  fit.curves.reading = &reading;
  fit.curves.lines = &lines;
  fit.curves.radiation = &radiation;
  fit.curves.pattern = &pattern;
  anpa(fit, profile, &set, &matrix, &Q);
  // A fit that ran away (a sum of squares or a parameter that is not
  // finite) is named as such before anything is written for the index.
  if (!finitefit(set, Q))
    fatal<-74>(i, set->count2 + set->count3 + set->count4, set->ru, pattern.m);

  // The output file, as declared before the first index (a name of its own
  // when an earlier index writes the name given), goes back into the
  // control file.
  const std::string& output = plan.output;
  SetIndexStrVar("OUTPUT", 1, &i, output.c_str());

  std::string title;
  if (!indexedtext("TITEL", 1, &i, 8000, &title)) title = output;
  OutFile out;
  if (!out.open(output)) {
    fatal<-150>();
  }
  writepeakfile(profile, reading, lines, radiation, out.file(), set, matrix, Q, title, measuredlo,
                measuredhi, lintor, lambda.data(), start.peaks);
  if (!out.commit()) {
    fatal<-150>();
  }

  peakfree(&set);
  std::free(matrix);
  freepattern(pattern);
}

void run(int argc, char** argv) {
  // A first argument "-..." (--help) asks for the usage: nothing is read or written.
  if (usage(argc, argv, "kalvo", "fits single peaks with background to measured scans"))
    fatal_exit(0);
  prolog(argc, argv, "kalvo.cfg");

  int threads = 1;
  optint("NTHREADS", &threads);
  if (threads > kMostThreads) fatal<-123>("NTHREADS", threads, kMostThreads);
  nthreads = static_cast<int>(keyatleast("NTHREADS", threads, 1, "the run uses 1 thread"));

  // Calibration constants of the instrument function: copied from the
  // configuration into the run scope when the control file lacks them.
  std::string text;
  setrekart(0);
  const bool own = textkey("EPS1", 8000, &text) && textkey("EPS2", 8000, &text);
  setrekart(2);
  if (!own) {
    std::string eps1, eps2;
    if (textkey("EPS1", 8000, &eps1) && textkey("EPS2", 8000, &eps2)) {
      SetComment(" Diese Eichkonstanten wurden aus kalvo.cfg kopiert");
      SetStrVar("EPS1", trimmed(eps1).c_str());
      SetStrVar("EPS2", trimmed(eps2).c_str());
    }
  }

  int startindex = 1;
  optint("STARTINDEX", &startindex);
  // A run without a scan to fit has nothing to do.
  {
    const int first[2] = {startindex, 1};
    std::string scan;
    if (!indexedtext("VAL", 2, first, kNameLength, &scan)) fatal<-109>(keyname("VAL", 2, first));
  }
  // The keys every index is fitted with are checked before the first peak
  // file or restart point is written: the calibration constants of the
  // instrument function, which each peak file carries, the polarisation and
  // the angle window of every index.
  for (const char* key : {"EPS1", "EPS2", "EPS3", "EPS4"}) {
    double eps = 0;
    optnumber(key, &eps);
  }
  double polkey = 1;
  if (numberkey("POL", &polkey)) keyrange("POL", polkey, 0, 1);
  for (int i = startindex;; ++i) {
    int vi[2] = {i, 1};
    std::string first;
    if (!indexedtext("VAL", 2, vi, kNameLength, &first)) break;
    readwindow(i);
  }
  // The run's instrument profile, for every index.
  Profile profile;
  std::string lintor;
  std::string why;
  if (textkey("LINTOR", kNameLength, &lintor) && !lintor.empty()) {
    if (!ger1(profile, lintor.c_str(), &why)) fatal<-95>(lintor, gerfile(lintor.c_str()), why);
  } else
    message<237>();
  Reading reading;
  cutinit(reading);
  // The run's radiation and the lines of its wavelength, which the scans of
  // each index settle.
  core::Radiation radiation;
  Wavelengths lines;
  // The measured pattern of the index being fitted, read anew for each.
  Pattern pattern;
  TubeTails tubetails;
  tubetailinit(tubetails, radiation);

  for (const IndexFiles& files : declarefiles(startindex))
    fitindex(pattern, profile, reading, lines, radiation, files, lintor);

  tubetailfree(tubetails);
  cutfree(reading);
  ger2(profile);
  freelam(lines);
  DelVar("STARTINDEX");
  epilog();
}

}  // namespace
}  // namespace kalvo

int main(int argc, char** argv) {
  return core::guarded([&] { kalvo::run(argc, argv); });
}
