#pragma once
// Prime fields below 2^254 in Montgomery form, four 64-bit words, radix 2^256.
// One template serves the scalar field (Element) and the curve's base field
// (curve::Fp); only the modulus differs, every other constant is derived here.
#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ff/addsub.hpp"
#include "ff/arith.hpp"
#include "ff/cpu.hpp"
#include "ff/divsteps.hpp"
#include "ff/inline.hpp"
#include "ff/limbs.hpp"
#include "ff/mul_adx.hpp"

namespace g16::ff {

// A Tag names one field: `static constexpr Limbs kModulus` and the modulus'
// decimal text `static constexpr const char* kDecimal`.
template <class Tag>
struct FieldConstants {
  static constexpr Limbs q = Tag::kModulus;
  // The no-carry CIOS (detail::MulPortable) drops the extra carry words of
  // textbook CIOS: with q[3] < (2^64 - 1)/2 - 1 the running value stays below
  // 2q, so the top word of a pass, hi(x_i y_3) + hi(m q_3) + two carries,
  // cannot overflow and the last multiply-add of a pass takes both carries.
  static_assert(q[3] < ~uint64_t{0} / 2 - 1, "modulus too large for the no-carry CIOS");
  // The rest of the code wants two free top bits (q < 2^254): the doubled cross
  // products of a squaring and the sum a + b of reduced values stay in four words.
  static_assert(q[3] < (uint64_t{1} << 62), "modulus needs two free top bits");
  static_assert((q[0] & 1) == 1, "modulus must be odd");
  static_assert(Compare(FromDecimal(Tag::kDecimal), q) == 0, "words and decimal text disagree");
  // -q^(-1) mod 2^64: q[0] * qInvNeg == -1 mod 2^64.
  static constexpr uint64_t qInvNeg = NegInverse64(q[0]);
  static_assert(q[0] * qInvNeg == ~uint64_t{0});
  // 2^256 mod q: the Montgomery form of one.
  static constexpr Limbs rOne = PowerOfTwoMod(256, q);
  // 2^512 mod q: multiplying by it enters Montgomery form.
  static constexpr Limbs rSquare = PowerOfTwoMod(512, q);
  static constexpr unsigned bits = BitLength(q);
  // 1/q mod 2^62 for the divstep inversion's exact division by 2^62.
  static constexpr uint64_t qInv62 = (0 - qInvNeg) & divsteps::kMask62;
  static_assert(((q[0] * qInv62) & divsteps::kMask62) == 1);
};

namespace detail {

// Subtract q once if z >= q (z < 2q on entry). After a Montgomery reduction
// that happens rarely (about q / 4R, 5% for these moduli), so the branch is well
// predicted; a mask select measured slower (GCC turns it into vector selects
// over memory).
template <class Tag>
inline constexpr void ReduceOnce(Limbs& z) {
  constexpr Limbs q = FieldConstants<Tag>::q;
  Limbs t{};
  if (!SubTo(t, z, q)) z = t;
}

// CIOS Montgomery multiplication without extra carry words (Koc, Acar, Kaliski,
// "Analyzing and comparing Montgomery multiplication algorithms", 1996, with the
// no-carry refinement for a top modulus word below (2^64 - 1)/2 - 1, checked in
// FieldConstants). 16 word products for x*y and 16 for m*q per call. Inputs
// reduced; z may alias x or y (t is separate).
template <class Tag>
inline constexpr void MulPortable(Limbs& z, const Limbs& x, const Limbs& y) {
  constexpr Limbs q = FieldConstants<Tag>::q;
  constexpr uint64_t inv = FieldConstants<Tag>::qInvNeg;
  uint64_t t[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const uint64_t v = x[i];
    uint64_t c0 = 0, c1 = 0, c2 = 0;
    c1 = madd1(v, y[0], t[0], c0);
    const uint64_t m = c0 * inv;
    c2 = madd0(m, q[0], c0);
    c1 = madd2(v, y[1], c1, t[1], c0);
    c2 = madd2(m, q[1], c2, c0, t[0]);
    c1 = madd2(v, y[2], c1, t[2], c0);
    c2 = madd2(m, q[2], c2, c0, t[1]);
    c1 = madd2(v, y[3], c1, t[3], c0);
    t[3] = madd3(m, q[3], c0, c2, c1, t[2]);
  }
  z = {t[0], t[1], t[2], t[3]};
  ReduceOnce<Tag>(z);
}

// t = x * y, eight words, for any x, y < 2^256.
inline constexpr void MulWidePortable(uint64_t (&t)[8], const Limbs& x, const Limbs& y) {
  for (auto& w : t) w = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) carry = madd2(x[i], y[j], t[i + j], carry, t[i + j]);
    t[i + 4] = carry;
  }
}

