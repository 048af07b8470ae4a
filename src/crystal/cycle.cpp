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
#include "crystal/cycle_work.hpp"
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

double nowms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling thread's processor time: a worker's busy time, which waiting
// for a processor on a loaded machine does not lengthen. Reading it is a
// system call, so it reads 0 unless the benchmark asked for the times.
double threadms(const CycleWork& cycle) {
  if (!cycle.timing) return 0.0;
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

using WorkerClock = CycleWork::WorkerClock;

WorkerClock& myclock(CycleWork& cycle) {
  return cycle.workerclocks[static_cast<size_t>(threadid())];
}

void startclocks(CycleWork& cycle) {
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (cycle.workerclocks.size() < workers) cycle.workerclocks.resize(workers);
  for (WorkerClock& w : cycle.workerclocks) w = WorkerClock{};
}

// The calling worker's clock, with the time its work function began.
WorkerClock& enterclock(CycleWork& cycle) {
  WorkerClock& c = myclock(cycle);
  c.enter = nowms();
  return c;
}

// Hands a block of rows to the pool without waiting: the workers' clocks
// start, the block keeps its start time (the caller's clock enters with
// it, as the caller takes rows while the workers compute them) and is
// marked running until its last row is taken.
void handoff(const Refinement& refinement, double& t0, bool& running, WorkFunction fn) {
  CycleWork& cycle = *refinement.cyclework;
  startclocks(cycle);
  t0 = nowms();
  cycle.workerclocks[0].enter = t0;
  running = true;
  ++cycle.stats.handoffs;
  nshare(fn, reinterpret_cast<uint64_t>(&refinement));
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
void pass(CycleWork& cycle, WorkFunction fn, uint64_t arg, const PassTimes& t) {
  startclocks(cycle);
  const double t0 = nowms();
  nshare(fn, arg);
  nwait();
  const double t1 = nowms();
  *t.wall += t1 - t0;
  ++cycle.stats.handoffs;
  for (const WorkerClock& w : cycle.workerclocks) {
    *t.busy += w.busy;
    if (w.enter < 0.0) continue;
    *t.waits += (w.enter - t0) + (t1 - w.leave);
    *t.starts += w.enter - t0;
    if (t.peakrows != nullptr) *t.peakrows += w.peakrows;
  }
}

// ---------------------------------------------------------------------------
// Reflection lines on the worker pool

using WorkerSlot = CycleWork::WorkerSlot;

// Reflections are taken four at a time (groups starting at multiples of
// four, whose peaks share a cache line of the peak set). Each worker has a
// home range of the reflections, the same in every evaluation, so that the
// records of its lines stay in its cache from one evaluation to the next: it
// takes groups from the top of its range, and when that is empty it helps the
// others from the bottom of theirs. A range is one 64-bit word, first item in
// the low and end in the high half, changed by compare-and-swap.
constexpr int64_t kLineGroup = 4;

using LineRange = CycleWork::LineRange;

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

struct LineWork {
  // The highest reflection that failed, -1 none: reflections below it need
  // not be computed any more.
  alignas(64) std::atomic<int64_t> failed;
  ReflectionRecord** refl;
  int64_t count;                 // reflections
  const int32_t* columns;        // during the finite differences the peak-parameter
                                 // columns of the phase's reflections, else null
  const Refinement* refinement;  // whose lines they are
};

void shareout(CycleWork& cycle, int64_t count) {
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (cycle.lineranges.size() != workers) cycle.lineranges = std::vector<LineRange>(workers);
  const auto w = static_cast<int64_t>(workers);
  const int64_t share = (count + w * kLineGroup - 1) / (w * kLineGroup) * kLineGroup;
  for (int64_t i = 0; i < w; ++i)
    cycle.lineranges[static_cast<size_t>(i)].span.store(
        makespan(std::min(count, i * share), std::min(count, (i + 1) * share)),
        std::memory_order_relaxed);
}

// The next group of the calling worker (own range first, then the others'
// from the next worker on): its count, 0 when every range is empty.
int64_t nextgroup(CycleWork& cycle, size_t me, int64_t* low) {
  const size_t w = cycle.lineranges.size();
  if (const int64_t n = takegroup(cycle.lineranges[me], true, low); n > 0) return n;
  for (size_t k = 1; k < w; ++k)
    if (const int64_t n = takegroup(cycle.lineranges[(me + k) % w], false, low); n > 0) return n;
  return 0;
}

// ---------------------------------------------------------------------------
// The finite differences of the peak parameters, taken by the workers

using Stepped = CycleWork::Stepped;

// kettenregel[j][c] of peak-parameter column c for the step h.
inline void takedifference(const Refinement& refinement, float* k, const double* snap, double h,
                           int c) {
  k[c] = static_cast<float>((*refinement.tpeaks[c] - snap[c]) / h);
}

bool columnmapholds(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const auto kdim = static_cast<size_t>(refinement.kettenregeldim);
  if (cycle.columnmap.tpeaks.size() != kdim ||
      !std::equal(refinement.tpeaks, refinement.tpeaks + kdim, cycle.columnmap.tpeaks.begin()))
    return false;
  size_t n = 0;
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    const auto count = static_cast<size_t>(ph->nrefl);
    if (n + count > cycle.columnmap.reflections.size() ||
        !std::equal(ph->refl, ph->refl + count, cycle.columnmap.reflections.begin() + n))
      return false;
    n += count;
  }
  return n == cycle.columnmap.reflections.size();
}

void makecolumnmap(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  if (columnmapholds(refinement)) return;
  const int kdim = refinement.kettenregeldim;
  cycle.columnmap.tpeaks.assign(refinement.tpeaks, refinement.tpeaks + kdim);
  cycle.columnmap.reflections.clear();
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
    cycle.columnmap.reflections.insert(cycle.columnmap.reflections.end(), ph->refl,
                                       ph->refl + ph->nrefl);
  // Columns by the field they hold; a field held by two columns leaves the
  // second to the main thread.
  std::unordered_map<const double*, int32_t> at;
  at.reserve(static_cast<size_t>(kdim));
  std::vector<uint8_t> taken(static_cast<size_t>(kdim), 0);
  for (int c = 0; c < kdim; ++c) at.emplace(refinement.tpeaks[c], c);
  cycle.columnmap.columns.assign(4 * cycle.columnmap.reflections.size(), -1);
  for (size_t i = 0; i < cycle.columnmap.reflections.size(); ++i) {
    ReflectionRecord* r = cycle.columnmap.reflections[i];
    const double* fields[4] = {&r->intensity, &r->position, &r->B1, &r->B2};
    for (int f = 0; f < 4; ++f) {
      const auto found = at.find(fields[f]);
      if (found == at.end() || taken[static_cast<size_t>(found->second)]) continue;
      cycle.columnmap.columns[4 * i + static_cast<size_t>(f)] = found->second;
      taken[static_cast<size_t>(found->second)] = 1;
    }
  }
  cycle.columnmap.rest.clear();
  for (int c = 0; c < kdim; ++c)
    if (!taken[static_cast<size_t>(c)]) cycle.columnmap.rest.push_back(c);
}

// The columns of the phase's reflections in the map.
const int32_t* phasecolumns(const Refinement& refinement, const PhaseRecord* ph) {
  CycleWork& cycle = *refinement.cyclework;
  size_t n = 0;
  for (PhaseRecord* p = refinement.phase1; p != ph; p = p->next) n += static_cast<size_t>(p->nrefl);
  return cycle.columnmap.columns.data() + 4 * n;
}

void linedifferences(const Refinement& refinement, const Stepped& stepped, const int32_t* columns) {
  for (int f = 0; f < 4; ++f)
    if (columns[f] >= 0) takedifference(refinement, stepped.k, stepped.snap, stepped.h, columns[f]);
}

void tabcopypar(uint64_t arg) {
  auto* work = reinterpret_cast<LineWork*>(arg);
  const Refinement& refinement = *work->refinement;
  CycleWork& cycle = *refinement.cyclework;
  const Stepped stepped = cycle.stepped;
  WorkerClock& clock = enterclock(cycle);
  const double t0 = threadms(cycle);
  const auto me = static_cast<size_t>(threadid());
  WorkerSlot& slot = cycle.workerslots[me];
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
      const int64_t n = nextgroup(cycle, me, &low);
      if (n == 0) break;
      r = low + n - 1;
    }
    const int64_t item = r--;
    if (item < work->failed.load(std::memory_order_relaxed)) continue;
    // What the next lines read first comes from farther than the worker's
    // cache on several threads: it is asked for ahead.
    if (r >= low) prefetchline(refinement, work->refl, r, low);
    ReflectionRecord* refl = work->refl[item];
    // A failure that ends the run is kept for the main thread, whichever
    // worker meets it, so that the run ends with the one of the highest
    // reflection on any number of workers.
    bool done = false, ends = false;
    try {
      done = dataerr_try([&] { computeline(refinement, refl); });
    } catch (const Failure& f) {
      slot.failure = f;
      ends = true;
      ClearErr();
    }
    if (done) {
      if (work->columns != nullptr) linedifferences(refinement, stepped, work->columns + 4 * item);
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
  clock.busy += threadms(cycle) - t0;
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
void linepass(Refinement& refinement, PhaseRecord* ph) {
  CycleWork& cycle = *refinement.cyclework;
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (cycle.workerslots.size() < workers) cycle.workerslots.resize(workers);
  for (WorkerSlot& s : cycle.workerslots) {
    s.ends = false;
    s.item = -1;
    s.errors.clear();
  }
  clearpenalties(ph);
  LineWork work;
  work.count = ph->nrefl;
  work.failed.store(-1);
  shareout(cycle, work.count);
  work.refl = ph->refl;
  work.refinement = &refinement;
  work.columns = cycle.stepped.k != nullptr ? phasecolumns(refinement, ph) : nullptr;
  const double t0 = nowms();
  initDATAthreads();
  const double t1 = nowms();
  // What the structure factors of the pass can take again from the last one.
  stampstructure(refinement, ph);
  pass(cycle, tabcopypar, reinterpret_cast<uint64_t>(&work),
       {&cycle.stats.linems, &cycle.stats.linebusyms, &cycle.stats.linewaitms,
        &cycle.stats.linestartms, nullptr});
  endstructurestamps(refinement);
  ++cycle.stats.threadphases;
  cycle.stats.lines += ph->nrefl;
  const double t2 = nowms();
  const WorkerSlot* failed = nullptr;
  for (const WorkerSlot& s : cycle.workerslots)
    if (s.item >= 0 && (failed == nullptr || s.item > failed->item)) failed = &s;
  if (failed != nullptr && failed->ends) throw failed->failure;
  exitDATAthreads();
  cycle.stats.phasems += (t1 - t0) + (nowms() - t2);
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
void evaluatephase(Refinement& refinement, PhaseRecord* ph) {
  CycleWork& cycle = *refinement.cyclework;
  const bool keep = refinement.localphase != nullptr && refinement.lastphase != nullptr &&
                    ph != refinement.localphase && ph != refinement.lastphase;
  if (keep && !refinement.ifgoal) return;
  newDATAlist();
  xyzinit(refinement, refinement.phasei);
  if (!keep) {
    newDATAlist();
    registerstructurefunctions(ph);
    linepass(refinement, ph);
    cycle.linephases.push_back(ph);
    discard();
    if (!refinement.ifgoal) {
      discard();
      return;
    }
  }
  goal(refinement);
  ph->scope = pushDATAlist();
}

void globalgoal(Refinement& refinement, ParamRecord& g) {
  if (g.failed) {
    refinement.goalwert[g.goalindex] = 0.0;
    return;
  }
  const bool ok = dataerr_try([&] {
    refinement.goalwert[g.goalindex] = Wert(g.goal);
    if (g.second != nullptr) g.secondvalue = Wert(g.second);
  });
  if (!ok) {
    ClearErr();
    g.failed = 1;
    refinement.goalwert[g.goalindex] = 0.0;
  }
}

void evaluation(Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  cycle.linephases.clear();
  ksinit(refinement);
  const int nglobal = refinement.globalgoals + refinement.globalparams;
  for (int k = 0; k < nglobal; ++k)
    if (refinement.paramglobal[k].name != nullptr)
      SetVar(refinement.paramglobal[k].name, refinement.paramglobal[k].value);
  double* eps[4] = {&refinement.eps1, &refinement.eps2, &refinement.eps3, &refinement.eps4};
  const char* names[4] = {"EPS1", "EPS2", "EPS3", "EPS4"};
  for (int i = 0; i < 4; ++i) {
    double v = 0.0;
    *eps[i] = TryGetVar(names[i], &v) ? v : 0.0;
  }
  for (refinement.phasei = refinement.phase1; refinement.phasei != nullptr;
       refinement.phasei = refinement.phasei->next) {
    PhaseRecord* ph = refinement.phasei;
    if (!dataerr_try([&] { evaluatephase(refinement, ph); })) {
      message<260>(ph->number);
      namephasefile(refinement, ph->number);
      raise();
    }
  }
  refinement.lastphase = refinement.localphase;
  if (!refinement.ifgoal) return;
  SetUserFkt("Straf", 1, goaldummystraf, nullptr);
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    if (ph->scope == nullptr) continue;
    popDATAlist(ph->scope);
    ph->scope = nullptr;
    freeDATAlist();
  }
  for (int k = 0; k < nglobal; ++k)
    if (refinement.paramglobal[k].goal != nullptr)
      globalgoal(refinement, refinement.paramglobal[k]);
}

// After a failed evaluation: every scope it opened is dropped, detached phase
// scopes included.
void unwind(const Refinement& refinement, int depth) {
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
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

using AheadSlot = CycleWork::AheadSlot;

int aheadrows(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  const int workers = nthreads > 0 ? nthreads : 1;
  const size_t row =
      sizeof(float) * static_cast<size_t>(refinement.rqmin > 0 ? refinement.rqmin : 1);
  size_t fit = (size_t(32) << 20) / row;
  if (cycle.aheadlimit > 0) fit = static_cast<size_t>(cycle.aheadlimit);
  fit = std::max<size_t>(fit / kChainRows * kChainRows, static_cast<size_t>(kChainRows * workers));
  return static_cast<int>(
      std::min<size_t>(fit, static_cast<size_t>(pattern.m > 0 ? pattern.m : 1)));
}

// Group g of the block: its peak-model rows, chain rule and direct columns.
void aheadgroup(const Refinement& refinement, int g, int slot) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  const int j0 = g * kChainRows;
  const int n = std::min(kChainRows, cycle.ahead.rows - j0);
  AheadSlot& own = cycle.aheadslots[static_cast<size_t>(slot)];
  const double t0 = nowms();
  const float* p[kChainRows];
  ableitungen(*refinement.pattern, own.peakrows.data(), static_cast<size_t>(refinement.rpeaks),
              cycle.ahead.first + j0, n, refinement.param, pattern.background);
  for (int r = 0; r < n; ++r)
    p[r] = own.peakrows.data() + static_cast<size_t>(r) * refinement.rpeaks;
  const double t1 = nowms();
  float* out = cycle.ahead.out.data() + static_cast<size_t>(j0) * cycle.ahead.width;
  if (refinement.noequiv > 0)
    chainrows(refinement, p, n, out, nullptr, static_cast<size_t>(cycle.ahead.width), slot);
  const size_t nd = cycle.ahead.direct.size();
  for (int r = 0; r < n; ++r)
    for (size_t d = 0; d < nd; ++d)
      out[static_cast<size_t>(r) * cycle.ahead.width + static_cast<size_t>(refinement.noequiv) +
          d] = p[r][cycle.ahead.direct[d]];
  own.peakwall += t1 - t0;
  own.wall += nowms() - t0;
  cycle.ahead.done[static_cast<size_t>(g)].store(1, std::memory_order_release);
}

// Takes and computes the next group; false when none is left.
bool aheadnext(const Refinement& refinement, int slot) {
  CycleWork& cycle = *refinement.cyclework;
  const int32_t g = cycle.ahead.next.fetch_add(1, std::memory_order_relaxed);
  if (g >= cycle.ahead.groups) return false;
  aheadgroup(refinement, g, slot);
  return true;
}

// Adds the busy time (processor time, or for the caller's rows in between
// wall time, which costs no system call) to the slot's clock, with the
// peak-model rows' share of it by their share of the wall time.
void aheadbusy(CycleWork& cycle, int slot, double busy) {
  AheadSlot& own = cycle.aheadslots[static_cast<size_t>(slot)];
  WorkerClock& clock = cycle.workerclocks[static_cast<size_t>(slot)];
  clock.busy += busy;
  if (own.wall > 0.0) clock.peakrows += busy * own.peakwall / own.wall;
  own.peakwall = own.wall = 0.0;
}

void aheadfkt(uint64_t arg) {
  const Refinement& refinement = *reinterpret_cast<const Refinement*>(arg);
  CycleWork& cycle = *refinement.cyclework;
  const int me = threadid();
  WorkerClock& clock = myclock(cycle);
  if (me != 0) clock.enter = nowms();  // the caller's share began with the pass
  const double cpu0 = threadms(cycle);
  while (aheadnext(refinement, me)) {
  }
  aheadbusy(cycle, me, threadms(cycle) - cpu0);
  clock.leave = nowms();
}

// Waits for the block handed to the pool, with the times of its pass.
void aheadfinish(CycleWork& cycle) {
  if (!cycle.ahead.running) return;
  cycle.ahead.running = false;
  nwait();
  const double t1 = nowms();
  cycle.stats.blockms += t1 - cycle.ahead.t0;
  for (const WorkerClock& w : cycle.workerclocks) {
    cycle.stats.blockbusyms += w.busy;
    cycle.stats.peakrowbusyms += w.peakrows;
    if (w.enter < 0.0) continue;
    cycle.stats.blockwaitms += (w.enter - cycle.ahead.t0) + (t1 - w.leave);
    cycle.stats.blockstartms += w.enter - cycle.ahead.t0;
  }
}

// Whether the block at hand holds every data row of its pass, finished.
bool wholeblock(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  bool whole = cycle.ahead.first == 0 && cycle.ahead.rows == pattern.m &&
               cycle.ahead.width == refinement.rqmin && cycle.ahead.groups > 0;
  for (int g = 0; whole && g < cycle.ahead.groups; ++g)
    whole = cycle.ahead.done[static_cast<size_t>(g)].load(std::memory_order_acquire) != 0;
  return whole;
}

// Whether rows kept of the last pass from row 0 are those of a pass at the
// inputs of this one (taken into nowinputs, which become the last inputs).
bool sameinputs(const Refinement& refinement, bool kept) {
  CycleWork& cycle = *refinement.cyclework;
  rowinputs(refinement, cycle.nowinputs);
  const bool same = cycle.reuse && kept && cycle.nowinputs == cycle.lastinputs;
  std::swap(cycle.lastinputs, cycle.nowinputs);
  return same;
}

// Whether the kept block is that of this pass; if so it holds its rows again.
bool sameblock(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  if (!sameinputs(refinement, cycle.keptwhole || wholeblock(refinement))) return false;
  cycle.ahead.first = 0;
  cycle.ahead.rows = pattern.m;
  return true;
}

// Makes the block of rows from first ready to be computed; with own set the
// calling thread computes the first group at once. A block from row 0 at the
// inputs of the finished one before it is that block.
void aheadstart(const Refinement& refinement, int first, bool own) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  aheadfinish(cycle);
  if (first == 0 && sameblock(refinement)) {
    ++cycle.stats.blocksreused;
    return;
  }
  cycle.keptwhole = false;
  cycle.ahead.first = first;
  cycle.ahead.rows = std::min(aheadrows(refinement), pattern.m - first);
  cycle.ahead.groups = (cycle.ahead.rows + kChainRows - 1) / kChainRows;
  cycle.ahead.width = refinement.rqmin;
  const size_t floats =
      static_cast<size_t>(cycle.ahead.rows) * static_cast<size_t>(refinement.rqmin);
  if (cycle.ahead.out.size() < floats) cycle.ahead.out.resize(floats);
  if (cycle.ahead.donesize < static_cast<size_t>(cycle.ahead.groups)) {
    cycle.ahead.donesize = static_cast<size_t>(cycle.ahead.groups);
    cycle.ahead.done = std::make_unique<std::atomic<uint8_t>[]>(cycle.ahead.donesize);
  }
  for (int g = 0; g < cycle.ahead.groups; ++g) cycle.ahead.done[static_cast<size_t>(g)].store(0);
  cycle.ahead.direct.clear();
  for (int c = refinement.noequiv; c < refinement.rqmin; ++c)
    cycle.ahead.direct.push_back(refinement.qminparam[c].index);
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (cycle.aheadslots.size() < workers) cycle.aheadslots.resize(workers);
  for (AheadSlot& a : cycle.aheadslots)
    a.peakrows.resize(static_cast<size_t>(kChainRows) * refinement.rpeaks);
  cycle.ahead.next.store(0);
  if (own) {
    startclocks(cycle);
    const double t0 = nowms();
    aheadnext(refinement, 0);
    aheadbusy(cycle, 0, nowms() - t0);
    cycle.stats.blockbusyms += cycle.workerclocks[0].busy;
    cycle.stats.peakrowbusyms += cycle.workerclocks[0].peakrows;
  }
}

// Hands the rest of the block to the pool.
void aheadhandoff(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  if (cycle.ahead.next.load() >= cycle.ahead.groups) return;
  handoff(refinement, cycle.ahead.t0, cycle.ahead.running, aheadfkt);
  // Without workers the calling thread computes the block at once.
  if (nthreads <= 1) aheadfinish(cycle);
}

// Row i of the block, once finished: the calling thread computes rows
// itself while it waits. The last row of the block waits for the pool.
const float* aheadrow(const Refinement& refinement, int i) {
  CycleWork& cycle = *refinement.cyclework;
  const auto g = static_cast<size_t>((i - cycle.ahead.first) / kChainRows);
  if (cycle.ahead.done[g].load(std::memory_order_acquire) == 0) {
    const double t0 = nowms();
    while (cycle.ahead.done[g].load(std::memory_order_acquire) == 0)
      if (!aheadnext(refinement, 0)) relax();
    aheadbusy(cycle, 0, nowms() - t0);
  }
  const float* row =
      cycle.ahead.out.data() + static_cast<size_t>(i - cycle.ahead.first) * cycle.ahead.width;
  // The row two groups on, when finished, is fetched from the worker's
  // cache while the caller uses this one.
  const int k = i - cycle.ahead.first + 2 * kChainRows;
  if (k < cycle.ahead.rows &&
      cycle.ahead.done[static_cast<size_t>(k / kChainRows)].load(std::memory_order_relaxed)) {
    const char* at = reinterpret_cast<const char*>(row + 2 * kChainRows * cycle.ahead.width);
    for (size_t b = 0; b < sizeof(float) * static_cast<size_t>(cycle.ahead.width); b += 64)
      __builtin_prefetch(at + b);
  }
  if (i == cycle.ahead.first + cycle.ahead.rows - 1) {
    cycle.workerclocks[0].leave = nowms();
    aheadfinish(cycle);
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

bool wholeddmblock(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  return cycle.ddmblock.first == 0 && cycle.ddmblock.rows == pattern.m &&
         cycle.ddmblock.width == refinement.rqmin && !cycle.ddmblock.running;
}

bool sameddmblock(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  if (!sameinputs(refinement, cycle.keptddm || wholeddmblock(refinement))) return false;
  cycle.ddmblock.first = 0;
  return true;
}

// A pass this small runs on the calling thread: a hand-off to the pool
// costs more than it saves.
constexpr int kDdmSmallPoints = 32;

int myslot() { return std::max(0, threadid()); }

// Points point0 + low .. point0 + low + n - 1 (n <= kChainRows) into ddmblock.columns.
void ddmpointgroup(const Refinement& refinement, int64_t low, int n, int slot) {
  CycleWork& cycle = *refinement.cyclework;
  std::vector<float>& room = cycle.ddmpointrows[static_cast<size_t>(slot)];
  // The rows have no background entries in derivative mode.
  const int np = refinement.rpeaks - refinement.param->ru;
  const float* p[kChainRows];
  ableitungpunkte(*refinement.pattern, room.data(), static_cast<size_t>(refinement.rpeaks),
                  cycle.ddmblock.point0 + static_cast<int>(low), n, refinement.param);
  for (int r = 0; r < n; ++r) {
    float* row = room.data() + static_cast<size_t>(r) * refinement.rpeaks;
    for (int c = np; c < refinement.rpeaks; ++c) row[c] = 0.0f;
    p[r] = row;
  }
  const auto stride = static_cast<size_t>(cycle.ddmblock.stride);
  double* at = cycle.ddmblock.columns.data() + static_cast<size_t>(low) * stride;
  if (refinement.noequiv > 0) chainrows(refinement, p, n, nullptr, at, stride, slot);
  const size_t nd = cycle.ddmblock.direct.size();
  for (int r = 0; r < n; ++r)
    for (size_t d = 0; d < nd; ++d)
      at[static_cast<size_t>(r) * stride + static_cast<size_t>(refinement.noequiv) + d] =
          p[r][cycle.ddmblock.direct[d]];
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
void ddmrowgroup(const Refinement& refinement, int64_t low, int n) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  DdmWindowRoom& room = windowroom();
  room.slope.use(pattern.ddm.weights);
  room.curvature.use(pattern.ddm.weights);
  const int width = cycle.ddmblock.width;
  const auto stride = static_cast<ptrdiff_t>(cycle.ddmblock.stride);
  const int quads = cycle.ddmblock.stride / kQuad;
  if (room.sums.size() < 2 * static_cast<size_t>(stride))
    room.sums.resize(2 * static_cast<size_t>(stride));
  double* s0 = room.sums.data();
  double* s1 = s0 + stride;
  const int end = static_cast<int>(low) + n;
  for (int b = static_cast<int>(low); b < end;) {
    const int t = cycle.ddmblock.first + b;
    const int c = t / 2;
    const int rc = pattern.ddm.ddmrange[c];
    // Point c + 2 + j of the window, j = -rc .. rc.
    const double* centre = cycle.ddmblock.columns.data() +
                           static_cast<ptrdiff_t>(c + 2 - cycle.ddmblock.point0) * stride;
    // A slope row is taken with the curvature row of its centre when that
    // is in the group too.
    const bool pair = t % 2 == 0 && b + 1 < end;
    const double* w0 = t % 2 == 0 ? room.slope.of(rc) : room.curvature.of(rc);
    const double* w1 = pair ? room.curvature.of(rc) : nullptr;
    ddmwindows(centre, quads, stride, rc, w0, w1, s0, s1);
    for (int k = 0; k < (pair ? 2 : 1); ++k) {
      const double* sum = k == 0 ? s0 : s1;
      const double wt = pattern.w[t + k];
      float* out =
          cycle.ddmblock.out.data() + static_cast<size_t>(b + k) * static_cast<size_t>(width);
      for (int col = 0; col < width; ++col) out[col] = static_cast<float>(wt * sum[col]);
    }
    b += pair ? 2 : 1;
  }
}

// Whether the points of the windows of group h of the rows are finished.
bool ddmready(const CycleWork& cycle, int32_t h) {
  for (int32_t g = cycle.ddmblock.firstgroup[static_cast<size_t>(h)];
       g <= cycle.ddmblock.lastgroup[static_cast<size_t>(h)]; ++g)
    if (cycle.ddmblock.pointdone[static_cast<size_t>(g)].load(std::memory_order_acquire) == 0)
      return false;
  return true;
}

// Takes and computes the next item of the block: the next group of rows
// when its points are finished, else the next group of points. False when
// neither is to be had now.
bool ddmnext(const Refinement& refinement, int slot) {
  CycleWork& cycle = *refinement.cyclework;
  int32_t h = cycle.ddmblock.nextrow.load(std::memory_order_acquire);
  if (h < cycle.ddmblock.rowgroups && ddmready(cycle, h) &&
      cycle.ddmblock.nextrow.compare_exchange_strong(h, h + 1, std::memory_order_acq_rel)) {
    const int low = h * kDdmRowGroup;
    ddmrowgroup(refinement, low, std::min(kDdmRowGroup, cycle.ddmblock.rows - low));
    cycle.ddmblock.rowdone[static_cast<size_t>(h)].store(1, std::memory_order_release);
    return true;
  }
  if (cycle.ddmblock.nextpoint.load(std::memory_order_relaxed) < cycle.ddmblock.pointgroups) {
    const int32_t g = cycle.ddmblock.nextpoint.fetch_add(1, std::memory_order_acq_rel);
    if (g < cycle.ddmblock.pointgroups) {
      const int low = g * kChainRows;
      ddmpointgroup(refinement, low, std::min(kChainRows, cycle.ddmblock.points - low), slot);
      cycle.ddmblock.pointdone[static_cast<size_t>(g)].store(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// A worker's share: items while there are any to take. Rows whose points
// are still being computed are left to the workers that compute them and to
// the caller.
void ddmfkt(uint64_t arg) {
  const Refinement& refinement = *reinterpret_cast<const Refinement*>(arg);
  CycleWork& cycle = *refinement.cyclework;
  const int me = myslot();
  WorkerClock* clock = threadid() >= 0 ? &myclock(cycle) : nullptr;
  if (clock != nullptr && me != 0) clock->enter = nowms();
  const double cpu0 = threadms(cycle);
  while (ddmnext(refinement, me)) {
  }
  if (clock != nullptr) {
    clock->busy += threadms(cycle) - cpu0;
    clock->leave = nowms();
  }
}

// Waits for the block handed to the pool, with the times of its pass.
void ddmfinish(CycleWork& cycle) {
  if (!cycle.ddmblock.running) return;
  cycle.ddmblock.running = false;
  nwait();
  const double t1 = nowms();
  cycle.stats.blockms += t1 - cycle.ddmblock.t0;
  for (const WorkerClock& c : cycle.workerclocks) {
    cycle.stats.blockbusyms += c.busy;
    if (c.enter < 0.0) continue;
    cycle.stats.blockwaitms += (c.enter - cycle.ddmblock.t0) + (t1 - c.leave);
    cycle.stats.blockstartms += c.enter - cycle.ddmblock.t0;
  }
}

// Row i of the block, once finished: the calling thread computes items
// itself while it waits. The last row of the block ends its pass.
const float* ddmrow(const Refinement& refinement, int i) {
  CycleWork& cycle = *refinement.cyclework;
  const auto h = static_cast<size_t>((i - cycle.ddmblock.first) / kDdmRowGroup);
  if (cycle.ddmblock.rowdone[h].load(std::memory_order_acquire) == 0) {
    const double t0 = nowms();
    while (cycle.ddmblock.rowdone[h].load(std::memory_order_acquire) == 0)
      if (!ddmnext(refinement, 0)) relax();
    if (cycle.ddmblock.running) cycle.workerclocks[0].busy += nowms() - t0;
  }
  const float* row = cycle.ddmblock.out.data() +
                     static_cast<size_t>(i - cycle.ddmblock.first) * cycle.ddmblock.width;
  if (i == cycle.ddmblock.first + cycle.ddmblock.rows - 1) {
    if (cycle.ddmblock.running) cycle.workerclocks[0].leave = nowms();
    ddmfinish(cycle);
  }
  return row;
}

// Rows of a block: as many as fit into 32 MB of point columns and finished
// rows, at least 1024, or the limit of limitrowsahead; an even number.
int ddmblockrows(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  const size_t perrow = (sizeof(float) + sizeof(double) / 2) *
                        static_cast<size_t>(refinement.rqmin > 0 ? refinement.rqmin : 1);
  size_t fit = std::max<size_t>((size_t(32) << 20) / perrow, 1024);
  if (cycle.aheadlimit > 0) fit = static_cast<size_t>(cycle.aheadlimit);
  fit = std::max<size_t>(fit / 2 * 2, 2);
  return static_cast<int>(
      std::min<size_t>(fit, static_cast<size_t>(pattern.m > 0 ? pattern.m : 1)));
}

// Starts the block of the rows first .. first+rows-1: on the pool, or for a
// small block or without workers at once on the calling thread.
void startddmblock(const Refinement& refinement, int first, int rows) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  ddmfinish(cycle);
  cycle.keptddm = false;
  cycle.ddmblock.first = first;
  cycle.ddmblock.width = refinement.rqmin;
  cycle.ddmblock.rows = rows;
  cycle.ddmblock.direct.clear();
  for (int c = refinement.noequiv; c < refinement.rqmin; ++c)
    cycle.ddmblock.direct.push_back(refinement.qminparam[c].index);
  // The points the windows of the rows take in.
  int lo = first / 2 + 2 - pattern.ddm.ddmrange[first / 2], hi = lo;
  for (int c = first / 2; c <= (first + rows - 1) / 2; ++c) {
    lo = std::min(lo, c + 2 - pattern.ddm.ddmrange[c]);
    hi = std::max(hi, c + 2 + pattern.ddm.ddmrange[c]);
  }
  cycle.ddmblock.point0 = lo;
  cycle.ddmblock.points = hi - lo + 1;
  cycle.ddmblock.stride = (refinement.rqmin + kQuad - 1) / kQuad * kQuad;
  const auto width = static_cast<size_t>(cycle.ddmblock.width);
  const auto stride = static_cast<size_t>(cycle.ddmblock.stride);
  // The padding of the columns is never written (what it holds never
  // reaches a row).
  if (cycle.ddmblock.columns.size() < static_cast<size_t>(cycle.ddmblock.points) * stride)
    cycle.ddmblock.columns.resize(static_cast<size_t>(cycle.ddmblock.points) * stride);
  if (cycle.ddmblock.out.size() < static_cast<size_t>(rows) * width)
    cycle.ddmblock.out.resize(static_cast<size_t>(rows) * width);
  const auto workers = static_cast<size_t>(nthreads > 0 ? nthreads : 1);
  if (cycle.ddmpointrows.size() < workers) cycle.ddmpointrows.resize(workers);
  for (std::vector<float>& room : cycle.ddmpointrows)
    if (room.size() < static_cast<size_t>(kChainRows) * refinement.rpeaks)
      room.resize(static_cast<size_t>(kChainRows) * refinement.rpeaks);
  chainroom(refinement, workers);
  // The groups, and the groups of points each group of rows waits for.
  cycle.ddmblock.pointgroups = (cycle.ddmblock.points + kChainRows - 1) / kChainRows;
  cycle.ddmblock.rowgroups = (rows + kDdmRowGroup - 1) / kDdmRowGroup;
  const auto groups = static_cast<size_t>(cycle.ddmblock.rowgroups);
  cycle.ddmblock.firstgroup.resize(groups);
  cycle.ddmblock.lastgroup.resize(groups);
  for (size_t h = 0; h < groups; ++h) {
    const int t0 = first + static_cast<int>(h) * kDdmRowGroup;
    const int t1 = std::min(first + rows, t0 + kDdmRowGroup) - 1;
    int from = t0 / 2 + 2 - pattern.ddm.ddmrange[t0 / 2], to = from;
    for (int c = t0 / 2; c <= t1 / 2; ++c) {
      from = std::min(from, c + 2 - pattern.ddm.ddmrange[c]);
      to = std::max(to, c + 2 + pattern.ddm.ddmrange[c]);
    }
    cycle.ddmblock.firstgroup[h] = (from - lo) / kChainRows;
    cycle.ddmblock.lastgroup[h] = (to - lo) / kChainRows;
  }
  const auto flags =
      static_cast<size_t>(std::max(cycle.ddmblock.pointgroups, cycle.ddmblock.rowgroups));
  if (cycle.ddmblock.donesize < flags) {
    cycle.ddmblock.donesize = flags;
    cycle.ddmblock.pointdone = std::make_unique<std::atomic<uint8_t>[]>(flags);
    cycle.ddmblock.rowdone = std::make_unique<std::atomic<uint8_t>[]>(flags);
  }
  for (int g = 0; g < cycle.ddmblock.pointgroups; ++g)
    cycle.ddmblock.pointdone[static_cast<size_t>(g)].store(0, std::memory_order_relaxed);
  for (size_t h = 0; h < groups; ++h) cycle.ddmblock.rowdone[h].store(0, std::memory_order_relaxed);
  cycle.ddmblock.nextpoint.store(0);
  cycle.ddmblock.nextrow.store(0);
  if (nthreads <= 1 || cycle.ddmblock.points <= kDdmSmallPoints) {
    const double t0 = nowms();
    while (ddmnext(refinement, 0)) {
    }
    cycle.stats.blockms += nowms() - t0;
    return;
  }
  handoff(refinement, cycle.ddmblock.t0, cycle.ddmblock.running, ddmfkt);
}

// ---------------------------------------------------------------------------
// The finite differences of a derivative pass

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

void takesnapshots(const Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const int kdim = refinement.kettenregeldim;
  cycle.snap.peaks.resize(static_cast<size_t>(kdim));
  for (int c = 0; c < kdim; ++c) cycle.snap.peaks[static_cast<size_t>(c)] = *refinement.tpeaks[c];
  cycle.snap.pairs.assign(refinement.ks.fxplus, refinement.ks.fxplus + refinement.ks.mplus);
  cycle.snap.penalties.assign(static_cast<size_t>(refinement.istraf), 0.0);
  cycle.snap.taken.assign(static_cast<size_t>(refinement.istraf), 0);
  int r = 0;
  for (PenaltyRow* p = refinement.straferst; p != nullptr && r < refinement.istraf;
       p = p->next, ++r) {
    if (p->kind != 0 && !refinement.linstrafinit) continue;
    cycle.snap.penalties[static_cast<size_t>(r)] = *p->value;
    cycle.snap.taken[static_cast<size_t>(r)] = 1;
  }
  if (refinement.ifgoal)
    cycle.snap.goals.assign(refinement.goalwert, refinement.goalwert + refinement.goalzahl);
}

// The parameter, its atom, its phase and the phase's structure file.
[[noreturn]] void outofbounds(const Refinement& refinement, const numeric::QminParam& q) {
  Failure failed = core::failure<-184>(q.name != nullptr ? q.name : "");
  if (q.sub != nullptr) failed.with<261>(static_cast<AtomRecord*>(q.sub)->number);
  if (q.owner != nullptr) {
    failed.with<260>(static_cast<PhaseRecord*>(q.owner)->number);
    failed << phasefiletext(refinement, static_cast<PhaseRecord*>(q.owner)->number);
  }
  throw failed;
}

// Column j of the finite-difference derivatives: structural parameter j
// stepped by h, everything measured again, the value put back.
void difference(Refinement& refinement, int j) {
  CycleWork& cycle = *refinement.cyclework;
  const numeric::QminParam& q = refinement.qminparam[j];
  if (q.index >= 0) internal_error("indexequiv", kModule, 6529);
  const double x0 = *q.value;
  double h = std::max(3e-10, 1.5e-9 * std::fabs(x0));
  if (x0 > 0.5 * q.max + 0.5 * q.min) h = -h;
  if (x0 + h < q.min || x0 + h > q.max) outofbounds(refinement, q);
  Hold<double> step(q.value, x0 + h);
  refinement.localphase = static_cast<PhaseRecord*>(q.owner);
  float* k = refinement.kettenregel + static_cast<size_t>(j) * refinement.kettenregeldim;
  {
    Hold<Stepped> workers(&cycle.stepped, {k, cycle.snap.peaks.data(), h});
    tabcopy(refinement);
  }
  // The columns the workers did not take: those of the phases that kept
  // their lines and those outside the reflections.
  size_t n = 0;
  auto next = cycle.linephases.begin();
  for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next) {
    const auto count = static_cast<size_t>(ph->nrefl);
    if (next != cycle.linephases.end() && *next == ph) {
      ++next;
    } else {
      for (size_t i = 4 * n; i < 4 * (n + count); ++i)
        if (cycle.columnmap.columns[i] >= 0)
          takedifference(refinement, k, cycle.snap.peaks.data(), h, cycle.columnmap.columns[i]);
    }
    n += count;
  }
  for (int32_t c : cycle.columnmap.rest)
    takedifference(refinement, k, cycle.snap.peaks.data(), h, c);
  int r = 0;
  for (PenaltyRow* p = refinement.straferst; p != nullptr && r < refinement.istraf;
       p = p->next, ++r)
    if (cycle.snap.taken[static_cast<size_t>(r)])
      refinement.strafableitung[static_cast<size_t>(r) * refinement.noequiv + j] =
          static_cast<float>((*p->value - cycle.snap.penalties[static_cast<size_t>(r)]) / h);
  ksexec(refinement, false);
  for (int t = 0; t < refinement.ks.mplus; ++t)
    refinement.ksableitung[static_cast<size_t>(t) * refinement.noequiv + j] = static_cast<float>(
        (refinement.ks.fxplus[t] - cycle.snap.pairs[static_cast<size_t>(t)]) / h);
  if (refinement.ifgoal)
    for (int g = 0; g < refinement.goalzahl; ++g)
      refinement.a[g][j] = (refinement.goalwert[g] - cycle.snap.goals[static_cast<size_t>(g)]) / h;
}

void firstrow(Refinement& refinement) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  // The diagram is written again at every first row.
  if (pattern.y != nullptr && !refinement.diagramm.empty()) writediagram(refinement);
  std::free(refinement.ksableitung);
  refinement.ksableitung = nullptr;
  if (refinement.noequiv > 0 && refinement.ks.mplus > 0)
    refinement.ksableitung = kcalloc<float>(static_cast<size_t>(refinement.noequiv) *
                                            static_cast<size_t>(refinement.ks.mplus));
  if (refinement.ifgoal)
    for (int g = 0; g < refinement.goalzahl; ++g)
      std::fill(refinement.a[g], refinement.a[g] + refinement.rqmin, 0.0);
  refinement.localphase = refinement.lastphase = nullptr;
  tabcopy(refinement);
  ksexec(refinement, false);
  takesnapshots(refinement);
  makecolumnmap(refinement);
  for (int j = 0; j < refinement.noequiv; ++j) difference(refinement, j);
  // The chain-rule lists before the last evaluation, so that the rows
  // follow that evaluation's line pass while the workers still watch for
  // work.
  if (refinement.noequiv > 0) chainlists(refinement);
  refinement.linstrafinit = 0;
  refinement.localphase = refinement.lastphase = nullptr;
  tabcopy(refinement);
  ksexec(refinement, false);
  cycle.ddmblock.first = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public calls

void reusepasses(Refinement& refinement, bool on) { cyclework(refinement).reuse = on; }

void limitrowsahead(Refinement& refinement, int rows) {
  cyclework(refinement).aheadlimit = rows > 0 ? rows : 0;
}

const CycleStats& cyclestats(Refinement& refinement) { return cyclework(refinement).stats; }
void resetcyclestats(Refinement& refinement) { cyclework(refinement).stats = CycleStats{}; }
void timecycle(Refinement& refinement, bool on) { cyclework(refinement).timing = on; }

void tabcopy(Refinement& refinement) {
  CycleWork& cycle = cyclework(refinement);
  // Rows of a pass the caller left early are finished before the model
  // changes, and are not handed out any more.
  aheadfinish(cycle);
  if (cycle.ahead.rows > 0) cycle.keptwhole = wholeblock(refinement);
  cycle.ahead.rows = 0;
  ddmfinish(cycle);
  if (cycle.ddmblock.first >= 0) cycle.keptddm = wholeddmblock(refinement);
  cycle.ddmblock.first = -1;
  ++cycle.stats.evaluations;
  const double t0 = nowms();
  const int depth = DATAlistLevel();
  newDATAlist();
  if (!dataerr_try([&] { evaluation(refinement); })) {
    unwind(refinement, depth);
    raise();
  }
  discard();
  for (int k = 0; k < refinement.param->ru; ++k)
    refinement.param->bg[k] = static_cast<float>(refinement.tu[k]);
  cycle.stats.evaluationms += nowms() - t0;
}

bool totalmodell(void* context, int* count, float** residuals) {
  Refinement& refinement = *static_cast<Refinement*>(context);
  CycleWork& cycle = cyclework(refinement);
  const Pattern& pattern = *refinement.pattern;
  ++cycle.stats.goals;
  std::free(*residuals);
  *residuals = nullptr;
  refinement.localphase = refinement.lastphase = nullptr;
  {
    Hold<uint8_t> measured(&refinement.linstrafinit, 1);
    tabcopy(refinement);
  }
  ksexec(refinement, true);
  const int n = pattern.m + refinement.istraf + refinement.ks.mplus;
  float* r = kcalloc<float>(static_cast<size_t>(n));
  if (pattern.m > 0 && patternmodel(refinement, r, cycle.reuse)) ++cycle.stats.modelsreused;
  // The model-error level: the measured values' own size against the
  // residuals. In the derivative mode the measured values are slopes and
  // curvatures of either sign, so their magnitudes are taken (counts are
  // not negative: the ordinary mode's sum is the same either way).
  double sum = 0.0;
  for (int i = 0; i < pattern.m; ++i) {
    const float q = pattern.w[i] * std::fabs(pattern.intensitaet[i]) * std::fabs(r[i]);
    sum += q;
  }
  refinement.moderror = sum * 1.1920928955078125e-07;
  refinement.ermod = sum * refinement.ermodfaktor;
  int k = pattern.m;
  for (PenaltyRow* p = refinement.straferst; p != nullptr && k < pattern.m + refinement.istraf;
       p = p->next)
    r[k++] = static_cast<float>(*p->value);
  for (int t = 0; t < refinement.ks.mplus; ++t)
    r[k++] = static_cast<float>(refinement.ks.fxplus[t]);
  *count = n;
  *residuals = r;
  return true;
}

void totalableitung(void* context, float* row, int i) {
  Refinement& refinement = *static_cast<Refinement*>(context);
  CycleWork& cycle = cyclework(refinement);
  const Pattern& pattern = *refinement.pattern;
  if (i == 0) {
    ++cycle.stats.passes;
    const double t0 = nowms();
    firstrow(refinement);
    cycle.stats.firstrowms += nowms() - t0;
  }
  if (i < pattern.m && pattern.ddm.ifddm && pattern.ddm.ddmrange != nullptr) {
    if (i == 0 && sameddmblock(refinement)) ++cycle.stats.blocksreused;
    // A row of the block at hand is the same whatever block it came in.
    int b = i - cycle.ddmblock.first;
    if (cycle.ddmblock.first < 0 || b < 0 || b >= cycle.ddmblock.rows ||
        cycle.ddmblock.width != refinement.rqmin) {
      const int B = ddmblockrows(refinement);
      b = i % B;
      startddmblock(refinement, i - b, std::min(B, pattern.m - (i - b)));
    }
    const float* done = ddmrow(refinement, i);
    if (refinement.rqmin > 0)
      std::memcpy(row, done, sizeof(float) * static_cast<size_t>(refinement.rqmin));
    return;
  }
  if (i < pattern.m) {
    if (i == 0) {
      const double t0 = nowms();
      aheadstart(refinement, 0, true);
      cycle.stats.blockms += nowms() - t0;
    } else if (i < cycle.ahead.first || i >= cycle.ahead.first + cycle.ahead.rows) {
      const int B = aheadrows(refinement);
      aheadstart(refinement, i - i % B, false);
      aheadhandoff(refinement);
    } else if (!cycle.ahead.running) {
      aheadhandoff(refinement);
    }
    const float* done = aheadrow(refinement, i);
    if (refinement.rqmin > 0)
      std::memcpy(row, done, sizeof(float) * static_cast<size_t>(refinement.rqmin));
    return;
  }
  const float* d =
      i < pattern.m + refinement.istraf
          ? refinement.strafableitung + static_cast<size_t>(i - pattern.m) * refinement.noequiv
          : refinement.ksableitung +
                static_cast<size_t>(i - pattern.m - refinement.istraf) * refinement.noequiv;
  for (int c = 0; c < refinement.noequiv; ++c) row[c] = d[c];
  for (int c = refinement.noequiv; c < refinement.rqmin; ++c) row[c] = 0.0f;
}

}  // namespace crystal
