#pragma once
// Output that a process ending in the middle of a run must not cut in half.
//
// Every writer of output files holds a CommitScope from its first temporary
// file until the last one is renamed into place or removed. A thread that has
// to end the process while the run goes on elsewhere (the thread pool failing
// to start a thread of its own, which no caller can catch) calls HoldCommits
// first: it returns once no writer is in that stretch and keeps any from
// entering it, so the process ends with every output old or new, never half.
#include <mutex>

namespace g16 {

namespace detail {
std::recursive_mutex& CommitMutex();
}  // namespace detail

// Recursive: a writer may hold a scope inside another (a key and its files).
class CommitScope {
 public:
  CommitScope() : lock_(detail::CommitMutex()) {}

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Never returns the hold: for a thread about to end the process.
void HoldCommits() noexcept;

// A temporary output file, named here from its creation until it is renamed
// into place or removed, so that a run ended by a signal (Ctrl-C, a service
// manager's SIGTERM) can remove it too: a ceremony's output is written for
// minutes under its temporary name, and a killed run must leave nothing
// beside its target. At most kTempFileSlots at once; a path past that or
// longer than a slot is simply not named (the writer still removes it).
class TempFileMark {
 public:
  explicit TempFileMark(const char* path) noexcept;
  ~TempFileMark() { Release(); }
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;
  // The file was renamed or removed: a signal must leave the name alone.
  void Release() noexcept;

 private:
  int slot_ = -1;
};
inline constexpr int kTempFileSlots = 32;

// Unlinks every file named by a TempFileMark. Async-signal-safe: for a signal
// handler about to end the process.
void RemoveTempFiles() noexcept;

}  // namespace g16