// z = t * 2^(-256) mod q for an eight-word t < q 2^256: (t + m q) / 2^256 < 2q,
// one subtraction.
template <class Tag>
inline constexpr void RedcWidePortable(Limbs& z, const uint64_t (&t)[8]) {
  constexpr Limbs q = FieldConstants<Tag>::q;
  constexpr uint64_t inv = FieldConstants<Tag>::qInvNeg;
  uint64_t w[8] = {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = w[i] * inv;
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) carry = madd2(m, q[j], w[i + j], carry, w[i + j]);
    for (int k = i + 4; k < 8; ++k) w[k] = addc(w[k], carry, 0, carry);
  }
  z = {w[4], w[5], w[6], w[7]};
  ReduceOnce<Tag>(z);
}

// (z0, z1) = (a0 b0 - a1 b1, a0 b1 + a1 b0) * 2^(-256) mod q: the product in
// F_q[i]/(i^2 + 1), Karatsuba over unreduced double-width products with one
// reduction per coefficient (lazy reduction, as in Aranha, Karabina, Longa,
// Gebotys, Lopez, "Faster explicit formulas for computing pairings over ordinary
// curves", 2011): 48 word products and two reductions (32 + 8), against
// 48 + 48 + 12 for three Montgomery products. The imaginary part
// (a0 + a1)(b0 + b1) - a0 b0 - a1 b1 < 2q^2 and the real part a0 b0 - a1 b1,
// lifted by q 2^256 when negative, both lie below q 2^256 as the reduction
// needs. Outputs may alias any input.
template <class Tag>
inline constexpr void MulComplexPortable(Limbs& z0, Limbs& z1, const Limbs& a0, const Limbs& a1,
                                         const Limbs& b0, const Limbs& b1) {
  constexpr Limbs q = FieldConstants<Tag>::q;
  Limbs sa{}, sb{};
  AddTo(sa, a0, a1);  // below 2q < 2^255
  AddTo(sb, b0, b1);
  uint64_t v0[8], v1[8], s[8];
  MulWidePortable(v0, a0, b0);
  MulWidePortable(v1, a1, b1);
  MulWidePortable(s, sa, sb);
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) s[i] = subb(s[i], v0[i], borrow, borrow);
  borrow = 0;
  for (int i = 0; i < 8; ++i) s[i] = subb(s[i], v1[i], borrow, borrow);
  borrow = 0;
  for (int i = 0; i < 8; ++i) v0[i] = subb(v0[i], v1[i], borrow, borrow);
  const uint64_t mask = 0 - borrow;
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) v0[i + 4] = addc(v0[i + 4], q[i] & mask, carry, carry);
  RedcWidePortable<Tag>(z0, v0);
  RedcWidePortable<Tag>(z1, s);
}

// Montgomery reduction of z alone: z * 2^(-256) mod q.
template <class Tag>
inline constexpr void FromMontPortable(Limbs& z) {
  constexpr Limbs q = FieldConstants<Tag>::q;
  constexpr uint64_t inv = FieldConstants<Tag>::qInvNeg;
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = z[0] * inv;
    uint64_t c = madd0(m, q[0], z[0]);
    c = madd2(m, q[1], z[1], c, z[0]);
    c = madd2(m, q[2], z[2], c, z[1]);
    c = madd2(m, q[3], z[3], c, z[2]);
    z[3] = c;
  }
  ReduceOnce<Tag>(z);
}

#if G16_FF_HAVE_ADX_ASM
// The portable routines as the run-time fallback of a dispatching build: one
// out-of-line copy each (ff/inline.hpp).
template <class Tag>
G16_FF_NOINLINE void MulPortableFallback(Limbs& z, const Limbs& x, const Limbs& y) {
  MulPortable<Tag>(z, x, y);
}
template <class Tag>
G16_FF_NOINLINE void MulComplexPortableFallback(Limbs& z0, Limbs& z1, const Limbs& a0, const Limbs& a1,
                                                const Limbs& b0, const Limbs& b1) {
  MulComplexPortable<Tag>(z0, z1, a0, a1, b0, b1);
}
#endif

