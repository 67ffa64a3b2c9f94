#pragma once
// Modular inversion by divsteps: Bernstein and Yang, "Fast constant-time gcd
// computation and modular inversion" (TCHES 2019), in its variable-time form,
// 62 divsteps a batch.
//
// A divstep maps (delta, f, g), f odd, to
//   (1 - delta, g, (g - f) / 2)  if delta > 0 and g is odd,
//   (1 + delta, f, (g + f) / 2)  if g is odd otherwise,
//   (1 + delta, f, g / 2)        if g is even,
// and keeps gcd(f, g). From f = q, g = x and delta = 1, g reaches 0 within
// floor((49 d + 57) / 17) steps for d-bit inputs, d >= 46 (the paper's
// Theorem 11.2), leaving f = +-1 for a prime q. Which step comes next depends on
// the low bits of f and g only, so 62 steps are run on one word each, giving a
// matrix M with 2^62 (f', g') = M (f, g); M is then applied once to the whole
// numbers, and to the cofactors d, e (f = d x and g = e x mod q throughout),
// with the division by 2^62 done mod q by adding a multiple of q.
//
// Cost: about 12 batches for 254-bit moduli, each a word loop (an iteration a
// run of steps, not a step: the trailing zeros of g go at once, and up to six
// odd steps are folded into one multiply, w below) and two passes of 20 word
// products over five-word numbers. The steps taken depend on x, so this is not
// constant time, no more than the binary Euclid it replaced: the prover, whose
// bucket sums depend on the witness, makes no constant-time claim.
#include <cstdint>

#include "ff/limbs.hpp"

namespace g16::ff::divsteps {

using i128 = __int128;

constexpr int kBatch = 62;
constexpr uint64_t kMask62 = (uint64_t{1} << kBatch) - 1;

// An integer as sum v[i] 2^(62 i): v[0..3] in [0, 2^62), v[4] signed.
struct Signed62 {
  int64_t v[5];
};

constexpr Signed62 To62(const Limbs& w) {
  return {{static_cast<int64_t>(w[0] & kMask62), static_cast<int64_t>(((w[0] >> 62) | (w[1] << 2)) & kMask62),
           static_cast<int64_t>(((w[1] >> 60) | (w[2] << 4)) & kMask62),
           static_cast<int64_t>(((w[2] >> 58) | (w[3] << 6)) & kMask62), static_cast<int64_t>(w[3] >> 56)}};
}

// For 0 <= a < 2^256.
constexpr Limbs From62(const Signed62& a) {
  const auto u = [&a](int i) { return static_cast<uint64_t>(a.v[i]); };
  return {u(0) | (u(1) << 62), (u(1) >> 2) | (u(2) << 60), (u(2) >> 4) | (u(3) << 58), (u(3) >> 6) | (u(4) << 56)};
}

constexpr bool IsZero62(const Signed62& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3] | a.v[4]) == 0; }

// a + s b for s = +-1, limbs renormalized.
constexpr Signed62 AddMultiple(const Signed62& a, const Signed62& b, int64_t s) {
  Signed62 r{};
  int64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const int64_t t = a.v[i] + s * b.v[i] + carry;
    r.v[i] = static_cast<int64_t>(static_cast<uint64_t>(t) & kMask62);
    carry = t >> kBatch;
  }
  r.v[4] = a.v[4] + s * b.v[4] + carry;
  return r;
}

constexpr Signed62 Negate(const Signed62& a) { return AddMultiple(Signed62{}, a, -1); }

// The transition matrix of a batch, scaled by 2^62: 2^62 (f', g') =
// (u f + v g, q f + r g). Each row's entries sum to at most 2^62 in magnitude.
struct Matrix {
  int64_t u, v, q, r;
};

// 62 divsteps on the low words of f and g. eta is -delta, carried between
// batches. Unsigned words wrap like the signed matrix entries they hold.
constexpr Matrix Batch(int64_t& eta, uint64_t f, uint64_t g) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  int left = kBatch;
  for (;;) {
    // The even steps: halve g as often as it allows (g = 0 takes all that
    // are left); each doubles f's row of the matrix relative to g's.
    const int zeros = __builtin_ctzll(g | (~uint64_t{0} << left));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    eta -= zeros;
    left -= zeros;
    if (left == 0) break;
    // g is odd. delta > 0: the swap step, written as (f, g) <- (g, -f) with
    // the halving left to the next round.
    if (eta < 0) {
      eta = -eta;
      const uint64_t tf = f, tu = u, tv = v;
      f = g;
      g = 0 - tf;
      u = q;
      v = r;
      q = 0 - tu;
      r = 0 - tv;
    }
    // Now the next `limit` steps all add f (eta stays >= 0 through them), so
    // they are one addition of w f, w = -g / f mod 2^limit, and the halvings.
    // f (f^2 - 2) = -1/f mod 64: f^2 = 1 mod 8 for odd f, so f is its own
    // inverse mod 8 and one Newton step 2x - f x^2 gives it mod 64.
    int limit = static_cast<int>(eta) + 1;
    if (limit > left) limit = left;
    if (limit > 6) limit = 6;
    const uint64_t mask = (~uint64_t{0} >> (64 - limit)) & 63;
    const uint64_t w = (g * f * (f * f - 2)) & mask;
    g += f * w;
    q += u * w;
    r += v * w;
  }
  return {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
}

