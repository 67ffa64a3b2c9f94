#include "curve/batch_add.hpp"

#include <array>
#include <cassert>
#include <type_traits>
#include <vector>

#include "ff/cpu.hpp"
#include "ff/ifma.hpp"

namespace g16::curve {
namespace {

// Montgomery's trick (P. L. Montgomery, "Speeding the Pollard and elliptic
// curve methods of factorization", 1987): the prefix products of the
// denominators forwards, one inversion, then each inverse peeled off backwards
// (1/d_k = inv(prod_{<=k}) * prod_{<k}), 3M a term. The addition itself (EFD
// g1p/auto/shortw/affine add): lambda = (y2 - y1) / (x2 - x1),
// x3 = lambda^2 - x1 - x2, y3 = lambda (x1 - x3) - y1, 2M + 1S.
template <class A>
void AddPortable(std::span<A* const> dst, std::span<const A* const> src, std::span<const uint8_t> negate) {
  using F = typename A::F;
  const size_t n = dst.size();
  thread_local std::vector<F> prefix;
  if (prefix.size() < n) prefix.resize(n);
  F acc = F::One();
  for (size_t k = 0; k < n; ++k) {
    prefix[k] = acc;
    acc = acc * (src[k]->x - dst[k]->x);
  }
  F inv = gdetail::Inv(acc);
  for (size_t k = n; k-- > 0;) {
    A& b = *dst[k];
    const A& p = *src[k];
    const F dx = p.x - b.x;
    const F dinv = inv * prefix[k];
    inv = inv * dx;
    const F lambda = ((negate[k] ? -p.y : p.y) - b.y) * dinv;
    const F x3 = gdetail::Sq(lambda) - b.x - p.x;
    b.y = lambda * (b.x - x3) - b.y;
    b.x = x3;
  }
}

#if G16_FF_HAVE_IFMA

using ff::ifma::Lanes;
using Tag = BaseFieldTag;

// F_p2 = F_p[i] / (i^2 + 1) in lanes: c0 + c1 i.
struct Lanes2 {
  Lanes c0, c1;
};

// The field operations the kernel needs, for F_p and F_p2 alike.
G16_IFMA_TARGET Lanes Sub(const Lanes& a, const Lanes& b) { return ff::ifma::Sub<Tag>(a, b); }
G16_IFMA_TARGET Lanes SubReduced(const Lanes& a, const Lanes& b) { return ff::ifma::SubReduced<Tag>(a, b); }
G16_IFMA_TARGET Lanes SubTwoReduced(const Lanes& a, const Lanes& b, const Lanes& c) {
  return ff::ifma::SubTwoReduced<Tag>(a, b, c);
}
G16_IFMA_TARGET Lanes Mul(const Lanes& a, const Lanes& b) { return ff::ifma::Mul<Tag>(a, b); }
G16_IFMA_TARGET Lanes Sq(const Lanes& a) { return ff::ifma::Mul<Tag>(a, a); }
G16_IFMA_TARGET void Reduce(Lanes& a) { ff::ifma::Reduce<Tag>(a); }
G16_IFMA_TARGET void Select(__mmask8 m, Lanes& a, const Lanes& b) {
  for (int i = 0; i < 5; ++i) a.l[i] = _mm512_mask_blend_epi64(m, a.l[i], b.l[i]);
}
G16_IFMA_TARGET void Broadcast(Lanes& a, const Fp& v) { a = ff::ifma::Broadcast(v.v); }

G16_IFMA_TARGET Lanes2 Sub(const Lanes2& a, const Lanes2& b) { return {Sub(a.c0, b.c0), Sub(a.c1, b.c1)}; }
G16_IFMA_TARGET Lanes2 SubReduced(const Lanes2& a, const Lanes2& b) {
  return {SubReduced(a.c0, b.c0), SubReduced(a.c1, b.c1)};
}
G16_IFMA_TARGET Lanes2 SubTwoReduced(const Lanes2& a, const Lanes2& b, const Lanes2& c) {
  return {SubTwoReduced(a.c0, b.c0, c.c0), SubTwoReduced(a.c1, b.c1, c.c1)};
}
G16_IFMA_TARGET Lanes2 Mul(const Lanes2& a, const Lanes2& b) {
  Lanes2 r;
  ff::ifma::MulComplex<Tag>(r.c0, r.c1, a.c0, a.c1, b.c0, b.c1);
  return r;
}
// (a0 + a1 i)^2 = (a0 + a1)(a0 - a1) + 2 a0 a1 i: 2M.
G16_IFMA_TARGET Lanes2 Sq(const Lanes2& a) {
  const Lanes m = Mul(a.c0, a.c1);
  return {Mul(ff::ifma::Add<Tag>(a.c0, a.c1), Sub(a.c0, a.c1)), ff::ifma::Add<Tag>(m, m)};
}
G16_IFMA_TARGET void Reduce(Lanes2& a) {
  Reduce(a.c0);
  Reduce(a.c1);
}
G16_IFMA_TARGET void Select(__mmask8 m, Lanes2& a, const Lanes2& b) {
  Select(m, a.c0, b.c0);
  Select(m, a.c1, b.c1);
}
G16_IFMA_TARGET void Broadcast(Lanes2& a, const Fp2& v) {
  Broadcast(a.c0, v.c0);
  Broadcast(a.c1, v.c1);
}

// Rows of eight words to columns (word i of every row), and back: the 8 x 8
// transpose is its own inverse. Pairs of rows interleave, then pairs of
// pairs, then the halves.
G16_IFMA_TARGET void Transpose(__m512i r[8]) {
  const __m512i pairLo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i pairHi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512i halfLo = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
  const __m512i halfHi = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
  __m512i t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm512_unpacklo_epi64(r[k], r[k + 1]);      // k0 k'0 k2 k'2 k4 k'4 k6 k'6
    t[k + 1] = _mm512_unpackhi_epi64(r[k], r[k + 1]);  // k1 k'1 k3 k'3 ...
  }
  for (int h = 0; h < 8; h += 4) {
    u[h + 0] = _mm512_permutex2var_epi64(t[h + 0], pairLo, t[h + 2]);  // words 0, 4
    u[h + 1] = _mm512_permutex2var_epi64(t[h + 0], pairHi, t[h + 2]);  // words 2, 6
    u[h + 2] = _mm512_permutex2var_epi64(t[h + 1], pairLo, t[h + 3]);  // words 1, 5
    u[h + 3] = _mm512_permutex2var_epi64(t[h + 1], pairHi, t[h + 3]);  // words 3, 7
  }
  constexpr int kWordOf[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    r[kWordOf[j]] = _mm512_permutex2var_epi64(u[j], halfLo, u[j + 4]);
    r[kWordOf[j] + 4] = _mm512_permutex2var_epi64(u[j], halfHi, u[j + 4]);
  }
}

// Eight words at byte offset `at` of each of eight points, as two elements of
// F_p (x and y of G1, or the parts of x or y of G2), and back.
G16_IFMA_TARGET void LoadPair(const void* const p[8], size_t at, Lanes& a, Lanes& b) {
  __m512i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_si512(static_cast<const char*>(p[k]) + at);
  Transpose(r);
  a = ff::ifma::FromWords(r);
  b = ff::ifma::FromWords(r + 4);
}
G16_IFMA_TARGET void StorePair(void* const p[8], size_t at, const Lanes& a, const Lanes& b) {
  __m512i r[8];
  ff::ifma::ToWords(a, r);
  ff::ifma::ToWords(b, r + 4);
  Transpose(r);
  for (int k = 0; k < 8; ++k) _mm512_storeu_si512(static_cast<char*>(p[k]) + at, r[k]);
}

G16_IFMA_TARGET void LoadPoints(const G1Affine* const p[8], Lanes& x, Lanes& y) {
  LoadPair(reinterpret_cast<const void* const*>(p), 0, x, y);
}
G16_IFMA_TARGET void StorePoints(G1Affine* const p[8], const Lanes& x, const Lanes& y) {
  StorePair(reinterpret_cast<void* const*>(p), 0, x, y);
}
G16_IFMA_TARGET void LoadPoints(const G2Affine* const p[8], Lanes2& x, Lanes2& y) {
  LoadPair(reinterpret_cast<const void* const*>(p), 0, x.c0, x.c1);
  LoadPair(reinterpret_cast<const void* const*>(p), 64, y.c0, y.c1);
}
G16_IFMA_TARGET void StorePoints(G2Affine* const p[8], const Lanes2& x, const Lanes2& y) {
  StorePair(reinterpret_cast<void* const*>(p), 0, x.c0, x.c1);
  StorePair(reinterpret_cast<void* const*>(p), 64, y.c0, y.c1);
}

template <class A>
struct LaneField;
template <>
struct LaneField<G1Affine> {
  using L = Lanes;
};
template <>
struct LaneField<G2Affine> {
  using L = Lanes2;
};

// A lane value saved in memory: its limb vectors in order.
struct alignas(64) Block {
  uint64_t w[8];
};
template <class L>
constexpr size_t kBlocks = sizeof(L) / sizeof(__m512i);

template <class L>
G16_IFMA_TARGET void Save(Block* m, const L& a) {
  const __m512i* v = reinterpret_cast<const __m512i*>(&a);
  for (size_t i = 0; i < kBlocks<L>; ++i) _mm512_store_si512(m[i].w, v[i]);
}
template <class L>
G16_IFMA_TARGET L Restore(const Block* m) {
  L a;
  __m512i* v = reinterpret_cast<__m512i*>(&a);
  for (size_t i = 0; i < kBlocks<L>; ++i) v[i] = _mm512_load_si512(m[i].w);
  return a;
}

// The x coordinates of eight points, from and into lanes.
G16_IFMA_TARGET void StoreX(G1Affine* const p[8], const Lanes& x) { StorePoints(p, x, x); }
G16_IFMA_TARGET void StoreX(G2Affine* const p[8], const Lanes2& x) {
  StorePair(reinterpret_cast<void* const*>(p), 0, x.c0, x.c1);
}
G16_IFMA_TARGET void LoadX(const G1Affine* const p[8], Lanes& x) {
  Lanes y;
  LoadPoints(p, x, y);
}
G16_IFMA_TARGET void LoadX(const G2Affine* const p[8], Lanes2& x) {
  LoadPair(reinterpret_cast<const void* const*>(p), 0, x.c0, x.c1);
}

// The eight lanes' inverses: out through the x of eight scratch points,
// Montgomery's trick on Fp or Fp2 (one inversion for the eight), back.
template <class A, class L>
__attribute__((target("avx512f,avx512ifma"))) L InvertLanes(L acc) {
  using F = typename A::F;
  Reduce(acc);
  A v[8];
  A* const rows[8] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]};
  StoreX(rows, acc);
  F prefix[8];
  F run = F::One();
  for (int k = 0; k < 8; ++k) {
    prefix[k] = run;
    run = run * v[k].x;
  }
  F inv = gdetail::Inv(run);
  for (int k = 8; k-- > 0;) {
    const F vk = inv * prefix[k];
    inv = inv * v[k].x;
    v[k].x = vk;
  }
  L out;
  LoadX(rows, out);
  return out;
}

