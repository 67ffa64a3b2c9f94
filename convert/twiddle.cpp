// The twiddle products of a G1 transform, a block of points at a time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "convert/group_fft.hpp"
#include "curve/g1.hpp"

namespace g16::convert::detail {
namespace {

using curve::G1Affine;
using curve::G1Jacobian;
using u128 = unsigned __int128;

constexpr int kW = 5;                       // wNAF window: digits odd, |d| < 2^(kW-1)
constexpr size_t kTable = 1 << (kW - 2);    // odd multiples 1, 3, .., 15
constexpr int kMaxDigits = 130;             // a GLV half is below 2^127

struct Naf {
  std::array<int8_t, kMaxDigits> d{};
  int len = 0;
};

// Width-kW NAF of a value below 2^127 (both GLV halves are).
Naf Wnaf(const ff::Limbs& k) {
  Naf naf;
  u128 v = (static_cast<u128>(k[1]) << 64) | k[0];
  while (v != 0) {
    int digit = 0;
    if (v & 1) {
      digit = static_cast<int>(v & ((1u << kW) - 1));
      if (digit >= (1 << (kW - 1))) digit -= 1 << kW;
      v = digit > 0 ? v - static_cast<u128>(digit) : v + static_cast<u128>(-digit);
    }
    naf.d[naf.len++] = static_cast<int8_t>(digit);
    v >>= 1;
  }
  return naf;
}

using curve::Fp;

// den[i] <- 1 / den[i] (every entry nonzero), one inversion for all (Montgomery's
// trick: 3 multiplications per entry). Four interleaved chains of products, so
// that the multiplier is not waiting on one long dependency chain.
void InvertAll(std::span<Fp> den, std::span<Fp> prefix) {
  constexpr size_t kWays = 4;
  std::array<Fp, kWays> acc;
  acc.fill(Fp::One());
  const size_t n = den.size();
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = acc[i % kWays];
    acc[i % kWays] = acc[i % kWays] * den[i];
  }
  // 1 / acc[w] for every way from one inversion of their product.
  const Fp a01 = acc[0] * acc[1], a23 = acc[2] * acc[3];
  Fp all;
  all.Inverse(a01 * a23);
  const Fp i01 = all * a23, i23 = all * a01;
  std::array<Fp, kWays> inv = {i01 * acc[1], i01 * acc[0], i23 * acc[3], i23 * acc[2]};
  for (size_t i = n; i-- > 0;) {
    const Fp d = den[i];
    den[i] = inv[i % kWays] * prefix[i];
    inv[i % kWays] = inv[i % kWays] * d;
  }
}

// The chord or tangent step once its denominator is inverted: the sum r + q
// (lambda = (yq - yr) / (xq - xr)) or, with q == r, the double (lambda =
// 3 x^2 / 2y). 2M + 1S after the inversion, against 7M + 4S (mixed) or
// 2M + 5S (doubling) in Jacobian coordinates.
G1Affine Chord(const G1Affine& r, const G1Affine& q, const Fp& inv, bool twice) {
  Fp lambda;
  if (twice) {
    Fp x2;
    x2.Square(r.x);
    lambda = (x2 + x2 + x2) * inv;
  } else {
    lambda = (q.y - r.y) * inv;
  }
  Fp l2;
  l2.Square(lambda);
  const Fp x3 = l2 - r.x - q.x;
  return G1Affine{x3, lambda * (r.x - x3) - r.y};
}

constexpr uint8_t kDouble = 0;     // op: r <- 2r
constexpr uint8_t kAdd = 0x80;     // op: r <- r + q, q from the bits below
constexpr uint8_t kPhi = 0x40;     //   q is the phi image
constexpr uint8_t kMinus = 0x20;   //   q is negated
constexpr int kMaxOps = 192;       // < 130 doublings and at most 26 digits per half

struct Lane {
  std::array<G1Affine, kTable> t;  // odd multiples of the point
  std::array<uint8_t, kMaxOps> ops;
  int nops = 0, step = 0;
  G1Affine r, q;
  bool rIdentity = true;
};

// The ops of k p: the interleaved wNAF of both GLV halves from the top digit,
// no doublings before the first addition.
void Plan(Lane& lane, const ff::Limbs& k) {
  const auto split = curve::detail::GlvSplit(k);
  const Naf nafs[2] = {Wnaf(split[0].abs), Wnaf(split[1].abs)};
  bool started = false;
  lane.nops = 0;
  for (int pos = std::max(nafs[0].len, nafs[1].len) - 1; pos >= 0; --pos) {
    if (started) lane.ops[lane.nops++] = kDouble;
    for (int part = 0; part < 2; ++part) {
      const int d = nafs[part].d[pos];
      if (d == 0) continue;
      uint8_t op = kAdd | static_cast<uint8_t>((d < 0 ? -d : d) >> 1);
      if (part == 1) op |= kPhi;
      if ((d < 0) != split[part].negative) op |= kMinus;
      lane.ops[lane.nops++] = op;
      started = true;
    }
  }
}

}  // namespace

