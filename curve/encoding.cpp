/*
 * Converts curve points to and from fixed-size big-endian bytes. Decoding goes in stages: the
 * length test, the all-zero shortcut to the identity, the coordinates with their range check, then
 * the curve or subgroup test, which the unchecked decoders leave to the caller. The first stage to
 * fail returns its error at once, so this order fixes which message input with several faults
 * gets. Encoding writes coordinates in the order the decoders read them.
 */
#include "curve/encoding.hpp"

#include <algorithm>
#include <cstring>

namespace g16::curve {

namespace {

const char* const kNotEnoughData = "not enough data";
const char* const kExceedsModulus = "coordinate exceeds modulus";
const char* const kEqualsModulus = "coordinate equals modulus";
const char* const kMalformedPoint = "malformed point";

// 32 big-endian bytes to words, with the range check against p.
Status ReadCoordinate(const uint8_t* in, Fp& out) {
  ff::Limbs w{};
  for (int i = 0; i < 4; ++i) {
    uint64_t word = 0;
    // Words run from least to most significant but bytes the other way, so word 0 comes from bytes
    // 24 to 31 and word 3 from bytes 0 to 7.
    for (int b = 0; b < 8; ++b) word = (word << 8) | in[8 * (3 - i) + b];
    w[i] = word;
  }
  const int c = ff::Compare(w, Fp::kModulus);
  if (c > 0) return Error{kExceedsModulus};
  // Equality is refused too, since p would otherwise be a second encoding of zero.
  if (c == 0) return Error{kEqualsModulus};
  out = Fp::FromRegular(w);
  return std::nullopt;
}

bool AllZero(std::span<const uint8_t> in) {
  return std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0; });
}

// Reads n coordinates in layout order; the first bad one decides.
template <size_t N>
Status ReadCoordinates(std::span<const uint8_t> in, Fp* const (&dst)[N]) {
  for (size_t i = 0; i < N; ++i) {
    // A Status holds a value only on failure, so this branch is the error path.
    if (Status s = ReadCoordinate(in.data() + 32 * i, *dst[i])) return s;
  }
  return std::nullopt;
}

}  // namespace

Result<G1Affine> DecodeG1Unchecked(std::span<const uint8_t> in) {
  if (in.size() < kG1EncodedSize) return Error{kNotEnoughData};
  in = in.first(kG1EncodedSize);
  if (AllZero(in)) return G1Affine::Identity();
  G1Affine p;
  if (Status s = ReadCoordinates(in, {&p.x, &p.y})) return *s;
  return p;
}

Result<G2Affine> DecodeG2Unchecked(std::span<const uint8_t> in) {
  if (in.size() < kG2EncodedSize) return Error{kNotEnoughData};
  in = in.first(kG2EncodedSize);
  if (AllZero(in)) return G2Affine::Identity();
  G2Affine p;
  // The c1 parts come first: bytes 0 to 31 fill x.c1 and bytes 96 to 127 fill y.c0, matching
  // EncodeG2.
  if (Status s = ReadCoordinates(in, {&p.x.c1, &p.x.c0, &p.y.c1, &p.y.c0})) return *s;
  return p;
}

Status CheckG1(const G1Affine& p) {
  if (!p.IsOnCurve()) return Error{kMalformedPoint};
  return std::nullopt;
}

Status CheckG2(const G2Affine& p) {
  if (!p.IsInSubgroup()) return Error{kMalformedPoint};
  return std::nullopt;
}

Result<G1Affine> DecodeG1(std::span<const uint8_t> in) {
  Result<G1Affine> p = DecodeG1Unchecked(in);
  if (!p.ok()) return p;
  if (Status s = CheckG1(*p)) return *s;
  return p;
}

Result<G2Affine> DecodeG2(std::span<const uint8_t> in) {
  Result<G2Affine> p = DecodeG2Unchecked(in);
  if (!p.ok()) return p;
  if (Status s = CheckG2(*p)) return *s;
  return p;
}

void EncodeG1(const G1Affine& p, uint8_t out[kG1EncodedSize]) {
  if (p.IsIdentity()) {
    std::memset(out, 0, kG1EncodedSize);
    return;
  }
  p.x.ToBytesBE(out);
  p.y.ToBytesBE(out + 32);
}

void EncodeG2(const G2Affine& p, uint8_t out[kG2EncodedSize]) {
  if (p.IsIdentity()) {
    std::memset(out, 0, kG2EncodedSize);
    return;
  }
  p.x.c1.ToBytesBE(out);
  p.x.c0.ToBytesBE(out + 32);
  p.y.c1.ToBytesBE(out + 64);
  p.y.c0.ToBytesBE(out + 96);
}

}  // namespace g16::curve
