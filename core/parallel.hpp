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

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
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

}  // namespace g16
