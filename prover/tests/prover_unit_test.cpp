#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "binfmt/container.hpp"
#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"
#include "curve/encoding.hpp"
#include "curve/tests/group_test_util.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "parsers/parsers.hpp"
#include "prover/key.hpp"
#include "prover/prover.hpp"
#include "prover/reference.hpp"
#include "setup/setup.hpp"
#include "testutil/shared.hpp"
#include "verifier/verifier.hpp"

namespace g16::prover {
namespace {

using types::Pk;
using types::Witness;

// G16_TEST_SEED repeats a printed seed.
uint64_t Seed() {
  // The variable is read as decimal, and text that does not start with a number gives seed 0. The
  // seed is printed before it is used, so the log holds it even if the test later crashes.
  const char* fixed = std::getenv("G16_TEST_SEED");
  const uint64_t seed = fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

// Joins five 64-bit draws into a 320-bit number and reduces it. For a bound well below 320 bits
// the bias from the remainder is negligible. The bound must not be zero.
mpz_class RandomBelow(std::mt19937_64& rng, const mpz_class& bound) {
  mpz_class v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 64) + static_cast<unsigned long>(rng());
  return v % bound;
}

// A random source that replays fixed bytes and counts its calls.
struct ScriptedRandom {
  // The bytes may be filled in after construction, but they must be non-empty before the first
  // draw, because the replay index is taken modulo their count.
  explicit ScriptedRandom(std::vector<uint8_t> b = {}) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  int calls = 0;
  std::vector<size_t> sizes;
  RandomSource Source() {
    // The returned function holds a pointer to this object, so the object must outlive it and stay
    // where it is. In return, a test can read calls, sizes and pos after the prover has run.
    return [this](std::span<uint8_t> out) -> Status {
      ++calls;
      sizes.push_back(out.size());
      // The position carries on from one call to the next and wraps at the end. With bytes 5a 13
      // c7, a 30-byte draw uses the pattern ten times and the next draw starts again at 5a; with
      // 64 bytes drawn, the next one starts at 13.
      for (uint8_t& b : out) b = bytes[pos++ % bytes.size()];
      return std::nullopt;
    };
  }
};

// Random points P_i = k_i G: the prover's arithmetic does not care whether the
// key came from a real setup, so fast and reference provers can be compared on
// any tables and points.
types::G1 RandomG1(std::mt19937_64& rng) {
  // The scalar lies in [0, R), so the result is a multiple of the generator and therefore in the
  // right group.
  return curve::ScalarMul(curve::G1Affine::Generator(), RandomBelow(rng, types::R)).ToAffine();
}
types::G2 RandomG2(std::mt19937_64& rng) {
  return curve::ScalarMul(curve::G2Affine::Generator(), RandomBelow(rng, types::R)).ToAffine();
}

// A key in the Pk form with its witness. Tests copy one and then damage the copy, so both parts
// travel together.
struct Instance {
  Pk pk;
  Witness w;
};

// nVars variables over a domain of m, tables with random coefficients (some of
// them negative or above R), and extra tables past nVars and in PolsC that hold
// indices outside the domain: the prover must never read them.
Instance RandomInstance(std::mt19937_64& rng, int64_t nVars, int64_t nPublic, int64_t m) {
  Instance in;
  Pk& pk = in.pk;
  pk.NVars = nVars;
  pk.NPublic = nPublic;
  pk.DomainSize = m;
  // One draw in four gives exactly 1, one gives 0 down to -4, one gives a value in [R, 2R), and
  // one gives an ordinary value in [0, R). Tables and witness both use it, so a prover that
  // forgets to reduce, or mishandles a sign or a zero, disagrees with the reference.
  const auto coefficient = [&]() -> mpz_class {
    switch (rng() % 4) {
      case 0: return 1;
      case 1: return -static_cast<long>(rng() % 5);
      case 2: return RandomBelow(rng, types::R) + types::R;
      default: return RandomBelow(rng, types::R);
    }
  };
  const auto table = [&](int64_t limit) {
    types::Table t;
    // Zero to three entries, so empty tables occur. Indices are drawn independently and can repeat
    // within one table, in which case both provers have to add the entries up. The braces evaluate
    // left to right, which keeps the order of index and coefficient draws fixed for a seed.
    const int entries = static_cast<int>(rng() % 4);
    for (int e = 0; e < entries; ++e) t.push_back({static_cast<int64_t>(rng() % static_cast<uint64_t>(limit)), coefficient()});
    return t;
  };
  for (int64_t i = 0; i < nVars; ++i) {
    pk.A.push_back(RandomG1(rng));
    pk.B1.push_back(RandomG1(rng));
    pk.B2.push_back(RandomG2(rng));
    pk.C.push_back(RandomG1(rng));
    pk.PolsA.push_back(table(m));
    pk.PolsB.push_back(table(m));
    pk.PolsC.push_back(table(4 * m));
    // Entry 0 is random as well, not the constant one of a real witness. That does no harm here,
    // since these instances are compared between provers and never verified.
    in.w.push_back(coefficient());
  }
  // These tables sit at position nVars, one past the last variable, so a loop bounded by the table
  // count instead of NVars would reach them and meet the indices -1, 4m and m.
  pk.PolsA.push_back({{-1, 5}, {4 * m, 7}});
  pk.PolsB.push_back({{m, 1}});
  for (int64_t i = 0; i < m; ++i) pk.HExps.push_back(RandomG1(rng));
  pk.VkAlpha1 = RandomG1(rng);
  pk.VkBeta1 = RandomG1(rng);
  pk.VkDelta1 = RandomG1(rng);
  pk.VkBeta2 = RandomG2(rng);
  pk.VkDelta2 = RandomG2(rng);
  return in;
}

// The proof as hex of its point encodings, A B C, for readable diffs.
std::string Encoded(const types::Proof& p) {
  std::array<uint8_t, 64> a{}, c{};
  std::array<uint8_t, 128> b{};
  curve::EncodeG1(p.A, a.data());
  curve::EncodeG2(p.B, b.data());
  curve::EncodeG1(p.C, c.data());
  std::string hex;
  for (const auto* part : {a.data(), b.data(), c.data()}) {
    // The loop variable is a bare pointer that no longer knows its array's size, so the 128-byte
    // G2 part is recognised by its address; the two G1 parts are 64 bytes each.
    const size_t len = part == b.data() ? b.size() : 64;
    // The high half of the byte comes first, so 0x5a is written as "5a".
    for (size_t i = 0; i < len; ++i) hex += "0123456789abcdef"[part[i] >> 4], hex += "0123456789abcdef"[part[i] & 15];
    hex += ' ';
  }
  return hex;
}

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string rather than an error, so the failure shows
  // up in the caller's parse or comparison.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key folder made by another tool: dir holds proving_key.json, witness.json
// and verification_key.json.
Instance LoadFixture(const std::string& dir) {
  Result<Pk> pk = parsers::ParsePk(ReadFile(dir + "/proving_key.json"));
  Result<Witness> w = parsers::ParseWitness(ReadFile(dir + "/witness.json"));
  // EXPECT is used because the fatal ASSERT macros return without a value and so cannot stand in a
  // function that returns one. On failure the caller gets an empty instance and the test is
  // already marked as failed.
  EXPECT_TRUE(pk.ok()) << (pk.ok() ? "" : pk.error().message);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message);
  if (!pk.ok() || !w.ok()) return {};
  return {std::move(*pk), std::move(*w)};
}

types::Vk LoadFixtureVk(const std::string& dir) {
  Result<types::Vk> vk = parsers::ParseVk(ReadFile(dir + "/verification_key.json"));
  EXPECT_TRUE(vk.ok()) << (vk.ok() ? "" : vk.error().message);
  // As in LoadFixture, a failed parse is recorded and a default key returned, so the caller runs
  // on to its own checks.
  return vk.ok() ? *vk : types::Vk{};
}

// Turns the diagnostic lines off. Without an argument the random source stays an empty function,
// which leaves the choice to the prover; the test of two differing proofs relies on that.
ProveOptions Quiet(RandomSource random = {}) {
  ProveOptions o;
  o.diagnostics = false;
  o.random = std::move(random);
  return o;
}

TEST(Ranges, SplitsAsFloatingPointBounds) {
  // Bounds are multiples of n / parts rounded down. For 7 in 4 parts the step is 1.75, giving
  // 1.75, 3.5, 5.25 and 7, hence the cuts 1, 3, 5 and 7. Zero parts give an empty list, while zero
  // items in one part still give one empty range.
  const struct {
    int64_t n, parts;
    std::vector<IndexRange> want;
  } cases[] = {
      {10, 1, {{0, 10}}},
      {0, 1, {{0, 0}}},
      {10, 3, {{0, 3}, {3, 6}, {6, 10}}},
      {7, 4, {{0, 1}, {1, 3}, {3, 5}, {5, 7}}},
      {5, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.n, c.parts), c.want) << c.n << " / " << c.parts;
}

TEST(Ranges, PartsAlwaysCoverTheWholeRange) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  // In doubles, 49 * (1.0 / 49) comes out just under 1 and would round down to 0, losing the
  // single item if the last bound were computed that way. The other two pairs have fewer items
  // than parts, so some ranges have to be empty.
  std::vector<std::pair<int64_t, int64_t>> cases = {{1, 49}, {0, 5}, {3, 7}};
  // The added 1 keeps parts at one or more, which the calls to front and back below depend on.
  for (int i = 0; i < 2000; ++i) cases.push_back({static_cast<int64_t>(rng() % 100000), 1 + static_cast<int64_t>(rng() % 100)});
  for (auto [n, parts] : cases) {
    const std::vector<IndexRange> s = ranges(n, parts);
    ASSERT_EQ(s.size(), static_cast<size_t>(parts));
    EXPECT_EQ(s.front().first, 0);
    EXPECT_EQ(s.back().second, n) << n << " / " << parts;
    // Each range must begin where the one before ended. Together with the checks on the first
    // start and last end, this rules out gaps and overlaps.
    for (size_t k = 0; k + 1 < s.size(); ++k) EXPECT_EQ(s[k].second, s[k + 1].first);
    for (const IndexRange& r : s) EXPECT_LE(r.first, r.second);
  }
}

