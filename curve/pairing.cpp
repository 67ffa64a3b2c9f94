#include "curve/pairing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"

namespace g16::curve {

namespace {

using ff::u128;

// Width-w non-adjacent form, least significant digit first: every non-zero
// digit is odd with |d| < 2^(w-1) and followed by at least w-1 zeros. w = 2 is
// the plain NAF (digits -1, 0, 1).
struct Naf {
  std::array<int8_t, 130> digit{};
  int length = 0;
};

constexpr Naf ComputeWNaf(u128 x, int w) {
  Naf n;
  const int64_t window = int64_t{1} << w;
  while (x != 0) {
    int64_t d = 0;
    if (x & 1) {
      d = static_cast<int64_t>(x & static_cast<u128>(window - 1));
      if (d >= window / 2) d -= window;
      x -= static_cast<u128>(d);  // wraps correctly for negative d
    }
    n.digit[n.length++] = static_cast<int8_t>(d);
    x >>= 1;
  }
  return n;
}

constexpr u128 NafValue(const Naf& n) {
  u128 x = 0;
  for (int i = n.length - 1; i >= 0; --i) x = 2 * x + static_cast<u128>(static_cast<int64_t>(n.digit[i]));
  return x;
}

static_assert(kBnU[1] == 0 && kBnU[2] == 0 && kBnU[3] == 0);
constexpr u128 kU = kBnU[0];
// The optimal ate loop length 6u + 2 (65 bits for this u).
constexpr u128 kAteLoop = 6 * kU + 2;
constexpr Naf kAteNaf = ComputeWNaf(kAteLoop, 2);
static_assert(NafValue(kAteNaf) == kAteLoop && kAteNaf.digit[kAteNaf.length - 1] == 1);
// u in width-4 form: 14 non-zero digits instead of 24 in the plain NAF, for
// three extra products to make x^3, x^5, x^7.
constexpr int kUWindow = 4;
constexpr Naf kUNaf = ComputeWNaf(kU, kUWindow);
static_assert(NafValue(kUNaf) == kU);

// 3b' for the twist y^2 = x^3 + b', used by the doubling step.
constexpr Fp2 kTwistB3 = G2Curve::kB + G2Curve::kB + G2Curve::kB;
// The untwisted Frobenius pi(x, y) = (conj(x) gamma_1[2], conj(y) gamma_1[3]) is
// the group code's psi.
static_assert(detail::kGamma1[2] == G2PsiConstants::kX && detail::kGamma1[3] == G2PsiConstants::kY);

// The line value a + b w + c w^3 of a Miller step, evaluated at P.
struct Line {
  Fp2 a, b, c;
};

// A point of the twist in homogeneous projective coordinates (X/Z, Y/Z).
struct G2Projective {
  Fp2 X, Y, Z;
};

// What the loop keeps per pair.
struct PairState {
  G2Projective t;
  G2Affine q, negQ;
  Fp yP, negYP, negXP, threeXP;
};

// Tangent at T evaluated at P, and T <- 2T. Aranha, Karabina, Longa, Gebotys,
// Lopez, "Faster explicit formulas for computing pairings over ordinary curves",
// Eurocrypt 2011, section 4 (homogeneous coordinates, D-type twist):
// 3M + 6S + one multiplication by 3b' in F_p2, plus 4M in F_p for the line.
// With the untwisting (x, y) -> (x w^2, y w^3) the tangent scaled by 2YZ is
// -2YZ yP + 3X^2 xP w + (3b'Z^2 - Y^2) w^3; factors in F_p2 vanish in the final
// exponentiation.
inline Line DoublingStep(G2Projective& t, const PairState& s) {
  const Fp2 A = (t.X * t.Y).Halve();
  const Fp2 B = t.Y.Square();
  const Fp2 C = t.Z.Square();
  const Fp2 E = kTwistB3 * C;
  const Fp2 F = E.Double() + E;
  const Fp2 G = (B + F).Halve();
  const Fp2 H = (t.Y + t.Z).Square() - (B + C);
  const Fp2 J = t.X.Square();
  const Fp2 E2 = E.Square();
  t.X = A * (B - F);
  t.Y = G.Square() - (E2.Double() + E2);
  t.Z = B * H;
  return {H.MulByFp(s.negYP), J.MulByFp(s.threeXP), E - B};
}

// Chord through T and the affine point Q evaluated at P, and T <- T + Q (same
// paper, mixed addition): 11M + 2S in F_p2, plus 4M in F_p for the line.
// With theta = Y - yQ Z and lambda = X - xQ Z the chord scaled by lambda is
// lambda yP - theta xP w + (theta xQ - lambda yQ) w^3.
inline Line AdditionStep(G2Projective& t, const G2Affine& q, const PairState& s) {
  const Fp2 theta = t.Y - q.y * t.Z;
  const Fp2 lambda = t.X - q.x * t.Z;
  const Fp2 C = theta.Square();
  const Fp2 D = lambda.Square();
  const Fp2 E = lambda * D;
  const Fp2 F = t.Z * C;
  const Fp2 G = t.X * D;
  const Fp2 H = E + F - G.Double();
  const Fp2 yE = t.Y * E;
  t.X = lambda * H;
  t.Y = theta * (G - H) - yE;
  t.Z = t.Z * E;
  return {lambda.MulByFp(s.yP), theta.MulByFp(s.negXP), theta * q.x - lambda * q.y};
}

inline Fp12 MulByLine(const Fp12& f, const Line& l) { return f.MulBy034(l.a, l.b, l.c); }

// f * l * m with the two lines multiplied first: (a + b w + c w^3)(a' + b' w + c' w^3)
// has no w^5 term (w^6 = xi folds into w^0). Karatsuba, 6M, then 17M for the
// product, against 26M for two line multiplications.
inline Fp12 MulByLines(const Fp12& f, const Line& l, const Line& m) {
  const Fp2 aa = l.a * m.a, bb = l.b * m.b, cc = l.c * m.c;
  const Fp2 ab = (l.a + l.b) * (m.a + m.b) - aa - bb;
  const Fp2 ac = (l.a + l.c) * (m.a + m.c) - aa - cc;
  const Fp2 bc = (l.b + l.c) * (m.b + m.c) - bb - cc;
  return f.MulBy01234(aa + cc.MulByNonResidue(), ab, bb, ac, bc);
}

// Multiplies f by the line values of all pairs, two at a time.
template <class Step>
inline Fp12 MulByAllLines(Fp12 f, std::vector<PairState>& pairs, Step step) {
  size_t i = 0;
  for (; i + 1 < pairs.size(); i += 2) {
    const Line l = step(pairs[i]);
    f = MulByLines(f, l, step(pairs[i + 1]));
  }
  if (i < pairs.size()) f = MulByLine(f, step(pairs[i]));
  return f;
}

// x^u for x in the cyclotomic subgroup, where x^(-1) = conj(x). The squarings
// stay uncompressed: Karabina's compressed squaring ("Squaring in cyclotomic
// subgroups", Math. Comp. 2013) saves 3 of the 9 F_p2 squarings, but every
// multiplication needs the value decompressed first, at one F_p2 inversion
// each. The window form of u has a non-zero digit every 4.5 squarings (the
// longest run of zero bits in u is 4), so each inversion would buy back the
// savings of a handful of squarings only; one chain of 63 compressed squarings
// decompressed together (one shared inversion) still pays a dozen F_p2
// operations per digit and more multiplications than the window form.
Fp12 CyclotomicExpU(const Fp12& x) {
  // odd[k] = x^(2k+1)
  std::array<Fp12, (1 << (kUWindow - 2))> odd;
  odd[0] = x;
  const Fp12 x2 = x.CyclotomicSquare();
  for (size_t k = 1; k < odd.size(); ++k) odd[k] = odd[k - 1] * x2;
  const auto power = [&](int d) { return d > 0 ? odd[(d - 1) / 2] : odd[(-d - 1) / 2].Conjugate(); };
  Fp12 acc = power(kUNaf.digit[kUNaf.length - 1]);
  for (int i = kUNaf.length - 2; i >= 0; --i) {
    acc = acc.CyclotomicSquare();
    if (kUNaf.digit[i] != 0) acc *= power(kUNaf.digit[i]);
  }
  return acc;
}

}  // namespace

Fp12 MillerLoop(std::span<const G1Affine> a, std::span<const G2Affine> b) {
  const size_t n = std::min(a.size(), b.size());
  std::vector<PairState> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i].IsIdentity() || b[i].IsIdentity()) continue;
    PairState s;
    s.t = {b[i].x, b[i].y, Fp2::One()};
    s.q = b[i];
    s.negQ = {b[i].x, -b[i].y};
    s.yP = a[i].y;
    s.negYP = -a[i].y;
    s.negXP = -a[i].x;
    s.threeXP = a[i].x + a[i].x + a[i].x;
    pairs.push_back(s);
  }
  Fp12 f = Fp12::One();
  if (pairs.empty()) return f;
  for (int i = kAteNaf.length - 2; i >= 0; --i) {
    if (i != kAteNaf.length - 2) f = f.Square();  // f is still 1 on the first step
    f = MulByAllLines(f, pairs, [](PairState& s) { return DoublingStep(s.t, s); });
    const int d = kAteNaf.digit[i];
    if (d == 0) continue;
    f = MulByAllLines(f, pairs, [d](PairState& s) { return AdditionStep(s.t, d > 0 ? s.q : s.negQ, s); });
  }
  // The two Frobenius-twisted additions: pi(Q) = (conj(x) g1[2], conj(y) g1[3]) and
  // -pi^2(Q) = (x g2[2], -y g2[3]).
  for (PairState& s : pairs) {
    const G2Affine q1 = {s.q.x.Conjugate() * detail::kGamma1[2], s.q.y.Conjugate() * detail::kGamma1[3]};
    const G2Affine q2 = {s.q.x * detail::kGamma2[2], -(s.q.y * detail::kGamma2[3])};
    const Line l1 = AdditionStep(s.t, q1, s);
    f = MulByLines(f, l1, AdditionStep(s.t, q2, s));
  }
  return f;
}

