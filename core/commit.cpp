#include "core/commit.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace g16 {

namespace {

// A slot is free (0), being filled or emptied (1), or names a file (2); a
// signal handler reads only slots in state 2, whose text no thread changes.
struct TempSlot {
  std::atomic<int> state{0};
  char path[4096];
};
TempSlot tempSlots[kTempFileSlots];
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

}  // namespace

TempFileMark::TempFileMark(const char* path) noexcept {
  const size_t n = std::strlen(path);
  if (n >= sizeof tempSlots[0].path) return;
  for (int i = 0; i < kTempFileSlots; ++i) {
    int expected = 0;
    if (!tempSlots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(tempSlots[i].path, path, n + 1);
    tempSlots[i].state.store(2);
    slot_ = i;
    return;
  }
}

void TempFileMark::Release() noexcept {
  if (slot_ < 0) return;
  tempSlots[slot_].state.store(1);
  tempSlots[slot_].state.store(0);
  slot_ = -1;
}

void RemoveTempFiles() noexcept {
  for (TempSlot& s : tempSlots)
    if (s.state.load() == 2) ::unlink(s.path);
}

namespace detail {
std::recursive_mutex& CommitMutex() {
  // Never destroyed: a thread may still take it while the process exits.
  static auto* mu = new std::recursive_mutex();
  return *mu;
}
}  // namespace detail

void HoldCommits() noexcept {
  try {
    detail::CommitMutex().lock();
  } catch (...) {
    // A lock that cannot be taken (a deadlock the library saw): the writer, on
    // this very thread, is in a state nothing can finish anyway.
  }
}

}  // namespace g16
