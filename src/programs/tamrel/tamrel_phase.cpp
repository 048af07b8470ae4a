// Reading the structure files STRUC[1], STRUC[2], ... into the phase list:
// per phase the defaults of the control file, the header items, the atoms
// with their elements and scattering data, and every item stored as a
// parameter record in file order, so that the crystal model can set the
// phase up from them and a writer can reproduce the file line by line.
//
// A refusal inside an atom adds message 261 with the atom number, and any
// refusal or store error while phase i is read adds message 260 with i
// before the outermost handler ends the run.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/fatal.hpp"
#include "core/infile.hpp"
#include "core/keycheck.hpp"
#include "core/nspawn.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"
#include "model/modell.hpp"
#include "scan/ddm.hpp"
#include "tamrel.hpp"

namespace tamrel {

using namespace core;
using namespace scan;
using namespace model;
using namespace crystal;

namespace {

char* owned(const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr) outofmemory();
  return copy;
}

// The record whose ends-line mark the next item decides.
struct LastRecord {
  ParamRecord** array = nullptr;
  int index = -1;
  void mark(int newline) const {
    if (array != nullptr && index >= 0) (*array)[index].endsline = newline ? 1 : 0;
  }
};

// Stores an item as the next record of an array: GOAL=, PARAM= and GOAL:
// items by their grammar, any other with the keyword mark given.
void storeitem(crystal::Refinement& refinement, ParamRecord** array, int32_t* count,
               LastRecord& last, const char* item, bool keyword) {
  ParamRecord* rec = addparam(array, count);
  last = {array, *count - 1};
  if (const char* v = std::strncmp(item, "GOAL=", 5) == 0 ? item + 5 : nullptr) {
    GrammarError e = parsegoal(v, rec);
    if (e.number != 0) {
      grammarmessage(e);
      passon();
    }
    rec->goalindex = refinement.goalzahl++;
  } else if (std::strncmp(item, "PARAM=", 6) == 0) {
    GrammarError e = parseparam(item + 6, rec);
    if (e.number != 0) {
      grammarmessage(e);
      passon();
    }
  } else if (std::strncmp(item, "GOAL:", 5) == 0) {
    rec->statement = owned(item + 5);
    rec->goaldef = 1;
  } else {
    rec->statement = owned(item);
    rec->skip = keyword ? 1 : 0;
  }
}

bool grammaritem(const char* item) {
  return std::strncmp(item, "GOAL=", 5) == 0 || std::strncmp(item, "PARAM=", 6) == 0 ||
         std::strncmp(item, "GOAL:", 5) == 0;
}

// The control file's defaults of a phase, each read only when its key exists;
// a key that is no number ends the run with its text and the reason.
void phasedefaults(HeaderState& hs) {
  PhaseRecord* phase = hs.phase;
  if (optnumber("ANISOLIMIT", &hs.anisolimit)) hs.anisolimitgiven = true;
  if (optnumber("ANISO4LIMIT", &hs.aniso4limit)) hs.aniso4limitgiven = true;
  for (int order = 2; order <= 10; order += 2) {
    std::string key = "LIMIT" + std::to_string(order);
    SpharView view = spharview(phase, order);
    if (optnumber(key.c_str(), view.limit)) *view.limitgiven = 1;
  }
  optint("BondLevel", &phase->bondlevel);
  optnumber("Theory", &phase->theory);
  optint("RP", &phase->RP);
}

// The default phase name: the file name behind its last "/" up to its first
// ".", blanks written as underscores.
std::string defaultname(const char* file) {
  const char* slash = std::strrchr(file, '/');
  std::string name = slash != nullptr ? slash + 1 : file;
  name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

// The atom's least-squares penalty rows: its temperature-factor penalty,
// each element's occupancy penalty, then the overfilled site. The workers'
// own temperature-factor slots get no row: which of them computed a line
// depends on timing, and the evaluation cycle combines them into the atom's
// one penalty, which is counted once however many threads there are.
void penaltyrows(crystal::Refinement& refinement, AtomRecord* atom) {
  strafinit(refinement, &atom->penalty, 0);
  for (int e = 0; e < atom->nelements; ++e) strafinit(refinement, &atom->elements[e].penalty, 0);
  strafinit(refinement, &atom->overfill, 0);
}

// Whether a phase without atoms still has intensities: every kind of its
// reflections takes them freely (LeBail), or its header defines the
// structure factor F itself (as a simplified structure file does).
// Whether the header defines the structure factor F.
bool definesF(const PhaseRecord* phase) {
  for (int i = 0; i < phase->nparams; ++i) {
    const char* t = phase->params[i].statement;
    if (t != nullptr && t[0] == 'F' && (t[1] == '=' || t[1] == '(' || t[1] == '[')) return true;
  }
  return false;
}

bool freeintensities(const PhaseRecord* phase) {
  bool allfree = phase->RefMult > 0;
  for (int k = 0; k < phase->RefMult; ++k) allfree = allfree && phase->lebail[k] != 0;
  return allfree || definesF(phase);
}

// Where the reader of a structure file stands, for the message that names
// the place of a refusal: the file, the offset just past the current item
// (-1 when no item is at fault, only the file) and the item.
struct Place {
  std::string file;
  long end = -1;
  std::string item;
};

// The message that names the place of a refusal.
void nameplace(const Place& place) {
  crystal::nameplace(place.file.c_str(), place.end, place.item.c_str());
}

// Whether an item can be a piece of a space-group symbol cut off by a blank
// ("63/m", "n", "-3", "21/c"): letters, digits, "/", "-" and "_" only, no
// statement and no call.
bool symbolpart(const char* item) {
  if (item[0] == 0) return false;
  for (const char* p = item; *p != 0; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0 && std::strchr("/-_", *p) == nullptr)
      return false;
  return true;
}

// Applies the keywords of an item (a header's or an atom's): a keyword value
// that fails as a formula (RP=abc) is named with the item and the formula
// language's reason, in place of the store's records; a refusal has printed
// its message already. Either passes the failure on.
template <class F>
bool keywordsof(const char* item, F&& apply) {
  bool keyword = false;
  if (dataerr_try([&] { keyword = apply(); })) return keyword;
  if (ifErr()) {
    message<-208>(item, storereasons().c_str());
    std::fflush(stdout);
  }
  passon();
}

// ---------------------------------------------------------------------------
// Loops of references among the formulas of a structure file

bool namestart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool namechar(char c) { return namestart(c) || (c >= '0' && c <= '9'); }

// A record that defines a plain name by a formula kept as text (NAME=...,
// not NAME==...): true with the name and the formula.
bool textdefinition(const ParamRecord& r, std::string* name, std::string* formula) {
  if (r.skip != 0 || r.goaldef != 0 || r.statement == nullptr || r.name != nullptr ||
      r.goal != nullptr || !namestart(r.statement[0]))
    return false;
  const char* p = r.statement + 1;
  while (namechar(*p)) ++p;
  if (p[0] != '=' || p[1] == '=') return false;
  name->assign(r.statement, static_cast<size_t>(p - r.statement));
  *formula = p + 1;
  return true;
}

// The plain names a formula reads: not the functions it calls nor the
// elements of arrays.
std::vector<std::string> namesread(const std::string& f) {
  std::vector<std::string> names;
  for (size_t i = 0; i < f.size();) {
    if (!namestart(f[i]) || (i > 0 && (namechar(f[i - 1]) || f[i - 1] == '.'))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < f.size() && namechar(f[j])) ++j;
    if (j == f.size() || (f[j] != '(' && f[j] != '[')) names.push_back(f.substr(i, j - i));
    i = j;
  }
  return names;
}

// A loop of two or more definitions that read each other, as the names
// along it (the first again at the end); empty when there is none. A
// formula that reads its own name reads the key of that name in the scope
// below, as the formula language has it, and is no loop.
std::vector<std::string> referenceloop(const std::map<std::string, std::string>& defs) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path, loop;
  std::function<bool(const std::string&)> visit = [&](const std::string& n) {
    state[n] = 1;
    path.push_back(n);
    for (const std::string& r : namesread(defs.at(n))) {
      if (r == n || defs.count(r) == 0) continue;
      if (state[r] == 1) {
        loop.assign(std::find(path.begin(), path.end(), r), path.end());
        loop.push_back(r);
        return true;
      }
      if (state[r] == 0 && visit(r)) return true;
    }
    path.pop_back();
    state[n] = 2;
    return false;
  };
  for (const auto& d : defs)
    if (state[d.first] == 0 && visit(d.first)) return loop;
  return {};
}

// Refuses a structure file whose formulas read each other in a loop: the
// header's among themselves, and each atom's with the header's it sees.
void refuseloops(const PhaseRecord* phase, const char* file) {
  std::map<std::string, std::string> header;
  std::string name, formula;
  for (int i = 0; i < phase->nparams; ++i)
    if (textdefinition(phase->params[i], &name, &formula)) header[name] = formula;
  auto check = [&](const std::map<std::string, std::string>& defs) {
    const std::vector<std::string> loop = referenceloop(defs);
    if (loop.empty()) return;
    std::string names, formulas;
    for (size_t k = 0; k < loop.size(); ++k) {
      names += (k > 0 ? " -> " : "") + loop[k];
      if (k + 1 < loop.size()) formulas += (k > 0 ? " " : "") + loop[k] + "=" + defs.at(loop[k]);
    }
    refuse<-75>(file, names.c_str(), formulas.c_str());
  };
  check(header);
  for (const AtomRecord* at = phase->atoms; at != nullptr; at = at->next) {
    std::map<std::string, std::string> defs = header;
    bool own = false;
    for (int i = 0; i < at->nparams; ++i)
      if (textdefinition(at->params[i], &name, &formula)) {
        defs[name] = formula;
        own = true;
      }
    if (own) check(defs);
  }
}

// The key of an item: its text before "=".
std::string itemkey(const char* item) {
  const char* eq = std::strchr(item, '=');
  return eq != nullptr ? std::string(item, eq) : std::string(item);
}

// One phase: its structure file read into the record through the items of
// the structure reader. The item buffer is the phase reader's.
struct PhaseReader {
  crystal::Refinement& refinement;
  crystal::ScatteringTables& scattering;
  StructureReader& in;
  Place& place;  // where the reader stands, for the messages of a refusal
  int number;
  const char* file;
  HeaderState hs;
  LastRecord last;
  char item[kTextLen + 1];
  int newline = 0;
  // The places of the header's items by key, for the checks made once the
  // header is read (they are also kept for the set-up of the phase).
  std::map<std::string, Place> keyplaces;

