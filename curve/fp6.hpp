#pragma once
// F_p6 = F_p2[v] / (v^3 - xi), xi = 9 + i; elements c0 + c1*v + c2*v^2.
// Also the Frobenius constants of the whole tower: with w^6 = xi (w the
// generator of F_p12 over F_p2, v = w^2), (a*w^j)^(p^k) = a^(p^k) * gamma_k[j] * w^j
// where gamma_k[j] = xi^(j*(p^k - 1)/6).
#include "curve/fp2.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

namespace detail {

// (p - 1) / 6, exact because p = 1 mod 6 for every BN prime.
inline constexpr ff::Limbs kPMinus1Over6 = DivExactSmall(kPMinus1, 6);

// gamma_1[j] = g^j with g = xi^((p-1)/6).
constexpr std::array<Fp2, 6> FrobeniusGamma1() {
  const Fp2 g = kXi.Exp(kPMinus1Over6);
  std::array<Fp2, 6> out{};
  out[0] = Fp2::One();
  for (int j = 1; j < 6; ++j) out[j] = out[j - 1] * g;
  return out;
}
inline constexpr std::array<Fp2, 6> kGamma1 = FrobeniusGamma1();
// g^6 = xi^(p-1) = xi^p / xi = conj(xi) / xi.
static_assert(kGamma1[5] * kGamma1[1] * kXi == kXi.Conjugate());

// gamma_2[j] = gamma_1[j]^(p+1) = conj(gamma_1[j]) * gamma_1[j], a norm, so in F_p.
constexpr std::array<Fp2, 6> FrobeniusGamma2() {
  std::array<Fp2, 6> out{};
  for (int j = 0; j < 6; ++j) out[j] = kGamma1[j] * kGamma1[j].Conjugate();
  return out;
}
inline constexpr std::array<Fp2, 6> kGamma2 = FrobeniusGamma2();
static_assert(kGamma2[1].c1.IsZero() && kGamma2[2].c1.IsZero() && kGamma2[3].c1.IsZero() &&
              kGamma2[4].c1.IsZero() && kGamma2[5].c1.IsZero());
// xi is a non-square in F_p2, so xi^((p^2-1)/2) = -1.
static_assert(kGamma2[3] == -Fp2::One());

// gamma_3[j] = gamma_1[j]^(p^2+p+1) = gamma_1[j] * gamma_2[j] (gamma_1[j]^(p^2) = gamma_1[j]).
constexpr std::array<Fp2, 6> FrobeniusGamma3() {
  std::array<Fp2, 6> out{};
  for (int j = 0; j < 6; ++j) out[j] = kGamma1[j] * kGamma2[j];
  return out;
}
inline constexpr std::array<Fp2, 6> kGamma3 = FrobeniusGamma3();

// The table for x -> x^(p^k), k = 1, 2, 3.
template <int K>
constexpr const std::array<Fp2, 6>& FrobeniusGamma() {
  static_assert(K >= 1 && K <= 3);
  if constexpr (K == 1) return kGamma1;
  else if constexpr (K == 2) return kGamma2;
  else return kGamma3;
}

// a^(p^k) for a in F_p2: conjugation for odd k, identity for even k.
template <int K>
constexpr Fp2 Fp2FrobeniusPow(const Fp2& a) {
  if constexpr (K % 2 == 1) return a.Conjugate();
  else return a;
}

}  // namespace detail

struct Fp6 {
  Fp2 c0, c1, c2;

  static constexpr Fp6 Zero() { return {}; }
  static constexpr Fp6 One() { return {Fp2::One(), Fp2::Zero(), Fp2::Zero()}; }
  constexpr bool IsZero() const { return c0.IsZero() && c1.IsZero() && c2.IsZero(); }
  constexpr bool IsOne() const { return c0.IsOne() && c1.IsZero() && c2.IsZero(); }

