#pragma once
// Binary point encoding: affine coordinates, 32 bytes big-endian each, in
// [0, p). G1: x || y (64 bytes). G2: x.c1 || x.c0 || y.c1 || y.c0 (128 bytes).
// The identity is all zero bytes.
#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::curve {

inline constexpr size_t kG1EncodedSize = 64;
inline constexpr size_t kG2EncodedSize = 128;

// Read the leading 64 / 128 bytes (the rest is ignored). Checks, in this order:
// length ("not enough data"), each coordinate in layout order ("coordinate
// exceeds modulus" / "coordinate equals modulus", the first bad one decides),
// then on the curve and, for G2, in the subgroup ("malformed point"). Exactly
// all-zero bytes give the identity without further test.
Result<G1Affine> DecodeG1(std::span<const uint8_t> in);
Result<G2Affine> DecodeG2(std::span<const uint8_t> in);

// The same without the curve and subgroup test, for loaders that run the
// expensive part over many points in parallel afterwards with CheckG1/CheckG2.
Result<G1Affine> DecodeG1Unchecked(std::span<const uint8_t> in);
Result<G2Affine> DecodeG2Unchecked(std::span<const uint8_t> in);

// The last decoding step: "malformed point" unless on the curve (and, for G2,
// in the subgroup). The identity passes.
Status CheckG1(const G1Affine& p);
Status CheckG2(const G2Affine& p);

void EncodeG1(const G1Affine& p, uint8_t out[kG1EncodedSize]);
void EncodeG2(const G2Affine& p, uint8_t out[kG2EncodedSize]);

}  // namespace g16::curve