// (a, b) <- (M (a, b) + (ka, kb) q) / 2^62; the caller has made the low 62
// bits of both sums zero. Without kAddQ the q terms are left out.
template <bool kAddQ>
constexpr void Combine(const Matrix& m, Signed62& a, Signed62& b, const Signed62& q, int64_t ka, int64_t kb) {
  i128 ca = 0, cb = 0;
  for (int i = 0; i < 5; ++i) {
    ca += static_cast<i128>(m.u) * a.v[i] + static_cast<i128>(m.v) * b.v[i];
    cb += static_cast<i128>(m.q) * a.v[i] + static_cast<i128>(m.r) * b.v[i];
    if constexpr (kAddQ) {
      ca += static_cast<i128>(q.v[i]) * ka;
      cb += static_cast<i128>(q.v[i]) * kb;
    }
    if (i > 0) {
      a.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ca) & kMask62);
      b.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cb) & kMask62);
    }
    ca >>= kBatch;
    cb >>= kBatch;
  }
  a.v[4] = static_cast<int64_t>(ca);
  b.v[4] = static_cast<int64_t>(cb);
}

// (f, g) <- M (f, g) / 2^62, exact: the batch made the low 62 bits of both sums zero.
constexpr void ApplyToNumbers(const Matrix& m, Signed62& f, Signed62& g) { Combine<false>(m, f, g, Signed62{}, 0, 0); }

// (d, e) <- M (d, e) / 2^62 mod q, keeping both in (-2q, q).
// A negative d counts as d + q, in (-q, q), which adds u q and q q to the two
// sums; then k q with k in (-2^62, 0] clears the low 62 bits. The sums are
// below 2^62 q in magnitude (each row of M sums to at most 2^62), so the
// results lie in (-q - q, q).
constexpr void ApplyToCofactors(const Matrix& m, Signed62& d, Signed62& e, const Signed62& q, uint64_t qInv62) {
  const int64_t dNeg = d.v[4] >> 63, eNeg = e.v[4] >> 63;
  int64_t kd = (m.u & dNeg) + (m.v & eNeg);
  int64_t ke = (m.q & dNeg) + (m.r & eNeg);
  // Only the low words matter for the low 62 bits of the sums.
  const uint64_t lowD = static_cast<uint64_t>(m.u) * static_cast<uint64_t>(d.v[0]) +
                        static_cast<uint64_t>(m.v) * static_cast<uint64_t>(e.v[0]);
  const uint64_t lowE = static_cast<uint64_t>(m.q) * static_cast<uint64_t>(d.v[0]) +
                        static_cast<uint64_t>(m.r) * static_cast<uint64_t>(e.v[0]);
  kd -= static_cast<int64_t>((qInv62 * lowD + static_cast<uint64_t>(kd)) & kMask62);
  ke -= static_cast<int64_t>((qInv62 * lowE + static_cast<uint64_t>(ke)) & kMask62);
  Combine<true>(m, d, e, q, kd, ke);
}

// Batches that suffice for any input: Theorem 11.2's step bound for `bits`-bit
// numbers, rounded up to whole batches.
constexpr int MaxBatches(unsigned bits) { return static_cast<int>(((49 * bits + 57) / 17 + kBatch - 1) / kBatch); }

// c / x mod q for 0 < x < q, q an odd prime below 2^254, 0 <= c < q. qInv62 =
// 1/q mod 2^62. Starting the cofactor of g at c instead of 1 folds a product
// into the inversion (the fields start at 2^512 to stay in Montgomery form).
constexpr Limbs InverseTimes(const Limbs& x, const Limbs& c, const Limbs& modulus, uint64_t qInv62) {
  const Signed62 q = To62(modulus);
  Signed62 f = q, g = To62(x), d{}, e = To62(c);
  int64_t eta = -1;  // delta = 1
  for (int b = 0; b < MaxBatches(BitLength(modulus)) && !IsZero62(g); ++b) {
    const uint64_t fLow = static_cast<uint64_t>(f.v[0]) | (static_cast<uint64_t>(f.v[1]) << kBatch);
    const uint64_t gLow = static_cast<uint64_t>(g.v[0]) | (static_cast<uint64_t>(g.v[1]) << kBatch);
    const Matrix m = Batch(eta, fLow, gLow);
    ApplyToCofactors(m, d, e, q, qInv62);
    ApplyToNumbers(m, f, g);
  }
  // f = +-1 = d x / c: the answer is +-d, brought from (-2q, 2q) into [0, q).
  if (f.v[4] < 0) d = Negate(d);
  while (d.v[4] < 0) d = AddMultiple(d, q, 1);
  for (;;) {
    const Signed62 t = AddMultiple(d, q, -1);
    if (t.v[4] < 0) break;
    d = t;
  }
  return From62(d);
}

}  // namespace g16::ff::divsteps
