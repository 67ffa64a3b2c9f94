/*
 * Decodes and encodes witnesses, lists of 32-byte scalars in a sectioned container. The readers
 * share ReadHeader, which checks the container and the field and yields the count. WtnsCount stops
 * there, while ReadWtns goes on to match the values section against that count, copy it and check
 * the entries. The Load functions run the same code on a mapped file, and both writers go through
 * Emit, so memory and file get the same layout.
 */
#include "binfmt/wtns.hpp"

#include <cstring>
#include <new>

#include "binfmt/container.hpp"
#include "binfmt/points.hpp"
#include "ff/element.hpp"

namespace g16::binfmt {
namespace {

constexpr uint32_t kSecHeader = 1, kSecValues = 2;
constexpr uint64_t kHeaderSize = 4 + 32 + 4;

// Keeps the parsed container beside the count, so that Read can look up the values without parsing
// again.
struct Header {
  Container container;
  uint32_t count;
};

// The container and its header section, checked; nothing of the values read.
Result<Header> ReadHeader(std::span<const uint8_t> bytes) {
  Result<Container> c = ReadContainer(bytes, "wtns", kWtnsVersion);
  if (!c.ok()) return c.error();
  Result<std::span<const uint8_t>> h = c->Unique(kSecHeader, "header");
  if (!h.ok()) return h.error();
  // The width comes before the section size, so a file for a wider field gets the error about its
  // field. The size test comes first to guard the load.
  if (h->size() < 4 || LoadU32(h->data()) != 32) {
    return Error{"field is not BN254's scalar field: n8 is " +
                 (h->size() < 4 ? std::string("missing") : std::to_string(LoadU32(h->data()))) + ", expected 32"};
  }
  if (h->size() != kHeaderSize) {
    return Error{"section 1 (header): size " + std::to_string(h->size()) + ", expected " + std::to_string(kHeaderSize)};
  }
  if (std::memcmp(h->data() + 4, ff::Element::kModulus.data(), 32) != 0) {
    return Error{"prime is not the order r of BN254's groups"};
  }
  const uint32_t count = LoadU32(h->data() + 36);
  if (count == 0) return Error{"the witness has no entries"};
  return Header{std::move(*c), count};
}

Result<std::vector<ff::Limbs>> Read(std::span<const uint8_t> bytes) {
  Result<Header> header = ReadHeader(bytes);
  if (!header.ok()) return header.error();
  const Container* c = &header->container;
  const uint32_t count = header->count;
  Result<std::span<const uint8_t>> v = c->Unique(kSecValues, "values");
  if (!v.ok()) return v.error();
  // The product is taken in 64 bits because a large count times 32 overflows 32 bits. Checking it
  // before the allocation below ties that allocation to bytes really present.
  if (v->size() != uint64_t{count} * 32) {
    return Error{"section 2 (values): size " + std::to_string(v->size()) + ", expected " +
                 std::to_string(uint64_t{count} * 32) + " for " + std::to_string(count) + " entries"};
  }
  std::vector<ff::Limbs> out(count);
  std::memcpy(out.data(), v->data(), v->size());
  const int64_t bad = detail::FirstFailing(out.size(), 0, [&](size_t i) {
    return ff::Compare(out[i], ff::Element::kModulus) >= 0;
  });
  if (bad >= 0) return Error{"witness entry " + std::to_string(bad) + " is not below r"};
  // Entry 0 exists because ReadHeader refuses a count of 0.
  if (out[0] != ff::Limbs{1, 0, 0, 0}) return Error{"witness entry 0 is not 1"};
  return out;
}

}  // namespace

Result<std::vector<ff::Limbs>> ReadWtns(std::span<const uint8_t> bytes) {
  try {
    return Read(bytes);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Result<uint32_t> WtnsCount(std::span<const uint8_t> bytes) {
  Result<Header> header = ReadHeader(bytes);
  if (!header.ok()) return header.error();
  return header->count;
}

Result<uint32_t> LoadWtnsCount(const std::filesystem::path& path) {
  Result<std::shared_ptr<const MappedFile>> file = MappedFile::Open(path);
  if (!file.ok()) return file.error();
  return WtnsCount((*file)->bytes());
}

Result<std::vector<ff::Limbs>> LoadWtns(const std::filesystem::path& path) {
  Result<std::shared_ptr<const MappedFile>> file = MappedFile::Open(path);
  if (!file.ok()) return file.error();
  // ReadWtns copies the values out, so the result does not depend on the mapping, which `file`
  // holds only until the return.
  return ReadWtns((*file)->bytes());
}

namespace {
// The sizes announced in the section headers must equal what is written after them: 4 + 32 + 4 =
// 40 bytes, then 32 for each value.
void Emit(std::span<const ff::Limbs> values, ContainerWriter& out) {
  out.Begin("wtns", kWtnsVersion, 2);
  out.SectionHeader(kSecHeader, kHeaderSize);
  out.WriteU32(32);
  out.Write(ff::Element::kModulus.data(), 32);
  out.WriteU32(static_cast<uint32_t>(values.size()));
  out.SectionHeader(kSecValues, values.size_bytes());
  out.Write(values.data(), values.size_bytes());
}
}  // namespace

std::vector<uint8_t> EncodeWtns(std::span<const ff::Limbs> values) {
  ContainerWriter out;
  Emit(values, out);
  return out.Take();
}

Status WriteWtns(std::span<const ff::Limbs> values, const std::filesystem::path& path) {
  // Emit narrows the count to 32 bits, so a longer list must be refused first, before a file is
  // opened.
  if (values.size() > UINT32_MAX) return Error{"more witness entries than a .wtns can count"};
  Result<std::unique_ptr<ContainerWriter>> out = ContainerWriter::ToFile(path);
  if (!out.ok()) return out.error();
  Emit(values, **out);
  return (*out)->Commit();
}

}  // namespace g16::binfmt