// Eight terms a group, term 8g + k in lane k; the lanes' prefix products run
// side by side and their totals share the one inversion. A short last group
// fills its lanes with a dummy term (into a scratch bucket, with denominator
// one) so that every lane's product stays invertible.
//
// Groups go kWays at a time, each way a chain of its own (way h takes the
// groups g with g % kWays == h), and every step is written for all ways
// before the next step. One group's steps form a chain of five products and
// seven subtractions (about 500 cycles of latency); its thousand-odd
// instructions are more than the out-of-order window holds, so a lone chain
// left the core idle while the next group's independent work sat out of
// reach. Interleaved, the ways' steps overlap. Measured per batch of 1024,
// one core: G1 two ways 0.91x of one, three ways 0.99x; G2, whose values are
// twice as wide, spills with two ways (1.02x), so it keeps one.
template <class A>
constexpr size_t kWaysFor = sizeof(A) <= 64 ? 2 : 1;

template <class A>
__attribute__((target("avx512f,avx512ifma"))) void AddIfma(std::span<A* const> dst, std::span<const A* const> src,
                                                           std::span<const uint8_t> negate) {
  using F = typename A::F;
  using L = typename LaneField<A>::L;
  constexpr size_t kWays = kWaysFor<A>;
  const size_t n = dst.size();
  // Whole rounds of kWays groups; the padding groups take dummy terms only.
  const size_t groups = (n + 8 * kWays - 1) / (8 * kWays) * kWays;
  thread_local std::vector<Block> prefix;
  if (prefix.size() < groups * kBlocks<L>) prefix.resize(groups * kBlocks<L>);
  const A dummySrc{F::One(), F::One()};
  A dummyDst[kWays][8] = {};
  const auto lanes = [&](size_t g, size_t h, A* d[8], const A* s[8]) {
    __mmask8 neg = 0;
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = 8 * g + k;
      if (at < n) {
        d[k] = dst[at];
        s[k] = src[at];
        if (negate[at]) neg |= static_cast<__mmask8>(1u << k);
      } else {
        dummyDst[h][k] = A{};
        d[k] = &dummyDst[h][k];
        s[k] = &dummySrc;
      }
    }
    return neg;
  };
  L acc[kWays], zero;
  for (L& a : acc) Broadcast(a, F::One());
  Broadcast(zero, F::Zero());
  for (size_t g0 = 0; g0 < groups; g0 += kWays) {
    L bx[kWays], px[kWays];
    for (size_t h = 0; h < kWays; ++h) {
      A* d[8];
      const A* s[8];
      lanes(g0 + h, h, d, s);
      LoadX(d, bx[h]);
      LoadX(s, px[h]);
      Save(&prefix[(g0 + h) * kBlocks<L>], acc[h]);
    }
    for (size_t h = 0; h < kWays; ++h) acc[h] = Mul(acc[h], SubReduced(px[h], bx[h]));
  }
  // One inversion for all ways: with t the product of the ways' totals,
  // 1 / acc_h = (1 / t) * prod_{h' != h} acc_h'.
  L inv[kWays];
  {
    L total = acc[0];
    for (size_t h = 1; h < kWays; ++h) total = Mul(total, acc[h]);
    const L all = InvertLanes<A>(total);
    for (size_t h = 0; h < kWays; ++h) {
      inv[h] = all;
      for (size_t o = 0; o < kWays; ++o) {
        if (o != h) inv[h] = Mul(inv[h], acc[o]);
      }
    }
  }
  for (size_t g0 = groups; g0 > 0;) {
    g0 -= kWays;
    A* d[kWays][8];
    L bx[kWays], by[kWays], px[kWays], py[kWays], dinv[kWays], lambda[kWays], x3[kWays], y3[kWays];
    for (size_t h = 0; h < kWays; ++h) {
      const A* s[8];
      const __mmask8 neg = lanes(g0 + h, h, d[h], s);
      LoadPoints(d[h], bx[h], by[h]);
      LoadPoints(s, px[h], py[h]);
      if (neg != 0) Select(neg, py[h], SubReduced(zero, py[h]));
    }
    // Stored coordinates are reduced (below q), so the differences of two of
    // them, and x3 once reduced, take the short subtractions.
    for (size_t h = 0; h < kWays; ++h) dinv[h] = Mul(inv[h], Restore<L>(&prefix[(g0 + h) * kBlocks<L>]));
    for (size_t h = 0; h < kWays; ++h) inv[h] = Mul(inv[h], SubReduced(px[h], bx[h]));
    // py is at most q here (q - py for a negated term), so py + q - by is at
    // most 2q < 2^255: short of the usual bound, but the product with dinv
    // (below 2q) is below 2^255 2q / 2^256 + q < 2q all the same.
    for (size_t h = 0; h < kWays; ++h) lambda[h] = Mul(SubReduced(py[h], by[h]), dinv[h]);
    for (size_t h = 0; h < kWays; ++h) {
      x3[h] = SubTwoReduced(Sq(lambda[h]), bx[h], px[h]);
      Reduce(x3[h]);
    }
    for (size_t h = 0; h < kWays; ++h) {
      y3[h] = Sub(Mul(lambda[h], SubReduced(bx[h], x3[h])), by[h]);
      Reduce(y3[h]);
      StorePoints(d[h], x3[h], y3[h]);
    }
  }
}