  std::string key() const { return "STRUC[" + std::to_string(number) + "]"; }

  // The next item and its line-start flag; false at the end of the file,
  // which ends the line of the last record.
  bool next() {
    newline = readbufferfile(in, item);
    if (item[0] == 0) {
      checkread(in.bufferfile, file, key().c_str());
      last.mark(1);
      place.end = -1;
      return false;
    }
    last.mark(newline);
    // An item given back by the header is taken again with nothing read in
    // between: the file stands just past it either way.
    place.end = std::ftell(in.bufferfile);
    place.item = item;
    return true;
  }

  // A HermannMauguin= symbol written with blanks ("P 63/m", "P n m a"): the
  // blank ends the item, and the rest of the symbol would be executed as a
  // definition of its own, which fails with the store's words. Its parts on
  // the line are read and the symbol is refused, named whole.
  [[noreturn]] void splitsymbol(const std::string& first) {
    const Place at = place;
    std::string parts = item, whole = first + item;
    while (next() && newline == 0 && symbolpart(item) && !atomitem(item)) {
      parts += std::string(" ") + item;
      whole += item;
    }
    place = at;
    refuse<-96>(first.c_str(), parts.c_str(), whole.c_str());
  }

  // The place of a header key for a check made after the header: its item,
  // or the file alone when the header has no such key.
  void placeof(const char* key) {
    auto at = keyplaces.find(key);
    if (at != keyplaces.end()) {
      place = at->second;
    } else {
      place.end = -1;
    }
  }

