// The work state of the refinement's model cycle (cycle.cpp, and the chain
// rule, the pass reuse and the diagram it calls): what one pass keeps for the
// next, the rooms of the workers and the counters of where the time goes.
// The refinement owns it (Refinement::cyclework); it is made at the cycle's
// first use, on the main thread, and the workers reach it through the
// refinement their work function is handed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "crystal/cycle.hpp"
#include "crystal/passreuse.hpp"
#include "crystal/refinement.hpp"

namespace crystal {

struct PhaseRecord;
struct ReflectionRecord;

struct CycleWork {
  // Each worker's busy time of the current pass, on a cache line of its own.
  struct alignas(64) WorkerClock {
    double busy = 0.0;
    double peakrows = 0.0;
    double enter = -1.0;  // wall time at which the work function began, -1 not yet
    double leave = 0.0;   // and at which it ended
  };

  // What one worker met in a line pass: the first reflection that failed
  // (the highest index it took, since reflections are taken from the last
  // to the first), the failure that ends the run kept for the main thread
  // (when ends), and the store's error records of a data error (newest
  // first).
  struct WorkerSlot {
    core::Failure failure;
    bool ends = false;
    int64_t item = -1;
    std::vector<std::pair<std::string, std::string>> errors;
  };

  // A worker's home range of the reflections of a line pass: one 64-bit
  // word, first item in the low and end in the high half, changed by
  // compare-and-swap.
  struct alignas(64) LineRange {
    std::atomic<uint64_t> span;
  };

  // While the finite differences of a structural parameter are measured,
  // the worker that computes a line also takes the differences of its peak
  // parameters, while the line's record is still in its cache: the main
  // thread would otherwise fetch every record back from the workers after
  // each evaluation.
  struct alignas(64) Stepped {
    float* k = nullptr;            // the parameter's kettenregel row, null outside
    const double* snap = nullptr;  // peak parameters at the start of the pass
    double h = 0.0;                // the step
  };

  // Which columns of the peak parameters lie in which reflection record:
  // per phase (in list order) four columns per reflection (intensity,
  // position, B1, B2; -1 where no column holds that field), and the columns
  // that lie in no reflection of a phase. Made again when tpeaks or a
  // phase's reflection array changed since it was made.
  struct ColumnMap {
    std::vector<int32_t> columns;  // 4 per reflection, the phases one after the other
    std::vector<int32_t> rest;     // columns outside the reflections
    std::vector<double*> tpeaks;   // what it was made from
    std::vector<ReflectionRecord*> reflections;
  };

  // A worker's room for the data rows computed ahead (ordinary mode).
  struct alignas(64) AheadSlot {
    std::vector<float> peakrows;  // kChainRows peak-model rows
    double peakwall = 0.0;        // wall time of the peak-model rows
    double wall = 0.0;            // wall time of the groups
  };

  // The block of data rows computed ahead (ordinary mode).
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
  };

