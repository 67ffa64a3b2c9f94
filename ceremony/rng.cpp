/*
 * Turns a 32-byte seed into a repeatable stream of 32-bit words and draws field elements and curve
 * points from it. Seeds are built from digest bytes, iterated SHA-256 or system entropy, and a
 * ChaChaRng copies one into its cipher key. Draws share the generator's position in the stream,
 * and rejected candidates use up words too, so a seed gives the same points again only if the
 * calls, and the draws inside them, keep their order.
 */
#include "ceremony/rng.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "curve/group.hpp"
#include "curve/sqrt.hpp"

namespace g16::ceremony {

ChaChaRng::ChaChaRng(const Seed& seed) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  for (size_t i = 0; i < 8; ++i) std::memcpy(key_.data() + 4 * i, &seed[i], 4);
}

// The delegated constructor has copied the key before the body wipes the caller's array; a seed
// returned by value, as from BeaconSeed, binds here and is wiped too.
ChaChaRng::ChaChaRng(Seed&& seed) : ChaChaRng(static_cast<const Seed&>(seed)) { Wipe(seed.data(), sizeof seed); }

void Wipe(void* data, size_t size) { sodium_memzero(data, size); }
void Wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

ChaChaRng::~ChaChaRng() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(block_.data(), sizeof block_);
}

uint32_t ChaChaRng::NextU32() {
  // next_ starts at 16, so the first call already makes a block. XOR with zeros yields the bare
  // keystream, and counter_ moves on by one per 64 bytes.
  if (next_ == 16) {
    static constexpr uint8_t kZero[64] = {};
    static constexpr uint8_t kNonce[crypto_stream_chacha20_NONCEBYTES] = {};
    uint8_t bytes[64];
    crypto_stream_chacha20_xor_ic(bytes, kZero, sizeof bytes, kNonce, counter_++, key_.data());
    std::memcpy(block_.data(), bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    next_ = 0;
  }
  return block_[next_++];
}

Seed SeedFromBytes(std::span<const uint8_t, 32> bytes) {
  Seed s;
  // Bytes 01 02 03 04 become the word 0x01020304, which the constructor then stores on a
  // little-endian machine as key bytes 04 03 02 01.
  for (size_t i = 0; i < 8; ++i)
    s[i] = (uint32_t{bytes[4 * i]} << 24) | (uint32_t{bytes[4 * i + 1]} << 16) | (uint32_t{bytes[4 * i + 2]} << 8) |
           bytes[4 * i + 3];
  return s;
}

Seed BeaconSeed(std::span<const uint8_t> hash, unsigned exp) {
  if (hash.empty() || hash.size() > 255 || exp < kMinBeaconExp || exp > kMaxBeaconExp)
    throw std::invalid_argument("beacon parameters out of range");
  Sha256Digest h{};
  std::vector<uint8_t> first(hash.begin(), hash.end());
  h = Sha256(first);
  // The hash above counts as the first, so exp = 10 adds 1,023 more for 1,024 in all.
  for (uint64_t i = 1, n = uint64_t{1} << exp; i < n; ++i) h = Sha256(h);
  return SeedFromBytes(std::span<const uint8_t, 32>(h));
}

Seed RandomSeed(std::string_view entropy) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::array<uint8_t, 64> os;
  randombytes_buf(os.data(), os.size());
  Blake2b h;
  h.Update(os).Update(std::span(reinterpret_cast<const uint8_t*>(entropy.data()), entropy.size()));
  Digest d = h.Final();
  const Seed s = SeedFromBytes(std::span<const uint8_t, 32>(d.data(), 32));
  sodium_memzero(os.data(), os.size());
  sodium_memzero(d.data(), d.size());
  return s;
}

ff::Element SystemRandomElement() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  for (;;) {  // 254 bits until below r: fewer than 1.33 draws on average
    ff::Limbs v;
    randombytes_buf(v.data(), sizeof v);
    // The top limb keeps 62 bits, 3 * 64 + 62 = 254. Drawing again instead of reducing modulo r
    // keeps the result uniform.
    v[3] &= (uint64_t{1} << 62) - 1;
    if (ff::Compare(v, ff::Element::kModulus) < 0) return ff::Element::FromRegular(v);
  }
}

