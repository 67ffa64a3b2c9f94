// The pairing against its defining properties (bilinearity, order r,
// non-degeneracy), the multi-pair loop against single loops, the final
// exponentiation against a plain power, and the public precompile vectors.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "curve/fp12.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/pairing.hpp"
#include "curve/tests/tower_testing.hpp"
#include "testutil/shared.hpp"

namespace g16::curve {
namespace {

using test_support::Random;
using test_support::TestSeed;

// The group order r and the base field modulus p are kept as GMP integers, so scalars and the
// exponent oracle are computed outside the field classes under test.
const mpz_class kR("21888242871839275222246405745257275088548364400416034343698204186575808495617");
const mpz_class kP("21888242871839275222246405745257275088696311157297823662689037894645226208583");

// Order -1 writes the least significant word first. GMP writes nothing for zero, so the zero
// initialisation supplies that result. The value must fit in the limbs, which is why callers pass
// r itself or something reduced mod r.
ff::Limbs ToLimbs(const mpz_class& v) {
  ff::Limbs w{};
  mpz_export(w.data(), nullptr, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  return w;
}

// (1, 2) satisfies the curve equation in OnCurve: 2^2 = 4 = 1^3 + 3.
G1Affine G1Gen() { return {Fp::FromUint64(1), Fp::FromUint64(2)}; }
G2Affine G2Gen() {
  return {{Fp::FromDecimal("10857046999023057135944570762232829481370756359578518086990519993285655852781"),
           Fp::FromDecimal("11559732032986387107991004021392285783925812861821192530917403151452391805634")},
          {Fp::FromDecimal("8495653923123431417604973247489272438418190587263600148770280649306958101930"),
           Fp::FromDecimal("4082367875863433681332203403145435568316851327593401208105741076214120093531")}};
}

// Textbook affine arithmetic, independent of the projective formulas inside
// the Miller loop.
Fp InverseOf(const Fp& x) { return Fp().Inverse(x); }
// Fp takes the operand as an argument while Fp2 inverts the object itself. This overload pair
// hides the difference, so AffineAdd works in both groups.
Fp2 InverseOf(const Fp2& x) { return x.Inverse(); }

// Chord-and-tangent addition with P{} as the identity. Both identity checks must come first,
// because the identity has no affine coordinates to put into the slope formulas.
template <class P>
P AffineAdd(const P& a, const P& b) {
  if (a.IsIdentity()) return b;
  if (b.IsIdentity()) return a;
  using F = decltype(a.x);
  F lambda;
  if (a.x == b.x) {
    // With equal x, the points are either the same or opposite. Opposite points sum to the
    // identity, as does doubling a point with y = 0; leaving here keeps a zero out of the
    // inversion below.
    if (!(a.y == b.y) || a.y.IsZero()) return P{};
    const F x2 = a.x * a.x;
    // The tangent slope is 3x^2 / 2y, with no further term because the curves have the form y^2 =
    // x^3 + b. Doubling (1, 2) gives slope 3/4 and x3 = 9/16 - 2 = -23/16 in the field.
    lambda = (x2 + x2 + x2) * InverseOf(a.y + a.y);
  } else {
    lambda = (b.y - a.y) * InverseOf(b.x - a.x);
  }
  const F x3 = lambda * lambda - a.x - b.x;
  return P{x3, lambda * (a.x - x3) - a.y};
}

// Double-and-add from the top bit: for k = 5 (binary 101) acc becomes P, 2P, then 4P + P. For k =
// 0 GMP reports one bit, which is clear, so the identity is returned. k is not reduced mod r, and
// the order check with kR depends on that.
template <class P>
P AffineMul(const P& p, const mpz_class& k) {
  P acc{};
  for (long bit = static_cast<long>(mpz_sizeinbase(k.get_mpz_t(), 2)) - 1; bit >= 0; --bit) {
    acc = AffineAdd(acc, acc);
    if (mpz_tstbit(k.get_mpz_t(), static_cast<mp_bitcnt_t>(bit))) acc = AffineAdd(acc, p);
  }
  return acc;
}

template <class P>
P Negate(const P& p) {
  return P{p.x, -p.y};
}

// The identity is not a solution of the affine equation, so callers that may hold one test
// IsIdentity first.
bool OnCurve(const G1Affine& p) { return p.y * p.y == p.x * p.x * p.x + Fp::FromUint64(3); }
bool OnCurve(const G2Affine& p) { return p.y.Square() == p.x.Square() * p.x + G2Curve::kB; }

// Four 64-bit draws form a 256-bit number that is reduced to 0..r-1. The decimal string carries
// each draw into GMP whatever the width of unsigned long.
mpz_class RandomScalar(std::mt19937_64& rng) {
  mpz_class k = 0;
  for (int i = 0; i < 4; ++i) k = (k << 64) + mpz_class(std::to_string(rng()));
  return k % kR;
}

// x^e for a big exponent, as the oracle for the final exponentiation.
Fp12 PowBig(const Fp12& x, const mpz_class& e) {
  // The exponent has thousands of bits, too many for the four-word limbs passed to Exp, so
  // square-and-multiply reads its bits straight from the GMP integer.
  Fp12 acc = Fp12::One();
  for (long bit = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2)) - 1; bit >= 0; --bit) {
    acc = acc.Square();
    if (mpz_tstbit(e.get_mpz_t(), static_cast<mp_bitcnt_t>(bit))) acc = acc * x;
  }
  return acc;
}

TEST(Pairing, GeneratorsLieOnTheirCurvesAndG2HasOrderR) {
  EXPECT_TRUE(OnCurve(G1Gen()));
  EXPECT_TRUE(OnCurve(G2Gen()));
  EXPECT_TRUE(G1Gen() == G1Affine::Generator() && G2Gen() == G2Affine::Generator());
  // Since r is prime and the generator is not the identity, reaching the identity at r proves the
  // order is exactly r. The next check, (r - 1)Q = -Q, would fail if the multiplier collapsed to
  // the identity too early.
  EXPECT_TRUE(AffineMul(G2Gen(), kR).IsIdentity());
  const G2Affine minus = AffineMul(G2Gen(), kR - 1);
  EXPECT_TRUE(minus.x == G2Gen().x && minus.y == -G2Gen().y);
}

TEST(Pairing, NonDegenerateWithValueOfOrderR) {
  const Fp12 e = Pairing(G1Gen(), G2Gen());
  EXPECT_FALSE(e.IsOne());
  // A value other than 1 whose r-th power is 1 has order exactly r, because r is prime.
  EXPECT_TRUE(e.Exp(ToLimbs(kR)).IsOne());
  // Identities on either side give 1.
  EXPECT_TRUE(Pairing(G1Affine{}, G2Gen()).IsOne());
  EXPECT_TRUE(Pairing(G1Gen(), G2Affine{}).IsOne());
}

TEST(Pairing, Bilinear) {
  std::mt19937_64 rng(TestSeed());
  const Fp12 base = Pairing(G1Gen(), G2Gen());
  for (int iter = 0; iter < 2; ++iter) {
    const mpz_class a = RandomScalar(rng), b = RandomScalar(rng);
    const G1Affine aP = AffineMul(G1Gen(), a);
    const G2Affine bQ = AffineMul(G2Gen(), b);
    const Fp12 eab = Pairing(aP, bQ);
    // Reducing ab mod r leaves the power unchanged because base has order r, and it makes the
    // exponent fit the limbs.
    EXPECT_EQ(eab, base.Exp(ToLimbs(mpz_class(a * b % kR))));
    EXPECT_EQ(Pairing(aP, G2Gen()), Pairing(G1Gen(), AffineMul(G2Gen(), a)));
    // Additive in the first argument on a non-generator point.
    const G1Affine sum = AffineAdd(aP, G1Gen());
    EXPECT_EQ(Pairing(sum, bQ), eab * Pairing(G1Gen(), bQ));
  }
}

TEST(Pairing, MultiPairLoopIsTheProductOfSingleLoops) {
  std::mt19937_64 rng(TestSeed());
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  Fp12 product = Fp12::One();
  for (int i = 0; i < 3; ++i) {
    ps.push_back(AffineMul(G1Gen(), RandomScalar(rng)));
    qs.push_back(AffineMul(G2Gen(), RandomScalar(rng)));
    // The one-element spans point into the vectors, so they must be used before the next
    // push_back, which may reallocate. Values are compared without FinalExponentiation, so even a
    // factor that it would map to 1 makes the test fail.
    product *= MillerLoop(std::span(&ps.back(), 1), std::span(&qs.back(), 1));
    // Pairs with an identity are skipped wherever they sit.
    ps.push_back(G1Affine{});
    qs.push_back(G2Gen());
    ps.push_back(G1Gen());
    qs.push_back(G2Affine{});
  }
  EXPECT_EQ(MillerLoop(ps, qs), product);
  // Surplus entries of the longer list are not read.
  ps.push_back(G1Gen());
  EXPECT_EQ(MillerLoop(ps, qs), product);
}

// The threaded loop against the one-run loop, across run boundaries (runs of
// at least 32 pairs) and with identities among the pairs.
TEST(Pairing, ThreadedMultiPairLoopEqualsTheSingleRun) {
  std::mt19937_64 rng(TestSeed());
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  // Indices 3, 20, 37 and so on get a G1 identity. Every fifth pair gets its own G2 point, and the
  // others share the generator.
  for (int i = 0; i < 150; ++i) {
    ps.push_back(i % 17 == 3 ? G1Affine{} : AffineMul(G1Gen(), RandomScalar(rng)));
    qs.push_back(G2Gen());
    if (i % 5 == 0) qs.back() = AffineMul(G2Gen(), RandomScalar(rng));
  }
  // 33 and 65 lie one past one and two runs of 32, and 0 covers empty spans.
  for (size_t n : {0, 1, 33, 65, 150}) {
    const Fp12 want = MillerLoop(std::span(ps).first(n), std::span(qs).first(n));
    for (int threads : {1, 3, 0})
      EXPECT_EQ(MillerLoop(std::span(ps).first(n), std::span(qs).first(n), threads), want) << n << " pairs, " << threads;
  }
}

TEST(Pairing, FinalExponentiationIsTheFixedPowerOfTheReducedPairing) {
  std::mt19937_64 rng(TestSeed());
  const mpz_class u(std::to_string(kBnU[0]));
  const mpz_class m = 2 * u * (6 * u * u + 3 * u + 1);
  mpz_class p12;
  mpz_pow_ui(p12.get_mpz_t(), kP.get_mpz_t(), 12);
  // The division is exact, since r divides p^12 - 1. The factor m is why the result is a fixed
  // power of the reduced pairing; for u = 1 it would be 2 * (6 + 3 + 1) = 20.
  const mpz_class e = m * ((p12 - 1) / kR);
  // A random element, not a Miller loop output, shows that the exponent identity holds in the
  // whole field.
  const Fp12 f = Random<Fp12>(rng);
  EXPECT_EQ(FinalExponentiation(f), PowBig(f, e));
}

TEST(Pairing, CheckOverListsOfPairs) {
  std::mt19937_64 rng(TestSeed());
  const mpz_class a = RandomScalar(rng), b = RandomScalar(rng);
  const G1Affine P = G1Gen(), O1{};
  const G2Affine Q = G2Gen(), O2{};
  // The exponents of e(P,Q) are ab and -ab, so they cancel. Using ab + 1 below leaves e(P,Q)^-1,
  // which is not 1.
  const G1Affine aP = AffineMul(P, a), minusAbP = Negate(AffineMul(P, mpz_class(a * b % kR)));
  const G1Affine minusAb1P = Negate(AffineMul(P, mpz_class((a * b + 1) % kR)));
  const G2Affine bQ = AffineMul(Q, b);
  struct Case {
    const char* name;
    std::vector<G1Affine> ps;
    std::vector<G2Affine> qs;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, true},
      {"identity in G1", {O1}, {Q}, true},
      {"identity in G2", {P}, {O2}, true},
      {"both identities", {O1}, {O2}, true},
      {"one generator pair", {P}, {Q}, false},
      {"e(P,Q) e(-P,Q)", {P, Negate(P)}, {Q, Q}, true},
      {"e(P,Q) e(P,-Q)", {P, P}, {Q, Negate(Q)}, true},
      {"e(P,Q)^2", {P, P}, {Q, Q}, false},
      {"e(aP,bQ) e(-abP,Q)", {aP, minusAbP}, {bQ, Q}, true},
      {"with identity pairs", {O1, aP, P, minusAbP}, {Q, bQ, O2, Q}, true},
      {"off by one", {aP, minusAb1P}, {bQ, Q}, false},
      {"lengths differ", {P, Negate(P)}, {Q}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PairingCheck(c.ps, c.qs), c.holds) << c.name;
}

// ---- Precompile vectors: k x 192 bytes (G1 x||y, G2 x.c1||x.c0||y.c1||y.c0). ----

std::optional<std::vector<uint8_t>> HexBytes(std::string s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const std::string pair = s.substr(i, 2);
    char* end = nullptr;
    const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
    // strtoul stops at the first character that is not a hex digit: for "1g" end is one past the
    // start, and the input is rejected.
    if (end != pair.c_str() + 2) return std::nullopt;
    out.push_back(static_cast<uint8_t>(byte));
  }
  return out;
}

