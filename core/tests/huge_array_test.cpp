// Large scratch arrays: every size gets writable storage of its own, and the
// large ones the 2 MiB alignment that huge pages need.
#include "core/huge_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace g16 {
namespace {

TEST(HugeArray, EverySizeIsWritableAndLargeOnesAreAligned) {
  constexpr size_t kHuge = size_t{2} << 20;
  EXPECT_EQ(HugeArray<uint16_t>(0).get(), nullptr);
  for (size_t bytes : {size_t{4}, kHuge - 2, kHuge, 3 * kHuge + 2}) {
    SCOPED_TRACE("bytes = " + std::to_string(bytes));
    const size_t n = bytes / 2;
    HugeArray<uint16_t> a(n);
    ASSERT_NE(a.get(), nullptr);
    if (bytes >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % kHuge, 0u);
    }
    a.get()[0] = 1;
    a.get()[n - 1] = 2;
    EXPECT_EQ(a.get()[0] + a.get()[n - 1], 3);
    a.reset();
    EXPECT_EQ(a.get(), nullptr);
  }
  EXPECT_THROW(HugeArray<uint64_t>(SIZE_MAX / 4), std::bad_alloc);
}

// A dropped large array is handed to the next request it can hold, never to
// two live arrays at once.
TEST(HugeArray, LargeArraysAreReusedOnlyOnceDropped) {
  constexpr size_t kWords = (size_t{5} << 20) / sizeof(uint64_t);  // 5 MiB
  uint64_t* first;
  {
    HugeArray<uint64_t> a(kWords);
    first = a.get();
    a.get()[kWords - 1] = 7;
  }
  HugeArray<uint64_t> b(kWords / 2);  // smaller: the kept array serves it
  EXPECT_EQ(b.get(), first);
  HugeArray<uint64_t> c(kWords);  // the kept one is in use
  EXPECT_NE(c.get(), first);
  c.get()[kWords - 1] = 1;
  HugeArray<uint64_t> moved = std::move(b);
  EXPECT_EQ(moved.get(), first);
  EXPECT_EQ(b.get(), nullptr);
}

}  // namespace
}  // namespace g16
