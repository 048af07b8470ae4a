// Loading and searching the space-group database "ordanix.dat".
//
// File layout after the leading "%" lines, group after group up to the end of
// the file:
//   header line   store statements: BASIS (centring letter), HermannMauguin,
//                 Lattice, UniqueAxis, Setting, SpacegroupNo, OriginChoice,
//                 CellChoice, GeneralCondition, ...
//   block line    Wyckoff=<name> N=<multiplicity incl. centring>
//   N/divisor operator lines of three coordinate formulas in x, y, z
//   ... further blocks; the block named "a" is the last one of the group.
// The first block of a group is its general position.
#include "crystal/spacehld.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <sys/mman.h>

#include "core/data.hpp"
#include "core/failure.hpp"
#include "core/fatal.hpp"
#include "core/infile.hpp"
#include "core/message.hpp"
#include "core/nspawn.hpp"
#include "core/velmora.hpp"

namespace crystal {
using namespace core;

namespace {

constexpr const char* kModule = "obj/spacehld";

// The records of the loaded database come one after the other from a region
// of their own, whose pages are put in place a quarter of a megabyte at a
// time as it fills: the shipped database's 4.7 MB of records one by one from
// calloc otherwise cost a page fault per 4 KB page, a third of the load.
// Fresh pages are zero, as from calloc. Records that do not fit, and all of
// them when the region cannot be had, are allocated one by one.
using RecordRegion = SpaceDatabase::Region;
constexpr size_t kPopulateStep = size_t{256} << 10;
// No region beyond this: a database that large takes its records one by one.
constexpr size_t kMostRegion = size_t{256} << 20;

void regionopen(RecordRegion& region, size_t bytes) {
  if (bytes == 0 || bytes > kMostRegion) return;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  region.base = static_cast<char*>(p);
  region.size = bytes;
}

void regionclose(RecordRegion& region) {
  if (region.base != nullptr) munmap(region.base, region.size);
  region.base = nullptr;
  region.size = region.used = region.populated = 0;
}

// Puts the pages of bytes at at in place, where the system can be asked to
// (elsewhere they come at their first use).
void populate(char* at, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  madvise(at, bytes, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)bytes;
#endif
}

// count zeroed records of size bytes each; nullptr when memory is out.
void* recordalloc(RecordRegion& region, size_t count, size_t size) {
  const size_t bytes = (count * size + 15) & ~size_t{15};
  if (region.base != nullptr && bytes <= region.size - region.used) {
    void* p = region.base + region.used;
    region.used += bytes;
    while (region.populated < region.used) {
      const size_t step = std::min(kPopulateStep, region.size - region.populated);
      populate(region.base + region.populated, step);
      region.populated += step;
    }
    return p;
  }
  return std::calloc(count, size);
}

void recordfree(const RecordRegion& region, void* p) {
  const char* c = static_cast<const char*>(p);
  if (region.base != nullptr && c >= region.base && c < region.base + region.size) return;
  std::free(p);
}

// Most operators of a general position per centring translation (m-3m).
constexpr int kMaxPointOperators = 48;

// A coefficient below this (ten times the double epsilon) is taken as zero.
constexpr double kCoefZero = 2.220446049250313e-15;

// Bucket of a Wyckoff name: the sum of its bytes, taken unsigned so that the
// bucket stays inside the table for any byte values, modulo 61.
int wyckoffbucket(const char* name) {
  unsigned sum = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
    sum += *p;
  return static_cast<int>(sum % WYCKOFF_BUCKETS);
}

// Copies at most n - 1 bytes and always terminates.
void copytext(const char* src, char* dst, size_t n) {
  std::strncpy(dst, src, n - 1);
  dst[n - 1] = 0;
}

// Number of operator lines per multiplicity for a centring letter (the
// centring translations are not listed); for R, whether the group's Lattice
// is Rhombohedral.
int divisorof(char letter, bool rhombohedral) {
  switch (letter) {
    case 'P':
      return 1;
    case 'A':
    case 'B':
    case 'C':
    case 'I':
      return 2;
    case 'F':
      return 4;
    case 'R':
      // Rhombohedral axes list all operators; hexagonal axes leave out the
      // two obverse translations.
      return rhombohedral ? 1 : 3;
    default:
      internal_error("wrongbasis", kModule, 147);
  }
}

// The divisor of the header in the top scope: the letter is the first
// character of BASIS, else of HermannMauguin.
int centringdivisor() {
  char letter[2] = "";
  if (!dataerr_try([&] { GetStrVar("BASIS", 1, letter); })) {
    char hm[200];
    GetStrVar("HermannMauguin", sizeof hm - 1, hm);
    letter[0] = hm[0];
  }
  bool rhombohedral = false;
  if (letter[0] == 'R') {
    char lattice[32] = "";
    bool has = dataerr_try([&] { GetStrVar("Lattice", 31, lattice); });
    rhombohedral = has && std::strcmp(lattice, "Rhombohedral") == 0;
  }
  return divisorof(letter[0], rhombohedral);
}

// The integer n with value = n / denom, when value is one up to the rounding
// of the formula's evaluation.
bool exactmultiple(double value, int denom, int32_t* n) {
  double scaled = value * denom;
  if (!(std::fabs(scaled) < 1e6)) {
    *n = 0;
    return false;
  }
  double nearest = std::nearbyint(scaled);
  *n = static_cast<int32_t>(nearest);
  return std::fabs(scaled - nearest) <= 1e-9 * denom;
}

// The values of an operator formula made of nothing but x, y, z, digits,
// points, signs, products and quotients: it names no other key, so it has the
// same values wherever it stands. The database repeats a few hundred such
// formulas some forty thousand times; each is evaluated once per load, and
// its integer form and the coordinates it depends on are kept with it.
struct FormulaValues {
  double constant;
  double coef[3];
  int32_t rot[3];
  int32_t trans;
  uint8_t exact;
  uint8_t free[3];
};
// The known formulas, by the hash of their text in a table with open
// addressing, filled at most half; beyond that a formula is simply worked
// out each time. One table per load (Loader).
struct KnownFormula {
  uint8_t used;
  char text[32];
  FormulaValues values;
};
constexpr unsigned kKnownSlots = 1024;

// The hash of n bytes of text (FNV-1a).
unsigned texthash(const char* text, size_t n) {
  unsigned h = 2166136261u;
  for (size_t k = 0; k < n; ++k) h = (h ^ static_cast<unsigned char>(text[k])) * 16777619u;
  return h;
}

constexpr const char* kPlainChars = "xyz0123456789.+-*/ ";

bool plainformula(const char* text) {
  for (const char* p = text; *p != 0; ++p)
    if (std::strchr(kPlainChars, *p) == nullptr) return false;
  return true;
}

// A byte of a plain formula other than the blank.
bool plainbyte(char ch) {
  return (ch >= '0' && ch <= '9') || ch == 'x' || ch == 'y' || ch == 'z' || ch == '.' ||
         ch == '+' || ch == '-' || ch == '*' || ch == '/';
}

// The keys of the block being read that are not yet in the top scope: a
// block line of the plain form leaves Wyckoff and N, and x = y = z = 0, to be
// set when something could read them (a formula worked out, or a header that
// is not plain), since most blocks need none of them.
struct PendingBlock {
  bool pending;
  char name[32];
  char count[12];
};

// The operator lines met before in this load, by their text (line feed
// included): a plain line whose three formulas are known has an operator
// that depends on its text alone, so a line that comes again takes the
// operator of its first record. The shipped database has some 15 000
// operator lines, of them 2000 different ones of at most 20 bytes. Open
// addressing, filled at most half.
struct KnownLine {
  uint8_t length;  // 0: an empty slot
  char text[23];
  const SymOperator* first;
};
constexpr unsigned kKnownLines = 4096;

// The state of one load: the region the records come from, the known
// formulas and lines, and the block line whose keys are pending. Made for
// each load and dropped after it, on the heap (a quarter of a megabyte).
struct Loader {
  explicit Loader(RecordRegion& r) : region(r) {}
  RecordRegion& region;
  KnownFormula knownformulas[kKnownSlots] = {};
  unsigned knowncount = 0;
  KnownLine knownlines[kKnownLines] = {};
  unsigned knownlinecount = 0;
  PendingBlock pendingblock = {};
};

// The slot of the text, or the empty slot where it belongs.
KnownFormula& knownslot(Loader& ld, const char* text) {
  unsigned i = texthash(text, std::strlen(text)) & (kKnownSlots - 1);
  while (ld.knownformulas[i].used && std::strcmp(ld.knownformulas[i].text, text) != 0)
    i = (i + 1) & (kKnownSlots - 1);
  return ld.knownformulas[i];
}

// Sets the keys of the pending block, as its statements and the reading of
// its operators would have.
void settlepending(Loader& ld) {
  PendingBlock& pendingblock = ld.pendingblock;
  if (!pendingblock.pending) return;
  pendingblock.pending = false;
  SetStrVar("Wyckoff", pendingblock.name);
  SetStrVar("N", pendingblock.count);
  SetVar("x", 0.0);
  SetVar("y", 0.0);
  SetVar("z", 0.0);
}

// Constant and coefficients of the formula in c.text, and their integer form.
// x, y and z are 0 in the top scope on entry and on return.
FormulaValues evaluate(Loader& ld, const SymComponent& c) {
  static const char* const names[3] = {"x", "y", "z"};
  settlepending(ld);
  FormulaValues v{};
  v.constant = Wert(c.text);
  for (int k = 0; k < 3; ++k) {
    SetVar(names[k], 1.0);
    v.coef[k] = Wert(c.text) - v.constant;
    SetVar(names[k], 0.0);
  }
  v.exact = 1;
  for (int k = 0; k < 3; ++k) {
    if (!exactmultiple(v.coef[k], 1, &v.rot[k])) v.exact = 0;
    v.free[k] = std::fabs(v.coef[k]) > kCoefZero ? 1 : 0;
  }
  if (!exactmultiple(v.constant, SYM_DENOM, &v.trans)) v.exact = 0;
  return v;
}

// Fills component r of the operator from the text already in it.
// plain: the text is known to be a plain formula.
// Returns whether the formula is among the known ones (now).
bool takecomponent(Loader& ld, SymOperator* op, int r, WyckoffRecord* rec, bool plain) {
  SymComponent& c = op->comp[r];
  FormulaValues v;
  bool known = false;
  if (plain || plainformula(c.text)) {
    KnownFormula& slot = knownslot(ld, c.text);
    if (slot.used) {
      v = slot.values;
      known = true;
    } else {
      v = evaluate(ld, c);
      if (ld.knowncount < kKnownSlots / 2) {
        slot.used = 1;
        copytext(c.text, slot.text, sizeof slot.text);
        slot.values = v;
        ++ld.knowncount;
        known = true;
      }
    }
  } else {
    v = evaluate(ld, c);
  }
  c.constant = v.constant;
  for (int k = 0; k < 3; ++k) {
    c.coef[k] = v.coef[k];
    op->rot[r][k] = v.rot[k];
  }
  op->trans[r] = v.trans;
  if (!v.exact) op->exact = 0;
  if (v.free[0]) rec->xfree = 1;
  if (v.free[1]) rec->yfree = 1;
  if (v.free[2]) rec->zfree = 1;
  return known;
}

// The slot of the line of len bytes at text, or the empty slot where it
// belongs; null for a line too long to be kept.
KnownLine* knownline(Loader& ld, const char* text, size_t len) {
  if (len > sizeof(KnownLine::text)) return nullptr;
  for (unsigned i = texthash(text, len) & (kKnownLines - 1);; i = (i + 1) & (kKnownLines - 1)) {
    KnownLine& slot = ld.knownlines[i];
    if (slot.length == 0 || (slot.length == len && std::memcmp(slot.text, text, len) == 0))
      return &slot;
  }
}

// The coordinates an operator depends on, as its components' formulas free them.
void freecoordinates(const SymOperator& op, WyckoffRecord* rec) {
  for (const SymComponent& c : op.comp) {
    if (std::fabs(c.coef[0]) > kCoefZero) rec->xfree = 1;
    if (std::fabs(c.coef[1]) > kCoefZero) rec->yfree = 1;
    if (std::fabs(c.coef[2]) > kCoefZero) rec->zfree = 1;
  }
}

// The database's text in memory, read line by line as fgets reads a stream,
// and a stream on the same text (from offset base on) for the lines that are
// read item by item, which takes the position along.
struct Cursor {
  const char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool eof = false;  // as the stream's end-of-file indicator
  FILE* stream = nullptr;
  long base = 0;

