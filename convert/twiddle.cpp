// The twiddle products of a group transform, a block of points at a time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "convert/group_fft.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::convert::detail {
namespace {

using u128 = unsigned __int128;
using curve::Fp;
using curve::Fp2;

// What differs between the groups: the field, the endomorphism split (GLV,
// two halves below 2^127, phi = one multiplication of x; GLS, four parts
// below 2^65, psi = two conjugations and two multiplications), and so the
// window and the number of lanes. G2 keeps a table per power of psi, made
// once per point (24 psi images), since applying psi^i at each addition would
// cost more; its window is one narrower so that 512 lanes' tables (2 KB each)
// still fit in a core's L2 cache.
struct G1Lanes {
  using F = Fp;
  using A = curve::G1Affine;
  using J = curve::G1Jacobian;
  static constexpr int kParts = 2, kW = 5;
  static constexpr bool kTablePerPart = false;
  static constexpr size_t kLanes = 1024;
  static auto Split(const ff::Limbs& k) { return curve::detail::GlvSplit(k); }
  static A Endo(const A& p) { return A{p.x * curve::G1Glv::kBeta, p.y}; }
  static F Sq(const F& a) {
    F r;
    r.Square(a);
    return r;
  }
  static F Inv(const F& a) {
    F r;
    r.Inverse(a);
    return r;
  }
};
struct G2Lanes {
  using F = Fp2;
  using A = curve::G2Affine;
  using J = curve::G2Jacobian;
  static constexpr int kParts = 4, kW = 4;
  static constexpr bool kTablePerPart = true;
  static constexpr size_t kLanes = 512;
  static auto Split(const ff::Limbs& k) { return curve::detail::GlsSplit(k); }
  // psi on affine coordinates (curve/g2.hpp has it on Jacobian ones).
  static A Endo(const A& p) {
    return A{p.x.Conjugate() * curve::G2PsiConstants::kX, p.y.Conjugate() * curve::G2PsiConstants::kY};
  }
  static F Sq(const F& a) { return a.Square(); }
  static F Inv(const F& a) { return a.Inverse(); }
};

constexpr int kMaxDigits = 130;  // a GLV half is below 2^127, a GLS part below 2^65

struct Naf {
  std::array<int8_t, kMaxDigits> d{};
  int len = 0;
};

// Width-w NAF of a value below 2^127.
Naf Wnaf(const ff::Limbs& k, int w) {
  Naf naf;
  u128 v = (static_cast<u128>(k[1]) << 64) | k[0];
  while (v != 0) {
    int digit = 0;
    if (v & 1) {
      digit = static_cast<int>(v & ((1u << w) - 1));
      if (digit >= (1 << (w - 1))) digit -= 1 << w;
      v = digit > 0 ? v - static_cast<u128>(digit) : v + static_cast<u128>(-digit);
    }
    naf.d[naf.len++] = static_cast<int8_t>(digit);
    v >>= 1;
  }
  return naf;
}

// den[i] <- 1 / den[i] (every entry nonzero), one inversion for all (Montgomery's
// trick: 3 multiplications per entry). Four interleaved chains of products, so
// that the multiplier is not waiting on one long dependency chain.
template <class L, class F = typename L::F>
void InvertAll(std::span<F> den, std::span<F> prefix) {
  constexpr size_t kWays = 4;
  std::array<F, kWays> acc;
  acc.fill(F::One());
  const size_t n = den.size();
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = acc[i % kWays];
    acc[i % kWays] = acc[i % kWays] * den[i];
  }
  // 1 / acc[w] for every way from one inversion of their product.
  const F a01 = acc[0] * acc[1], a23 = acc[2] * acc[3];
  const F all = L::Inv(a01 * a23);
  const F i01 = all * a23, i23 = all * a01;
  std::array<F, kWays> inv = {i01 * acc[1], i01 * acc[0], i23 * acc[3], i23 * acc[2]};
  for (size_t i = n; i-- > 0;) {
    const F d = den[i];
    den[i] = inv[i % kWays] * prefix[i];
    inv[i % kWays] = inv[i % kWays] * d;
  }
}

