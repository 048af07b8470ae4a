// The model evaluation cycle: one evaluation of all phases, the residual and
// derivative-row callbacks of the minimiser, and the diagram file.
#include "crystal/cycle.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/data.hpp"
#include "core/failure.hpp"
#include "core/fatal.hpp"
#include "core/formula.hpp"
#include "core/message.hpp"
#include "core/nspawn.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"
#include "crystal/chain.hpp"
#include "crystal/diagram.hpp"
#include "crystal/fcalc.hpp"
#include "crystal/goal.hpp"
#include "crystal/ks.hpp"
#include "crystal/line.hpp"
#include "crystal/passreuse.hpp"
#include "crystal/records.hpp"
#include "crystal/services.hpp"
#include "crystal/setup.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/modell_shape.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"

namespace crystal {
using namespace core;
using namespace model;
using namespace scan;

namespace {

constexpr char kModule[] = "obj/tamrel";

[[noreturn]] void raise() {
  dataerr_jmp();
  throw DataJump{};  // every caller of the cycle holds a frame
}

// ---------------------------------------------------------------------------
// Where the time goes

CycleStats stats;

double nowms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the workers' busy times are measured (timecycle).
bool timing = false;

// The calling thread's processor time: a worker's busy time, which waiting
// for a processor on a loaded machine does not lengthen. Reading it is a
// system call, so it reads 0 unless the benchmark asked for the times.
double threadms() {
  if (!timing) return 0.0;
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Each worker's busy time of the current pass, on a cache line of its own.
struct alignas(64) WorkerClock {
  double busy = 0.0;
  double peakrows = 0.0;
  double enter = -1.0;  // wall time at which the work function began, -1 not yet
  double leave = 0.0;   // and at which it ended
};
std::vector<WorkerClock> workerclocks;

WorkerClock& myclock() { return workerclocks[static_cast<size_t>(threadid())]; }

void startclocks() {
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (workerclocks.size() < workers) workerclocks.resize(workers);
  for (WorkerClock& w : workerclocks) w = WorkerClock{};
}

// The calling worker's clock, with the time its work function began.
WorkerClock& enterclock() {
  WorkerClock& c = myclock();
  c.enter = nowms();
  return c;
}

// What the workers of the passes of one kind cost.
struct PassTimes {
  double* wall;      // wall time of the passes
  double* busy;      // busy time of the workers
  double* waits;     // wall time of the workers before their work function began,
                     // and after it ended until the pass was over
  double* starts;    // of the waits those before the work function began
  double* peakrows;  // of the busy time the peak-model rows, or null
};

// Hands fn to the pool and waits for it, with the pass's times.
void pass(WorkFunction fn, uint64_t arg, const PassTimes& t) {
  startclocks();
  const double t0 = nowms();
  nshare(fn, arg);
  nwait();
  const double t1 = nowms();
  *t.wall += t1 - t0;
  ++stats.handoffs;
  for (const WorkerClock& w : workerclocks) {
    *t.busy += w.busy;
    if (w.enter < 0.0) continue;
    *t.waits += (w.enter - t0) + (t1 - w.leave);
    *t.starts += w.enter - t0;
    if (t.peakrows != nullptr) *t.peakrows += w.peakrows;
  }
}

// ---------------------------------------------------------------------------
// Reflection lines on the worker pool

// What one worker met: the first reflection that failed (the highest index
// it took, since reflections are taken from the last to the first), the
// failure that ends the run kept for the main thread (when ends), and the
// store's error records of a data error (newest first).
struct WorkerSlot {
  Failure failure;
  bool ends = false;
  int64_t item = -1;
  std::vector<std::pair<std::string, std::string>> errors;
};

// Kept between evaluations so that an evaluation allocates nothing.
std::vector<WorkerSlot> workerslots;

// Reflections are taken four at a time (groups starting at multiples of
// four, whose peaks share a cache line of the peak set). Each worker has a
// home range of the reflections, the same in every evaluation, so that the
// records of its lines stay in its cache from one evaluation to the next: it
// takes groups from the top of its range, and when that is empty it helps the
// others from the bottom of theirs. A range is one 64-bit word, first item in
// the low and end in the high half, changed by compare-and-swap.
constexpr int64_t kLineGroup = 4;

struct alignas(64) LineRange {
  std::atomic<uint64_t> span;
};

uint64_t makespan(int64_t low, int64_t end) {
  return static_cast<uint64_t>(low) | static_cast<uint64_t>(end) << 32;
}

// Takes a group from the top (own range) or the bottom (another's) of range
// r: the count (0: empty) and in *low its first item.
int64_t takegroup(LineRange& r, bool top, int64_t* low) {
  uint64_t old = r.span.load(std::memory_order_relaxed);
  while (true) {
    const auto lo = static_cast<int64_t>(old & 0xffffffffu);
    const auto end = static_cast<int64_t>(old >> 32);
    if (lo >= end) return 0;
    int64_t first, last;
    if (top) {
      first = std::max(lo, end % kLineGroup != 0 ? end - end % kLineGroup : end - kLineGroup);
      last = end;
    } else {
      first = lo;
      last = std::min(end, lo + kLineGroup);
    }
    const uint64_t now = top ? makespan(lo, first) : makespan(last, end);
    if (r.span.compare_exchange_weak(old, now, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
      *low = first;
      return last - first;
    }
  }
}

// The ranges, kept between evaluations.
std::vector<LineRange> lineranges;

struct LineWork {
  // The highest reflection that failed, -1 none: reflections below it need
  // not be computed any more.
  alignas(64) std::atomic<int64_t> failed;
  ReflectionRecord** refl;
  int64_t count;           // reflections
  const int32_t* columns;  // during the finite differences the peak-parameter
                           // columns of the phase's reflections, else null
};

void shareout(int64_t count) {
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (lineranges.size() != workers) lineranges = std::vector<LineRange>(workers);
  const auto w = static_cast<int64_t>(workers);
  const int64_t share = (count + w * kLineGroup - 1) / (w * kLineGroup) * kLineGroup;
  for (int64_t i = 0; i < w; ++i)
    lineranges[static_cast<size_t>(i)].span.store(
        makespan(std::min(count, i * share), std::min(count, (i + 1) * share)),
        std::memory_order_relaxed);
}

// The next group of the calling worker (own range first, then the others'
// from the next worker on): its count, 0 when every range is empty.
int64_t nextgroup(size_t me, int64_t* low) {
  const size_t w = lineranges.size();
  if (const int64_t n = takegroup(lineranges[me], true, low); n > 0) return n;
  for (size_t k = 1; k < w; ++k)
    if (const int64_t n = takegroup(lineranges[(me + k) % w], false, low); n > 0) return n;
  return 0;
}

// ---------------------------------------------------------------------------
// The finite differences of the peak parameters, taken by the workers

// While the finite differences of a structural parameter are measured, the
// worker that computes a line also takes the differences of its peak
// parameters, while the line's record is still in its cache: the main thread
// would otherwise fetch every record back from the workers after each
// evaluation.
struct alignas(64) Stepped {
  float* k = nullptr;            // the parameter's kettenregel row, null outside
  const double* snap = nullptr;  // peak parameters at the start of the pass
  double h = 0.0;                // the step
} stepped;

// kettenregel[j][c] of peak-parameter column c for the step h.
inline void takedifference(float* k, const double* snap, double h, int c) {
  k[c] = static_cast<float>((*therefinement.tpeaks[c] - snap[c]) / h);
}

// Which columns of the peak parameters lie in which reflection record: per
// phase (in list order) four columns per reflection (intensity, position,
// B1, B2; -1 where no column holds that field), and the columns that lie in
// no reflection of a phase. Made again when tpeaks or a phase's reflection
// array changed since it was made.
struct ColumnMap {
  std::vector<int32_t> columns;  // 4 per reflection, the phases one after the other
  std::vector<int32_t> rest;     // columns outside the reflections
  std::vector<double*> tpeaks;   // what it was made from
  std::vector<ReflectionRecord*> reflections;
} columnmap;

bool columnmapholds() {
  const auto kdim = static_cast<size_t>(therefinement.kettenregeldim);
  if (columnmap.tpeaks.size() != kdim ||
      !std::equal(therefinement.tpeaks, therefinement.tpeaks + kdim, columnmap.tpeaks.begin()))
    return false;
  size_t n = 0;
  for (PhaseRecord* ph = therefinement.phase1; ph != nullptr; ph = ph->next) {
    const auto count = static_cast<size_t>(ph->nrefl);
    if (n + count > columnmap.reflections.size() ||
        !std::equal(ph->refl, ph->refl + count, columnmap.reflections.begin() + n))
      return false;
    n += count;
  }
  return n == columnmap.reflections.size();
}

void makecolumnmap() {
  if (columnmapholds()) return;
  const int kdim = therefinement.kettenregeldim;
  columnmap.tpeaks.assign(therefinement.tpeaks, therefinement.tpeaks + kdim);
  columnmap.reflections.clear();
  for (PhaseRecord* ph = therefinement.phase1; ph != nullptr; ph = ph->next)
    columnmap.reflections.insert(columnmap.reflections.end(), ph->refl, ph->refl + ph->nrefl);
  // Columns by the field they hold; a field held by two columns leaves the
  // second to the main thread.
  std::unordered_map<const double*, int32_t> at;
  at.reserve(static_cast<size_t>(kdim));
  std::vector<uint8_t> taken(static_cast<size_t>(kdim), 0);
  for (int c = 0; c < kdim; ++c) at.emplace(therefinement.tpeaks[c], c);
  columnmap.columns.assign(4 * columnmap.reflections.size(), -1);
  for (size_t i = 0; i < columnmap.reflections.size(); ++i) {
    ReflectionRecord* r = columnmap.reflections[i];
    const double* fields[4] = {&r->intensity, &r->position, &r->B1, &r->B2};
    for (int f = 0; f < 4; ++f) {
      const auto found = at.find(fields[f]);
      if (found == at.end() || taken[static_cast<size_t>(found->second)]) continue;
      columnmap.columns[4 * i + static_cast<size_t>(f)] = found->second;
      taken[static_cast<size_t>(found->second)] = 1;
    }
  }
  columnmap.rest.clear();
  for (int c = 0; c < kdim; ++c)
    if (!taken[static_cast<size_t>(c)]) columnmap.rest.push_back(c);
}

// The columns of the phase's reflections in the map.
const int32_t* phasecolumns(const PhaseRecord* ph) {
  size_t n = 0;
  for (PhaseRecord* p = therefinement.phase1; p != ph; p = p->next)
    n += static_cast<size_t>(p->nrefl);
  return columnmap.columns.data() + 4 * n;
}

void linedifferences(const int32_t* columns) {
  for (int f = 0; f < 4; ++f)
    if (columns[f] >= 0) takedifference(stepped.k, stepped.snap, stepped.h, columns[f]);
}

// The phases whose lines the current evaluation computed, in list order.
std::vector<const PhaseRecord*> linephases;

void tabcopypar(uint64_t arg) {
  WorkerClock& clock = enterclock();
  const double t0 = threadms();
  auto* work = reinterpret_cast<LineWork*>(arg);
  const auto me = static_cast<size_t>(threadid());
  WorkerSlot& slot = workerslots[me];
  int64_t r = -1, low = 0;
  while (true) {
    // The failure that counts is the highest reflection that fails, as one
    // worker taking the reflections from the last to the first would meet
    // it: after a failure the reflections above it are still computed, and
    // only those below it are left out. A worker goes on after a failure of
    // its own, since the pass may end with the caller's share (a worker
    // that comes late skips it): so no reflection above a failure is left
    // untaken. A later failure of the worker lies above the earlier one.
    if (r < low) {
      const int64_t n = nextgroup(me, &low);
      if (n == 0) break;
      r = low + n - 1;
    }
    const int64_t item = r--;
    if (item < work->failed.load(std::memory_order_relaxed)) continue;
    // What the next lines read first comes from farther than the worker's
    // cache on several threads: it is asked for ahead.
    if (r >= low) prefetchline(work->refl, r, low);
    ReflectionRecord* refl = work->refl[item];
    // A failure that ends the run is kept for the main thread, whichever
    // worker meets it, so that the run ends with the one of the highest
    // reflection on any number of workers.
    bool done = false, ends = false;
    try {
      done = dataerr_try([&] { computeline(refl); });
    } catch (const Failure& f) {
      slot.failure = f;
      ends = true;
      ClearErr();
    }
    if (done) {
      if (work->columns != nullptr) linedifferences(work->columns + 4 * item);
      continue;
    }
    slot.item = item;
    slot.ends = ends;
    slot.errors.clear();
    while (ifErr()) {
      const char* object = GetErr(0);
      const char* text = GetErr(1);
      slot.errors.emplace_back(object != nullptr ? object : "", text != nullptr ? text : "");
      NextErr();
    }
    DelAll();  // what the failed line left in the worker's scope
    int64_t seen = work->failed.load(std::memory_order_relaxed);
    while (seen < item && !work->failed.compare_exchange_weak(seen, item)) {
    }
  }
  clock.busy += threadms() - t0;
  clock.leave = nowms();
}

// The temperature-factor penalty of each atom: the worst of what the threads
// met, so that it does not depend on how the reflections were shared out.
void clearpenalties(PhaseRecord* ph) {
  for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next)
    for (int i = 0; i < nthreads; ++i) at->threadpenalty[i] = 0.0;
}
void combinepenalties(PhaseRecord* ph) {
  for (AtomRecord* at = ph->atoms; at != nullptr; at = at->next) {
    double worst = 0.0;
    for (int i = 0; i < nthreads; ++i)
      if (std::fabs(at->threadpenalty[i]) > std::fabs(worst)) worst = at->threadpenalty[i];
    at->penalty = worst;
  }
}

// Every reflection line of the phase on the workers, in the threaded phase of
// the store. A failure is judged by the highest reflection that failed, as
// one worker taking the reflections one after the other would have met it:
// a fatal message ends the run, anything else is a data error with that
// reflection's error records.
void linepass(PhaseRecord* ph) {
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (workerslots.size() < workers) workerslots.resize(workers);
  for (WorkerSlot& s : workerslots) {
    s.ends = false;
    s.item = -1;
    s.errors.clear();
  }
  clearpenalties(ph);
  LineWork work;
  work.count = ph->nrefl;
  work.failed.store(-1);
  shareout(work.count);
  work.refl = ph->refl;
  work.columns = stepped.k != nullptr ? phasecolumns(ph) : nullptr;
  const double t0 = nowms();
  initDATAthreads();
  const double t1 = nowms();
  // What the structure factors of the pass can take again from the last one.
  stampstructure(ph);
  pass(tabcopypar, reinterpret_cast<uint64_t>(&work),
       {&stats.linems, &stats.linebusyms, &stats.linewaitms, &stats.linestartms, nullptr});
  endstructurestamps();
  ++stats.threadphases;
  stats.lines += ph->nrefl;
  const double t2 = nowms();
  const WorkerSlot* failed = nullptr;
  for (const WorkerSlot& s : workerslots)
    if (s.item >= 0 && (failed == nullptr || s.item > failed->item)) failed = &s;
  if (failed != nullptr && failed->ends) throw failed->failure;
  exitDATAthreads();
  stats.phasems += (t1 - t0) + (nowms() - t2);
  combinepenalties(ph);
  if (failed == nullptr) return;
  ClearErr();
  DataContext* c = datacontext();
  for (auto e = failed->errors.rbegin(); e != failed->errors.rend(); ++e)
    SetErr(c, e->first.c_str(), static_cast<int>(e->first.size()), e->second.c_str());
  raise();
}

// ---------------------------------------------------------------------------
// One evaluation

void discard() {
  DelAll();
  freeDATAlist();
}

// One phase: its set-up, its lines (unless it keeps those of the previous
// evaluation) and its goals, whose scope stays detached in the phase.
void evaluatephase(PhaseRecord* ph) {
  const bool keep = therefinement.localphase != nullptr && therefinement.lastphase != nullptr &&
                    ph != therefinement.localphase && ph != therefinement.lastphase;
  if (keep && !therefinement.ifgoal) return;
  newDATAlist();
  xyzinit();
  if (!keep) {
    newDATAlist();
    registerstructurefunctions(ph);
    linepass(ph);
    linephases.push_back(ph);
    discard();
    if (!therefinement.ifgoal) {
      discard();
      return;
    }
  }
  goal();
  ph->scope = pushDATAlist();
}

void globalgoal(ParamRecord& g) {
  if (g.failed) {
    therefinement.goalwert[g.goalindex] = 0.0;
    return;
  }
  const bool ok = dataerr_try([&] {
    therefinement.goalwert[g.goalindex] = Wert(g.goal);
    if (g.second != nullptr) g.secondvalue = Wert(g.second);
  });
  if (!ok) {
    ClearErr();
    g.failed = 1;
    therefinement.goalwert[g.goalindex] = 0.0;
  }
}

void evaluation() {
  linephases.clear();
  ksinit();
  const int nglobal = therefinement.globalgoals + therefinement.globalparams;
  for (int k = 0; k < nglobal; ++k)
    if (therefinement.paramglobal[k].name != nullptr)
      SetVar(therefinement.paramglobal[k].name, therefinement.paramglobal[k].value);
  double* eps[4] = {&therefinement.eps1, &therefinement.eps2, &therefinement.eps3,
                    &therefinement.eps4};
  const char* names[4] = {"EPS1", "EPS2", "EPS3", "EPS4"};
  for (int i = 0; i < 4; ++i) {
    double v = 0.0;
    *eps[i] = TryGetVar(names[i], &v) ? v : 0.0;
  }
  for (therefinement.phasei = therefinement.phase1; therefinement.phasei != nullptr;
       therefinement.phasei = therefinement.phasei->next) {
    PhaseRecord* ph = therefinement.phasei;
    if (!dataerr_try([&] { evaluatephase(ph); })) {
      message<260>(ph->number);
      namephasefile(ph->number);
      raise();
    }
  }
  therefinement.lastphase = therefinement.localphase;
  if (!therefinement.ifgoal) return;
  SetUserFkt("Straf", 1, goaldummystraf, nullptr);
  for (PhaseRecord* ph = therefinement.phase1; ph != nullptr; ph = ph->next) {
    if (ph->scope == nullptr) continue;
    popDATAlist(ph->scope);
    ph->scope = nullptr;
    freeDATAlist();
  }
  for (int k = 0; k < nglobal; ++k)
    if (therefinement.paramglobal[k].goal != nullptr) globalgoal(therefinement.paramglobal[k]);
}

// After a failed evaluation: every scope it opened is dropped, detached phase
// scopes included.
void unwind(int depth) {
  for (PhaseRecord* ph = therefinement.phase1; ph != nullptr; ph = ph->next) {
    if (ph->scope != nullptr && !ph->scope->attached) {
      popDATAlist(ph->scope);
      discard();
    }
    ph->scope = nullptr;
  }
  while (DATAlistLevel() > depth) discard();
}

// ---------------------------------------------------------------------------
// Data rows computed ahead (ordinary mode)
//
// The data rows of a pass are computed by the workers while the caller takes
// them: one hand-off serves a block of rows as long as the whole pattern
// where the finished rows fit into 32 MB, and the caller waits only for the
// rows it asks for that are not done yet, computing rows itself meanwhile.
// A worker takes eight rows at a time, in ascending order, computes their
// peak-model rows into room of its own (which stays in its cache), applies
// the chain rule to them at once and keeps of each row only what the caller
// is handed: the noequiv structural columns, then the direct peak-model
// columns of the later parameter records. Row 0 computes its own eight rows
// and leaves nothing running; the other rows of the block go to the pool at
// row 1, so that a caller that only wants the finite differences of row 0
// leaves no work behind it.

// Longest block of rows computed ahead, 0: as many as fit into 32 MB.
int aheadlimit = 0;

struct alignas(64) AheadSlot {
  std::vector<float> peakrows;  // kChainRows peak-model rows
  double peakwall = 0.0;        // wall time of the peak-model rows
  double wall = 0.0;            // wall time of the groups
};
std::vector<AheadSlot> aheadslots;

struct Ahead {
  alignas(64) std::atomic<int32_t> next;         // next group to take
  alignas(64) int first = 0;                     // first row of the block
  int rows = 0;                                  // rows of the block
  int groups = 0;                                // groups of kChainRows rows
  int width = 0;                                 // floats per finished row (rqmin)
  bool running = false;                          // handed to the pool, not yet waited for
  double t0 = 0.0;                               // when it was handed out
  std::vector<float> out;                        // finished rows
  std::unique_ptr<std::atomic<uint8_t>[]> done;  // per group: finished
  size_t donesize = 0;
  std::vector<int32_t> direct;  // peak-model column of each direct parameter
} ahead;

int aheadrows() {
  const int workers = nthreads > 0 ? nthreads : 1;
  const size_t row =
      sizeof(float) * static_cast<size_t>(therefinement.rqmin > 0 ? therefinement.rqmin : 1);
  size_t fit = (size_t(32) << 20) / row;
  if (aheadlimit > 0) fit = static_cast<size_t>(aheadlimit);
  fit = std::max<size_t>(fit / kChainRows * kChainRows, static_cast<size_t>(kChainRows * workers));
  return static_cast<int>(
      std::min<size_t>(fit, static_cast<size_t>(thepattern.m > 0 ? thepattern.m : 1)));
}

// Group g of the block: its peak-model rows, chain rule and direct columns.
void aheadgroup(int g, int slot) {
  const int j0 = g * kChainRows;
  const int n = std::min(kChainRows, ahead.rows - j0);
  AheadSlot& own = aheadslots[static_cast<size_t>(slot)];
  const double t0 = nowms();
  const float* p[kChainRows];
  ableitungen(model::thepattern, own.peakrows.data(), static_cast<size_t>(therefinement.rpeaks),
              ahead.first + j0, n, therefinement.param, thepattern.background);
  for (int r = 0; r < n; ++r)
    p[r] = own.peakrows.data() + static_cast<size_t>(r) * therefinement.rpeaks;
  const double t1 = nowms();
  float* out = ahead.out.data() + static_cast<size_t>(j0) * ahead.width;
  if (therefinement.noequiv > 0)
    chainrows(p, n, out, nullptr, static_cast<size_t>(ahead.width), slot);
  const size_t nd = ahead.direct.size();
  for (int r = 0; r < n; ++r)
    for (size_t d = 0; d < nd; ++d)
      out[static_cast<size_t>(r) * ahead.width + static_cast<size_t>(therefinement.noequiv) + d] =
          p[r][ahead.direct[d]];
  own.peakwall += t1 - t0;
  own.wall += nowms() - t0;
  ahead.done[static_cast<size_t>(g)].store(1, std::memory_order_release);
}

// Takes and computes the next group; false when none is left.
bool aheadnext(int slot) {
  const int32_t g = ahead.next.fetch_add(1, std::memory_order_relaxed);
  if (g >= ahead.groups) return false;
  aheadgroup(g, slot);
  return true;
}

// Adds the busy time (processor time, or for the caller's rows in between
// wall time, which costs no system call) to the slot's clock, with the
// peak-model rows' share of it by their share of the wall time.
void aheadbusy(int slot, double busy) {
  AheadSlot& own = aheadslots[static_cast<size_t>(slot)];
  WorkerClock& clock = workerclocks[static_cast<size_t>(slot)];
  clock.busy += busy;
  if (own.wall > 0.0) clock.peakrows += busy * own.peakwall / own.wall;
  own.peakwall = own.wall = 0.0;
}

void aheadfkt(uint64_t) {
  const int me = threadid();
  WorkerClock& clock = myclock();
  if (me != 0) clock.enter = nowms();  // the caller's share began with the pass
  const double cpu0 = threadms();
  while (aheadnext(me)) {
  }
  aheadbusy(me, threadms() - cpu0);
  clock.leave = nowms();
}

// Waits for the block handed to the pool, with the times of its pass.
void aheadfinish() {
  if (!ahead.running) return;
  ahead.running = false;
  nwait();
  const double t1 = nowms();
  stats.blockms += t1 - ahead.t0;
  for (const WorkerClock& w : workerclocks) {
    stats.blockbusyms += w.busy;
    stats.peakrowbusyms += w.peakrows;
    if (w.enter < 0.0) continue;
    stats.blockwaitms += (w.enter - ahead.t0) + (t1 - w.leave);
    stats.blockstartms += w.enter - ahead.t0;
  }
}

// A pass of data rows asked for at the inputs of the pass before takes that
// pass's rows again (passreuse.hpp), when its block held every data row.
bool reuse = true;
PassInputs lastinputs, nowinputs;  // of the last pass from row 0, and of this one

// Whether the block at hand holds every data row of its pass, finished.
bool wholeblock() {
  bool whole = ahead.first == 0 && ahead.rows == thepattern.m &&
               ahead.width == therefinement.rqmin && ahead.groups > 0;
  for (int g = 0; whole && g < ahead.groups; ++g)
    whole = ahead.done[static_cast<size_t>(g)].load(std::memory_order_acquire) != 0;
  return whole;
}

// The rows of the last pass from row 0 are all kept: the block was whole
// when the model was evaluated next (tabcopy stops handing out its rows).
bool keptwhole = false;

// Whether rows kept of the last pass from row 0 are those of a pass at the
// inputs of this one (taken into nowinputs, which become the last inputs).
bool sameinputs(bool kept) {
  rowinputs(nowinputs);
  const bool same = reuse && kept && nowinputs == lastinputs;
  std::swap(lastinputs, nowinputs);
  return same;
}

// Whether the kept block is that of this pass; if so it holds its rows again.
bool sameblock() {
  if (!sameinputs(keptwhole || wholeblock())) return false;
  ahead.first = 0;
  ahead.rows = thepattern.m;
  return true;
}

// Makes the block of rows from first ready to be computed; with own set the
// calling thread computes the first group at once. A block from row 0 at the
// inputs of the finished one before it is that block.
void aheadstart(int first, bool own) {
  aheadfinish();
  if (first == 0 && sameblock()) {
    ++stats.blocksreused;
    return;
  }
  keptwhole = false;
  ahead.first = first;
  ahead.rows = std::min(aheadrows(), thepattern.m - first);
  ahead.groups = (ahead.rows + kChainRows - 1) / kChainRows;
  ahead.width = therefinement.rqmin;
  const size_t floats = static_cast<size_t>(ahead.rows) * static_cast<size_t>(therefinement.rqmin);
  if (ahead.out.size() < floats) ahead.out.resize(floats);
  if (ahead.donesize < static_cast<size_t>(ahead.groups)) {
    ahead.donesize = static_cast<size_t>(ahead.groups);
    ahead.done = std::make_unique<std::atomic<uint8_t>[]>(ahead.donesize);
  }
  for (int g = 0; g < ahead.groups; ++g) ahead.done[static_cast<size_t>(g)].store(0);
  ahead.direct.clear();
  for (int c = therefinement.noequiv; c < therefinement.rqmin; ++c)
    ahead.direct.push_back(therefinement.qminparam[c].index);
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (aheadslots.size() < workers) aheadslots.resize(workers);
  for (AheadSlot& a : aheadslots)
    a.peakrows.resize(static_cast<size_t>(kChainRows) * therefinement.rpeaks);
  ahead.next.store(0);
  if (own) {
    startclocks();
    const double t0 = nowms();
    aheadnext(0);
    aheadbusy(0, nowms() - t0);
    stats.blockbusyms += workerclocks[0].busy;
    stats.peakrowbusyms += workerclocks[0].peakrows;
  }
}

// Hands the rest of the block to the pool.
void aheadhandoff() {
  if (ahead.next.load() >= ahead.groups) return;
  startclocks();
  ahead.t0 = nowms();
  workerclocks[0].enter = ahead.t0;
  ahead.running = true;
  ++stats.handoffs;
  nshare(aheadfkt, 0);
  // Without workers the calling thread computes the block at once.
  if (nthreads <= 1) aheadfinish();
}

// Row i of the block, once finished: the calling thread computes rows
// itself while it waits. The last row of the block waits for the pool.
const float* aheadrow(int i) {
  const auto g = static_cast<size_t>((i - ahead.first) / kChainRows);
  if (ahead.done[g].load(std::memory_order_acquire) == 0) {
    const double t0 = nowms();
    while (ahead.done[g].load(std::memory_order_acquire) == 0)
      if (!aheadnext(0)) relax();
    aheadbusy(0, nowms() - t0);
  }
  const float* row = ahead.out.data() + static_cast<size_t>(i - ahead.first) * ahead.width;
  // The row two groups on, when finished, is fetched from the worker's
  // cache while the caller uses this one.
  const int k = i - ahead.first + 2 * kChainRows;
  if (k < ahead.rows &&
      ahead.done[static_cast<size_t>(k / kChainRows)].load(std::memory_order_relaxed)) {
    const char* at = reinterpret_cast<const char*>(row + 2 * kChainRows * ahead.width);
    for (size_t b = 0; b < sizeof(float) * static_cast<size_t>(ahead.width); b += 64)
      __builtin_prefetch(at + b);
  }
  if (i == ahead.first + ahead.rows - 1) {
    workerclocks[0].leave = nowms();
    aheadfinish();
  }
  return row;
}

// ---------------------------------------------------------------------------
// Data rows in derivative mode
//
// A data row is the window of Savitzky-Golay weights over the unweighted
// model derivatives of the points around its centre, times the row's weight.
// The window is linear, so the chain rule is taken first, at each point: the
// workers compute the peak-model row of every point the block's windows take
// in, eight points side by side, apply the chain rule to them at once and keep
// of each point only its rqmin columns (the structural ones, then the direct
// peak-model ones), unrounded. The rows are then the windows of these few
// columns. So a point's peak-model row is computed once, not once for each
// window that holds it, and the windows run over rqmin columns instead of
// all the peak-model columns. Every point and every row is computed by the
// same operations whichever thread takes it.
//
// The points and the rows of a block are one pass on the pool, which the
// caller takes rows from as they are finished, as in the ordinary mode: the
// groups of points are taken in ascending order, and a group of rows as soon
// as the points of its windows are finished (before any further points, so
// that the caller, which takes the rows in order and computes groups itself
// while it waits, finds them early). The pass ends when the caller has taken
// the block's last row, or at the next evaluation of the model.

// Rows per group of the window pass.
constexpr int kDdmRowGroup = 64;

struct DdmBlock {
  int first = -1;               // first data row of the block, -1 none
  int rows = 0;                 // data rows of the block
  int point0 = 0;               // first point the block's windows take in
  int points = 0;               // points the block's windows take in
  int width = 0;                // columns per point and per row (rqmin)
  int stride = 0;               // doubles from one point's columns to the next's
  std::vector<double> columns;  // points x stride: the columns of each point
  std::vector<float> out;       // rows x width: the finished rows
  std::vector<int32_t> direct;  // peak-model column of each direct parameter
  // Groups of kChainRows points and of kDdmRowGroup rows, and for each group
  // of rows the groups of points its windows take in.
  int pointgroups = 0;
  int rowgroups = 0;
  std::vector<int32_t> firstgroup, lastgroup;
  size_t donesize = 0;  // groups the flags below have room for
  std::unique_ptr<std::atomic<uint8_t>[]> pointdone, rowdone;
  alignas(64) std::atomic<int32_t> nextpoint{0};  // the next group of points to take
  alignas(64) std::atomic<int32_t> nextrow{0};    // the next group of rows to take
  alignas(64) bool running = false;               // the pass is on the pool
  double t0 = 0.0;                                // when it was handed over
} ddmblock;

// The same in the derivative mode: the rows of the last pass from row 0 are
// all kept when its block held every data row, finished, at the next
// evaluation of the model.
bool keptddm = false;

bool wholeddmblock() {
  return ddmblock.first == 0 && ddmblock.rows == thepattern.m &&
         ddmblock.width == therefinement.rqmin && !ddmblock.running;
}

bool sameddmblock() {
  if (!sameinputs(keptddm || wholeddmblock())) return false;
  ddmblock.first = 0;
  return true;
}

// Per worker the room for kChainRows peak-model rows of points.
std::vector<std::vector<float>> ddmpointrows;

// A pass this small runs on the calling thread: a hand-off to the pool
// costs more than it saves.
constexpr int kDdmSmallPoints = 32;

int myslot() { return std::max(0, threadid()); }

// Points point0 + low .. point0 + low + n - 1 (n <= kChainRows) into ddmblock.columns.
void ddmpointgroup(int64_t low, int n, int slot) {
  std::vector<float>& room = ddmpointrows[static_cast<size_t>(slot)];
  // The rows have no background entries in derivative mode.
  const int np = therefinement.rpeaks - therefinement.param->ru;
  const float* p[kChainRows];
  ableitungpunkte(model::thepattern, room.data(), static_cast<size_t>(therefinement.rpeaks),
                  ddmblock.point0 + static_cast<int>(low), n, therefinement.param);
  for (int r = 0; r < n; ++r) {
    float* row = room.data() + static_cast<size_t>(r) * therefinement.rpeaks;
    for (int c = np; c < therefinement.rpeaks; ++c) row[c] = 0.0f;
    p[r] = row;
  }
  const auto stride = static_cast<size_t>(ddmblock.stride);
  double* at = ddmblock.columns.data() + static_cast<size_t>(low) * stride;
  if (therefinement.noequiv > 0) chainrows(p, n, nullptr, at, stride, slot);
  const size_t nd = ddmblock.direct.size();
  for (int r = 0; r < n; ++r)
    for (size_t d = 0; d < nd; ++d)
      at[static_cast<size_t>(r) * stride + static_cast<size_t>(therefinement.noequiv) + d] =
          p[r][ddmblock.direct[d]];
}

// The windows run over four columns at once, a window's sum of each column
// taken over the points in order as one column alone would take it; the two
// rows of a centre (slope and curvature) share the loads of its points. The
// columns of a point are padded to a multiple of four (the padding is never
// read into a row).
typedef double ColumnQuad __attribute__((vector_size(32)));
constexpr int kQuad = 4;
constexpr int kQuadsAtOnce = 4;

// Columns q0 * 4 .. (q0 + Q) * 4 - 1 of the window of half-width rc round
// centre, with the weights w0 (and w1 for a second row when given).
template <int Q>
__attribute__((always_inline)) inline void ddmquads(const double* centre, ptrdiff_t stride, int rc,
                                                    const double* w0, const double* w1, double* s0,
                                                    double* s1) {
  ColumnQuad a[Q], b[Q];
  for (int q = 0; q < Q; ++q) a[q] = b[q] = ColumnQuad{};
  for (int j = -rc; j <= rc; ++j) {
    const double* at = centre + static_cast<ptrdiff_t>(j) * stride;
    const double x = w0[j];
    if (w1 != nullptr) {
      const double y = w1[j];
      for (int q = 0; q < Q; ++q) {
        ColumnQuad v;
        std::memcpy(&v, at + q * kQuad, sizeof v);
        a[q] += x * v;
        b[q] += y * v;
      }
    } else {
      for (int q = 0; q < Q; ++q) {
        ColumnQuad v;
        std::memcpy(&v, at + q * kQuad, sizeof v);
        a[q] += x * v;
      }
    }
  }
  std::memcpy(s0, a, sizeof a);
  std::memcpy(s1, b, sizeof b);
}

// The window sums of every column of one or two rows of the same centre.
KALVO_LANE_TARGETS void ddmwindows(const double* centre, int quads, ptrdiff_t stride, int rc,
                                   const double* w0, const double* w1, double* s0, double* s1) {
  int q = 0;
  for (; q + kQuadsAtOnce <= quads; q += kQuadsAtOnce)
    ddmquads<kQuadsAtOnce>(centre + q * kQuad, stride, rc, w0, w1, s0 + q * kQuad, s1 + q * kQuad);
  switch (quads - q) {
    case 3:
      ddmquads<3>(centre + q * kQuad, stride, rc, w0, w1, s0 + q * kQuad, s1 + q * kQuad);
      break;
    case 2:
      ddmquads<2>(centre + q * kQuad, stride, rc, w0, w1, s0 + q * kQuad, s1 + q * kQuad);
      break;
    case 1:
      ddmquads<1>(centre + q * kQuad, stride, rc, w0, w1, s0 + q * kQuad, s1 + q * kQuad);
      break;
    default:
      break;
  }
}

// What a thread needs to sum windows: the weights of each half-width and
// the sums of a centre's two rows. Its own on each thread; the storage
// grows only.
struct DdmWindowRoom {
  DdmWeights slope{0}, curvature{1};
  std::vector<double> sums;
};

DdmWindowRoom& windowroom() {
  thread_local DdmWindowRoom room;
  return room;
}

// Rows first + low .. first + low + n - 1 of the block into ddmblock.out.
void ddmrowgroup(int64_t low, int n) {
  DdmWindowRoom& room = windowroom();
  const int width = ddmblock.width;
  const auto stride = static_cast<ptrdiff_t>(ddmblock.stride);
  const int quads = ddmblock.stride / kQuad;
  if (room.sums.size() < 2 * static_cast<size_t>(stride))
    room.sums.resize(2 * static_cast<size_t>(stride));
  double* s0 = room.sums.data();
  double* s1 = s0 + stride;
  const int end = static_cast<int>(low) + n;
  for (int b = static_cast<int>(low); b < end;) {
    const int t = ddmblock.first + b;
    const int c = t / 2;
    const int rc = thepattern.ddm.ddmrange[c];
    // Point c + 2 + j of the window, j = -rc .. rc.
    const double* centre =
        ddmblock.columns.data() + static_cast<ptrdiff_t>(c + 2 - ddmblock.point0) * stride;
    // A slope row is taken with the curvature row of its centre when that
    // is in the group too.
    const bool pair = t % 2 == 0 && b + 1 < end;
    const double* w0 = t % 2 == 0 ? room.slope.of(rc) : room.curvature.of(rc);
    const double* w1 = pair ? room.curvature.of(rc) : nullptr;
    ddmwindows(centre, quads, stride, rc, w0, w1, s0, s1);
    for (int k = 0; k < (pair ? 2 : 1); ++k) {
      const double* sum = k == 0 ? s0 : s1;
      const double wt = thepattern.w[t + k];
      float* out = ddmblock.out.data() + static_cast<size_t>(b + k) * static_cast<size_t>(width);
      for (int col = 0; col < width; ++col) out[col] = static_cast<float>(wt * sum[col]);
    }
    b += pair ? 2 : 1;
  }
}

// Whether the points of the windows of group h of the rows are finished.
bool ddmready(int32_t h) {
  for (int32_t g = ddmblock.firstgroup[static_cast<size_t>(h)];
       g <= ddmblock.lastgroup[static_cast<size_t>(h)]; ++g)
    if (ddmblock.pointdone[static_cast<size_t>(g)].load(std::memory_order_acquire) == 0)
      return false;
  return true;
}

// Takes and computes the next item of the block: the next group of rows
// when its points are finished, else the next group of points. False when
// neither is to be had now.
bool ddmnext(int slot) {
  int32_t h = ddmblock.nextrow.load(std::memory_order_acquire);
  if (h < ddmblock.rowgroups && ddmready(h) &&
      ddmblock.nextrow.compare_exchange_strong(h, h + 1, std::memory_order_acq_rel)) {
    const int low = h * kDdmRowGroup;
    ddmrowgroup(low, std::min(kDdmRowGroup, ddmblock.rows - low));
    ddmblock.rowdone[static_cast<size_t>(h)].store(1, std::memory_order_release);
    return true;
  }
  if (ddmblock.nextpoint.load(std::memory_order_relaxed) < ddmblock.pointgroups) {
    const int32_t g = ddmblock.nextpoint.fetch_add(1, std::memory_order_acq_rel);
    if (g < ddmblock.pointgroups) {
      const int low = g * kChainRows;
      ddmpointgroup(low, std::min(kChainRows, ddmblock.points - low), slot);
      ddmblock.pointdone[static_cast<size_t>(g)].store(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// A worker's share: items while there are any to take. Rows whose points
// are still being computed are left to the workers that compute them and to
// the caller.
void ddmfkt(uint64_t) {
  const int me = myslot();
  WorkerClock* clock = threadid() >= 0 ? &myclock() : nullptr;
  if (clock != nullptr && me != 0) clock->enter = nowms();
  const double cpu0 = threadms();
  while (ddmnext(me)) {
  }
  if (clock != nullptr) {
    clock->busy += threadms() - cpu0;
    clock->leave = nowms();
  }
}

// Waits for the block handed to the pool, with the times of its pass.
void ddmfinish() {
  if (!ddmblock.running) return;
  ddmblock.running = false;
  nwait();
  const double t1 = nowms();
  stats.blockms += t1 - ddmblock.t0;
  for (const WorkerClock& c : workerclocks) {
    stats.blockbusyms += c.busy;
    if (c.enter < 0.0) continue;
    stats.blockwaitms += (c.enter - ddmblock.t0) + (t1 - c.leave);
    stats.blockstartms += c.enter - ddmblock.t0;
  }
}

// Row i of the block, once finished: the calling thread computes items
// itself while it waits. The last row of the block ends its pass.
const float* ddmrow(int i) {
  const auto h = static_cast<size_t>((i - ddmblock.first) / kDdmRowGroup);
  if (ddmblock.rowdone[h].load(std::memory_order_acquire) == 0) {
    const double t0 = nowms();
    while (ddmblock.rowdone[h].load(std::memory_order_acquire) == 0)
      if (!ddmnext(0)) relax();
    if (ddmblock.running) workerclocks[0].busy += nowms() - t0;
  }
  const float* row = ddmblock.out.data() + static_cast<size_t>(i - ddmblock.first) * ddmblock.width;
  if (i == ddmblock.first + ddmblock.rows - 1) {
    if (ddmblock.running) workerclocks[0].leave = nowms();
    ddmfinish();
  }
  return row;
}

// Rows of a block: as many as fit into 32 MB of point columns and finished
// rows, at least 1024, or the limit of limitrowsahead; an even number.
int ddmblockrows() {
  const size_t perrow = (sizeof(float) + sizeof(double) / 2) *
                        static_cast<size_t>(therefinement.rqmin > 0 ? therefinement.rqmin : 1);
  size_t fit = std::max<size_t>((size_t(32) << 20) / perrow, 1024);
  if (aheadlimit > 0) fit = static_cast<size_t>(aheadlimit);
  fit = std::max<size_t>(fit / 2 * 2, 2);
  return static_cast<int>(
      std::min<size_t>(fit, static_cast<size_t>(thepattern.m > 0 ? thepattern.m : 1)));
}

// Starts the block of the rows first .. first+rows-1: on the pool, or for a
// small block or without workers at once on the calling thread.
void startddmblock(int first, int rows) {
  ddmfinish();
  keptddm = false;
  ddmblock.first = first;
  ddmblock.width = therefinement.rqmin;
  ddmblock.rows = rows;
  ddmblock.direct.clear();
  for (int c = therefinement.noequiv; c < therefinement.rqmin; ++c)
    ddmblock.direct.push_back(therefinement.qminparam[c].index);
  // The points the windows of the rows take in.
  int lo = first / 2 + 2 - thepattern.ddm.ddmrange[first / 2], hi = lo;
  for (int c = first / 2; c <= (first + rows - 1) / 2; ++c) {
    lo = std::min(lo, c + 2 - thepattern.ddm.ddmrange[c]);
    hi = std::max(hi, c + 2 + thepattern.ddm.ddmrange[c]);
  }
  ddmblock.point0 = lo;
  ddmblock.points = hi - lo + 1;
  ddmblock.stride = (therefinement.rqmin + kQuad - 1) / kQuad * kQuad;
  const auto width = static_cast<size_t>(ddmblock.width);
  const auto stride = static_cast<size_t>(ddmblock.stride);
  // The padding of the columns is never written (what it holds never
  // reaches a row).
  if (ddmblock.columns.size() < static_cast<size_t>(ddmblock.points) * stride)
    ddmblock.columns.resize(static_cast<size_t>(ddmblock.points) * stride);
  if (ddmblock.out.size() < static_cast<size_t>(rows) * width)
    ddmblock.out.resize(static_cast<size_t>(rows) * width);
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (ddmpointrows.size() < workers) ddmpointrows.resize(workers);
  for (std::vector<float>& room : ddmpointrows)
    if (room.size() < static_cast<size_t>(kChainRows) * therefinement.rpeaks)
      room.resize(static_cast<size_t>(kChainRows) * therefinement.rpeaks);
  chainroom(workers);
  // The groups, and the groups of points each group of rows waits for.
  ddmblock.pointgroups = (ddmblock.points + kChainRows - 1) / kChainRows;
  ddmblock.rowgroups = (rows + kDdmRowGroup - 1) / kDdmRowGroup;
  const auto groups = static_cast<size_t>(ddmblock.rowgroups);
  ddmblock.firstgroup.resize(groups);
  ddmblock.lastgroup.resize(groups);
  for (size_t h = 0; h < groups; ++h) {
    const int t0 = first + static_cast<int>(h) * kDdmRowGroup;
    const int t1 = std::min(first + rows, t0 + kDdmRowGroup) - 1;
    int from = t0 / 2 + 2 - thepattern.ddm.ddmrange[t0 / 2], to = from;
    for (int c = t0 / 2; c <= t1 / 2; ++c) {
      from = std::min(from, c + 2 - thepattern.ddm.ddmrange[c]);
      to = std::max(to, c + 2 + thepattern.ddm.ddmrange[c]);
    }
    ddmblock.firstgroup[h] = (from - lo) / kChainRows;
    ddmblock.lastgroup[h] = (to - lo) / kChainRows;
  }
  const auto flags = static_cast<size_t>(std::max(ddmblock.pointgroups, ddmblock.rowgroups));
  if (ddmblock.donesize < flags) {
    ddmblock.donesize = flags;
    ddmblock.pointdone = std::make_unique<std::atomic<uint8_t>[]>(flags);
    ddmblock.rowdone = std::make_unique<std::atomic<uint8_t>[]>(flags);
  }
  for (int g = 0; g < ddmblock.pointgroups; ++g)
    ddmblock.pointdone[static_cast<size_t>(g)].store(0, std::memory_order_relaxed);
  for (size_t h = 0; h < groups; ++h) ddmblock.rowdone[h].store(0, std::memory_order_relaxed);
  ddmblock.nextpoint.store(0);
  ddmblock.nextrow.store(0);
  if (nthreads <= 1 || ddmblock.points <= kDdmSmallPoints) {
    const double t0 = nowms();
    while (ddmnext(0)) {
    }
    stats.blockms += nowms() - t0;
    return;
  }
  startclocks();
  ddmblock.t0 = nowms();
  workerclocks[0].enter = ddmblock.t0;
  ddmblock.running = true;
  ++stats.handoffs;
  nshare(ddmfkt, 0);
}

// ---------------------------------------------------------------------------
// The finite differences of a derivative pass

// Values at the start of the pass, kept for the finite differences; the
// storage stays from pass to pass.
struct Snapshots {
  std::vector<double> peaks;      // kettenregeldim peak parameters
  std::vector<double> penalties;  // istraf penalty rows
  std::vector<uint8_t> taken;     // which penalty rows are measured in this pass
  std::vector<double> pairs;      // mplus restraint residuals
  std::vector<double> goals;      // goalzahl goal values
} snap;

// Sets a value for the duration of a scope.
template <class T>
struct Hold {
  T* at;
  T old;
  Hold(T* p, T v) : at(p), old(*p) { *p = v; }
  ~Hold() { *at = old; }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

void takesnapshots() {
  const int kdim = therefinement.kettenregeldim;
  snap.peaks.resize(static_cast<size_t>(kdim));
  for (int c = 0; c < kdim; ++c) snap.peaks[static_cast<size_t>(c)] = *therefinement.tpeaks[c];
  snap.pairs.assign(therefinement.ks.fxplus, therefinement.ks.fxplus + therefinement.ks.mplus);
  snap.penalties.assign(static_cast<size_t>(therefinement.istraf), 0.0);
  snap.taken.assign(static_cast<size_t>(therefinement.istraf), 0);
  int r = 0;
  for (PenaltyRow* p = therefinement.straferst; p != nullptr && r < therefinement.istraf;
       p = p->next, ++r) {
    if (p->kind != 0 && !therefinement.linstrafinit) continue;
    snap.penalties[static_cast<size_t>(r)] = *p->value;
    snap.taken[static_cast<size_t>(r)] = 1;
  }
  if (therefinement.ifgoal)
    snap.goals.assign(therefinement.goalwert, therefinement.goalwert + therefinement.goalzahl);
}

// The parameter, its atom, its phase and the phase's structure file.
[[noreturn]] void outofbounds(const numeric::QminParam& q) {
  Failure failed = core::failure<-184>(q.name != nullptr ? q.name : "");
  if (q.sub != nullptr) failed.with<261>(static_cast<AtomRecord*>(q.sub)->number);
  if (q.owner != nullptr) {
    failed.with<260>(static_cast<PhaseRecord*>(q.owner)->number);
    failed << phasefiletext(static_cast<PhaseRecord*>(q.owner)->number);
  }
  throw failed;
}

// Column j of the finite-difference derivatives: structural parameter j
// stepped by h, everything measured again, the value put back.
void difference(int j) {
  const numeric::QminParam& q = therefinement.qminparam[j];
  if (q.index >= 0) internal_error("indexequiv", kModule, 6529);
  const double x0 = *q.value;
  double h = std::max(3e-10, 1.5e-9 * std::fabs(x0));
  if (x0 > 0.5 * q.max + 0.5 * q.min) h = -h;
  if (x0 + h < q.min || x0 + h > q.max) outofbounds(q);
  Hold<double> step(q.value, x0 + h);
  therefinement.localphase = static_cast<PhaseRecord*>(q.owner);
  float* k = therefinement.kettenregel + static_cast<size_t>(j) * therefinement.kettenregeldim;
  {
    Hold<Stepped> workers(&stepped, {k, snap.peaks.data(), h});
    tabcopy();
  }
  // The columns the workers did not take: those of the phases that kept
  // their lines and those outside the reflections.
  size_t n = 0;
  auto next = linephases.begin();
  for (PhaseRecord* ph = therefinement.phase1; ph != nullptr; ph = ph->next) {
    const auto count = static_cast<size_t>(ph->nrefl);
    if (next != linephases.end() && *next == ph) {
      ++next;
    } else {
      for (size_t i = 4 * n; i < 4 * (n + count); ++i)
        if (columnmap.columns[i] >= 0)
          takedifference(k, snap.peaks.data(), h, columnmap.columns[i]);
    }
    n += count;
  }
  for (int32_t c : columnmap.rest) takedifference(k, snap.peaks.data(), h, c);
  int r = 0;
  for (PenaltyRow* p = therefinement.straferst; p != nullptr && r < therefinement.istraf;
       p = p->next, ++r)
    if (snap.taken[static_cast<size_t>(r)])
      therefinement.strafableitung[static_cast<size_t>(r) * therefinement.noequiv + j] =
          static_cast<float>((*p->value - snap.penalties[static_cast<size_t>(r)]) / h);
  ksexec(false);
  for (int t = 0; t < therefinement.ks.mplus; ++t)
    therefinement.ksableitung[static_cast<size_t>(t) * therefinement.noequiv + j] =
        static_cast<float>((therefinement.ks.fxplus[t] - snap.pairs[static_cast<size_t>(t)]) / h);
  if (therefinement.ifgoal)
    for (int g = 0; g < therefinement.goalzahl; ++g)
      therefinement.a[g][j] = (therefinement.goalwert[g] - snap.goals[static_cast<size_t>(g)]) / h;
}

void firstrow() {
  // The diagram is written again at every first row.
  if (thepattern.y != nullptr && therefinement.diagramm[0] != 0) writediagram();
  std::free(therefinement.ksableitung);
  therefinement.ksableitung = nullptr;
  if (therefinement.noequiv > 0 && therefinement.ks.mplus > 0)
    therefinement.ksableitung = kcalloc<float>(static_cast<size_t>(therefinement.noequiv) *
                                               static_cast<size_t>(therefinement.ks.mplus));
  if (therefinement.ifgoal)
    for (int g = 0; g < therefinement.goalzahl; ++g)
      std::fill(therefinement.a[g], therefinement.a[g] + therefinement.rqmin, 0.0);
  therefinement.localphase = therefinement.lastphase = nullptr;
  tabcopy();
  ksexec(false);
  takesnapshots();
  makecolumnmap();
  for (int j = 0; j < therefinement.noequiv; ++j) difference(j);
  // The chain-rule lists before the last evaluation, so that the rows
  // follow that evaluation's line pass while the workers still watch for
  // work.
  if (therefinement.noequiv > 0) chainlists();
  therefinement.linstrafinit = 0;
  therefinement.localphase = therefinement.lastphase = nullptr;
  tabcopy();
  ksexec(false);
  ddmblock.first = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public calls

void reusepasses(bool on) { reuse = on; }

void limitrowsahead(int rows) { aheadlimit = rows > 0 ? rows : 0; }

const CycleStats& cyclestats() { return stats; }
void resetcyclestats() { stats = CycleStats{}; }
void timecycle(bool on) { timing = on; }

void tabcopy() {
  // Rows of a pass the caller left early are finished before the model
  // changes, and are not handed out any more.
  aheadfinish();
  if (ahead.rows > 0) keptwhole = wholeblock();
  ahead.rows = 0;
  ddmfinish();
  if (ddmblock.first >= 0) keptddm = wholeddmblock();
  ddmblock.first = -1;
  ++stats.evaluations;
  const double t0 = nowms();
  const int depth = DATAlistLevel();
  newDATAlist();
  if (!dataerr_try(evaluation)) {
    unwind(depth);
    raise();
  }
  discard();
  for (int k = 0; k < therefinement.param->ru; ++k)
    therefinement.param->bg[k] = static_cast<float>(therefinement.tu[k]);
  stats.evaluationms += nowms() - t0;
}

bool totalmodell(void*, int* count, float** residuals) {
  ++stats.goals;
  std::free(*residuals);
  *residuals = nullptr;
  therefinement.localphase = therefinement.lastphase = nullptr;
  {
    Hold<uint8_t> measured(&therefinement.linstrafinit, 1);
    tabcopy();
  }
  ksexec(true);
  const int n = thepattern.m + therefinement.istraf + therefinement.ks.mplus;
  float* r = kcalloc<float>(static_cast<size_t>(n));
  if (thepattern.m > 0 && patternmodel(r, reuse)) ++stats.modelsreused;
  // The model-error level: the measured values' own size against the
  // residuals. In the derivative mode the measured values are slopes and
  // curvatures of either sign, so their magnitudes are taken (counts are
  // not negative: the ordinary mode's sum is the same either way).
  double sum = 0.0;
  for (int i = 0; i < thepattern.m; ++i) {
    const float q = thepattern.w[i] * std::fabs(thepattern.intensitaet[i]) * std::fabs(r[i]);
    sum += q;
  }
  therefinement.moderror = sum * 1.1920928955078125e-07;
  therefinement.ermod = sum * therefinement.ermodfaktor;
  int k = thepattern.m;
  for (PenaltyRow* p = therefinement.straferst;
       p != nullptr && k < thepattern.m + therefinement.istraf; p = p->next)
    r[k++] = static_cast<float>(*p->value);
  for (int t = 0; t < therefinement.ks.mplus; ++t)
    r[k++] = static_cast<float>(therefinement.ks.fxplus[t]);
  *count = n;
  *residuals = r;
  return true;
}

void totalableitung(void*, float* row, int i) {
  if (i == 0) {
    ++stats.passes;
    const double t0 = nowms();
    firstrow();
    stats.firstrowms += nowms() - t0;
  }
  if (i < thepattern.m && thepattern.ddm.ifddm && thepattern.ddm.ddmrange != nullptr) {
    if (i == 0 && sameddmblock()) ++stats.blocksreused;
    // A row of the block at hand is the same whatever block it came in.
    int b = i - ddmblock.first;
    if (ddmblock.first < 0 || b < 0 || b >= ddmblock.rows ||
        ddmblock.width != therefinement.rqmin) {
      const int B = ddmblockrows();
      b = i % B;
      startddmblock(i - b, std::min(B, thepattern.m - (i - b)));
    }
    const float* done = ddmrow(i);
    if (therefinement.rqmin > 0)
      std::memcpy(row, done, sizeof(float) * static_cast<size_t>(therefinement.rqmin));
    return;
  }
  if (i < thepattern.m) {
    if (i == 0) {
      const double t0 = nowms();
      aheadstart(0, true);
      stats.blockms += nowms() - t0;
    } else if (i < ahead.first || i >= ahead.first + ahead.rows) {
      const int B = aheadrows();
      aheadstart(i - i % B, false);
      aheadhandoff();
    } else if (!ahead.running) {
      aheadhandoff();
    }
    const float* done = aheadrow(i);
    if (therefinement.rqmin > 0)
      std::memcpy(row, done, sizeof(float) * static_cast<size_t>(therefinement.rqmin));
    return;
  }
  const float* d = i < thepattern.m + therefinement.istraf
                       ? therefinement.strafableitung +
                             static_cast<size_t>(i - thepattern.m) * therefinement.noequiv
                       : therefinement.ksableitung +
                             static_cast<size_t>(i - thepattern.m - therefinement.istraf) *
                                 therefinement.noequiv;
  for (int c = 0; c < therefinement.noequiv; ++c) row[c] = d[c];
  for (int c = therefinement.noequiv; c < therefinement.rqmin; ++c) row[c] = 0.0f;
}

}  // namespace crystal