  // fgets(line, n, stream) on the text.
  bool gets(char* line, size_t n) {
    if (pos >= size) {
      eof = true;
      return false;
    }
    const size_t room = n - 1;
    const size_t take = std::min(room, size - pos);
    const void* lf = std::memchr(data + pos, '\n', take);
    const size_t len =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - (data + pos)) + 1 : take;
    std::memcpy(line, data + pos, len);
    line[len] = 0;
    pos += len;
    // Stopped by the end of the text, not by a line feed or a full buffer.
    if (lf == nullptr && len < room) eof = true;
    return true;
  }
  // getc, and ungetc of any byte but a line feed.
  void skiplinefeed() {
    if (pos >= size)
      eof = true;
    else if (data[pos] == '\n')
      ++pos;
  }
  // The stream at the position, for reading items.
  FILE* tostream() {
    if (std::fseek(stream, base + static_cast<long>(pos), SEEK_SET) != 0) fail<-183>();
    eof = false;
    return stream;
  }
  // The position where the reading of items left the stream.
  void fromstream() {
    const long at = std::ftell(stream);
    if (at < base) fail<-183>();
    pos = static_cast<size_t>(at - base);
    eof = std::feof(stream) != 0;
  }
};

// Reads an operator line that is a plain line: up to its line feed (a
// carriage return before it taken with it) shorter than the buffer, its first
// three items plain formulas of at most 31 bytes, separated by blanks.
// Such a line reads item by item exactly so. False, with the text where it
// was, for any other line.
bool readplainoperator(Cursor& f, SymOperator* op) {
  const size_t at = f.pos;
  char line[256];
  bool plain = f.gets(line, sizeof line);
  const char* items[3] = {};
  size_t lens[3] = {};
  if (plain) {
    size_t len = std::strlen(line);
    plain = len > 0 && line[len - 1] == '\n';
    if (plain) {
      line[--len] = 0;
      if (len > 0 && line[len - 1] == '\r') line[--len] = 0;
    }
    const char* p = line;
    for (int r = 0; r < 3 && plain; ++r) {
      while (*p == ' ') ++p;
      const char* start = p;
      while (plainbyte(*p)) ++p;
      lens[r] = static_cast<size_t>(p - start);
      items[r] = start;
      // The item must end at a blank or at the end of the line, and hold
      // something that fits.
      plain = lens[r] > 0 && lens[r] <= 31 && (*p == ' ' || *p == 0);
    }
  }
  if (!plain) {
    // Back to the line's start for the reading item by item.
    f.pos = at;
    f.eof = false;
    return false;
  }
  for (int r = 0; r < 3; ++r) {
    std::memcpy(op->comp[r].text, items[r], lens[r]);
    op->comp[r].text[lens[r]] = 0;
  }
  return true;
}

// Reads one operator line (three formulas; the rest of the line is ignored)
// and splits each formula into its constant and its coefficients of x, y, z.
// x, y and z are 0 in the top scope on entry and on return.
void readoperator(Loader& ld, Cursor& cursor, SymOperator* op, WyckoffRecord* rec) {
  op->exact = 1;
  // The line through its line feed, as a plain line ends.
  const char* line = cursor.data + cursor.pos;
  const void* lf = cursor.pos < cursor.size
                       ? std::memchr(line, '\n', std::min<size_t>(255, cursor.size - cursor.pos))
                       : nullptr;
  const size_t len =
      lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - line) + 1 : 0;
  KnownLine* known = len > 0 ? knownline(ld, line, len) : nullptr;
  if (known != nullptr && known->length != 0) {
    *op = *known->first;
    freecoordinates(*op, rec);
    cursor.pos += len;
    return;
  }
  if (readplainoperator(cursor, op)) {
    bool all = true;
    for (int r = 0; r < 3; ++r) all = takecomponent(ld, op, r, rec, true) && all;
    if (known != nullptr && all && ld.knownlinecount < kKnownLines / 2) {
      known->length = static_cast<uint8_t>(len);
      std::memcpy(known->text, line, len);
      known->first = op;
      ++ld.knownlinecount;
    }
    return;
  }
  FILE* f = cursor.tostream();
  for (int r = 0; r < 3; ++r) {
    GetItem(f, 31, op->comp[r].text);
    takecomponent(ld, op, r, rec, false);
  }
  int ch;
  while ((ch = std::getc(f)) != EOF && ch != '\n') {
  }
  cursor.fromstream();
}