// b of the curve in lanes.
G16_IFMA_TARGET void CurveB(Lanes& b) { Broadcast(b, G1Curve::kB); }
G16_IFMA_TARGET void CurveB(Lanes2& b) { Broadcast(b, G2Curve::kB); }

// Lanes whose value is zero (every limb).
G16_IFMA_TARGET __mmask8 ZeroLanes(const Lanes& a) {
  __m512i any = a.l[0];
  for (int i = 1; i < 5; ++i) any = _mm512_or_si512(any, a.l[i]);
  return _mm512_cmpeq_epi64_mask(any, _mm512_setzero_si512());
}
G16_IFMA_TARGET __mmask8 ZeroLanes(const Lanes2& a) { return ZeroLanes(a.c0) & ZeroLanes(a.c1); }

// Eight points a step: y^2 - x^3 - b, reduced, is zero exactly on the curve
// (the coordinates are below q, so the products stay in the lanes' bounds);
// the identity (0, 0) passes, and so does the padding of a short last step.
template <class A>
__attribute__((target("avx512f,avx512ifma"))) size_t FirstNotOnCurveIfma(std::span<const A> points) {
  using L = typename LaneField<A>::L;
  const A identity = A::Identity();
  L b;
  CurveB(b);
  for (size_t at = 0; at < points.size(); at += 8) {
    const A* p[8];
    for (size_t k = 0; k < 8; ++k) p[k] = at + k < points.size() ? &points[at + k] : &identity;
    L x, y;
    LoadPoints(p, x, y);
    L d = Sub(Sub(Sq(y), Mul(Sq(x), x)), b);
    Reduce(d);
    const __mmask8 bad = static_cast<__mmask8>(~ZeroLanes(d) & ~(ZeroLanes(x) & ZeroLanes(y)));
    if (bad != 0) return at + static_cast<size_t>(__builtin_ctz(bad));
  }
  return points.size();
}

