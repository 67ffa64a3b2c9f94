#pragma once
// Short Weierstrass groups y^2 = x^3 + b (a = 0) over F_p or F_p2, one template
// for G1 and G2. A curve description C provides the field type F, the constant
// kB and the generator (kGenX, kGenY).
//
// Points are plain records; operations write into the receiver and return it,
// and every operand may be the receiver itself (each formula reads all inputs
// into locals before it writes).
#include <cstdint>
#include <span>

#include "curve/fp.hpp"
#include "curve/fp2.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

namespace gdetail {
// The two field types spell squaring and inversion differently; these adaptors
// let the formulas below be written once.
template <class F>
inline constexpr F Plus(const F& a, const F& b) { return a + b; }
template <class F>
inline constexpr F Minus(const F& a, const F& b) { return a - b; }
template <class F>
inline constexpr F Negate(const F& a) { return -a; }
inline constexpr Fp Sq(const Fp& a) { return Fp().Square(a); }
inline constexpr Fp2 Sq(const Fp2& a) { return a.Square(); }
inline constexpr Fp Inv(const Fp& a) { return Fp().Inverse(a); }
inline constexpr Fp2 Inv(const Fp2& a) { return a.Inverse(); }
}  // namespace gdetail

// One half of a split scalar: |k| and its sign.
struct SignedScalar {
  ff::Limbs abs;
  bool negative;
};

// The identity is (0, 0): b != 0 puts that pair on neither curve, so the
// encoding is unambiguous, and a point is exactly its two coordinates in
// Montgomery form. That is the layout of the binary key files' point sections
// (zero bytes for the identity), so those can be used in place, and a G1 point
// fills 64 bytes: one cache line.
template <class C>
struct Affine {
  using F = typename C::F;
  F x, y;

  static constexpr Affine Identity() { return Affine{}; }
  static constexpr Affine Generator() { return Affine{C::kGenX, C::kGenY}; }

  constexpr bool IsIdentity() const { return x.IsZero() && y.IsZero(); }

  // The identity counts as on the curve.
  constexpr bool IsOnCurve() const {
    if (IsIdentity()) return true;
    return gdetail::Sq(y) == gdetail::Sq(x) * x + C::kB;
  }
  // On the curve and in the subgroup of order r (defined per group).
  bool IsInSubgroup() const;

  constexpr Affine Neg() const {
    if (IsIdentity()) return *this;
    return Affine{x, -y};
  }

  friend constexpr bool operator==(const Affine& a, const Affine& b) { return a.x == b.x && a.y == b.y; }
};

// Jacobian coordinates: (X, Y, Z) stands for (X / Z^2, Y / Z^3); Z = 0 is the
// identity (a value-initialised point is the identity).
template <class C>
struct Jacobian {
  using F = typename C::F;
  using AffinePoint = Affine<C>;
  F X, Y, Z;

  static constexpr Jacobian Identity() { return Jacobian{F::One(), F::One(), F::Zero()}; }
  static constexpr Jacobian FromAffine(const AffinePoint& a) {
    if (a.IsIdentity()) return Identity();
    return Jacobian{a.x, a.y, F::One()};
  }
  static constexpr Jacobian Generator() { return FromAffine(AffinePoint::Generator()); }

  constexpr bool IsIdentity() const { return Z.IsZero(); }

  // One field inversion; use BatchToAffine for many points.
  constexpr AffinePoint ToAffine() const {
    if (IsIdentity()) return AffinePoint::Identity();
    const F zi = gdetail::Inv(Z);
    const F zi2 = gdetail::Sq(zi);
    return AffinePoint{X * zi2, Y * zi2 * zi};
  }

  // EFD g1p/auto/shortw/jacobian-0, add-2007-bl: 11M + 5S. H = 0 is the
  // exceptional case of the formula: a == b (double) or a == -b (identity).
  constexpr Jacobian& Add(const Jacobian& a, const Jacobian& b) {
    using namespace gdetail;
    if (a.IsIdentity()) return *this = b;
    if (b.IsIdentity()) return *this = a;
    const F z1z1 = Sq(a.Z);
    const F z2z2 = Sq(b.Z);
    const F u1 = a.X * z2z2;
    const F u2 = b.X * z1z1;
    const F s1 = a.Y * b.Z * z2z2;
    const F s2 = b.Y * a.Z * z1z1;
    const F h = Minus(u2, u1);
    F r = Minus(s2, s1);
    if (h.IsZero()) {
      if (r.IsZero()) return Double(a);
      return *this = Identity();
    }
    const F i = Sq(Plus(h, h));
    const F j = h * i;
    r = Plus(r, r);
    const F v = u1 * i;
    const F x3 = Minus(Minus(Sq(r), j), Plus(v, v));
    const F s1j = s1 * j;
    const F y3 = Minus(r * Minus(v, x3), Plus(s1j, s1j));
    const F z3 = Minus(Sq(Plus(a.Z, b.Z)), Plus(z1z1, z2z2)) * h;
    X = x3;
    Y = y3;
    Z = z3;
    return *this;
  }

