#include "prover/output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "core/commit.hpp"
#include "core/parallel.hpp"
#include "prover/prover.hpp"

namespace g16::prover {
namespace {

namespace fs = std::filesystem;

Error PathError(const fs::path& p, const std::string& problem) { return Error{p.string() + ": " + problem}; }
Error ErrnoError(const fs::path& p, const char* what, int err) {
  return PathError(p, std::string(what) + ": " + std::strerror(err));
}

// Where one output goes, as resolved: the final file (after links), its folder,
// the folder's canonical spelling (to tell two spellings of one file apart) and
// whether a file is there now.
struct Target {
  fs::path given, file, dir, canonical;
  bool exists = false;
  mode_t mode = 0;
};

// Links are followed by hand, one hop at a time, so that a link to a device is
// refused like the device itself and a dangling link creates the file it names.
Result<Target> ResolveOne(const fs::path& given) {
  if (given.empty()) return PathError(given, "empty output path");
  Target t{given, given, {}, {}, false, 0};
  for (int hops = 0;; ++hops) {
    if (hops == 40) return PathError(given, std::strerror(ELOOP));
    struct stat st {};
    if (::lstat(t.file.c_str(), &st) != 0) {
      if (errno != ENOENT) return ErrnoError(given, "stat", errno);
      break;  // a new file
    }
    if (S_ISLNK(st.st_mode)) {
      std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(t.file.c_str(), to.data(), to.size());
      if (n < 0) return ErrnoError(given, "readlink", errno);
      to.resize(static_cast<size_t>(n));
      const fs::path next(to);
      t.file = next.is_absolute() ? next : t.file.parent_path() / next;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return PathError(given, "is a directory");
    if (!S_ISREG(st.st_mode)) {
      return PathError(given, "exists and is not a regular file (a device, FIFO or socket is never replaced)");
    }
    t.exists = true;
    t.mode = st.st_mode & 07777;
    break;
  }
  t.dir = t.file.has_parent_path() ? t.file.parent_path() : fs::path(".");
  if (!t.file.has_filename()) return PathError(given, "names a folder, not a file");
  std::error_code ec;
  if (!fs::is_directory(t.dir, ec)) return PathError(given, "no such directory: " + t.dir.string());
  if (::access(t.dir.c_str(), W_OK | X_OK) != 0) return ErrnoError(given, "cannot write into its folder", errno);
  const fs::path dir = fs::canonical(t.dir, ec);
  if (ec) return PathError(given, ec.message());
  t.canonical = dir / t.file.filename();
  return t;
}

Result<std::vector<Target>> ResolveAll(std::span<const fs::path> paths) {
  std::vector<Target> out;
  for (const fs::path& p : paths) {
    Result<Target> t = ResolveOne(p);
    if (!t.ok()) return t.error();
    for (const Target& before : out) {
      if (before.canonical == t->canonical) {
        return PathError(p, "names the same file as " + before.given.string() + " (each output needs a file of its own)");
      }
    }
    out.push_back(std::move(t).value());
  }
  return out;
}

// A fresh hidden name beside the target: ".<name>.<tag><16 hex digits>".
Result<fs::path> SideName(const Target& t, const char* tag) {
  uint8_t salt[8];
  if (Status st = OsRandom(salt)) return *st;
  std::string name(1, '.');
  name += t.file.filename().string();
  name += tag;
  for (uint8_t byte : salt) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  return t.dir / name;
}

// The file under its temporary name, complete and on disk.
Status WriteTemp(const Target& t, const fs::path& tmp, std::string_view data) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(t.given, "create a temporary file", errno);
  const auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(t.given, what, err);
  };
  if (t.exists && ::fchmod(fd, t.mode) != 0) return fail("chmod");
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(t.given, "close", err);
  }
  return std::nullopt;
}

// The folders of the targets, each opened once, in one fixed order (device,
// inode), so that two runs locking the same folders never wait on each other in
// a circle. The lock is on the folder rather than on the files: a rename gives a
// file a new inode, so a lock on the old one would not exclude a run that opened
// the new one, and a lock file of its own would be left behind in the folder.
class FolderLocks {
 public:
  FolderLocks() = default;
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
  ~FolderLocks() {
    for (const Folder& f : folders_) ::close(f.fd);  // closing drops the lock
  }

