#pragma once
// Montgomery multiplication with BMI2/ADX (mulx, adcx, adox) for any Field<Tag>.
//
// CIOS (Koc, Acar, Kaliski, "Analyzing and comparing Montgomery multiplication
// algorithms", 1996) with Montgomery digits of two words (radix 2^128): two
// rows of x[i] * y, then one two-word quotient m and the rows m0 q, m1 q 2^64,
// twice. Each multiply-accumulate row runs two independent carry chains at
// once: adox carries the low words of the products, adcx the high words (Intel,
// "New Instructions Supporting Large Integer Arithmetic on Intel Architecture
// Processors", 2012); mulx leaves the flags alone, so a row needs no carry
// spills.
//
// What bounds the latency of a product is the serial chain quotient -> m*q ->
// next quotient. With word digits it runs four times (imul, mulx, adds: about
// ten cycles each), with two-word digits twice, each a few cycles longer; the
// rows of x[i] * y wait for no quotient. Against word digits, measured on the
// same core: a dependent chain of products about 15% faster, independent
// products (throughput) the same. Cost per product: 16 mulx for x*y (10 for
// x*x), 2 mulx + 4 imul for the two quotients, 16 mulx for m*q, one
// branch-free conditional subtraction.
//
// The instructions are written as GNU inline asm so that no -mbmi2/-madx flag is
// needed: the binary stays runnable on CPUs without ADX, and Field picks this
// path at run time (ff/cpu.hpp).
#include <cstdint>

#include "ff/arith.hpp"
#include "ff/cpu.hpp"
#include "ff/inline.hpp"
#include "ff/limbs.hpp"

#if G16_FF_HAVE_ADX_ASM

