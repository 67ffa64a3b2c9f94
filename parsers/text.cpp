// Number and point texts: scalar texts, decimal coordinates, G1 and G2 point
// texts in their decimal and hexadecimal forms.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>

#include "curve/encoding.hpp"
#include "parsers/parsers.hpp"
#include "parsers/text.hpp"

namespace g16::parsers {
namespace detail {
namespace {

static_assert(sizeof(mp_limb_t) == 8 && GMP_NAIL_BITS == 0, "limbs are copied word for word into GMP");

// 10^k for k <= 19: the chunk multipliers of the decimal reader (10^19 is the
// largest power of ten below 2^64).
constexpr std::array<uint64_t, 20> kPow10 = [] {
  std::array<uint64_t, 20> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();
static_assert(kPow10[19] == 10000000000000000000ULL);

// 2^256 has 78 decimal digits, so 78 significant digits is the longest text
// that can still fit; the multiply-add carry catches the values in between.
constexpr size_t kMaxDecimalDigits = 78;
constexpr size_t kMaxHexDigits = 64;

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Eight ASCII digits at p as one number, or false if any byte is no digit.
// SWAR on one little-endian word (Lemire, "Fast numeric string to integer
// conversion", 2018): 3 multiplications instead of 8 dependent steps.
static_assert(std::endian::native == std::endian::little);
bool EightDigits(const char* p, uint64_t& out) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kZeros = 0x3030303030303030ULL;
  // Every byte in 0x30..0x3f, and still there after adding 6: '0'..'9'.
  if ((v & kHigh) != kZeros || ((v + 0x0606060606060606ULL) & kHigh) != kZeros) return false;
  v -= kZeros;
  v = v * 10 + (v >> 8);  // pairs of digits in the even bytes
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
  out = v;
  return true;
}

// acc = acc * m + add over 256 bits; false if the result needs more.
bool MulAddSmall(ff::Limbs& acc, uint64_t m, uint64_t add) {
  uint64_t carry = add;
  for (auto& w : acc) carry = ff::madd1(w, m, carry, w);
  return carry == 0;
}

void LimbsToMpz(const ff::Limbs& v, bool negative, mpz_class& out) {
  int n = 4;
  while (n > 0 && v[n - 1] == 0) --n;
  mpz_ptr z = out.get_mpz_t();
  mp_limb_t* d = mpz_limbs_write(z, n > 0 ? n : 1);
  for (int i = 0; i < n; ++i) d[i] = v[i];
  mpz_limbs_finish(z, negative ? -n : n);
}

bool ParseHexMagnitude(std::string_view digits, ff::Limbs& out) {
  size_t start = 0;
  while (start < digits.size() && digits[start] == '0') ++start;
  if (digits.size() - start > kMaxHexDigits) return false;
  ff::Limbs acc{};
  size_t bit = 0;
  for (size_t i = digits.size(); i > start; --i, bit += 4) {
    acc[bit / 64] |= static_cast<uint64_t>(HexBytes<1>::HexValue(digits[i - 1])) << (bit % 64);
  }
  out = acc;
  return true;
}

void TrimHexPrefix(std::string_view& s) {
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.remove_prefix(2);
}

bool HasHexPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && s[1] == 'x'; }

// The identity is all zero bytes for the group decoders.
bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

bool ParseDecimalMagnitude(std::string_view s, ff::Limbs& out) {
  // A signed coordinate would name a different point under the same bytes
  // ("-y" read as y turns the text of -P into P), so no sign is taken here;
  // scalar texts strip theirs before they get here.
  if (s.empty() || s.size() > kMaxNumberText) return false;
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  const char* p = s.data() + i;
  const size_t n = s.size() - i;
  // Too long either way: as a number (>= 2^256) or as a text.
  if (n > kMaxDecimalDigits) return false;
  // A head of n mod 16 digits, then 16 at a time: acc = acc * 10^16 + chunk.
  const size_t head = n % 16;
  uint64_t v = 0;
  for (size_t k = 0; k < head; ++k) {
    if (!IsDigit(p[k])) return false;
    v = v * 10 + static_cast<uint64_t>(p[k] - '0');
  }
  ff::Limbs acc{v, 0, 0, 0};
  for (size_t k = head; k < n; k += 16) {
    uint64_t hi, lo;
    if (!EightDigits(p + k, hi) || !EightDigits(p + k + 8, lo)) return false;
    if (!MulAddSmall(acc, kPow10[16], hi * kPow10[8] + lo)) return false;
  }
  out = acc;
  return true;
}

void LimbsToBytesBE(const ff::Limbs& v, uint8_t out[32]) {
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 8; ++b) out[(3 - w) * 8 + (7 - b)] = static_cast<uint8_t>(v[w] >> (8 * b));
  }
}