// The one dispatch point between the portable words and the mulx/adx asm
// (ff/mul_adx.hpp): both give the same words for reduced inputs. Compile-time
// evaluation always takes the portable path; at run time the choice is a load
// of a flag fixed at start-up and a well-predicted branch, and the fast path is
// inlined into the caller.
template <class Tag>
G16_FF_INLINE constexpr void Mul(Limbs& z, const Limbs& x, const Limbs& y) {
#if G16_FF_HAVE_ADX_ASM
  if (!std::is_constant_evaluated()) {
    if (cpu::HasBmi2Adx()) [[likely]] {
      MulAdx<Tag>(z, x, y);
    } else {
      MulPortableFallback<Tag>(z, x, y);
    }
    return;
  }
#endif
  MulPortable<Tag>(z, x, y);
}

template <class Tag>
G16_FF_INLINE constexpr void MulComplex(Limbs& z0, Limbs& z1, const Limbs& a0, const Limbs& a1,
                                        const Limbs& b0, const Limbs& b1) {
#if G16_FF_HAVE_ADX_ASM
  if (!std::is_constant_evaluated()) {
    if (cpu::HasBmi2Adx()) [[likely]] {
      MulComplexAdx<Tag>(z0, z1, a0, a1, b0, b1);
    } else {
      MulComplexPortableFallback<Tag>(z0, z1, a0, a1, b0, b1);
    }
    return;
  }
#endif
  MulComplexPortable<Tag>(z0, z1, a0, a1, b0, b1);
}

template <class Tag>
G16_FF_INLINE constexpr void Square(Limbs& z, const Limbs& x) {
#if G16_FF_HAVE_ADX_ASM
  if (!std::is_constant_evaluated()) {
    if (cpu::HasBmi2Adx()) [[likely]] {
      SquareAdx<Tag>(z, x);
    } else {
      MulPortableFallback<Tag>(z, x, x);
    }
    return;
  }
#endif
  MulPortable<Tag>(z, x, x);
}

template <class Tag>
inline constexpr void FromMont(Limbs& z) {
#if G16_FF_HAVE_ADX_ASM
  if (!std::is_constant_evaluated() && cpu::HasBmi2Adx()) [[likely]] {
    FromMontAdx<Tag>(z);
    return;
  }
#endif
  FromMontPortable<Tag>(z);
}

}  // namespace detail

template <class Tag>
class Field {
 public:
  using Constants = FieldConstants<Tag>;
  static constexpr Limbs kModulus = Constants::q;
  static constexpr unsigned kBits = Constants::bits;

  // Montgomery form a * 2^256 mod q, word 0 least significant; always reduced.
  Limbs v{};

  constexpr Field() = default;

  static constexpr Field Zero() { return Field(); }
  static constexpr Field One() { return FromMontWords(Constants::rOne); }
  static constexpr Field FromMontWords(const Limbs& w) {
    Field f;
    f.v = w;
    return f;
  }
  // From a regular value below q.
  static constexpr Field FromRegular(const Limbs& w) {
    Field f;
    f.v = w;
    f.ToMont();
    return f;
  }
  static constexpr Field FromUint64(uint64_t x) { return FromRegular(Limbs{x, 0, 0, 0}); }
  // Regular value of a decimal text below q (constants in code).
  static constexpr Field FromDecimal(std::string_view s) { return FromRegular(ff::FromDecimal(s)); }

  constexpr Field& SetZero() {
    v = {0, 0, 0, 0};
    return *this;
  }
  constexpr Field& SetOne() {
    v = Constants::rOne;
    return *this;
  }
  constexpr Field& Set(const Field& x) {
    v = x.v;
    return *this;
  }
  constexpr bool IsZero() const { return ff::IsZero(v); }
  constexpr bool IsOne() const { return Compare(v, Constants::rOne) == 0; }

  G16_FF_INLINE constexpr Field& Add(const Field& x, const Field& y) {
    detail::AddMod<Constants::q>(v, x.v, y.v);
    return *this;
  }
  G16_FF_INLINE constexpr Field& Double(const Field& x) { return Add(x, x); }
  G16_FF_INLINE constexpr Field& Sub(const Field& x, const Field& y) {
    detail::SubMod<Constants::q>(v, x.v, y.v);
    return *this;
  }
  G16_FF_INLINE constexpr Field& Neg(const Field& x) { return Sub(Zero(), x); }
  G16_FF_INLINE constexpr Field& Mul(const Field& x, const Field& y) {
    detail::Mul<Tag>(v, x.v, y.v);
    return *this;
  }
  G16_FF_INLINE constexpr Field& MulAssign(const Field& x) { return Mul(*this, x); }
  // (re, im) = (a0 + a1 i)(b0 + b1 i) in F_q[i]/(i^2 + 1), two reductions
  // (detail::MulComplexPortable). re and im may alias the inputs.
  static G16_FF_INLINE constexpr void MulComplex(Field& re, Field& im, const Field& a0, const Field& a1,
                                                 const Field& b0, const Field& b1) {
    detail::MulComplex<Tag>(re.v, im.v, a0.v, a1.v, b0.v, b1.v);
  }
  G16_FF_INLINE constexpr Field& Square(const Field& x) {
    detail::Square<Tag>(v, x.v);
    return *this;
  }

