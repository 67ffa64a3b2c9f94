// MSM against two oracles: the naive sum of scalar multiplications, and, for
// points built as known multiples a_i * G, the single product (sum k_i a_i) * G
// computed with GMP, which stays cheap for thousands of points.
#include "curve/msm.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <type_traits>
#include <vector>

namespace g16::curve {
namespace {

using ff::Limbs;

const mpz_class& R() { return ff::Element::ModulusBigInt(); }

Limbs ToLimbs(const mpz_class& v) {
  Limbs w{};
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  return w;
}
mpz_class ToMpz(const Limbs& w) {
  mpz_class v;
  mpz_import(v.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w.data());
  return v;
}

// Random per run; G16_TEST_SEED=<printed seed> replays a failure.
uint64_t Seed() {
  const char* env = std::getenv("G16_TEST_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  std::cout << "msm_test seed " << seed << "\n";
  return seed;
}

template <class A, class J, auto Msm, auto MsmPlanned, auto Naive>
struct Group {
  using Affine = A;
  using Jacobian = J;
  static J Run(std::span<const A> p, std::span<const Limbs> k, int threads) {
    return Msm(p, k, threads);
  }
  static J RunPlan(std::span<const A> p, std::span<const Limbs> k, detail::MsmPlan plan,
                   int threads) {
    return MsmPlanned(p, k, plan, threads);
  }
  static J RunNaive(std::span<const A> p, std::span<const Limbs> k) { return Naive(p, k); }
};

using G1 =
    Group<G1Affine, G1Jacobian,
          static_cast<G1Jacobian (*)(std::span<const G1Affine>, std::span<const Limbs>, int)>(
              &MsmG1),
          &detail::MsmG1WithPlan, &MsmG1Naive>;
using G2 =
    Group<G2Affine, G2Jacobian,
          static_cast<G2Jacobian (*)(std::span<const G2Affine>, std::span<const Limbs>, int)>(
              &MsmG2),
          &detail::MsmG2WithPlan, &MsmG2Naive>;

// e * G by plain double-and-add, so that the oracle shares no code with the
// group's own scalar multiplication.
template <class Gr>
typename Gr::Jacobian TimesG(const mpz_class& e) {
  using J = typename Gr::Jacobian;
  J acc = J::Identity();
  for (int bit = static_cast<int>(mpz_sizeinbase(e.get_mpz_t(), 2)) - 1; bit >= 0; --bit) {
    acc.Double(acc);
    if (mpz_tstbit(e.get_mpz_t(), bit)) acc.AddMixed(acc, Gr::Affine::Generator());
  }
  return acc;
}

// Points a_i * G with their multipliers a_i (in [0, r)).
template <class Gr>
struct Fixture {
  std::vector<typename Gr::Affine> points;
  std::vector<mpz_class> mult;

  // (sum k_i a_i mod r) * G.
  typename Gr::Jacobian Expected(std::span<const Limbs> k) const {
    mpz_class e = 0;
    for (size_t i = 0; i < k.size(); ++i) e += ToMpz(k[i]) * mult[i];
    e %= R();
    return TimesG<Gr>(e);
  }
};

// n points: consecutive multiples of G from `start`, then every fourth entry
// replaced by an earlier point's copy, negation or the identity, so that
// buckets meet equal points, opposite points and infinity.
template <class Gr>
Fixture<Gr> MakeFixture(size_t n, uint64_t start) {
  using J = typename Gr::Jacobian;
  Fixture<Gr> f;
  const J g = J::FromAffine(Gr::Affine::Generator());
  J p = TimesG<Gr>(mpz_class(static_cast<unsigned long>(start)));
  for (size_t i = 0; i < n; ++i) {
    f.points.push_back(p.ToAffine());
    f.mult.push_back(mpz_class(static_cast<unsigned long>(start + i)) % R());
    p.Add(p, g);
  }
  for (size_t i = 3; i < n; i += 4) {
    const size_t src = i / 2;
    switch ((i / 4) % 3) {
      case 0:
        f.points[i] = f.points[src];
        f.mult[i] = f.mult[src];
        break;
      case 1:
        f.points[i] = f.points[src].Neg();
        f.mult[i] = (R() - f.mult[src]) % R();
        break;
      default:
        f.points[i] = Gr::Affine::Identity();
        f.mult[i] = 0;
    }
  }
  return f;
}

// Scalars that stress the recoding: 0, 1, r - 1, both sides of (r - 1) / 2
// (where scalars start to be taken as r - k on the negated point), powers of
// two around window edges, runs of ones (every digit at the carry threshold).
std::vector<Limbs> SpecialScalars() {
  std::vector<Limbs> out = {Limbs{0, 0, 0, 0},     Limbs{1, 0, 0, 0}, Limbs{2, 0, 0, 0},
                            ToLimbs(R() - 1),      ToLimbs(R() - 2),  ToLimbs((R() - 1) / 2),
                            ToLimbs((R() + 1) / 2)};
  for (unsigned b : {7u, 8u, 15u, 16u, 63u, 64u, 127u, 128u, 200u, 252u, 253u}) {
    mpz_class p = mpz_class(1) << b;
    out.push_back(ToLimbs(p % R()));
    out.push_back(ToLimbs((p - 1) % R()));
    out.push_back(ToLimbs((p + 1) % R()));
  }
  // 0x7fff..., 0x8000 8000 ... patterns: digits just below / at 2^(c-1).
  mpz_class a = 0, b = 0;
  for (int i = 0; i < 32; ++i) {
    a = (a << 8) | 0x7f;
    b = (b << 8) | 0x80;
  }
  out.push_back(ToLimbs(a % R()));
  out.push_back(ToLimbs(b % R()));
  return out;
}

std::vector<Limbs> RandomScalars(std::mt19937_64& rng, size_t n, unsigned maxBits = 254) {
  std::vector<Limbs> out(n);
  const std::vector<Limbs> special = SpecialScalars();
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 5 == 0) {
      out[i] = special[rng() % special.size()];
      continue;
    }
    mpz_class v = ToMpz(Limbs{rng(), rng(), rng(), rng()}) >> (256 - maxBits);
    out[i] = ToLimbs(v % R());
  }
  return out;
}

template <class T>
class MsmTest : public ::testing::Test {};
using Groups = ::testing::Types<G1, G2>;
TYPED_TEST_SUITE(MsmTest, Groups);

TYPED_TEST(MsmTest, SmallSizesMatchNaiveSum) {
  using Gr = TypeParam;
  std::mt19937_64 rng(Seed());
  for (size_t n : {0, 1, 2, 3, 4, 5, 9, 40}) {
    const auto f = MakeFixture<Gr>(n, 1 + rng() % 1000);
    const auto k = RandomScalars(rng, n);
    const auto expected = f.Expected(k);
    EXPECT_TRUE(Gr::RunNaive(f.points, k) == expected) << "naive, n=" << n;
    for (int threads : {1, 4}) {
      EXPECT_TRUE(Gr::Run(f.points, k, threads) == expected) << "n=" << n << " threads=" << threads;
    }
  }
}

// Every window width the planner may pick, with one and several chunks, on the
// scalars that sit at digit edges; the plan only changes speed, never the sum.
TYPED_TEST(MsmTest, EveryWindowWidthAndChunking) {
  using Gr = TypeParam;
  std::mt19937_64 rng(Seed());
  const auto special = SpecialScalars();
  const auto f = MakeFixture<Gr>(special.size(), 1 + rng() % 1000);
  const auto expected = f.Expected(special);
  // The recoding is shared by both groups; G2 only needs its plumbing covered.
  const std::vector<int> widths =
      std::is_same_v<Gr, G1> ? std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}
                             : std::vector<int>{2, 3, 7, 12, 16};
  for (int c : widths) {
    for (int segments : {1, 3}) {
      if (segments > 1 && c > 10) continue;  // wide windows: folding dominates, one range is enough
      for (bool affine : {false, true}) {
        for (int chunks : {1, 2}) {
          EXPECT_TRUE(Gr::RunPlan(f.points, special, {c, segments, affine, chunks}, 4) == expected)
              << "c=" << c << " segments=" << segments << " chunks=" << chunks
              << " affine buckets=" << affine;
        }
      }
    }
  }
}

