// Work of the final figures shared out on the worker pool: items 0 .. n-1,
// each done by one worker, the calling thread taking part. Whichever worker
// takes an item, it is done by the same operations, so a result that is each
// item's own (or summed afterwards in the items' order) is the same to the
// bit on any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/nspawn.hpp"

namespace tamrel {

namespace pooldetail {

struct Task {
  std::atomic<int64_t> counter;
  void (*fn)(int64_t item, int slot, void* context);
  void* context;
};

inline void run(uint64_t arg) {
  auto* task = reinterpret_cast<Task*>(arg);
  const int slot = std::max(0, core::threadid());
  for (int64_t item; (item = core::nexttask(task->counter)) >= 0;)
    task->fn(item, slot, task->context);
}

}  // namespace pooldetail

// fn(item, slot) for every item 0 .. n-1, on the worker pool; returns when
// all are done. slot is the worker (0 .. nthreads-1; the calling thread is
// 0), so that an item may use scratch space of its worker's own. Items are
// taken from the last to the first: put the largest last.
template <class F>
void eachitem(int64_t n, F&& fn) {
  if (n <= 0) return;
  using Fn = std::remove_reference_t<F>;
  pooldetail::Task task;
  task.counter.store(n);
  task.fn = [](int64_t item, int slot, void* context) { (*static_cast<Fn*>(context))(item, slot); };
  task.context = &fn;
  core::nshare(pooldetail::run, reinterpret_cast<uint64_t>(&task));
  core::nwait();
}

// The number of slots eachitem may hand out.
inline int poolslots() { return std::max(1, core::nthreads); }

}  // namespace tamrel