  // EFD madd-2007-bl (b has Z = 1): 7M + 4S, same exceptional cases as Add.
  constexpr Jacobian& AddMixed(const Jacobian& a, const AffinePoint& b) {
    using namespace gdetail;
    if (b.IsIdentity()) return *this = a;
    if (a.IsIdentity()) return *this = FromAffine(b);
    const F z1z1 = Sq(a.Z);
    const F u2 = b.x * z1z1;
    const F s2 = b.y * a.Z * z1z1;
    const F h = Minus(u2, a.X);
    F r = Minus(s2, a.Y);
    if (h.IsZero()) {
      if (r.IsZero()) return Double(a);
      return *this = Identity();
    }
    const F hh = Sq(h);
    F i = Plus(hh, hh);
    i = Plus(i, i);
    const F j = h * i;
    r = Plus(r, r);
    const F v = a.X * i;
    const F x3 = Minus(Minus(Sq(r), j), Plus(v, v));
    const F y1j = a.Y * j;
    const F y3 = Minus(r * Minus(v, x3), Plus(y1j, y1j));
    const F z3 = Minus(Sq(Plus(a.Z, h)), Plus(z1z1, hh));
    X = x3;
    Y = y3;
    Z = z3;
    return *this;
  }

  // EFD dbl-2009-l: 2M + 5S. The identity stays the identity (Z3 = 2 Y Z = 0).
  constexpr Jacobian& Double(const Jacobian& a) {
    using namespace gdetail;
    const F A = Sq(a.X);
    const F B = Sq(a.Y);
    const F Cc = Sq(B);
    F D = Minus(Sq(Plus(a.X, B)), Plus(A, Cc));
    D = Plus(D, D);
    const F E = Plus(Plus(A, A), A);
    const F x3 = Minus(Sq(E), Plus(D, D));
    F c8 = Plus(Cc, Cc);
    c8 = Plus(c8, c8);
    c8 = Plus(c8, c8);
    const F y3 = Minus(E * Minus(D, x3), c8);
    const F yz = a.Y * a.Z;
    X = x3;
    Y = y3;
    Z = Plus(yz, yz);
    return *this;
  }

  constexpr Jacobian& Neg(const Jacobian& a) {
    X = a.X;
    Y = gdetail::Negate(a.Y);
    Z = a.Z;
    return *this;
  }

  // k * p for any 256-bit k (reduced mod r first, so p must lie in the
  // order-r subgroup; every G1 curve point does). Defined per group with an
  // endomorphism split.
  Jacobian& ScalarMul(const Jacobian& p, const ff::Limbs& k);

  // Projective equality: X1 Z2^2 = X2 Z1^2 and Y1 Z2^3 = Y2 Z1^3.
  friend constexpr bool operator==(const Jacobian& a, const Jacobian& b) {
    const bool ia = a.IsIdentity(), ib = b.IsIdentity();
    if (ia || ib) return ia == ib;
    const F z1z1 = gdetail::Sq(a.Z);
    const F z2z2 = gdetail::Sq(b.Z);
    if (!(a.X * z2z2 == b.X * z1z1)) return false;
    return a.Y * z2z2 * b.Z == b.Y * z1z1 * a.Z;
  }
};

// Plain double-and-add over all 256 bits of k, no reduction and no
// endomorphism: valid for any point of the curve, kept as the oracle for
// ScalarMul and as the r-multiplication subgroup test.
template <class C>
constexpr Jacobian<C> ScalarMulReference(const Jacobian<C>& p, const ff::Limbs& k) {
  Jacobian<C> acc = Jacobian<C>::Identity();
  for (int bit = static_cast<int>(ff::BitLength(k)) - 1; bit >= 0; --bit) {
    acc.Double(acc);
    if (ff::TestBit(k, static_cast<unsigned>(bit))) acc.Add(acc, p);
  }
  return acc;
}

}  // namespace g16::curve