// Reads a block line of the plain form "Wyckoff=<name> N=<count>" (name of
// letters and digits, at most 31; count of at most nine digits without a
// leading zero; blanks may follow; a carriage return before the line feed is
// taken with it); both keys are left pending for the top scope. False, with
// the text where it was, for any other line.
bool readplainblockline(Loader& ld, Cursor& f, char name[32], int* n) {
  const size_t at = f.pos;
  char line[128];
  bool plain = f.gets(line, sizeof line);
  size_t len = plain ? std::strlen(line) : 0;
  plain = len > 0 && line[len - 1] == '\n';
  if (plain) {
    line[--len] = 0;
    if (len > 0 && line[len - 1] == '\r') line[--len] = 0;
    while (len > 0 && line[len - 1] == ' ') line[--len] = 0;
    plain = std::strncmp(line, "Wyckoff=", 8) == 0;
  }
  const char* start = line + 8;
  const char* p = start;
  if (plain) {
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) ++p;
    size_t namelen = static_cast<size_t>(p - start);
    plain = namelen > 0 && namelen <= 31 && std::strncmp(p, " N=", 3) == 0;
  }
  const char* digits = p + 3;
  if (plain) {
    const char* q = digits;
    while (*q >= '0' && *q <= '9') ++q;
    size_t count = static_cast<size_t>(q - digits);
    plain = count > 0 && count <= 9 && (digits[0] != '0' || count == 1) && *q == 0;
  }
  if (!plain) {
    f.pos = at;
    f.eof = false;
    return false;
  }
  std::memcpy(name, start, static_cast<size_t>(p - start));
  name[p - start] = 0;
  *n = static_cast<int>(std::strtol(digits, nullptr, 10));
  PendingBlock& pendingblock = ld.pendingblock;
  std::memcpy(pendingblock.name, name, sizeof pendingblock.name);
  std::memcpy(pendingblock.count, digits, std::strlen(digits) + 1);
  pendingblock.pending = true;
  return true;
}