  // The block of data rows of the derivative mode.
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
  };

  // Values at the start of a derivative pass, kept for the finite
  // differences; the storage stays from pass to pass.
  struct Snapshots {
    std::vector<double> peaks;      // kettenregeldim peak parameters
    std::vector<double> penalties;  // istraf penalty rows
    std::vector<uint8_t> taken;     // which penalty rows are measured in this pass
    std::vector<double> pairs;      // mplus restraint residuals
    std::vector<double> goals;      // goalzahl goal values
  };

  // A column of the eight data rows the chain rule takes side by side
  // (chain.cpp); the vector type's own alignment does not carry over into a
  // container's allocation, the structure's does.
  typedef float WideFloats __attribute__((vector_size(32)));
  struct alignas(32) WideColumn {
    WideFloats v;
  };

  // The model of a pass that computed it, with its inputs and when it was
  // last computed or taken (passreuse.cpp).
  struct KeptModel {
    bool valid = false;
    uint64_t used = 0;
    PassInputs inputs;
    std::vector<float> r, y, u, phases;
  };

  // The first two columns of a point of the diagram, 2theta and the
  // measured value, are the same from cycle to cycle: their text is kept
  // with the bits of the values it was made of, and made again only where
  // these differ (len 0: made at every cycle, too long to keep).
  struct PointHead {
    uint32_t sinx = 0, meas = 0;
    uint8_t len = 0;
    char text[23] = {};
  };

  // Where the time goes
  CycleStats stats;
  bool timing = false;  // whether the workers' busy times are measured (timecycle)
  std::vector<WorkerClock> workerclocks;

  // The line passes; kept between evaluations so that an evaluation
  // allocates nothing.
  std::vector<WorkerSlot> workerslots;
  std::vector<LineRange> lineranges;
  std::vector<const PhaseRecord*> linephases;  // whose lines the evaluation computed, in order
  Stepped stepped;
  ColumnMap columnmap;

  // The data rows computed ahead (ordinary mode)
  int aheadlimit = 0;  // longest block of rows computed ahead, 0: as many as fit into 32 MB
  std::vector<AheadSlot> aheadslots;
  Ahead ahead;
  // A pass of data rows asked for at the inputs of the pass before takes
  // that pass's rows again (passreuse.hpp), when its block held every data
  // row.
  bool reuse = true;
  PassInputs lastinputs, nowinputs;  // of the last pass from row 0, and of this one
  // The rows of the last pass from row 0 are all kept: the block was whole
  // when the model was evaluated next (tabcopy stops handing out its rows).
  bool keptwhole = false;

  // The data rows of the derivative mode
  DdmBlock ddmblock;
  // The same as keptwhole in the derivative mode: the rows of the last pass
  // from row 0 are all kept when its block held every data row, finished,
  // at the next evaluation of the model.
  bool keptddm = false;
  std::vector<std::vector<float>> ddmpointrows;  // per worker kChainRows peak-model rows of points

  // The finite differences of a derivative pass
  Snapshots snap;

  // The chain rule (chain.cpp): per structural parameter the non-zero band
  // entries of its kettenregel row, found once per pass (a parameter moves
  // only some kinds of peak parameters: positions, intensities or
  // breadths), and each worker's room for the rows side by side.
  std::vector<int32_t> nzstart;         // [noequiv + 1] offsets into the lists below
  std::vector<int32_t> nzcolumn;        // peak-parameter column
  std::vector<float> nzvalue;           // d peak parameter / d structural parameter
  std::vector<WideColumn> widecolumns;  // kettenregeldim columns per worker

  // The models of the last two passes that computed them (the older one is
  // replaced): a minimiser asks for the model at its accepted point again
  // after a trial it rejected (passreuse.cpp); and the inputs of this pass.
  KeptModel kept[2];
  PassInputs now;

  // The diagram file (diagram.cpp)
  bool diagramsync = true;  // it waits for the disk before it replaces the old one (syncdiagram)
  std::vector<double> rowmodels;  // derivative mode: the model of each data row
  std::vector<PointHead> heads;   // of the lines made on the caller's thread
  // Of the lines made by the writer's thread: each diagram handed to it holds
  // them too, so that they outlive the refinement while the writer works.
  std::shared_ptr<std::vector<PointHead>> writerheads = std::make_shared<std::vector<PointHead>>();
  std::string text;  // the diagram's text, its storage kept from cycle to cycle
  // The name of the last diagram that could not be written, reported once;
  // held by what the writer reports a failure through, which may come after
  // the refinement is gone (writebehindwait).
  std::shared_ptr<std::string> diagramfailed = std::make_shared<std::string>();
};

// Makes the refinement's cycle work.
void makecyclework(Refinement& refinement);

// The refinement's cycle work, made at the first call (main thread).
inline CycleWork& cyclework(Refinement& refinement) {
  if (!refinement.cyclework) makecyclework(refinement);
  return *refinement.cyclework;
}

}  // namespace crystal