TEST(RandBigInt, ReadsThirtyBytesBigEndian) {
  // A single 0xff byte repeats through the draw, so thirty of them give the largest possible
  // value, 2^240 - 1.
  ScriptedRandom ones{{0xff}};
  Result<mpz_class> top = randBigInt(ones.Source());
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, (mpz_class(1) << 240) - 1);
  ScriptedRandom counting;
  // The bytes 1 to 30 are all different, so reading them in the wrong order changes the number.
  // The expected value is built by hand, with byte 1 as the most significant.
  for (int i = 1; i <= 30; ++i) counting.bytes.push_back(static_cast<uint8_t>(i));
  Result<mpz_class> v = randBigInt(counting.Source());
  ASSERT_TRUE(v.ok());
  mpz_class want = 0;
  for (int i = 1; i <= 30; ++i) want = want * 256 + i;
  EXPECT_EQ(*v, want);
  EXPECT_EQ(counting.sizes, std::vector<size_t>{30});
  // Without a source the function uses its default one. Its output cannot be predicted, so success
  // and the 240-bit limit are what is checked.
  for (int i = 0; i < 100; ++i) {
    Result<mpz_class> os = randBigInt();
    ASSERT_TRUE(os.ok());
    EXPECT_LT(*os, mpz_class(1) << 240);
  }
}

TEST(CalculateH, TwoPointDomain) {
  Pk pk;
  pk.NVars = 2;
  pk.DomainSize = 2;
  // Variable 0 feeds index 0 and variable 1 feeds index 1, so the witness {1, 3} gives the values
  // 1 and 3 at the points 1 and -1, which is 2 - x. The product has x^2 coefficient 1 and x^3
  // coefficient 0, and those two are the expected result.
  pk.PolsA = pk.PolsB = {{{0, 1}}, {{1, 1}}};
  // A = B = 2 - x, A * B = 4 - 4x + x^2: the upper half is [1, 0].
  EXPECT_EQ(calculateH(pk, {1, 3}, 0, false), (std::vector<mpz_class>{1, 0}));
  EXPECT_EQ(reference::calculateH(pk, {1, 3}), (std::vector<mpz_class>{1, 0}));
}

// If B is 1 at every domain point it is the constant polynomial 1, so A * B is A itself, of degree
// below m. The upper half of the product is then m zeros, whatever A is.
TEST(CalculateH, ConstantOneBGivesZero) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  for (int64_t m : {2, 8, 64}) {
    Pk pk;
    pk.NVars = 1 + static_cast<int64_t>(rng() % 10);
    pk.DomainSize = m;
    Witness w;
    for (int64_t i = 0; i < pk.NVars; ++i) {
      w.push_back(RandomBelow(rng, types::R));
      types::Table t;
      for (int k = 0; k < 3; ++k) t.push_back({static_cast<int64_t>(rng() % static_cast<uint64_t>(m)), RandomBelow(rng, types::R)});
      pk.PolsA.push_back(t);
      // B tables start out empty for all variables, so once variable 0 gets its entries below it
      // alone decides the values of B.
      pk.PolsB.push_back({});
    }
    // Variable 0 (the constant one) puts 1 into every B value.
    w[0] = 1;
    for (int64_t j = 0; j < m; ++j) pk.PolsB[0].push_back({j, 1});
    EXPECT_EQ(calculateH(pk, w, 0, false), std::vector<mpz_class>(static_cast<size_t>(m), 0)) << m;
  }
}

