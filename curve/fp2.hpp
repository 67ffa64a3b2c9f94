#pragma once
// F_p2 = F_p[i] / (i^2 + 1); elements c0 + c1*i.
#include <cstdint>
#include <type_traits>

#include "curve/fp.hpp"
#include "ff/inline.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

namespace detail {
// x^e for a regular exponent, square-and-multiply from the top bit; serves every
// tower level (F needs One(), Square() and *).
template <class F>
constexpr F PowLimbs(const F& x, const ff::Limbs& e) {
  F acc = F::One();
  for (int bit = static_cast<int>(ff::BitLength(e)) - 1; bit >= 0; --bit) {
    acc = acc.Square();
    if (ff::TestBit(e, static_cast<unsigned>(bit))) acc = acc * x;
  }
  return acc;
}

// x / 2 on the Montgomery words: halving is linear, so it commutes with the
// Montgomery factor. An odd x becomes even by adding p (x + p < 2^255 fits).
constexpr Fp HalveFp(const Fp& x) {
  Fp r = x;
  if (r.v[0] & 1) ff::AddTo(r.v, r.v, Fp::kModulus);
  ff::ShiftRight1(r.v);
  return r;
}
}  // namespace detail

struct Fp2 {
  Fp c0, c1;

  static constexpr Fp2 Zero() { return {}; }
  static constexpr Fp2 One() { return {Fp::One(), Fp::Zero()}; }

  constexpr bool IsZero() const { return c0.IsZero() && c1.IsZero(); }
  constexpr bool IsOne() const { return c0.IsOne() && c1.IsZero(); }

  friend constexpr bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend G16_FF_INLINE constexpr Fp2 operator+(const Fp2& a, const Fp2& b) {
    return {a.c0 + b.c0, a.c1 + b.c1};
  }
  friend G16_FF_INLINE constexpr Fp2 operator-(const Fp2& a, const Fp2& b) {
    return {a.c0 - b.c0, a.c1 - b.c1};
  }
  friend G16_FF_INLINE constexpr Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }

  // Karatsuba on double-width products, one reduction per coefficient
  // (Fp::MulComplex): 3 products and 2 reductions.
  friend G16_FF_NOINLINE constexpr Fp2 operator*(const Fp2& a, const Fp2& b) {
    Fp2 r;
    Fp::MulComplex(r.c0, r.c1, a.c0, a.c1, b.c0, b.c1);
    return r;
  }
  G16_FF_INLINE constexpr Fp2& operator+=(const Fp2& b) { return *this = *this + b; }
  G16_FF_INLINE constexpr Fp2& operator-=(const Fp2& b) { return *this = *this - b; }
  G16_FF_INLINE constexpr Fp2& operator*=(const Fp2& b) { return *this = *this * b; }

  // Complex squaring: (c0 + c1)(c0 - c1) + 2 c0 c1 i, 2M.
  G16_FF_NOINLINE constexpr Fp2 Square() const {
    const Fp t = c0 * c1;
    return {(c0 + c1) * (c0 - c1), t + t};
  }
  G16_FF_INLINE constexpr Fp2 Double() const { return {c0 + c0, c1 + c1}; }
  constexpr Fp2 Halve() const { return {detail::HalveFp(c0), detail::HalveFp(c1)}; }
  G16_FF_INLINE constexpr Fp2 Conjugate() const { return {c0, -c1}; }
  G16_FF_NOINLINE constexpr Fp2 MulByFp(const Fp& k) const { return {c0 * k, c1 * k}; }
  // Multiplication by xi = 9 + i, the non-residue that defines F_p6 and the twist.
  G16_FF_NOINLINE constexpr Fp2 MulByNonResidue() const {
    const Fp c0x2 = c0 + c0, c0x4 = c0x2 + c0x2, c0x8 = c0x4 + c0x4;
    const Fp c1x2 = c1 + c1, c1x4 = c1x2 + c1x2, c1x8 = c1x4 + c1x4;
    // (9 c0 - c1) + (c0 + 9 c1) i
    return {c0x8 + c0 - c1, c0 + c1x8 + c1};
  }
  // 1 / (c0 + c1 i) = (c0 - c1 i) / (c0^2 + c1^2); zero maps to zero.
  constexpr Fp2 Inverse() const {
    Fp n = c0 * c0 + c1 * c1;
    n.Inverse(n);
    return {c0 * n, -(c1 * n)};
  }
  // x^p is the conjugate, since i^p = -i for p = 3 mod 4.
  constexpr Fp2 Frobenius() const { return Conjugate(); }
  constexpr Fp2 Exp(const ff::Limbs& e) const { return detail::PowLimbs(*this, e); }
};

namespace detail {

// a / d for a small divisor that divides a exactly (checked).
constexpr ff::Limbs DivExactSmall(const ff::Limbs& a, uint64_t d) {
  ff::Limbs q{};
  ff::u128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    const ff::u128 cur = (rem << 64) | a[i];
    q[i] = static_cast<uint64_t>(cur / d);
    rem = cur % d;
  }
  if (rem != 0) throw "not an exact division";  // fails constant evaluation
  return q;
}

// xi = 9 + i: the non-residue that defines F_p6 and the twist.
inline constexpr Fp2 kXi = {Fp::FromUint64(9), Fp::FromUint64(1)};

inline constexpr ff::Limbs kPMinus1 = {Fp::kModulus[0] - 1, Fp::kModulus[1], Fp::kModulus[2],
                                       Fp::kModulus[3]};

}  // namespace detail

}  // namespace g16::curve
