#pragma once
// Large scratch arrays on transparent huge pages.
//
// A proof's big scratch (an MSM's digit table is 32 MiB at 2^20 terms) is
// written once and dropped: on 4 KiB pages that is 8192 page faults to fill
// it and as many pages to tear down when it is freed, and the tear-down runs
// on one thread after the parallel work (7 ms at the end of a 110 ms MSM on
// 15 threads). Aligned to 2 MiB and marked MADV_HUGEPAGE, the same table
// takes 16 faults: measured for 32 MiB, allocating and filling it took 8.6
// instead of 25 ms on one thread and 3.4 instead of 7.9 ms on 15, freeing it
// 0.2 to 1 ms instead of 5 to 7. Where the kernel declines (transparent huge
// pages off) it is an ordinary allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace g16 {

// n uninitialised elements of a trivial type; empty for n = 0.
template <class T>
class HugeArray {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

 public:
  HugeArray() = default;
  explicit HugeArray(size_t n) {
    if (n == 0) return;
    if (n > (SIZE_MAX - kHuge) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHuge) {
      // aligned_alloc wants a multiple of the alignment.
      const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
      p = std::aligned_alloc(kHuge, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      // Only the whole huge pages the array fills: a huge page under its last
      // few bytes would make up to 2 MiB of the allocation's unused tail
      // resident (5 MB more peak memory in a 2^16 proof). Advice only: on
      // failure the pages stay 4 KiB.
      if (p != nullptr) ::madvise(p, bytes / kHuge * kHuge, MADV_HUGEPAGE);
#endif
    } else {
      p = std::malloc(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<T*>(p));
  }

  T* get() const { return data_.get(); }
  void reset() { data_.reset(); }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> data_;
};

}  // namespace g16
