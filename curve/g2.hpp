#pragma once
// G2: the order-r subgroup of the twist E': y^2 = x^3 + b' over F_p2 with
// b' = 3 / xi, xi = 9 + i (the sextic D-type twist of G1's curve).
#include <gmpxx.h>

#include <array>
#include <span>

#include "curve/fp2.hpp"
#include "curve/g1.hpp"
#include "curve/group.hpp"
#include "ff/element.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

struct G2Curve {
  using F = Fp2;
  static constexpr Fp2 kB = Fp2{Fp::FromUint64(3), Fp::Zero()} * detail::kXi.Inverse();
  // The standard generator of G2 (the one of the alt_bn128 pairing precompile, EIP-197).
  static constexpr Fp2 kGenX{
      Fp::FromDecimal("10857046999023057135944570762232829481370756359578518086990519993285655852781"),
      Fp::FromDecimal("11559732032986387107991004021392285783925812861821192530917403151452391805634")};
  static constexpr Fp2 kGenY{
      Fp::FromDecimal("8495653923123431417604973247489272438418190587263600148770280649306958101930"),
      Fp::FromDecimal("4082367875863433681332203403145435568316851327593401208105741076214120093531")};
};

static_assert(G2Curve::kB * detail::kXi == Fp2{Fp::FromUint64(3), Fp::Zero()});

// The eigenvalue of psi on G2: psi acts as the p-power Frobenius, i.e. as
// p mod r, and p - r = 6u^2 (the BN polynomials differ only in the u^2 term).
inline constexpr ff::Limbs kG2PsiEigen = ff::MulSmallAdd(ff::MulLow(kBnU, kBnU), 6, 0);
static_assert(ff::Compare(ff::Add(ff::ScalarFieldTag::kModulus, kG2PsiEigen), Fp::kModulus) == 0);

// Untwist-Frobenius-twist: with w^6 = xi, (x, y) -> (x w^2, y w^3) maps E' into
// E over F_p12; Frobenius and the way back give (x^p xi^((p-1)/3), y^p xi^((p-1)/2)).
struct G2PsiConstants {
  static constexpr Fp2 kX = detail::kXi.Exp(detail::DivExactSmall(detail::kPMinus1, 3));
  static constexpr Fp2 kY = detail::kXi.Exp(detail::DivExactSmall(detail::kPMinus1, 2));
};

using G2Affine = Affine<G2Curve>;
using G2Jacobian = Jacobian<G2Curve>;

static_assert(G2Affine::Generator().IsOnCurve());
// Two Montgomery F_p2 coordinates (real part first): the binary key files' G2 layout.
static_assert(sizeof(G2Affine) == 128);
static_assert(!G2Curve::kB.IsZero());

// psi acts on G2 as multiplication by p = 6u^2 mod r. For BN curves the point
// Q of E'(F_p2) lies in G2 iff [u+1]Q + psi([u]Q) + psi^2([u]Q) = psi^3([2u]Q)
// (El Housni, Guillevic, Piellard, "Co-factor clearing and subgroup membership
// testing on pairing-friendly curves", 2022; an equivalent
// of psi(Q) = [6u^2]Q that needs only the 63-bit multiplication by u; Scott,
// "A note on group membership tests for G1, G2 and GT on BLS pairing-friendly
// curves", 2021, gives the same equation). About 64 doublings instead of the
// 254 of [r]Q = 0. The tests check the reason it is exact: reduced with
// psi^2 - t psi + p = 0, the left minus the right side has a norm divisible
// by r and prime to the cofactor 2p - r.
template <>
bool G2Affine::IsInSubgroup() const;

// GLS split of k into four ~64-bit parts along psi; p must lie in G2.
template <>
G2Jacobian& G2Jacobian::ScalarMul(const G2Jacobian& p, const ff::Limbs& k);

void BatchToAffine(std::span<const G2Jacobian> in, std::span<G2Affine> out);

// k * p for k >= 0, reduced mod r first; p must lie in G2.
G2Jacobian ScalarMul(const G2Affine& p, const mpz_class& k);

// psi on Jacobian coordinates: x^p = X^p / (Z^p)^2, so Z is conjugated as well.
inline G2Jacobian Psi(const G2Jacobian& p) {
  return G2Jacobian{p.X.Conjugate() * G2PsiConstants::kX, p.Y.Conjugate() * G2PsiConstants::kY,
                    p.Z.Conjugate()};
}

