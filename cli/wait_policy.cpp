#include "cli/wait_policy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace g16::cli {

void DefaultToSleepingWorkers(int argc, char** argv) {
  if (argc < 2 || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // Commands whose work is one short pairing check or a file rewrite never start
  // a team; they should not pay for a second start either.
  static constexpr std::string_view kParallel[] = {"prove", "setup", "serve", "worker", "check", "convert", "ptau", "zkey"};
  const std::string_view command = argv[1];
  bool parallel = false;
  for (std::string_view c : kParallel) parallel = parallel || command == c;
  if (!parallel || setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Could not start again (no /proc, say): go on with the runtime's default.
}

}  // namespace g16::cli