// Fast H and fast proof against the literal reference, on random instances:
// every coefficient in [0, R), exactly m of them, and byte-identical proofs for
// the same r and s.
TEST(GenerateProof, MatchesReferenceOnRandomInstances) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  const struct {
    int64_t nVars, nPublic, m;
  } shapes[] = {{2, 0, 2}, {3, 2, 4}, {9, 1, 8}, {20, 3, 32}, {40, 0, 64}};
  for (const auto& shape : shapes) {
    Instance in = RandomInstance(rng, shape.nVars, shape.nPublic, shape.m);
    const std::vector<mpz_class> h = calculateH(in.pk, in.w, 0, false);
    ASSERT_EQ(h.size(), static_cast<size_t>(shape.m));
    for (const mpz_class& x : h) EXPECT_TRUE(x >= 0 && x < types::R);
    EXPECT_EQ(h, reference::calculateH(in.pk, in.w)) << "m " << shape.m;
    // One thread and several must give the same proof: splitting the work may change the order of
    // the additions but not the sums.
    for (int threads : {1, 3}) {
      ScriptedRandom fast, slow;
      // Sixty bytes cover the two 30-byte draws, r and then s, without wrapping. The copy for the
      // reference is taken before either source is read, and each source keeps its own position.
      for (int i = 0; i < 60; ++i) fast.bytes.push_back(static_cast<uint8_t>(rng()));
      slow.bytes = fast.bytes;
      ProveOptions o = Quiet(fast.Source());
      o.threads = threads;
      Result<ProofResult> a = GenerateProof(in.pk, in.w, o);
      Result<ProofResult> b = reference::GenerateProof(in.pk, in.w, slow.Source());
      ASSERT_TRUE(a.ok()) << a.error().message;
      ASSERT_TRUE(b.ok()) << b.error().message;
      EXPECT_EQ(Encoded(a->proof), Encoded(b->proof)) << "nVars " << shape.nVars << " threads " << threads;
      EXPECT_EQ(a->pubSignals, b->pubSignals);
      // Public signals are witness entries 1 to nPublic exactly as given. The random witness holds
      // negative values and values above R, so this also shows that they are not reduced on the
      // way out.
      EXPECT_EQ(a->pubSignals, Witness(in.w.begin() + 1, in.w.begin() + 1 + shape.nPublic));
    }
  }
}

struct ProofCase {
  std::string name;
  Pk pk;
  types::Vk vk;
  Witness w;
};

std::vector<ProofCase> GeneratedCases() {
  std::vector<ProofCase> cases;
  // The first circuit has no public signals, which takes the path where nothing can be altered in
  // the verification check. Seeds are fixed by size, 8, 12 and 47, so these cases are the same on
  // each run.
  for (const auto& [constraints, publics] : {std::pair<int64_t, int64_t>{1, 0}, {5, 1}, {40, 3}}) {
    setup::Options o;
    o.constraints = constraints;
    o.publics = publics;
    o.seed = 7 + static_cast<uint64_t>(constraints);
    Result<setup::Circuit> c = setup::GenerateCircuit(o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    // A failed generation is recorded by the EXPECT above and then skipped, so the remaining sizes
    // still run.
    if (!c.ok()) continue;
    cases.push_back({"generated " + std::to_string(constraints), std::move(c->pk), std::move(c->vk), std::move(c->witness)});
  }
  return cases;
}

// Proofs verify, two proofs of the same input differ and both verify, a changed
// public signal fails, and the fast prover agrees with the reference byte for
// byte.
void ExpectProofsVerifyAndMatchReference(const ProofCase& c) {
  SCOPED_TRACE(c.name);
  // No source is given for these two, so r and s are drawn afresh for each. Equal proofs would
  // mean that the blinding is constant or left out.
  Result<ProofResult> p1 = GenerateProof(c.pk, c.w, Quiet());
  Result<ProofResult> p2 = GenerateProof(c.pk, c.w, Quiet());
  ASSERT_TRUE(p1.ok()) << p1.error().message;
  ASSERT_TRUE(p2.ok()) << p2.error().message;
  EXPECT_TRUE(verifier::Verify(c.vk, p1->proof, p1->pubSignals));
  EXPECT_TRUE(verifier::Verify(c.vk, p2->proof, p2->pubSignals));
  EXPECT_NE(Encoded(p1->proof), Encoded(p2->proof));
  if (!p1->pubSignals.empty()) {
    std::vector<mpz_class> changed = p1->pubSignals;
    // The reduction keeps the changed signal in range: R - 1 becomes 0 instead of R. The verifier
    // thus has to reject it for its value and not for its size.
    changed.back() = (changed.back() + 1) % types::R;
    EXPECT_FALSE(verifier::Verify(c.vk, p1->proof, changed));
  }
  ScriptedRandom fast{{0x5a, 0x13, 0xc7}}, slow{{0x5a, 0x13, 0xc7}};
  Result<ProofResult> f = GenerateProof(c.pk, c.w, Quiet(fast.Source()));
  Result<ProofResult> r = reference::GenerateProof(c.pk, c.w, slow.Source());
  ASSERT_TRUE(f.ok() && r.ok());
  EXPECT_EQ(Encoded(f->proof), Encoded(r->proof));
  EXPECT_TRUE(verifier::Verify(c.vk, f->proof, f->pubSignals));
}

TEST(GenerateProof, ProofsVerifyAndMatchReference) {
  for (const ProofCase& c : GeneratedCases()) ExpectProofsVerifyAndMatchReference(c);
}

// The same over keys made by another tool, from the optional shared material.
class RealKeyProofs : public ::testing::TestWithParam<const char*> {};

TEST_P(RealKeyProofs, VerifyAndMatchReference) {
  const std::string dir = std::string("fixtures/legacy-keys/") + GetParam();
  // All three files are asked for before the first is parsed, so that a partly present folder is
  // noticed here and not as a parse error.
  for (const char* file : {"proving_key.json", "witness.json", "verification_key.json"}) {
    std::string path;
    G16_NEED_SHARED(path, dir + "/" + file);
  }
  const std::string path = testutil::SharedPath(dir);
  Instance in = LoadFixture(path);
  ExpectProofsVerifyAndMatchReference({GetParam(), std::move(in.pk), LoadFixtureVk(path), std::move(in.w)});
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so the hyphens in
// the folder names are removed. The first letter tells the two values apart; a further folder
// needs a change to this function too.
INSTANTIATE_TEST_SUITE_P(Fixtures, RealKeyProofs, ::testing::Values("small-9", "mixer-728"),
                         [](const auto& info) { return std::string(info.param[0] == 's' ? "small9" : "mixer728"); });

TEST(GenerateProof, PublicSignalsAreWitnessEntriesOneToNPublic) {
  std::mt19937_64 rng(1);
  Instance in = RandomInstance(rng, 4, 1, 4);
  // Small distinct values show which entry is returned: with one public signal it must be 33, at
  // index 1, and not the leading 1.
  in.w = {1, 33, 3, 11};
  Result<ProofResult> one = GenerateProof(in.pk, in.w, Quiet());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->pubSignals, std::vector<mpz_class>{33});
  in.pk.NPublic = 0;
  Result<ProofResult> none = GenerateProof(in.pk, in.w, Quiet());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->pubSignals.empty());
}