// Inputs that pile up in one bucket: equal points (pairs double), a point next
// to its negation (pairs cancel), trivial scalars, identity points; with both
// kinds of buckets, at a size where the planner itself picks affine ones.
TYPED_TEST(MsmTest, DegenerateInputs) {
  using Gr = TypeParam;
  using A = typename Gr::Affine;
  constexpr size_t n = 600;
  const A p = TimesG<Gr>(5).ToAffine();
  struct Case {
    const char* name;
    std::vector<A> points;
    std::vector<int64_t> mult;  // points[i] = mult[i] * G
    Limbs k;
  };
  std::vector<Case> cases = {
      {"same point", std::vector<A>(n, p), std::vector<int64_t>(n, 5), Limbs{7, 0, 0, 0}},
      {"same point, scalar 1000", std::vector<A>(n, p), std::vector<int64_t>(n, 5),
       Limbs{1000, 0, 0, 0}},
      {"same point, scalar r-1", std::vector<A>(n, p), std::vector<int64_t>(n, 5),
       ToLimbs(R() - 1)},
      {"same point, scalar r-3", std::vector<A>(n, p), std::vector<int64_t>(n, 5),
       ToLimbs(R() - 3)},
      {"point and negation", {}, {}, Limbs{0x123456789, 0, 0, 1}},
      {"all zero scalars", std::vector<A>(n, p), std::vector<int64_t>(n, 5), Limbs{0, 0, 0, 0}},
      {"all one scalars", std::vector<A>(n, p), std::vector<int64_t>(n, 5), Limbs{1, 0, 0, 0}},
      {"unreduced scalar 2^256 - 1", std::vector<A>(n, p), std::vector<int64_t>(n, 5),
       Limbs{~0ULL, ~0ULL, ~0ULL, ~0ULL}},
      {"identity points", std::vector<A>(n, A::Identity()), std::vector<int64_t>(n, 0),
       Limbs{12345, 6, 7, 8}},
  };
  for (size_t i = 0; i < n; ++i) {
    cases[4].points.push_back(i % 2 ? p.Neg() : p);
    cases[4].mult.push_back(i % 2 ? -5 : 5);
  }
  cases[4].points.push_back(p);  // odd count: one copy survives
  cases[4].mult.push_back(5);
  for (const Case& c : cases) {
    Fixture<Gr> f;
    f.points = c.points;
    for (int64_t m : c.mult) f.mult.push_back((mpz_class(static_cast<long>(m)) % R() + R()) % R());
    const std::vector<Limbs> k(c.points.size(), c.k);
    const auto expected = f.Expected(k);
    EXPECT_TRUE(Gr::Run(f.points, k, 3) == expected) << c.name;
    // Wide enough that the affine buckets take the doublings and cancellations.
    for (bool affine : {false, true}) {
      EXPECT_TRUE(Gr::RunPlan(f.points, k, {11, 1, affine}, 3) == expected)
          << c.name << " affine buckets=" << affine;
      EXPECT_TRUE(Gr::RunPlan(f.points, k, {5, 2, affine, 2}, 3) == expected)
          << c.name << " narrow, affine buckets=" << affine;
    }
  }
}

