#pragma once
// F_p2 = F_p[i] / (i^2 + 1); elements c0 + c1*i.
#include <cstdint>
#include <type_traits>

#include "curve/fp.hpp"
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

// Sums and differences are about half the work of a tower product. The
// field's own Add/Sub decide the final correction with a branch, which random
// operands mispredict half of the time; these correct with cmov / a mask
// instead. Plain x86-64 instructions, so no CPU check is needed.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(G16_FF_PORTABLE)
#define G16_CURVE_ADD_ASM 1
inline constexpr ff::Limbs kPWords = Fp::kModulus;

// b and p are read through base registers, which keeps the register demand
// within what an unoptimised, sanitised build can give.

// z = a + b - (p if a + b >= p); a + b < 2^255, so no carry leaves word 3.
inline void AddModAsm(ff::Limbs& z, const ff::Limbs& a, const ff::Limbs& b) {
  uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], t0, t1, t2, t3;
  asm("addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "movq %[r0], %[t0]\n\t"
      "movq %[r1], %[t1]\n\t"
      "movq %[r2], %[t2]\n\t"
      "movq %[r3], %[t3]\n\t"
      "subq 0(%[p]), %[t0]\n\t"
      "sbbq 8(%[p]), %[t1]\n\t"
      "sbbq 16(%[p]), %[t2]\n\t"
      "sbbq 24(%[p]), %[t3]\n\t"
      "cmovaeq %[t0], %[r0]\n\t"
      "cmovaeq %[t1], %[r1]\n\t"
      "cmovaeq %[t2], %[r2]\n\t"
      "cmovaeq %[t3], %[r3]"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [t3] "=&r"(t3)
      : [b] "r"(b.data()), [p] "r"(kPWords.data()), "m"(b), "m"(kPWords)
      : "cc");
  z = {r0, r1, r2, r3};
}

// z = a - b + (p if a < b).
inline void SubModAsm(ff::Limbs& z, const ff::Limbs& a, const ff::Limbs& b) {
  uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], t0, t1, t2, t3, m;
  asm("subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq 0(%[p]), %[t0]\n\t"
      "movq 8(%[p]), %[t1]\n\t"
      "movq 16(%[p]), %[t2]\n\t"
      "movq 24(%[p]), %[t3]\n\t"
      "andq %[m], %[t0]\n\t"
      "andq %[m], %[t1]\n\t"
      "andq %[m], %[t2]\n\t"
      "andq %[m], %[t3]\n\t"
      "addq %[t0], %[r0]\n\t"
      "adcq %[t1], %[r1]\n\t"
      "adcq %[t2], %[r2]\n\t"
      "adcq %[t3], %[r3]"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m)
      : [b] "r"(b.data()), [p] "r"(kPWords.data()), "m"(b), "m"(kPWords)
      : "cc");
  z = {r0, r1, r2, r3};
}
#else
#define G16_CURVE_ADD_ASM 0
#endif

// The tower's F_p sum and difference: the same values as Fp's + and -.
constexpr Fp FpAdd(const Fp& a, const Fp& b) {
#if G16_CURVE_ADD_ASM
  if (!std::is_constant_evaluated()) {
    Fp z;
    AddModAsm(z.v, a.v, b.v);
    return z;
  }
#endif
  return a + b;
}
constexpr Fp FpSub(const Fp& a, const Fp& b) {
#if G16_CURVE_ADD_ASM
  if (!std::is_constant_evaluated()) {
    Fp z;
    SubModAsm(z.v, a.v, b.v);
    return z;
  }
#endif
  return a - b;
}
constexpr Fp FpNeg(const Fp& a) { return FpSub(Fp::Zero(), a); }
}  // namespace detail

struct Fp2 {
  Fp c0, c1;

  static constexpr Fp2 Zero() { return {}; }
  static constexpr Fp2 One() { return {Fp::One(), Fp::Zero()}; }

  constexpr bool IsZero() const { return c0.IsZero() && c1.IsZero(); }
  constexpr bool IsOne() const { return c0.IsOne() && c1.IsZero(); }

  friend constexpr bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend constexpr Fp2 operator+(const Fp2& a, const Fp2& b) {
    return {detail::FpAdd(a.c0, b.c0), detail::FpAdd(a.c1, b.c1)};
  }
  friend constexpr Fp2 operator-(const Fp2& a, const Fp2& b) {
    return {detail::FpSub(a.c0, b.c0), detail::FpSub(a.c1, b.c1)};
  }
  friend constexpr Fp2 operator-(const Fp2& a) { return {detail::FpNeg(a.c0), detail::FpNeg(a.c1)}; }

  // Karatsuba: 3M + 5A.
  friend constexpr Fp2 operator*(const Fp2& a, const Fp2& b) {
    const Fp v0 = a.c0 * b.c0;
    const Fp v1 = a.c1 * b.c1;
    const Fp s = detail::FpAdd(a.c0, a.c1) * detail::FpAdd(b.c0, b.c1);
    return {detail::FpSub(v0, v1), detail::FpSub(detail::FpSub(s, v0), v1)};
  }
  constexpr Fp2& operator+=(const Fp2& b) { return *this = *this + b; }
  constexpr Fp2& operator-=(const Fp2& b) { return *this = *this - b; }
  constexpr Fp2& operator*=(const Fp2& b) { return *this = *this * b; }

  // Complex squaring: (c0 + c1)(c0 - c1) + 2 c0 c1 i, 2M.
  constexpr Fp2 Square() const {
    const Fp t = c0 * c1;
    return {detail::FpAdd(c0, c1) * detail::FpSub(c0, c1), detail::FpAdd(t, t)};
  }
  constexpr Fp2 Double() const { return {detail::FpAdd(c0, c0), detail::FpAdd(c1, c1)}; }
  constexpr Fp2 Halve() const { return {detail::HalveFp(c0), detail::HalveFp(c1)}; }
  constexpr Fp2 Conjugate() const { return {c0, detail::FpNeg(c1)}; }
  constexpr Fp2 MulByFp(const Fp& k) const { return {c0 * k, c1 * k}; }
  // Multiplication by xi = 9 + i, the non-residue that defines F_p6 and the twist.
  constexpr Fp2 MulByNonResidue() const {
    using detail::FpAdd;
    const Fp c0x2 = FpAdd(c0, c0), c0x4 = FpAdd(c0x2, c0x2), c0x8 = FpAdd(c0x4, c0x4);
    const Fp c1x2 = FpAdd(c1, c1), c1x4 = FpAdd(c1x2, c1x2), c1x8 = FpAdd(c1x4, c1x4);
    // (9 c0 - c1) + (c0 + 9 c1) i
    return {detail::FpSub(FpAdd(c0x8, c0), c1), FpAdd(c0, FpAdd(c1x8, c1))};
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

}  // namespace g16::curve
