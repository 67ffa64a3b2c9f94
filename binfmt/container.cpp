#include "binfmt/container.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace g16::binfmt {

// The magic is tried first and needs 4 bytes; a shorter prefix, or one with no known magic, falls
// through to the JSON test. There the first byte that is not white space decides, so an empty or
// all-blank prefix is kUnknown.
FileKind DetectKind(std::span<const uint8_t> prefix) {
  if (prefix.size() >= 4) {
    const std::string_view magic(reinterpret_cast<const char*>(prefix.data()), 4);
    if (magic == "zkey") return FileKind::kZkey;
    if (magic == "wtns") return FileKind::kWtns;
    if (magic == "r1cs") return FileKind::kR1cs;
  }
  for (uint8_t c : prefix) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[' || c == 'n' ? FileKind::kJson : FileKind::kUnknown;
  }
  return FileKind::kUnknown;
}

// ---- MappedFile ----------------------------------------------------------------

namespace {

// Reads errno, so it must run straight after the failed call, before a close or anything else that
// may change errno.
std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The whole pages inside [p, p + n): advice must not reach bytes outside the range.
std::pair<uintptr_t, size_t> InnerPages(const uint8_t* p, size_t n) {
  // Rounds the start up and the end down, which relies on the page size being a power of two. With
  // 4096-byte pages, the range 5000 to 5100 gives begin 8192 and end 4096, hence length 0; 5000 to
  // 13000 gives the single page 8192 to 12288.
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  return {begin, end > begin ? end - begin : 0};
}

// The enclosing pages of [p, p + n): reading ahead a little too much is harmless.
std::pair<uintptr_t, size_t> OuterPages(const uint8_t* p, size_t n) {
  // Rounds the other way: with 4096-byte pages, 5000 to 5100 becomes 4096 to 8192. madvise demands
  // a page-aligned start.
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
  return {begin, end - begin};
}

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{SystemError("open")};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which could overwrite errno.
    Error e{SystemError("stat")};
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a regular file"};
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const uint8_t* data = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null pointer and size 0, and the
  // destructor skips munmap for it.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      Error e{SystemError("mmap")};
      ::close(fd);
      return e;
    }
    data = static_cast<const uint8_t*>(p);
  }
  // The descriptor stays open with the object, since CopyOut reads through it.
  return std::shared_ptr<const MappedFile>(new MappedFile(fd, data, size));
}

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<uint8_t*>(data_), size_);
  ::close(fd_);
}

bool MappedFile::CopyOut(std::span<const uint8_t> range, void* dst) const {
  auto* out = static_cast<uint8_t*>(dst);
  // The file offset comes from the pointer difference, so range must lie inside bytes().
  uint64_t at = static_cast<uint64_t>(range.data() - data_);
  size_t left = range.size();
  while (left > 0) {
    // pread may return fewer bytes than asked for, hence the loop. It leaves the descriptor's file
    // position alone, so calls do not disturb one another.
    const ssize_t n = ::pread(fd_, out, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under the mapping
      return false;
    }
    out += n;
    at += static_cast<uint64_t>(n);
    left -= static_cast<size_t>(n);
  }
  return true;
}

void MappedFile::WillRead(std::span<const uint8_t> range, bool once) const {
  if (range.empty()) return;
  // Both calls are hints, so their results are ignored: a refusal costs speed, not correctness.
  auto [begin, n] = OuterPages(range.data(), range.size());
  ::madvise(reinterpret_cast<void*>(begin), n, MADV_WILLNEED);
  if (once) ::madvise(reinterpret_cast<void*>(begin), n, MADV_SEQUENTIAL);
}

void MappedFile::DoneWith(std::span<const uint8_t> range) const {
  // Only whole pages inside the range: a shared edge page may hold a section
  // still in use (it would be read again, but pointlessly).
  auto [begin, n] = InnerPages(range.data(), range.size());
  // A private read-only mapping never has modified pages, so dropping one only
  // means reading it from the file again.
  if (n > 0) ::madvise(reinterpret_cast<void*>(begin), n, MADV_DONTNEED);
}

// ---- Reading -------------------------------------------------------------------