// Narrow ranges crowded with terms sum each bucket by a tree of pairwise
// additions: copies of one point double at every level, a point beside its
// negation cancels and leaves identities to skip in the next round, uneven
// counts leave an odd point out in some rounds, and a later chunk of terms
// adds its sums into buckets an earlier one filled.
TYPED_TEST(MsmTest, CrowdedNarrowRangesSumByTrees) {
  using Gr = TypeParam;
  using A = typename Gr::Affine;
  const A p = TimesG<Gr>(5).ToAffine();
  std::mt19937_64 rng(Seed());
  struct Case {
    const char* name;
    std::vector<A> points;
    std::vector<Limbs> k;
    int64_t multiple;  // of p in the sum
  };
  std::vector<Case> cases(3);
  cases[0].name = "copies of one point";
  cases[1].name = "a point and its negation";
  cases[2].name = "copies into a few buckets";
  for (int i = 0; i < 9000; ++i) {  // more than one chunk of collected terms
    cases[0].points.push_back(p);
    cases[0].k.push_back(Limbs{3, 0, 0, 0});
    cases[0].multiple += 3;
    cases[1].points.push_back(i % 4 == 3 ? p.Neg() : p);  // P P P -P: 2P beside an identity
    cases[1].k.push_back(Limbs{3, 0, 0, 0});
    cases[1].multiple += i % 4 == 3 ? -3 : 3;
    const uint64_t small = 2 + rng() % 6;
    cases[2].points.push_back(p);
    cases[2].k.push_back(Limbs{small, 0, 0, 0});
    cases[2].multiple += static_cast<int64_t>(small);
  }
  cases[1].points.push_back(p);  // odd count: one copy survives
  cases[1].k.push_back(Limbs{3, 0, 0, 0});
  cases[1].multiple += 3;
  for (const Case& c : cases) {
    const auto expected = TimesG<Gr>((mpz_class(static_cast<long>(5 * c.multiple)) % R() + R()) % R());
    for (int window : {5, 8}) {
      EXPECT_TRUE(Gr::RunPlan(c.points, c.k, {window, 1, true}, 1) == expected) << c.name << " c=" << window;
    }
  }
}

