#pragma once
// Square roots in F_p and F_p2: drawing curve points from a random x (the
// ceremony's hash to G2, the tests' random twist points).
#include <optional>

#include "curve/fp.hpp"
#include "curve/fp2.hpp"

namespace g16::curve {

// p = 3 mod 4: a^((p+1)/4) is a square root when one exists. One
// exponentiation (about 254 squarings and 120 products).
inline std::optional<Fp> SqrtFp(const Fp& a) {
  ff::Limbs e = Fp::kModulus;
  e[0] += 1;  // p + 1, no carry: p is odd
  ff::ShiftRight1(e);
  ff::ShiftRight1(e);
  Fp s;
  s.Exp(a, e);
  if (!(s * s == a)) return std::nullopt;
  return s;
}

// Square root in F_p2 through the norm (Adj, Rodriguez-Henriquez, "Square root
// computation over even extension fields", 2014, the complex method): if
// x^2 = a0 + a1 i then x0^2 = (a0 + sqrt(a0^2 + a1^2)) / 2 (or with the other
// root of the norm) and x1 = a1 / (2 x0). About four F_p roots.
inline std::optional<Fp2> SqrtFp2(const Fp2& a) {
  const std::optional<Fp> n = SqrtFp(a.c0 * a.c0 + a.c1 * a.c1);
  if (!n) return std::nullopt;
  const Fp half = Fp().Inverse(Fp::FromUint64(2));
  for (const Fp& t : {(a.c0 + *n) * half, (a.c0 - *n) * half}) {
    if (const std::optional<Fp> x0 = SqrtFp(t); x0 && !x0->IsZero()) {
      const Fp2 x{*x0, a.c1 * Fp().Inverse(*x0 + *x0)};
      if (x.Square() == a) return x;
    }
  }
  // a1 = 0 and a0 a non-square: the root is purely imaginary.
  if (const std::optional<Fp> y = SqrtFp(-a.c0); y && a.c1.IsZero()) return Fp2{Fp::Zero(), *y};
  return std::nullopt;
}

}  // namespace g16::curve
