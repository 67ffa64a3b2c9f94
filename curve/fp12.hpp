#pragma once
// F_p12 = F_p6[w] / (w^2 - v); elements c0 + c1*w. Over F_p2 the basis is w^0..w^5
// with w^6 = xi: c0 holds w^0, w^2, w^4 and c1 holds w^1, w^3, w^5.
#include "curve/fp6.hpp"

namespace g16::curve {

struct Fp12 {
  Fp6 c0, c1;

  static constexpr Fp12 Zero() { return {}; }
  static constexpr Fp12 One() { return {Fp6::One(), Fp6::Zero()}; }
  constexpr bool IsZero() const { return c0.IsZero() && c1.IsZero(); }
  constexpr bool IsOne() const { return c0.IsOne() && c1.IsZero(); }

  friend constexpr bool operator==(const Fp12& a, const Fp12& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend constexpr Fp12 operator+(const Fp12& a, const Fp12& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  friend constexpr Fp12 operator-(const Fp12& a, const Fp12& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
  friend constexpr Fp12 operator-(const Fp12& a) { return {-a.c0, -a.c1}; }

  // Karatsuba over F_p6: 3 F_p6 multiplications (18M in F_p2).
  friend constexpr Fp12 operator*(const Fp12& a, const Fp12& b) {
    const Fp6 v0 = a.c0 * b.c0, v1 = a.c1 * b.c1;
    return {v0 + v1.MulByNonResidue(), (a.c0 + a.c1) * (b.c0 + b.c1) - v0 - v1};
  }
  constexpr Fp12& operator+=(const Fp12& b) { return *this = *this + b; }
  constexpr Fp12& operator-=(const Fp12& b) { return *this = *this - b; }
  constexpr Fp12& operator*=(const Fp12& b) { return *this = *this * b; }

  // Complex squaring (Devegili et al. 2006): 2 F_p6 multiplications.
  constexpr Fp12 Square() const {
    const Fp6 ab = c0 * c1;
    const Fp6 t = (c0 + c1) * (c0 + c1.MulByNonResidue());
    return {t - ab - ab.MulByNonResidue(), ab.Double()};
  }

  // x^(p^6): w^(p^6) = -w.
  constexpr Fp12 Conjugate() const { return {c0, -c1}; }

  // (c0 - c1 w) / (c0^2 - v c1^2); zero maps to zero.
  constexpr Fp12 Inverse() const {
    const Fp6 inv = (c0.Square() - c1.Square().MulByNonResidue()).Inverse();
    return {c0 * inv, -(c1 * inv)};
  }

  // Times a + b*w + c*w^3, the shape of every Miller-loop line value on the
  // D-type twist: F_p6 halves (a, 0, 0) and (b, c, 0), Karatsuba, 13M in F_p2.
  constexpr Fp12 MulBy034(const Fp2& a, const Fp2& b, const Fp2& c) const {
    const Fp6 t0 = c0.MulByFp2(a);
    const Fp6 t1 = c1.MulBy01(b, c);
    return {t0 + t1.MulByNonResidue(), (c0 + c1).MulBy01(a + b, c) - t0 - t1};
  }

  // Times x0 + x1 w + x2 w^2 + x3 w^3 + x4 w^4 (no w^5 term), the shape of a
  // product of two line values: the w-odd half is (x1, x3, 0), 17M in F_p2.
  constexpr Fp12 MulBy01234(const Fp2& x0, const Fp2& x1, const Fp2& x2, const Fp2& x3, const Fp2& x4) const {
    const Fp6 even{x0, x2, x4};
    const Fp6 t0 = c0 * even;
    const Fp6 t1 = c1.MulBy01(x1, x3);
    return {t0 + t1.MulByNonResidue(), (c0 + c1) * Fp6{x0 + x1, x2 + x3, x4} - t0 - t1};
  }

  // x^(p^k), k = 1, 2, 3: the F_p2 coefficient of w^j is raised to p^k and
  // multiplied by gamma_k[j].
  template <int K>
  constexpr Fp12 FrobeniusMap() const {
    const auto& g = detail::FrobeniusGamma<K>();
    using detail::Fp2FrobeniusPow;
    return {{Fp2FrobeniusPow<K>(c0.c0), Fp2FrobeniusPow<K>(c0.c1) * g[2], Fp2FrobeniusPow<K>(c0.c2) * g[4]},
            {Fp2FrobeniusPow<K>(c1.c0) * g[1], Fp2FrobeniusPow<K>(c1.c1) * g[3],
             Fp2FrobeniusPow<K>(c1.c2) * g[5]}};
  }

  // Squaring in the cyclotomic subgroup (order dividing p^4 - p^2 + 1, where
  // the easy part of the final exponentiation lands), Granger and Scott, "Faster squaring in
  // the cyclotomic subgroup of sixth degree extensions", PKC 2010. Viewing
  // F_p12 = F_p4[w]/(w^3 - z), F_p4 = F_p2[z]/(z^2 - xi), z = w^3, and
  // x = A0 + A1 w + A2 w^2:
  //   x^2 = (3 A0^2 - 2 conj(A0)) + (3 z A2^2 + 2 conj(A1)) w + (3 A1^2 - 2 conj(A2)) w^2,
  // conj(a + b z) = a - b z. Three F_p4 squarings, 9S in F_p2. Wrong outside
  // the cyclotomic subgroup.
  constexpr Fp12 CyclotomicSquare() const {
    // A0 = (w^0, w^3), A1 = (w^1, w^4), A2 = (w^2, w^5).
    const Fp2 &x0 = c0.c0, &y0 = c1.c1, &x1 = c1.c0, &y1 = c0.c2, &x2 = c0.c1, &y2 = c1.c2;
    // (x + y z)^2 = (x^2 + xi y^2) + 2xy z.
    struct Fp4 {
      Fp2 a, b;
    };
    const auto sq = [](const Fp2& x, const Fp2& y) {
      const Fp2 t0 = x.Square(), t1 = y.Square();
      return Fp4{t0 + t1.MulByNonResidue(), (x + y).Square() - t0 - t1};
    };
    // 3s - 2x and 3s + 2x.
    const auto minus = [](const Fp2& s, const Fp2& x) { return (s - x).Double() + s; };
    const auto plus = [](const Fp2& s, const Fp2& x) { return (s + x).Double() + s; };
    const Fp4 s0 = sq(x0, y0), s1 = sq(x1, y1), s2 = sq(x2, y2);
    // z (a + b z) = xi b + a z.
    const Fp2 zs2a = s2.b.MulByNonResidue();
    const Fp2 nx0 = minus(s0.a, x0), ny0 = plus(s0.b, y0);
    const Fp2 nx1 = plus(zs2a, x1), ny1 = minus(s2.a, y1);
    const Fp2 nx2 = minus(s1.a, x2), ny2 = plus(s1.b, y2);
    return {{nx0, nx2, ny1}, {nx1, ny0, ny2}};
  }

  constexpr Fp12 Exp(const ff::Limbs& e) const { return detail::PowLimbs(*this, e); }
};

}  // namespace g16::curve
