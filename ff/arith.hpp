#pragma once
// 64 x 64 -> 128-bit multiply-add primitives used by the Montgomery routines.
// Each result is exact: a*b + c + d + e*2^64 never exceeds 2^128 - 1 for the
// argument ranges the callers use (all words < 2^64, e below 2^63).
#include <cstdint>

namespace g16::ff {

using u128 = unsigned __int128;

// hi word of a*b + c (the caller knows the low word is zero or does not need it).
inline constexpr uint64_t madd0(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>((static_cast<u128>(a) * b + c) >> 64);
}

// (hi, lo) = a*b + c
inline constexpr uint64_t madd1(uint64_t a, uint64_t b, uint64_t c, uint64_t& lo) {
  u128 t = static_cast<u128>(a) * b + c;
  lo = static_cast<uint64_t>(t);
  return static_cast<uint64_t>(t >> 64);
}

// (hi, lo) = a*b + c + d
inline constexpr uint64_t madd2(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t& lo) {
  u128 t = static_cast<u128>(a) * b + c;
  t += d;
  lo = static_cast<uint64_t>(t);
  return static_cast<uint64_t>(t >> 64);
}

// (hi, lo) = a*b + c + d + e*2^64: e joins the high word with the carry of the low one.
inline constexpr uint64_t madd3(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t& lo) {
  u128 t = static_cast<u128>(a) * b + c;
  t += d;
  lo = static_cast<uint64_t>(t);
  return static_cast<uint64_t>(t >> 64) + e;
}

// (sum, carry out) of a + b + carry in.
inline constexpr uint64_t addc(uint64_t a, uint64_t b, uint64_t carry_in, uint64_t& carry_out) {
  u128 t = static_cast<u128>(a) + b + carry_in;
  carry_out = static_cast<uint64_t>(t >> 64);
  return static_cast<uint64_t>(t);
}

// (difference, borrow out) of a - b - borrow in.
inline constexpr uint64_t subb(uint64_t a, uint64_t b, uint64_t borrow_in, uint64_t& borrow_out) {
  u128 t = static_cast<u128>(a) - b - borrow_in;
  borrow_out = static_cast<uint64_t>(t >> 64) & 1;
  return static_cast<uint64_t>(t);
}

}  // namespace g16::ff
