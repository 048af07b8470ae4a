/*
 * Recognises the keys that some program of the suite reads and, for a key none reads, finds the
 * closest known one. suitekey binary-searches kSuiteKeys, so the table must stay in strcmp order
 * or present keys are missed. nearestkey scans the whole table: a case-insensitive match counts as
 * distance 0, and any other key gets a bounded edit distance. The first key with the smallest
 * distance wins. unknownkeynotes hands note to EachUnreadKey; note skips suite keys and prints
 * message 431 with a suggestion or 432 without one.
 */
#include "core/suitekeys.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/keycheck.hpp"
#include "core/message.hpp"

namespace core {

namespace {

// Sorted by strcmp (the manual's test checks the order).
const char* const kSuiteKeys[] = {
    "A",
    "ALPHA",
    "ANISO4LIMIT",
    "ANISOLIMIT",
    "AirScat",
    "AtomName",
    "B",
    "B1",
    "B2",
    "BACKGROUND",
    "BASIS",
    "BETA",
    "BondLevel",
    "Bondings",
    "C",
    "CAPILLARY",
    "CHDIR",
    "CUT",
    "CellChoice",
    "Cubic",
    "D",
    "DDM",
    "DELTAsk",
    "DELTAzweiTheta",
    "DEPS",
    "DIAGRAMM",
    "DeltaOmega",
    "DetArrayW",
    "DetH",
    "DetW",
    "E",
    "EPS1",
    "EPS2",
    "EPS3",
    "EPS4",
    "EPSG",
    "EPSILON",
    "ERRORBARS",
    "ERRORLINE",
    "Extension",
    "F",
    "FCFOUT",
    "FMult",
    "FocusA",
    "FocusH",
    "FocusS",
    "FocusW",
    "GAMMA",
    "GEQ",
    "GEWICHT",
    "GOAL",
    "GSUM",
    "Gamma",
    "GeneralCondition",
    "HSlitR",
    "HSlitW",
    "HermannMauguin",
    "Hexagonal",
    "ILAM",
    "IM",
    "INTMAX",
    "INTMIN",
    "ITMAX",
    "KALVO",
    "LAMBDA",
    "LIMIT",
    "LIMIT10",
    "LIMIT2",
    "LIMIT4",
    "LIMIT6",
    "LIMIT8",
    "LINTOR",
    "LIST",
    "Lattice",
    "LeBail",
    "MonH",
    "MonR",
    "Monoclinic",
    "N",
    "NEUTRONS",
    "NICE",
    "NTHREADS",
    "ONLYISO",
    "OUTPUT",
    "OUTPUTMASK",
    "OriginChoice",
    "Orthorhombic",
    "PARAM",
    "PColl",
    "PCollA",
    "PDBOUT",
    "PEAKZAHL",
    "PHASE",
    "PLAN",
    "PLOTDIR",
    "PO",
    "POL",
    "PROTOKOLL",
    "Pack",
    "Positionsparameter",
    "R",
    "RAW",
    "REFLEXION",
    "RESOUT",
    "RP",
    "RU",
    "RefMult",
    "Rhombohedral",
    "RoundSlitD",
    "RoundSlitR",
    "SAVE",
    "SAVEFILE",
    "SColl",
    "SCollA",
    "SELECT",
    "SSlitH",
    "SSlitR",
    "SSlitW",
    "STANDALONEFCFOUT",
    "STANDALONEPLAN",
    "STANDALONEVAL",
    "STANDARDPAR",
    "STARTINDEX",
    "STARTPARAM",
    "STEPWIDTH",
    "STRUC",
    "STRUCOUT",
    "SYNCHROTRON",
    "SamplD",
    "SamplH",
    "SamplW",
    "SamplWavyness",
    "Setting",
    "SimpleSTRUCOUT",
    "SpacegroupNo",
    "Symbol",
    "T",
    "TDS",
    "TEILZAHL",
    "TEST",
    "THETA",
    "TITEL",
    "TITELMASK",
    "TRANSMISSION",
    "TSlitH",
    "TSlitR",
    "Tetragonal",
    "Theory",
    "Triclinic",
    "Trigonal",
    "TubeTails",
    "UNIT",
    "UNT",
    "UNTC",
    "UniqueAxis",
    "VAL",
    "VALZAHL",
    "VSlitH",
    "VSlitR",
    "WMAX",
    "WMAX2",
    "WMIN",
    "WMIN2",
    "WSTEP",
    "Wyckoff",
    "ZELMARRY",
    "ZWEIgGammaN0",
    "density",
    "h",
    "iref",
    "k",
    "k1",
    "k2",
    "k3",
    "l",
    "my",
    "p",
    "w",
    "x",
    "y",
    "z",
    "zweiTheta",
};

// The number of single-letter edits (a letter dropped, added or changed,
// two neighbours swapped) that turn a into b, counted up to limit + 1.
int editdistance(const std::string& a, const std::string& b, int limit) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  // When the lengths differ by more than limit, that many insertions or deletions are needed
  // anyway, so the table is skipped: "AB" against "ABCDE" with limit 1 returns 2.
  if (std::abs(n - m) > limit) return limit + 1;
  // d[i][j] is the distance between the first i letters of a and the first j letters of b; row and
  // column 0 count pure deletions and insertions.
  std::vector<std::vector<int>> d(static_cast<size_t>(n) + 1, std::vector<int>(m + 1, 0));
  for (int i = 0; i <= n; ++i) d[i][0] = i;
  for (int j = 0; j <= m; ++j) d[0][j] = j;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= m; ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int v = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit from d[i-2][j-2], so "AB" against "BA" gives 1
      // instead of two changes.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        v = std::min(v, d[i - 2][j - 2] + 1);
      d[i][j] = v;
    }
  return d[n][m];
}

// Each byte goes through tolower as unsigned char, so bytes above 127 never give a negative
// argument.
std::string lower(const char* s) {
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
  return out;
}

// A name the suite reads is passed over; any other is printed with its indices (keyname), with or
// without the nearest key.
void note(const char* name, int nidx, const int32_t* idx, void* /*arg*/) {
  if (suitekey(name)) return;
  const std::string key = keyname(name, nidx, idx);
  const std::string near = nearestkey(name);
  if (near.empty()) {
    message<432>(key.c_str());
  } else {
    message<431>(key.c_str(), near.c_str());
  }
}

}  // namespace

// The comparator must order exactly as the table is sorted; binary_search on a table out of strcmp
// order can miss keys it holds.
bool suitekey(const char* name) {
  return std::binary_search(std::begin(kSuiteKeys), std::end(kSuiteKeys), name,
                            [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
}

std::string nearestkey(const char* name) {
  const std::string want = name, folded = lower(name);
  // Short names are near too many others to be told apart by a few edits.
  const int limit = want.size() >= 8 ? 2 : want.size() >= 3 ? 1 : 0;
  std::string best;
  // Only a distance of at most limit replaces best, and the strict "<" keeps the earlier key of
  // the table on a tie.
  int bestdistance = limit + 1;
  for (const char* key : kSuiteKeys) {
    // editdistance compares case-sensitively, so "Lambda" against "LAMBDA" would cost several
    // edits; the folded comparison makes it 0.
    int distance = lower(key) == folded ? 0 : editdistance(want, key, limit);
    if (distance < bestdistance) {
      bestdistance = distance;
      best = key;
    }
  }
  return best;
}

void unknownkeynotes() {
  EachUnreadKey(note, nullptr);
  // The notes are flushed so that they are out before anything the program writes afterwards.
  std::fflush(stdout);
}

}  // namespace core