Fp CoordinateAt(const std::vector<uint8_t>& in, size_t offset) {
  mpz_class v;
  // Reads 32 bytes, most significant first; the caller guarantees that offset + 32 stays inside
  // the input.
  mpz_import(v.get_mpz_t(), 32, 1, 1, 1, 0, in.data() + offset);
  EXPECT_LT(v, kP);
  return Fp().SetBigInt(v);
}

bool AllZero(const std::vector<uint8_t>& in, size_t offset, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (in[offset + i] != 0) return false;
  }
  return true;
}

// Runs one vector; the result is the expected 0/1 word compared with the check.
void RunVector(const std::string& name, const std::string& inputHex, const std::string& expectedHex) {
  SCOPED_TRACE(name);
  const auto input = HexBytes(inputHex);
  const auto expected = HexBytes(expectedHex);
  // Must precede the dereferences below. A failed ASSERT returns from RunVector alone, so the
  // caller goes on to the next vector.
  ASSERT_TRUE(input && expected);
  // Empty input passes and yields empty lists, whose product is 1.
  ASSERT_EQ(input->size() % 192, 0u);
  ASSERT_EQ(expected->size(), 32u);
  ASSERT_TRUE(AllZero(*expected, 0, 31) && expected->back() <= 1);
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  for (size_t off = 0; off < input->size(); off += 192) {
    G1Affine p{};
    // 64 zero bytes encode the G1 identity, and 128 zero bytes the G2 identity.
    if (!AllZero(*input, off, 64)) p = {CoordinateAt(*input, off), CoordinateAt(*input, off + 32)};
    G2Affine q{};
    if (!AllZero(*input, off + 64, 128)) {
      // The encoding puts c1 before c0 while Fp2 takes c0 first, hence offset 96 before 64 and 160
      // before 128.
      q = {{CoordinateAt(*input, off + 96), CoordinateAt(*input, off + 64)},
           {CoordinateAt(*input, off + 160), CoordinateAt(*input, off + 128)}};
    }
    EXPECT_TRUE(p.IsIdentity() || OnCurve(p));
    EXPECT_TRUE(q.IsIdentity() || OnCurve(q));
    ps.push_back(p);
    qs.push_back(q);
  }
  EXPECT_EQ(PairingCheck(ps, qs), expected->back() == 1);
}

