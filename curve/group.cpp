// Group routines that are not small enough to inline: batch normalisation,
// scalar multiplication and the G2 subgroup test.
#include <gmp.h>
#include <gmpxx.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"

namespace g16::curve {

namespace {

using ff::Limbs;
using u128 = unsigned __int128;
constexpr Limbs kR = ff::ScalarFieldTag::kModulus;

// Regular 256-bit value of k mod r for any k (2^256 < 6r: at most five steps).
Limbs ReduceModR(Limbs k) {
  while (ff::Compare(k, kR) >= 0) ff::SubTo(k, k, kR);
  return k;
}

Limbs MpzToScalar(const mpz_class& k) {
  mpz_class red;
  mpz_fdiv_r(red.get_mpz_t(), k.get_mpz_t(), ff::Element::ModulusBigInt().get_mpz_t());
  Limbs w{};
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint64_t), 0, 0, red.get_mpz_t());
  return w;
}

// ---- width-w NAF -----------------------------------------------------------
// Digits are odd in (-2^(W-1), 2^(W-1)) or zero, and any two non-zero digits
// are at least W positions apart (Solinas; Hankerson, Menezes, Vanstone, "Guide
// to Elliptic Curve Cryptography", Alg. 3.35). A window W keeps 2^(W-2) odd
// multiples per base and adds about once every W + 1 doublings.
constexpr int kMaxDigits = 258;  // 256 bits plus a carry position

struct Naf {
  std::array<int8_t, kMaxDigits> d{};
  int len = 0;
};

template <int W>
Naf ComputeWnaf(const Limbs& k) {
  static_assert(W >= 2 && W <= 7);
  Naf naf;
  // Five words so that the carry of k + 2^(W-1) never overflows.
  mp_limb_t w[5] = {k[0], k[1], k[2], k[3], 0};
  auto nonzero = [&w] { return (w[0] | w[1] | w[2] | w[3] | w[4]) != 0; };
  while (nonzero()) {
    int digit = 0;
    if (w[0] & 1) {
      digit = static_cast<int>(w[0] & ((1u << W) - 1));
      if (digit >= (1 << (W - 1))) digit -= 1 << W;
      // w -= digit clears the low W bits.
      if (digit > 0) {
        mpn_sub_1(w, w, 5, static_cast<mp_limb_t>(digit));
      } else {
        mpn_add_1(w, w, 5, static_cast<mp_limb_t>(-digit));
      }
    }
    naf.d[naf.len++] = static_cast<int8_t>(digit);
    mpn_rshift(w, w, 5, 1);
  }
  return naf;
}

template <class C, int W>
using Table = std::array<Jacobian<C>, (1 << (W - 2))>;

// Odd multiples P, 3P, ..., (2^(W-1) - 1) P: one doubling, 2^(W-2) - 1 additions.
template <int W, class C>
Table<C, W> OddMultiples(const Jacobian<C>& p) {
  Table<C, W> t;
  Jacobian<C> twice;
  twice.Double(p);
  t[0] = p;
  for (size_t i = 1; i < t.size(); ++i) t[i].Add(t[i - 1], twice);
  return t;
}

// sum_i k_i P_i with one shared doubling chain (Straus-Shamir interleaving).
template <class C, int W, size_t N>
Jacobian<C> InterleavedWnaf(const std::array<Table<C, W>, N>& tables, const std::array<Naf, N>& nafs) {
  int len = 0;
  for (const Naf& n : nafs) len = std::max(len, n.len);
  Jacobian<C> acc = Jacobian<C>::Identity();
  for (int pos = len - 1; pos >= 0; --pos) {
    acc.Double(acc);
    for (size_t i = 0; i < N; ++i) {
      const int d = nafs[i].d[pos];
      if (d > 0) {
        acc.Add(acc, tables[i][d >> 1]);
      } else if (d < 0) {
        Jacobian<C> neg;
        acc.Add(acc, neg.Neg(tables[i][(-d) >> 1]));
      }
    }
  }
  return acc;
}

