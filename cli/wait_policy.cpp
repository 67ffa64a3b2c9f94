#include "cli/wait_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binfmt/container.hpp"

namespace g16::cli {

namespace {

// The proving key `prove` names: its first word that is no option (and no
// option's value). A wrong guess costs only the choice below, never the run.
const char* ProveKeyArgument(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--threads") {
      ++i;
      continue;
    }
    if (!word.starts_with('-')) return argv[i];
  }
  return nullptr;
}

// A proof from a .zkey runs every loop on the work-stealing pool and starts no
// OpenMP team, so the wait policy does not matter to it and a second start
// (dynamic linking of every library again: a tenth of a small proof) buys
// nothing. Only a regular file is looked at: opening a pipe would wait for its
// writer, and reading it would take the bytes the reader needs.
bool IsZkeyFile(const char* path) {
  if (path == nullptr) return false;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  uint8_t magic[4] = {};
  const bool zkey = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                    binfmt::DetectKind(magic) == binfmt::FileKind::kZkey;
  ::close(fd);
  return zkey;
}

}  // namespace

void DefaultToSleepingWorkers(int argc, char** argv) {
  if (argc < 2 || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // Commands whose work is one short pairing check or a file rewrite never start
  // a team; they should not pay for a second start either.
  static constexpr std::string_view kParallel[] = {"prove", "setup", "serve", "worker", "check", "convert", "ptau", "zkey"};
  const std::string_view command = argv[1];
  bool parallel = false;
  for (std::string_view c : kParallel) parallel = parallel || command == c;
  if (!parallel || (command == "prove" && IsZkeyFile(ProveKeyArgument(argc, argv)))) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Could not start again (no /proc, say): go on with the runtime's default.
}

}  // namespace g16::cli
