/*
 * Turns the bytes of an r1cs container into a checked constraint system, writes one back, and
 * finds the first constraint a witness breaks. Scan holds the checks and both readers go through
 * it: Read passes callbacks that collect the terms, while Make passes empty ones and keeps the
 * header and a span over the constraints section. Later walks of that span do no bounds checks of
 * their own, so they depend on Scan having accepted it. The span does not own its bytes, so an
 * R1csFile must also hold the mapping or the vector behind it.
 */
#include "binfmt/r1cs.hpp"

#include <cstring>
#include <new>

#include "binfmt/container.hpp"
#include "binfmt/points.hpp"
#include "ff/element.hpp"

namespace g16::binfmt {
namespace {

constexpr uint32_t kR1csVersion = 1;
constexpr uint32_t kSecHeader = 1, kSecConstraints = 2, kSecLabels = 3;
// n8, the prime, four u32 counts, the u64 nLabels and the u32 nConstraints: 64 bytes, with
// nConstraints at offset 60.
constexpr uint64_t kHeaderSize = 4 + 32 + 4 * 4 + 8 + 4;
constexpr uint64_t kTermSize = 4 + 32;
constexpr size_t kScanWindow = size_t{16} << 20;

// The header, and the constraints section checked in one pass: each term
// goes to take(wire, value) once it holds, and end() closes each combination.
// A mapped file's pages leave behind the scan, a window at a time.
template <class Take, class End>
Result<R1csHeader> Scan(const Container& c, std::span<const uint8_t>& body, Take take, End end,
                        const MappedFile* file = nullptr) {
  Result<std::span<const uint8_t>> hs = c.Unique(kSecHeader, "header");
  if (!hs.ok()) return hs.error();
  const std::span<const uint8_t> h = *hs;
  // Tested before the size: a header for a wider prime would also have another length, and this
  // message names the cause.
  if (h.size() < 4 || LoadU32(h.data()) != 32) {
    return Error{"field is not BN254's scalar field: n8 is " +
                 (h.size() < 4 ? std::string("missing") : std::to_string(LoadU32(h.data()))) + ", expected 32"};
  }
  // With the exact size known, the fixed offsets up to 60 + 4 below stay inside the section.
  if (h.size() != kHeaderSize) {
    return Error{"section 1 (header): size " + std::to_string(h.size()) + ", expected " + std::to_string(kHeaderSize)};
  }
  if (std::memcmp(h.data() + 4, ff::Element::kModulus.data(), 32) != 0) {
    return Error{"prime is not the order r of BN254's groups"};
  }
  R1csHeader out;
  out.nWires = LoadU32(h.data() + 36);
  out.nOutputs = LoadU32(h.data() + 40);
  out.nPubInputs = LoadU32(h.data() + 44);
  out.nPrvInputs = LoadU32(h.data() + 48);
  out.nLabels = LoadU64(h.data() + 52);
  out.nConstraints = LoadU32(h.data() + 60);
  // Starting from a 64-bit 1 makes the whole sum 64-bit, so three large u32 counts cannot wrap
  // round and pass.
  if (uint64_t{1} + out.nOutputs + out.nPubInputs + out.nPrvInputs > out.nWires) {
    return Error{"the header's " + std::to_string(out.nWires) + " wires cannot hold the constant, " +
                 std::to_string(out.nOutputs) + " outputs and " + std::to_string(out.nPubInputs + uint64_t{out.nPrvInputs}) +
                 " inputs"};
  }

  Result<std::span<const uint8_t>> cs = c.Unique(kSecConstraints, "constraints");
  if (!cs.ok()) return cs.error();
  body = *cs;
  // Every combination takes at least its 4-byte count.
  if (uint64_t{out.nConstraints} * 12 > body.size()) {
    return Error{"section 2 (constraints): " + std::to_string(body.size()) + " bytes cannot hold " +
                 std::to_string(out.nConstraints) + " constraints"};
  }
  size_t at = 0, released = 0;
  // k numbers combinations, not constraints: k = 1753 is constraint 584, B. It is 64-bit because
  // three times a u32 count can exceed 32 bits.
  for (uint64_t k = 0; k < 3 * uint64_t{out.nConstraints}; ++k) {
    // Tested between combinations, so the bytes given back lie wholly behind the read position.
    if (file && at - released >= kScanWindow) {
      file->DoneWith(body.subspan(released, at - released));
      released = at;
    }
    const auto where = [k] { return "constraint " + std::to_string(k / 3) + " (" + "ABC"[k % 3] + ")"; };
    if (body.size() - at < 4) return Error{"section 2 (constraints) ends inside " + where()};
    const uint32_t n = LoadU32(body.data() + at);
    at += 4;
    // The 64-bit product cannot overflow, and once it fits, the term loop needs no further length
    // checks.
    if (uint64_t{n} * kTermSize > body.size() - at) return Error{"section 2 (constraints) ends inside " + where()};
    for (uint32_t t = 0; t < n; ++t, at += kTermSize) {
      const uint32_t wire = LoadU32(body.data() + at);
      ff::Limbs value;
      std::memcpy(value.data(), body.data() + at + 4, 32);
      if (wire >= out.nWires) {
        return Error{where() + ": wire " + std::to_string(wire) + " is not below nWires " + std::to_string(out.nWires)};
      }
      if (ff::Compare(value, ff::Element::kModulus) >= 0) return Error{where() + ": a value is not below r"};
      // A later term may still fail, so the caller must drop what it has collected when Scan
      // returns an error.
      take(wire, value);
    }
    end();
  }
  if (at != body.size()) {
    return Error{"section 2 (constraints): " + std::to_string(body.size() - at) + " bytes after the last constraint"};
  }

  if (c.Count(kSecLabels) > 0) {
    Result<std::span<const uint8_t>> ls = c.Unique(kSecLabels, "wire labels");
    if (!ls.ok()) return ls.error();
    if (ls->size() != uint64_t{out.nWires} * 8) {
      return Error{"section 3 (wire labels): size " + std::to_string(ls->size()) + ", expected " +
                   std::to_string(uint64_t{out.nWires} * 8)};
    }
  }
  return out;
}

// lc starts at 0 and gains the running term count after each combination: sizes 2, 0, 1 give 0, 2,
// 2, 3. Neighbouring entries therefore delimit one combination, and an empty one repeats its
// offset.
Result<R1cs> Read(std::span<const uint8_t> bytes) {
  Result<Container> c = ReadContainer(bytes, "r1cs", kR1csVersion);
  if (!c.ok()) return c.error();
  R1cs out;
  out.lc.push_back(0);
  std::span<const uint8_t> body;
  Result<R1csHeader> h = Scan(
      *c, body, [&](uint32_t wire, const ff::Limbs& value) { out.terms.push_back({wire, value}); },
      [&] { out.lc.push_back(out.terms.size()); });
  if (!h.ok()) return h.error();
  // Assigns the header base alone; the terms and offsets gathered during the scan stay.
  static_cast<R1csHeader&>(out) = *h;
  if (c->Count(kSecLabels) > 0) {
    // Scan has already found this section unique and 8 nWires bytes long, so the dereference and
    // the copy below hold.
    const std::span<const uint8_t> ls = *c->Unique(kSecLabels, "wire labels");
    out.wireToLabel.resize(out.nWires);
    std::memcpy(out.wireToLabel.data(), ls.data(), ls.size());
  }
  return out;
}

// Sums value times witness entry in the field; an empty combination gives zero. w must reach every
// wire named in lc.
ff::Element Combine(std::span<const R1csTerm> lc, std::span<const ff::Limbs> w) {
  ff::Element acc;
  for (const R1csTerm& t : lc) acc += ff::Element::FromRegular(t.value) * ff::Element::FromRegular(w[t.wire]);
  return acc;
}

}  // namespace

Result<R1cs> ReadR1cs(std::span<const uint8_t> bytes) {
  try {
    return Read(bytes);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Result<R1cs> LoadR1cs(const std::filesystem::path& path) {
  Result<std::shared_ptr<const MappedFile>> file = MappedFile::Open(path);
  if (!file.ok()) return file.error();
  return ReadR1cs((*file)->bytes());
}

// On return body_ points into the caller's bytes, so the caller has to attach whatever keeps them
// alive.
Result<R1csFile> R1csFile::Make(std::span<const uint8_t> bytes, const MappedFile* file) {
  Result<Container> c = ReadContainer(bytes, "r1cs", kR1csVersion);
  if (!c.ok()) return c.error();
  R1csFile out;
  Result<R1csHeader> h = Scan(*c, out.body_, [](uint32_t, const ff::Limbs&) {}, [] {}, file);
  if (!h.ok()) return h.error();
  out.header_ = *h;
  return out;
}

Result<R1csFile> R1csFile::Open(const std::filesystem::path& path) {
  Result<std::shared_ptr<const MappedFile>> file = MappedFile::Open(path);
  if (!file.ok()) return file.error();
  (*file)->WillRead((*file)->bytes(), true);
  Result<R1csFile> out = Make((*file)->bytes(), file->get());
  if (!out.ok()) return out.error();
  // Set before Release, which does nothing without a file; it also keeps the mapping alive for
  // body_.
  out->file_ = *file;
  out->Release(out->body_);
  return out;
}

Result<R1csFile> R1csFile::FromBytes(std::vector<uint8_t> bytes) {
  // Moved to its final place before Make takes a span of it; copies of the R1csFile then share
  // this one buffer.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  Result<R1csFile> out = Make(*owned);
  if (!out.ok()) return out.error();
  out->owned_ = std::move(owned);
  return out;
}

void R1csFile::Release(std::span<const uint8_t> range) const {
  if (file_) file_->DoneWith(range);
}

// Expects lc to have 3 nConstraints + 1 entries and to end at terms.size(), since the section size
// is written ahead of the terms.
std::vector<uint8_t> EncodeR1cs(const R1cs& r) {
  ContainerWriter w;
  w.Begin("r1cs", kR1csVersion, r.wireToLabel.empty() ? 2 : 3);
  w.SectionHeader(kSecHeader, kHeaderSize);
  w.WriteU32(32);
  w.Write(ff::Element::kModulus.data(), 32);
  for (uint32_t v : {r.nWires, r.nOutputs, r.nPubInputs, r.nPrvInputs}) w.WriteU32(v);
  w.WriteU64(r.nLabels);
  w.WriteU32(r.nConstraints);
  w.SectionHeader(kSecConstraints, 12 * uint64_t{r.nConstraints} + kTermSize * r.terms.size());
  for (uint64_t k = 0; k < 3 * uint64_t{r.nConstraints}; ++k) {
    w.WriteU32(static_cast<uint32_t>(r.lc[k + 1] - r.lc[k]));
    for (uint64_t t = r.lc[k]; t < r.lc[k + 1]; ++t) {
      w.WriteU32(r.terms[t].wire);
      w.Write(r.terms[t].value.data(), 32);
    }
  }
  if (!r.wireToLabel.empty()) {
    w.SectionHeader(kSecLabels, 8 * r.wireToLabel.size());
    w.Write(r.wireToLabel.data(), 8 * r.wireToLabel.size());
  }
  return w.Take();
}

int64_t FirstUnsatisfied(const R1cs& r1cs, std::span<const ff::Limbs> w) {
  // A short witness is reported as constraint 0, before any wire is looked up in it.
  if (w.size() < r1cs.nWires) return 0;
  return detail::FirstFailing(r1cs.nConstraints, 0, [&](size_t c) {
    const uint32_t k = static_cast<uint32_t>(c);
    return !(Combine(r1cs.Combination(k, 0), w) * Combine(r1cs.Combination(k, 1), w) ==
             Combine(r1cs.Combination(k, 2), w));
  });
}

}  // namespace g16::binfmt

namespace g16::binfmt {

int64_t FirstUnsatisfied(const R1csFile& r1cs, std::span<const ff::Limbs> w) {
  if (w.size() < r1cs.nWires()) return 0;
  int64_t first = -1;
  uint32_t current = 0;
  ff::Element acc[3];
  // Judges the constraint just finished and clears the three sums for the next; only the first
  // failure is recorded.
  const auto close = [&] {
    if (first < 0 && !(acc[0] * acc[1] == acc[2])) first = current;
    acc[0] = acc[1] = acc[2] = ff::Element();
  };
  r1cs.ForEachTerm([&](uint32_t c, int k, uint32_t wire, const uint8_t* value) {
    if (c != current) {
      // Constraints with no terms between hold: 0 * 0 = 0.
      close();
      current = c;
    }
    // The walk has no early exit, so the terms after a failure are passed over without field
    // arithmetic.
    if (first >= 0) return;
    ff::Limbs v;
    std::memcpy(v.data(), value, 32);
    acc[k] += ff::Element::FromRegular(v) * ff::Element::FromRegular(w[wire]);
  });
  // No later term arrives to close the last constraint that has terms.
  if (r1cs.nConstraints() > 0) close();
  return first;
}

}  // namespace g16::binfmt