#endif  // G16_FF_HAVE_IFMA

template <class A>
size_t FirstNotOnCurvePortable(std::span<const A> points) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (!points[i].IsOnCurve()) return i;
  }
  return points.size();
}

#if G16_FF_HAVE_IFMA

// ---- A fixed scalar times many points, eight at a time ----------------------

G16_IFMA_TARGET Lanes Add(const Lanes& a, const Lanes& b) { return ff::ifma::Add<Tag>(a, b); }
G16_IFMA_TARGET Lanes2 Add(const Lanes2& a, const Lanes2& b) { return {Add(a.c0, b.c0), Add(a.c1, b.c1)}; }

// Jacobian lanes: (X, Y, Z) of eight points, Z = 0 for the identity; L is
// Lanes for G1, Lanes2 for G2.
template <class L>
struct JacLanes {
  L X, Y, Z;
};

// EFD g1p/auto/shortw/jacobian-0, dbl-2009-l: 2M + 5S, as Jacobian::Double.
// The identity stays the identity (Z3 = 2 Y Z).
template <class L>
G16_IFMA_TARGET JacLanes<L> DoubleLanes(const JacLanes<L>& p) {
  const L A = Sq(p.X), B = Sq(p.Y), C = Sq(B);
  L D = Sub(Sub(Sq(Add(p.X, B)), A), C);
  D = Add(D, D);
  const L E = Add(Add(A, A), A);
  const L X3 = Sub(Sq(E), Add(D, D));
  L c8 = Add(C, C);
  c8 = Add(c8, c8);
  c8 = Add(c8, c8);
  const L Y3 = Sub(Mul(E, Sub(D, X3)), c8);
  const L yz = Mul(p.Y, p.Z);
  return {X3, Y3, Add(yz, yz)};
}

