/*
 * Builds and checks a contributor's public key, and turns curve points into the bytes that are
 * stored or hashed. DeriveKey draws the three secrets and has MakePart tie each one to the
 * challenge; FailedProofOfKnowledge later recomputes the same KeyG2sp hash from the public points
 * and compares ratios by pairing. Both sides must feed KeyG2sp identical bytes in an identical
 * order, or an honest key is refused.
 */
#include "ceremony/keys.hpp"

#include <sodium.h>

#include <cstring>

#include "curve/encoding.hpp"
#include "curve/pairing.hpp"

namespace g16::ceremony {

std::array<uint8_t, kG1Size> EncodeU(const curve::G1Affine& p) {
  std::array<uint8_t, kG1Size> out;
  curve::EncodeG1(p, out.data());
  return out;
}
std::array<uint8_t, kG2Size> EncodeU(const curve::G2Affine& p) {
  std::array<uint8_t, kG2Size> out;
  curve::EncodeG2(p, out.data());
  return out;
}

namespace {
// x as U writes it, with the sign of y in the top bit; the identity 0x40.
template <class A>
void EncodeCompressed(const A& p, uint8_t* out) {
  // Half a point is one coordinate: 32 bytes for G1, 64 for G2. The bn128 base field has 254 bits,
  // so the top two bits of byte 0 are free for the flags.
  constexpr size_t n = sizeof(A) / 2;
  if (p.IsIdentity()) {
    std::memset(out, 0, n);
    out[0] = 0x40;
    return;
  }
  const auto u = EncodeU(p);
  std::memcpy(out, u.data(), n);
  if (IsNegative(p.y)) out[0] |= 0x80;
}
}  // namespace

void EncodeC(const curve::G1Affine& p, uint8_t out[32]) { EncodeCompressed(p, out); }
void EncodeC(const curve::G2Affine& p, uint8_t out[64]) { EncodeCompressed(p, out); }

bool SameRatio(const curve::G1Affine& a1, const curve::G1Affine& b1, const curve::G2Affine& a2,
               const curve::G2Affine& b2) {
  // Negating b1 turns the comparison into one product: e(a1, b2) times e(-b1, a2) is one exactly
  // when e(a1, b2) equals e(b1, a2).
  const curve::G1Affine g1[2] = {a1, b1.Neg()};
  const curve::G2Affine g2[2] = {b2, a2};
  return curve::PairingCheck(g1, g2);
}

void WritePublicKeyLem(const PublicKey& k, uint8_t out[kPublicKeySize]) {
  const curve::G1Affine g1[6] = {k.tau.g1_s, k.tau.g1_sx, k.alpha.g1_s, k.alpha.g1_sx, k.beta.g1_s, k.beta.g1_sx};
  const curve::G2Affine g2[3] = {k.tau.g2_spx, k.alpha.g2_spx, k.beta.g2_spx};
  std::memcpy(out, g1, sizeof g1);
  std::memcpy(out + sizeof g1, g2, sizeof g2);
}

PublicKey ReadPublicKeyLem(const uint8_t in[kPublicKeySize]) {
  curve::G1Affine g1[6];
  curve::G2Affine g2[3];
  std::memcpy(g1, in, sizeof g1);
  std::memcpy(g2, in + sizeof g1, sizeof g2);
  return PublicKey{{g1[0], g1[1], g2[0]}, {g1[2], g1[3], g2[1]}, {g1[4], g1[5], g2[2]}};
}

void WritePublicKeyU(const PublicKey& k, uint8_t out[kPublicKeySize]) {
  size_t at = 0;
  for (const curve::G1Affine& p : {k.tau.g1_s, k.tau.g1_sx, k.alpha.g1_s, k.alpha.g1_sx, k.beta.g1_s, k.beta.g1_sx}) {
    curve::EncodeG1(p, out + at);
    at += kG1Size;
  }
  for (const curve::G2Affine& p : {k.tau.g2_spx, k.alpha.g2_spx, k.beta.g2_spx}) {
    curve::EncodeG2(p, out + at);
    at += kG2Size;
  }
}

Secrets::~Secrets() {
  // sodium_memzero is not optimised away, as a plain memset just before an object dies may be.
  sodium_memzero(&tau, sizeof tau);
  sodium_memzero(&alpha, sizeof alpha);
  sodium_memzero(&beta, sizeof beta);
}

curve::G2Affine KeyG2sp(uint8_t personalisation, const Digest& challenge, const curve::G1Affine& g1_s,
                        const curve::G1Affine& g1_sx) {
  Blake2b h;
  h.Update(std::span(&personalisation, 1)).Update(challenge).Update(EncodeU(g1_s)).Update(EncodeU(g1_sx));
  return HashToG2(h.Final());
}

namespace {
KeyPart MakePart(ChaChaRng& rng, const ff::Element& secret, uint8_t personalisation, const Digest& challenge) {
  KeyPart k;
  k.g1_s = DrawG1(rng);
  ff::Limbs s = secret.Regular();
  k.g1_sx = curve::G1Jacobian().ScalarMul(curve::G1Jacobian::FromAffine(k.g1_s), s).ToAffine();
  // g2_sp hashes both G1 points, so g1_sx has to be computed first.
  const curve::G2Affine sp = KeyG2sp(personalisation, challenge, k.g1_s, k.g1_sx);
  k.g2_spx = curve::G2Jacobian().ScalarMul(curve::G2Jacobian::FromAffine(sp), s).ToAffine();
  // This plain copy of the secret is not covered by the destructor of Secrets, so it is wiped
  // here.
  sodium_memzero(s.data(), sizeof s);
  return k;
}
}  // namespace

PublicKey DeriveKey(ChaChaRng& rng, const Digest& challenge, Secrets& secrets) {
  secrets.tau = DrawFr(rng);
  secrets.alpha = DrawFr(rng);
  secrets.beta = DrawFr(rng);
  PublicKey k;
  // Each call moves rng on, so reordering these parts would give another key from the same seed.
  k.tau = MakePart(rng, secrets.tau, 0, challenge);
  k.alpha = MakePart(rng, secrets.alpha, 1, challenge);
  k.beta = MakePart(rng, secrets.beta, 2, challenge);
  return k;
}

const char* FailedProofOfKnowledge(const PublicKey& k, const Digest& challenge) {
  const std::pair<const KeyPart*, const char*> parts[3] = {{&k.tau, "tau"}, {&k.alpha, "alpha"}, {&k.beta, "beta"}};
  for (uint8_t p = 0; p < 3; ++p) {
    const KeyPart& part = *parts[p].first;
    // With g1_s and g1_sx both the identity, each pairing is one and the ratio test would pass for
    // any g2_spx, proving nothing.
    if (part.g1_s.IsIdentity() || part.g1_sx.IsIdentity() || part.g2_spx.IsIdentity()) return parts[p].second;
    if (!SameRatio(part.g1_s, part.g1_sx, KeyG2sp(p, challenge, part.g1_s, part.g1_sx), part.g2_spx))
      return parts[p].second;
  }
  return nullptr;
}

}  // namespace g16::ceremony