  void header() {
    PhaseRecord* phase = hs.phase;
    const char* symbolkey = "HermannMauguin=";
    std::string symbol;  // the symbol of a HermannMauguin= item just read, else empty
    while (next()) {
      if (std::strlen(item) > 2 && atomitem(item)) {
        if (in.backbuffer != nullptr)
          internal_error("backbuffer not twice usable", kModule, __LINE__);
        in.backbuffer = owned(item);
        break;
      }
      if (!symbol.empty() && newline == 0 && symbolpart(item)) splitsymbol(symbol);
      symbol = std::strncmp(item, symbolkey, std::strlen(symbolkey)) == 0
                   ? std::string(item + std::strlen(symbolkey))
                   : std::string();
      bool keyword =
          !grammaritem(item) && keywordsof(item, [&] { return headerkeyword(hs, item); });
      storeitem(refinement, &phase->params, &phase->nparams, last, item, keyword);
      const std::string key = itemkey(item);
      keyplaces[key] = place;
      setphaseitem(refinement, number, key.c_str(), place.end, item);
    }
    const Place after = place;
    phasekinds(phase);
    if (phase->selector[SEL_SPACEGROUPNO][0] == 0 && phase->selector[SEL_HERMANNMAUGUIN][0] == 0) {
      place.end = -1;
      refuse<-18>();
    }
    const char* lattice = phase->selector[SEL_LATTICE];
    phase->lattice = LATTICE_ANY;
    if (lattice[0] != 0) {
      for (int k = 1; k <= 8; ++k)
        if (std::strcmp(lattice, latticename[k]) == 0) phase->lattice = k;
      if (phase->lattice == LATTICE_ANY) {
        placeof("Lattice");
        refuse<-242>();
      }
    }
    phase->name = owned(hs.name.c_str());
    if (phase->RP < 2 || phase->RP > 4) {
      placeof("RP");
      refuse<-219>(phase->name, phase->RP);
    }
    place = after;
  }