TEST(GenerateProof, WritesThreeDiagnosticLinesInOrder) {
  std::mt19937_64 rng(2);
  Instance in = RandomInstance(rng, 5, 1, 8);
  testing::internal::CaptureStderr();
  Result<ProofResult> p = GenerateProof(in.pk, in.w);
  // The capture is ended before the first ASSERT, so an early return cannot leave stderr
  // redirected for later tests.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(err, "NVars 5\nlen(polASe) 8\nlen(h) 8\n");
  testing::internal::CaptureStderr();
  // Called alone, calculateH writes the middle line and nothing else; the other two lines belong
  // to GenerateProof.
  calculateH(in.pk, in.w);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "len(polASe) 8\n");
}

TEST(GenerateProof, FailingRandomSourceStopsAtFirstDraw) {
  std::mt19937_64 rng(3);
  Instance in = RandomInstance(rng, 3, 1, 4);
  int calls = 0;
  ProveOptions o;
  o.random = [&calls](std::span<uint8_t>) -> Status {
    ++calls;
    return Error{"entropy exhausted"};
  };
  testing::internal::CaptureStderr();
  Result<ProofResult> p = GenerateProof(in.pk, in.w, o);
  // Diagnostics are left on by default here, so empty output shows that the random draws come
  // before the first diagnostic line. The count below shows that s is not drawn once r has failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "entropy exhausted");
  EXPECT_EQ(calls, 1);
}