// k q for an affine q with the plain NAF (digits +-1): every addition is a
// mixed one and there is no table to build. For a 63-bit k this beats wider
// windows, whose odd multiples are Jacobian and need full additions.
template <class C>
Jacobian<C> NafMulAffine(const Affine<C>& q, const Limbs& k) {
  const Naf naf = ComputeWnaf<2>(k);
  const Affine<C> neg = q.Neg();
  Jacobian<C> acc = Jacobian<C>::Identity();
  for (int pos = naf.len - 1; pos >= 0; --pos) {
    acc.Double(acc);
    if (naf.d[pos] > 0) {
      acc.AddMixed(acc, q);
    } else if (naf.d[pos] < 0) {
      acc.AddMixed(acc, neg);
    }
  }
  return acc;
}

template <class TableT>
TableT NegateTable(const TableT& t) {
  TableT n;
  for (size_t i = 0; i < t.size(); ++i) n[i].Neg(t[i]);
  return n;
}

// Window width for the parts of a split scalar: 8 table points per base, an
// addition every ~6 doublings per part.
constexpr int kSplitWindow = 5;

// Montgomery's simultaneous inversion over the Z coordinates of one block:
// one inversion and 3(n-1) multiplications; identities are skipped.
template <class C>
void BatchToAffineBlock(std::span<const Jacobian<C>> in, std::span<Affine<C>> out) {
  using F = typename C::F;
  const size_t n = in.size();
  std::vector<F> prefix(n);
  F acc = F::One();
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = acc;
    if (!in[i].IsIdentity()) acc = acc * in[i].Z;
  }
  acc = gdetail::Inv(acc);
  for (size_t i = n; i-- > 0;) {
    if (in[i].IsIdentity()) {
      out[i] = Affine<C>::Identity();
      continue;
    }
    const F zi = acc * prefix[i];
    acc = acc * in[i].Z;
    const F zi2 = gdetail::Sq(zi);
    out[i] = Affine<C>{in[i].X * zi2, in[i].Y * zi2 * zi};
  }
}

// Blocks of a few thousand points keep the inversion's share small (one
// inversion costs about as much as a few hundred multiplications) and let long
// inputs spread over all cores.
template <class C>
void BatchToAffineImpl(std::span<const Jacobian<C>> in, std::span<Affine<C>> out) {
  constexpr size_t kBlock = 4096;
  const size_t n = std::min(in.size(), out.size());
  const size_t blocks = (n + kBlock - 1) / kBlock;
  ParallelFor(0, blocks, 1, [&](size_t b) {
    const size_t lo = b * kBlock, len = std::min(kBlock, n - lo);
    BatchToAffineBlock<C>(in.subspan(lo, len), out.subspan(lo, len));
  });
}

}  // namespace

namespace {

// The scalar words are handed to GMP's fixed-size mpn routines as they are.
static_assert(sizeof(mp_limb_t) == sizeof(uint64_t) && GMP_NUMB_BITS == 64);

// floor((k m + floor(r / 2)) / r): k m / r rounded, for k < r and an m of MN
// words (the sum stays below r 2^(64 MN), so no carry is lost).
template <int MN>
std::array<uint64_t, MN + 1> RoundDivR(const Limbs& k, const std::array<uint64_t, MN>& m) {
  constexpr Limbs half = {(kR[0] >> 1) | (kR[1] << 63), (kR[1] >> 1) | (kR[2] << 63),
                          (kR[2] >> 1) | (kR[3] << 63), kR[3] >> 1};
  mp_limb_t prod[4 + MN];
  mpn_mul(prod, reinterpret_cast<const mp_limb_t*>(k.data()), 4,
          reinterpret_cast<const mp_limb_t*>(m.data()), MN);
  mpn_add(prod, prod, 4 + MN, reinterpret_cast<const mp_limb_t*>(half.data()), 4);
  mp_limb_t q[MN + 1], rem[4];
  mpn_tdiv_qr(q, rem, 0, prod, 4 + MN, reinterpret_cast<const mp_limb_t*>(kR.data()), 4);
  std::array<uint64_t, MN + 1> out{};
  for (int i = 0; i < MN + 1; ++i) out[i] = q[i];
  return out;
}

u128 Low128(const Limbs& a) { return (static_cast<u128>(a[1]) << 64) | a[0]; }

// A signed value below 2^127 in magnitude, held in two's complement.
SignedScalar SignedToLimbs(u128 v) {
  const bool neg = static_cast<__int128>(v) < 0;
  if (neg) v = ~v + 1;
  return {Limbs{static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64), 0, 0}, neg};
}

}  // namespace