namespace g16::ff {

template <class Tag>
struct FieldConstants;

namespace detail {

// -q^(-1) mod 2^128 by one Newton step x <- x(2 - q x) from the word inverse:
// the number of correct low bits doubles, 64 -> 128.
constexpr u128 NegInverse128(const Limbs& q, uint64_t negInverse64) {
  const u128 q128 = q[0] | (static_cast<u128>(q[1]) << 64);
  u128 x = static_cast<uint64_t>(0 - negInverse64);  // q^(-1) mod 2^64
  x *= 2 - q128 * x;
  return ~x + 1;
}

// q in words 0..3, then -q^(-1) mod 2^128 in words 4 (= qInvNeg) and 5. The
// asm reads them as memory operands, so they take no register.
template <class Tag>
struct AdxConstants {
  static constexpr u128 kQ128 =
      FieldConstants<Tag>::q[0] | (static_cast<u128>(FieldConstants<Tag>::q[1]) << 64);
  static constexpr u128 kInv = NegInverse128(FieldConstants<Tag>::q, FieldConstants<Tag>::qInvNeg);
  static_assert(kQ128 * kInv == ~static_cast<u128>(0), "q * kInv must be -1 mod 2^128");
  static_assert(static_cast<uint64_t>(kInv) == FieldConstants<Tag>::qInvNeg);
  alignas(64) static constexpr uint64_t k[6] = {
      FieldConstants<Tag>::q[0], FieldConstants<Tag>::q[1],   FieldConstants<Tag>::q[2],
      FieldConstants<Tag>::q[3], static_cast<uint64_t>(kInv), static_cast<uint64_t>(kInv >> 64)};
};

// (t4 t3 t2 t1 t0) += v * y. The callers keep t + v*y below 2^320 (a window of
// a plain product, or of MulAdx's running value below 2q + 2^128 q), so
// neither chain carries out of t4.
G16_FF_INLINE void AdxMulStep(uint64_t v, const Limbs& y, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                       uint64_t& t3, uint64_t& t4) {
  uint64_t lo, hi;
  __asm__(
      "movq %[v], %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"  // clears CF and OF
      "mulxq 0(%[y]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 8(%[y]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 16(%[y]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 24(%[y]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "movl $0, %k[lo]\n\t"  // mov keeps OF
      "adoxq %[lo], %[t4]\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4),
        [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [v] "rm"(v), [y] "r"(y.data()), "m"(y)
      : "rdx", "cc");
}

// (t4 t3 t2 t1 t0) = v * y: the first pass, one carry chain, nothing to add to.
G16_FF_INLINE void AdxMulFirst(uint64_t v, const Limbs& y, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                        uint64_t& t3, uint64_t& t4) {
  uint64_t lo;
  __asm__(
      "movq %[v], %%rdx\n\t"
      "mulxq 0(%[y]), %[t0], %[t1]\n\t"
      "mulxq 8(%[y]), %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq 16(%[y]), %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq 24(%[y]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [lo] "=&r"(lo)
      : [v] "rm"(v), [y] "r"(y.data()), "m"(y)
      : "rdx", "cc");
}

// z = t - q if t >= q else t, for t < 2q; branch-free (sub/sbb, then cmov on no borrow).
template <class Tag>
G16_FF_INLINE void AdxReduceOnce(Limbs& z, uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3) {
  const uint64_t* k = AdxConstants<Tag>::k;
  uint64_t s0, s1, s2, s3;
  __asm__(
      "movq %[t0], %[s0]\n\t"
      "subq 0(%[k]), %[s0]\n\t"
      "movq %[t1], %[s1]\n\t"
      "sbbq 8(%[k]), %[s1]\n\t"
      "movq %[t2], %[s2]\n\t"
      "sbbq 16(%[k]), %[s2]\n\t"
      "movq %[t3], %[s3]\n\t"
      "sbbq 24(%[k]), %[s3]\n\t"
      "cmovncq %[s0], %[t0]\n\t"
      "cmovncq %[s1], %[t1]\n\t"
      "cmovncq %[s2], %[t2]\n\t"
      "cmovncq %[s3], %[t3]\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [s0] "=&r"(s0),
        [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3)
      : [k] "r"(k), "m"(AdxConstants<Tag>::k)
      : "cc");
  z = {t0, t1, t2, t3};
}

// (t7 .. t0) = x * x: the six cross products once (10 mulx in all instead of 16),
// doubled on the adcx chain while the squares x[i]^2 join on the adox chain.
// The cross sum is below x[2]x[3]2^320 + 2^383 < 2^447 for x[3] < 2^62 (any
// reduced x), so doubling its top word t6 carries nothing into t7.
G16_FF_INLINE void AdxSquareProduct(const Limbs& x, uint64_t (&t)[8]) {
  uint64_t lo, hi;
  __asm__(
      // row x[0]: x0x1, x0x2, x0x3 at words 1..4
      "movq 0(%[x]), %%rdx\n\t"
      "mulxq 8(%[x]), %[t1], %[t2]\n\t"
      "mulxq 16(%[x]), %[lo], %[t3]\n\t"
      "addq %[lo], %[t2]\n\t"
      "mulxq 24(%[x]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      // row x[1]: x1x2, x1x3 at words 3..5
      "movq 8(%[x]), %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq 16(%[x]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 24(%[x]), %[lo], %[t5]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "movl $0, %k[hi]\n\t"  // mov keeps CF and OF
      "adcxq %[hi], %[t5]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      // row x[2]: x2x3 at words 5..6
      "movq 16(%[x]), %%rdx\n\t"
      "mulxq 24(%[x]), %[lo], %[t6]\n\t"
      "addq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      // 2 * cross + squares
      "xorl %k[t7], %k[t7]\n\t"
      "movq 0(%[x]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "adcxq %[t1], %[t1]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "movq 8(%[x]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[t2], %[t2]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[t3], %[t3]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "movq 16(%[x]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[t4], %[t4]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[t5], %[t5]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "movq 24(%[x]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[t6], %[t6]\n\t"  // t6 < 2^63 (x[3] < 2^62), so no carry out
      "adoxq %[lo], %[t6]\n\t"
      "adoxq %[hi], %[t7]\n\t"
      : [t0] "=&r"(t[0]), [t1] "=&r"(t[1]), [t2] "=&r"(t[2]), [t3] "=&r"(t[3]),
        [t4] "=&r"(t[4]), [t5] "=&r"(t[5]), [t6] "=&r"(t[6]), [t7] "=&r"(t[7]), [lo] "=&r"(lo),
        [hi] "=&r"(hi)
      : [x] "r"(x.data()), "m"(x)
      : "rdx", "cc");
}

// One Montgomery digit of 128 bits over a six-word window (Montgomery's REDC,
// 1985, with radix 2^128): the quotient
//   m = (w1 w0) * (-q^(-1)) mod 2^128,
//   m0 = lo(w0 n0), m1 = hi(w0 n0) + lo(w0 n1) + lo(w1 n0)   (mulx, 2 imul),
// then (w5 .. w0) += m0 q + m1 q 2^64 (8 mulx), which clears w0 and w1; the
// caller reads (w5 .. w2) as the value shifted by two words. The caller keeps
// the sum below 2^384, so no carry leaves w5. Each row starts with an xor,
// which clears CF and OF and so cuts the flag dependence on the row before; the
// cleared w0 then serves as the zero the tails add.
template <class Tag>
G16_FF_INLINE void AdxReduceDigit(uint64_t& w0, uint64_t& w1, uint64_t& w2, uint64_t& w3, uint64_t& w4,
                                  uint64_t& w5) {
  using K = AdxConstants<Tag>;
  uint64_t lo, hi, m1;
  __asm__(
      "movq %[w0], %%rdx\n\t"
      "mulxq %[n0], %[lo], %[hi]\n\t"  // lo = m0
      "movq %[w0], %[m1]\n\t"
      "imulq %[n1], %[m1]\n\t"
      "addq %[hi], %[m1]\n\t"
      "movq %[w1], %[hi]\n\t"
      "imulq %[n0], %[hi]\n\t"
      "addq %[hi], %[m1]\n\t"
      "movq %[lo], %%rdx\n\t"
      // (w4 .. w0) += m0 q
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq %[q0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w0]\n\t"  // w0 becomes zero, only its carry is kept
      "adoxq %[hi], %[w1]\n\t"
      "mulxq %[q1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w1]\n\t"
      "adoxq %[hi], %[w2]\n\t"
      "mulxq %[q2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w2]\n\t"
      "adoxq %[hi], %[w3]\n\t"
      "mulxq %[q3], %[lo], %[hi]\n\t"
      "movq %[m1], %%rdx\n\t"
      "adcxq %[lo], %[w3]\n\t"
      "adoxq %[hi], %[w4]\n\t"
      "adcxq %[w0], %[w4]\n\t"
      "adcxq %[w0], %[w5]\n\t"
      "adoxq %[w0], %[w5]\n\t"
      // (w5 .. w1) += m1 q
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq %[q0], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w1]\n\t"  // w1 becomes zero
      "adoxq %[hi], %[w2]\n\t"
      "mulxq %[q1], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w2]\n\t"
      "adoxq %[hi], %[w3]\n\t"
      "mulxq %[q2], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w3]\n\t"
      "adoxq %[hi], %[w4]\n\t"
      "mulxq %[q3], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[w4]\n\t"
      "adoxq %[hi], %[w5]\n\t"
      "adcxq %[w0], %[w5]\n\t"
      : [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2), [w3] "+r"(w3), [w4] "+r"(w4), [w5] "+r"(w5),
        [lo] "=&r"(lo), [hi] "=&r"(hi), [m1] "=&r"(m1)
      : [q0] "m"(K::k[0]), [q1] "m"(K::k[1]), [q2] "m"(K::k[2]), [q3] "m"(K::k[3]), [n0] "m"(K::k[4]),
        [n1] "m"(K::k[5])
      : "rdx", "cc");
}

// z = t * 2^(-256) mod q for an eight-word t < q 2^256: two digits over the low
// half, then the high half added. With u = (lo + m q) / 2^256 <= q and
// hi = t / 2^256 < q, u + hi < 2q < 2^255, so one subtraction of q reduces it.
// The windows hold less than 2^256 + 2^128 q and 2^128 + 2^128 q: no carries out.
template <class Tag>
G16_FF_INLINE void AdxRedcWide(Limbs& z, const uint64_t (&t)[8]) {
  uint64_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3], t4 = 0, t5 = 0, t6 = 0, t7 = 0;
  AdxReduceDigit<Tag>(t0, t1, t2, t3, t4, t5);
  AdxReduceDigit<Tag>(t2, t3, t4, t5, t6, t7);
  __asm__(
      "addq %[h0], %[u0]\n\t"
      "adcq %[h1], %[u1]\n\t"
      "adcq %[h2], %[u2]\n\t"
      "adcq %[h3], %[u3]\n\t"  // < 2q < 2^255: no carry out
      : [u0] "+r"(t4), [u1] "+r"(t5), [u2] "+r"(t6), [u3] "+r"(t7)
      : [h0] "rm"(t[4]), [h1] "rm"(t[5]), [h2] "rm"(t[6]), [h3] "rm"(t[7])
      : "cc");
  AdxReduceOnce<Tag>(z, t4, t5, t6, t7);
}

// z = x^2 * 2^(-256) mod q: the reduction of x^2 < q^2 < q 2^256.
template <class Tag>
G16_FF_INLINE void SquareAdx(Limbs& z, const Limbs& x) {
  uint64_t t[8];
  AdxSquareProduct(x, t);
  AdxRedcWide<Tag>(z, t);
}

// (t7 .. t0) = x * y for any x, y < 2^256, four rows of AdxMulStep; each window
// of five words holds less than 2^64 y + 2^256 < 2^320.
G16_FF_INLINE void AdxMulWide(const Limbs& x, const Limbs& y, uint64_t (&t)[8]) {
  uint64_t t0, t1, t2, t3, t4, t5 = 0, t6 = 0, t7 = 0;
  AdxMulFirst(x[0], y, t0, t1, t2, t3, t4);
  AdxMulStep(x[1], y, t1, t2, t3, t4, t5);
  AdxMulStep(x[2], y, t2, t3, t4, t5, t6);
  AdxMulStep(x[3], y, t3, t4, t5, t6, t7);
  t[0] = t0, t[1] = t1, t[2] = t2, t[3] = t3, t[4] = t4, t[5] = t5, t[6] = t6, t[7] = t7;
}

// z = x * y * 2^(-256) mod q, fully reduced; the same words as MulPortable for
// reduced inputs. Window bounds: after two rows of x[i] y the six words hold
// less than 2q + 2^128 q, with the digit's m q less than 2^384, and after the
// shift by two words less than 2q, so no row or digit carries out of its top
// word. z may alias x or y: both are read before z is written. Callers must
// check cpu::HasBmi2Adx().
template <class Tag>
G16_FF_INLINE void MulAdx(Limbs& z, const Limbs& x, const Limbs& y) {
  uint64_t t0, t1, t2, t3, t4, t5 = 0, t6 = 0, t7 = 0;
  AdxMulFirst(x[0], y, t0, t1, t2, t3, t4);
  AdxMulStep(x[1], y, t1, t2, t3, t4, t5);
  AdxReduceDigit<Tag>(t0, t1, t2, t3, t4, t5);
  AdxMulStep(x[2], y, t2, t3, t4, t5, t6);
  AdxMulStep(x[3], y, t3, t4, t5, t6, t7);
  AdxReduceDigit<Tag>(t2, t3, t4, t5, t6, t7);
  AdxReduceOnce<Tag>(z, t4, t5, t6, t7);
}

// a -= b over eight words; the borrow out as all ones or zero.
G16_FF_INLINE uint64_t AdxSubWide(uint64_t (&a)[8], const uint64_t (&b)[8]) {
  uint64_t borrow;
  __asm__(
      "subq %[b0], %[a0]\n\t"
      "sbbq %[b1], %[a1]\n\t"
      "sbbq %[b2], %[a2]\n\t"
      "sbbq %[b3], %[a3]\n\t"
      "sbbq %[b4], %[a4]\n\t"
      "sbbq %[b5], %[a5]\n\t"
      "sbbq %[b6], %[a6]\n\t"
      "sbbq %[b7], %[a7]\n\t"
      "sbbq %[m], %[m]\n\t"
      : [a0] "+r"(a[0]), [a1] "+r"(a[1]), [a2] "+r"(a[2]), [a3] "+r"(a[3]), [a4] "+r"(a[4]),
        [a5] "+r"(a[5]), [a6] "+r"(a[6]), [a7] "+r"(a[7]), [m] "=r"(borrow)
      : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3]), [b4] "m"(b[4]),
        [b5] "m"(b[5]), [b6] "m"(b[6]), [b7] "m"(b[7])
      : "cc");
  return borrow;
}