// Each way a key and witness can fail to fit: a clear error naming the part,
// no randomness drawn and nothing written; calculateH refuses them too.
TEST(GenerateProof, RejectsKeyAndWitnessThatDoNotFit) {
  std::mt19937_64 rng(4);
  const Instance good = RandomInstance(rng, 6, 2, 8);
  // The numbers follow from the instance: 6 variables, 2 public, domain 8, so a point list one
  // short holds 5 and hExps holds 7. The trailing space in "domainSize 1 " stops it from matching
  // a longer number. The polynomial tables are resized to 5 because they hold one extra table, and
  // removing only that would leave a valid key.
  const struct {
    const char* want;  // part of the message
    std::function<void(Instance&)> breakIt;
    bool quotientToo = true;  // calculateH reads this part as well
  } cases[] = {
      {"domainSize 6", [](Instance& in) { in.pk.DomainSize = 6; }},
      {"domainSize 1 ", [](Instance& in) { in.pk.DomainSize = 1; }},
      {"domainSize 0", [](Instance& in) { in.pk.DomainSize = 0; }},
      {"domainSize -8", [](Instance& in) { in.pk.DomainSize = -8; }},
      {"domainSize 268435456", [](Instance& in) { in.pk.DomainSize = int64_t{1} << 28; }},
      {"must not be negative", [](Instance& in) { in.pk.NVars = -1; }},
      {"must not be negative", [](Instance& in) { in.pk.NPublic = -1; }, false},
      {"nPublic 6 needs nVars", [](Instance& in) { in.pk.NPublic = 6; }, false},
      {"A holds 5", [](Instance& in) { in.pk.A.pop_back(); }, false},
      {"B1 holds 5", [](Instance& in) { in.pk.B1.pop_back(); }, false},
      {"B2 holds 5", [](Instance& in) { in.pk.B2.pop_back(); }, false},
      {"C holds 5", [](Instance& in) { in.pk.C.pop_back(); }, false},
      {"polsA holds 5", [](Instance& in) { in.pk.PolsA.resize(5); }},
      {"polsB holds 5", [](Instance& in) { in.pk.PolsB.resize(5); }},
      {"hExps holds 7", [](Instance& in) { in.pk.HExps.pop_back(); }, false},
      {"the witness holds 5", [](Instance& in) { in.w.resize(5); }},
      {"polsA[5] has constraint index 8", [](Instance& in) { in.pk.PolsA[5].push_back({8, 1}); }},
      {"polsB[0] has constraint index -1", [](Instance& in) { in.pk.PolsB[0].push_back({-1, 1}); }},
  };
  for (const auto& c : cases) {
    Instance in = good;
    c.breakIt(in);
    EXPECT_TRUE(CheckProvingInput(in.pk, in.w).has_value()) << c.want;
    if (c.quotientToo) {
      EXPECT_THROW(calculateH(in.pk, in.w, 0, false), std::invalid_argument) << c.want;
    }
    int calls = 0;
    ProveOptions o;
    // Wraps the real source only to count its calls. Zero calls at the end show that the whole
    // input is checked before any randomness is spent.
    o.random = [&calls](std::span<uint8_t> out) -> Status {
      ++calls;
      return OsRandom(out);
    };
    testing::internal::CaptureStderr();
    Result<ProofResult> p = GenerateProof(in.pk, in.w, o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.want;
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_NE(p.error().message.find(c.want), std::string::npos) << p.error().message;
    EXPECT_EQ(calls, 0) << c.want;
  }
  // The undamaged instance must pass, even though it carries extra tables with indices outside the
  // domain; otherwise the cases above could fail for a reason of their own.
  EXPECT_FALSE(CheckProvingInput(good.pk, good.w).has_value());
}

TEST(FormatDuration, GoStyleUnits) {
  using std::chrono::nanoseconds;
  // Below a second one unit is used, with trailing zeros of the fraction dropped, so 1500 ns is
  // 1.5µs. From a minute on the smaller units stay even when zero, as in 1h0m0s. For example,
  // 61250000000 ns is 60 s plus 1.25 s, or 1m1.25s. INT64_MIN is there because its magnitude does
  // not fit in int64_t, so plain negation would overflow.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1000000, "1ms"},
      {12345678, "12.345678ms"},
      {1000000000, "1s"},
      {2500000000, "2.5s"},
      {1000000001, "1.000000001s"},
      {61250000000, "1m1.25s"},
      {60000000000, "1m0s"},
      {3605000000000, "1h0m5s"},
      {3600000000000, "1h0m0s"},
      {-1500, "-1.5\u00b5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(WriteFileAtomic, CreatesReplacesAndKeepsMode) {
  // The process id keeps parallel test runs out of each other's folder, and the removal clears
  // what an earlier run with the same id may have left, which would upset the file count at the
  // end.
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("g16-write-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "proof.json";
  // The umask is fixed so that the mode of a new file does not depend on the user's settings: 0666
  // without the 022 bits is 0644. It applies to the whole process, hence the saved value that is
  // put back.
  const mode_t mask = ::umask(022);
  ASSERT_FALSE(WriteFileAtomic(file, "first").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(file), "first");

  // 0600 differs from the 0644 that a new file gets under this umask, so a replacement that did
  // not carry the old mode over would be seen.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(WriteFileAtomic(file, "second, longer").has_value());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(file), "second, longer");
  ::umask(mask);

  // The parent folder does not exist and must not be created. The error has to name the path, and
  // the entry count that follows would expose a leftover temporary file.
  Status missing = WriteFileAtomic(dir / "absent" / "proof.json", "x");
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->message.find("absent"), std::string::npos);
  // Nothing but the one file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
}

// ---- The compact key form ------------------------------------------------------

std::vector<ff::Limbs> Reduced(const Witness& w, int64_t n) {
  std::vector<ff::Limbs> out;
  // Maps each entry to its representative in [0, r), so -1 becomes r - 1. The compact prover
  // refuses values that are not below r, while the Pk form accepts the raw witness.
  for (int64_t i = 0; i < n; ++i) out.push_back(ff::Element().SetBigInt(w[static_cast<size_t>(i)]).Regular());
  return out;
}

setup::ZkeyCircuit MakeZkey(int64_t constraints, int64_t publics, uint64_t seed,
                            setup::WitnessShape shape = setup::WitnessShape::kField) {
  setup::Options o;
  o.constraints = constraints;
  o.publics = publics;
  o.seed = seed;
  o.shape = shape;
  Result<setup::ZkeyCircuit> c = setup::GenerateZkeyCircuit(o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return std::move(c).value();
}

std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Zkey-form keys: the fast pipeline and the formula version give the same
// proof for the same r and s, for satisfying witnesses (the proof verifies)
// and for one that breaks a constraint (the quotient is A*B - C with C
// interpolated, so both still agree, and the proof fails).
TEST(CompactKey, ZkeyFastMatchesReference) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  const struct {
    int64_t constraints, publics;
    setup::WitnessShape shape;
  } shapes[] = {{1, 0, setup::WitnessShape::kField},  {5, 2, setup::WitnessShape::kField},
                {29, 2, setup::WitnessShape::kField}, {40, 3, setup::WitnessShape::kBits},
                {100, 1, setup::WitnessShape::kBits}, {200, 0, setup::WitnessShape::kField}};
  for (const auto& shape : shapes) {
    // The circuit's seed comes from the printed generator, so repeating the printed seed rebuilds
    // the same circuits as well as the same blinding bytes.
    const setup::ZkeyCircuit c = MakeZkey(shape.constraints, shape.publics, rng(), shape.shape);
    SCOPED_TRACE(testing::Message() << shape.constraints << " constraints, domain " << c.pk.domainSize);
    const std::vector<ff::Limbs> broken = [&] {
      std::vector<ff::Limbs> b = c.witness;
      // Every private value drawn afresh, so that every row breaks but with
      // negligible chance. Moving one value is not enough (in the bit-shaped
      // circuits a free input may feed no row, and b * (b - 1) = 0 still holds
      // when 0 becomes 1), nor moving all by one (a linear row survives that).
      for (size_t i = static_cast<size_t>(c.pk.nPublic) + 1; i < b.size(); ++i)
        b[i] = ff::Element().SetBigInt(RandomBelow(rng, types::R)).Regular();
      return b;
    }();
    for (const auto* w : {&c.witness, &broken}) {
      for (int threads : {1, 4}) {
        // 128 bytes hold the two 64-byte draws that a zkey proof makes. The second declarator is
        // initialised after the first, so it copies bytes that are already filled.
        ScriptedRandom fast{RandomBytes(rng, 128)}, slow{fast.bytes};
        ProveOptions o = Quiet(fast.Source());
        o.threads = threads;
        Result<types::Proof> f = GenerateProof(c.pk, *w, o);
        Result<types::Proof> r = reference::GenerateProof(c.pk, *w, slow.Source());
        ASSERT_TRUE(f.ok()) << f.error().message;
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(Encoded(*f), Encoded(*r)) << "threads " << threads;
        std::vector<mpz_class> pub;
        for (int64_t i = 1; i <= c.pk.nPublic; ++i) pub.push_back(ff::Element::FromRegular((*w)[i]).ToBigInt());
        // The pointer comparison gives the expected verdict: true for the circuit's own witness,
        // false for the broken copy. The broken copy keeps its public values, so the rejection
        // comes from the private ones.
        EXPECT_EQ(verifier::Verify(c.vk, *f, pub), w == &c.witness);
      }
    }
  }
}

// A legacy key in the compact form, prepared (points moved) or viewed in place,
// proves exactly as the legacy reference does, and as the formula version of
// the compact pipeline; the tables hold unreduced and negative coefficients.
TEST(CompactKey, LegacyKeyMatchesBothReferences) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  const struct {
    int64_t nVars, nPublic, m;
  } shapes[] = {{2, 0, 2}, {9, 1, 8}, {40, 3, 64}};
  for (const auto& shape : shapes) {
    const Instance in = RandomInstance(rng, shape.nVars, shape.nPublic, shape.m);
    const std::vector<ff::Limbs> w = Reduced(in.w, shape.nVars);
    Result<types::ProvingKey> prepared = PrepareKey(in.pk, 2);
    Result<types::ProvingKey> viewed = ViewKey(in.pk, 2);
    ASSERT_TRUE(prepared.ok() && viewed.ok());
    EXPECT_EQ(prepared->format, types::KeyFormat::kLegacy);
    // Sixty bytes because a legacy key draws 30 each for r and s. All sources below start from
    // this same string, each at its own first byte, so every proof in this round uses the same r
    // and s.
    const std::vector<uint8_t> bytes = RandomBytes(rng, 60);
    ScriptedRandom legacy{bytes};
    // The expected proof uses the raw witness with its negative and oversized values, while the
    // compact provers get the reduced one. Agreement therefore also shows that the reduction loses
    // nothing.
    Result<ProofResult> want = reference::GenerateProof(in.pk, in.w, legacy.Source());
    ASSERT_TRUE(want.ok());
    for (const types::ProvingKey* key : {&*prepared, &*viewed}) {
      ScriptedRandom fast{bytes}, formula{bytes};
      Result<types::Proof> f = GenerateProof(*key, w, Quiet(fast.Source()));
      Result<types::Proof> r = reference::GenerateProof(*key, w, formula.Source());
      ASSERT_TRUE(f.ok() && r.ok());
      EXPECT_EQ(Encoded(*f), Encoded(want->proof)) << "nVars " << shape.nVars;
      EXPECT_EQ(Encoded(*r), Encoded(want->proof)) << "nVars " << shape.nVars;
    }
  }
}

TEST(CompactKey, BlindingDrawsFollowTheKeyFormat) {
  // RandomScalar: 64 bytes big-endian, reduced modulo r.
  const mpz_class r = types::R;
  const std::vector<uint8_t> ones(64, 0xff), zeros(64, 0);
  std::vector<uint8_t> counting(64), justR(64, 0);
  for (size_t i = 0; i < 64; ++i) counting[i] = static_cast<uint8_t>(i * 7 + 1);
  // Writes the 32 big-endian bytes of r into the low half of the buffer, so the 64 bytes spell
  // exactly r and must reduce to 0. The all-ones input is the opposite end, 2^512 - 1.
  mpz_export(justR.data() + 32, nullptr, 1, 1, 0, 0, r.get_mpz_t());
  for (const auto& bytes : {ones, zeros, counting, justR}) {
    ScriptedRandom src{bytes};
    Result<ff::Limbs> v = RandomScalar(src.Source());
    ASSERT_TRUE(v.ok());
    mpz_class want, got;
    mpz_import(want.get_mpz_t(), 64, 1, 1, 0, 0, bytes.data());
    want %= r;
    // The result has four 64-bit limbs with the least significant first, hence the order -1,
    // whereas the drawn bytes above are read with the most significant first.
    mpz_import(got.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, v->data());
    EXPECT_EQ(got, want);
    EXPECT_EQ(src.sizes, std::vector<size_t>{64});
  }
  // A proof draws r, then s: 64 bytes each for a zkey, 30 each for a legacy key.
  const setup::ZkeyCircuit z = MakeZkey(6, 1, 5);
  ScriptedRandom zs{{0x33, 0x91}};
  ASSERT_TRUE(GenerateProof(z.pk, z.witness, Quiet(zs.Source())).ok());
  EXPECT_EQ(zs.sizes, (std::vector<size_t>{64, 64}));
  std::mt19937_64 rng(8);
  const Instance in = RandomInstance(rng, 4, 1, 4);
  Result<types::ProvingKey> legacy = PrepareKey(in.pk);
  ASSERT_TRUE(legacy.ok());
  ScriptedRandom ls{{0x33, 0x91}};
  ASSERT_TRUE(GenerateProof(*legacy, Reduced(in.w, 4), Quiet(ls.Source())).ok());
  EXPECT_EQ(ls.sizes, (std::vector<size_t>{30, 30}));
}

// A zkey's B2 points are not tested at load: one with a component outside the
// subgroup, on a wire the witness uses, is refused at its first proof.
TEST(CompactKey, KeyWithB2OutsideTheSubgroupIsRefused) {
  std::mt19937_64 rng(curve::testutil::Seed("b2"));
  const setup::ZkeyCircuit c = MakeZkey(12, 1, 9);
  std::vector<types::G2> b2(c.pk.B2.begin(), c.pk.B2.end());
  const curve::G2Affine t = curve::testutil::RandomTwistPoint(rng);
  ASSERT_FALSE(t.IsInSubgroup());
  // Adding a point outside the subgroup to one inside gives a sum outside, since the subgroup is
  // closed under addition. The sum is still on the curve, so a plain curve check would accept it.
  b2[0] = curve::G2Jacobian::FromAffine(b2[0]).AddMixed(curve::G2Jacobian::FromAffine(b2[0]), t).ToAffine();
  types::ProvingKey bad = c.pk;
  bad.B2 = b2;
  Result<types::Proof> p = GenerateProof(bad, c.witness, Quiet());
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message.find("B2 points"), std::string::npos) << p.error().message;
  // The unchanged key still proves with the same witness, so the refusal above is due to the
  // altered point.
  EXPECT_TRUE(GenerateProof(c.pk, c.witness, Quiet()).ok());
}