// EFD add-2007-bl: 11M + 5S, as Jacobian::Add without its branches: the
// caller rules out a = +-b; an identity operand (Z = 0) gives Z3 = 0.
template <class L>
G16_IFMA_TARGET JacLanes<L> AddLanes(const JacLanes<L>& a, const JacLanes<L>& b) {
  const L z1z1 = Sq(a.Z), z2z2 = Sq(b.Z);
  const L u1 = Mul(a.X, z2z2), u2 = Mul(b.X, z1z1);
  const L s1 = Mul(Mul(a.Y, b.Z), z2z2), s2 = Mul(Mul(b.Y, a.Z), z1z1);
  const L h = Sub(u2, u1);
  L r = Sub(s2, s1);
  const L h2 = Add(h, h);
  const L i = Sq(h2);
  const L j = Mul(h, i);
  r = Add(r, r);
  const L v = Mul(u1, i);
  const L x3 = Sub(Sub(Sq(r), j), Add(v, v));
  const L s1j = Mul(s1, j);
  const L y3 = Sub(Mul(r, Sub(v, x3)), Add(s1j, s1j));
  const L z3 = Mul(Sub(Sq(Add(a.Z, b.Z)), Add(z1z1, z2z2)), h);
  return {x3, y3, z3};
}

// What the chain needs of each group: the lanes' field, the number of parts
// of the split and the endomorphism on Jacobian lanes (G1's phi: X beta, one
// M; G2's psi: the conjugates of X, Y, Z, X and Y times constants, two M).
template <class A>
struct ChainGroup;
template <>
struct ChainGroup<G1Affine> {
  using L = Lanes;
  using J = G1Jacobian;
  static constexpr int kParts = 2;
  G16_IFMA_TARGET static JacLanes<L> Endo(const JacLanes<L>& p) {
    Lanes beta;
    Broadcast(beta, G1Glv::kBeta);
    return {Mul(p.X, beta), p.Y, p.Z};
  }
};
template <>
struct ChainGroup<G2Affine> {
  using L = Lanes2;
  using J = G2Jacobian;
  static constexpr int kParts = 4;
  G16_IFMA_TARGET static Lanes2 Conjugate(const Lanes2& a) {
    Lanes zero;
    Broadcast(zero, Fp::Zero());
    return {a.c0, Sub(zero, a.c1)};
  }
  G16_IFMA_TARGET static JacLanes<L> Endo(const JacLanes<L>& p) {
    Lanes2 kx, ky;
    Broadcast(kx, G2PsiConstants::kX);
    Broadcast(ky, G2PsiConstants::kY);
    return {Mul(Conjugate(p.X), kx), Mul(Conjugate(p.Y), ky), Conjugate(p.Z)};
  }
};

