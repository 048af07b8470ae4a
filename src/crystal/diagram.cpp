// The diagram file: its header line with the R values, and its lines,
// formatted on the caller's thread or, on several threads, behind it by the
// writer of core::writebehind from a copy of the columns.
#include "crystal/diagram.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/message.hpp"
#include "core/nspawn.hpp"
#include "core/outfile.hpp"
#include "core/runfiles.hpp"
#include "core/string.hpp"
#include "core/velmora.hpp"
#include "crystal/cycle.hpp"
#include "crystal/cycle_work.hpp"
#include "crystal/records.hpp"
#include "model/lam.hpp"
#include "model/modell.hpp"
#include "model/unt.hpp"
#include "scan/ddm.hpp"

namespace crystal {
using namespace core;
using namespace model;
using namespace scan;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rvalues {
  double Rp, R, Rwp;
};

double ratio(double a, double b) { return b > 0.0 ? a / b : 0.0; }

// In derivative mode the model of data row i is the window of the row over
// the model values of the points, into rowmodels; the windows are summed on
// the pool, each in the same order whichever thread takes it, and the sums
// of the R values then taken over the rows in order.
void rowmodelrange(const Pattern& pattern, std::vector<double>& rowmodels, int i0, int i1,
                   DdmWeights& slope, DdmWeights& curvature) {
  for (int i = i0; i < i1;) {
    const int c = i / 2, r = pattern.ddm.ddmrange[c];
    const float* at = pattern.y + c + 2;
    // The weights from the tables the derivative rows use (the same
    // values as ddmpolynome gives, worked out once per half-width). The
    // slope and the curvature row of a centre are summed in one loop, as
    // two sums each in its own order.
    if (r > 0 && i % 2 == 0 && i + 1 < i1) {
      const double* ws = slope.of(r);
      const double* wc = curvature.of(r);
      double s0 = 0.0, s1 = 0.0;
      for (int j = -r; j <= r; ++j) {
        s0 += ws[j] * at[j];
        s1 += wc[j] * at[j];
      }
      rowmodels[static_cast<size_t>(i)] = s0;
      rowmodels[static_cast<size_t>(i) + 1] = s1;
      i += 2;
      continue;
    }
    const double* weight = r > 0 ? (i % 2 == 0 ? slope : curvature).of(r) : nullptr;
    double model = 0.0;
    for (int j = -r; j <= r; ++j)
      model += (weight != nullptr ? weight[j] : ddmpolynome(j, i % 2, r)) * at[j];
    rowmodels[static_cast<size_t>(i)] = model;
    ++i;
  }
}

constexpr int kRowModelGroup = 256;

// The groups of rows still to be summed, the pattern they are of and where
// their models go.
struct RowModelWork {
  std::atomic<int64_t> left;
  const Pattern* pattern;
  std::vector<double>* rowmodels;
};

void rowmodelfkt(uint64_t arg) {
  auto* work = reinterpret_cast<RowModelWork*>(arg);
  const Pattern& pattern = *work->pattern;
  thread_local DdmWeights slope(0), curvature(1);
  slope.use(pattern.ddm.weights);
  curvature.use(pattern.ddm.weights);
  for (int64_t g; (g = nexttask(work->left)) >= 0;) {
    const int i0 = static_cast<int>(g) * kRowModelGroup;
    rowmodelrange(pattern, *work->rowmodels, i0, std::min(pattern.m, i0 + kRowModelGroup), slope,
                  curvature);
  }
}

Rvalues rvalues(CycleWork& cycle, const Pattern& pattern, bool ddm) {
  std::vector<double>& rowmodels = cycle.rowmodels;
  if (ddm) {
    if (rowmodels.size() < static_cast<size_t>(pattern.m))
      rowmodels.resize(static_cast<size_t>(pattern.m));
    if (nthreads <= 1 || pattern.m <= kDdmSmallRows) {
      thread_local DdmWeights slope(0), curvature(1);
      slope.use(pattern.ddm.weights);
      curvature.use(pattern.ddm.weights);
      rowmodelrange(pattern, rowmodels, 0, pattern.m, slope, curvature);
    } else {
      RowModelWork work{{(pattern.m + kRowModelGroup - 1) / kRowModelGroup}, &pattern, &rowmodels};
      nshare(rowmodelfkt, reinterpret_cast<uint64_t>(&work));
      nwait();
    }
  }
  double sd = 0, sy = 0, sd2 = 0, sy2 = 0, swd2 = 0, swy2 = 0;
  for (int i = 0; i < pattern.m; ++i) {
    const double model = ddm ? rowmodels[static_cast<size_t>(i)] : pattern.y[i];
    const double meas = pattern.intensitaet[i], d = model - meas, wi = pattern.w[i];
    sd += std::fabs(d);
    sy += std::fabs(meas);
    sd2 += d * d;
    sy2 += meas * meas;
    swd2 += (wi * d) * (wi * d);
    swy2 += (wi * meas) * (wi * meas);
  }
  return {100.0 * ratio(sd, sy), 100.0 * std::sqrt(ratio(sd2, sy2)),
          100.0 * std::sqrt(ratio(swd2, swy2))};
}

// The columns of a diagram's points: 2theta (as sin theta), the measured
// value, the model, the background (or null) and the phases' parts of the
// model (nphasen per point, or null).
struct Columns {
  const float* sinx = nullptr;
  const float* meas = nullptr;
  const float* y = nullptr;
  const float* u = nullptr;
  const float* phases = nullptr;
  int nphasen = 0;
  int points = 0;
};

// The columns of the current model.
Columns modelcolumns(const Pattern& pattern, bool ddm, int points) {
  Columns c;
  c.sinx = pattern.sinx;
  c.meas = ddm ? pattern.ddm.ddmoriintensitaet : pattern.intensitaet;
  c.y = pattern.y;
  c.u = pattern.u;
  c.phases = pattern.yphasen;
  c.nphasen = pattern.yphasen != nullptr ? pattern.nphasen : 0;
  c.points = std::max(points, 0);
  return c;
}

// Whether every number of the lines is finite: every column's values, and
// sin theta within [-1, 1].
bool finitecolumns(const Columns& c) {
  bool finite = true;
  for (int i = 0; i < c.points; ++i) {
    finite = finite && std::fabs(c.sinx[i]) <= 1.0f && std::isfinite(c.meas[i]) &&
             std::isfinite(c.y[i]) && (c.u == nullptr || std::isfinite(c.u[i]));
    for (int k = 0; k < c.nphasen; ++k)
      finite = finite && std::isfinite(c.phases[static_cast<size_t>(i) * c.nphasen + k]);
  }
  return finite;
}

// A copy of the columns, for the writer's thread.
struct ColumnCopy {
  std::vector<float> sinx, meas, y, u, phases;
  Columns columns;

