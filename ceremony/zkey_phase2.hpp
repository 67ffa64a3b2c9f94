#pragma once
// Contributions to a Groth16 key (phase 2) and their verification.
//
// A contribution draws a secret delta' and multiplies the key's delta1 and
// delta2 by it and every C and H point by its inverse; nothing else changes.
// Its record in section 10 (after the circuit hash and a u32 count):
//
//   0    64  deltaAfter  the new delta1
//   64   64  g1_s        a drawn G1 point
//   128  64  g1_sx       delta' g1_s
//   192  128 g2_spx      delta' HashToG2(transcript)
//   320  64  transcript  BLAKE2b(circuit hash || every earlier record's U
//                        points and transcript || U(g1_s) || U(g1_sx))
//   384  4   type        0 random, 1 beacon
//   388  4   length of the parameters, then the parameters (as in a ptau
//            record: 1 name, 2 beacon exponent, 3 beacon hash)
//
// e(g1_s, g2_spx) = e(g1_sx, g2_sp) shows that the contributor knew delta'
// and bound it to the transcript; e(previous delta1, g2_spx) =
// e(deltaAfter, g2_sp) that it is the factor between the two deltas.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binfmt/container.hpp"
#include "binfmt/r1cs.hpp"
#include "ceremony/hash.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/zkey_setup.hpp"
#include "core/result.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::ceremony {

struct ZkeyRecord {
  curve::G1Affine deltaAfter, g1_s, g1_sx;
  curve::G2Affine g2_spx;
  Digest transcript{};
  uint32_t type = 0;  // 0 random, 1 beacon
  std::optional<std::string> name;
  std::optional<uint8_t> beaconExp;
  std::optional<std::vector<uint8_t>> beaconHash;
};
inline constexpr size_t kZkeyRecordFixedSize = 392;

// The hash a contribution is known by: BLAKE2b(U(deltaAfter) || U(g1_s) ||
// U(g1_sx) || U(g2_spx) || transcript).
Digest ContributionHash(const ZkeyRecord& r);
// The transcript a new record after `earlier` signs.
Digest Transcript(const Digest& circuitHash, std::span<const ZkeyRecord> earlier, const curve::G1Affine& g1_s,
                  const curve::G1Affine& g1_sx);

// A .zkey read in place: the container, the Groth16 header's numbers and
// deltas, the records. Every point section is looked up, never loaded.
struct ZkeyFile {
  std::shared_ptr<const binfmt::MappedFile> file;  // empty for in-memory bytes
  binfmt::Container container;
  uint32_t nVars = 0, nPublic = 0, domainSize = 0;
  curve::G1Affine delta1;
  curve::G2Affine delta2;
  Digest circuitHash{};
  std::vector<ZkeyRecord> records;

  std::span<const uint8_t> Body(uint32_t id) const;
};

// The container with sections 1..10 each once and of the sizes the header
// gives, protocol Groth16 over BN254, the counts, delta1 and delta2 valid
// points (delta2 in the subgroup), and the records well formed.
Result<ZkeyFile> ReadZkeyFile(std::span<const uint8_t> bytes);
Result<ZkeyFile> OpenZkeyFile(const std::filesystem::path& path);

// ---- Contributing -----------------------------------------------------------------

struct Contributor {
  std::optional<std::string> name;
  // A beacon (hash 1..255 bytes, exponent 10..63), else random with entropy
  // from the operating system and this text (the caller's, wiped by the
  // caller: no copy of it is made).
  bool beacon = false;
  std::vector<uint8_t> beaconHash;
  unsigned beaconExp = 0;
  std::string_view entropy;
};

// `in` with one more contribution, into `out` (temporary file, renamed when
// complete); the sections stream through in chunks. Returns the new
// contribution's hash. The secret is wiped before this returns.
Result<Digest> Contribute(const ZkeyFile& in, const Contributor& who, const std::filesystem::path& out,
                          const StageFn& progress, int threads = 0);

// ---- Verifying --------------------------------------------------------------------

struct ZkeyVerdict {
  std::string problem;  // empty: sound
  Digest circuitHash{};
};

// Whether `key` follows from the circuit and the ptau through sound
// contributions: the records' proofs and chain, the header, sections 3..7
// byte for byte as zkey new makes them, C and H against the initial key and
// the ptau's powers by random linear combinations (scalars from the operating
// system). The first problem found is named. Errors are for files that cannot
// be read at all.
Result<ZkeyVerdict> VerifyZkey(const binfmt::R1csFile& r1cs, const Ptau& ptau, const ZkeyFile& key,
                               const StageFn& progress, int threads = 0);

}  // namespace g16::ceremony