// Four-dimensional GLS split (Galbraith, Lin, Scott, "Endomorphisms for faster
// elliptic curve cryptography on a large class of curves", EUROCRYPT 2009;
// Galbraith, Scott, "Exponentiation in pairing-friendly groups using
// homomorphisms", 2008): psi satisfies psi^4 - psi^2 + 1 = 0 on G2, so
// k = k0 + k1 psi + k2 psi^2 + k3 psi^3 with |k_i| ~ 2^64. The rows below are an
// LLL-reduced basis of {(a_i) : sum a_i (6u^2)^i = 0 mod r}, determinant -r.
struct G2Gls {
  using I128 = __int128;
  static constexpr I128 U = static_cast<I128>(kBnU[0]);
  static constexpr I128 kBasis[4][4] = {{2 * U + 1, 0, 2 * U, 1},
                                        {2 * U, U + 1, -U, U},
                                        {U + 1, U, U, -2 * U},
                                        {2 * U + 1, -U, -(U + 1), -U}};
  // Babai rounding: (k, 0, 0, 0) = sum_j alpha_j b_j with alpha_j = k N_j / r,
  // N_j = -(cofactor (j, 0) of the basis), all positive:
  // N = (6u^3 + 6u^2 + 2u, 6u^3 - u, 2u + 1, 6u^3 + 6u^2 + u).
  static constexpr ff::Limbs kN[4] = {
      ff::Add(ff::Add(ff::MulSmallAdd(gdetail::kU3, 6, 0), ff::MulSmallAdd(gdetail::kU2, 6, 0)),
              ff::MulSmallAdd(kBnU, 2, 0)),
      [] {
        ff::Limbs t{};
        ff::SubTo(t, ff::MulSmallAdd(gdetail::kU3, 6, 0), kBnU);
        return t;
      }(),
      ff::MulSmallAdd(kBnU, 2, 1),
      ff::Add(ff::Add(ff::MulSmallAdd(gdetail::kU3, 6, 0), ff::MulSmallAdd(gdetail::kU2, 6, 0)), kBnU),
  };
};

namespace gdetail {
constexpr ff::Element SignedToElement(__int128 v) {
  const ff::Element m = ff::Element::FromRegular(
      ff::Limbs{static_cast<uint64_t>(v < 0 ? -v : v), static_cast<uint64_t>((v < 0 ? -v : v) >> 64), 0, 0});
  return v < 0 ? -m : m;
}
constexpr bool GlsRowsInLattice() {
  const ff::Element mu = ff::Element::FromRegular(kG2PsiEigen);
  for (const auto& row : G2Gls::kBasis) {
    ff::Element acc = ff::Element::Zero(), pw = ff::Element::One();
    for (__int128 a : row) {
      acc += SignedToElement(a) * pw;
      pw *= mu;
    }
    if (!acc.IsZero()) return false;
  }
  return true;
}
static_assert(GlsRowsInLattice());
// mu is a root of x^4 - x^2 + 1 mod r (the 12th cyclotomic polynomial).
static_assert([] {
  const ff::Element mu = ff::Element::FromRegular(kG2PsiEigen), mu2 = mu * mu;
  return (mu2 * mu2 - mu2 + ff::Element::One()).IsZero();
}());
}  // namespace gdetail

// points[i] <- k points[i] for every i, one scalar k for all (reduced mod r
// first), the points in G2: G1's MulFixedScalar (curve/g1.hpp) with the GLS
// split's four parts of about 64 bits, so about 64 doublings and 44
// additions per point, the tables of the psi images made once per point. The
// same exceptional-case rule holds for points of G2 (of order r).
void MulFixedScalar(std::span<G2Affine> points, const ff::Limbs& k, bool portable = false);

namespace detail {
// k = sum k_i (6u^2)^i mod r for k < r, |k_i| < 2^65; exposed for tests.
std::array<SignedScalar, 4> GlsSplit(const ff::Limbs& k);
FixedChain PlanFixedScalarG2(const ff::Limbs& k);
void MulFixedPortable(std::span<G2Affine> points, const FixedChain& chain, const ff::Limbs& k);
}  // namespace detail

}  // namespace g16::curve