  explicit ColumnCopy(const Columns& c) {
    const auto n = static_cast<size_t>(c.points);
    sinx.assign(c.sinx, c.sinx + n);
    meas.assign(c.meas, c.meas + n);
    y.assign(c.y, c.y + n);
    if (c.u != nullptr) u.assign(c.u, c.u + n);
    if (c.phases != nullptr) phases.assign(c.phases, c.phases + n * static_cast<size_t>(c.nphasen));
    columns = c;
    columns.sinx = sinx.data();
    columns.meas = meas.data();
    columns.y = y.data();
    columns.u = c.u != nullptr ? u.data() : nullptr;
    columns.phases = c.phases != nullptr ? phases.data() : nullptr;
  }
};

using PointHead = CycleWork::PointHead;

uint32_t bitsof(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Room of one item of a line: a blank and at most 63 characters.
constexpr size_t kItemRoom = 64;

// A value in fixed notation right-aligned in 8 places at p, after a blank
// when asked; returns the end. fixedtext and, beyond its range,
// std::to_chars write the digits printf writes for the same precision, at a
// fraction of its cost. Values that are not finite or too long take printf's
// own way, cut at 63 characters. Up to kItemRoom characters from p may be
// written over.
[[gnu::always_inline]] inline char* putvalue(char* p, const char* format, bool blank, int precision,
                                             double v, char (&buf)[64]) {
  if (std::isfinite(v)) {
    int n = fixedtext(v, precision, buf);
    if (n < 0) {
      const std::to_chars_result r =
          std::to_chars(buf, buf + 48, v, std::chars_format::fixed, precision);
      if (r.ec == std::errc{}) n = static_cast<int>(r.ptr - buf);
    }
    if (n >= 0) {
      if (blank) *p++ = ' ';
      if (n < 8) {
        std::memset(p, ' ', 8);
        p += 8 - n;
      }
      // Short texts (nearly all) are copied as a whole block of 16.
      std::memcpy(p, buf, n <= 16 ? 16 : static_cast<size_t>(n));
      return p + n;
    }
  }
  const int len = std::snprintf(buf, sizeof buf, format, v);
  if (len <= 0) return p;
  const auto k = static_cast<size_t>(std::min(len, static_cast<int>(sizeof buf) - 1));
  std::memcpy(p, buf, k);
  return p + k;
}

// Appends a line per point of c to out, the first two columns from the
// kept texts of heads where they hold. The lines are made in a buffer of
// the calling thread and appended a buffer at a time.
void diagramlines(const Columns& c, std::vector<PointHead>& kept, std::string& out) {
  if (kept.size() < static_cast<size_t>(c.points)) kept.resize(static_cast<size_t>(c.points));
  const size_t lineroom = kItemRoom * (4 + static_cast<size_t>(c.nphasen)) + 1;
  thread_local std::vector<char> room;
  if (room.size() < std::max<size_t>(size_t(1) << 15, 2 * lineroom))
    room.resize(std::max<size_t>(size_t(1) << 15, 2 * lineroom));
  char buf[64] = {};
  char* const start = room.data();
  char* const end = start + room.size();
  char* p = start;
  for (int i = 0; i < c.points; ++i) {
    if (static_cast<size_t>(end - p) < lineroom) {
      out.append(start, static_cast<size_t>(p - start));
      p = start;
    }
    const float s = c.sinx[i], meas = c.meas[i];
    PointHead& head = kept[static_cast<size_t>(i)];
    if (head.len > 0 && head.sinx == bitsof(s) && head.meas == bitsof(meas)) {
      std::memcpy(p, head.text, sizeof head.text);
      p += head.len;
    } else {
      char* const at = p;
      const double tt = std::asin(static_cast<double>(s)) * 720.0 / (2.0 * kPi);
      p = putvalue(p, "%8.4f", false, 4, tt, buf);
      p = putvalue(p, " %8.2f", true, 2, meas, buf);
      const auto len = static_cast<size_t>(p - at);
      head.len = len <= sizeof head.text ? static_cast<uint8_t>(len) : 0;
      if (head.len > 0) {
        std::memcpy(head.text, at, len);
        head.sinx = bitsof(s);
        head.meas = bitsof(meas);
      }
    }
    p = putvalue(p, " %8.2f", true, 2, c.y[i], buf);
    if (c.u != nullptr) p = putvalue(p, " %8.2f", true, 2, c.u[i], buf);
    for (int k = 0; k < c.nphasen; ++k)
      p = putvalue(p, " %8.2f", true, 2, c.phases[static_cast<size_t>(i) * c.nphasen + k], buf);
    *p++ = '\n';
  }
  out.append(start, static_cast<size_t>(p - start));
}

// The header line of the diagram into text (emptied first).
void diagramhead(const Refinement& refinement, std::string& text, bool ddm, int points) {
  CycleWork& cycle = *refinement.cyclework;
  const Pattern& pattern = *refinement.pattern;
  const double l0 = refinement.lines->l0;
  const Rvalues R = rvalues(cycle, pattern, ddm);
  const int peaks = refinement.param->count2 + refinement.param->count3 + refinement.param->count4;
  text.clear();
  auto print = [&](const char* format, auto... values) {
    const int n = std::snprintf(nullptr, 0, format, values...);
    if (n <= 0) return;
    const size_t at = text.size();
    text.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(text.data() + at, static_cast<size_t>(n) + 1, format, values...);
    text.resize(at + static_cast<size_t>(n));
  };
  print("TITEL=%s L0=%.6f M=%d PEAKZAHL=%d PARAMETERZAHL=%d Rp=%.2f R=%.2f Rwp=%.2f",
        refinement.titel.c_str(), pattern.radiation.ifneutrons() ? -l0 : l0, points, peaks,
        refinement.rqmin, R.Rp, R.R, R.Rwp);
  if (pattern.yphasen != nullptr)
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
      print(" STRUC[%d]=%s", ph->number, ph->name != nullptr ? ph->name : "");
  text.push_back('\n');
}

// A diagram file that cannot be written is reported once (failed: the name
// reported last), and the run ends non-zero.
void diagramfailed(std::string& failed, const std::string& name) {
  if (failed == name) return;
  failed = name;
  message<302>(name.c_str());
  std::fflush(stdout);
  outputfailed(302);
}

}  // namespace

void syncdiagram(Refinement& refinement, bool on) { cyclework(refinement).diagramsync = on; }

// On several threads the file is put in place behind the run
// (writebehind): the rename of a file of some hundred kilobytes over the
// one before costs the file system a few tenths of a millisecond, and the
// wait for the disk to hold the final model's diagram a few milliseconds,
// which the run does not wait for until it has used the time
// (writebehindwait). Nor does a cycle wait for the diagram of the cycle
// before: a short one would otherwise wait for the writer at every cycle
// (the worked example on 8 threads, 2-16 ms of a stage of 20 ms). The
// header line is made here and looked through for numbers that are not
// finite, as the file would be; the lines are made by the writer from a
// copy of the columns, once every number in them is found finite here
// (else here, and looked through as a whole, so that message 320 names the
// line). Every diagram on one thread is made and written here and now, its
// lines looked through only where a number in them is not finite.
void writediagram(Refinement& refinement) {
  CycleWork& cycle = cyclework(refinement);
  const Pattern& pattern = *refinement.pattern;
  const bool ddm = pattern.ddm.ddmrange != nullptr;
  const int points = ddm ? pattern.m / 2 + 4 : pattern.m;
  // What reports a diagram the writer could not put in place.
  auto reportfailed = [failed = cycle.diagramfailed](const std::string& name) {
    diagramfailed(*failed, name);
  };
  if (nthreads <= 1) writebehindwait();
  auto out = std::make_unique<OutFile>();
  if (!out->open(refinement.diagramm)) {
    diagramfailed(*cycle.diagramfailed, refinement.diagramm);
    return;
  }
  if (!cycle.diagramsync) out->skipsync();
  // The title and the phase names are the user's words, whatever they read.
  out->usertext(refinement.titel);
  if (pattern.yphasen != nullptr)
    for (PhaseRecord* ph = refinement.phase1; ph != nullptr; ph = ph->next)
      if (ph->name != nullptr) out->usertext(ph->name);
  std::string& text = cycle.text;
  diagramhead(refinement, text, ddm, points);
  const Columns columns = modelcolumns(pattern, ddm, points);
  const bool finite = finitecolumns(columns);
  if (nthreads > 1 && finite) {
    auto copy = std::make_shared<const ColumnCopy>(columns);
    writebehind(
        std::move(out), text,
        [copy, heads = cycle.writerheads](std::string& t) {
          diagramlines(copy->columns, *heads, t);
        },
        refinement.diagramm, reportfailed);
    return;
  }
  // Lines made of finite numbers alone need not be looked through: the
  // header is, here.
  if (finite && !out->checktext(text)) {
    diagramfailed(*cycle.diagramfailed, refinement.diagramm);
    return;
  }
  diagramlines(columns, cycle.heads, text);
  if (nthreads > 1)
    writebehind(std::move(out), text, refinement.diagramm, reportfailed);
  else if (!out->committext(text))
    diagramfailed(*cycle.diagramfailed, refinement.diagramm);
}

}  // namespace crystal