// (h3 h2 h1 h0) += k, four words, for sums known to fit.
G16_FF_INLINE void AdxAdd4(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3, const Limbs& k) {
  __asm__(
      "addq %[k0], %[h0]\n\t"
      "adcq %[k1], %[h1]\n\t"
      "adcq %[k2], %[h2]\n\t"
      "adcq %[k3], %[h3]\n\t"
      : [h0] "+r"(h0), [h1] "+r"(h1), [h2] "+r"(h2), [h3] "+r"(h3)
      : [k0] "rm"(k[0]), [k1] "rm"(k[1]), [k2] "rm"(k[2]), [k3] "rm"(k[3])
      : "cc");
}

// (z0, z1) = (a0 b0 - a1 b1, a0 b1 + a1 b0) * 2^(-256) mod q, the product in
// F_q[i]/(i^2 + 1); the same words as MulComplexPortable (bounds there).
// Karatsuba on unreduced double-width products, one reduction per coefficient.
// The outputs may alias any input.
template <class Tag>
G16_FF_INLINE void MulComplexAdx(Limbs& z0, Limbs& z1, const Limbs& a0, const Limbs& a1, const Limbs& b0,
                                 const Limbs& b1) {
  constexpr Limbs q = FieldConstants<Tag>::q;
  Limbs sa = a0, sb = b0;
  AdxAdd4(sa[0], sa[1], sa[2], sa[3], a1);  // below 2q < 2^255
  AdxAdd4(sb[0], sb[1], sb[2], sb[3], b1);
  uint64_t v0[8], v1[8], s[8];
  AdxMulWide(a0, b0, v0);
  AdxMulWide(a1, b1, v1);
  AdxMulWide(sa, sb, s);
  AdxSubWide(s, v0);
  AdxSubWide(s, v1);  // a0 b1 + a1 b0 < 2q^2: never borrows
  const uint64_t m = AdxSubWide(v0, v1);
  AdxAdd4(v0[4], v0[5], v0[6], v0[7], Limbs{q[0] & m, q[1] & m, q[2] & m, q[3] & m});
  AdxRedcWide<Tag>(z0, v0);
  AdxRedcWide<Tag>(z1, s);
}

// Montgomery reduction of z alone: z * 2^(-256) mod q, for any four words:
// (z + m q) / 2^256 < 1 + q, so at most q before the subtraction and below q
// after it, as in FromMontPortable.
template <class Tag>
inline void FromMontAdx(Limbs& z) {
  uint64_t t0 = z[0], t1 = z[1], t2 = z[2], t3 = z[3], t4 = 0, t5 = 0, t6 = 0, t7 = 0;
  AdxReduceDigit<Tag>(t0, t1, t2, t3, t4, t5);
  AdxReduceDigit<Tag>(t2, t3, t4, t5, t6, t7);
  AdxReduceOnce<Tag>(z, t4, t5, t6, t7);
}

}  // namespace detail
}  // namespace g16::ff

#endif  // G16_FF_HAVE_ADX_ASM
