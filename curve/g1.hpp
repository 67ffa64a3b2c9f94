#pragma once
// G1: y^2 = x^3 + 3 over F_p, a group of prime order r (cofactor 1).
#include <gmpxx.h>

#include <span>

#include "curve/fp.hpp"
#include "curve/group.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

struct G1Curve {
  using F = Fp;
  static constexpr Fp kB = Fp::FromUint64(3);
  // The generator (1, 2): 2^2 = 1^3 + 3.
  static constexpr Fp kGenX = Fp::FromUint64(1);
  static constexpr Fp kGenY = Fp::FromUint64(2);
};

using G1Affine = Affine<G1Curve>;
using G1Jacobian = Jacobian<G1Curve>;

static_assert(G1Affine::Generator().IsOnCurve());

// Cofactor 1: every curve point lies in the group.
template <>
inline bool G1Affine::IsInSubgroup() const {
  return IsOnCurve();
}

// GLV split k = k1 + k2 * lambda with the endomorphism (x, y) -> (beta x, y).
template <>
G1Jacobian& G1Jacobian::ScalarMul(const G1Jacobian& p, const ff::Limbs& k);

// Many Jacobian points to affine with one shared inversion per block; in and out
// have the same length (out may not alias in).
void BatchToAffine(std::span<const G1Jacobian> in, std::span<G1Affine> out);

// k * p for k >= 0; k is reduced mod r first (a negative k by its Euclidean residue).
G1Jacobian ScalarMul(const G1Affine& p, const mpz_class& k);

}  // namespace g16::curve
