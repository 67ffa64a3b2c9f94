#pragma once
// F_p, the BN254 base field, on the same Montgomery template as the scalar field.
#include "ff/element.hpp"
#include "ff/field.hpp"

namespace g16::curve {

// The BN parameter: p and r are the BN polynomials evaluated at u.
inline constexpr ff::Limbs kBnU = {4965661367192848881ULL, 0, 0, 0};

namespace detail {
// 36u^4 + 36u^3 + c2*u^2 + 6u + 1 (p: c2 = 24, r: c2 = 18).
constexpr ff::Limbs BnPolynomial(uint64_t c2) {
  using namespace ff;
  const Limbs u = kBnU;
  const Limbs u2 = MulLow(u, u), u3 = MulLow(u2, u), u4 = MulLow(u3, u);
  Limbs acc = MulSmallAdd(u4, 36, 1);
  acc = Add(acc, MulSmallAdd(u3, 36, 0));
  acc = Add(acc, MulSmallAdd(u2, c2, 0));
  acc = Add(acc, MulSmallAdd(u, 6, 0));
  return acc;
}
}  // namespace detail

struct BaseFieldTag {
  static constexpr const char* kDecimal =
      "21888242871839275222246405745257275088696311157297823662689037894645226208583";
  static constexpr ff::Limbs kModulus = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                                         0x30644e72e131a029};
};

static_assert(ff::Compare(detail::BnPolynomial(24), BaseFieldTag::kModulus) == 0);
static_assert(ff::Compare(detail::BnPolynomial(18), ff::ScalarFieldTag::kModulus) == 0);

using Fp = ff::Field<BaseFieldTag>;

}  // namespace g16::curve