size_t Container::Count(uint32_t id) const {
  size_t n = 0;
  for (const Section& s : sections) n += s.id == id;
  return n;
}

Result<std::span<const uint8_t>> Container::Unique(uint32_t id, std::string_view name) const {
  const std::string label = "section " + std::to_string(id) + " (" + std::string(name) + ")";
  const Section* found = nullptr;
  size_t n = 0;
  for (const Section& s : sections) {
    if (s.id != id) continue;
    // Keeps the first match but goes on counting, so that the error can say how often the id
    // appears.
    if (++n == 1) found = &s;
  }
  if (n == 0) return Error{"missing " + label};
  if (n > 1) return Error{label + " appears " + std::to_string(n) + " times"};
  // Offset and size were checked against bytes when ReadContainer built the section.
  return bytes.subspan(found->offset, found->size);
}

Result<Container> ReadContainer(std::span<const uint8_t> bytes, std::string_view magic,
                                uint32_t maxVersion) {
  const std::string kind(magic);
  if (bytes.size() < 4 || std::memcmp(bytes.data(), magic.data(), 4) != 0) {
    return Error{"not a " + kind + " file (wrong magic)"};
  }
  if (bytes.size() < 12) return Error{"file ends inside the " + kind + " header"};
  Container c;
  c.bytes = bytes;
  c.version = LoadU32(bytes.data() + 4);
  if (c.version < 1 || c.version > maxVersion) {
    return Error{"unsupported " + kind + " version " + std::to_string(c.version) + " (this reader knows 1 to " +
                 std::to_string(maxVersion) + ")"};
  }
  const uint32_t count = LoadU32(bytes.data() + 8);
  // Each section takes at least its 12-byte header: a count beyond that is a
  // lie, found here before any allocation trusts it.
  if (count > (bytes.size() - 12) / 12) {
    return Error{"section count " + std::to_string(count) + " does not fit in a file of " +
                 std::to_string(bytes.size()) + " bytes"};
  }
  c.sections.reserve(count);
  // The loop keeps at <= bytes.size(), so the subtractions below cannot wrap around.
  uint64_t at = 12;
  for (uint32_t k = 0; k < count; ++k) {
    if (bytes.size() - at < 12) {
      return Error{"file ends inside the header of section " + std::to_string(k + 1) + " of " +
                   std::to_string(count)};
    }
    // The header is 12 bytes: the id at +0, the size at +4, and the body from +12.
    Section s{LoadU32(bytes.data() + at), at + 12, LoadU64(bytes.data() + at + 4)};
    // Compared by subtraction because offset + size could overflow with a huge 64-bit size read
    // from the file.
    if (s.size > bytes.size() - s.offset) {
      return Error{"section " + std::to_string(s.id) + " runs past the end of the file (" +
                   std::to_string(s.size) + " bytes at offset " + std::to_string(s.offset) + ", file has " +
                   std::to_string(bytes.size()) + ")"};
    }
    c.sections.push_back(s);
    at = s.offset + s.size;
  }
  if (at != bytes.size()) {
    return Error{std::to_string(bytes.size() - at) + " bytes after the last section"};
  }
  return c;
}

// ---- Writing -------------------------------------------------------------------

namespace {
constexpr size_t kWriteBuffer = size_t{1} << 20;
}

ContainerWriter::ContainerWriter() = default;

Result<std::unique_ptr<ContainerWriter>> ContainerWriter::ToFile(const std::filesystem::path& path) {
  auto w = std::unique_ptr<ContainerWriter>(new ContainerWriter());
  w->path_ = path;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  uint8_t salt[8];
  if (::getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
    return Error{SystemError("getrandom")};
  }
  std::string name(1, '.');
  name += path.filename().string();
  name += ".tmp";
  for (uint8_t b : salt) name += "0123456789abcdef"[b & 15];
  const std::string tmp = (dir / name).string();
  w->commit_.emplace();
  w->tmp_ = tmp;
  w->mark_.emplace(tmp.c_str());
  w->fd_ = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (w->fd_ < 0) return Error{SystemError("open")};
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(w->fd_, old.st_mode & 07777) != 0) {
    return Error{SystemError("chmod")};  // the destructor removes the temporary file
  }
  w->buffer_.reserve(kWriteBuffer);
  return w;
}

