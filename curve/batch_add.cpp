#include "curve/batch_add.hpp"

#include <array>
#include <cassert>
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
void AddPortable(std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                 std::span<const uint8_t> negate) {
  const size_t n = dst.size();
  thread_local std::vector<Fp> prefix;
  if (prefix.size() < n) prefix.resize(n);
  Fp acc = Fp::One();
  for (size_t k = 0; k < n; ++k) {
    prefix[k] = acc;
    acc = acc * (src[k]->x - dst[k]->x);
  }
  Fp inv = gdetail::Inv(acc);
  for (size_t k = n; k-- > 0;) {
    G1Affine& b = *dst[k];
    const G1Affine& p = *src[k];
    const Fp dx = p.x - b.x;
    const Fp dinv = inv * prefix[k];
    inv = inv * dx;
    const Fp lambda = ((negate[k] ? -p.y : p.y) - b.y) * dinv;
    const Fp x3 = gdetail::Sq(lambda) - b.x - p.x;
    b.y = lambda * (b.x - x3) - b.y;
    b.x = x3;
  }
}

#if G16_FF_HAVE_IFMA

using ff::ifma::Lanes;
using Tag = BaseFieldTag;

// A Lanes value in memory.
struct alignas(64) LaneWords {
  uint64_t w[5][8];
};

G16_IFMA_TARGET void Store(LaneWords& m, const Lanes& a) {
  for (int i = 0; i < 5; ++i) _mm512_store_si512(m.w[i], a.l[i]);
}

G16_IFMA_TARGET Lanes Load(const LaneWords& m) {
  Lanes a;
  for (int i = 0; i < 5; ++i) a.l[i] = _mm512_load_si512(m.w[i]);
  return a;
}

// Rows of eight words (one point each: x0..x3, y0..y3) to columns (word i of
// every point), and back: the 8 x 8 transpose is its own inverse. Pairs of
// rows interleave, then pairs of pairs, then the halves.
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

G16_IFMA_TARGET void LoadPoints(const G1Affine* const p[8], Lanes& x, Lanes& y) {
  __m512i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_si512(p[k]);
  Transpose(r);
  x = ff::ifma::FromWords(r);
  y = ff::ifma::FromWords(r + 4);
}

G16_IFMA_TARGET void StorePoints(G1Affine* const p[8], const Lanes& x, const Lanes& y) {
  __m512i r[8];
  ff::ifma::ToWords(x, r);
  ff::ifma::ToWords(y, r + 4);
  Transpose(r);
  for (int k = 0; k < 8; ++k) _mm512_storeu_si512(p[k], r[k]);
}

// The eight lanes' inverses in place, words w[i][k], through Montgomery's trick
// on Fp (one inversion for the eight).
void InvertLanes(uint64_t (&w)[4][8]) {
  Fp v[8], prefix[8];
  Fp acc = Fp::One();
  for (int k = 0; k < 8; ++k) {
    v[k] = Fp::FromMontWords({w[0][k], w[1][k], w[2][k], w[3][k]});
    prefix[k] = acc;
    acc = acc * v[k];
  }
  Fp inv = gdetail::Inv(acc);
  for (int k = 8; k-- > 0;) {
    const Fp vk = inv * prefix[k];
    inv = inv * v[k];
    for (int i = 0; i < 4; ++i) w[i][k] = vk.v[i];
  }
}

