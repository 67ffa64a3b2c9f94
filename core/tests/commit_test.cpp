// A thread ending the process mid-run waits for a writer between its first
// temporary file and its last rename, and keeps new ones out; it runs in a child
// process, since the hold is never given back.
#include "core/commit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace g16 {
namespace {

void HoldWhileAWriterIsInside() {
  std::atomic<int> stage{0};
  std::thread writer([&] {
    const CommitScope scope;
    const CommitScope inner;  // a writer inside another
    stage = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stage = 2;
  });
  while (stage.load() == 0) std::this_thread::yield();
  HoldCommits();
  if (stage.load() != 2) ::_exit(3);  // returned while the writer was inside
  writer.join();
  HoldCommits();  // again on the holding thread: no deadlock
  std::atomic<bool> entered{false};
  std::thread late([&] {
    const CommitScope scope;
    entered = true;
  });
  late.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::_exit(entered.load() ? 4 : 0);  // 4: a writer started after the hold
}

TEST(HoldCommits, WaitsForTheWriterAndKeepsNewOnesOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HoldWhileAWriterIsInside(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace g16