// The chain on eight points: out[k] <- k p[k] in Jacobian coordinates.
// The tables of the endomorphism's images are made once per point (G1: 7 M,
// G2: 3 x 8 images of 2 M each), not at each addition that takes one.
template <class A>
__attribute__((target("avx512f,avx512ifma"))) void ChainIfma(const A* const p[8], const detail::FixedChain& chain,
                                                             typename ChainGroup<A>::J out[8]) {
  using G = ChainGroup<A>;
  using L = typename G::L;
  using F = typename A::F;
  constexpr size_t kTable = size_t{detail::kChainIndex} + 1;  // odd multiples 1, 3, .., 15
  JacLanes<L> t[G::kParts][kTable];
  LoadPoints(p, t[0][0].X, t[0][0].Y);
  __mmask8 identity = 0;
  for (int k = 0; k < 8; ++k) identity |= static_cast<__mmask8>(p[k]->IsIdentity() ? 1u << k : 0u);
  L one, zero;
  Broadcast(one, F::One());
  Broadcast(zero, F::Zero());
  t[0][0].Z = one;
  Select(identity, t[0][0].Z, zero);
  // 2p, then p + 2p, 3p + 2p, ...: (2i + 1) p != +-2p for a point of prime order.
  const JacLanes<L> twice = DoubleLanes(t[0][0]);
  for (size_t e = 1; e < kTable; ++e) t[0][e] = AddLanes(t[0][e - 1], twice);
  for (int part = 1; part < G::kParts; ++part)
    for (size_t e = 0; e < kTable; ++e) t[part][e] = G::Endo(t[part - 1][e]);
  JacLanes<L> acc{};
  for (size_t step = 0; step < chain.ops.size(); ++step) {
    const uint8_t op = chain.ops[step];
    if (op == detail::kChainDouble) {
      acc = DoubleLanes(acc);
      continue;
    }
    JacLanes<L> q = t[(op & detail::kChainPart) >> detail::kChainPartShift][op & detail::kChainIndex];
    if (op & detail::kChainMinus) q.Y = Sub(zero, q.Y);
    acc = step == 0 ? q : AddLanes(acc, q);
  }
  Reduce(acc.X);
  Reduce(acc.Y);
  Reduce(acc.Z);
  // Rows of a point's size: (X, Y) in place, Z beside.
  A xy[8], z[8];
  A* xyp[8];
  A* zp[8];
  for (int k = 0; k < 8; ++k) {
    xyp[k] = &xy[k];
    zp[k] = &z[k];
  }
  StorePoints(xyp, acc.X, acc.Y);
  StorePoints(zp, acc.Z, acc.Z);
  for (int k = 0; k < 8; ++k) out[k] = typename G::J{xy[k].x, xy[k].y, z[k].x};
}