// Eight terms a step, term 8g + k in lane k; the lanes' prefix products run
// side by side and their eight totals share the one inversion. A short last
// group fills its lanes with a dummy term (into a scratch bucket, with
// denominator one) so that every lane's product stays invertible.
__attribute__((target("avx512f,avx512ifma"))) void AddIfma(std::span<G1Affine* const> dst,
                                                           std::span<const G1Affine* const> src,
                                                           std::span<const uint8_t> negate) {
  const size_t n = dst.size();
  const size_t groups = (n + 7) / 8;
  thread_local std::vector<LaneWords> prefix;
  if (prefix.size() < groups) prefix.resize(groups);
  const G1Affine dummySrc{Fp::One(), Fp::One()};
  G1Affine dummyDst[8] = {};
  const auto lanes = [&](size_t g, G1Affine* d[8], const G1Affine* s[8]) {
    __mmask8 neg = 0;
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = 8 * g + k;
      if (at < n) {
        d[k] = dst[at];
        s[k] = src[at];
        if (negate[at]) neg |= static_cast<__mmask8>(1u << k);
      } else {
        dummyDst[k] = G1Affine{};
        d[k] = &dummyDst[k];
        s[k] = &dummySrc;
      }
    }
    return neg;
  };
  Lanes acc, zero;
  constexpr std::array<uint64_t, 5> kOne = ff::ifma::Split52(Fp::One().v);
  for (int i = 0; i < 5; ++i) {
    acc.l[i] = _mm512_set1_epi64(static_cast<int64_t>(kOne[i]));
    zero.l[i] = _mm512_setzero_si512();
  }
  for (size_t g = 0; g < groups; ++g) {
    G1Affine* d[8];
    const G1Affine* s[8];
    lanes(g, d, s);
    Lanes bx, by, px, py;
    LoadPoints(d, bx, by);
    LoadPoints(s, px, py);
    Store(prefix[g], acc);
    acc = ff::ifma::Mul<Tag>(acc, ff::ifma::Sub<Tag>(px, bx));
  }
  Lanes inv;
  {
    ff::ifma::Reduce<Tag>(acc);
    __m512i w[4];
    ff::ifma::ToWords(acc, w);
    alignas(64) uint64_t words[4][8];
    for (int i = 0; i < 4; ++i) _mm512_store_si512(words[i], w[i]);
    InvertLanes(words);
    for (int i = 0; i < 4; ++i) w[i] = _mm512_load_si512(words[i]);
    inv = ff::ifma::FromWords(w);
  }
  for (size_t g = groups; g-- > 0;) {
    G1Affine* d[8];
    const G1Affine* s[8];
    const __mmask8 neg = lanes(g, d, s);
    Lanes bx, by, px, py;
    LoadPoints(d, bx, by);
    LoadPoints(s, px, py);
    if (neg != 0) {
      const Lanes minus = ff::ifma::Sub<Tag>(zero, py);
      for (int i = 0; i < 5; ++i) py.l[i] = _mm512_mask_blend_epi64(neg, py.l[i], minus.l[i]);
    }
    const Lanes dinv = ff::ifma::Mul<Tag>(inv, Load(prefix[g]));
    inv = ff::ifma::Mul<Tag>(inv, ff::ifma::Sub<Tag>(px, bx));
    const Lanes lambda = ff::ifma::Mul<Tag>(ff::ifma::Sub<Tag>(py, by), dinv);
    Lanes x3 = ff::ifma::Sub<Tag>(ff::ifma::Sub<Tag>(ff::ifma::Mul<Tag>(lambda, lambda), bx), px);
    Lanes y3 = ff::ifma::Sub<Tag>(ff::ifma::Mul<Tag>(lambda, ff::ifma::Sub<Tag>(bx, x3)), by);
    ff::ifma::Reduce<Tag>(x3);
    ff::ifma::Reduce<Tag>(y3);
    StorePoints(d, x3, y3);
  }
}

#endif  // G16_FF_HAVE_IFMA

// Below this many terms the lanes' set-up (the eight-way inversion, a padded
// group) outweighs their speed.
constexpr size_t kMinIfmaTerms = 16;

}  // namespace

bool BatchAddAvailable(BatchAddPath path) {
  if (path == BatchAddPath::kPortable) return true;
#if G16_FF_HAVE_IFMA
  return ff::cpu::HasAvx512Ifma();
#else
  return false;
#endif
}

void AddDistinctX(BatchAddPath path, std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                  std::span<const uint8_t> negate) {
  assert(dst.size() == src.size() && dst.size() == negate.size());
  if (dst.empty()) return;
#if G16_FF_HAVE_IFMA
  if (path == BatchAddPath::kIfma) {
    AddIfma(dst, src, negate);
    return;
  }
#endif
  AddPortable(dst, src, negate);
}

void AddDistinctX(std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                  std::span<const uint8_t> negate) {
  static const bool ifma = BatchAddAvailable(BatchAddPath::kIfma);
  AddDistinctX(ifma && dst.size() >= kMinIfmaTerms ? BatchAddPath::kIfma : BatchAddPath::kPortable, dst, src,
               negate);
}

}  // namespace g16::curve
