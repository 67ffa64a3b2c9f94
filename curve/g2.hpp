#pragma once
// G2: the order-r subgroup of the twist E': y^2 = x^3 + b' over F_p2 with
// b' = 3 / xi, xi = 9 + i (the sextic D-type twist of G1's curve).
#include <gmpxx.h>

#include <span>

#include "curve/fp2.hpp"
#include "curve/group.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

namespace gdetail {
inline constexpr Fp2 kXi{Fp::FromUint64(9), Fp::FromUint64(1)};
}  // namespace gdetail

struct G2Curve {
  using F = Fp2;
  static constexpr Fp2 kB = Fp2{Fp::FromUint64(3), Fp::Zero()} * gdetail::kXi.Inverse();
  // The standard generator of G2 (the one of the alt_bn128 pairing precompile, EIP-197).
  static constexpr Fp2 kGenX{
      Fp::FromDecimal("10857046999023057135944570762232829481370756359578518086990519993285655852781"),
      Fp::FromDecimal("11559732032986387107991004021392285783925812861821192530917403151452391805634")};
  static constexpr Fp2 kGenY{
      Fp::FromDecimal("8495653923123431417604973247489272438418190587263600148770280649306958101930"),
      Fp::FromDecimal("4082367875863433681332203403145435568316851327593401208105741076214120093531")};
};

static_assert(G2Curve::kB * gdetail::kXi == Fp2{Fp::FromUint64(3), Fp::Zero()});

using G2Affine = Affine<G2Curve>;
using G2Jacobian = Jacobian<G2Curve>;

static_assert(G2Affine::Generator().IsOnCurve());

// psi(P) == [6u^2] P: the untwist-Frobenius-twist endomorphism acts on G2 as
// multiplication by p = 6u^2 mod r, and for BN curves this equation holds only
// on G2 (El Housni, Guillevic, Piellard, "Co-factor clearing and subgroup
// membership testing on pairing-friendly curves", 2022). About 127 doublings
// instead of the 254 of [r] P = 0.
template <>
bool G2Affine::IsInSubgroup() const;

// GLS split k = k0 + k1 * (6u^2) with psi; p must lie in G2.
template <>
G2Jacobian& G2Jacobian::ScalarMul(const G2Jacobian& p, const ff::Limbs& k);

void BatchToAffine(std::span<const G2Jacobian> in, std::span<G2Affine> out);

// k * p for k >= 0, reduced mod r first; p must lie in G2.
G2Jacobian ScalarMul(const G2Affine& p, const mpz_class& k);

// psi(x, y) = (conj(x) * xi^((p-1)/3), conj(y) * xi^((p-1)/2)); on Jacobian
// coordinates Z is conjugated as well.
G2Jacobian Psi(const G2Jacobian& p);

}  // namespace g16::curve
