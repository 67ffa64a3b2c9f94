#pragma once
// Contribution keys and their proofs of knowledge, and the point encodings the
// ceremony hashes.
//
// A ptau contribution multiplies the accumulated powers by fresh secrets tau',
// alpha', beta'. Its public key shows each secret s without revealing it: a
// random G1 point g1_s, g1_sx = s g1_s, and g2_spx = s g2_sp for
// g2_sp = HashToG2(BLAKE2b(one byte p || challenge || U(g1_s) || U(g1_sx))),
// p = 0, 1, 2 for tau, alpha, beta; e(g1_s, g2_spx) = e(g1_sx, g2_sp) holds
// exactly when the same s links both pairs, and g2_sp binds the key to the
// challenge it was made for.
#include <array>
#include <cstdint>
#include <span>

#include "ceremony/hash.hpp"
#include "ceremony/rng.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"

namespace g16::ceremony {

// ---- Encodings -----------------------------------------------------------------
// Points in files are affine Montgomery words, little-endian, zero for the
// identity: exactly curve::G1Affine / G2Affine in memory ("LEM"). Hash inputs
// use U (curve/encoding.hpp: big-endian, imaginary part first, identity all
// zero) and, for the ptau response hash only, C (x alone with the sign of y in
// bit 0x80 of byte 0; the identity is 0x40 then zeros).
inline constexpr size_t kG1Size = 64, kG2Size = 128;
std::array<uint8_t, kG1Size> EncodeU(const curve::G1Affine& p);
std::array<uint8_t, kG2Size> EncodeU(const curve::G2Affine& p);
void EncodeC(const curve::G1Affine& p, uint8_t out[32]);
void EncodeC(const curve::G2Affine& p, uint8_t out[64]);

// e(a1, b2) == e(b1, a2): the pairs (a1, b1) in G1 and (a2, b2) in G2 have the
// same ratio. Points must be on their curves, G2 in the subgroup.
bool SameRatio(const curve::G1Affine& a1, const curve::G1Affine& b1, const curve::G2Affine& a2,
               const curve::G2Affine& b2);

// ---- The ptau key -----------------------------------------------------------------

struct KeyPart {
  curve::G1Affine g1_s, g1_sx;
  curve::G2Affine g2_spx;
};
struct PublicKey {
  KeyPart tau, alpha, beta;
};
// The 768 bytes the records store (LEM) and the response hash covers (U):
// tau.g1_s, tau.g1_sx, alpha.g1_s, alpha.g1_sx, beta.g1_s, beta.g1_sx, then
// tau.g2_spx, alpha.g2_spx, beta.g2_spx.
inline constexpr size_t kPublicKeySize = 6 * kG1Size + 3 * kG2Size;
void WritePublicKeyLem(const PublicKey& k, uint8_t out[kPublicKeySize]);
PublicKey ReadPublicKeyLem(const uint8_t in[kPublicKeySize]);
void WritePublicKeyU(const PublicKey& k, uint8_t out[kPublicKeySize]);

// The secrets; wiped on destruction.
struct Secrets {
  ff::Element tau, alpha, beta;
  Secrets() = default;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  ~Secrets();
};

// g2_sp for personalisation p (0 tau, 1 alpha, 2 beta).
curve::G2Affine KeyG2sp(uint8_t personalisation, const Digest& challenge, const curve::G1Affine& g1_s,
                        const curve::G1Affine& g1_sx);

// The JS tool's order of draws: tau', alpha', beta', then for each of them in
// turn g1_s (a G1 draw), g1_sx, g2_sp, g2_spx.
PublicKey DeriveKey(ChaChaRng& rng, const Digest& challenge, Secrets& secrets);

// The three proofs of knowledge against `challenge`; the first failing part's
// name ("tau", "alpha", "beta") or nullptr.
const char* FailedProofOfKnowledge(const PublicKey& k, const Digest& challenge);

}  // namespace g16::ceremony
