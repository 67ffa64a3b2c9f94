#pragma once
// Phase 2 of a Groth16 ceremony for circom circuits: the key a circuit's
// constraints and a prepared powers-of-tau file determine before anyone
// contributes (the JS tool's `groth16 setup` / `zkey new`, byte for byte), and
// its stream, which zkey new writes and zkey verify compares against a key.
//
// With L_c(tau) the Lagrange polynomials of the 2^k-point domain (ptau
// sections 12..15, block k: L_c(tau) G1, L_c(tau) G2, alpha L_c(tau) G1,
// beta L_c(tau) G1), for each wire s over its terms (c, v):
//   A[s]  = sum_A v L_c(tau) G1      (+ L_{nC+s}(tau) G1 for s <= nPublic)
//   B1[s] = sum_B v L_c(tau) G1,  B2[s] = sum_B v L_c(tau) G2
//   K[s]  = sum_A v beta L_c + sum_B v alpha L_c + sum_C v L_c   (G1;
//           + beta L_{nC+s} for s <= nPublic); IC = K[0..nPublic], C = the rest
//   H[i]  = L^{2n}_{2i+1}(tau) G1, copied from block k+1 of section 12
// gamma = delta = 1. Sections go out in the order 1, 2, 4, 3, 9, 8, 5, 6, 7,
// 10, which is also the order the circuit hash takes its points in, so the
// key streams: one chunk of one section is all that is held.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "binfmt/container.hpp"
#include "binfmt/r1cs.hpp"
#include "ceremony/hash.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/ptau_ops.hpp"
#include "core/result.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::ceremony {

// Points per chunk of a streamed section: 4 MB of G1, enough to keep every
// core busy, little enough to hold beside everything else.
inline constexpr size_t kZkeyChunk = size_t{1} << 16;
// The circuit's terms gathered per walk of its file (40 bytes each): few
// walks, and a bounded working set whatever the circuit's size.
inline constexpr uint64_t kZkeyGatherTerms = uint64_t{1} << 21;

// A point of an unaligned point section, by index (callers check the range).
template <class P>
P PointAt(std::span<const uint8_t> section, size_t i) {
  P p;
  std::memcpy(static_cast<void*>(&p), section.data() + i * sizeof(P), sizeof(P));
  return p;
}

// Points into a hash in their U form, many per update.
void HashPoints(Blake2b& h, std::span<const curve::G1Affine> points);
void HashPoints(Blake2b& h, std::span<const curve::G2Affine> points);

// Where the stream of an initial key goes: section headers in order, then the
// bytes of each body (in chunks), then the end.
class ZkeySink {
 public:
  virtual ~ZkeySink() = default;
  virtual void Section(uint32_t id, uint64_t size) = 0;
  virtual void Bytes(std::span<const uint8_t> data) = 0;
  // Points of the section being streamed, first index `at` (C: from 0 for
  // wire nPublic + 1); by default their bytes.
  virtual void G1Points(std::span<const curve::G1Affine> points, size_t at);
  virtual void G2Points(std::span<const curve::G2Affine> points, size_t at);
};

// What phase 2 derives from a circuit and a ptau.
class InitialZkey {
 public:
  // Refuses a ptau without the Lagrange sections, a circuit whose domain the
  // ptau cannot hold, and a ptau point the setup reads that is off its curve.
  // Both must outlive the result. gatherTerms bounds the terms held at once
  // (tests make it small to cut the wires into many batches).
  static Result<InitialZkey> Make(const binfmt::R1csFile& r1cs, const Ptau& ptau, int threads = 0,
                                  uint64_t gatherTerms = kZkeyGatherTerms);

  uint32_t nVars() const { return nVars_; }
  uint32_t nPublic() const { return nPublic_; }
  uint32_t domainSize() const { return uint32_t{1} << log2n_; }
  unsigned log2n() const { return log2n_; }


  // Section 2's body: sizes, alpha1 beta1 beta2 from the ptau, gamma2 = G2,
  // delta1 = G1, delta2 = G2.
  std::array<uint8_t, 660> Groth16Header() const;

  // The whole key, section by section into sink; returns the circuit hash
  // (section 10 carries it, with no contributions).
  Digest Stream(ZkeySink& sink, const StageFn& progress, int threads) const;

  // sum_{i < n-1} x^i (tau^(i+n) - tau^i) G1, from the monomial powers:
  // what the H points must match, the powers of x made chunk by chunk.
  curve::G1Jacobian VanishingCombination(const ff::Element& x, int threads) const;

 private:
  explicit InitialZkey(const binfmt::R1csFile& r1cs) : r1cs_(&r1cs) {}
  enum class Kind { kA, kB1, kB2, kK };
  struct Entry {
    uint32_t constraint;
    ff::Limbs value;
  };
  // The terms of wires [lo, hi) by matrix and wire, gathered by one walk of
  // the circuit: start[m][s - lo] .. start[m][s - lo + 1] in entries[m].
  struct Gathered {
    size_t lo = 0, hi = 0;
    std::vector<uint64_t> start[3];
    std::vector<Entry> entries[3];
  };
  Gathered Gather(Kind kind, size_t lo, size_t hi) const;
  template <class P>
  void Wires(const Gathered& g, Kind kind, size_t lo, size_t hi, std::span<P> out, int threads) const;
  template <class P, class F>
  void ForTerms(const Gathered& g, Kind kind, size_t s, F&& f) const;
  size_t WireTermCount(Kind kind, size_t s) const;
  void StreamWires(ZkeySink& sink, Blake2b& hash, Kind kind, size_t lo, size_t hi, int threads) const;
  void StreamCoefficients(ZkeySink& sink) const;

  // Pages of the ptau's mapping a stage is done with leave the resident set.
  void Release(std::span<const uint8_t> range) const;

  const binfmt::R1csFile* r1cs_;
  std::shared_ptr<const binfmt::MappedFile> file_;
  std::span<const uint8_t> tauG1_, alpha1_, beta1_, beta2_, h_;  // ptau sections 2, 4, 5, 6 and block k+1 of 12
  uint32_t nVars_ = 0, nPublic_ = 0, nConstraints_ = 0;
  unsigned log2n_ = 0;
  uint64_t gatherTerms_ = kZkeyGatherTerms;
  // Per matrix the number of terms of each wire and their total: 12 bytes
  // per wire, what grows with the circuit (offsets would take twice that).
  std::vector<uint32_t> count_[3];
  uint64_t total_[3] = {};
  // Block log2n of sections 12..15: L(tau) G1, L(tau) G2, alpha L(tau) G1, beta L(tau) G1.
  std::span<const uint8_t> lt1_, lt2_, la_, lb_;
  // The 64 bytes after section 2 in the file, which the JS tool's circuit
  // hash takes for tau^(2n-1) G1 when the domain fills the ptau.
  std::array<uint8_t, 64> pastTauG1_{};
};

// zkey new: the initial key into `path` (temporary file, renamed when complete).
Status WriteInitialZkey(const InitialZkey& key, const std::filesystem::path& path, const StageFn& progress,
                        int threads = 0);

}  // namespace g16::ceremony
