#pragma once
// Element: the BN254 scalar field F_q, q = r, the order of the BN254 groups.
#include <gmpxx.h>

#include "ff/field.hpp"

namespace g16::ff {

struct ScalarFieldTag {
  // q = 36u^4 + 36u^3 + 18u^2 + 6u + 1 for the BN parameter u = 4965661367192848881
  // (checked in curve/fp.hpp against the base field's polynomial).
  static constexpr const char* kDecimal =
      "21888242871839275222246405745257275088548364400416034343698204186575808495617";
  static constexpr Limbs kModulus = {0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d,
                                     0x30644e72e131a029};
};

using Element = Field<ScalarFieldTag>;
constexpr int ElementLimbs = 4;
constexpr unsigned ElementBits = Element::kBits;
static_assert(ElementBits == 254);
static_assert(FieldConstants<ScalarFieldTag>::qInvNeg == 0xc2e1f593efffffff);
static_assert(FieldConstants<ScalarFieldTag>::rSquare ==
              Limbs{0x1bb8e645ae216da7, 0x53fe3ab1e35c59e3, 0x8c49833d53bb8085, 0x0216d0b17f4e44a5});

// A new zero element owned by the caller.
inline Element NewElement() { return Element(); }

// The shared modulus q as a big integer, built once on first use.
inline const mpz_class& elementModulusBigInt() { return Element::ModulusBigInt(); }

}  // namespace g16::ff