namespace {

// A scalar text split into sign, base and digits, all checked; small holds the
// magnitude when it is below 2^256.
struct ScalarParts {
  bool negative = false;
  int base = 10;
  std::string_view digits;
  bool small = false;
  ff::Limbs magnitude{};
};

// A hexadecimal value must have a decimal text (the form public signals and
// other outputs are written in) within the same bound, or what was read could
// be written but not read back. 16^829 < 10^999 and 16^831 > 10^1000, so only
// 830 or 831 significant digits need the exact test.
bool FitsDecimalText(std::string_view hexDigits, bool negative) {
  while (!hexDigits.empty() && hexDigits[0] == '0') hexDigits.remove_prefix(1);
  if (hexDigits.size() <= 829) return true;
  if (hexDigits.size() >= 832) return false;
  // Below 10^k for k decimal digits; the sign takes one of the characters.
  const auto powerOfTen = [](unsigned long k) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, k);
    return p;
  };
  static const mpz_class kLimit[2] = {powerOfTen(kMaxNumberText), powerOfTen(kMaxNumberText - 1)};
  const mpz_class v(std::string(hexDigits), 16);
  return v < kLimit[negative ? 1 : 0];
}

bool SplitScalarText(std::string_view s, ScalarParts& out) {
  // Refused before any digit is looked at, so a hostile text of millions of
  // digits costs nothing; no real value comes near the bound.
  if (s.size() > kMaxNumberText) return false;
  if (HasHexPrefix(s)) {
    s.remove_prefix(2);
    out.base = 16;
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char ch : s) {
    if (out.base == 10 ? !IsDigit(ch) : HexBytes<1>::HexValue(ch) < 0) return false;
  }
  out.digits = s;
  out.small = out.base == 10 ? ParseDecimalMagnitude(s, out.magnitude) : ParseHexMagnitude(s, out.magnitude);
  return out.small || out.base == 10 || FitsDecimalText(s, out.negative);
}

// 2^256 or more: rare, left to GMP. The digits were checked, so GMP's
// tolerance of blanks never comes into play.
void LargeToMpz(const ScalarParts& p, mpz_class& out) {
  out.set_str(std::string(p.digits), p.base);
  if (p.negative) out = -out;
}

}  // namespace

bool ParseScalarText(std::string_view s, mpz_class& out) {
  ScalarParts p;
  if (!SplitScalarText(s, p)) return false;
  if (p.small) {
    LimbsToMpz(p.magnitude, p.negative, out);
  } else {
    LargeToMpz(p, out);
  }
  return true;
}

bool ParseScalarElement(std::string_view s, ff::Element& out) {
  ScalarParts p;
  if (!SplitScalarText(s, p)) return false;
  if (!p.small) {
    mpz_class v;
    LargeToMpz(p, v);
    out.SetBigInt(v);
    return true;
  }
  // Below 2^256 < 6r: a few subtractions reduce it.
  ff::Limbs v = p.magnitude;
  while (ff::Compare(v, ff::Element::kModulus) >= 0) ff::SubTo(v, v, ff::Element::kModulus);
  out = ff::Element::FromRegular(v);
  if (p.negative) out.Neg(out);
  return true;
}

Error ScalarTextError(std::string_view s) {
  TrimHexPrefix(s);
  // A text past the bound is shown by its head only: an error line of
  // megabytes helps nobody.
  if (s.size() > kMaxNumberText) {
    return Error{std::string(kErrBigIntPrefix) + std::string(s.substr(0, 40)) + "... (more than " +
                 std::to_string(kMaxNumberText) + " characters)"};
  }
  return Error{std::string(kErrBigIntPrefix) + std::string(s)};
}

bool ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate the magnitude as unsigned so that INT64_MIN is reachable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

Error TableIndexError(std::string_view s) {
  if (s.size() > kMaxNumberText) {
    return Error{"cannot read table index \"" + std::string(s.substr(0, 40)) + "...\" (more than " +
                 std::to_string(kMaxNumberText) + " characters) as a 64-bit integer"};
  }
  return Error{"cannot read table index \"" + std::string(s) + "\" as a 64-bit integer"};
}

template <size_t N>
std::optional<Error> HexBytes<N>::Check() const {
  if (tooLong_) return Error{"hexadecimal text longer than " + std::to_string(kMaxNumberText) + " digits"};
  if (bad_) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char c = *bad_;
    std::string shown = c >= 0x20 && c < 0x7f ? std::string("'") + static_cast<char>(c) + "'"
                                              : std::string("0x") + kHex[c >> 4] + kHex[c & 15];
    return Error{"invalid hexadecimal digit " + shown};
  }
  if (digits_ % 2 != 0) return Error{"odd number of hexadecimal digits"};
  return std::nullopt;
}
template class HexBytes<64>;
template class HexBytes<128>;

void G1TextDecoder::Add(std::string_view s) {
  const size_t i = count_++;
  if (i == 0) hex_ = HasHexPrefix(s);
  if (i > 1) return;  // z and anything after it are never read
  if (hex_) {
    TrimHexPrefix(s);
    hexBytes_.Feed(s);
    return;
  }
  if (i == 1) yIsOne_ = s == "1";
  ff::Limbs v;
  if (!ParseDecimalMagnitude(s, v)) {
    parseError_ = true;
    return;
  }
  LimbsToBytesBE(v, bytes_.data() + 32 * i);
}

