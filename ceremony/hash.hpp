#pragma once
// The hashes of a ceremony: BLAKE2b-512 for every challenge, response and
// transcript, SHA-256 for the beacon's iterated hash, both from libsodium.
//
// A contribution record stores its response hasher half-way (the "partial
// hash", 216 bytes) so that a verifier can finish the hash from the public key
// without the points. The bytes are the JS tool's hasher object as it lies in
// memory, buffering quirks and stale bytes included:
//
//   0    128  the block buffer: the last 1..128 bytes absorbed, and behind them
//             whatever earlier copies left there
//   128  64   the chaining words h0..h7, little-endian
//   192  4    bytes compressed so far (low 32 bits), little-endian
//   200  4    bytes waiting in the buffer (1..128)
//   196, 204  zero
//
// That hasher compresses a full buffer only when more input arrives, and
// within one update compresses whole blocks straight from the input instead of
// copying them; so the stale bytes depend on how the input was cut into
// updates. Blake2b keeps a mirror of that buffer beside libsodium's state
// (which buffers two blocks), so PartialState() gives the same bytes for the
// same sequence of updates.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace g16::ceremony {

inline constexpr size_t kDigestSize = 64;
inline constexpr size_t kPartialHashSize = 216;
using Digest = std::array<uint8_t, kDigestSize>;
using PartialHash = std::array<uint8_t, kPartialHashSize>;

class Blake2b {
 public:
  Blake2b();
  // From a stored partial hash; refuses a waiting count outside 1..128.
  static Result<Blake2b> Resume(std::span<const uint8_t, kPartialHashSize> partial);

  Blake2b& Update(std::span<const uint8_t> data);
  // The 64-byte digest; the hasher is spent afterwards.
  Digest Final();
  // The JS tool's 216 bytes for the state so far (see above).
  PartialHash PartialState() const;

 private:
  crypto_generichash_blake2b_state state_;
  std::array<uint8_t, 128> mirror_{};  // the JS hasher's block buffer
  size_t waiting_ = 0;                 // its fill, 0..128
  uint64_t total_ = 0;
};

// BLAKE2b-512 of one buffer.
Digest Blake2b512(std::span<const uint8_t> data);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::span<const uint8_t> data);

// The digest's text as the JS tool prints it: four lines of four groups of 8
// hex digits, each line starting with two tabs, lines joined by '\n'.
std::string FormatHash(const Digest& d, const std::string& indent = "\t\t");

// Lower-case hex of bytes, and back (an even number of hex digits; no prefix).
std::string Hex(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> ParseHex(std::string_view text);

}  // namespace g16::ceremony