// Reads one Wyckoff block from its block line on; the header keys of the
// group are in the top scope and are cleared first. general: the block is the
// group's general position, whose operators per centring translation are the
// point group's and so at most 48 (the equivalent reflections of a triple are
// collected in a table of that size).
WyckoffRecord* readblock(Loader& ld, Cursor& f, int divisor, bool general) {
  DelAll();
  ld.pendingblock.pending = false;
  auto* rec = static_cast<WyckoffRecord*>(recordalloc(ld.region, 1, sizeof(WyckoffRecord)));
  if (rec == nullptr) fail<-44>();
  int n = 0;
  if (!readplainblockline(ld, f, rec->name, &n)) {
    GetData(f.tostream(), "param");
    f.fromstream();
    GetStrVar("Wyckoff", 31, rec->name);
    n = GetIntVar("N");
    SetVar("x", 0.0);
    SetVar("y", 0.0);
    SetVar("z", 0.0);
  }
  // A multiplicity of 0 or below would leave a block without operators
  // (and the general position without its identity): refused as well.
  if (n <= 0 || n % divisor != 0 || (general && n / divisor > kMaxPointOperators)) fail<-185>();
  rec->count = n / divisor;
  rec->op = static_cast<SymOperator*>(
      recordalloc(ld.region, static_cast<size_t>(rec->count), sizeof(SymOperator)));
  if (rec->op == nullptr) fail<-44>();
  for (int i = 0; i < rec->count; ++i) readoperator(ld, f, &rec->op[i], rec);
  return rec;
}

