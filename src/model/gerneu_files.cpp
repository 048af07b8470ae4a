// The instrument function: loading the instrument description (ger1, ger2).
//
// The profile file "<name>.ger" holds, per measured angle, a short list of
// squared-Lorentzian components; the GEQ table "<name>.geq" holds the
// finished instrument function on a fine angle grid. Both are checked as
// they are read, so that no value beyond an instrument reaches an
// evaluation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/failure.hpp"
#include "core/fatal.hpp"
#include "core/infile.hpp"
#include "core/integral.hpp"
#include "core/keycheck.hpp"
#include "core/message.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"
#include "model/gerneu.hpp"
#include "model/gerneu_internal.hpp"

namespace model {
using namespace core;

namespace gerneu {

float getf32(const unsigned char* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

float* zerofloats(int count) {
  void* p = std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(float));
  if (p == nullptr) outofmemory();
  return static_cast<float*>(p);
}

double profile(int count, const float* cg, const float* ce, const float* cq, double x) {
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    double qi = cq[i];
    double d = ce[i] - x;
    double den = d * d + qi * qi;
    sum += 2.0 * cg[i] * qi * qi * qi / (den * den);
  }
  return sum;
}

double optional(const char* key, double def) {
  double v = def;
  if (!optnumber(key, &v)) v = def;
  return v;
}

namespace {

// Values of a profile beyond any instrument: a position or width past one
// radian of theta (the line would cover most of the pattern), a weight or
// GSUM past 1e6. Such values and non-finite ones are refused when a file is
// loaded, so that they never reach a table, a plot or a fit.
constexpr double kMaxSpan = 1.0;
constexpr double kMaxWeight = 1e6;

bool sanecomponent(float gi, float ei, float qi) {
  return gi >= 0 && gi <= kMaxWeight && std::fabs(ei) <= kMaxSpan && qi > 0 && qi <= kMaxSpan;
}

int32_t geti32(const unsigned char* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  int32_t i;
  std::memcpy(&i, &u, 4);
  return i;
}

void setf32(unsigned char* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(u >> (8 * k));
}

template <class T>
T* newrecord() {
  void* p = std::calloc(1, sizeof(T));
  if (p == nullptr) outofmemory();
  return static_cast<T*>(p);
}

void indextable(Loaded& ld) {
  TableIndex& geqindex = ld.geqindex;
  geqindex = TableIndex{};
  geqindex.ascending = true;
  for (const TableRecord* r = ld.geqfirst; r != nullptr; r = r->next) {
    double w = 0;
    for (int i = 0; i < r->n; ++i) w += r->g[i];
    if (!geqindex.keys.empty() && !(geqindex.keys.back() <= r->key)) geqindex.ascending = false;
    geqindex.records.push_back(r);
    geqindex.keys.push_back(r->key);
    geqindex.weights.push_back(w);
  }
}

void freetable(Loaded& ld) {
  ld.geqindex = TableIndex{};
  while (ld.geqfirst != nullptr) {
    TableRecord* next = ld.geqfirst->next;
    // e and q lie in the block of g.
    std::free(ld.geqfirst->g);
    std::free(ld.geqfirst);
    ld.geqfirst = next;
  }
}

// ---------------------------------------------------------------------------
// GEQ table

const char* const kMagics[6] = {"GEQ.V1", "GEQ.V2", "GEQ.T1", "GEQ.T2", "GEQ.C1", "GEQ.C2"};

// Reads the table; returns false when it is not valid (the caller reports it
// and ignores the table). Fatal for a record with no component or with a
// value no instrument has (not finite, or past the bounds above).
bool readtable(Profile& profile, FILE* f, const char* tname) {
  Loaded& ld = Loaded::of(profile);
  unsigned char* const header = ld.header;
  int records = 0;
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return false;
  // The whole file in one read; the records are taken from memory, the
  // components of each in one block (g, then e, then q).
  std::vector<unsigned char> data(static_cast<size_t>(size));
  data.resize(std::fread(data.data(), 1, data.size(), f));
  const size_t have = data.size();
  // A short header is kept as far as it goes, as its read would have left it.
  if (have > 0) std::memcpy(header, data.data(), std::min(have, static_cast<size_t>(kHeaderSize)));
  if (have < static_cast<size_t>(kHeaderSize)) return false;
  int arrangement = 0;
  for (int k = 0; k < 6; ++k) {
    // The magic with its terminating zero, within its 8 bytes.
    if (std::memcmp(header, kMagics[k], 7) == 0) arrangement = 1 + k / 2;
  }
  if (arrangement == 0) return false;
  if (std::memchr(header + 24, 0, 100) == nullptr) return false;
  long pos = kHeaderSize;
  size_t at = kHeaderSize;
  TableRecord* tail = nullptr;
  for (;;) {
    if (at == have) break;
    if (have - at < 8) return false;
    const unsigned char* b = data.data() + at;
    at += 8;
    pos += 8;
    int32_t count = geti32(b + 4);
    if (count < 1) {
      core::fail<-12>();
    }
    if (static_cast<int64_t>(count) * 12 > static_cast<int64_t>(size - pos)) return false;
    TableRecord* r = newrecord<TableRecord>();
    ++records;
    r->n = count;
    r->key = getf32(b);
    r->g = zerofloats(3 * count);
    r->e = r->g + count;
    r->q = r->e + count;
    if (tail == nullptr)
      ld.geqfirst = r;
    else
      tail->next = r;
    tail = r;
    const size_t bytes = static_cast<size_t>(count) * 12;
    if (have - at < bytes) return false;
    const unsigned char* buf = data.data() + at;
    at += bytes;
    pos += static_cast<long>(bytes);
    for (int i = 0; i < count; ++i) {
      r->g[i] = getf32(&buf[4 * i]);
      r->e[i] = getf32(&buf[4 * (count + i)]);
      r->q[i] = getf32(&buf[4 * (2 * count + i)]);
      if (!sanecomponent(r->g[i], r->e[i], r->q[i])) core::fail<-89>(tname, records);
    }
    if (!(r->key > 0 && r->key < 1)) core::fail<-89>(tname, records);
  }
  profile.zelmarry = arrangement;
  indextable(ld);
  return true;
}

// ---------------------------------------------------------------------------
// Instrument-profile file

// Integrands of the centroid: x P(x)^3 and P(x)^3 of one record.
struct RecordShape {
  int count;
  const float* g;
  const float* e;
  const float* q;
};

double fkt0(void* p, double x) {
  const RecordShape* r = static_cast<const RecordShape*>(p);
  double v = profile(r->count, r->g, r->e, r->q, x);
  return v * v * v;
}

double fkt1(void* p, double x) { return x * fkt0(p, x); }

double centroidof(int count, const float* cg, const float* ce, const float* cq) {
  RecordShape r{count, cg, ce, cq};
  double lo = kFltMax, hi = -kFltMax;
  for (int i = 0; i < count; ++i) {
    lo = std::fmin(lo, ce[i] - 4.0 * cq[i]);
    hi = std::fmax(hi, ce[i] + 4.0 * cq[i]);
  }
  double num = integral7(fkt1, &r, lo, hi, 2.220446049250313e-15);
  double den = integral7(fkt0, &r, lo, hi, 2.220446049250313e-15);
  return num / den;
}

// Drops the scopes above depth.
void dropscopes(int depth) {
  while (DATAlistLevel() > depth) {
    DelAll();
    freeDATAlist();
  }
}

// Reads the blocks of an open .ger file; the caller handles a store error
// (message -11). line counts the lines read so far.
void readblocks(Profile& profile, FILE* f, const char* gname, int& line) {
  Loaded& ld = Loaded::of(profile);
  int32_t& zelmarry = profile.zelmarry;
  line = 1;
  GetData(f, "p");

  // Tube tails: must agree with a loaded table.
  double tubetails = 0;
  bool hastails = dataerr_try([&] { tubetails = GetVar("TubeTails"); });
  if (!hastails) {
    if (zelmarry != 0 && profile.iftubetails) core::fail<-7>();
    profile.iftubetails = false;
  } else {
    if (zelmarry != 0 && (tubetails > 0) != profile.iftubetails) core::fail<-7>();
    profile.iftubetails = tubetails > 0;
  }

  // Arrangement: must agree with a loaded table.
  std::string arrangement(8001, '\0');
  bool hasarrangement = dataerr_try([&] { GetStrVar("ZELMARRY", 8000, arrangement.data()); });
  int kind;
  if (!hasarrangement || std::strcmp(arrangement.c_str(), "REFLEXION") == 0)
    kind = 1;
  else if (std::strcmp(arrangement.c_str(), "TRANSMISSION") == 0)
    kind = 2;
  else if (std::strcmp(arrangement.c_str(), "CAPILLARY") == 0)
    kind = 3;
  else {
    core::fail<-172>(arrangement.c_str(), gname);
  }
  if (zelmarry == 0) {
    zelmarry = kind;
    setf32(ld.header + 12, kind == 1 ? 10.0f : 0.0f);
  } else if (zelmarry != kind) {
    core::fail<-173>();
  }

  // Blocks to the end of the file: each is put in its place in the sorted
  // list, and each component costs every evaluation of the profile, so
  // that both are bounded.
  int blocks = 0;
  for (;;) {
    newDATAlist();
    ++line;
    GetData(f, "p");
    // A read error ends the blocks as the end of the file does; the caller
    // reports it.
    if (std::feof(f) || std::ferror(f)) {
      DelAll();
      freeDATAlist();
      break;
    }
    double theta = 0, deltaomega = 0;
    int count = 0;
    bool valid = dataerr_try([&] {
      theta = GetVar("THETA");
      if (!dataerr_try([&] { deltaomega = GetVar("DeltaOmega"); }))
        deltaomega = 0;
      else
        deltaomega *= kPi / 180;
      count = GetIntVar("N");
      if (count <= 0 || !(theta > 0 && theta < 90)) {
        ClearErr();
        dataerr_jmp();
      }
    });
    if (!valid) {
      DelAll();
      freeDATAlist();
      continue;
    }
    if (++blocks > kMostBlocks || count > kMostBlockComponents)
      core::fail<-126>(gname, kMostBlocks, kMostBlockComponents, line);
    int blockline = line;
    ProfileRecord* r = newrecord<ProfileRecord>();
    r->key = static_cast<float>(1.0 / std::tan(theta * kPi / 90));
    ProfileRecord** at = &ld.perst;
    while (*at != nullptr && (*at)->key > r->key) at = &(*at)->next;
    r->next = *at;
    *at = r;
    r->g = zerofloats(count);
    r->e = zerofloats(count);
    r->q = zerofloats(count);
    r->n = count;
    r->deltaomega = static_cast<float>(deltaomega);
    r->gsum = static_cast<float>(optional("GSUM", 1.0));
    if (!(r->gsum >= 0 && r->gsum <= kMaxWeight) || !std::isfinite(r->deltaomega)) {
      DelAll();
      freeDATAlist();
      dataerr_jmp();
    }
    DelAll();
    freeDATAlist();

    // The data lines, each in a scope of its own, so that a short line
    // cannot pick up values of the line before it.
    for (int i = 0; i < count; ++i) {
      newDATAlist();
      ++line;
      GetData(f, "Positionsparameter");
      float gi = static_cast<float>(GetVar("Positionsparameter[0]"));
      float ei = static_cast<float>(GetVar("Positionsparameter[1]"));
      float qi = static_cast<float>(GetVar("Positionsparameter[2]"));
      DelAll();
      freeDATAlist();
      if (!sanecomponent(gi, ei, qi)) dataerr_jmp();
      r->g[i] = gi;
      r->e[i] = ei;
      r->q[i] = qi;
    }

    // Centroid, then weights normalised to a sum of 1. A block without any
    // weight describes no line shape.
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += r->g[i];
    if (!(sum > 0) || !std::isfinite(sum)) {
      line = blockline;
      dataerr_jmp();
    }
    double centroid = centroidof(count, r->g, r->e, r->q);
    if (!std::isfinite(centroid)) {
      line = blockline;
      dataerr_jmp();
    }
    r->centroid = static_cast<float>(centroid);
    for (int i = 0; i < count; ++i) r->g[i] = static_cast<float>(r->g[i] / sum);
  }
}

}  // namespace

bool tableindexed(const Loaded& ld) {
  return !ld.geqindex.records.empty() && ld.geqindex.records[0] == ld.geqfirst;
}

}  // namespace gerneu

