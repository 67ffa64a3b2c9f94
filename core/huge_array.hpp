#pragma once
// Large scratch arrays on transparent huge pages, kept between uses.
//
// A proof's big scratch (an MSM's digit table is 32 MiB at 2^20 terms) is
// written once and dropped. Fresh memory is the costly part: on 4 KiB pages a
// 32 MiB table takes 8192 page faults to fill and as many pages to tear down
// when freed, the tear-down on one thread after the parallel work (7 ms at the
// end of a 110 ms MSM on 15 threads). Aligned to 2 MiB and marked
// MADV_HUGEPAGE, the same table takes 16 faults: allocating and filling it
// took 8.6 instead of 25 ms on one core and 3.4 instead of 7.9 ms on 15,
// freeing it 0.2 to 1 ms instead of 5 to 7. Where the kernel declines
// (transparent huge pages off) it is an ordinary allocation.
//
// Faults cost most on memory the machine has never touched (in a virtual
// machine each is a fault of the host as well: one core's MSM at 2^20 spent
// 150 of its 1100 ms faulting in a fresh digit table). A process that proves
// many times asks for the same few sizes every proof, so large arrays go back
// to a process-wide pool when dropped and the next request of at most that
// size takes one back instead of new memory. The pool keeps kPoolKept arrays
// at most, the most recently returned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace g16 {
namespace detail {

constexpr size_t kHugePage = size_t{2} << 20;
// A proof's five MSMs take two arrays each (terms and digits).
constexpr size_t kPoolKept = 16;

struct FreeBytes {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<void, FreeBytes>;

class ScratchPool {
 public:
  static ScratchPool& Shared() {
    static ScratchPool* pool = new ScratchPool;  // never destroyed: arrays may outlive static destruction
    return *pool;
  }

  // Storage for at least `bytes` (>= kHugePage): the smallest kept array that
  // is big enough, else a new one. Throws std::bad_alloc.
  std::pair<Bytes, size_t> Take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t best = kept_.size();
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].second >= bytes && (best == kept_.size() || kept_[i].second < kept_[best].second)) best = i;
      }
      if (best < kept_.size()) {
        std::pair<Bytes, size_t> out = std::move(kept_[best]);
        kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(best));
        return out;
      }
    }
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;  // aligned_alloc wants a multiple
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only the whole huge pages the request fills: a huge page under its last
    // few bytes would make up to 2 MiB of the unused tail resident (5 MB more
    // peak memory in a 2^16 proof). Advice only: on failure the pages stay
    // 4 KiB.
    ::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return {Bytes(p), rounded};
  }

  void Give(Bytes p, size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      if (kept_.size() == kPoolKept) kept_.erase(kept_.begin());
      kept_.emplace_back(std::move(p), bytes);
    } catch (...) {
      // Keeping it failed (no memory for the list): it is freed instead.
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Bytes, size_t>> kept_;  // oldest first
};

}  // namespace detail

// n uninitialised elements of a trivial type; empty for n = 0. Arrays of 2 MiB
// and more come from, and go back to, the shared pool.
template <class T>
class HugeArray {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

 public:
  HugeArray() = default;
  explicit HugeArray(size_t n) {
    if (n == 0) return;
    if (n > (SIZE_MAX - detail::kHugePage) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes >= detail::kHugePage) {
      auto [p, capacity] = detail::ScratchPool::Shared().Take(bytes);
      data_ = std::move(p);
      capacity_ = capacity;
    } else {
      data_.reset(std::malloc(bytes));
      if (!data_) throw std::bad_alloc();
    }
  }
  HugeArray(HugeArray&& o) noexcept : data_(std::move(o.data_)), capacity_(std::exchange(o.capacity_, 0)) {}
  HugeArray& operator=(HugeArray&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::move(o.data_);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  ~HugeArray() { reset(); }

  T* get() const { return static_cast<T*>(data_.get()); }
  void reset() noexcept {
    if (data_ && capacity_ > 0) {
      detail::ScratchPool::Shared().Give(std::move(data_), capacity_);
    }
    data_.reset();
    capacity_ = 0;
  }

 private:
  detail::Bytes data_;
  size_t capacity_ = 0;  // nonzero for pooled storage
};

}  // namespace g16
