#pragma once
// Eight elements of one field at once with AVX-512 IFMA (vpmadd52luq and
// vpmadd52huq: the low and high 52 bits of a 52 x 52-bit product added to a
// 64-bit lane).
//
// Where many independent products are wanted at once (the shared-inversion
// additions of an MSM), the scalar mulx/adx product is bound by its one
// multiplier, about 40 cycles a product on a Zen 5 core; one zmm IFMA does the
// work of eight 52-bit products a cycle. An element is five 52-bit limbs, one
// zmm register per limb, lane k holding element k.
//
// The Montgomery form is the scalar code's (x * 2^256 mod q), so elements move
// between the two by a change of radix alone. Reducing by 2^256 with 52-bit
// digits takes four digits of 52 bits and a last one of 48 (4 * 52 + 48 = 256):
// the last quotient digit is the low 48 bits of t4 * (-1/q), after which the
// value divided by 2^256 is read off by shifting the normalized limbs by 48.
//
// Values are kept below 2q (not reduced): with q < 2^254 and a, b < 2q, the
// product a b / 2^256 + q stays below 2q again (the (2q)^2 / 2^256 < q bound
// of the scalar no-carry product), and a sum or difference needs one
// conditional subtraction of 2q. Reduce() gives the reduced value for storage.
//
// Cost of Mul: 25 + 25 IFMA for the product, 5 + 25 + 25 for the reduction,
// about 45 shifts, masks and adds for the carries; Sub about 35 simple ops.
#include <cstdint>

#include "ff/cpu.hpp"
#include "ff/field.hpp"
#include "ff/limbs.hpp"

#if G16_FF_HAVE_IFMA
// GCC 12's shift intrinsics pass _mm512_undefined_epi32() as the unused masked
// source, which -Wuninitialized flags wherever they are inlined; the warning is
// placed in the intrinsics header, so it is silenced around that header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

// The functions that use IFMA carry the target themselves, so the binary runs
// on any x86-64; callers check cpu::HasAvx512Ifma() first.
#define G16_IFMA_TARGET __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

namespace g16::ff::ifma {

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

// The five 52-bit limbs of a value below 2^260, least significant first.
constexpr std::array<uint64_t, 5> Split52(const Limbs& w) {
  return {w[0] & kMask52, ((w[0] >> 52) | (w[1] << 12)) & kMask52, ((w[1] >> 40) | (w[2] << 24)) & kMask52,
          ((w[2] >> 28) | (w[3] << 36)) & kMask52, w[3] >> 16};
}

// The 512-bit product of two four-word values, in eight words.
constexpr std::array<uint64_t, 8> MulFull(const Limbs& a, const Limbs& b) {
  std::array<uint64_t, 8> r{};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    r[i + 4] = static_cast<uint64_t>(carry);
  }
  return r;
}

// The ten 52-bit limbs of a value below 2^520 given in eight words.
constexpr std::array<uint64_t, 10> Split52Wide(const std::array<uint64_t, 8>& w) {
  std::array<uint64_t, 10> r{};
  for (unsigned k = 0; k < 10; ++k) {
    const unsigned bit = 52 * k, word = bit / 64, off = bit % 64;
    uint64_t v = word < 8 ? w[word] >> off : 0;
    if (off > 12 && word + 1 < 8) v |= w[word + 1] << (64 - off);
    r[k] = v & kMask52;
  }
  return r;
}

template <class Tag>
struct Constants52 {
  static constexpr Limbs q = FieldConstants<Tag>::q;
  // 2q in four words (q < 2^254, so 2q < 2^255).
  static constexpr Limbs twoQ = {q[0] << 1, (q[1] << 1) | (q[0] >> 63), (q[2] << 1) | (q[1] >> 63),
                                 (q[3] << 1) | (q[2] >> 63)};
  static_assert(q[3] < (uint64_t{1} << 62), "values below 2q and the product bound need q < 2^254");
  static constexpr std::array<uint64_t, 5> kQ = Split52(q);
  static constexpr std::array<uint64_t, 5> kTwoQ = Split52(twoQ);
  // -q^(-1) mod 2^52 is the word inverse's low bits.
  static constexpr uint64_t kInv = FieldConstants<Tag>::qInvNeg & kMask52;
  static_assert(((kQ[0] * kInv) & kMask52) == kMask52, "q * kInv must be -1 mod 2^52");
  // 4q^2 = (2q)^2, a multiple of q above any product of two values below 2q:
  // added to a difference of two such products it keeps the sum positive.
  static constexpr std::array<uint64_t, 10> kFourQQ = Split52Wide(MulFull(twoQ, twoQ));
};