// All the products of a block advance together, one group operation per
// point and round, every operation in affine coordinates with the round's
// denominators inverted at once. Per operation that is 5M + 1-2S (3M of them
// the shared inversion), against 7M + 4S for a mixed addition: the additions
// get cheaper, the doublings about break even, and the tables of odd
// multiples come out affine without a conversion.
void MulEachG1(std::span<G1Jacobian> p, std::span<const ff::Limbs> k) {
  // A thousand lanes make the shared inversion (about 500M) cheap per lane
  // while the lanes' tables still fit in a core's L2 cache.
  constexpr size_t kLanes = 1024;
  std::vector<Lane> lanes(std::min(kLanes, p.size()));
  std::vector<Fp> den(lanes.size()), prefix(lanes.size());
  std::vector<uint16_t> active(lanes.size()), pending(lanes.size());
  std::vector<uint8_t> twice(lanes.size());
  for (size_t lo = 0; lo < p.size(); lo += kLanes) {
    const size_t n = std::min(kLanes, p.size() - lo);
    // The points to affine; the identity (and k = 0) gives the identity.
    size_t na = 0;
    for (size_t b = 0; b < n; ++b) {
      Lane& lane = lanes[b];
      lane.rIdentity = true;
      lane.step = 0;
      lane.nops = 0;
      if (p[lo + b].IsIdentity()) continue;
      Plan(lane, k[lo + b]);
      if (lane.nops == 0) continue;
      active[na] = static_cast<uint16_t>(b);
      den[na++] = p[lo + b].Z;
    }
    InvertAll(std::span(den).first(na), prefix);
    for (size_t i = 0; i < na; ++i) {
      const G1Jacobian& j = p[lo + active[i]];
      Fp zi2;
      zi2.Square(den[i]);
      lanes[active[i]].t[0] = G1Affine{j.X * zi2, j.Y * zi2 * den[i]};
    }
    // Tables: 2p, then p + 2p, 3p + 2p, ... A point of prime order never
    // meets an exceptional case here ((2i+1) p != +-2p).
    for (size_t i = 0; i < na; ++i) den[i] = lanes[active[i]].t[0].y + lanes[active[i]].t[0].y;
    InvertAll(std::span(den).first(na), prefix);
    for (size_t i = 0; i < na; ++i) {
      Lane& lane = lanes[active[i]];
      lane.q = Chord(lane.t[0], lane.t[0], den[i], true);
    }
    for (size_t e = 1; e < kTable; ++e) {
      for (size_t i = 0; i < na; ++i) den[i] = lanes[active[i]].q.x - lanes[active[i]].t[e - 1].x;
      InvertAll(std::span(den).first(na), prefix);
      for (size_t i = 0; i < na; ++i) {
        Lane& lane = lanes[active[i]];
        lane.t[e] = Chord(lane.t[e - 1], lane.q, den[i], false);
      }
    }
    // Rounds until every lane has run its ops.
    for (;;) {
      size_t nd = 0;
      bool left = false;
      for (size_t i = 0; i < na; ++i) {
        Lane& lane = lanes[active[i]];
        if (lane.step >= lane.nops) continue;
        left = true;
        const uint8_t op = lane.ops[lane.step++];
        bool dbl = op == kDouble;
        if (dbl) {
          if (lane.rIdentity) continue;
        } else {
          G1Affine q = lane.t[op & (kTable - 1)];
          if (op & kPhi) q.x = q.x * curve::G1Glv::kBeta;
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
      InvertAll(std::span(den).first(nd), prefix);
      for (size_t i = 0; i < nd; ++i) {
        Lane& lane = lanes[pending[i]];
        lane.r = Chord(lane.r, lane.q, den[i], twice[i] != 0);
      }
    }
    for (size_t b = 0; b < n; ++b)
      p[lo + b] = lanes[b].rIdentity ? G1Jacobian::Identity() : G1Jacobian::FromAffine(lanes[b].r);
  }
}

}  // namespace g16::convert::detail
