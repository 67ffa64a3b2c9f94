#pragma once
// Fixed 256-bit unsigned integers as four little-endian 64-bit words, with the
// constexpr helpers used to derive field constants at compile time.
#include <array>
#include <cstdint>
#include <string_view>

#include "ff/arith.hpp"

namespace g16::ff {

using Limbs = std::array<uint64_t, 4>;

constexpr int Compare(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

constexpr bool IsZero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// a + b, returns the carry out of word 3.
constexpr uint64_t AddTo(Limbs& out, const Limbs& a, const Limbs& b) {
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) out[i] = addc(a[i], b[i], c, c);
  return c;
}

// a - b, returns the borrow out of word 3.
constexpr uint64_t SubTo(Limbs& out, const Limbs& a, const Limbs& b) {
  uint64_t br = 0;
  for (int i = 0; i < 4; ++i) out[i] = subb(a[i], b[i], br, br);
  return br;
}

constexpr void ShiftRight1(Limbs& a) {
  a[0] = (a[0] >> 1) | (a[1] << 63);
  a[1] = (a[1] >> 1) | (a[2] << 63);
  a[2] = (a[2] >> 1) | (a[3] << 63);
  a[3] >>= 1;
}

// a >> k for 0 < k < 64.
constexpr void ShiftRight(Limbs& a, unsigned k) {
  a[0] = (a[0] >> k) | (a[1] << (64 - k));
  a[1] = (a[1] >> k) | (a[2] << (64 - k));
  a[2] = (a[2] >> k) | (a[3] << (64 - k));
  a[3] >>= k;
}

constexpr bool TestBit(const Limbs& a, unsigned bit) { return (a[bit / 64] >> (bit % 64)) & 1; }

constexpr unsigned BitLength(const Limbs& a) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != 0) return static_cast<unsigned>(64 * i + 64 - __builtin_clzll(a[i]));
  }
  return 0;
}

// a * m + add for a small multiplier, dropping what overflows 256 bits; the
// compile-time users stay far below that.
constexpr Limbs MulSmallAdd(const Limbs& a, uint64_t m, uint64_t add) {
  Limbs r{};
  uint64_t carry = add;
  for (int i = 0; i < 4; ++i) carry = madd1(a[i], m, carry, r[i]);
  return r;
}

// Full 256 x 256 product truncated to 256 bits (compile-time derivations only).
constexpr Limbs MulLow(const Limbs& a, const Limbs& b) {
  Limbs r{};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; i + j < 4; ++j) carry = madd2(a[i], b[j], r[i + j], carry, r[i + j]);
  }
  return r;
}

constexpr Limbs Add(const Limbs& a, const Limbs& b) {
  Limbs r{};
  AddTo(r, a, b);
  return r;
}

// Decimal text to words; used to tie the hex words to the published decimal values.
constexpr Limbs FromDecimal(std::string_view s) {
  Limbs r{};
  for (char ch : s) r = MulSmallAdd(r, 10, static_cast<uint64_t>(ch - '0'));
  return r;
}

// 2^k mod m by doubling, for m < 2^255.
constexpr Limbs PowerOfTwoMod(unsigned k, const Limbs& m) {
  Limbs x{1, 0, 0, 0};
  for (unsigned i = 0; i < k; ++i) {
    Limbs d{};
    AddTo(d, x, x);
    if (Compare(d, m) >= 0) SubTo(d, d, m);
    x = d;
  }
  return x;
}

// -m^(-1) mod 2^64 by Newton's iteration x <- x(2 - m x), which doubles the
// number of correct low bits each step (1 -> 2 -> ... -> 64 after six steps).
constexpr uint64_t NegInverse64(uint64_t m0) {
  uint64_t x = 1;
  for (int i = 0; i < 6; ++i) x *= 2 - m0 * x;
  return ~x + 1;
}

}  // namespace g16::ff
