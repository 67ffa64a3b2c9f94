#include "core/commit.hpp"

namespace g16 {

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
