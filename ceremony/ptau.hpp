#pragma once
// The powers-of-tau file (.ptau), on binfmt's container (magic "ptau",
// version 1), all integers little-endian, points affine Montgomery words:
//
//   1  header: u32 n8 = 32, q (32 bytes), u32 power P, u32 ceremonyPower
//   2  tauG1       2^(P+1) - 1 points  tau^i G1
//   3  tauG2       2^P                 tau^i G2
//   4  alphaTauG1  2^P                 alpha tau^i G1
//   5  betaTauG1   2^P                 beta tau^i G1
//   6  betaG2      1                   beta G2
//   7  contributions: u32 count, then the records, oldest first
//   12..15 (after `prepare`): sections 2..5 in the Lagrange basis of every
//          domain 2^k, k = 0..P (12: up to P+1), blocks back to back
//
// A contribution record (Contribution below) holds the new first points, the
// public key, the response hasher's partial state, the next challenge, the
// type (0 random, 1 beacon) and parameters: (type byte, value) pairs in
// increasing order, 1 name (length byte, UTF-8), 2 beacon exponent (byte),
// 3 beacon hash (length byte, bytes).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binfmt/container.hpp"
#include "ceremony/hash.hpp"
#include "ceremony/keys.hpp"
#include "core/result.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::ceremony {

inline constexpr uint32_t kMaxPower = 28;
enum PtauSection : uint32_t {
  kHeader = 1,
  kTauG1 = 2,
  kTauG2 = 3,
  kAlphaTauG1 = 4,
  kBetaTauG1 = 5,
  kBetaG2 = 6,
  kContributions = 7,
  kLagrangeTauG1 = 12,
  kLagrangeTauG2 = 13,
  kLagrangeAlphaTauG1 = 14,
  kLagrangeBetaTauG1 = 15,
};

// Points in sections 2..6 for power P, and in 12..15.
uint64_t PowerCount(uint32_t section, uint32_t power);
uint64_t LagrangeCount(uint32_t section, uint32_t power);
// "tauG1", "alphaTauG1", ... as the JS tool names them.
const char* SectionName(uint32_t section);
inline bool IsG2Section(uint32_t section) { return section == kTauG2 || section == kBetaG2 || section == kLagrangeTauG2; }

struct Contribution {
  curve::G1Affine tauG1, alphaG1, betaG1;
  curve::G2Affine tauG2, betaG2;
  PublicKey key;
  PartialHash partialHash{};
  Digest nextChallenge{};
  uint32_t type = 0;  // 0 random, 1 beacon
  std::optional<std::string> name;
  std::optional<uint8_t> beaconExp;
  std::optional<std::vector<uint8_t>> beaconHash;
};
inline constexpr size_t kRecordFixedSize = 1504;

// Parameters as the JS tool writes them; the name is cut to its first 64
// UTF-16 code units (not bytes, not code points).
std::vector<uint8_t> EncodeParameters(const Contribution& c);
std::string CutName(const std::string& utf8);
void WriteRecord(const Contribution& c, std::vector<uint8_t>& out);
// The parameter pairs of a record into c's name and beacon fields (c.type
// set), which names the record in errors; a zkey's records use the same pairs.
Status ParseParameters(std::span<const uint8_t> params, const std::string& which, Contribution& c);
// The records of a section-7 body.
Result<std::vector<Contribution>> ParseContributions(std::span<const uint8_t> body);

// A .ptau read in place from a mapping; points are copied out on request
// (sections need not be aligned).
struct Ptau {
  std::shared_ptr<const binfmt::MappedFile> file;  // empty for in-memory bytes
  binfmt::Container container;
  uint32_t power = 0, ceremonyPower = 0;
  std::vector<Contribution> contributions;

  bool HasLagrange() const;
  // The body of a section (present once, checked by ReadPtau).
  std::span<const uint8_t> Body(uint32_t section) const;
  // Points [first, first + count) of a point section, copied.
  template <class P>
  void Points(uint32_t section, uint64_t first, std::span<P> out) const;
};

// The header (exactly 44 bytes, n8 32, q of BN254, 1 <= P <= 28), sections
// 2..7 once each with the sizes P gives, the records, and 12..15 all or none
// with their sizes. Errors name the problem ("section 2 (tauG1) has 100 bytes,
// expected 524224").
Result<Ptau> ReadPtau(std::span<const uint8_t> bytes);
Result<Ptau> OpenPtau(const std::filesystem::path& path);

// Section 1 for the writer.
void WriteHeader(binfmt::ContainerWriter& w, uint32_t power, uint32_t ceremonyPower);
// Section 7 with these records.
void WriteContributions(binfmt::ContainerWriter& w, std::span<const Contribution> records);

// The first challenge: BLAKE2b(BLAKE2b("") || U of a fresh file's sections 2..6
// at `power`).
Digest FirstChallenge(uint32_t power);

}  // namespace g16::ceremony