// Eight elements, limb i of lane k in l[i][k].
struct Lanes {
  __m512i l[5];
};

// Carries of a limb vector with signed limbs: each limb brought to [0, 2^52)
// and its excess (arithmetic shift, so borrows too) moved up; the top limb
// keeps the sign of the whole value.
G16_IFMA_TARGET void Normalize(Lanes& a) {
  const __m512i mask = _mm512_set1_epi64(static_cast<int64_t>(kMask52));
  for (int i = 0; i < 4; ++i) {
    a.l[i + 1] = _mm512_add_epi64(a.l[i + 1], _mm512_srai_epi64(a.l[i], 52));
    a.l[i] = _mm512_and_si512(a.l[i], mask);
  }
}

// a - c for a constant c (limbs of c), normalized; lanes where the result is
// negative are those where a < c.
G16_IFMA_TARGET Lanes SubConst(const Lanes& a, const std::array<uint64_t, 5>& c, __mmask8& negative) {
  Lanes r;
  for (int i = 0; i < 5; ++i) r.l[i] = _mm512_sub_epi64(a.l[i], _mm512_set1_epi64(static_cast<int64_t>(c[i])));
  Normalize(r);
  negative = _mm512_cmplt_epi64_mask(r.l[4], _mm512_setzero_si512());
  return r;
}

// Lanes where a >= c get a - c.
G16_IFMA_TARGET void SubIfNotBelow(Lanes& a, const std::array<uint64_t, 5>& c) {
  __mmask8 negative;
  const Lanes d = SubConst(a, c, negative);
  for (int i = 0; i < 5; ++i) a.l[i] = _mm512_mask_blend_epi64(negative, d.l[i], a.l[i]);
}

// a - b mod q for a, b < 2q: a - b lies in (-2q, 2q), and the lanes where it
// is negative (the sign of the normalized top limb) get 2q added, so the
// result is below 2q. The same words as a + 2q - b less 2q where that is at
// least 2q, for ten fewer operations than that form's second normalization
// and compare.
template <class Tag>
G16_IFMA_TARGET Lanes Sub(const Lanes& a, const Lanes& b) {
  using K = Constants52<Tag>;
  Lanes r;
  for (int i = 0; i < 5; ++i) r.l[i] = _mm512_sub_epi64(a.l[i], b.l[i]);
  Normalize(r);
  const __mmask8 negative = _mm512_cmplt_epi64_mask(r.l[4], _mm512_setzero_si512());
  for (int i = 0; i < 5; ++i) {
    r.l[i] = _mm512_mask_add_epi64(r.l[i], negative, r.l[i], _mm512_set1_epi64(static_cast<int64_t>(K::kTwoQ[i])));
  }
  Normalize(r);
  return r;
}

// The same for reduced inputs, a, b < q: a + q - b lies in (0, 2q) already,
// so the conditional subtraction (half of Sub's work) is left out.
template <class Tag>
G16_IFMA_TARGET Lanes SubReduced(const Lanes& a, const Lanes& b) {
  using K = Constants52<Tag>;
  Lanes r;
  for (int i = 0; i < 5; ++i) {
    r.l[i] = _mm512_sub_epi64(_mm512_add_epi64(a.l[i], _mm512_set1_epi64(static_cast<int64_t>(K::kQ[i]))), b.l[i]);
  }
  Normalize(r);
  return r;
}