// Reads an optional key of the top scope; false when it is missing (or does
// not fit).
bool optionalkey(const char* key, char (&buf)[32]) {
  buf[0] = 0;
  return dataerr_try([&] { GetStrVar(key, 31, buf); });
}

// The keys of the selectors, in SpaceSelector order.
constexpr const char* kSelectorKeys[SEL_COUNT] = {
    "BASIS",   "UniqueAxis",   "HermannMauguin", "Setting",
    "Lattice", "SpacegroupNo", "OriginChoice",   "CellChoice",
};

// The selector keys of a header, as read from the top scope.
struct HeaderKeys {
  uint8_t has[SEL_COUNT];
  char value[SEL_COUNT][32];
};

void readkeys(uint8_t (&has)[SEL_COUNT], char (&value)[SEL_COUNT][32]) {
  for (int i = 0; i < SEL_COUNT; ++i) has[i] = optionalkey(kSelectorKeys[i], value[i]) ? 1 : 0;
}

// True when every item of the header is a statement "name=text": a name of
// letters and digits beginning with a letter, and a text that does not begin
// with "=" (so it is kept as written, not worked out). Such a header sets the
// same keys to the same texts in any scope.
bool plainheader(const char* header) {
  const char* p = header;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == 0) return true;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) ++p;
    if (*p != '=' || p[1] == '=') return false;
    while (*p != ' ' && *p != 0) ++p;
  }
}