// The chord or tangent step once its denominator is inverted: the sum r + q
// (lambda = (yq - yr) / (xq - xr)) or, with q == r, the double (lambda =
// 3 x^2 / 2y). 2M + 1S after the inversion, against 7M + 4S (mixed) or
// 2M + 5S (doubling) in Jacobian coordinates.
template <class L, class A = typename L::A, class F = typename L::F>
A Chord(const A& r, const A& q, const F& inv, bool twice) {
  F lambda;
  if (twice) {
    const F x2 = L::Sq(r.x);
    lambda = (x2 + x2 + x2) * inv;
  } else {
    lambda = (q.y - r.y) * inv;
  }
  const F x3 = L::Sq(lambda) - r.x - q.x;
  return A{x3, lambda * (r.x - x3) - r.y};
}

constexpr uint8_t kDouble = 0;     // op: r <- 2r
constexpr uint8_t kAdd = 0x80;     // op: r <- r + q, q from the bits below
constexpr int kPartShift = 5;      //   q is the image under endo^part (two bits)
constexpr uint8_t kMinus = 0x10;   //   q is negated; the low bits index the table
// G1: < 130 doublings and at most 26 digits per half; G2: < 67 doublings and
// at most 17 digits per part.
constexpr int kMaxOps = 192;

template <class L>
struct Lane {
  static constexpr size_t kTable = size_t{1} << (L::kW - 2);  // odd multiples 1, 3, ..
  static_assert(kTable <= kMinus && L::kParts <= 4);
  std::array<std::array<typename L::A, kTable>, L::kTablePerPart ? L::kParts : 1> t;
  std::array<uint8_t, kMaxOps> ops;
  int nops = 0, step = 0;
  typename L::A r, q;
  bool rIdentity = true;
  bool keep = false;  // k = 1 (every butterfly of a first stage): p stays as it is
};

// The ops of k p: the interleaved wNAF of the split's parts from the top digit,
// no doublings before the first addition.
template <class L>
void Plan(Lane<L>& lane, const ff::Limbs& k) {
  const auto split = L::Split(k);
  std::array<Naf, L::kParts> nafs;
  int len = 0;
  for (int part = 0; part < L::kParts; ++part) {
    nafs[part] = Wnaf(split[part].abs, L::kW);
    len = std::max(len, nafs[part].len);
  }
  bool started = false;
  lane.nops = 0;
  for (int pos = len - 1; pos >= 0; --pos) {
    if (started) lane.ops[lane.nops++] = kDouble;
    for (int part = 0; part < L::kParts; ++part) {
      const int d = nafs[part].d[pos];
      if (d == 0) continue;
      uint8_t op = kAdd | static_cast<uint8_t>((d < 0 ? -d : d) >> 1) | static_cast<uint8_t>(part << kPartShift);
      if ((d < 0) != split[part].negative) op |= kMinus;
      lane.ops[lane.nops++] = op;
      started = true;
    }
  }
}

