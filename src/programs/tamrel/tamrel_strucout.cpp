// The refined and the simplified structure file of each phase.
#include "tamrel_strucout.hpp"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/message.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "tamrel.hpp"
#include "tamrel_datasets.hpp"

namespace tamrel {

using namespace core;
using namespace crystal;

namespace {

// Longest line of the header items, and of the atom items.
constexpr int kHeaderLimit = 78;
constexpr int kAtomLimit = 77;

// Formats in two passes. A va_copy measures the length without writing, then the string is sized
// to that length and filled. The size passed is one more than the length, to leave room for the
// terminator. A negative length (a format error) gives an empty string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // copy was started by va_copy.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// A negative decimals count is written with no decimals.
int decimalsof(const ParamRecord& r) { return r.decimals > 0 ? r.decimals : 0; }

// The refined value sits on a bound: both exactly 0, or equal to 20 units of
// the last place.
bool onbound(double value, const char* bound) {
  // The bound text is turned into a number by Wert. Exact zeros are handled first because 0/0 in
  // the relative test below would be NaN, which compares false. The relative gap must be under 20
  // × 2^-52. For example, a bound of 1.0 and a value of 1.0 + 1e-15 give 1e-15 / 2 = 5e-16, which
  // counts as on the bound.
  const double limit = Wert(bound);
  if (value == 0.0 && limit == 0.0) return true;
  return std::fabs(value - limit) / (std::fabs(value) + std::fabs(limit)) < 4.440892098500626e-15;
}

// Items written one after the other, folded at blanks: an item goes to the
// next line when the characters on the line and its own length exceed the
// limit; an item that ended its line in the structure file ends it again.
struct Lines {
  const crystal::Refinement& refinement;
  FILE* file;
  int column = 0;
  bool open = false;  // the last item did not end its line