namespace detail {

// Babai rounding against the basis of G1Glv: c1 = round(b2 k / r),
// c2 = round(-b1 k / r), k1 = k - c1 a1 - c2 a2, k2 = -c1 b1 - c2 b2. Then
// k = k1 + k2 lambda mod r and |k1|, |k2| <= (|v1| + |v2|) / 2 < 2^127, so both
// are exact in 128-bit wrap-around arithmetic.
std::array<SignedScalar, 2> GlvSplit(const Limbs& k) {
  const auto c1 = RoundDivR<1>(k, {G1Glv::kA1[0]});
  const auto c2 = RoundDivR<2>(k, {G1Glv::kB1Abs[0], G1Glv::kB1Abs[1]});
  const u128 c1v = (static_cast<u128>(c1[1]) << 64) | c1[0];
  const u128 c2v = (static_cast<u128>(c2[1]) << 64) | c2[0];
  const u128 a1 = Low128(G1Glv::kA1), a2 = Low128(G1Glv::kA2), b1abs = Low128(G1Glv::kB1Abs);
  const u128 k1 = Low128(k) - c1v * a1 - c2v * a2;
  const u128 k2 = c1v * b1abs - c2v * a1;
  return {SignedToLimbs(k1), SignedToLimbs(k2)};
}

// Babai rounding against G2Gls: c_j = round(k N_j / r), k_i = [i = 0] k -
// sum_j c_j b_j[i]. |k_i| <= sum_j |b_j[i]| / 2 + 1 < 2^65, so 128-bit
// wrap-around arithmetic is exact (c_j is only needed mod 2^128).
std::array<SignedScalar, 4> GlsSplit(const Limbs& k) {
  u128 c[4];
  for (int j = 0; j < 4; ++j) {
    const Limbs& n = G2Gls::kN[j];
    const auto q = RoundDivR<3>(k, {n[0], n[1], n[2]});
    c[j] = (static_cast<u128>(q[1]) << 64) | q[0];
  }
  std::array<SignedScalar, 4> out;
  for (int i = 0; i < 4; ++i) {
    u128 v = i == 0 ? Low128(k) : 0;
    for (int j = 0; j < 4; ++j) v -= c[j] * static_cast<u128>(G2Gls::kBasis[j][i]);
    out[i] = SignedToLimbs(v);
  }
  return out;
}

}  // namespace detail

namespace {

// k p = sum_j s_j endo^j(p) for a split (s_j) of k mod r; the odd multiples
// of endo^j(p) are images of those of p, which costs no additions.
template <class C, size_t N, class Endo>
Jacobian<C> EndomorphismMul(const Jacobian<C>& p, const std::array<SignedScalar, N>& s, Endo endo) {
  constexpr int W = kSplitWindow;
  std::array<Table<C, W>, N> tables;
  std::array<Naf, N> nafs;
  tables[0] = OddMultiples<W>(p);
  for (size_t j = 1; j < N; ++j) {
    for (size_t i = 0; i < tables[j].size(); ++i) tables[j][i] = endo(tables[j - 1][i]);
  }
  for (size_t j = 0; j < N; ++j) {
    if (s[j].negative) tables[j] = NegateTable(tables[j]);
    nafs[j] = ComputeWnaf<W>(s[j].abs);
  }
  return InterleavedWnaf<C, W, N>(tables, nafs);
}

}  // namespace