template <class A>
void MulFixedIfma(std::span<A> points, const detail::FixedChain& chain) {
  using J = typename ChainGroup<A>::J;
  constexpr size_t kBlock = 256;  // a multiple of the eight lanes
  std::vector<J> jac(kBlock);
  const A none = A::Identity();
  for (size_t lo = 0; lo < points.size(); lo += kBlock) {
    const size_t n = std::min(kBlock, points.size() - lo);
    for (size_t g = 0; g < n; g += 8) {
      const A* p[8];
      for (size_t k = 0; k < 8; ++k) p[k] = g + k < n ? &points[lo + g + k] : &none;
      J out[8];
      ChainIfma<A>(p, chain, out);
      for (size_t k = 0; k < 8 && g + k < n; ++k) jac[g + k] = out[k];
    }
    BatchToAffine(std::span<const J>(jac).first(n), points.subspan(lo, n));
  }
}

#endif  // G16_FF_HAVE_IFMA

// Below this many terms the lanes' set-up (the eight-way inversion, a padded
// group) outweighs their speed.
constexpr size_t kMinIfmaTerms = 16;

}  // namespace

// HasAvx512Ifma() is false in a build without the lanes.
bool BatchAddAvailable(BatchAddPath path) { return path == BatchAddPath::kPortable || ff::cpu::HasAvx512Ifma(); }

