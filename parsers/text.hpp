#pragma once
// Building blocks of the point and number texts, shared by the list-based API
// in parsers.hpp and the streaming file readers. Not part of the public API.
//
// The point decoders take the strings of one point text one at a time, so the
// file readers can convert each string as the JSON reader hands it over and
// never hold a key's texts in memory.
#include <gmpxx.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ff/element.hpp"
#include "ff/limbs.hpp"
#include "types/types.hpp"

namespace g16::parsers::detail {

// Number texts longer than this are refused before conversion (with the
// error of the operation reading them). Real values have at most 78 digits
// (plus a prefix, a sign and some leading zeros); the bound keeps a hostile
// text of millions of digits from costing seconds of big-integer work.
inline constexpr size_t kMaxNumberText = 1000;

// Decimal digits only (no sign: see the definition); the magnitude must stay
// below 2^256. Leading zeros are free. The hot path of key loading: no GMP.
bool ParseDecimalMagnitude(std::string_view s, ff::Limbs& out);

// 32 big-endian bytes of a 256-bit value.
void LimbsToBytesBE(const ff::Limbs& v, uint8_t out[32]);

// A scalar text into out (see stringToBigInt); false when it is no integer.
// Values below 2^256 go through Limbs, larger ones through GMP.
bool ParseScalarText(std::string_view s, mpz_class& out);
// The same value reduced modulo r, in Montgomery form (the compact key's
// coefficients); values of 256 bits or less need no GMP.
bool ParseScalarElement(std::string_view s, ff::Element& out);
// The scalar-text error for s: the fixed prefix and the text after any "0x".
Error ScalarTextError(std::string_view s);

// Optional sign and decimal digits, within int64 (table keys, integer fields).
bool ParseInt64(std::string_view s, int64_t& out);
Error TableIndexError(std::string_view s);

// Joins hexadecimal texts as one run of digits, two per byte, keeping the
// first N bytes (the decoders ignore what follows) and the first bad byte.
template <size_t N>
class HexBytes {
 public:
  void Feed(std::string_view digits) {
    if (digits.size() > kMaxNumberText) tooLong_ = true;
    if (tooLong_) return;
    for (char ch : digits) {
      int v = HexValue(ch);
      ++digits_;
      if (v < 0) {
        if (!bad_) bad_ = static_cast<unsigned char>(ch);
        continue;
      }
      if (bad_) continue;
      if (digits_ % 2 == 1) {
        high_ = static_cast<uint8_t>(v);
      } else {
        if (bytes_ < N) buf_[bytes_] = static_cast<uint8_t>(high_ << 4 | v);
        ++bytes_;
      }
    }
  }
  // A text past the length bound first, then an invalid digit, then an odd
  // total: each makes the whole text unusable.
  std::optional<Error> Check() const;
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return bytes_ < N ? bytes_ : N; }

  static int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

 private:
  std::array<uint8_t, N> buf_{};
  size_t bytes_ = 0;
  size_t digits_ = 0;
  uint8_t high_ = 0;
  bool tooLong_ = false;
  std::optional<unsigned char> bad_;
};

// The strings of one G1 text, in order. Finish gives the point or the first
// error in the order shape, number syntax, then the group decoder's checks.
class G1TextDecoder {
 public:
  void Add(std::string_view s);
  size_t count() const { return count_; }
  // checked = false leaves out the curve test, for callers that run it in
  // parallel afterwards (IsValid, PointError).
  Result<types::G1> Finish(bool checked) const;

 private:
  size_t count_ = 0;
  bool hex_ = false;
  bool parseError_ = false;
  bool yIsOne_ = false;
  std::array<uint8_t, 64> bytes_{};
  HexBytes<64> hexBytes_;
};

// The pairs of one G2 text: BeginPair, then that pair's strings.
class G2TextDecoder {
 public:
  void BeginPair();
  void Add(std::string_view s);
  size_t pairs() const { return pairs_; }
  Result<types::G2> Finish(bool checked) const;

 private:
  size_t pairs_ = 0;
  size_t inPair_ = 0;
  bool decided_ = false;
  bool hex_ = false;
  bool parseError_ = false;
  bool yc0IsOne_ = false;
  std::array<size_t, 2> pairLen_{};
  std::array<uint8_t, 128> bytes_{};  // x.c1 | x.c0 | y.c1 | y.c0
  HexBytes<128> hexBytes_;
};

// The curve (and for G2 subgroup) test left out by Finish(false).
bool IsValid(const types::G1& p);
bool IsValid(const types::G2& p);
// The group decoder's error for a point that failed IsValid.
Error PointError(const types::G1& p);
Error PointError(const types::G2& p);

}  // namespace g16::parsers::detail