  Status Lock(const std::vector<Target>& targets) {
    for (const Target& t : targets) {
      const int fd = ::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return ErrnoError(t.given, "open its folder", errno);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return ErrnoError(t.given, "stat its folder", err);
      }
      const bool seen = std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
        return f.dev == st.st_dev && f.ino == st.st_ino;
      });
      if (seen) {
        ::close(fd);
      } else {
        folders_.push_back({st.st_dev, st.st_ino, fd, t.given});
      }
    }
    std::sort(folders_.begin(), folders_.end(),
              [](const Folder& a, const Folder& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
    for (const Folder& f : folders_) {
      int rc;
      do rc = ::flock(f.fd, LOCK_EX);
      while (rc != 0 && errno == EINTR);
      // File systems without locks (some network ones) are written unlocked.
      if (rc != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL && errno != EBADF) {
        return ErrnoError(f.given, "lock its folder", errno);
      }
    }
    return std::nullopt;
  }

  // After the renames: the folders' new entries reach the disk.
  Status Sync() const {
    for (const Folder& f : folders_) {
      if (::fsync(f.fd) != 0 && errno != EINVAL) return ErrnoError(f.given, "fsync its folder", errno);
    }
    return std::nullopt;
  }

 private:
  struct Folder {
    dev_t dev;
    ino_t ino;
    int fd;
    fs::path given;
  };
  std::vector<Folder> folders_;
};

}  // namespace

Result<std::vector<fs::path>> ResolveOutputs(std::span<const fs::path> paths) {
  Result<std::vector<Target>> targets = ResolveAll(paths);
  if (!targets.ok()) return targets.error();
  std::vector<fs::path> out;
  for (const Target& t : *targets) out.push_back(t.file);
  return out;
}

Status WriteFilesAtomic(std::span<const OutputFile> files) {
  std::vector<fs::path> paths;
  for (const OutputFile& f : files) paths.push_back(f.path);
  // The folders come from a first resolution; the one under the lock is the one
  // that counts, and it must land in the same folders.
  Result<std::vector<Target>> first = ResolveAll(paths);
  if (!first.ok()) return first.error();
  FolderLocks locks;
  if (Status s = locks.Lock(*first)) return s;
  Result<std::vector<Target>> resolved = ResolveAll(paths);
  if (!resolved.ok()) return resolved.error();
  const std::vector<Target>& targets = *resolved;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].dir != (*first)[i].dir) return PathError(targets[i].given, "changed while it was being written");
  }

  const size_t n = targets.size();
  const CommitScope commit;
  std::vector<fs::path> temps, backups(n);
  const auto discard = [&] {
    for (const fs::path& p : temps) ::unlink(p.c_str());
    for (const fs::path& p : backups) {
      if (!p.empty()) ::unlink(p.c_str());
    }
  };
  std::vector<fs::path> names(n);
  for (size_t i = 0; i < n; ++i) {
    Result<fs::path> tmp = SideName(targets[i], ".tmp");
    if (!tmp.ok()) return tmp.error();
    names[i] = *tmp;
  }
  // All written and synced at once (within the run's thread count): syncs
  // that arrive together share the file system's journal commit and the
  // disk's cache flush, where one after the other each waited for its own.
  // A proof's pair took a median 7 to 15 ms instead of 16 to 20 on a busy disk.
  std::vector<Status> written(n);
  try {
    ParallelFor(std::min(static_cast<int>(n), TeamSize(0)), n, 1,
                [&](size_t i) { written[i] = WriteTemp(targets[i], names[i], files[i].data); });
  } catch (...) {
    for (const fs::path& p : names) ::unlink(p.c_str());
    throw;
  }
  for (size_t i = 0; i < n; ++i)
    if (!written[i]) temps.push_back(names[i]);
  for (size_t i = 0; i < n; ++i) {
    if (written[i]) {
      discard();
      return written[i];
    }
  }
  // A second name for each old file, so that a failed rename can be undone. Where
  // the file system has no hard links the old file has no copy, and only a
  // rename failing after it (which the checks above make unlikely) cannot be undone.
  for (size_t i = 0; i < n; ++i) {
    if (!targets[i].exists) continue;
    Result<fs::path> b = SideName(targets[i], ".old");
    if (b.ok() && ::link(targets[i].file.c_str(), b->c_str()) == 0) backups[i] = *b;
  }
  for (size_t i = 0; i < n; ++i) {
    if (::rename(temps[i].c_str(), targets[i].file.c_str()) == 0) continue;
    Error e = ErrnoError(targets[i].given, "rename", errno);
    for (size_t j = 0; j < i; ++j) {
      const bool undone = !backups[j].empty() ? ::rename(backups[j].c_str(), targets[j].file.c_str()) == 0
                          : !targets[j].exists ? ::unlink(targets[j].file.c_str()) == 0
                                               : false;
      if (!undone) {
        e.message += "; " + targets[j].given.string() + " was replaced and could not be put back" +
                     (backups[j].empty() ? std::string() : " (the old file is " + backups[j].string() + ")");
      }
      backups[j].clear();  // moved back, or the one copy left of the old file
    }
    temps.erase(temps.begin(), temps.begin() + static_cast<std::ptrdiff_t>(i));
    discard();
    return e;
  }
  temps.clear();
  discard();  // the old copies
  return locks.Sync();
}

}  // namespace g16::prover
