#pragma once
// G1: y^2 = x^3 + 3 over F_p, a group of prime order r (cofactor 1).
#include <gmpxx.h>

#include <array>
#include <span>
#include <vector>

#include "curve/fp.hpp"
#include "curve/group.hpp"
#include "ff/element.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

struct G1Curve {
  using F = Fp;
  static constexpr Fp kB = Fp::FromUint64(3);
  // The generator (1, 2): 2^2 = 1^3 + 3.
  static constexpr Fp kGenX = Fp::FromUint64(1);
  static constexpr Fp kGenY = Fp::FromUint64(2);
};

namespace gdetail {
inline constexpr ff::Limbs kU2 = ff::MulLow(kBnU, kBnU);
inline constexpr ff::Limbs kU3 = ff::MulLow(kU2, kBnU);
}  // namespace gdetail

// GLV endomorphism (Gallant, Lambert, Vanstone, CRYPTO 2001): phi(x, y) =
// (beta x, y) with beta a cube root of unity in F_p acts on G1 as
// multiplication by lambda, a cube root of unity mod r. For BN curves both are
// polynomials in u; this beta is the one that matches this lambda (checked on
// the generator by the tests; the other root pairs with lambda^2).
struct G1Glv {
  // lambda = 36u^3 + 18u^2 + 6u + 1
  static constexpr ff::Limbs kLambda = ff::Add(
      ff::Add(ff::MulSmallAdd(gdetail::kU3, 36, 1), ff::MulSmallAdd(gdetail::kU2, 18, 0)),
      ff::MulSmallAdd(kBnU, 6, 0));
  // beta = 18u^3 + 18u^2 + 9u + 1
  static constexpr Fp kBeta = Fp::FromRegular(ff::Add(
      ff::Add(ff::MulSmallAdd(gdetail::kU3, 18, 1), ff::MulSmallAdd(gdetail::kU2, 18, 0)),
      ff::MulSmallAdd(kBnU, 9, 0)));
  // A reduced basis of the lattice {(a, b) : a + b lambda = 0 mod r}:
  // v1 = (2u + 1, -(6u^2 + 2u)), v2 = (6u^2 + 4u + 1, 2u + 1), both about 2^127.
  static constexpr ff::Limbs kA1 = ff::MulSmallAdd(kBnU, 2, 1);  // = b2
  static constexpr ff::Limbs kB1Abs = ff::Add(ff::MulSmallAdd(gdetail::kU2, 6, 0),
                                                   ff::MulSmallAdd(kBnU, 2, 0));
  static constexpr ff::Limbs kA2 = ff::Add(ff::MulSmallAdd(gdetail::kU2, 6, 1),
                                                ff::MulSmallAdd(kBnU, 4, 0));
};

namespace gdetail {
inline constexpr ff::Element kLambdaE = ff::Element::FromRegular(G1Glv::kLambda);
// lambda^2 + lambda + 1 = 0 mod r: a primitive cube root of unity.
static_assert((kLambdaE * kLambdaE + kLambdaE + ff::Element::One()).IsZero());
// beta^3 = 1, beta != 1 in F_p.
static_assert((G1Glv::kBeta * G1Glv::kBeta * G1Glv::kBeta).IsOne() && !G1Glv::kBeta.IsOne());
// Both basis vectors lie in the lattice ...
static_assert(ff::Element::FromRegular(G1Glv::kA1) == ff::Element::FromRegular(G1Glv::kB1Abs) * kLambdaE);
static_assert((ff::Element::FromRegular(G1Glv::kA2) + ff::Element::FromRegular(G1Glv::kA1) * kLambdaE).IsZero());
// ... and span it: their determinant a1 b2 - a2 b1 is r itself.
static_assert(ff::Compare(ff::Add(ff::MulLow(G1Glv::kA1, G1Glv::kA1), ff::MulLow(G1Glv::kA2, G1Glv::kB1Abs)),
                          ff::ScalarFieldTag::kModulus) == 0);
}  // namespace gdetail

using G1Affine = Affine<G1Curve>;
using G1Jacobian = Jacobian<G1Curve>;

static_assert(G1Affine::Generator().IsOnCurve());
// Two Montgomery coordinates and nothing else: the binary key files' G1 layout.
static_assert(sizeof(G1Affine) == 64);
// (0, 0) is off the curve (0 != 0 + b), so it can stand for the identity.
static_assert(!G1Curve::kB.IsZero());