// Two ~127-bit parts: about 127 doublings and 2 x 21 additions, plus 7 for the
// table (the phi table costs one multiplication per point).
template <>
G1Jacobian& G1Jacobian::ScalarMul(const G1Jacobian& p, const Limbs& k) {
  const Limbs kr = ReduceModR(k);
  if (p.IsIdentity() || ff::IsZero(kr)) return *this = Identity();
  return *this = EndomorphismMul(p, detail::GlvSplit(kr), Phi);
}

G1Jacobian MulSplit(const G1Jacobian& p, const std::array<SignedScalar, 2>& k) {
  if (p.IsIdentity()) return G1Jacobian::Identity();
  return EndomorphismMul(p, k, Phi);
}

// Four ~64-bit parts: about 64 doublings and 4 x 11 additions, plus 7 for the
// table (each psi image costs two F_p2 multiplications per point).
template <>
G2Jacobian& G2Jacobian::ScalarMul(const G2Jacobian& p, const Limbs& k) {
  const Limbs kr = ReduceModR(k);
  if (p.IsIdentity() || ff::IsZero(kr)) return *this = Identity();
  return *this = EndomorphismMul(p, detail::GlsSplit(kr), Psi);
}

template <>
bool G2Affine::IsInSubgroup() const {
  if (!IsOnCurve()) return false;
  if (IsIdentity()) return true;
  // [u+1]Q + psi([u]Q) + psi^2([u]Q) == psi^3([2u]Q): 63 doublings and 24
  // mixed additions for [u]Q, then 3 additions, a doubling and 5 psi maps.
  const G2Jacobian uq = NafMulAffine(*this, kBnU);
  const G2Jacobian psi_uq = Psi(uq);
  G2Jacobian lhs, rhs;
  lhs.AddMixed(uq, *this);
  lhs.Add(lhs, psi_uq);
  lhs.Add(lhs, Psi(psi_uq));
  rhs.Double(uq);
  rhs = Psi(Psi(Psi(rhs)));
  return lhs == rhs;
}