// a - b - c mod q for a < 2q and reduced b, c < q: a + 2q - b - c lies in
// (0, 4q), then below 2q; one normalization and one conditional subtraction
// instead of Sub's two each.
template <class Tag>
G16_IFMA_TARGET Lanes SubTwoReduced(const Lanes& a, const Lanes& b, const Lanes& c) {
  using K = Constants52<Tag>;
  Lanes r;
  for (int i = 0; i < 5; ++i) {
    const __m512i s = _mm512_add_epi64(a.l[i], _mm512_set1_epi64(static_cast<int64_t>(K::kTwoQ[i])));
    r.l[i] = _mm512_sub_epi64(_mm512_sub_epi64(s, b.l[i]), c.l[i]);
  }
  Normalize(r);
  SubIfNotBelow(r, K::kTwoQ);
  return r;
}

// a + b mod q for a, b < 2q: below 4q, then below 2q.
template <class Tag>
G16_IFMA_TARGET Lanes Add(const Lanes& a, const Lanes& b) {
  Lanes r;
  for (int i = 0; i < 5; ++i) r.l[i] = _mm512_add_epi64(a.l[i], b.l[i]);
  Normalize(r);
  SubIfNotBelow(r, Constants52<Tag>::kTwoQ);
  return r;
}

// A product before its reduction: column c holds the 52-bit pieces of weight
// 2^(52c), signed where products were subtracted.
struct Wide {
  __m512i t[10];
};

// w += a b. Column i + j collects the low halves of a_i b_j, column i + j + 1
// the high ones: below 2^52 each, so a column takes thousands before its lane
// could overflow.
G16_IFMA_TARGET void MulAcc(Wide& w, const Lanes& a, const Lanes& b) {
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      w.t[i + j] = _mm512_madd52lo_epu64(w.t[i + j], a.l[i], b.l[j]);
      w.t[i + j + 1] = _mm512_madd52hi_epu64(w.t[i + j + 1], a.l[i], b.l[j]);
    }
  }
}

G16_IFMA_TARGET Wide Product(const Lanes& a, const Lanes& b) {
  Wide w;
  for (__m512i& x : w.t) x = _mm512_setzero_si512();
  MulAcc(w, a, b);
  return w;
}

// T / 2^256 mod q for the value T >= 0 of the columns, below T / 2^256 + q.
template <class Tag>
G16_IFMA_TARGET Lanes Redc(Wide& w) {
  using K = Constants52<Tag>;
  __m512i* t = w.t;
  const __m512i zero = _mm512_setzero_si512();
  __m512i q[5];
  for (int j = 0; j < 5; ++j) q[j] = _mm512_set1_epi64(static_cast<int64_t>(K::kQ[j]));
  const __m512i inv = _mm512_set1_epi64(static_cast<int64_t>(K::kInv));
  // Digit i: m = t_i (-1/q) mod 2^52 clears the low 52 bits of t_i (IFMA reads
  // only the low 52 bits of t_i, which is all m depends on, in two's
  // complement too); its excess, a signed floor, moves up. The fifth digit is
  // 48 bits wide.
  for (int i = 0; i < 5; ++i) {
    __m512i m = _mm512_madd52lo_epu64(zero, t[i], inv);
    if (i == 4) m = _mm512_and_si512(m, _mm512_set1_epi64((int64_t{1} << 48) - 1));
    for (int j = 0; j < 5; ++j) {
      t[i + j] = _mm512_madd52lo_epu64(t[i + j], m, q[j]);
      t[i + j + 1] = _mm512_madd52hi_epu64(t[i + j + 1], m, q[j]);
    }
    if (i < 4) t[i + 1] = _mm512_add_epi64(t[i + 1], _mm512_srai_epi64(t[i], 52));
  }
  // t_4 .. t_9 hold the result times 2^48 (the low 48 bits of t_4 are zero):
  // normalize them, then shift the limbs down by 48 bits.
  const __m512i mask = _mm512_set1_epi64(static_cast<int64_t>(kMask52));
  for (int i = 4; i < 9; ++i) {
    t[i + 1] = _mm512_add_epi64(t[i + 1], _mm512_srai_epi64(t[i], 52));
    t[i] = _mm512_and_si512(t[i], mask);
  }
  Lanes r;
  for (int k = 0; k < 5; ++k) {
    r.l[k] = _mm512_and_si512(
        _mm512_or_si512(_mm512_srli_epi64(t[4 + k], 48), _mm512_slli_epi64(t[5 + k], 4)), mask);
  }
  return r;
}

