#pragma once
// An exception must never leave an OpenMP region: the runtime terminates the
// process. Work inside a region runs through Guard, which keeps the first
// exception any thread raised (out of memory, most often) and skips the work
// of later ones; after the region, Rethrow hands it to the caller as if the
// loop had run on one thread.
//
//   RegionErrors errors;
//   #pragma omp parallel for
//   for (i ...) errors.Guard([&] { ...may allocate... });
//   errors.Rethrow();
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace g16 {

// The most threads any region asks for. The OpenMP runtime keeps a per-thread
// record on the starting thread's stack and ends the process when a thread
// cannot be started, so a request of tens of thousands crashes it; no machine
// this runs on has more cores than this.
constexpr int kMaxThreads = 1024;

// The team for a parallel loop: `threads`, or every core for 0, never above
// kMaxThreads (however many cores or OMP_NUM_THREADS say).
inline int TeamSize(int threads) { return std::min(threads > 0 ? threads : omp_get_max_threads(), kMaxThreads); }

class RegionErrors {
 public:
  // Runs f unless a thread has already failed; an exception from f is kept.
  template <class F>
  void Guard(F&& f) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      std::forward<F>(f)();
    } catch (...) {
      Capture();
    }
  }

  // For a catch block of the caller's own: keeps the exception in flight.
  void Capture() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }

  bool Failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

  // Outside the region: throws the first kept exception, if any.
  void Rethrow() {
    if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::exception_ptr first_;
};

// The loops of a proof run on a work-stealing pool instead of OpenMP teams. A
// team's region ends only when every one of its threads has woken and arrived,
// and a sleeping thread can take a millisecond to wake on a virtual machine or
// a busy one: with a transform's dozen short regions that wait was most of a
// small proof. Here the pieces go to whichever threads are awake; a late one
// finds nothing left and the loop is already over. The rest (reading legacy
// JSON, setup, conversion) keeps its OpenMP teams.

// The pool could not start its threads (a process limit, no memory for their
// stacks); the same line as when the OpenMP runtime gives up.
inline constexpr char kThreadStartFailure[] =
    "the thread library stopped the run: could not start threads or allocate memory";
struct ThreadStartFailure : std::runtime_error {
  ThreadStartFailure() : std::runtime_error(kThreadStartFailure) {}
};

namespace detail {
// One arena per thread count asked for, made on first use and kept.
tbb::task_arena& ArenaFor(int threads);
// How many of the loops below the thread is running a piece of.
inline thread_local int loopDepth = 0;
struct InLoop {
  InLoop() { ++loopDepth; }
  ~InLoop() { --loopDepth; }
  InLoop(const InLoop&) = delete;
  InLoop& operator=(const InLoop&) = delete;
};
}  // namespace detail

// True on a thread running a piece of one of the loops below.
inline bool InParallelLoop() { return detail::loopDepth > 0; }

namespace detail {
// Inside one of these loops or an OpenMP region a loop runs on its own thread,
// as a nested OpenMP region would: the outer loop has the cores already, and a
// thread waiting on an inner loop must not take up another outer piece.
inline bool Nested() { return omp_in_parallel() != 0 || InParallelLoop(); }
}  // namespace detail

// f(begin, end, slot) over pieces of [0, n) of at most `grain` (at least 1)
// indices, on up to `threads` threads (0: every core, as TeamSize), or once over
// all of it on the calling thread when one thread is asked for, n is at most a
// piece or the loop is nested; slot, below that team size, is the running
// thread's, for per-thread state. Exceptions from f reach the caller, the first
// one, as from a plain loop.
template <class F>
void ParallelSlots(int threads, size_t n, size_t grain, F&& f) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  const int t = TeamSize(threads);
  if (t <= 1 || n <= grain || detail::Nested()) {
    f(size_t{0}, n, 0);
    return;
  }
  // What f throws is kept apart from what the pool itself throws, which is only
  // ever a failure to start its threads.
  RegionErrors errors;
  try {
    detail::ArenaFor(t).execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, n, grain),
          [&](const tbb::blocked_range<size_t>& r) {
            const detail::InLoop in;
            errors.Guard([&] { f(r.begin(), r.end(), tbb::this_task_arena::current_thread_index()); });
          },
          tbb::simple_partitioner());
    });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw ThreadStartFailure();
  }
  errors.Rethrow();
}

// f(i, slot) for every i < n, taken in index order as threads come free: for
// work sorted largest first, so that the last items to finish are short (the
// halving of a range would leave large ones for the end). A thread that wakes
// late finds the queue empty, as with ParallelSlots.
template <class F>
void ParallelQueue(int threads, size_t n, F&& f) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  const size_t team = std::min<size_t>(static_cast<size_t>(TeamSize(threads)), n);
  ParallelSlots(static_cast<int>(team), team, 1, [&](size_t, size_t, int slot) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        f(i, slot);
      } catch (...) {
        next.store(n, std::memory_order_relaxed);  // the others stop at their next item
        throw;
      }
    }
  });
}

// Whether pred(i) holds for some i < n, as ParallelSlots (every i may be
// tested: for checks that expect none to fail).
template <class Pred>
bool ParallelAny(int threads, size_t n, size_t grain, Pred&& pred) {
  std::atomic<bool> any{false};
  ParallelSlots(threads, n, grain, [&](size_t begin, size_t end, int) {
    bool here = false;
    for (size_t i = begin; i < end; ++i) here = here || pred(i);
    if (here) any.store(true, std::memory_order_relaxed);
  });
  return any.load();
}

// f(begin, end) over pieces of [0, n), as ParallelSlots.
template <class F>
void ParallelRanges(int threads, size_t n, size_t grain, F&& f) {
  ParallelSlots(threads, n, grain, [&](size_t begin, size_t end, int) { f(begin, end); });
}

// f(i) for every i < n, as ParallelSlots.
template <class F>
void ParallelFor(int threads, size_t n, size_t grain, F&& f) {
  ParallelRanges(threads, n, grain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) f(i);
  });
}

}  // namespace g16