// All the products of a block advance together, one group operation per
// point and round, every operation in affine coordinates with the round's
// denominators inverted at once. Per operation that is 5M + 1-2S (3M of them
// the shared inversion), against 7M + 4S for a mixed addition: the additions
// get cheaper, the doublings about break even, and the tables of odd
// multiples come out affine without a conversion.
template <class L>
void MulEachBatch(std::span<typename L::J> p, std::span<const ff::Limbs> k) {
  using A = typename L::A;
  using F = typename L::F;
  using J = typename L::J;
  constexpr size_t kTable = Lane<L>::kTable;
  // Enough lanes make the shared inversion cheap per lane while the lanes'
  // tables still fit in a core's L2 cache.
  constexpr size_t kLanes = L::kLanes;
  std::vector<Lane<L>> lanes(std::min(kLanes, p.size()));
  std::vector<F> den(lanes.size()), prefix(lanes.size());
  std::vector<uint16_t> active(lanes.size()), pending(lanes.size());
  std::vector<uint8_t> twice(lanes.size());
  for (size_t lo = 0; lo < p.size(); lo += kLanes) {
    const size_t n = std::min(kLanes, p.size() - lo);
    // The points to affine; the identity (and k = 0) gives the identity.
    size_t na = 0;
    for (size_t b = 0; b < n; ++b) {
      Lane<L>& lane = lanes[b];
      lane.rIdentity = true;
      lane.step = 0;
      lane.nops = 0;
      lane.keep = k[lo + b] == ff::Limbs{1, 0, 0, 0};
      if (lane.keep || p[lo + b].IsIdentity()) continue;
      Plan(lane, k[lo + b]);
      if (lane.nops == 0) continue;
      active[na] = static_cast<uint16_t>(b);
      den[na++] = p[lo + b].Z;
    }
    InvertAll<L>(std::span(den).first(na), std::span(prefix));
    for (size_t i = 0; i < na; ++i) {
      const J& j = p[lo + active[i]];
      const F zi2 = L::Sq(den[i]);
      lanes[active[i]].t[0][0] = A{j.X * zi2, j.Y * zi2 * den[i]};
    }
    // Tables: 2p, then p + 2p, 3p + 2p, ... A point of prime order never
    // meets an exceptional case here ((2i+1) p != +-2p).
    for (size_t i = 0; i < na; ++i) den[i] = lanes[active[i]].t[0][0].y + lanes[active[i]].t[0][0].y;
    InvertAll<L>(std::span(den).first(na), std::span(prefix));
    for (size_t i = 0; i < na; ++i) {
      Lane<L>& lane = lanes[active[i]];
      lane.q = Chord<L>(lane.t[0][0], lane.t[0][0], den[i], true);
    }
    for (size_t e = 1; e < kTable; ++e) {
      for (size_t i = 0; i < na; ++i) den[i] = lanes[active[i]].q.x - lanes[active[i]].t[0][e - 1].x;
      InvertAll<L>(std::span(den).first(na), std::span(prefix));
      for (size_t i = 0; i < na; ++i) {
        Lane<L>& lane = lanes[active[i]];
        lane.t[0][e] = Chord<L>(lane.t[0][e - 1], lane.q, den[i], false);
      }
    }
    if constexpr (L::kTablePerPart) {
      for (size_t i = 0; i < na; ++i) {
        Lane<L>& lane = lanes[active[i]];
        for (int part = 1; part < L::kParts; ++part)
          for (size_t e = 0; e < kTable; ++e) lane.t[part][e] = L::Endo(lane.t[part - 1][e]);
      }
    }
    // Rounds until every lane has run its ops.
    for (;;) {
      size_t nd = 0;
      bool left = false;
      for (size_t i = 0; i < na; ++i) {
        Lane<L>& lane = lanes[active[i]];
        if (lane.step >= lane.nops) continue;
        left = true;
        const uint8_t op = lane.ops[lane.step++];
        bool dbl = op == kDouble;
        if (dbl) {
          if (lane.rIdentity) continue;
        } else {
          const int part = (op >> kPartShift) & 3;
          A q;
          if constexpr (L::kTablePerPart) {
            q = lane.t[part][op & (kTable - 1)];
          } else {
            q = lane.t[0][op & (kTable - 1)];
            for (int e = 0; e < part; ++e) q = L::Endo(q);
          }
          if (op & kMinus) q.y = -q.y;
          if (lane.rIdentity) {
            lane.r = q;
            lane.rIdentity = false;
            continue;
          }
          if (lane.r.x == q.x) {  // r = q: double; r = -q: the identity
            if (!(lane.r.y == q.y)) {
              lane.rIdentity = true;
              continue;
            }
            dbl = true;
          }
          lane.q = q;
        }
        if (dbl) lane.q = lane.r;
        den[nd] = dbl ? lane.r.y + lane.r.y : lane.q.x - lane.r.x;
        twice[nd] = dbl;
        pending[nd++] = active[i];
      }
      if (!left) break;
      InvertAll<L>(std::span(den).first(nd), std::span(prefix));
      for (size_t i = 0; i < nd; ++i) {
        Lane<L>& lane = lanes[pending[i]];
        lane.r = Chord<L>(lane.r, lane.q, den[i], twice[i] != 0);
      }
    }
    for (size_t b = 0; b < n; ++b)
      if (!lanes[b].keep) p[lo + b] = lanes[b].rIdentity ? J::Identity() : J::FromAffine(lanes[b].r);
  }
}

}  // namespace

void MulEachG1(std::span<curve::G1Jacobian> p, std::span<const ff::Limbs> k) { MulEachBatch<G1Lanes>(p, k); }
void MulEachG2(std::span<curve::G2Jacobian> p, std::span<const ff::Limbs> k) { MulEachBatch<G2Lanes>(p, k); }

}  // namespace g16::convert::detail