Fp12 MillerLoop(std::span<const G1Affine> a, std::span<const G2Affine> b, int threads) {
  const size_t n = std::min(a.size(), b.size());
  // A run shares one F_p12 squaring per step among its pairs, each of which
  // costs a doubling step and a line product of about the same size: past a few
  // dozen pairs the unshared squarings of more runs cost little, and four runs
  // per thread even out threads that start late or run slower.
  constexpr size_t kMinRun = 32;
  const size_t team = static_cast<size_t>(TeamSize(threads));
  const size_t run = std::max(kMinRun, (n + 4 * team - 1) / (4 * team));
  const size_t runs = (n + run - 1) / run;
  if (runs <= 1) return MillerLoop(a.first(n), b.first(n));
  std::vector<Fp12> part(runs, Fp12::One());
  ParallelSlots(threads, runs, 1, [&](size_t begin, size_t end, int) {
    for (size_t k = begin; k < end; ++k) {
      const size_t from = k * run, count = std::min(run, n - from);
      part[k] = MillerLoop(a.subspan(from, count), b.subspan(from, count));
    }
  });
  Fp12 f = part[0];
  for (size_t k = 1; k < runs; ++k) f *= part[k];
  return f;
}

Fp12 FinalExponentiation(const Fp12& f) {
  // Easy part f^((p^6 - 1)(p^2 + 1)): conj(f) / f, then t^(p^2) * t. The result
  // lies in the cyclotomic subgroup.
  Fp12 t = f.Conjugate() * f.Inverse();
  t = t.FrobeniusMap<2>() * t;
  // Hard part: t^(l0 + l1 p + l2 p^2 + l3 p^3) with
  //   l0 = 12u^3 + 12u^2 + 6u + 1, l1 = 12u^3 + 6u^2 + 4u,
  //   l2 = 12u^3 + 6u^2 + 6u,      l3 = 12u^3 + 6u^2 + 4u - 1,
  // whose sum is m (p^4 - p^2 + 1) / r; three exponentiations by u.
  const Fp12 a = CyclotomicExpU(t).CyclotomicSquare();  // t^(2u)
  const Fp12 b = a.CyclotomicSquare();                  // t^(4u)
  const Fp12 c = a * b;                                 // t^(6u)
  const Fp12 d = CyclotomicExpU(c);                     // t^(6u^2)
  const Fp12 e = d.CyclotomicSquare();                  // t^(12u^2)
  const Fp12 g = CyclotomicExpU(e);                     // t^(12u^3)
  const Fp12 h = g * d;                                 // t^(12u^3 + 6u^2)
  const Fp12 l1 = h * b;
  const Fp12 l3 = l1 * t.Conjugate();
  const Fp12 l2 = h * c;
  const Fp12 l0 = g * e * c * t;
  return l0 * l1.FrobeniusMap<1>() * l2.FrobeniusMap<2>() * l3.FrobeniusMap<3>();
}

Fp12 Pairing(const G1Affine& p, const G2Affine& q) {
  return FinalExponentiation(MillerLoop(std::span<const G1Affine>(&p, 1), std::span<const G2Affine>(&q, 1)));
}

bool PairingCheck(std::span<const G1Affine> a, std::span<const G2Affine> b) {
  if (a.size() != b.size()) return false;
  return FinalExponentiation(MillerLoop(a, b)).IsOne();
}

}  // namespace g16::curve