// A point and its negation one fold step apart in the same fold group: the
// running sum cancels to the identity mid-fold, in affine form (wide range:
// top bucket 8190 gives 8191 / 64 = 127 interleaved groups, and buckets 1000
// and 1127 share one) and in Jacobian form (narrow).
TYPED_TEST(MsmTest, FoldRunningSumCancels) {
  using Gr = TypeParam;
  const auto p = TimesG<Gr>(11).ToAffine();
  const std::vector<typename Gr::Affine> points = {p, p.Neg(), p};
  const std::vector<Limbs> k = {Limbs{1001, 0, 0, 0}, Limbs{1128, 0, 0, 0}, Limbs{8191, 0, 0, 0}};
  const auto expected = TimesG<Gr>(mpz_class(11 * (1001 - 1128 + 8191)));
  for (int c : {14, 16, 11}) {
    EXPECT_TRUE(Gr::RunPlan(points, k, {c, 1, true}, 1) == expected) << "c=" << c;
  }
}

// Sizes where the planner switches window width, one below and at the switch,
// on the thread count the plan was made for; short scalars (fewer windows) on
// every other size.
TEST(MsmG1Test, PlannerSwitchPoints) {
  std::mt19937_64 rng(Seed());
  constexpr size_t kMax = 1200;
  const auto f = MakeFixture<G1>(kMax, 1 + rng() % 1000);
  int switches = 0;
  for (int threads : {1, 4}) {
    for (size_t n = 2; n <= kMax; ++n) {
      if (detail::ChooseMsmPlan(n, 254, threads).window ==
          detail::ChooseMsmPlan(n - 1, 254, threads).window) {
        continue;
      }
      ++switches;
      for (size_t size : {n - 1, n}) {
        const unsigned bits = size % 2 ? 254 : 40;
        const auto k = RandomScalars(rng, size, bits);
        EXPECT_TRUE(MsmG1(std::span(f.points.data(), size), k, threads) == f.Expected(k))
            << "n=" << size << " bits=" << bits << " threads=" << threads;
      }
    }
  }
  EXPECT_GE(switches, 4) << "planner barely changes window below " << kMax << " points";
}