  friend constexpr bool operator==(const Fp6& a, const Fp6& b) {
    return a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2;
  }
  friend constexpr Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
  friend constexpr Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
  friend constexpr Fp6 operator-(const Fp6& a) { return {-a.c0, -a.c1, -a.c2}; }

  // Karatsuba for three terms (Devegili, O hEigeartaigh, Scott, Dahab,
  // "Multiplication and squaring on pairing-friendly fields", 2006): 6M.
  friend constexpr Fp6 operator*(const Fp6& a, const Fp6& b) {
    const Fp2 v0 = a.c0 * b.c0, v1 = a.c1 * b.c1, v2 = a.c2 * b.c2;
    return {((a.c1 + a.c2) * (b.c1 + b.c2) - v1 - v2).MulByNonResidue() + v0,
            (a.c0 + a.c1) * (b.c0 + b.c1) - v0 - v1 + v2.MulByNonResidue(),
            (a.c0 + a.c2) * (b.c0 + b.c2) - v0 - v2 + v1};
  }
  constexpr Fp6& operator+=(const Fp6& b) { return *this = *this + b; }
  constexpr Fp6& operator-=(const Fp6& b) { return *this = *this - b; }
  constexpr Fp6& operator*=(const Fp6& b) { return *this = *this * b; }

  // Chung-Hasan CH-SQR2 (same paper): 2M + 3S.
  constexpr Fp6 Square() const {
    const Fp2 s0 = c0.Square();
    const Fp2 s1 = (c0 * c1).Double();
    const Fp2 s2 = (c0 - c1 + c2).Square();
    const Fp2 s3 = (c1 * c2).Double();
    const Fp2 s4 = c2.Square();
    return {s0 + s3.MulByNonResidue(), s1 + s4.MulByNonResidue(), s1 + s2 + s3 - s0 - s4};
  }
  constexpr Fp6 Double() const { return {c0.Double(), c1.Double(), c2.Double()}; }

  // Times v: (c0 + c1 v + c2 v^2) v = xi c2 + c0 v + c1 v^2.
  constexpr Fp6 MulByNonResidue() const { return {c2.MulByNonResidue(), c0, c1}; }
  constexpr Fp6 MulByFp2(const Fp2& k) const { return {c0 * k, c1 * k, c2 * k}; }
  // Times b0 + b1 v (the shape of line values): Karatsuba with b2 = 0, 5M.
  constexpr Fp6 MulBy01(const Fp2& b0, const Fp2& b1) const {
    const Fp2 v0 = c0 * b0, v1 = c1 * b1;
    return {((c1 + c2) * b1 - v1).MulByNonResidue() + v0, (c0 + c1) * (b0 + b1) - v0 - v1,
            (c0 + c2) * b0 - v0 + v1};
  }

  // Adjugate over the norm (Scott, "Implementing cryptographic pairings", 2007);
  // zero maps to zero.
  constexpr Fp6 Inverse() const {
    const Fp2 t0 = c0.Square() - (c1 * c2).MulByNonResidue();
    const Fp2 t1 = c2.Square().MulByNonResidue() - c0 * c1;
    const Fp2 t2 = c1.Square() - c0 * c2;
    const Fp2 inv = (c0 * t0 + (c2 * t1 + c1 * t2).MulByNonResidue()).Inverse();
    return {t0 * inv, t1 * inv, t2 * inv};
  }

  // x^(p^k), k = 1, 2, 3: v^i = w^(2i) picks up gamma_k[2i].
  template <int K>
  constexpr Fp6 FrobeniusMap() const {
    const auto& g = detail::FrobeniusGamma<K>();
    return {detail::Fp2FrobeniusPow<K>(c0), detail::Fp2FrobeniusPow<K>(c1) * g[2],
            detail::Fp2FrobeniusPow<K>(c2) * g[4]};
  }
  constexpr Fp6 Exp(const ff::Limbs& e) const { return detail::PowLimbs(*this, e); }
};

}  // namespace g16::curve