namespace {

template <class A>
void AddThrough(BatchAddPath path, std::span<A* const> dst, std::span<const A* const> src,
                std::span<const uint8_t> negate) {
  assert(dst.size() == src.size() && dst.size() == negate.size());
  if (dst.empty()) return;
#if G16_FF_HAVE_IFMA
  if (path == BatchAddPath::kIfma) {
    AddIfma<A>(dst, src, negate);
    return;
  }
#else
  (void)path;  // only the portable path is built
#endif
  AddPortable<A>(dst, src, negate);
}

template <class A>
void AddFastest(std::span<A* const> dst, std::span<const A* const> src, std::span<const uint8_t> negate) {
  static const bool ifma = BatchAddAvailable(BatchAddPath::kIfma);
  AddThrough<A>(ifma && dst.size() >= kMinIfmaTerms ? BatchAddPath::kIfma : BatchAddPath::kPortable, dst, src,
                negate);
}

template <class A>
size_t FirstNotOnCurveThrough(BatchAddPath path, std::span<const A> points) {
#if G16_FF_HAVE_IFMA
  if (path == BatchAddPath::kIfma) return FirstNotOnCurveIfma<A>(points);
#else
  (void)path;  // only the portable path is built
#endif
  return FirstNotOnCurvePortable<A>(points);
}

template <class A>
size_t FirstNotOnCurveFastest(std::span<const A> points) {
  static const bool ifma = BatchAddAvailable(BatchAddPath::kIfma);
  return FirstNotOnCurveThrough<A>(ifma ? BatchAddPath::kIfma : BatchAddPath::kPortable, points);
}

}  // namespace

namespace {
template <class A>
void MulFixedThrough(std::span<A> points, const detail::FixedChain& chain, const ff::Limbs& k, bool portable) {
#if G16_FF_HAVE_IFMA
  static const bool ifma = BatchAddAvailable(BatchAddPath::kIfma);
  if (!portable && ifma && !chain.zero && !chain.exceptional) return MulFixedIfma<A>(points, chain);
#else
  (void)portable;  // only the portable path is built
#endif
  detail::MulFixedPortable(points, chain, k);
}
}  // namespace

void MulFixedScalar(std::span<G1Affine> points, const ff::Limbs& k, bool portable) {
  MulFixedThrough(points, detail::PlanFixedScalar(k), k, portable);
}
void MulFixedScalar(std::span<G2Affine> points, const ff::Limbs& k, bool portable) {
  MulFixedThrough(points, detail::PlanFixedScalarG2(k), k, portable);
}

size_t FirstNotOnCurve(std::span<const G1Affine> points) { return FirstNotOnCurveFastest(points); }
size_t FirstNotOnCurve(std::span<const G2Affine> points) { return FirstNotOnCurveFastest(points); }
size_t FirstNotOnCurve(BatchAddPath path, std::span<const G1Affine> points) {
  return FirstNotOnCurveThrough(path, points);
}
size_t FirstNotOnCurve(BatchAddPath path, std::span<const G2Affine> points) {
  return FirstNotOnCurveThrough(path, points);
}

void AddDistinctX(std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                  std::span<const uint8_t> negate) {
  AddFastest<G1Affine>(dst, src, negate);
}
void AddDistinctX(std::span<G2Affine* const> dst, std::span<const G2Affine* const> src,
                  std::span<const uint8_t> negate) {
  AddFastest<G2Affine>(dst, src, negate);
}
void AddDistinctX(BatchAddPath path, std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                  std::span<const uint8_t> negate) {
  AddThrough<G1Affine>(path, dst, src, negate);
}
void AddDistinctX(BatchAddPath path, std::span<G2Affine* const> dst, std::span<const G2Affine* const> src,
                  std::span<const uint8_t> negate) {
  AddThrough<G2Affine>(path, dst, src, negate);
}

}  // namespace g16::curve
