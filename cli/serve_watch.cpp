#include "cli/serve_watch.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

namespace g16::cli::serve {

namespace {

// The handler reads this table and nothing else; slots are filled before the
// handler can see them (the count is published last) and never reused.
struct Range {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> lost{false};
};
constexpr size_t kMostRanges = 256;
std::array<Range, kMostRanges> gRanges;
std::atomic<size_t> gRangeCount{0};
uintptr_t gPageSize = 4096;

extern "C" void OnBusError(int, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  const size_t n = gRangeCount.load();
  for (size_t i = 0; i < n; ++i) {
    Range& r = gRanges[i];
    if (addr < r.begin.load() || addr >= r.end.load()) continue;
    // Zeros stand in for the page the file no longer has; the read is repeated
    // on return, and the proof it belongs to is dropped.
    void* page = reinterpret_cast<void*>(addr & ~(gPageSize - 1));
    if (::mmap(page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    r.lost.store(true);
    return;
  }
  // Not a watched key: the fault ends the process as it would have.
  ::signal(SIGBUS, SIG_DFL);
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    gPageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

}  // namespace

std::unique_ptr<MappedKeyWatch> MappedKeyWatch::Watch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat at {};
  if (fd < 0) return nullptr;
  if (::fstat(fd, &at) != 0) {
    ::close(fd);
    return nullptr;
  }
  // /proc/self/maps: "begin-end perms offset major:minor inode path".
  static std::mutex mu;
  std::lock_guard lock(mu);
  const size_t first = gRangeCount.load();
  size_t last = first;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line) && last < kMostRanges;) {
    std::istringstream in(line);
    std::string span, perms, offset, device;
    uint64_t inode = 0;
    if (!(in >> span >> perms >> offset >> device >> inode) || inode != at.st_ino) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2 || major != major(at.st_dev) ||
        minor != minor(at.st_dev))
      continue;
    unsigned long long begin = 0, end = 0;
    if (std::sscanf(span.c_str(), "%llx-%llx", &begin, &end) != 2) continue;
    gRanges[last].begin.store(begin);
    gRanges[last].end.store(end);
    ++last;
  }
  if (last == first) {
    ::close(fd);
    return nullptr;
  }
  gRangeCount.store(last);
  InstallHandler();
  return std::unique_ptr<MappedKeyWatch>(new MappedKeyWatch(path, fd, at, first, last));
}

MappedKeyWatch::~MappedKeyWatch() { ::close(fd_); }

bool MappedKeyWatch::Changed() const {
  for (size_t i = first_; i < last_; ++i)
    if (gRanges[i].lost.load()) return true;
  // The file as mapped, whatever its name now names: a rename over the name
  // leaves it as it was. Its size and contents time move with any write.
  struct stat now {};
  if (::fstat(fd_, &now) != 0) return true;
  return now.st_size != at_.st_size || now.st_mtim.tv_sec != at_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != at_.st_mtim.tv_nsec;
}

}  // namespace g16::cli::serve