// Each way a compact key and a witness can fail to fit: a clear error, no proof.
TEST(CompactKey, RejectsKeyAndWitnessThatDoNotFit) {
  const setup::ZkeyCircuit good = MakeZkey(10, 2, 4);
  // The domain is 16 here, so dropping one point of H leaves the 15 that the expected message
  // names.
  const std::vector<types::G1> shortH(good.pk.H.begin(), good.pk.H.end() - 1);
  const struct {
    const char* want;
    std::function<void(types::ProvingKey&, std::vector<ff::Limbs>&)> breakIt;
  } cases[] = {
      {"the witness holds 12", [](types::ProvingKey&, std::vector<ff::Limbs>& w) { w.resize(12); }},
      {"witness value 4 is not below r",
       [](types::ProvingKey&, std::vector<ff::Limbs>& w) { w[4] = ff::ScalarFieldTag::kModulus; }},
      {"H holds 15", [&](types::ProvingKey& k, std::vector<ff::Limbs>&) { k.H = shortH; }},
      {"C holds 0", [](types::ProvingKey& k, std::vector<ff::Limbs>&) { k.C = {}; }},
      {"domainSize 12", [](types::ProvingKey& k, std::vector<ff::Limbs>&) { k.domainSize = 12; }},
      {"need 0 <= nPublic < nVars", [](types::ProvingKey& k, std::vector<ff::Limbs>&) { k.nPublic = k.nVars; }},
      {"a row term names a wire past nVars",
       [](types::ProvingKey& k, std::vector<ff::Limbs>&) { k.rowsB.terms[0].wire = static_cast<uint32_t>(k.nVars); }},
      {"the rows of A do not cover", [](types::ProvingKey& k, std::vector<ff::Limbs>&) { k.rowsA.start.pop_back(); }},
      {"rows run backwards", [](types::ProvingKey& k, std::vector<ff::Limbs>&) {
         // Entries of start are offsets into terms, and row i runs from start[i] to start[i + 1].
         // This makes row 1 run from the end of terms back to 0, which a reader without the check
         // would take as a huge length.
         k.rowsA.start[1] = k.rowsA.terms.size();
         k.rowsA.start[2] = 0;
       }},
  };
  for (const auto& c : cases) {
    // Each case damages its own copies, so one fault cannot hide or cause another and the message
    // belongs to the case at hand.
    types::ProvingKey key = good.pk;
    std::vector<ff::Limbs> w = good.witness;
    c.breakIt(key, w);
    Result<types::Proof> p = GenerateProof(key, w, Quiet());
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_NE(p.error().message.find(c.want), std::string::npos) << p.error().message;
  }
}