  // x^e for a regular exponent, square-and-multiply from the top bit.
  constexpr Field& Exp(const Field& x, const Limbs& e) {
    Field base = x, acc = One();
    for (int bit = static_cast<int>(BitLength(e)) - 1; bit >= 0; --bit) {
      acc.Square(acc);
      if (TestBit(e, static_cast<unsigned>(bit))) acc.Mul(acc, base);
    }
    *this = acc;
    return *this;
  }

  // Divsteps (ff/divsteps.hpp) with the cofactor started at 2^512 mod q, so the
  // Montgomery form of the inverse comes out directly: (x 2^256)^-1 2^512.
  // Zero maps to zero. z may alias x.
  constexpr Field& Inverse(const Field& x) {
    Limbs w = x.v;
    // Words at or above q (only FromMontWords can make them) are reduced first.
    while (Compare(w, Constants::q) >= 0) SubTo(w, w, Constants::q);
    v = ff::IsZero(w) ? Limbs{} : divsteps::InverseTimes(w, Constants::rSquare, Constants::q, Constants::qInv62);
    return *this;
  }

  // The reference inversion the divstep one is tested against.
  // Binary extended Euclid started at s = 2^512 mod q, which gives the Montgomery
  // form of the inverse directly (r*x = 2^512*u, s*x = 2^512*v mod q throughout).
  // The trailing zeros of u and w go in one shift, and r or s is divided by
  // the same power of two in one Montgomery step (HalveTimes): a few hundred
  // subtract-and-shift steps instead of a step per bit. Zero maps to zero. z
  // may alias x: z is written only at the end.
  constexpr Field& InverseEuclid(const Field& x) {
    if (x.IsZero()) {
      v = {0, 0, 0, 0};
      return *this;
    }
    constexpr Limbs q = Constants::q;
    constexpr Limbs one{1, 0, 0, 0};
    Limbs u = q, w = x.v, r{}, s = Constants::rSquare;
    // Words at or above q (only FromMontWords can make them) would let w reach
    // zero and the halving loop below never end: reduce them first.
    while (Compare(w, q) >= 0) SubTo(w, w, q);
    if (ff::IsZero(w)) {
      v = {0, 0, 0, 0};
      return *this;
    }
    // Divides a (nonzero) by its largest power-of-two factor 2^k, and b by
    // 2^k mod q.
    const auto strip = [](Limbs& a, Limbs& b) {
      while ((a[0] & 1) == 0) {
        const unsigned k = a[0] == 0 ? 63 : static_cast<unsigned>(__builtin_ctzll(a[0]));
        ShiftRight(a, k);
        HalveTimes(b, k);
      }
    };
    for (;;) {
      strip(w, s);
      strip(u, r);
      if (Compare(w, u) >= 0) {
        SubTo(w, w, u);
        if (Compare(r, s) >= 0) AddTo(s, s, q);
        SubTo(s, s, r);
      } else {
        SubTo(u, u, w);
        if (Compare(s, r) >= 0) AddTo(r, r, q);
        SubTo(r, r, s);
      }
      if (Compare(u, one) == 0) {
        v = r;
        return *this;
      }
      if (Compare(w, one) == 0) {
        v = s;
        return *this;
      }
    }
  }
  // b 2^-k mod q for b < q and 0 < k < 64: with m = b (-1/q) mod 2^k the sum
  // b + m q has k low zero bits and lies below q + (2^k - 1) q = 2^k q, so its
  // quotient by 2^k is already below q.
  static constexpr void HalveTimes(Limbs& b, unsigned k) {
    const uint64_t m = (b[0] * Constants::qInvNeg) & ((uint64_t{1} << k) - 1);
    uint64_t t[5]{};
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 x = static_cast<u128>(m) * Constants::q[i] + b[i] + carry;
      t[i] = static_cast<uint64_t>(x);
      carry = x >> 64;
    }
    t[4] = static_cast<uint64_t>(carry);
    for (int i = 0; i < 4; ++i) b[i] = (t[i] >> k) | (t[i + 1] << (64 - k));
  }

  // x / y; y = 0 gives 0.
  constexpr Field& Div(const Field& x, const Field& y) {
    Field inv;
    inv.Inverse(y);
    return Mul(x, inv);
  }

  constexpr Field& ToMont() {
    detail::Mul<Tag>(v, v, Constants::rSquare);
    return *this;
  }
  constexpr Field& FromMont() {
    detail::FromMont<Tag>(v);
    return *this;
  }
  // The regular value in [0, q).
  constexpr Limbs Regular() const {
    Limbs r = v;
    detail::FromMont<Tag>(r);
    return r;
  }

  // Least non-negative residue of any big integer (one division for inputs
  // outside [0, q)).
  Field& SetBigInt(const mpz_class& value) {
    const mpz_class& q = ModulusBigInt();
    Limbs w{};
    if (mpz_sgn(value.get_mpz_t()) >= 0 && mpz_cmp(value.get_mpz_t(), q.get_mpz_t()) < 0) {
      ExportWords(value, w);
    } else {
      mpz_class r;
      mpz_fdiv_r(r.get_mpz_t(), value.get_mpz_t(), q.get_mpz_t());
      ExportWords(r, w);
    }
    v = w;
    return ToMont();
  }
  // Regular value into res; z is unchanged.
  mpz_class& ToBigIntRegular(mpz_class& res) const {
    Limbs r = Regular();
    mpz_import(res.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, r.data());
    return res;
  }
  mpz_class ToBigInt() const {
    mpz_class r;
    ToBigIntRegular(r);
    return r;
  }
  std::string String() const { return ToBigInt().get_str(10); }

  // 32 big-endian bytes of the regular value.
  void ToBytesBE(uint8_t out[32]) const {
    Limbs r = Regular();
    for (int i = 0; i < 4; ++i) {
      for (int b = 0; b < 8; ++b) out[31 - (8 * i + b)] = static_cast<uint8_t>(r[i] >> (8 * b));
    }
  }

  // The shared modulus as a big integer, built on first use under a run-once guard.
  static const mpz_class& ModulusBigInt() {
    static std::once_flag once;
    static mpz_class* modulus = nullptr;
    std::call_once(once, [] { modulus = new mpz_class(Tag::kDecimal, 10); });
    return *modulus;
  }

  // Word by word: std::array's == is a memcmp call, and the MSM compares an
  // x coordinate for every bucket term.
  friend constexpr bool operator==(const Field& a, const Field& b) {
    return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
  }
  friend G16_FF_INLINE constexpr Field operator+(Field a, const Field& b) { return a.Add(a, b); }
  friend G16_FF_INLINE constexpr Field operator-(Field a, const Field& b) { return a.Sub(a, b); }
  friend G16_FF_INLINE constexpr Field operator*(Field a, const Field& b) { return a.Mul(a, b); }
  friend G16_FF_INLINE constexpr Field operator-(const Field& a) { return Field().Neg(a); }
  G16_FF_INLINE constexpr Field& operator+=(const Field& b) { return Add(*this, b); }
  G16_FF_INLINE constexpr Field& operator-=(const Field& b) { return Sub(*this, b); }
  G16_FF_INLINE constexpr Field& operator*=(const Field& b) { return Mul(*this, b); }

 private:
  // value must lie in [0, q).
  static void ExportWords(const mpz_class& value, Limbs& w) {
    size_t count = 0;
    w = {0, 0, 0, 0};
    mpz_export(w.data(), &count, -1, sizeof(uint64_t), 0, 0, value.get_mpz_t());
  }
};

// Montgomery's simultaneous inversion: one inverse and 3(n-1) multiplications.
// Zero entries stay zero.
template <class F>
void BatchInverse(std::span<F> xs) {
  std::vector<F> prefix(xs.size());
  F acc = F::One();
  for (size_t i = 0; i < xs.size(); ++i) {
    prefix[i] = acc;
    if (!xs[i].IsZero()) acc.Mul(acc, xs[i]);
  }
  acc.Inverse(acc);
  for (size_t i = xs.size(); i-- > 0;) {
    if (xs[i].IsZero()) continue;
    F inv = acc * prefix[i];
    acc.Mul(acc, xs[i]);
    xs[i] = inv;
  }
}

}  // namespace g16::ff
