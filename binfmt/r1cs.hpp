#pragma once
// Constraint systems in the circuit ecosystem's .r1cs container (version 1):
//
//   1 header       u32 n8 (32), prime (r), u32 nWires, u32 nOutputs,
//                  u32 nPubInputs, u32 nPrvInputs, u64 nLabels, u32 nConstraints
//   2 constraints  nConstraints x (A, B, C), each a linear combination:
//                  u32 nTerms, then nTerms x (u32 wire, 32-byte plain value)
//   3 wire labels  nWires x u64 (optional)
//   4, 5           custom gates (not used by Groth16; skipped)
//
// Wire 0 is the constant one, then outputs, public inputs, private inputs,
// internal wires; a zkey's nPublic is nOutputs + nPubInputs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "binfmt/container.hpp"
#include "core/result.hpp"
#include "ff/limbs.hpp"

namespace g16::binfmt {

struct R1csTerm {
  uint32_t wire;
  ff::Limbs value;  // plain, below r
};

struct R1csHeader {
  uint32_t nWires = 0, nOutputs = 0, nPubInputs = 0, nPrvInputs = 0, nConstraints = 0;
  uint64_t nLabels = 0;

  uint32_t NPublic() const { return nOutputs + nPubInputs; }
};

struct R1cs : R1csHeader {
  // Combination k of constraint c (k = 0 A, 1 B, 2 C) is
  // terms[lc[3c + k] .. lc[3c + k + 1]); lc has 3 nConstraints + 1 entries.
  std::vector<uint64_t> lc;
  std::vector<R1csTerm> terms;
  std::vector<uint64_t> wireToLabel;  // empty when the file has no section 3

  std::span<const R1csTerm> Combination(uint32_t constraint, int k) const {
    const size_t i = 3 * size_t{constraint} + static_cast<size_t>(k);
    return std::span<const R1csTerm>(terms).subspan(lc[i], lc[i + 1] - lc[i]);
  }
};

// Refuses n8 other than 32, a prime other than r, counts that do not add up
// (1 + outputs + inputs > nWires), a constraints section that ends early or
// late, a wire not below nWires, a value not below r, and a label section of
// the wrong size.
Result<R1cs> ReadR1cs(std::span<const uint8_t> bytes);
Result<R1cs> LoadR1cs(const std::filesystem::path& path);

// A constraint system read in place: the header decoded and the constraints
// checked by one sequential scan when opened, then walked again in file order
// as often as a caller needs, without decoding the terms into memory: a
// circuit of millions of terms costs a window of pages, not its size twice
// over. Walking a mapped file releases the pages behind it.
class R1csFile {
 public:
  R1csFile() = default;  // no constraints
  // The checks of ReadR1cs, except that section 3 is only sized.
  static Result<R1csFile> Open(const std::filesystem::path& path);
  static Result<R1csFile> FromBytes(std::vector<uint8_t> bytes);

  const R1csHeader& header() const { return header_; }
  uint32_t nWires() const { return header_.nWires; }
  uint32_t nConstraints() const { return header_.nConstraints; }
  uint32_t NPublic() const { return header_.NPublic(); }

  // f(constraint, k, wire, value) for every term, k = 0 A, 1 B, 2 C; value
  // points to the 32 plain little-endian bytes in the file.
  template <class F>
  void ForEachTerm(F&& f) const;

 private:
  static Result<R1csFile> Make(std::span<const uint8_t> bytes, const MappedFile* file = nullptr);
  void Release(std::span<const uint8_t> range) const;
  R1csHeader header_;
  std::shared_ptr<const MappedFile> file_;
  std::shared_ptr<const std::vector<uint8_t>> owned_;
  std::span<const uint8_t> body_;  // section 2
};

template <class F>
void R1csFile::ForEachTerm(F&& f) const {
  // Pages are dropped a window at a time behind the scan.
  constexpr size_t kWindow = size_t{16} << 20;
  size_t at = 0, released = 0;
  for (uint64_t k = 0; k < 3 * uint64_t{header_.nConstraints}; ++k) {
    const uint32_t n = LoadU32(body_.data() + at);
    at += 4;
    const uint32_t c = static_cast<uint32_t>(k / 3);
    const int m = static_cast<int>(k % 3);
    for (uint32_t t = 0; t < n; ++t, at += 36) f(c, m, LoadU32(body_.data() + at), body_.data() + at + 4);
    if (at - released >= kWindow) {
      Release(body_.subspan(released, at - released));
      released = at;
    }
  }
  Release(body_.subspan(released));
}

// The file of a constraint system (sections 1, 2 and, when wireToLabel is
// set, 3): for tests and tools that make circuits.
std::vector<uint8_t> EncodeR1cs(const R1cs& r1cs);

// The first constraint that the plain witness w (nWires entries) does not
// satisfy, or -1 when all hold: (A.w) (B.w) = C.w mod r.
int64_t FirstUnsatisfied(const R1cs& r1cs, std::span<const ff::Limbs> w);
// The same in one walk of the file.
int64_t FirstUnsatisfied(const R1csFile& r1cs, std::span<const ff::Limbs> w);

}  // namespace g16::binfmt
