#pragma once
// A served .zkey is read in place from its memory mapping, for every proof,
// so the file must not change under the service. Replacing it by rename is
// harmless (the mapping keeps the old file); writing it in place changes what
// the proofs read, and truncating it turns a read of a page past the new end
// into SIGBUS, which would end the process. A MappedKeyWatch notices both: the
// file's size and modification time as loaded, compared around every proof,
// and a SIGBUS handler that maps a page of zeros over the lost page of a
// watched mapping (so the proof runs on to its end, and is then dropped) and
// marks the key lost. A fault anywhere else ends the process as before.
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

namespace g16::cli::serve {

class MappedKeyWatch {
 public:
  // Watches the mappings of `path`, as the loaded key maps it; nullptr when
  // the process maps no such file (then nothing is read in place).
  static std::unique_ptr<MappedKeyWatch> Watch(const std::string& path);
  ~MappedKeyWatch();
  MappedKeyWatch(const MappedKeyWatch&) = delete;
  MappedKeyWatch& operator=(const MappedKeyWatch&) = delete;

  // Written or truncated since it was loaded, or a page of it was lost.
  bool Changed() const;
  const std::string& path() const { return path_; }

 private:
  MappedKeyWatch(std::string path, int fd, const struct stat& at, size_t first, size_t last)
      : path_(std::move(path)), fd_(fd), at_(at), first_(first), last_(last) {}

  std::string path_;
  int fd_;
  struct stat at_;
  size_t first_, last_;  // its ranges in the handler's table
};

}  // namespace g16::cli::serve