// Builds the verifying key from the points the proving key itself carries, so a key loaded from a
// zkey can be verified without a separate file. The IC points are copied into a vector of their
// own.
types::Vk VkOfKey(const types::ProvingKey& pk) {
  return {pk.alpha1, pk.beta2, pk.gamma2, pk.delta2, std::vector<types::G1>(pk.IC.begin(), pk.IC.end())};
}

std::vector<mpz_class> PublicsOf(std::span<const ff::Limbs> w, int64_t nPublic) {
  std::vector<mpz_class> out;
  // Starts at 1 because wire 0 is not a public signal, and turns the limbs into the big integers
  // that the verifier takes.
  for (int64_t i = 1; i <= nPublic; ++i) out.push_back(ff::Element::FromRegular(w[i]).ToBigInt());
  return out;
}

// The ecosystem's own key and witness (a circom 2 circuit, a zkey after one
// contribution): fast and formula versions agree for the same r and s, and the
// proof verifies against the key's header points; so does a generated key
// after a trip through the binary form.
TEST(CompactKey, ZkeyFilesProveLikeTheReference) {
  std::string zkeyPath, wtnsPath;
  G16_NEED_SHARED(zkeyPath, "fixtures/circom/small/circuit_final.zkey");
  G16_NEED_SHARED(wtnsPath, "fixtures/circom/small/witness.wtns");
  Result<types::ProvingKey> fixture = binfmt::LoadZkey(zkeyPath);
  Result<std::vector<ff::Limbs>> fixtureW = binfmt::LoadWtns(wtnsPath);
  ASSERT_TRUE(fixture.ok()) << fixture.error().message;
  ASSERT_TRUE(fixtureW.ok()) << fixtureW.error().message;
  const setup::ZkeyCircuit generated = MakeZkey(300, 2, 77);
  Result<std::vector<uint8_t>> bytes = binfmt::EncodeZkey(generated.pk);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  // The encoded bytes live in a shared_ptr that is passed to ReadZkey beside the bytes themselves,
  // so whoever refers to the buffer can also share in owning it.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(*bytes));
  Result<types::ProvingKey> reread = binfmt::ReadZkey(*owner, owner);
  ASSERT_TRUE(reread.ok()) << reread.error().message;
  std::mt19937_64 rng(Seed());
  // The reread key is paired with the witness of the circuit it was encoded from. Comparing the
  // two provers alone would miss a change made by the round trip, since both read the same key;
  // the verification at the end is what ties the key to the circuit.
  const struct {
    const char* name;
    const types::ProvingKey* pk;
    const std::vector<ff::Limbs>* w;
  } cases[] = {{"fixture", &*fixture, &*fixtureW}, {"generated, reread", &*reread, &generated.witness}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom fast{RandomBytes(rng, 128)}, slow{fast.bytes};
    Result<types::Proof> f = GenerateProof(*c.pk, *c.w, Quiet(fast.Source()));
    Result<types::Proof> r = reference::GenerateProof(*c.pk, *c.w, slow.Source());
    ASSERT_TRUE(f.ok()) << f.error().message;
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(Encoded(*f), Encoded(*r));
    EXPECT_TRUE(verifier::Verify(VkOfKey(*c.pk), *f, PublicsOf(*c.w, c.pk->nPublic)));
  }
}

// The witness check of a legacy key against the constraints summed with GMP
// straight from the record's tables (C's entries outside the domain count for
// nothing): a generated circuit's witness satisfies every constraint, one
// with a wire changed fails first where the sums say, and a random witness of
// a random key fails where they say too.
std::vector<mpz_class> RowSumsByGmp(const Pk& pk, const std::vector<types::Table>& pols, const Witness& w) {
  const int64_t m = pk.DomainSize;
  std::vector<mpz_class> out(static_cast<size_t>(m));
  for (int64_t i = 0; i < pk.NVars && i < static_cast<int64_t>(pols.size()); ++i)
    for (const types::PolEntry& e : pols[static_cast<size_t>(i)])
      if (e.index >= 0 && e.index < m) out[static_cast<size_t>(e.index)] += e.value * w[static_cast<size_t>(i)];
  return out;
}

// a_j b_j - c_j mod r, from 0.
mpz_class RowDefect(const std::vector<mpz_class>& a, const std::vector<mpz_class>& b,
                    const std::vector<mpz_class>& c, size_t j) {
  mpz_class d = a[j] * b[j] - c[j];
  mpz_mod(d.get_mpz_t(), d.get_mpz_t(), types::R.get_mpz_t());
  return d;
}

std::optional<uint64_t> FirstUnsatisfiedByGmp(const Pk& pk, const Witness& w) {
  const std::vector<mpz_class> a = RowSumsByGmp(pk, pk.PolsA, w), b = RowSumsByGmp(pk, pk.PolsB, w),
                               c = RowSumsByGmp(pk, pk.PolsC, w);
  for (size_t j = 0; j < a.size(); ++j) {
    if (RowDefect(a, b, c, j) != 0) return static_cast<uint64_t>(j);
  }
  return std::nullopt;
}

// Four times one witness value (not the constant's) changed: the first row it
// breaks, by GMP, is the one found alone and from the proof's own row sums
// (as `g16 prove` asks for it). How many of the four broke a row.
int ExpectChangesFoundFirst(const Pk& pk, const types::ProvingKey& key, const Witness& good, std::mt19937_64& rng) {
  const int64_t n = pk.NVars;
  int broken = 0;
  for (int k = 0; k < 4; ++k) {
    Witness w = good;
    const size_t wire = 1 + rng() % static_cast<size_t>(n - 1);
    w[wire] += 1 + rng() % 1000;
    const std::optional<uint64_t> want = FirstUnsatisfiedByGmp(pk, w);
    Result<std::optional<uint64_t>> got = FirstUnsatisfied(key, Reduced(w, n), 3);
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, want) << "wire " << wire;
    }
    std::optional<uint64_t> fused = 12345;
    ProveOptions po = Quiet();
    po.firstUnsatisfied = &fused;
    EXPECT_TRUE(GenerateProof(key, Reduced(w, n), po).ok());
    EXPECT_EQ(fused, want) << "wire " << wire;
    broken += want.has_value();
  }
  return broken;
}