TEST(MsmG1Test, ThreadCountsAgree) {
  std::mt19937_64 rng(Seed());
  const auto f = MakeFixture<G1>(2000, 3);
  const auto k = RandomScalars(rng, 2000);
  const auto expected = f.Expected(k);
  for (int threads : {1, 2, 3, 4, 15, 0}) {
    EXPECT_TRUE(MsmG1(f.points, k, threads) == expected) << "threads=" << threads;
  }
}

// Terms crowding a few buckets beside uniform ones, with enough terms per
// task to fill whole batches of affine additions: the crowded buckets' terms
// wait for later batches and, once too many wait, go to Jacobian side
// buckets; the bucket ranges of a window are cut by the digit histogram, so a
// crowded range gets narrow. Every split of the windows must give the same sum.
TYPED_TEST(MsmTest, CrowdedBucketsAndSplitWindows) {
  using Gr = TypeParam;
  std::mt19937_64 rng(Seed());
  constexpr size_t n = 6000;
  const auto f = MakeFixture<Gr>(n, 1 + rng() % 1000);
  const std::vector<Limbs> random = RandomScalars(rng, n);
  struct Shape {
    const char* name;
    unsigned crowdedPercent;  // terms with a scalar from {2, 3, r - 2}
  };
  for (const Shape& shape : {Shape{"uniform", 0}, Shape{"half crowded", 50},
                             Shape{"nearly all crowded", 97}}) {
    std::vector<Limbs> k = random;
    const Limbs crowded[] = {Limbs{2, 0, 0, 0}, Limbs{3, 0, 0, 0}, ToLimbs(R() - 2)};
    for (Limbs& x : k) {
      if (rng() % 100 < shape.crowdedPercent) x = crowded[rng() % 3];
    }
    const auto expected = f.Expected(k);
    EXPECT_TRUE(Gr::Run(f.points, k, 2) == expected) << shape.name << " planned, 2 threads";
    EXPECT_TRUE(Gr::Run(f.points, k, 15) == expected) << shape.name << " planned, 15 threads";
    for (int segments : {1, 2, 64}) {
      for (int chunks : {1, 3}) {
        EXPECT_TRUE(Gr::RunPlan(f.points, k, {12, segments, true, chunks}, 4) == expected)
            << shape.name << " segments=" << segments << " chunks=" << chunks;
      }
    }
    // Ranges wide enough to be folded in affine form too.
    EXPECT_TRUE(Gr::RunPlan(f.points, k, {14, 1, true}, 4) == expected) << shape.name << " c=14";
  }
}

TYPED_TEST(MsmTest, MontgomeryScalarsMatchRegular) {
  using Gr = TypeParam;
  std::mt19937_64 rng(Seed());
  const auto f = MakeFixture<Gr>(60, 7);
  const auto k = RandomScalars(rng, 60);
  std::vector<ff::Element> e;
  for (const Limbs& x : k) e.push_back(ff::Element::FromRegular(x));
  const std::span<const ff::Element> mont(e);
  if constexpr (std::is_same_v<Gr, G1>) {
    EXPECT_TRUE(MsmG1(f.points, mont, 2) == f.Expected(k));
  } else {
    EXPECT_TRUE(MsmG2(f.points, mont, 2) == f.Expected(k));
  }
}