// The selector keys of a plain header as reading them from a scope of the
// header alone gives them: a key takes the text of the last statement that
// names it, and is missing when there is none, when that text is empty (the
// statement deletes the key) or longer than 31 characters.
void plainkeys(const char* header, uint8_t (&has)[SEL_COUNT], char (&value)[SEL_COUNT][32]) {
  const char* text[SEL_COUNT] = {};
  size_t len[SEL_COUNT] = {};
  for (const char* p = header; *p != 0;) {
    while (*p == ' ') ++p;
    const char* name = p;
    while (*p != '=' && *p != ' ' && *p != 0) ++p;
    const size_t namelen = static_cast<size_t>(p - name);
    const char* start = *p == '=' ? p + 1 : p;
    while (*p != ' ' && *p != 0) ++p;
    for (int i = 0; i < SEL_COUNT; ++i) {
      if (std::strncmp(name, kSelectorKeys[i], namelen) == 0 && kSelectorKeys[i][namelen] == 0) {
        text[i] = start;
        len[i] = static_cast<size_t>(p - start);
        break;
      }
    }
  }
  for (int i = 0; i < SEL_COUNT; ++i) {
    has[i] = text[i] != nullptr && len[i] > 0 && len[i] <= 31 ? 1 : 0;
    const size_t n = has[i] ? len[i] : 0;
    if (n > 0) std::memcpy(value[i], text[i], n);
    value[i][n] = 0;
  }
}

// The centring divisor of a plain header from its selector keys when BASIS
// is one letter, without the store; 0 when the store has to decide.
int plaindivisor(const uint8_t (&has)[SEL_COUNT], const char (&value)[SEL_COUNT][32]) {
  if (!has[SEL_BASIS] || value[SEL_BASIS][1] != 0) return 0;
  const bool rhombohedral =
      has[SEL_LATTICE] && std::strcmp(value[SEL_LATTICE], "Rhombohedral") == 0;
  return divisorof(value[SEL_BASIS][0], rhombohedral);
}

void loadgroups(SpaceDatabase& db, Loader& ld, Cursor& f) {
  SpaceGroupRecord** tail = &db.spacefirst;
  char line[199];
  while (!f.eof && f.gets(line, sizeof line)) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
      line[len - 1] = 0;
      if (len > 1 && line[len - 2] == '\r') line[len - 2] = 0;
    } else {
      // A header of exactly 198 characters filled the buffer before its line
      // feed: take the line feed too. A longer header is cut, and its rest
      // is read as the next line.
      f.skiplinefeed();
    }
    auto* group =
        static_cast<SpaceGroupRecord*>(recordalloc(ld.region, 1, sizeof(SpaceGroupRecord)));
    if (group == nullptr) fail<-44>();
    *tail = group;
    tail = &group->next;
    copytext(line, group->header, sizeof group->header);
    // A plain header's keys are read from its text: they would only be read
    // by the centring divisor before the first block clears them.
    const bool plain = plainheader(group->header);
    int divisor = 0;
    if (plain) {
      plainkeys(group->header, group->keyhas, group->key);
      group->keysread = 1;
      divisor = plaindivisor(group->keyhas, group->key);
    } else {
      settlepending(ld);
    }
    if (divisor == 0) {
      SetStrInput(group->header);
      GetData(nullptr, "param");
      divisor = centringdivisor();
    }
    group->general = nullptr;
    group->exact = 1;
    for (;;) {
      WyckoffRecord* rec = readblock(ld, f, divisor, group->general == nullptr);
      for (int i = 0; i < rec->count; ++i)
        if (!rec->op[i].exact) group->exact = 0;
      rec->general = group->general == nullptr ? 1 : 0;
      if (group->general == nullptr) group->general = rec;
      int b = wyckoffbucket(rec->name);
      rec->next = group->bucket[b];
      group->bucket[b] = rec;
      if (std::strcmp(rec->name, "a") == 0) break;
    }
  }
  *tail = nullptr;
}

