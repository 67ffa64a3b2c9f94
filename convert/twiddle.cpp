// The twiddle products of a G1 transform, a block of points at a time.
#include <array>
#include <cstdint>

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

}  // namespace

// Per point the same GLV split and interleaved wNAF as G1Jacobian::ScalarMul,
// but the tables of odd multiples of the whole block become affine with one
// shared inversion (Montgomery's trick, 3 multiplications per entry), so the
// ~43 additions of each product are mixed ones (7M + 4S instead of 11M + 5S);
// the phi images are (beta x, y) of those.
void MulEachG1(std::span<G1Jacobian> p, std::span<const ff::Limbs> k) {
  constexpr size_t kBlock = 64;
  std::array<G1Jacobian, kBlock * kTable> jac;
  std::array<G1Affine, kBlock * kTable> aff;
  std::array<std::array<curve::SignedScalar, 2>, kBlock> split;
  std::array<curve::Fp, kBlock * kTable> prefix;
  for (size_t lo = 0; lo < p.size(); lo += kBlock) {
    const size_t n = std::min(kBlock, p.size() - lo);
    for (size_t b = 0; b < n; ++b) {
      G1Jacobian* t = &jac[b * kTable];
      t[0] = p[lo + b];
      G1Jacobian twice;
      twice.Double(t[0]);
      for (size_t i = 1; i < kTable; ++i) t[i].Add(t[i - 1], twice);
      split[b] = curve::detail::GlvSplit(k[lo + b]);
    }
    // Simultaneous inversion of every non-identity Z.
    const size_t m = n * kTable;
    curve::Fp acc = curve::Fp::One();
    for (size_t i = 0; i < m; ++i) {
      prefix[i] = acc;
      if (!jac[i].IsIdentity()) acc = acc * jac[i].Z;
    }
    curve::Fp inv;
    inv.Inverse(acc);
    for (size_t i = m; i-- > 0;) {
      if (jac[i].IsIdentity()) {
        aff[i] = G1Affine::Identity();
        continue;
      }
      const curve::Fp zi = inv * prefix[i];
      inv = inv * jac[i].Z;
      curve::Fp zi2;
      zi2.Square(zi);
      aff[i] = G1Affine{jac[i].X * zi2, jac[i].Y * zi2 * zi};
    }
    for (size_t b = 0; b < n; ++b) {
      const G1Affine* t = &aff[b * kTable];
      const Naf nafs[2] = {Wnaf(split[b][0].abs), Wnaf(split[b][1].abs)};
      G1Jacobian r = G1Jacobian::Identity();
      for (int pos = std::max(nafs[0].len, nafs[1].len) - 1; pos >= 0; --pos) {
        r.Double(r);
        for (int part = 0; part < 2; ++part) {
          const int d = nafs[part].d[pos];
          if (d == 0) continue;
          G1Affine q = t[(d < 0 ? -d : d) >> 1];
          if (part == 1) q.x = q.x * curve::G1Glv::kBeta;
          if ((d < 0) != split[b][part].negative) q = q.Neg();
          r.AddMixed(r, q);
        }
      }
      p[lo + b] = r;
    }
  }
}

}  // namespace g16::convert::detail