// An unreadable file gives an empty string, which the callers catch as a parse error or a missing
// header.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PairingVectors, JsonSuite) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/pairing.json");
  const std::string text = ReadFile(path);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  ASSERT_FALSE(doc.HasParseError());
  const auto& data = doc["data"];
  ASSERT_TRUE(data.IsArray());
  // An empty array would otherwise let the test pass without running a vector.
  ASSERT_GT(data.Size(), 0u);
  for (const auto& c : data.GetArray()) RunVector(c["Name"].GetString(), c["Input"].GetString(), c["Expected"].GetString());
}

TEST(PairingVectors, CsvSuiteValidRows) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/pairing.csv");
  std::istringstream in(ReadFile(path));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // header
  int valid = 0;
  for (int row = 2; std::getline(in, line); ++row) {
    // The file is read in binary, so a CRLF ending leaves '\r' on the line. Left there, it would
    // count as notes and a valid row would be skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // input,result,gas,notes where notes (possibly with commas) marks an invalid input.
    const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
    ASSERT_NE(c3, std::string::npos) << "row " << row;
    if (c3 + 1 < line.size()) continue;
    RunVector("csv row " + std::to_string(row), line.substr(0, c1), line.substr(c1 + 1, c2 - c1 - 1));
    ++valid;
  }
  // Fails if every row was skipped as invalid, when no vector would have been checked.
  EXPECT_GT(valid, 0);
}

}  // namespace
}  // namespace g16::curve
