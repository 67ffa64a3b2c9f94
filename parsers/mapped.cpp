#include "parsers/mapped.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <algorithm>
#include <utility>

namespace g16::parsers::detail {
namespace {

// The system's text alone for opening and reading, as the command's other
// file errors ("No such file or directory").
Error SystemError(const char* what = nullptr) {
  // Address space is memory: a mapping refused for want of it is the same
  // failure as any allocation.
  if (errno == ENOMEM) throw std::bad_alloc();
  const std::string text = std::error_code(errno, std::generic_category()).message();
  return Error{what ? std::string(what) + ": " + text : text};
}

// A file cut short while it is mapped makes a read of the lost pages raise
// SIGBUS. The handler maps a zero page there instead (the reader then meets
// the end of its input) and notes it, so the read ends in an error and not
// in a crash. Mappings are listed in a fixed table the handler reads
// without locks; faults elsewhere go to the handler that was there before.
constexpr size_t kSlots = 64;
struct Guarded {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> length{0};
  std::atomic<bool> shrunk{false};
};
Guarded gGuarded[kSlots];
struct sigaction gPrevious;
uintptr_t gPageSize = 4096;
std::once_flag gInstalled;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guarded& g : gGuarded) {
    const uintptr_t begin = g.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= begin + g.length.load(std::memory_order_acquire)) continue;
    void* page = reinterpret_cast<void*>(at & ~(gPageSize - 1));
    if (mmap(page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      g.shrunk.store(true, std::memory_order_release);
      return;
    }
  }
  if ((gPrevious.sa_flags & SA_SIGINFO) && gPrevious.sa_sigaction) {
    gPrevious.sa_sigaction(sig, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
  } else {
    // The access faults again on return and takes the default action.
    sigaction(SIGBUS, &gPrevious, nullptr);
  }
}

// The slot guarding [begin, begin + length), or kSlots when all are taken
// (the mapping is then read unguarded).
size_t Guard(const char* begin, size_t length) {
  std::call_once(gInstalled, [] {
    gPageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &gPrevious);
  });
  // A slot is taken with the marker 1 (its length is still 0, so it covers
  // nothing) before its range is filled in.
  for (size_t i = 0; i < kSlots; ++i) {
    uintptr_t expected = 0;
    if (!gGuarded[i].begin.compare_exchange_strong(expected, 1)) continue;
    gGuarded[i].shrunk.store(false, std::memory_order_release);
    gGuarded[i].length.store(length, std::memory_order_release);
    gGuarded[i].begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
    return i;
  }
  return kSlots;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<MappedText> MappedText::Open(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError();
  if (S_ISDIR(st.st_mode)) return Error{"is a directory"};
  MappedText t;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    // An anonymous (zero) region one page longer than the file, with the file
    // mapped over its start: the bytes after the end read as zero.
    const size_t length = (size / page + 2) * page;
    void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return SystemError("cannot map");
    if (mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd.get(), 0) == MAP_FAILED) {
      Error e = SystemError("cannot map");
      munmap(base, length);
      return e;
    }
    madvise(base, size, MADV_SEQUENTIAL);
    t.data_ = static_cast<char*>(base);
    t.size_ = size;
    t.mapped_ = length;
    t.guard_ = Guard(t.data_, size);
    return t;
  }
  // Not a regular file (or an empty one, which may still be a special file
  // with content): read what it gives.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError();
    }
    if (n == 0) break;
    t.copy_.append(buf, static_cast<size_t>(n));
  }
  t.data_ = t.copy_.data();
  t.size_ = t.copy_.size();
  return t;
}

MappedText::MappedText(MappedText&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      released_(std::exchange(o.released_, 0)),
      guard_(std::exchange(o.guard_, kNoGuard)),
      copy_(std::move(o.copy_)) {
  if (mapped_ == 0) data_ = copy_.data();
}

MappedText::~MappedText() {
  if (mapped_ != 0) munmap(data_, mapped_);
  if (guard_ < kSlots) {
    gGuarded[guard_].length.store(0, std::memory_order_release);
    gGuarded[guard_].begin.store(0, std::memory_order_release);
  }
}

void MappedText::Populate(size_t from, size_t n) const noexcept {
  if (mapped_ == 0 || from >= size_) return;
  const uintptr_t page = gPageSize;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data_ + from) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data_ + std::min(size_, from + n));
#ifdef MADV_POPULATE_READ
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
#endif
}

bool MappedText::Shrunk() const {
  return guard_ < kSlots && gGuarded[guard_].shrunk.load(std::memory_order_acquire);
}

void MappedText::Release(size_t upTo) {
  if (mapped_ == 0) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  upTo = upTo / page * page;
  if (upTo <= released_) return;
  // Pages of a private read-only file mapping: dropping them only unmaps them
  // from this process (the page cache keeps the file).
  madvise(data_ + released_, upTo - released_, MADV_DONTNEED);
  released_ = upTo;
}

}  // namespace g16::parsers::detail
