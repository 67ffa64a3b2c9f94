#pragma once
// The circuit ecosystem's binary container, shared by .zkey, .wtns and .r1cs:
//
//   magic (4 ASCII bytes) | u32 version | u32 section count N |
//   N x ( u32 id | u64 body size | body )
//
// all little-endian, no padding, no table of contents: the sections are found
// by walking this chain once. Ids may come in any order and may repeat; the
// readers of each format decide which ids they need exactly once.
//
// Files are read through a read-only memory mapping, never copied whole, so a
// key's point sections can be used in place. Every reader also works on a
// plain byte span (tests, fuzzing); the mapping is just one source of bytes.
//
// Errors name the problem only; the caller puts the file name in front.
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commit.hpp"
#include "core/result.hpp"

namespace g16::binfmt {

static_assert(std::endian::native == std::endian::little,
              "the files are little-endian and are read in place");

// ---- Recognising a file by its first bytes ----------------------------------

enum class FileKind { kZkey, kWtns, kR1cs, kJson, kUnknown };

// From content, not from the name: the magic "zkey", "wtns" or "r1cs", else
// JSON when the first byte that is not white space is '{', '[' or 'n' (null).
// 4 bytes decide a binary file; hand over at least the first few hundred for
// JSON with leading white space.
FileKind DetectKind(std::span<const uint8_t> prefix);

// ---- Memory mapping ----------------------------------------------------------

// A whole file mapped read-only (private), unmapped on destruction. Empty
// files map to an empty span.
class MappedFile {
 public:
  static Result<std::shared_ptr<const MappedFile>> Open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Hints for the kernel about a range of bytes(): about to be read (once
  // and in order, when `once`: its pages may then go early), or done with
  // (its pages leave the resident set and are read from the file again if
  // ever touched, so loading a key does not hold both a section and what was
  // made of it).
  void WillRead(std::span<const uint8_t> range, bool once) const;
  void DoneWith(std::span<const uint8_t> range) const;

  // Copies a range of bytes() to dst by reading the file, not the mapping:
  // for data that is converted once, this neither maps its pages into the
  // process nor costs the page-table work of dropping them again. False on a
  // read error (errno set).
  bool CopyOut(std::span<const uint8_t> range, void* dst) const;

 private:
  MappedFile(int fd, const uint8_t* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  const uint8_t* data_;
  size_t size_;
};

// ---- Reading the container ---------------------------------------------------

struct Section {
  uint32_t id;
  uint64_t offset;  // of the body, from the start of the file
  uint64_t size;
};

struct Container {
  std::span<const uint8_t> bytes;  // the whole file
  uint32_t version = 0;
  std::vector<Section> sections;  // in file order

  // How many sections carry this id.
  size_t Count(uint32_t id) const;
  // The body of the one section `id`; "missing section 5 (A points)" or
  // "section 5 (A points) appears 2 times" otherwise.
  Result<std::span<const uint8_t>> Unique(uint32_t id, std::string_view name) const;
};

// Walks the chain. Refuses a short file, a magic other than `magic` ("not a
// zkey file"), a version outside 1..maxVersion, a section header or body that
// runs past the end, and bytes after the last section.
Result<Container> ReadContainer(std::span<const uint8_t> bytes, std::string_view magic,
                                uint32_t maxVersion);

// Little-endian loads from unaligned bytes (callers check the length).
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t LoadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ---- Writing -----------------------------------------------------------------

// Bytes for a new container, either into memory or into a file that appears
// under its name only when complete: the file is written under a temporary
// name in the same folder and renamed over the target by Commit (a new file
// gets mode 0644 less the umask, a replaced one keeps its permission bits).
// Destroying an uncommitted writer removes the temporary file. Writes are
// buffered; the first failure sticks and is returned by Commit. A file
// written is handed back to the disk behind its end, a window at a time
// (written back, then dropped from the page cache): a key larger than memory
// is written at the disk's pace without filling the page cache, which in a
// memory cgroup would be charged to the writer.
class ContainerWriter {
 public:
  // Into memory: Commit() is a no-op, take the bytes with Take().
  ContainerWriter();
  // Into `path` (through the temporary file).
  static Result<std::unique_ptr<ContainerWriter>> ToFile(const std::filesystem::path& path);
  ~ContainerWriter();
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;

  void Begin(std::string_view magic, uint32_t version, uint32_t sections);
  void SectionHeader(uint32_t id, uint64_t size);
  void Write(const void* data, size_t size);
  void WriteU32(uint32_t v) { Write(&v, sizeof v); }
  void WriteU64(uint64_t v) { Write(&v, sizeof v); }
  uint64_t Position() const { return position_; }
  // Bytes already written, read back from the output (a hash over what was
  // written, made once the bytes before it are known, without holding them).
  Status ReadBack(uint64_t offset, void* dst, size_t size);

  Status Commit();
  std::vector<uint8_t> Take() { return std::move(memory_); }

 private:
  void Flush();
  void WriteOut(const uint8_t* p, size_t size);
  void DropBehind();
  std::filesystem::path path_, tmp_;
  int fd_ = -1;
  bool committed_ = false;
  Status error_;
  std::vector<uint8_t> buffer_;  // pending bytes for the file
  std::vector<uint8_t> memory_;  // the whole output when writing to memory
  uint64_t position_ = 0;
  // Behind the file's end: written back and dropped up to dropped_, written
  // back (started) up to started_, then only dirty.
  uint64_t fileBytes_ = 0, started_ = 0, dropped_ = 0;
  std::optional<TempFileMark> mark_;  // a signal that ends the run removes the temporary file
  std::optional<CommitScope> commit_;  // from the temporary file to its rename or removal
};

}  // namespace g16::binfmt