namespace {
// Four 64-bit draws, low word first, cut to 254 bits, until below the modulus.
ff::Limbs DrawWords(ChaChaRng& rng, const ff::Limbs& modulus) {
  for (;;) {
    ff::Limbs v;
    for (auto& w : v) w = rng.NextU64();
    v[3] &= (uint64_t{1} << 62) - 1;
    if (ff::Compare(v, modulus) < 0) return v;
  }
}

// (p - 1) / 2: y above it is "negative".
constexpr ff::Limbs kHalfP = [] {
  // p is odd, so the shift drops its low 1 bit and gives exactly (p - 1) / 2.
  ff::Limbs h = curve::Fp::kModulus;
  ff::ShiftRight1(h);
  return h;
}();

// 0x30644e72e131a029b85045b68181585e06ceecda572a2489345f2299c0f9fa8d: the
// order of the twist's group over the order r of G2, 2p - r.
constexpr ff::Limbs kG2Cofactor = [] {
  // p is below 2^254, so 2p still fits in the four limbs.
  ff::Limbs twoP = curve::Fp::kModulus, h{};
  ff::AddTo(twoP, twoP, curve::Fp::kModulus);
  ff::SubTo(h, twoP, ff::ScalarFieldTag::kModulus);
  return h;
}();
static_assert(kG2Cofactor[3] == 0x30644e72e131a029 && kG2Cofactor[0] == 0x345f2299c0f9fa8d);
}  // namespace

// The comparison needs the regular form, since the order of Montgomery words says nothing about
// the order of the values.
bool IsNegative(const curve::Fp& y) { return ff::Compare(y.Regular(), kHalfP) > 0; }
bool IsNegative(const curve::Fp2& y) { return y.c1.IsZero() ? IsNegative(y.c0) : IsNegative(y.c1); }

ff::Element DrawFr(ChaChaRng& rng) { return ff::Element::FromMontWords(DrawWords(rng, ff::ScalarFieldTag::kModulus)); }
curve::Fp DrawFq(ChaChaRng& rng) { return curve::Fp::FromMontWords(DrawWords(rng, curve::Fp::kModulus)); }

namespace {
template <class C, class DrawX, class Root>
curve::Affine<C> DrawPoint(ChaChaRng& rng, DrawX drawX, Root root) {
  using F = typename C::F;
  // The sign word is drawn before the root is tried, so a rejected x uses it up as well. Drawing
  // it only on success would shift the stream and change the points.
  for (;;) {
    const F x = drawX();
    const bool negative = rng.NextBool();
    if (const auto y = root(curve::gdetail::Sq(x) * x + C::kB)) {
      return curve::Affine<C>{x, IsNegative(*y) == negative ? *y : -*y};
    }
  }
}
}  // namespace

curve::G1Affine DrawG1(ChaChaRng& rng) {
  return DrawPoint<curve::G1Curve>(rng, [&] { return DrawFq(rng); }, curve::SqrtFp);
}

curve::G2Affine DrawG2(ChaChaRng& rng) {
  const curve::G2Affine p = DrawPoint<curve::G2Curve>(
      rng,
      [&] {
        const curve::Fp c0 = DrawFq(rng);
        return curve::Fp2{c0, DrawFq(rng)};
      },
      curve::SqrtFp2);
  // The drawn point lies on the twist but perhaps outside the subgroup of order r. The cofactor
  // exceeds r and must not be reduced modulo r, which would change the product for such a point.
  return curve::ScalarMulReference(curve::G2Jacobian::FromAffine(p), kG2Cofactor).ToAffine();
}

curve::G2Affine HashToG2(const Digest& digest) {
  ChaChaRng rng(SeedFromBytes(std::span<const uint8_t, 32>(digest.data(), 32)));
  return DrawG2(rng);
}

}  // namespace g16::ceremony