TEST(FirstUnsatisfied, NamesTheConstraintGmpFindsFirst) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  for (const auto& [constraints, publics] : {std::pair<int64_t, int64_t>{1, 0}, {9, 2}, {300, 3}, {5000, 4}}) {
    SCOPED_TRACE(testing::Message() << constraints << " constraints");
    setup::Options o;
    o.constraints = constraints;
    o.publics = publics;
    o.seed = 11 + static_cast<uint64_t>(constraints);
    Result<setup::Circuit> c = setup::GenerateCircuit(o);
    ASSERT_TRUE(c.ok()) << c.error().message;
    Result<types::ProvingKey> key = PrepareKey(c->pk);
    ASSERT_TRUE(key.ok()) << key.error().message;
    const int64_t n = c->pk.NVars;
    Result<std::optional<uint64_t>> ok = FirstUnsatisfied(*key, Reduced(c->witness, n), 3);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(*ok, std::nullopt);
    const int broken = ExpectChangesFoundFirst(c->pk, *key, c->witness, rng);
    // A wire no constraint reads can change freely; most are read.
    if (constraints > 1) {
      EXPECT_GT(broken, 0);
    }
  }
  for (const auto& [nVars, m] : {std::pair<int64_t, int64_t>{9, 8}, {40, 64}, {300, 8192}}) {
    SCOPED_TRACE(testing::Message() << "random key of " << nVars << " wires, " << m << " rows");
    Instance in = RandomInstance(rng, nVars, 1, m);
    Result<types::ProvingKey> key = PrepareKey(in.pk);
    ASSERT_TRUE(key.ok());
    Result<std::optional<uint64_t>> got = FirstUnsatisfied(*key, Reduced(in.w, nVars), 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, FirstUnsatisfiedByGmp(in.pk, in.w));
    // The same key made to hold at every row: wire 0 (the constant one) takes
    // each row's defect as its C coefficient, so C's rows mix coefficients of
    // one, minus one and any other value over witness values of every size,
    // zero among them; then witness values changed (from 2^13 rows on, the
    // rows run on several threads).
    in.w[0] = 1;
    in.pk.PolsC[0].clear();
    const std::vector<mpz_class> a = RowSumsByGmp(in.pk, in.pk.PolsA, in.w), b = RowSumsByGmp(in.pk, in.pk.PolsB, in.w),
                                 c = RowSumsByGmp(in.pk, in.pk.PolsC, in.w);
    for (size_t j = 0; j < static_cast<size_t>(m); ++j) in.pk.PolsC[0].push_back({static_cast<int64_t>(j), RowDefect(a, b, c, j)});
    key = PrepareKey(in.pk);
    ASSERT_TRUE(key.ok());
    got = FirstUnsatisfied(*key, Reduced(in.w, nVars), 3);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::nullopt);
    ExpectChangesFoundFirst(in.pk, *key, in.w, rng);
  }
}

// A key without C's rows (a zkey, a view) cannot be checked this way: an
// error, never "satisfied"; a zkey's proof leaves the fused result empty.
TEST(FirstUnsatisfied, RefusesAKeyWithoutCRows) {
  std::mt19937_64 rng(3);
  const Instance in = RandomInstance(rng, 9, 1, 8);
  Result<types::ProvingKey> viewed = ViewKey(in.pk);
  ASSERT_TRUE(viewed.ok());
  EXPECT_FALSE(FirstUnsatisfied(*viewed, Reduced(in.w, 9)).ok());
  const setup::ZkeyCircuit z = MakeZkey(6, 1, 5);
  EXPECT_FALSE(FirstUnsatisfied(z.pk, z.witness).ok());
  std::optional<uint64_t> fused = 7;
  ProveOptions po = Quiet();
  po.firstUnsatisfied = &fused;
  ASSERT_TRUE(GenerateProof(z.pk, z.witness, po).ok());
  EXPECT_EQ(fused, std::nullopt);
  po.firstUnsatisfied = &fused;
  EXPECT_FALSE(GenerateProof(*viewed, Reduced(in.w, 9), po).ok());
}

// A zkey's rows are read in place in either form: entries in row order (one
// list of bounds) and in any other order (a record number per term, here the
// entries reversed). Both prove as the reference does and as each other.
TEST(CompactKey, ZkeyEntriesInAnyOrderProveAlike) {
  const setup::ZkeyCircuit generated = MakeZkey(300, 2, 78);
  Result<std::vector<uint8_t>> bytes = binfmt::EncodeZkey(generated.pk);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  auto inOrder = std::make_shared<std::vector<uint8_t>>(*bytes);
  auto reversed = std::make_shared<std::vector<uint8_t>>(*bytes);
  Result<binfmt::Container> c = binfmt::ReadContainer(*reversed, "zkey", binfmt::kZkeyVersion);
  ASSERT_TRUE(c.ok()) << c.error().message;
  for (const binfmt::Section& sec : c->sections) {
    if (sec.id != binfmt::kSecCoefs) continue;  // a count, then 44-byte entries
    uint8_t* e = reversed->data() + sec.offset + 4;
    const size_t n = (sec.size - 4) / 44;
    for (size_t i = 0; i < n / 2; ++i) std::swap_ranges(e + 44 * i, e + 44 * (i + 1), e + 44 * (n - 1 - i));
  }
  Result<types::ProvingKey> a = binfmt::ReadZkey(*inOrder, inOrder), b = binfmt::ReadZkey(*reversed, reversed);
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_TRUE(a->packedA.order.empty() && a->packedA.bounds == a->packedB.bounds) << "one list for both";
  EXPECT_FALSE(b->packedA.order.empty() || b->packedB.order.empty()) << "a record number per term";
  EXPECT_FALSE(binfmt::CheckZkeyFull(*b).has_value());
  std::mt19937_64 rng(Seed());
  const std::vector<uint8_t> draws = RandomBytes(rng, 128);
  std::vector<std::string> proofs;
  const types::ProvingKey* const keys[] = {&generated.pk, &*a, &*b};
  for (const types::ProvingKey* pk : keys) {
    for (int threads : {1, 4}) {
      ScriptedRandom fast{draws}, slow{draws};
      ProveOptions o = Quiet(fast.Source());
      o.threads = threads;
      Result<types::Proof> f = GenerateProof(*pk, generated.witness, o);
      Result<types::Proof> r = reference::GenerateProof(*pk, generated.witness, slow.Source());
      ASSERT_TRUE(f.ok()) << f.error().message;
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(Encoded(*f), Encoded(*r));
      proofs.push_back(Encoded(*f));
    }
  }
  for (const std::string& p : proofs) EXPECT_EQ(p, proofs.front());
}

}  // namespace
}  // namespace g16::prover
