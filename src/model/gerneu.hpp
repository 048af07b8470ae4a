// The instrument function: the line shape that the diffractometer itself
// gives for an ideally sharp line, at any Bragg angle.
//
// ger1 loads the instrument description named by LINTOR into a Profile: the
// binary GEQ table "<name>.geq" (the finished instrument function on a fine
// angle grid) and the instrument-profile file "<name>.ger"
// (squared-Lorentzian components measured at a few angles). ger fills the
// profile's components for one angle, gerbatch evaluates many angles on the
// worker pool; ger2 frees everything. A profile belongs to the run that
// loads it and is handed by reference to every call; the calls are made
// from the main thread only, never while workers evaluate the model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace model {

namespace gerneu {
// What a profile loaded and the state of its evaluation on the calling
// thread: private to the instrument function's files.
struct Loaded;
}  // namespace gerneu

// One loaded instrument description and the components of its last
// evaluation. Not copyable: its evaluation state points into it.
class Profile {
 public:
  Profile();
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The result of the last ger call. Component i contributes
  // 2 g[i] q[i]^3 / ((x - e[i])^2 + q[i]^2)^2 at abscissa x (radians of
  // theta, the unit of the instrument-profile file) and integrates to pi
  // g[i]; e includes the zero shift. Every ger call that returns normally
  // replaces the three arrays (each a separate zero-filled allocation of n
  // floats), and ger2 frees them, so readers copy what they need before the
  // next call.
  int n = 0;
  float* g = nullptr;
  float* e = nullptr;
  float* q = nullptr;

  // Failure mode of ger: 1 (the initial value) makes a failure print its
  // message and end the process; a caller that probes sets 0, calls ger and
  // tests for 1 afterwards (a failure then sets 1 and returns at once,
  // silently; the components are then those of the last successful call).
  int gererr = 1;

  // Beam-path arrangement set by ger1: 0 nothing loaded, 1 REFLEXION,
  // 2 TRANSMISSION, 3 CAPILLARY.
  int32_t zelmarry = 0;

  // Whether the instrument function includes the tube tails: set by ger1
  // from the table's header or the key TubeTails of the profile file, kept
  // by ger2. The scan reader takes it as an argument (korrw then uses the
  // smaller factor).
  bool iftubetails = false;

 private:
  friend struct gerneu::Loaded;
  std::unique_ptr<gerneu::Loaded> own;
};

// Loads the instrument description of that name (the extension is replaced);
// a second call frees the first load. Fatal conditions end the process.
// False when the name gives no instrument profile at all: neither the file
// nor the table can be opened, and the key LINTOR is defined but does not
// read as the width of a single component either (fault, when given,
// receives the formula language's reason); nothing is printed then, and the
// caller names the fault. Without the file but with a usable width (or
// without the key: a sharp line), warning 120 says so.
bool ger1(Profile& profile, const char* name, std::string* fault = nullptr);
// The instrument-profile file ger1 opens for that name: its extension
// replaced by "ger".
std::string gerfile(const char* name);
// Fills the profile's n, g, e, q at the Bragg angle whose sine is s
// (0 < s < 1).
void ger(Profile& profile, double s);

// Receives the components of point i of gerbatch (n components g, e, q,
// valid during the call only).
using GerTake = void (*)(int i, int n, const float* g, const float* e, const float* q, void* arg);
// The instrument function at count angles (sines s[0 .. count-1]), each
// handed to take: the same messages and failures as count calls of ger in
// that order, and n, g, e, q left as the last point's. The components are
// those of ger, bit for bit, from a table, one record or a formula. Where
// two measured records are blended and refitted, the batch refits the shape
// only on a grid of angles between the records and interpolates the
// components in between (see gerneu_batch.cpp): each point's components then fit
// the shape at its angle as the refit demands of its own (gerfitmeasure at
// most 1), without being those of ger bit for bit; they depend neither on
// the number of workers nor on the other angles of the batch. With
// measured records or a table loaded, the angles are evaluated on the
// worker pool and take runs on the workers (for each point once, so it
// must write only what belongs to point i); messages and failures come
// after the workers have finished, in the order of the points (the points
// after one that failed are left alone, as the failure ends the run in
// its turn). Otherwise,
// and while ger probes (gererr 0), every angle is evaluated by ger on the
// calling thread. Main thread only, outside any other batch of the pool.
void gerbatch(Profile& profile, int count, const float* s, GerTake take, void* arg);
// Frees the loaded records and table and the component arrays; zelmarry := 0.
void ger2(Profile& profile);

// The total weight of the instrument function at the Bragg angle whose sine
// is s: the sum of the weights g that ger gives there (to rounding), without
// the refit where the arrangement fixes the total (two records of a
// reflecting or transmitting sample, no table); the components n, g, e, q
// are then left alone. False, without a message, where ger would fail.
bool gergsum(Profile& profile, double s, double* sum);

// How well components fit the line shape that two loaded records give at the
// Bragg angle whose sine is s: the refit's error measure (the weighted
// residuals over its samples of the shape) relative to the one it accepts,
// so at most about 1 for the components of ger and gerbatch; -1 where the
// angle is not blended from two records. For tests and diagnostics.
double gerfitmeasure(Profile& profile, double s, int count, const float* g, const float* e,
                     const float* q);

// Read-only view of what ger1 loaded, for the table and test programs and
// for diagnostics. The lists belong to the profile and live until ger2.
struct ProfileRecord {  // one angle block of the .ger file
  int32_t n;            // number of components
  float key;            // cot 2 theta of the block's angle
  float centroid;       // centroid of the record's line shape
  float gsum;           // GSUM of the block
  float deltaomega;     // DeltaOmega in radians
  ProfileRecord* next;  // keys descending (theta ascending)
  float* g;             // weights, normalised to sum 1
  float* e;             // positions
  float* q;             // widths
};
struct TableRecord {  // one grid point of the GEQ table
  int32_t n;
  float key;  // sin theta of the grid point
  float* g;
  float* e;
  float* q;
  TableRecord* next;  // file order (increasing angle)
};
const ProfileRecord* gerrecords(const Profile& profile);
const TableRecord* gertable(const Profile& profile);
// The 124-byte header of the loaded GEQ table (offsets 8 and 12 are also set
// by ger1 when no valid table is loaded).
const unsigned char* gerheader(const Profile& profile);

}  // namespace model