// phi on Jacobian coordinates: x = X / Z^2, so beta x = (beta X) / Z^2.
inline G1Jacobian Phi(const G1Jacobian& p) { return G1Jacobian{p.X * G1Glv::kBeta, p.Y, p.Z}; }

// Cofactor 1: every curve point lies in the group.
template <>
inline bool G1Affine::IsInSubgroup() const {
  return IsOnCurve();
}

// GLV split k = k1 + k2 * lambda with the endomorphism (x, y) -> (beta x, y).
template <>
G1Jacobian& G1Jacobian::ScalarMul(const G1Jacobian& p, const ff::Limbs& k);

namespace detail {
// k = k1 + k2 lambda mod r for k < r, with |k_i| < 2^127; exposed for tests.
std::array<SignedScalar, 2> GlvSplit(const ff::Limbs& k);
}  // namespace detail

// k[0] p + k[1] phi(p) = (k[0] + k[1] lambda) p for |k[i]| < 2^127: ScalarMul
// after its split, for callers whose scalars come split already (random ones
// drawn as two halves cost one doubling per bit of the longer half).
G1Jacobian MulSplit(const G1Jacobian& p, const std::array<SignedScalar, 2>& k);

// Many Jacobian points to affine with one shared inversion per block of points,
// blocks spread over the OpenMP threads. in and out have the same length.
void BatchToAffine(std::span<const G1Jacobian> in, std::span<G1Affine> out);

// k * p for k >= 0; k is reduced mod r first (a negative k by its Euclidean residue).
G1Jacobian ScalarMul(const G1Affine& p, const mpz_class& k);

// points[i] <- k points[i] for every i, one scalar k for all (reduced mod r
// first): a key's sections over a contribution's delta. The GLV split and
// width-5 NAFs of k are made once, so every point runs the same chain of
// about 127 doublings and 42 additions (plus 1 + 7 for its table of odd
// multiples, and 8 M for their phi images): no per-point planning or
// branching. Where the CPU has AVX-512 IFMA the chain runs on eight points at
// once in Jacobian lanes (dbl-2009-l, 2M + 5S; add-2007-bl, 11M + 5S), then
// one shared inversion per block to affine; portable = true takes the same chain one
// point at a time in Jacobian coordinates (the oracle of the lanes). A chain
// that would meet an exceptional case of the addition formula (it cannot for
// a point of prime order unless a partial sum of the chain is +-the added
// multiple mod r, decided once from k) falls back to ScalarMul per point.
void MulFixedScalar(std::span<G1Affine> points, const ff::Limbs& k, bool portable = false);

namespace detail {
// The shared chain of a fixed scalar: an op is a doubling (kChainDouble) or
// the addition of an odd multiple (2j + 1) p, j in the low bits, of its image
// under a power of the endomorphism (the part of the split, in kChainPart:
// phi for G1's part 1, psi^i for G2's part i) and/or its negation; the first
// op is always an addition, which starts the sum.
inline constexpr uint8_t kChainDouble = 0, kChainAdd = 0x80, kChainMinus = 0x20;
inline constexpr uint8_t kChainIndex = 0x07, kChainPartShift = 3, kChainPart = 0x18;
inline constexpr uint8_t kChainPhi = 1 << kChainPartShift;
static_assert((kChainPart >> kChainPartShift) == 3 && (kChainPart & (kChainIndex | kChainMinus | kChainAdd)) == 0);
// The chain spells out the scalar (a contribution's secret): it wipes itself.
struct FixedChain {
  FixedChain() = default;
  FixedChain(FixedChain&&) = default;  // the buffer moves, no copy is left
  FixedChain& operator=(FixedChain&&) = delete;
  ~FixedChain();
  std::vector<uint8_t> ops;
  bool zero = false;         // k = 0 mod r: every product is the identity
  bool exceptional = false;  // some addition would be a doubling or cancel
};
FixedChain PlanFixedScalar(const ff::Limbs& k);
void MulFixedPortable(std::span<G1Affine> points, const FixedChain& chain, const ff::Limbs& k);
}  // namespace detail

}  // namespace g16::curve
