#pragma once
// The randomness of a ceremony as the JS tool derives it, so that a beacon
// (and a hash to G2) gives the same points here as there.
//
// ChaChaRng: the ChaCha20 block function (10 double rounds) over the constants,
// eight seed words and a counter starting at 0; each block's sixteen words are
// handed out in order. That is libsodium's original ChaCha20 keystream (64-bit
// counter in words 12-13, zero nonce in 14-15) read as little-endian words,
// with the seed words as the key's little-endian words. A 64-bit draw is two
// words, the first one high; a boolean the low bit of one word.
//
// Seeds: a 64-byte BLAKE2b digest's first 32 bytes as eight big-endian words
// (random contributions: BLAKE2b(64 OS bytes || entropy text); hash to G2: the
// hash itself); a beacon: its hash bytes through SHA-256 2^e times.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ceremony/hash.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"

namespace g16::ceremony {

using Seed = std::array<uint32_t, 8>;

class ChaChaRng {
 public:
  explicit ChaChaRng(const Seed& seed);
  // Takes a secret seed and wipes it.
  explicit ChaChaRng(Seed&& seed);
  ~ChaChaRng();  // wipes the key and the block: a contribution's secrets follow from them
  ChaChaRng(const ChaChaRng&) = delete;
  ChaChaRng& operator=(const ChaChaRng&) = delete;

  uint32_t NextU32();
  uint64_t NextU64() {
    const uint64_t hi = NextU32();
    return (hi << 32) | NextU32();
  }
  bool NextBool() { return (NextU32() & 1) != 0; }

 private:
  std::array<uint8_t, 32> key_;
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  size_t next_ = 16;
};

// The first 32 bytes of a digest as eight big-endian words.
Seed SeedFromBytes(std::span<const uint8_t, 32> bytes);

// Beacon exponents the JS tool takes.
inline constexpr unsigned kMinBeaconExp = 10, kMaxBeaconExp = 63;
// SHA-256 applied 2^exp times to hash (1..255 bytes, exp 10..63), as a seed.
Seed BeaconSeed(std::span<const uint8_t> hash, unsigned exp);
// BLAKE2b(64 bytes from the operating system || entropy) as a seed.
Seed RandomSeed(std::string_view entropy);
// A uniform element of Fr from the operating system, for the random
// combinations of the verifiers (no secret).
ff::Element SystemRandomElement();

// Overwrites secret bytes in a way the compiler keeps (libsodium's).
void Wipe(void* data, size_t size);
void Wipe(std::string& s);

// Draws as the JS tool's fields and groups make them: an element from four
// 64-bit draws (low word first) cut to 254 bits, again while not below the
// modulus, taken as the Montgomery form (so the value is v R^-1); a point from
// a drawn x and a sign bit until x^3 + b is a square, y the root with that
// sign ("negative": above (p-1)/2; in F_p2 decided on c1, or c0 when c1 = 0);
// a G2 point is then multiplied by the whole cofactor, as a plain product.
ff::Element DrawFr(ChaChaRng& rng);
curve::Fp DrawFq(ChaChaRng& rng);
curve::G1Affine DrawG1(ChaChaRng& rng);
curve::G2Affine DrawG2(ChaChaRng& rng);

// The G2 point drawn from a generator seeded with the digest's first 32 bytes.
curve::G2Affine HashToG2(const Digest& digest);

// y's sign as the JS tool decides it (above).
bool IsNegative(const curve::Fp& y);
bool IsNegative(const curve::Fp2& y);

}  // namespace g16::ceremony
