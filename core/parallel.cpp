#include "core/parallel.hpp"

#include <map>
#include <memory>

namespace g16::detail {

tbb::task_arena& ArenaFor(int threads) {
  static std::mutex mu;
  // Never destroyed: an arena must not be torn down at exit while a detached
  // thread (a service's, say) may still be inside it.
  static auto* arenas = new std::map<int, std::unique_ptr<tbb::task_arena>>();
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<tbb::task_arena>& a = (*arenas)[threads];
  if (!a) a = std::make_unique<tbb::task_arena>(threads);
  return *a;
}

}  // namespace g16::detail