Result<types::G1> G1TextDecoder::Finish(bool checked) const {
  if (count_ < 3) return Error{std::string(kErrG1NotEnoughData)};
  std::span<const uint8_t> in;
  std::array<uint8_t, 64> zero{};
  if (hex_) {
    if (auto e = hexBytes_.Check()) return *e;
    in = {hexBytes_.data(), hexBytes_.size()};
  } else {
    if (parseError_) return Error{std::string(kErrG1Parse)};
    // (0 : 1 : z) is how the key files write infinity.
    bool infinity = yIsOne_ && AllZero(std::span(bytes_).first(32));
    in = infinity ? std::span<const uint8_t>(zero) : std::span<const uint8_t>(bytes_);
  }
  return checked ? curve::DecodeG1(in) : curve::DecodeG1Unchecked(in);
}

void G2TextDecoder::BeginPair() {
  ++pairs_;
  inPair_ = 0;
  // A first pair without strings decides nothing: the form is then decimal.
  if (pairs_ == 2) decided_ = true;
}

void G2TextDecoder::Add(std::string_view s) {
  const size_t pair = pairs_ - 1, i = inPair_++;
  if (!decided_) {
    decided_ = true;
    hex_ = HasHexPrefix(s);
  }
  if (pair > 1) return;  // z and anything after it are never read
  if (hex_) {
    TrimHexPrefix(s);
    hexBytes_.Feed(s);
    return;
  }
  if (i > 1) return;
  pairLen_[pair] = i + 1;
  if (pair == 1 && i == 0) yc0IsOne_ = s == "1";
  ff::Limbs v;
  if (!ParseDecimalMagnitude(s, v)) {
    parseError_ = true;
    return;
  }
  // Text order is c0, c1; the encoding wants c1 first.
  LimbsToBytesBE(v, bytes_.data() + 32 * (2 * pair + (1 - i)));
}

Result<types::G2> G2TextDecoder::Finish(bool checked) const {
  if (pairs_ < 3) return Error{std::string(kErrG2NotEnoughData)};
  std::span<const uint8_t> in;
  std::array<uint8_t, 128> zero{};
  if (hex_) {
    if (auto e = hexBytes_.Check()) return *e;
    in = {hexBytes_.data(), hexBytes_.size()};
  } else {
    if (pairLen_[0] < 2 || pairLen_[1] < 2) return Error{std::string(kErrG2NotEnoughData)};
    if (parseError_) return Error{std::string(kErrBytesParse)};
    // ([0, 0], [1, 0], z) is how the key files write infinity.
    std::span<const uint8_t> b(bytes_);
    bool infinity = yc0IsOne_ && AllZero(b.first(96));
    in = infinity ? std::span<const uint8_t>(zero) : b;
  }
  return checked ? curve::DecodeG2(in) : curve::DecodeG2Unchecked(in);
}

bool IsValid(const types::G1& p) { return !curve::CheckG1(p); }
bool IsValid(const types::G2& p) { return !curve::CheckG2(p); }
Error PointError(const types::G1& p) { return curve::CheckG1(p).value_or(Error{"malformed point"}); }
Error PointError(const types::G2& p) { return curve::CheckG2(p).value_or(Error{"malformed point"}); }

}  // namespace detail

// ---- The list-based operations -----------------------------------------------

Result<mpz_class> stringToBigInt(std::string_view s) {
  mpz_class v;
  if (!detail::ParseScalarText(s, v)) return detail::ScalarTextError(s);
  return v;
}

Result<Bytes32> stringToBytes(std::string_view s) {
  ff::Limbs v;
  if (!detail::ParseDecimalMagnitude(s, v)) return Error{std::string(kErrBytesParse)};
  Bytes32 out;
  detail::LimbsToBytesBE(v, out.data());
  return out;
}

Bytes32 addZPadding(std::span<const uint8_t> b) {
  Bytes32 out{};
  if (b.size() > out.size()) b = b.last(out.size());
  std::copy(b.begin(), b.end(), out.end() - static_cast<std::ptrdiff_t>(b.size()));
  return out;
}

Result<types::G1> stringToG1(std::span<const std::string> h) {
  detail::G1TextDecoder d;
  for (const auto& s : h) d.Add(s);
  return d.Finish(true);
}

Result<types::G2> stringToG2(std::span<const std::vector<std::string>> h) {
  detail::G2TextDecoder d;
  for (const auto& pair : h) {
    d.BeginPair();
    for (const auto& s : pair) d.Add(s);
  }
  return d.Finish(true);
}

template <class Point, class Text, class One>
Result<std::vector<Point>> ArrayOf(std::span<const Text> h, One one) {
  std::vector<Point> out;
  out.reserve(h.size());
  for (const auto& t : h) {
    auto r = one(t);
    if (!r.ok()) return r.error();
    out.push_back(*r);
  }
  return out;
}

Result<std::vector<types::G1>> arrayStringToG1(std::span<const G1Text> h) {
  return ArrayOf<types::G1>(h, [](const G1Text& t) { return stringToG1(t); });
}

Result<std::vector<types::G2>> arrayStringToG2(std::span<const G2Text> h) {
  return ArrayOf<types::G2>(h, [](const G2Text& t) { return stringToG2(t); });
}

}  // namespace g16::parsers