// a b / 2^256 mod q, below 2q, for a, b < 2q: (2q)^2 / 2^256 < q as q < 2^254.
template <class Tag>
G16_IFMA_TARGET Lanes Mul(const Lanes& a, const Lanes& b) {
  Wide w = Product(a, b);
  return Redc<Tag>(w);
}

// a0 b0 - a1 b1 and a0 b1 + a1 b0 over 2^256 mod q, each below 2q, for inputs
// below 2q: the products of an F_p2 multiplication (i^2 = -1) with one
// reduction each instead of two, and three products instead of four
// (Karatsuba: a0 b1 + a1 b0 = (a0 + a1)(b0 + b1) - a0 b0 - a1 b1, the sums
// below 4q < 2^256 and so still five 52-bit limbs once carried). Both results
// lie in [0, 8q^2) (4q^2 added to the difference; the columns may be negative,
// the value is not), so a reduction gives below 8q^2 / 2^256 + q < 2.6q, and
// one conditional subtraction of 2q ends below 2q.
template <class Tag>
G16_IFMA_TARGET void MulComplex(Lanes& re, Lanes& im, const Lanes& a0, const Lanes& a1, const Lanes& b0,
                                const Lanes& b1) {
  using K = Constants52<Tag>;
  const Wide p = Product(a0, b0);
  const Wide n = Product(a1, b1);
  Lanes sa, sb;
  for (int i = 0; i < 5; ++i) {
    sa.l[i] = _mm512_add_epi64(a0.l[i], a1.l[i]);
    sb.l[i] = _mm512_add_epi64(b0.l[i], b1.l[i]);
  }
  Normalize(sa);
  Normalize(sb);
  Wide s = Product(sa, sb);
  Wide d;
  for (int c = 0; c < 10; ++c) {
    s.t[c] = _mm512_sub_epi64(s.t[c], _mm512_add_epi64(p.t[c], n.t[c]));
    d.t[c] = _mm512_add_epi64(_mm512_sub_epi64(p.t[c], n.t[c]),
                              _mm512_set1_epi64(static_cast<int64_t>(K::kFourQQ[c])));
  }
  re = Redc<Tag>(d);
  SubIfNotBelow(re, K::kTwoQ);
  im = Redc<Tag>(s);
  SubIfNotBelow(im, K::kTwoQ);
}

// The reduced value (below q) of lanes below 2q.
template <class Tag>
G16_IFMA_TARGET void Reduce(Lanes& a) {
  SubIfNotBelow(a, Constants52<Tag>::kQ);
}

// Four word vectors (word i of lane k in w[i][k]) to limbs, and back: the value
// stays the same, below 2^256.
G16_IFMA_TARGET Lanes FromWords(const __m512i w[4]) {
  const __m512i mask = _mm512_set1_epi64(static_cast<int64_t>(kMask52));
  Lanes r;
  r.l[0] = _mm512_and_si512(w[0], mask);
  r.l[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w[0], 52), _mm512_slli_epi64(w[1], 12)), mask);
  r.l[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w[1], 40), _mm512_slli_epi64(w[2], 24)), mask);
  r.l[3] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w[2], 28), _mm512_slli_epi64(w[3], 36)), mask);
  r.l[4] = _mm512_srli_epi64(w[3], 16);
  return r;
}

G16_IFMA_TARGET void ToWords(const Lanes& a, __m512i w[4]) {
  w[0] = _mm512_or_si512(a.l[0], _mm512_slli_epi64(a.l[1], 52));
  w[1] = _mm512_or_si512(_mm512_srli_epi64(a.l[1], 12), _mm512_slli_epi64(a.l[2], 40));
  w[2] = _mm512_or_si512(_mm512_srli_epi64(a.l[2], 24), _mm512_slli_epi64(a.l[3], 28));
  w[3] = _mm512_or_si512(_mm512_srli_epi64(a.l[3], 36), _mm512_slli_epi64(a.l[4], 16));
}