  // Passes the record's user texts to usertext before anything is written. Then it folds: with the
  // header limit 78, an item of 10 characters at column 70 gives 80 > 78, so it starts a new line;
  // otherwise a blank separates it from the previous item. An item marked endsline closes its line
  // and leaves nothing open.
  void put(const ParamRecord& r, bool header) {
    std::vector<std::string> users;
    const std::string text = recordtext(refinement, r, header, &users);
    // Names, bounds and formulas are the user's words, whatever they read.
    for (const std::string& t : users) usertext(file, t);
    const int limit = header ? kHeaderLimit : kAtomLimit;
    const int len = static_cast<int>(text.size());
    if (column > 0) {
      if (len + column > limit) {
        std::fputc('\n', file);
        column = 0;
      } else {
        std::fputc(' ', file);
        ++column;
      }
    }
    std::fputs(text.c_str(), file);
    if (r.endsline) {
      std::fputc('\n', file);
      column = 0;
      open = false;
    } else {
      column += len;
      open = true;
    }
  }
  // A new section (the header, an atom) starts at column 0 on a new line.
  void section() {
    // A newline is written only when the last item left its line open, so an item that ended its
    // own line gets no blank line after it.
    if (open) std::fputc('\n', file);
    open = false;
    column = 0;
  }
};

// The header items always start on a fresh line and fold at the header limit, not the atom limit.
void header(Lines& lines, const PhaseRecord* phase) {
  lines.section();
  for (int i = 0; i < phase->nparams; ++i) lines.put(phase->params[i], true);
}

// ---------------------------------------------------------------------------
// The per-set line quantities of the simplified file

enum Quantity { Q_DELTASK, Q_DELTAZWEITHETA, Q_B1, Q_K1, Q_K2, Q_K3, Q_B2 };

// The three format strings take their values in the order given in their comments. For families
// with decimals set, the precision comes from decimalsfor and is passed through %.*f. found and
// foundiref index LineProbe::found.
struct Family {
  Quantity q;
  const char* setline;     // set s + 1, value
  const char* choiceline;  // set s + 1, s, s
  const char* reflline;    // s, h, k, l, value
  bool decimals;           // written with the five-significant-digit decimals
  int found;               // the per-set marks of the model
  int foundiref;
};

// Indexed by Quantity (kFamilies[Q_B2], kFamilies[q]), so the rows must stay in the enum's order.
const Family kFamilies[] = {
    {Q_DELTASK, "DELTAsk[%d]=%.8f\n",
     "DELTAsk[%d]=ifthenelse(ifdef(DELTAsk%d[h,k,l]),DELTAsk%d[h,k,l],0)\n",
     "DELTAsk%d[%d,%d,%d]=%.8f\n", false, FOUND_DELTASK, FOUND_DELTASK_IREF},
    {Q_DELTAZWEITHETA, "DELTAzweiTheta[%d]=%.5f\n",
     "DELTAzweiTheta[%d]=ifthenelse(ifdef(DELTAzweiTheta%d[h,k,l]),DELTAzweiTheta%d[h,k,l],0)\n",
     "DELTAzweiTheta%d[%d,%d,%d]=%.5f\n", false, FOUND_DELTAZWEITHETA, FOUND_DELTAZWEITHETA_IREF},
    {Q_B1, "B1[%d]=%.*f\n", "B1[%d]=ifthenelse(ifdef(B1%d[h,k,l]),B1%d[h,k,l],0)\n",
     "B1%d[%d,%d,%d]=%.*f\n", true, FOUND_B1, FOUND_B1_IREF},
    {Q_K1, "k1[%d]=%.*f\n", "k1[%d]=ifthenelse(ifdef(k1%d[h,k,l]),k1%d[h,k,l],0)\n",
     "k1%d[%d,%d,%d]=%.*f\n", true, FOUND_K1, FOUND_K1_IREF},
    {Q_K2, "k2[%d]=%.*f\n", "k2[%d]=ifthenelse(ifdef(k2%d[h,k,l]),k2%d[h,k,l],0)\n",
     "k2%d[%d,%d,%d]=%.*f\n", true, FOUND_K2, FOUND_K2_IREF},
    {Q_K3, "k3[%d]=%.*f\n", "k3[%d]=ifthenelse(ifdef(k3%d[h,k,l]),k3%d[h,k,l],0)\n",
     "k3%d[%d,%d,%d]=%.*f\n", true, FOUND_K3, FOUND_K3_IREF},
    {Q_B2, "B2[%d]=%.*f\n", "B2[%d]=ifthenelse(ifdef(B2%d[h,k,l]),B2%d[h,k,l],0)\n",
     "B2%d[%d,%d,%d]=%.*f\n", true, FOUND_B2, FOUND_B2_IREF},
};

double valueof(const FRecord* f, Quantity q) {
  switch (q) {
    case Q_DELTASK:
      return f->DELTAsk;
    case Q_DELTAZWEITHETA:
      return f->DELTAzweiTheta;
    case Q_B1:
      return f->B1;
    case Q_K1:
      return f->k1;
    case Q_K2:
      return f->k2;
    case Q_K3:
      return f->k3;
    default:
      return f->B2;
  }
}

// Two values of a set count as equal (to single precision).
bool same(Quantity q, double a, double b) {
  constexpr double m = DBL_MIN;
  constexpr double eps = 1.1920928955078125e-07;
  switch (q) {
    case Q_DELTASK:
    case Q_DELTAZWEITHETA:
      if (std::fabs(a) < m && std::fabs(b) < m) return true;
      return std::fabs(a) >= m && std::fabs(b) >= m && std::fabs(a - b) < eps * std::fabs(a + b);
    case Q_K3:
      if (std::fabs(a) < m && std::fabs(b) < m) return true;
      return std::fabs(a) >= m && std::fabs(b) >= m &&
             std::fabs(a - b) < eps * (std::fabs(a) + std::fabs(b));
    default:
      if (a < m && b < m) return true;
      return a >= m && b >= m && std::fabs(a - b) < eps * (a + b);
  }
}

// Five significant digits of v (of |v| for k3); no decimals below DBL_MIN.
int fivedigits(Quantity q, double v) {
  // Example: 0.01234 gives floor(log10) = -2, so d = 6 and the value is written as 0.012340. 12345
  // gives d = 0. A NaN fails the test and also gets 0.
  const double x = q == Q_K3 ? std::fabs(v) : v;
  if (!(x >= DBL_MIN)) return 0;
  const int d = 4 - static_cast<int>(std::floor(std::log10(x)));
  return d > 0 ? d : 0;
}

// The value as written: broadenings not below 0, k1 within 0..1.
double written(Quantity q, double v) {
  switch (q) {
    case Q_B1:
    case Q_K2:
    case Q_B2:
      return v > 0 ? v : 0.0;
    case Q_K1:
      return v < 0 ? 0.0 : v > 1 ? 1.0 : v;
    default:
      return v;
  }
}

// A k1 of 1 or more is written as exactly 1, so it takes no decimals.
int decimalsfor(Quantity q, double v) { return q == Q_K1 && v >= 1 ? 0 : fivedigits(q, v); }

bool given(const PhaseRecord* phase, int set, const Family& f) {
  // A phase without probes, or a set beyond them, contributes no family line.
  if (phase->probes == nullptr || set >= phase->nprobes) return false;
  const LineProbe& p = phase->probes[set];
  return p.found[f.found] != 0 || p.found[f.foundiref] != 0;
}

// Works in three passes over the reflections. The first records each set's first value and clears
// consistent if any later value differs by the measure in same(). The second writes one line per
// set: the value when the set is consistent, otherwise a choice line that reads per-reflection
// entries. The third writes those per-reflection entries for the inconsistent sets only. Each
// reflection's iref must lie in 0..RefMult-1, since it indexes these vectors.
void family(FILE* file, const PhaseRecord* phase, const Family& f) {
  const int sets = phase->RefMult;
  const Family& b2 = kFamilies[Q_B2];
  std::vector<char> part(static_cast<size_t>(sets)), seen(static_cast<size_t>(sets)),
      consistent(static_cast<size_t>(sets));
  std::vector<double> value(static_cast<size_t>(sets));
  for (int s = 0; s < sets; ++s) {
    const bool k = f.q == Q_K1 || f.q == Q_K2 || f.q == Q_K3;
    // k1, k2 and k3 lines are left out for a set whose probe marks B2.
    part[static_cast<size_t>(s)] = given(phase, s, f) && !(k && given(phase, s, b2));
  }
  for (int i = 0; i < phase->nrefl; ++i) {
    const ReflectionRecord* r = phase->refl[i];
    const size_t s = static_cast<size_t>(r->iref);
    if (!part[s]) continue;
    for (const FRecord* fr : {r->fr1, r->fr2}) {
      if (fr == nullptr) continue;
      const double v = valueof(fr, f.q);
      if (!seen[s]) {
        value[s] = v;
        seen[s] = consistent[s] = 1;
      } else if (!same(f.q, value[s], v)) {
        consistent[s] = 0;
      }
    }
  }
  for (int s = 0; s < sets; ++s) {
    const size_t u = static_cast<size_t>(s);
    if (!part[u] || !seen[u]) continue;
    if (!consistent[u]) {
      // The name suffix is s while the set index is s + 1, so set 0 reads DELTAsk0[h,k,l].
      std::fprintf(file, f.choiceline, s + 1, s, s);
    } else if (f.decimals) {
      std::fprintf(file, f.setline, s + 1, decimalsfor(f.q, value[u]), written(f.q, value[u]));
    } else {
      std::fprintf(file, f.setline, s + 1, value[u]);
    }
  }
  for (int i = 0; i < phase->nrefl; ++i) {
    const ReflectionRecord* r = phase->refl[i];
    const int s = r->iref;
    const size_t u = static_cast<size_t>(s);
    if (!part[u] || !seen[u] || consistent[u]) continue;
    const int32_t* hkl = r->fr1->hkl[0];
    int sign = 1;
    for (const FRecord* fr : {r->fr1, r->fr2}) {
      if (fr == nullptr) continue;
      const double v = valueof(fr, f.q);
      const int h = sign * hkl[0], k = sign * hkl[1], l = sign * hkl[2];
      if (f.decimals)
        std::fprintf(file, f.reflline, s, h, k, l, decimalsfor(f.q, v), written(f.q, v));
      else
        std::fprintf(file, f.reflline, s, h, k, l, v);
      // The second record of a reflection is written with the negated indices -h, -k, -l, the same
      // pairing the F lines use.
      sign = -1;
    }
  }
}

// The structure-factor value of a reflection: |F|, or for a reflection of
// freely refined intensity the |F| its intensity stands for.
double fvalue(const PhaseRecord* phase, const ReflectionRecord* r) {
  // A reflection refined without a structure model recovers |F| from its intensity. The weights of
  // both records, each times its nequiv, are summed in the divisor, so a zero sum would divide by
  // zero; checkable rules that case out beforehand.
  if (!phase->lebail[r->iref]) return r->fr1->F;
  const double hg = r->fr1->nequiv * r->fr1->gewicht +
                    (r->fr2 != nullptr ? r->fr2->nequiv * r->fr2->gewicht : 0.0);
  return std::sqrt(r->intensity * phase->volume2 * r->sk * phase->density / (0.079577472 * hg));
}

// Warnings 65 and 66, each once: false when the file is to stay empty.
bool checkable(const PhaseRecord* phase) {
  // The flags collect over all reflections, so each warning is printed at most once per phase.
  bool weightless = false, nodensity = false;
  for (int i = 0; i < phase->nrefl; ++i) {
    const ReflectionRecord* r = phase->refl[i];
    if (phase->lebail[r->iref]) {
      if (r->fr1->gewicht < DBL_MIN || (r->fr2 != nullptr && r->fr2->gewicht < DBL_MIN))
        weightless = true;
    } else if (phase->density < DBL_MIN) {
      nodensity = true;
    }
  }
  if (weightless) message<65>();
  if (nodensity) message<66>();
  std::fflush(stdout);
  return !weightless && !nodensity;
}

void simplified(const crystal::Refinement& refinement, FILE* file, const PhaseRecord* phase) {
  Lines lines{refinement, file};
  header(lines, phase);
  lines.section();
  std::fprintf(file, "FMult=1 density=%.4f my=%.6f\n", phase->density, phase->my);
  // With no reflections, alllebail stays true and the GEWICHT line is written.
  bool alllebail = true;
  for (int i = 0; i < phase->nrefl; ++i)
    alllebail = alllebail && phase->lebail[phase->refl[i]->iref];
  if (alllebail) std::fputs("PARAM=GEWICHT=0_0\n\n", file);
  std::fputs("F=ifthenelse(ifdef(F[iref,h,k,l]),F[iref,h,k,l],0)\n", file);
  for (int i = 0; i < phase->nrefl; ++i) {
    const ReflectionRecord* r = phase->refl[i];
    const int32_t* hkl = r->fr1->hkl[0];
    const double F = fvalue(phase, r);
    // Sets are written one-based here (iref + 1), while family() uses iref directly in its
    // per-reflection names.
    std::fprintf(file, "F[%d,%d,%d,%d]=%.4f\n", r->iref + 1, hkl[0], hkl[1], hkl[2], F);
    if (r->fr2 != nullptr)
      std::fprintf(file, "F[%d,%d,%d,%d]=%.4f\n", r->iref + 1, -hkl[0], -hkl[1], -hkl[2], F);
  }
  std::fputs("// You may want to remove parts or all of the below lines\n", file);
  family(file, phase, kFamilies[Q_DELTASK]);
  family(file, phase, kFamilies[Q_DELTAZWEITHETA]);
  // B1 lines appear only when RP is at least 3; the k1..B2 lines only when RP is exactly 4.
  if (phase->RP >= 3) family(file, phase, kFamilies[Q_B1]);
  if (phase->RP == 4)
    for (Quantity q : {Q_K1, Q_K2, Q_K3, Q_B2}) family(file, phase, kFamilies[q]);
}

}  // namespace

std::string withextension(const char* path, const char* extension) {
  // The buffer holds the path, the extension, a dot and the terminator.
  std::vector<char> name(std::strlen(path) + std::strlen(extension) + 2);
  std::memcpy(name.data(), path, std::strlen(path) + 1);
  makeextension(name.data(), extension, 0);
  return name.data();
}

bool outputname(const char* key, int dataset, int p, std::string& name) {
  std::vector<char> buffer(kNameLen + 1);
  const int idx[2] = {dataset, p};
  // An undefined key makes dataerr_try return false, and name is then left unchanged. Data set 0
  // takes only the phase index.
  const bool defined = dataerr_try([&] {
    if (dataset == 0)
      GetIndexStrVar(key, 1, &idx[1], kNameLen, buffer.data());
    else
      GetIndexStrVar(key, 2, idx, kNameLen, buffer.data());
  });
  if (defined) name = buffer.data();
  return defined;
}

std::string recordtext(const crystal::Refinement& refinement, const ParamRecord& r, bool header,
                       std::vector<std::string>* users) {
  std::string text;
  // A text of the user's, appended to the record's text and named.
  auto user = [&](const char* t) {
    text += t;
    if (users != nullptr) users->emplace_back(t);
  };
  // The three blocks run in order and each may replace text. A name restarts it with "PARAM=", and
  // a statement of a goal definition restarts it with "GOAL:". Otherwise the statement is
  // appended.
  if (r.goal != nullptr) {
    text = "GOAL=";
    user(r.goal);
    // Without goal values the goal is written as 0.
    const double v = refinement.goalwert != nullptr ? refinement.goalwert[r.goalindex] : 0.0;
    if (header) {
      text += r.errorstate == 2 ? std::string("=UNDEF") : format("=%.*f", decimalsof(r), v);
    } else if (r.errorestimate > 0) {
      text += format("=%.*f", decimalsof(r), v);
    }
    // The goal's second formula (its "+-" part) is not written.
  }
  if (r.name != nullptr) {
    text = "PARAM=";
    user(r.name);
    text += "=";
    // The bound text is written in place of the number only when errorstate is 0; the minimum is
    // checked before the maximum.
    if (r.errorstate == 0 && r.mintext != nullptr && onbound(r.value, r.mintext))
      user(r.mintext);
    else if (r.errorstate == 0 && r.maxtext != nullptr && onbound(r.value, r.maxtext))
      user(r.maxtext);
    else
      text += format("%.14E", r.value);
    if (r.mintext != nullptr) {
      text += "_";
      user(r.mintext);
    }
    if (r.maxtext != nullptr) {
      text += "^";
      user(r.maxtext);
    }
  }
  if (r.statement != nullptr) {
    if (r.goaldef) text = "GOAL:";
    user(r.statement);
  }
  return text;
}

bool writerefined(const crystal::Refinement& refinement, Outputs& outputs, const PhaseRecord* phase,
                  const char* path) {
  const std::string target = withextension(path, "str");
  if (!ownoutput(outputs, target)) return false;
  OutFile out;
  if (!out.open(target)) {
    message<232>();
    outputfailed(232);
    std::fflush(stdout);
    return false;
  }
  Lines lines{refinement, out.file()};
  header(lines, phase);
  // Each atom starts its own section. A DataJump leaves before commit, after message 261 names the
  // atom.
  for (const AtomRecord* at = phase->atoms; at != nullptr; at = at->next) {
    try {
      lines.section();
      for (int i = 0; i < at->nparams; ++i) lines.put(at->params[i], false);
    } catch (const DataJump&) {
      message<261>(at->number);
      std::fflush(stdout);
      throw;
    }
  }
  // Any failure to commit is reported with the same message 232 as a failed open.
  if (!out.commit()) {
    message<232>();
    outputfailed(232);
    std::fflush(stdout);
    return false;
  }
  return true;
}

bool writesimplified(const crystal::Refinement& refinement, Outputs& outputs,
                     const PhaseRecord* phase, const char* path) {
  const std::string target = withextension(path, "str");
  if (!ownoutput(outputs, target)) return false;
  OutFile out;
  if (!out.open(target)) {
    message<235>();
    outputfailed(235);
    std::fflush(stdout);
    return false;
  }
  // When checkable fails, nothing is written, and the empty file is still committed.
  if (checkable(phase)) simplified(refinement, out.file(), phase);
  if (!out.commit()) {
    message<235>();
    outputfailed(235);
    std::fflush(stdout);
    return false;
  }
  return true;
}

void writestructurefiles(crystal::Refinement& refinement, Outputs& outputs, int dataset) {
  for (PhaseRecord* phase = refinement.phase1; phase != nullptr; phase = phase->next) {
    // phasei is set to the phase before its files are written.
    refinement.phasei = phase;
    const bool written = dataerr_try([&] {
      std::string name;
      if (outputname("STRUCOUT", dataset, phase->number, name))
        writerefined(refinement, outputs, phase, name.c_str());
      if (outputname("SimpleSTRUCOUT", dataset, phase->number, name))
        writesimplified(refinement, outputs, phase, name.c_str());
    });
    // A store error inside either writer ends up here. Message 260 names the phase, then the error
    // is handed on through passon.
    if (!written) {
      message<260>(phase->number);
      namephasefile(refinement, phase->number);
      passon();
    }
  }
}

}  // namespace tamrel
