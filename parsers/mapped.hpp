#pragma once
// A key file as read-only text for the JSON reader, without a copy.
//
// The file is mapped and followed by at least one zero byte (the reader's
// vectorised string scan wants a terminated buffer and reads aligned blocks,
// which then stay inside the mapping). Pages the reader has passed can be
// handed back, so reading a key never holds the whole file in memory.
// Anything that cannot be mapped (a pipe, a device) is read into memory.
#include <cstddef>
#include <string>

#include "core/result.hpp"

namespace g16::parsers::detail {

class MappedText {
 public:
  static Result<MappedText> Open(const std::string& path);
  MappedText(MappedText&& o) noexcept;
  MappedText& operator=(MappedText&&) = delete;
  MappedText(const MappedText&) = delete;
  ~MappedText();

  // size() bytes, then a zero byte.
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // False when the content was read into memory instead.
  bool mapped() const { return mapped_ != 0; }
  // Drops the pages wholly before byte `upTo` from memory; the reader must
  // never look at them again.
  void Release(size_t upTo);
  // Maps in the pages of [from, from + n) ahead of the reader (a hint:
  // nothing happens where the system cannot).
  void Populate(size_t from, size_t n) const noexcept;
  // The file was cut short after it was mapped: the lost part read as zero
  // bytes (and the read that met them must fail).
  bool Shrunk() const;

 private:
  MappedText() = default;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;    // length of the mapping, 0 when read into `copy_`
  size_t released_ = 0;  // bytes already dropped
  static constexpr size_t kNoGuard = ~size_t{0};
  size_t guard_ = kNoGuard;  // slot of the SIGBUS guard
  std::string copy_;
};

}  // namespace g16::parsers::detail