using namespace gerneu;

Profile::Profile() : own(std::make_unique<Loaded>(*this)) {}

Profile::~Profile() { ger2(*this); }

void ger2(Profile& profile) {
  Loaded& ld = Loaded::of(profile);
  while (ld.perst != nullptr) {
    ProfileRecord* next = ld.perst->next;
    std::free(ld.perst->g);
    std::free(ld.perst->e);
    std::free(ld.perst->q);
    std::free(ld.perst);
    ld.perst = next;
  }
  freetable(ld);
  std::free(profile.g);
  std::free(profile.e);
  std::free(profile.q);
  profile.g = profile.e = profile.q = nullptr;
  profile.n = 0;
  profile.zelmarry = 0;
}

namespace {

// Whether the key LINTOR, when it is defined, reads as the width of a single
// component, a formula in THETA and zweiTheta (tried at 2theta = 60
// degrees); why, when it does not, receives the formula language's reason.
// Without the key the line is sharp (width 0).
bool gerwidth(std::string* why) {
  const int mode = getrekart();
  setrekart(2);
  newDATAlist();
  SetVar("THETA", 30);
  SetVar("zweiTheta", 60);
  double width = 0;
  const bool ok = !dataerr_try([] { GetStrVar("LINTOR", 1 << 24, nullptr); }) ||
                  dataerr_try([&] { width = GetVar("LINTOR"); });
  if (!ok && why != nullptr) *why = storereasons();
  ClearErr();
  DelAll();
  freeDATAlist();
  setrekart(mode);
  return ok;
}

// The name with its extension replaced, from at most its first 7992
// characters.
std::string namewith(const char* name, const char* extension) {
  const size_t length = std::min(std::strlen(name), static_cast<size_t>(7992));
  std::vector<char> path(length + 8);
  std::memcpy(path.data(), name, length);
  path[length] = 0;
  makeextension(path.data(), extension, 1);
  return path.data();
}

}  // namespace