// Two rounds of two-source permutations over four vectors: t = (x0 x1 by i,
// x0 x1 by j, x2 x3 by i, x2 x3 by j), then out = (t0 t2 by k, t0 t2 by l,
// t1 t3 by k, t1 t3 by l).
G16_IFMA_TARGET void Shuffle4(const __m512i x[4], __m512i out[4], __m512i i, __m512i j, __m512i k, __m512i l) {
  const __m512i t0 = _mm512_permutex2var_epi64(x[0], i, x[1]), t1 = _mm512_permutex2var_epi64(x[0], j, x[1]);
  const __m512i t2 = _mm512_permutex2var_epi64(x[2], i, x[3]), t3 = _mm512_permutex2var_epi64(x[2], j, x[3]);
  out[0] = _mm512_permutex2var_epi64(t0, k, t2);
  out[1] = _mm512_permutex2var_epi64(t0, l, t2);
  out[2] = _mm512_permutex2var_epi64(t1, k, t3);
  out[3] = _mm512_permutex2var_epi64(t1, l, t3);
}

// Eight four-word values stored one after another (element k at p + k), to
// the word vectors FromWords reads, and back. The four 64-byte rows hold two
// values each: the first round gathers words 0, 1 (and 2, 3) of four values,
// the second splits them by word; the way back zips words 0 and 1 (2 and 3)
// of four values, then joins the halves of each value.
G16_IFMA_TARGET void RowsToWords(const __m512i v[4], __m512i w[4]) {
  Shuffle4(v, w, _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0), _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2),
           _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1));
}
G16_IFMA_TARGET void WordsToRows(const __m512i w[4], __m512i v[4]) {
  Shuffle4(w, v, _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4),
           _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4));
}

// The values of four rows of two, as lanes.
G16_IFMA_TARGET Lanes FromRows(const __m512i v[4]) {
  __m512i w[4];
  RowsToWords(v, w);
  return FromWords(w);
}

// Eight consecutive values p[0..7] (each below 2^256) as lanes, lane k = p[k].
G16_IFMA_TARGET Lanes LoadConsecutive(const Limbs* p) {
  __m512i v[4];
  for (int i = 0; i < 4; ++i) v[i] = _mm512_loadu_si512(reinterpret_cast<const char*>(p) + 64 * i);
  return FromRows(v);
}
// Eight values p[0], p[stride], .., p[7 stride].
G16_IFMA_TARGET Lanes LoadStrided(const Limbs* p, size_t stride) {
  __m512i v[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i * stride));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (2 * i + 1) * stride));
    v[i] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
  return FromRows(v);
}
// Lanes below 2^256 into p[0..7].
G16_IFMA_TARGET void StoreConsecutive(Limbs* p, const Lanes& a) {
  __m512i v[4], w[4];
  ToWords(a, w);
  WordsToRows(w, v);
  for (int i = 0; i < 4; ++i) _mm512_storeu_si512(reinterpret_cast<char*>(p) + 64 * i, v[i]);
}

// Lanes below 2^256 to eight places, lane k to p[k].
G16_IFMA_TARGET void StoreRows(Limbs* const p[8], const Lanes& a) {
  __m512i v[4], w[4];
  ToWords(a, w);
  WordsToRows(w, v);
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p[2 * i]), _mm512_castsi512_si256(v[i]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p[2 * i + 1]), _mm512_extracti64x4_epi64(v[i], 1));
  }
}

// One value in every lane.
G16_IFMA_TARGET Lanes Broadcast(const Limbs& v) {
  const std::array<uint64_t, 5> l = Split52(v);
  Lanes r;
  for (int i = 0; i < 5; ++i) r.l[i] = _mm512_set1_epi64(static_cast<int64_t>(l[i]));
  return r;
}

}  // namespace g16::ff::ifma

#pragma GCC diagnostic pop
#endif  // G16_FF_HAVE_IFMA