  // The atom section, under a frame that adds message 261 with the number of
  // the atom being read.
  void atoms() {
    PhaseRecord* phase = hs.phase;
    AtomRecord* atom = nullptr;
    int sets = phase->FMult > 0 ? phase->FMult : phase->RefMult;
    int level = ondataLevel();
    Place atomplace;  // the place of the current atom's first item
    // An atom without its position, named at the item that begins it.
    auto nowyckoff = [&] {
      place = atomplace;
      refuse<-145>();
    };
    bool read = dataerr_try([&] {
      if (ondataLevel() != level + 1) internal_error("ondataLevel", kModule, __LINE__);
      while (next()) {
        if (!atomitem(item)) {
          // The header hands over at an atom item: the first item here is one.
          if (atom == nullptr) internal_error("no atom before its items", kModule, __LINE__);
          bool keyword = !grammaritem(item) &&
                         keywordsof(item, [&] { return atomkeyword(phase, atom, item); });
          storeitem(refinement, &atom->params, &atom->nparams, last, item, keyword);
          continue;
        }
        if (atom != nullptr && atom->wyckoffname[0] == 0) nowyckoff();
        atomplace = place;
        atom = newatom(phase, atom != nullptr ? atom->number + 1 : 1,
                       hs.anisolimitgiven ? hs.anisolimit : 0.0);
        atom->weights = kcalloc<double>(static_cast<size_t>(sets));
        parseatomitem(refinement, scattering, phase, atom, item);
        penaltyrows(refinement, atom);
        storeitem(refinement, &atom->params, &atom->nparams, last, item, true);
      }
      if (atom != nullptr && atom->wyckoffname[0] == 0) nowyckoff();
    });
    if (!read) {
      message<261>(atom != nullptr ? atom->number : 0);
      passon();
    }
    if (ondataLevel() != level) internal_error("ondataLevel", kModule, __LINE__);
  }

  void read() {
    if (in.bufferfile != nullptr) internal_error("bufferfile twice opened", kModule, __LINE__);
    place = Place{file, -1, ""};
    setphasefile(refinement, number, file);
    in.bufferfile = openread(file, key().c_str());
    if (in.bufferfile == nullptr) {
      message<-227>();
      wherefilesare(file);
      passon();
    }
    PhaseRecord* phase = newphase(number, refinement.goalzahl);
    refinement.goalzahl += 6;
    appendphase(refinement, phase);
    hs.phase = phase;
    phasedefaults(hs);
    hs.name = defaultname(file);
    header();
    atoms();
    for (int n : hs.lebail)
      if (n >= 1 && n <= phase->RefMult) phase->lebail[n - 1] = 1;
    place.end = -1;
    refuseloops(phase, file);
    if (phase->atoms == nullptr && !freeintensities(phase)) refuse<-108>(file);
    // A phase without atoms has free intensities only: said when neither
    // LeBail= nor F says it, which lost atom lines look the same as.
    if (phase->atoms == nullptr && hs.lebail.empty() && !definesF(phase)) {
      message<425>(number, phase->name, file);
      std::fflush(stdout);
    }
    in.close();
  }
};

bool structurefile(int i) {
  return dataerr_try([&] { GetIndexStrVar("STRUC", 1, &i, INT_MAX, nullptr); });
}

}  // namespace

void readphases(crystal::Refinement& refinement, model::Pattern& pattern,
                crystal::ScatteringTables& scattering) {
  char file[kNameLen + 8];
  int i = 1;
  // The file being read stays open until the messages of a refusal have
  // named its place.
  StructureReader structure;
  Place place;
  clearphasefiles(refinement);
  bool read = dataerr_try([&] {
    for (; structurefile(i); ++i) {
      place = Place{};
      GetIndexStrVar("STRUC", 1, &i, kNameLen, file);
      makeextension(file, "str", 0);
      PhaseReader reader{refinement, scattering, structure, place, i, file, {}, {}, {}, 0, {}};
      reader.read();
    }
  });
  if (!read) {
    message<260>(i);
    // A name too long for the reader fails before there is a file to name.
    if (!place.file.empty()) nameplace(place);
    passon();
  }
  pattern.nphasen = i - 1;
  checklevel("ondatalevel", __LINE__);
  if (pattern.y != nullptr && pattern.nphasen > 0) {
    int n = pattern.ddm.ddmrange != nullptr ? pattern.m / 2 + 4 : pattern.m;
    pattern.yphasen = kcalloc<float>(static_cast<size_t>(pattern.nphasen) * static_cast<size_t>(n));
  }
}

}  // namespace tamrel