std::string gerfile(const char* name) {
  std::vector<char> path(std::strlen(name) + 8);
  std::memcpy(path.data(), name, std::strlen(name) + 1);
  makeextension(path.data(), "ger", 1);
  return path.data();
}

bool ger1(Profile& profile, const char* name, std::string* fault) {
  Loaded& ld = Loaded::of(profile);
  ger2(profile);
  int mode = getrekart();
  setrekart(2);
  ld.eps1 = optional("EPS1", 0);
  ld.eps2 = optional("EPS2", 0);
  ld.eps3 = optional("EPS3", 0);
  ld.eps4 = optional("EPS4", 0);

  // The table.
  const std::string tname = namewith(name, "geq");
  ld.geqname = tname;
  FILE* tf = openread(tname.c_str(), "GEQ table of LINTOR", true);
  if (tf == nullptr) {
    ld.nofile = 1;
    setf32(ld.header + 8, 0.0f);
  } else {
    runinput("the GEQ table of LINTOR", tname.c_str());
    std::memset(ld.header, 0, sizeof ld.header);
    bool known = false;
    try {
      known = readtable(profile, tf, tname.c_str());
    } catch (...) {
      // A record the run cannot take.
      setrekart(mode);
      std::fclose(tf);
      throw;
    }
    if (known) {
      ld.geqname = reinterpret_cast<const char*>(ld.header + 24);
      profile.iftubetails = ld.header[5] > '1';
    } else {
      // Unknown magic, truncated header or record, unterminated name: the
      // table is ignored as a whole.
      message<12>(tname.c_str());
      freetable(ld);
      profile.zelmarry = 0;
      profile.iftubetails = ld.header[5] > '1';
      std::memset(ld.header + 8, 0, sizeof ld.header - 8);
    }
    checkread(tf, tname.c_str(), "GEQ table of LINTOR");
    std::fclose(tf);
  }

  // The instrument-profile file.
  setrekart(1);
  int depth = DATAlistLevel();
  newDATAlist();
  const std::string gname = namewith(name, "ger");
  ld.gerfilename = gname;
  FILE* f = openread(gname.c_str(), "LINTOR");
  if (f == nullptr) {
    setrekart(mode);
    dropscopes(depth);
    ld.warnung1 = ld.warnung2 = 0;
    // Without the file and a table LINTOR is the width of one component: a
    // name that is no such formula either (a profile file that is not
    // there, misspelt or in another folder) names no instrument profile.
    if (ld.geqfirst == nullptr && !gerwidth(fault)) return false;
    message<120>(gname.c_str());
    return true;
  }
  runinput("LINTOR", gname.c_str());
  int line = 0;
  bool read = false;
  try {
    read = dataerr_try([&] { readblocks(profile, f, gname.c_str(), line); });
  } catch (...) {
    // A block the run cannot take: the file closed and its scopes dropped.
    setrekart(mode);
    std::fclose(f);
    dropscopes(depth);
    throw;
  }
  if (!read) {
    // The store's error: the message, then its pending records.
    Failure failed = core::failure<-11>(gname.c_str(), line);
    // As printf's %s gives them, a missing text included.
    const auto text = [](const char* s) { return std::string(s != nullptr ? s : "(null)"); };
    while (ifErr()) {
      failed << "+**" << text(GetErr(0)) << "\n" << text(GetErr(1)) << "\n";
      NextErr();
    }
    ger2(profile);
    setrekart(mode);
    std::fclose(f);
    dropscopes(depth);
    throw failed;
  }
  dropscopes(depth);
  checkread(f, gname.c_str(), "LINTOR");
  std::fclose(f);
  setrekart(mode);
  ld.warnung1 = ld.warnung2 = 0;
  return true;
}

const ProfileRecord* gerrecords(const Profile& profile) { return Loaded::of(profile).perst; }
const TableRecord* gertable(const Profile& profile) { return Loaded::of(profile).geqfirst; }
const unsigned char* gerheader(const Profile& profile) { return Loaded::of(profile).header; }

}  // namespace model