ContainerWriter::~ContainerWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty() && !committed_) ::unlink(tmp_.c_str());
}

// The section count goes out before the sections, so the caller must know it beforehand and then
// write exactly that many.
void ContainerWriter::Begin(std::string_view magic, uint32_t version, uint32_t sections) {
  Write(magic.data(), 4);
  WriteU32(version);
  WriteU32(sections);
}

// Exactly size body bytes must follow, because ReadContainer finds the next header from this
// number.
void ContainerWriter::SectionHeader(uint32_t id, uint64_t size) {
  WriteU32(id);
  WriteU64(size);
}

void ContainerWriter::Write(const void* data, size_t size) {
  position_ += size;
  const auto* p = static_cast<const uint8_t*>(data);
  if (fd_ < 0) {
    // An empty tmp_ marks a writer to memory; a negative fd_ alone does not, since Commit also
    // sets it to -1.
    if (tmp_.empty()) memory_.insert(memory_.end(), p, p + size);
    return;
  }
  // Pending bytes go out first to keep the file in order. With 700 KiB pending, a 400 KiB block
  // flushes the 700 and is then buffered itself. A block of kWriteBuffer or more finds the buffer
  // empty by the time it is written directly.
  if (buffer_.size() + size > kWriteBuffer) Flush();
  if (size >= kWriteBuffer) {
    WriteOut(p, size);  // large blocks (point sections) go straight to the file
    return;
  }
  buffer_.insert(buffer_.end(), p, p + size);
}

void ContainerWriter::Flush() {
  WriteOut(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void ContainerWriter::WriteOut(const uint8_t* p, size_t size) {
  while (size > 0 && !error_) {
    const ssize_t n = ::write(fd_, p, std::min<size_t>(size, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Error{SystemError("write")};
      return;
    }
    p += n;
    size -= static_cast<size_t>(n);
    fileBytes_ += static_cast<uint64_t>(n);
  }
  DropBehind();
}

// Starts the writeback of each full window as soon as it is written and waits
// for the one before it, then drops that from the page cache: at most two
// windows of the output are in memory, the older already on its way out.
// Advice only: a file system that refuses it changes nothing but the memory.
void ContainerWriter::DropBehind() {
  constexpr uint64_t kWindow = uint64_t{64} << 20;
  if (error_ || fileBytes_ - started_ < kWindow) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(fileBytes_ - started_),
                          SYNC_FILE_RANGE_WRITE);
  if (started_ > dropped_) {
    const auto from = static_cast<off_t>(dropped_), len = static_cast<off_t>(started_ - dropped_);
    (void)::sync_file_range(fd_, from, len,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::posix_fadvise(fd_, from, len, POSIX_FADV_DONTNEED);
    dropped_ = started_;
  }
  started_ = fileBytes_;
}

Status ContainerWriter::ReadBack(uint64_t offset, void* dst, size_t size) {
  if (offset > position_ || size > position_ - offset) return Error{"read back past what was written"};
  if (fd_ < 0) {
    if (!tmp_.empty()) return error_ ? error_ : Error{"read back after commit"};
    std::memcpy(dst, memory_.data() + offset, size);
    return std::nullopt;
  }
  Flush();
  if (error_) return error_;
  auto* out = static_cast<uint8_t*>(dst);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{SystemError("read")};
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

Status ContainerWriter::Commit() {
  if (tmp_.empty()) return std::nullopt;
  if (fd_ >= 0) {
    Flush();
    // The data reaches the disk before the name does: a crash after the
    // rename must not leave a complete-looking file of zeros or holes.
    if (!error_ && ::fsync(fd_) != 0 && errno != EINVAL) error_ = Error{SystemError("fsync")};
    if (::close(fd_) != 0 && !error_) error_ = Error{SystemError("close")};
    fd_ = -1;
  }
  if (error_) return error_;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Error{SystemError("rename")};
  committed_ = true;
  mark_.reset();
  // The new entry itself: until the folder is synced, a crash can lose the
  // rename although the call returned. Advice-level: the file is in place.
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace g16::binfmt
