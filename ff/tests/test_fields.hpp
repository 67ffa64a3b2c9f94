#pragma once
// A second modulus for the field tests: the BN254 base field p. The curve
// package has its own tag; ff's tests stay below it, so they declare this one.
#include "ff/field.hpp"

namespace g16::ff::fixtures {

struct BaseFieldTestTag {
  static constexpr const char* kDecimal =
      "21888242871839275222246405745257275088696311157297823662689037894645226208583";
  static constexpr Limbs kModulus = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                                     0x30644e72e131a029};
};

}  // namespace g16::ff::fixtures
