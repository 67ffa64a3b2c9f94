// The proof's loops: every index once, slots inside the team, the loop's first
// exception at the caller, and a loop inside a loop on the thread that met it.
#include "core/parallel.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace g16 {
namespace {

TEST(ParallelSlots, CoversEveryIndexOnceWithSlotsInsideTheTeam) {
  struct Case {
    int threads;
    size_t n, grain;
  };
  // One thread, a loop of one piece, pieces of one, uneven ends, more threads
  // than the machine has.
  for (const Case c : {Case{1, 1000, 7}, Case{4, 5, 10}, Case{4, 1000, 1}, Case{3, 100003, 64}, Case{64, 20000, 3},
                       Case{0, 4097, 100}}) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", n " + std::to_string(c.n) + ", grain " +
                 std::to_string(c.grain));
    const int team = TeamSize(c.threads);
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> slotOutside{false}, pieceTooLong{false};
    ParallelSlots(c.threads, c.n, c.grain, [&](size_t begin, size_t end, int slot) {
      if (slot < 0 || slot >= team) slotOutside = true;
      if (end - begin > c.grain && !(team == 1 || c.n <= c.grain)) pieceTooLong = true;
      for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    EXPECT_FALSE(slotOutside);
    EXPECT_FALSE(pieceTooLong);
    size_t wrong = 0;
    for (const auto& s : seen) wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0u);
  }
  ParallelSlots(4, 0, 1, [](size_t, size_t, int) { FAIL() << "called for an empty loop"; });
}

TEST(ParallelQueue, TakesEveryItemOnce) {
  for (const int threads : {1, 4, 64}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    constexpr size_t kItems = 5000;
    std::vector<std::atomic<int>> seen(kItems);
    std::vector<size_t> order;
    std::mutex mu;
    std::atomic<bool> slotOutside{false};
    ParallelQueue(threads, kItems, [&](size_t i, int slot) {
      if (slot < 0 || slot >= TeamSize(threads)) slotOutside = true;
      seen[i].fetch_add(1);
      const std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
    EXPECT_FALSE(slotOutside);
    size_t wrong = 0;
    for (const auto& c : seen) wrong += c.load() != 1;
    EXPECT_EQ(wrong, 0u);
    // On one thread strictly in order (with more, a thread may be switched out
    // between taking an item and starting it).
    if (threads == 1) {
      for (size_t k = 0; k < order.size(); ++k) wrong += order[k] != k;
      EXPECT_EQ(wrong, 0u);
    }
  }
  EXPECT_THROW(ParallelQueue(4, 100000, [](size_t i, int) { if (i == 10) throw std::out_of_range("item"); }),
               std::out_of_range);
}

TEST(ParallelAny, FindsALoneHitAnywhere) {
  for (const size_t hit : {size_t{0}, size_t{4095}, size_t{99999}}) {
    EXPECT_TRUE(ParallelAny(4, 100000, 512, [&](size_t i) { return i == hit; })) << hit;
  }
  EXPECT_FALSE(ParallelAny(4, 100000, 512, [](size_t) { return false; }));
  EXPECT_FALSE(ParallelAny(4, 0, 512, [](size_t) { return true; }));
}

TEST(ParallelSlots, TheFirstExceptionReachesTheCaller) {
  std::atomic<int> calls{0};
  EXPECT_THROW(ParallelFor(4, 100000, 16,
                           [&](size_t i) {
                             calls.fetch_add(1);
                             if (i % 1000 == 7) throw std::out_of_range("piece " + std::to_string(i));
                           }),
               std::out_of_range);
  EXPECT_THROW(ParallelFor(4, 1 << 16, 64, [](size_t) { throw std::bad_alloc(); }), std::bad_alloc);
  // The pool is usable again afterwards.
  std::atomic<size_t> sum{0};
  ParallelFor(4, 1000, 10, [&](size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 999u * 1000 / 2);
}

TEST(ParallelSlots, NestedLoopsRunOnTheThreadThatMetThem) {
  EXPECT_FALSE(InParallelLoop());
  std::atomic<bool> innerMoved{false}, notInLoop{false};
  ParallelSlots(4, 64, 1, [&](size_t, size_t, int) {
    if (!InParallelLoop()) notInLoop = true;
    const std::thread::id self = std::this_thread::get_id();
    ParallelSlots(4, 1000, 10, [&](size_t begin, size_t end, int slot) {
      if (std::this_thread::get_id() != self || slot != 0 || begin != 0 || end != 1000) innerMoved = true;
    });
  });
  EXPECT_FALSE(notInLoop);
  EXPECT_FALSE(innerMoved);
  EXPECT_FALSE(InParallelLoop());
  // Inside an OpenMP team too: the team has the cores already.
  std::atomic<int> wholeLoops{0}, team{0};
#pragma omp parallel num_threads(3)
  {
#pragma omp single
    team = omp_get_num_threads();
    ParallelSlots(4, 1000, 10, [&](size_t begin, size_t end, int) { wholeLoops += begin == 0 && end == 1000; });
  }
  EXPECT_EQ(wholeLoops.load(), team.load());
}

}  // namespace
}  // namespace g16