namespace detail {

FixedChain::~FixedChain() {
  if (!ops.empty()) explicit_bzero(ops.data(), ops.size());
}

// The interleaved wNAF of the split's parts from the top digit, as ScalarMul
// runs it, with the multiple of p each partial sum stands for tracked mod r
// (part i's multiples scaled by eigen^i, the endomorphism's eigenvalue): an
// addition of s p to a p is exceptional exactly when a = +-s.
template <size_t N>
FixedChain PlanChain(const Limbs& k, std::array<SignedScalar, N> (*split)(const Limbs&), const Limbs& eigen) {
  FixedChain chain;
  Limbs kr = ReduceModR(k);
  if (ff::IsZero(kr)) {
    chain.zero = true;
    return chain;
  }
  auto parts = split(kr);
  std::array<Naf, N> nafs;
  int len = 0;
  for (size_t i = 0; i < N; ++i) {
    nafs[i] = ComputeWnaf<kSplitWindow>(parts[i].abs);
    len = std::max(len, nafs[i].len);
  }
  std::array<ff::Element, N> power;  // eigen^i
  power[0] = ff::Element::One();
  for (size_t i = 1; i < N; ++i) power[i] = power[i - 1] * ff::Element::FromRegular(eigen);
  ff::Element sum = ff::Element::Zero();
  bool started = false;
  for (int pos = len - 1; pos >= 0; --pos) {
    if (started) {
      chain.ops.push_back(kChainDouble);
      sum = sum + sum;
    }
    for (size_t part = 0; part < N; ++part) {
      const int d = nafs[part].d[pos];
      if (d == 0) continue;
      const int j = (d < 0 ? -d : d) >> 1;
      const bool minus = (d < 0) != parts[part].negative;
      ff::Element s = ff::Element::FromUint64(static_cast<uint64_t>(2 * j + 1)) * power[part];
      if (minus) s = -s;
      if (started && (sum == s || sum == -s)) chain.exceptional = true;
      sum = sum + s;
      started = true;
      chain.ops.push_back(static_cast<uint8_t>(kChainAdd | (part << kChainPartShift) | (minus ? kChainMinus : 0) | j));
    }
  }
  if (!(sum == ff::Element::FromRegular(kr))) chain.exceptional = true;  // never: the split is exact
  explicit_bzero(&sum, sizeof sum);
  explicit_bzero(&kr, sizeof kr);
  explicit_bzero(&parts, sizeof parts);
  explicit_bzero(&nafs, sizeof nafs);
  return chain;
}

FixedChain PlanFixedScalar(const Limbs& k) { return PlanChain<2>(k, GlvSplit, G1Glv::kLambda); }
FixedChain PlanFixedScalarG2(const Limbs& k) { return PlanChain<4>(k, GlsSplit, kG2PsiEigen); }

// The chain one point at a time; the endomorphism's images made as each
// addition needs them.
template <class C, class Endo>
void MulFixedPortableImpl(std::span<Affine<C>> points, const FixedChain& chain, const Limbs& k, Endo endo) {
  using J = Jacobian<C>;
  constexpr size_t kBlock = 256;
  std::vector<J> jac(kBlock);
  for (size_t lo = 0; lo < points.size(); lo += kBlock) {
    const size_t n = std::min(kBlock, points.size() - lo);
    for (size_t i = 0; i < n; ++i) {
      const J p = J::FromAffine(points[lo + i]);
      J& acc = jac[i];
      if (chain.zero || p.IsIdentity()) {
        acc = J::Identity();
        continue;
      }
      if (chain.exceptional) {
        acc.ScalarMul(p, k);
        continue;
      }
      const Table<C, kSplitWindow> t = OddMultiples<kSplitWindow>(p);
      for (size_t step = 0; step < chain.ops.size(); ++step) {
        const uint8_t op = chain.ops[step];
        if (op == kChainDouble) {
          acc.Double(acc);
          continue;
        }
        J q = t[op & kChainIndex];
        for (int e = 0; e < ((op & kChainPart) >> kChainPartShift); ++e) q = endo(q);
        if (op & kChainMinus) q.Neg(q);
        if (step == 0) acc = q;
        else acc.Add(acc, q);
      }
    }
    BatchToAffineBlock<C>(std::span<const J>(jac).first(n), points.subspan(lo, n));
  }
}

void MulFixedPortable(std::span<G1Affine> points, const FixedChain& chain, const Limbs& k) {
  MulFixedPortableImpl<G1Curve>(points, chain, k, Phi);
}
void MulFixedPortable(std::span<G2Affine> points, const FixedChain& chain, const Limbs& k) {
  MulFixedPortableImpl<G2Curve>(points, chain, k, Psi);
}

}  // namespace detail

void BatchToAffine(std::span<const G1Jacobian> in, std::span<G1Affine> out) { BatchToAffineImpl<G1Curve>(in, out); }
void BatchToAffine(std::span<const G2Jacobian> in, std::span<G2Affine> out) { BatchToAffineImpl<G2Curve>(in, out); }

G1Jacobian ScalarMul(const G1Affine& p, const mpz_class& k) {
  G1Jacobian r;
  return r.ScalarMul(G1Jacobian::FromAffine(p), MpzToScalar(k));
}
G2Jacobian ScalarMul(const G2Affine& p, const mpz_class& k) {
  G2Jacobian r;
  return r.ScalarMul(G2Jacobian::FromAffine(p), MpzToScalar(k));
}

}  // namespace g16::curve