// Several MSMs on one team give each input's own sum: G1 and G2 inputs of
// different sizes, one empty, one all zero, one of scalars 1 only, one of
// short scalars, on one thread and on several.
TEST(MsmManyTest, EachResultIsItsOwnSum) {
  std::mt19937_64 rng(Seed());
  const auto f1 = MakeFixture<G1>(5000, 1 + rng() % 1000);
  const auto f2 = MakeFixture<G2>(3000, 1 + rng() % 1000);
  const std::vector<Limbs> big = RandomScalars(rng, 5000), short40 = RandomScalars(rng, 700, 40);
  const std::vector<Limbs> zeros(300, Limbs{}), ones(900, Limbs{1, 0, 0, 0});
  const std::vector<Limbs> k2 = RandomScalars(rng, 3000);
  const std::span<const G1Affine> p1(f1.points);
  const std::span<const G2Affine> p2(f2.points);
  const std::vector<MsmInput<G1Affine>> g1 = {
      {p1, big}, {p1.first(0), {}}, {p1.first(300), zeros}, {p1.first(900), ones}, {p1.first(700), short40}};
  const std::vector<MsmInput<G2Affine>> g2 = {{p2, k2}, {p2.first(1000), std::span(k2).first(1000)}};
  for (int threads : {1, 4, 15}) {
    const MsmResults got = MsmMany(g1, g2, threads);
    ASSERT_EQ(got.g1.size(), g1.size());
    ASSERT_EQ(got.g2.size(), g2.size());
    for (size_t i = 0; i < g1.size(); ++i) {
      EXPECT_TRUE(got.g1[i] == f1.Expected(g1[i].scalars.first(g1[i].points.size())))
          << "g1 input " << i << " threads=" << threads;
    }
    for (size_t i = 0; i < g2.size(); ++i) {
      EXPECT_TRUE(got.g2[i] == f2.Expected(g2[i].scalars)) << "g2 input " << i << " threads=" << threads;
    }
  }
}

// A proof's sums over one witness: A, B1 and B2 over all of it, C over a
// tail, each with identity points of its own, share one digit table; another
// input beside them keeps its own. Witness-like scalars (small, small
// negatives, zeros, ones) and sizes that make one team or many.
TEST(MsmManyTest, InputsOverOneScalarSpanShareTheirDigits) {
  std::mt19937_64 rng(Seed());
  constexpr Limbs kR = ff::Element::kModulus;
  for (size_t n : {size_t{700}, size_t{9000}}) {
    std::vector<Limbs> w = RandomScalars(rng, n);
    for (size_t i = 0; i < n; ++i) {
      switch (rng() % 5) {
        case 0: w[i] = Limbs{rng() % 1000, 0, 0, 0}; break;
        case 1: ff::SubTo(w[i], kR, Limbs{1 + rng() % 1000, 0, 0, 0}); break;
        case 2: w[i] = Limbs{rng() % 2, 0, 0, 0}; break;
        default: break;
      }
    }
    const std::span<const Limbs> ws(w);
    const auto fa = MakeFixture<G1>(n, 1 + rng() % 1000), fb = MakeFixture<G1>(n, 1 + rng() % 1000);
    const auto fc = MakeFixture<G1>(n - 3, 1 + rng() % 1000), fh = MakeFixture<G1>(n / 2, 1 + rng() % 1000);
    const auto f2 = MakeFixture<G2>(n, 1 + rng() % 1000);
    const std::vector<Limbs> h = RandomScalars(rng, n / 2);
    const std::vector<MsmInput<G1Affine>> g1 = {
        {fa.points, ws}, {fb.points, ws}, {fc.points, ws.subspan(3)}, {fh.points, h}};
    const std::vector<MsmInput<G2Affine>> g2 = {{f2.points, ws}};
    for (int threads : {1, 15}) {
      const MsmResults got = MsmMany(g1, g2, threads);
      EXPECT_TRUE(got.g1[0] == fa.Expected(ws)) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(got.g1[1] == fb.Expected(ws)) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(got.g1[2] == fc.Expected(ws.subspan(3))) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(got.g1[3] == fh.Expected(h)) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(got.g2[0] == f2.Expected(ws)) << "n=" << n << " threads=" << threads;
    }
  }
}

}  // namespace
}  // namespace g16::curve