// Lattice names that a metric of the given kind can carry.
bool latticeaccepted(int kind, const char* lattice) {
  static const char* const accepted[9][7] = {
      {nullptr},
      {"Triclinic", nullptr},
      {"Monoclinic", "Triclinic", nullptr},
      {"Orthorhombic", "Monoclinic", "Triclinic", nullptr},
      {"Hexagonal", "Trigonal", "Monoclinic", "Triclinic", nullptr},
      {"Hexagonal", "Trigonal", "Monoclinic", "Triclinic", nullptr},
      {"Tetragonal", "Hexagonal", "Trigonal", "Orthorhombic", "Monoclinic", "Triclinic", nullptr},
      {"Rhombohedral", "Triclinic", nullptr},
      {nullptr},
  };
  if (kind == 8) return true;
  for (const char* const* p = accepted[kind]; *p != nullptr; ++p)
    if (std::strcmp(*p, lattice) == 0) return true;
  return false;
}

// Equal to wanted, or wanted empty.
bool keyeq(bool has, const char* value, const char* wanted) {
  return wanted[0] == 0 || (has && std::strcmp(value, wanted) == 0);
}

// The tests of one group on its selector keys.
bool groupmatches(int kind, const char* axis, const char sel[SEL_COUNT][32], const uint8_t* has,
                  const char (*value)[32]) {
  if (sel[SEL_LATTICE][0] != 0) {
    if (!has[SEL_LATTICE] || std::strcmp(value[SEL_LATTICE], sel[SEL_LATTICE]) != 0) return false;
  } else if (has[SEL_LATTICE]) {
    if (kind < 1 || kind > 8) internal_error("lattice==ANY", kModule, 268);
    if (!latticeaccepted(kind, value[SEL_LATTICE])) return false;
  }

  if (sel[SEL_UNIQUEAXIS][0] != 0) {
    if (!has[SEL_UNIQUEAXIS] || value[SEL_UNIQUEAXIS][0] != sel[SEL_UNIQUEAXIS][0]) return false;
  } else if (axis != nullptr && axis[0] != 0) {
    if (has[SEL_UNIQUEAXIS] && value[SEL_UNIQUEAXIS][0] != axis[0]) return false;
  }

  for (int i : {SEL_SPACEGROUPNO, SEL_HERMANNMAUGUIN, SEL_SETTING, SEL_BASIS, SEL_ORIGINCHOICE,
                SEL_CELLCHOICE, SEL_UNIQUEAXIS})
    if (!keyeq(has[i] != 0, value[i], sel[i])) return false;
  return true;
}

// Frees every group of the database; it is no longer loaded.
void freegroups(SpaceDatabase& db) {
  const RecordRegion& region = db.region;
  SpaceGroupRecord* g = db.spacefirst;
  while (g != nullptr) {
    for (WyckoffRecord*& head : g->bucket) {
      while (head != nullptr) {
        WyckoffRecord* next = head->next;
        recordfree(region, head->op);
        recordfree(region, head);
        head = next;
      }
    }
    SpaceGroupRecord* next = g->next;
    recordfree(region, g);
    g = next;
  }
  db.spacefirst = nullptr;
  regionclose(db.region);
  db.spaceloaded.store(false, std::memory_order_release);
}

// The database of the process, loaded or not: a table loaded once and
// searched by every thread, freed at the end of the process.
SpaceDatabase& processdatabase() {
  static SpaceDatabase database;
  return database;
}

// Loads the groups into db (under initmutex); see spacedatabase.
void load(SpaceDatabase& db) {
  FILE* f = kalvoopen("ordanix.dat", "r");
  if (f == nullptr) fail<-183>();
  const int level = DATAlistLevel();
  const int callermode = getrekart();
  try {
    // The groups are parsed from a copy of the file in memory, line by line;
    // a line that is not of a plain form is read item by item from a stream
    // on the copy (or on the file at the same place, when no such stream can
    // be made).
    const long start = std::ftell(f);
    const MemoryCopy copy(f);
    // A database that opened but could not be read (a read error, or a
    // directory in its place) must not pass for one without groups.
    if (start < 0 || copy.readfailed()) fail<-183>();
    const std::string_view text =
        std::string_view(copy.text())
            .substr(std::min(copy.text().size(), static_cast<size_t>(start)));
    // Every line is at most one record, none larger than a group's.
    regionopen(db.region, (1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'))) *
                              (sizeof(SpaceGroupRecord) + 16));
    Cursor cursor;
    cursor.data = text.data();
    cursor.size = text.size();
    cursor.stream = copy.in();
    cursor.base = start;
    const std::unique_ptr<Loader> loader(new (std::nothrow) Loader(db.region));
    if (loader == nullptr) fail<-44>();
    bool ok = dataerr_try([&] {
      newDATAlist();
      int mode = getrekart();
      setrekart(0);
      loadgroups(db, *loader, cursor);
      if (std::ferror(copy.in())) fail<-183>();
      setrekart(mode);
      std::fclose(f);
      f = nullptr;
      DelAll();
      freeDATAlist();
    });
    if (!ok) fail<-236>();
  } catch (...) {
    // A database that cannot be loaded leaves nothing of it behind: the file
    // closed, the caller's scopes, lookup mode and string input as they
    // were, the groups read so far freed.
    if (f != nullptr) std::fclose(f);
    while (DATAlistLevel() > level) {
      DelAll();
      freeDATAlist();
    }
    setrekart(callermode);
    SetStrInput(nullptr);
    freegroups(db);
    throw;
  }
  SetStrInput(nullptr);
  db.spaceloaded.store(true, std::memory_order_release);
}

}  // namespace

SpaceDatabase::~SpaceDatabase() { freegroups(*this); }

const SpaceDatabase& spacedatabase() {
  SpaceDatabase& db = processdatabase();
  if (db.spaceloaded.load(std::memory_order_acquire)) return db;
  MutexHold hold(initmutex);
  if (!db.spaceloaded.load(std::memory_order_relaxed)) load(db);
  return db;
}

const SpaceDatabase* loadedspacedatabase() {
  const SpaceDatabase& db = processdatabase();
  return db.spaceloaded.load(std::memory_order_acquire) ? &db : nullptr;
}

SpaceGroupRecord* findordanix(int kind, const char* axis, const char selectors[SEL_COUNT][32]) {
  const SpaceDatabase& db = spacedatabase();
  int mode = getrekart();
  setrekart(0);
  SpaceGroupRecord* found = nullptr;
  HeaderKeys keys;
  for (SpaceGroupRecord* g = db.spacefirst; g != nullptr && found == nullptr; g = g->next) {
    if (g->keysread) {
      if (groupmatches(kind, axis, selectors, g->keyhas, g->key)) found = g;
      continue;
    }
    // Each header in a scope of its own, discarded afterwards: no key of one
    // group can make a later group match, and the caller's keys stay as they
    // were.
    newDATAlist();
    SetStrInput(g->header);
    if (dataerr_try([&] { GetData(nullptr, "param"); })) {
      readkeys(keys.has, keys.value);
      if (groupmatches(kind, axis, selectors, keys.has, keys.value)) found = g;
    }
    DelAll();
    freeDATAlist();
  }
  SetStrInput(nullptr);
  setrekart(mode);
  if (found != nullptr) {
    const SymOperator& id = found->general->op[0];
    if (std::strcmp(id.comp[0].text, "x") != 0 || std::strcmp(id.comp[1].text, "y") != 0 ||
        std::strcmp(id.comp[2].text, "z") != 0) {
      message<6>();
      std::fflush(stdout);
      return nullptr;
    }
  }
  return found;
}

WyckoffRecord* findwyckoff(const SpaceGroupRecord* group, const char* name) {
  for (WyckoffRecord* r = group->bucket[wyckoffbucket(name)]; r != nullptr; r = r->next)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

bool ifndeforeq(const char* key, const char* wanted) {
  setrekart(0);
  if (wanted[0] == 0) return true;
  char value[32];
  if (!optionalkey(key, value)) return false;
  return std::strcmp(value, wanted) == 0;
}

void freeordanix() { freegroups(processdatabase()); }

}  // namespace crystal
