/*
 * Checks the JSON and text readers for proving keys, verification keys, proofs, witnesses and
 * public signals, together with the writers and the batched G2 subgroup test. Small multiples of
 * the generators are encoded to bytes and rendered as decimal or hex text, so expected points are
 * computed apart from the reader under test. PkJson assembles a whole key from such texts, and
 * each case changes a member or two and states the message it expects. The record that ParsePk
 * returns then serves as the reference for the compact reader, which must give the same points,
 * rows and errors from memory and from a file. Random tests print their seed, and the last suite
 * runs real keys from shared fixtures through to verification.
 */
#include "parsers/parsers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <type_traits>

#include "curve/encoding.hpp"
#include "parsers/mapped.hpp"
#include "parsers/subgroup.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"
#include "testutil/shared.hpp"
#include "verifier/verifier.hpp"

namespace g16::parsers {
namespace {

using types::G1;
using types::G2;

// The coordinate modulus as decimal text. It is the smallest value that fits in 32 bytes as a
// number yet is refused as a coordinate: the tables below expect "coordinate equals modulus" for
// it and "coordinate exceeds modulus" for kP + 1.
const std::string kP = "21888242871839275222246405745257275088696311157297823662689037894645226208583";
// The first value that no longer fits in 32 bytes. kTwo256 - 1 is therefore the largest text
// stringToBytes may accept, and kTwo256 itself the smallest it must refuse.
const mpz_class kTwo256 = mpz_class(1) << 256;

// ---- Helpers: texts of points, JSON fragments ----------------------------------

std::string Dec32(const uint8_t* b) {
  mpz_class v;
  // Reads 32 words of one byte each, most significant first, so b is taken as a big-endian number
  // and must hold 32 bytes. Leading zero bytes vanish in the decimal text: 31 zero bytes and a 5
  // give "5".
  mpz_import(v.get_mpz_t(), 32, 1, 1, 1, 0, b);
  return v.get_str(10);
}
// Writes two lower-case digits per byte and keeps leading zeros, so 32 bytes give exactly 64
// digits. The hex forms of points depend on that width, because their texts are joined and cut by
// byte position.
std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; the bound i + 1 < size leaves out a lone last digit, so "abc"
  // gives the single byte 0xab. A pair such as "zz" makes std::stoi throw, which ends the test
  // that called it.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// k times the generator in affine form. Different small k give different points, so a reader that
// swaps two fields or two list entries is caught by a plain comparison.
G1 G1Mul(unsigned k) { return curve::ScalarMul(G1::Generator(), mpz_class(k)).ToAffine(); }
G2 G2Mul(unsigned k) { return curve::ScalarMul(G2::Generator(), mpz_class(k)).ToAffine(); }

// The encoding holds x in bytes 0 to 31 and y in bytes 32 to 63, both big-endian. The third text
// "1" completes the projective form, whose absence the readers refuse even though x and y are
// complete.
G1Text DecText(const G1& p) {
  uint8_t b[64];
  curve::EncodeG1(p, b);
  return {Dec32(b), Dec32(b + 32), "1"};
}
// The encoding stores the imaginary half of each coordinate first, while the decimal text wants
// the real half first. That is why bytes 32 to 63 are printed before bytes 0 to 31, and 96 to 127
// before 64 to 95.
G2Text DecText(const G2& p) {
  uint8_t b[128];
  curve::EncodeG2(p, b);
  return {{Dec32(b + 32), Dec32(b)}, {Dec32(b + 96), Dec32(b + 64)}, {"1", "0"}};
}
// Hex form straight from the 128 encoding bytes: pairs imaginary-first.
G2Text HexText(const uint8_t* b) {
  // The second text goes without "0x" on purpose: the prefix of the first text makes the whole
  // point hexadecimal, and later texts may carry it or not. The halves stay in encoding order
  // here, unlike in DecText. The last pair has to be there, but its "0" does not turn the point
  // into the identity.
  return {{"0x" + Hex(b, 32), Hex(b + 32, 32)}, {"0x" + Hex(b + 64, 32), "0x" + Hex(b + 96, 32)}, {"0", "0"}};
}

// "[a,b,...]" of already rendered items.
std::string Join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out + "]";
}
std::string Json(const std::string& s) { return "\"" + s + "\""; }
std::string Json(const std::vector<std::string>& v) {
  std::vector<std::string> items;
  for (const auto& s : v) items.push_back(Json(s));
  return Join(items);
}
std::string Json(const G2Text& v) {
  std::vector<std::string> items;
  for (const auto& p : v) items.push_back(Json(p));
  return Join(items);
}
template <class T>
std::string JsonList(const std::vector<T>& v) {
  // The element type picks the Json overload: a G1 text becomes an array of strings, a G2 text an
  // array of such arrays. An empty list gives "[]", since Join then adds nothing between the
  // brackets.
  std::vector<std::string> items;
  for (const auto& t : v) items.push_back(Json(t));
  return Join(items);
}

// An on-twist G2 point outside the order-r group (public precompile vector).
std::vector<uint8_t> NonSubgroupG2Bytes() {
  return FromHex(
      "1382cd45e5674247f9c900b5c6f6cabbc189c2fabe2df0bf5acd84c97818f5081246178655ab8f2f26956b189894b7eb93cd4215b9937e"
      "7969e44305f80f521e08331c0a261a74e7e75db1232956663cbc88110f726159c5cba1857ecd03fa641fbf8045ce3e79b5cde4112d38"
      "bcd0efbdb1295d2eefdf58151ae309d7ded7db");
}

// Gives "<ok>" for a success, so an EXPECT_EQ against a wanted message also fails, and readably,
// when the reader accepted what it should have refused.
std::string ErrorOf(const auto& r) { return r.ok() ? std::string("<ok>") : r.error().message; }

// Opens in binary mode so that the bytes reach the reader unchanged. A file that cannot be opened
// gives an empty string, which the parser then reports as a syntax error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Scalar texts -----------------------------------------------------------

TEST(StringToBigInt, Table) {
  struct Case {
    std::string in;
    const char* want;  // decimal value, or nullptr for an error
    std::string shown; // the text the error must end in
  };
  // A sign goes after the "0x", so "0x-1f" is -31 while "-0x1f" is refused, and a capital "0X" is
  // no prefix at all. The error shows the text with one "0x" taken off: "0xzz" ends in "zz" and
  // "0x0x1" in "0x1". For "" and "0x" nothing remains, so the message is the bare prefix.
  const std::vector<Case> cases = {
      {"0x1f", "31", ""},    {"0x1F", "31", ""},     {"31", "31", ""},       {"+31", "31", ""},
      {"00031", "31", ""},   {"-31", "-31", ""},     {"0x-1f", "-31", ""},   {"0x+1f", "31", ""},
      {"0x0", "0", ""},      {"-0", "0", ""},        {"1f", nullptr, "1f"},  {"0X1F", nullptr, "0X1F"},
      {"", nullptr, ""},     {"0x", nullptr, ""},    {"0xzz", nullptr, "zz"}, {"-0x1f", nullptr, "-0x1f"},
      {" 1", nullptr, " 1"}, {"1 ", nullptr, "1 "},  {"1_0", nullptr, "1_0"}, {"1.5", nullptr, "1.5"},
      {"+-1", nullptr, "+-1"}, {"0x0x1", nullptr, "0x1"}, {"-", nullptr, "-"}, {"0xg", nullptr, "g"},
  };
  for (const auto& c : cases) {
    auto r = stringToBigInt(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << ErrorOf(r);
      EXPECT_EQ(r->get_str(10), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message, std::string(kErrBigIntPrefix) + c.shown) << c.in;
    }
  }
}

// Random values of 0..320 bits (across the 2^256 fast-path limit), random sign,
// leading zeros and base, against GMP.
TEST(StringToBigInt, MatchesGmp) {
  // A new seed for each run widens what is covered over time. It is printed and repeated in the
  // failure messages because a failing case can only be replayed by putting that number in here.
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937_64 rng(seed);
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(seed);
  for (int i = 0; i < 3000; ++i) {
    mpz_class v = gr.get_z_bits(rng() % 321);
    if (rng() % 2) v = -v;
    const bool hex = rng() % 2;
    mpz_class mag = abs(v);
    // Up to two leading zeros are added in front of the magnitude, so reading must not depend on
    // the digit count alone. The sign is kept apart because its place differs: before the digits
    // in decimal, but after "0x" in hex, as in "0x-01f".
    std::string digits = std::string(rng() % 3, '0') + mag.get_str(hex ? 16 : 10);
    // Zero is not negative, so it never gets a "-" here; the table above covers "-0". Values of
    // zero and up get an explicit "+" about one time in four.
    std::string sign = v < 0 ? "-" : (rng() % 4 == 0 ? "+" : "");
    std::string text = hex ? "0x" + sign + digits : sign + digits;
    auto r = stringToBigInt(text);
    ASSERT_TRUE(r.ok()) << "seed " << seed << " text " << text;
    ASSERT_EQ(*r, v) << "seed " << seed << " text " << text;
  }
}

TEST(StringToBytes, Table) {
  // Builds the expected bytes through GMP rather than through the reader. The value must lie in
  // [0, 2^256), since mpz_export writes as many bytes as the value needs into a 32-byte buffer.
  // For 7 it writes one byte, which moves to index 31; for 0 it reports n = 0 and the result stays
  // all zeros.
  auto bytesOf = [](const mpz_class& v) {
    Bytes32 b{};
    size_t n = 0;
    mpz_export(b.data(), &n, 1, 1, 1, 0, v.get_mpz_t());
    // mpz_export writes the significant bytes at the front; move them right.
    Bytes32 out{};
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
  };
  const mpz_class max = kTwo256 - 1;
  struct Case {
    std::string in;
    bool ok;
    mpz_class value;
  };
  // 2^256 - 1 and 2^256 both have 78 digits, so length cannot tell the largest accepted value from
  // the smallest refused one. With "000" in front the accepted value grows to 81 characters and
  // must still be read. Signs and "0x", which stringToBigInt allows, are refused here.
  const std::vector<Case> cases = {
      {"7", true, 7},          {"-7", false, 0},    {"+7", false, 0},   {"0", true, 0},
      {"-0", false, 0},
      {"1", true, 1},          {"0007", true, 7},   {max.get_str(), true, max},
      {"000" + max.get_str(), true, max},
      {kTwo256.get_str(), false, 0}, {mpz_class(kTwo256 * 10).get_str(), false, 0},
      {"", false, 0},          {"0x7", false, 0},   {"7a", false, 0},   {"-", false, 0},
  };
  for (const auto& c : cases) {
    auto r = stringToBytes(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, bytesOf(c.value)) << c.in;
    } else {
      EXPECT_EQ(r.error().message, kErrBytesParse) << c.in;
    }
  }
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(seed);
  std::mt19937_64 rng(seed);
  // Bytes next to the digits in ASCII and a few far away: each must spoil the
  // text wherever it stands.
  const std::string notDigits = std::string("/:a \x7f\x80\xb0\xff", 9) + std::string(1, '\0');
  for (int i = 0; i < 2000; ++i) {
    // Between 0 and 256 random bits, so each value fits in 32 bytes and must be accepted. The text
    // has at least one character, because zero prints as "0", and that keeps the modulo by its
    // size below valid.
    mpz_class v = gr.get_z_bits(rng() % 257);
    const std::string text = v.get_str();
    auto r = stringToBytes(text);
    ASSERT_TRUE(r.ok()) << "seed " << seed;
    ASSERT_EQ(*r, bytesOf(v)) << "seed " << seed << " value " << text;
    // Changes one character at a random place in a text that was just accepted, so the refusal can
    // only come from that character. '/' and ':' are the neighbours of '0' and '9', and 0xb0 is
    // '0' with its top bit set, which catches a digit test that masks or compares loosely.
    std::string spoiled = text;
    spoiled[rng() % spoiled.size()] = notDigits[rng() % notDigits.size()];
    EXPECT_FALSE(stringToBytes(spoiled).ok()) << "seed " << seed << " text " << spoiled;
  }
}

TEST(AddZPadding, FillsOnTheLeft) {
  // The input is right-aligned as a big-endian number would be: {1, 2} lands at indices 30 and 31
  // and still means 258. No input gives 32 zeros, and a full 32 bytes come back as they were.
  EXPECT_EQ(addZPadding({}), Bytes32{});
  const std::vector<uint8_t> two = {1, 2};
  Bytes32 want{};
  want[30] = 1;
  want[31] = 2;
  EXPECT_EQ(addZPadding(two), want);
  Bytes32 full;
  for (size_t i = 0; i < 32; ++i) full[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(addZPadding(full), full);
}

// ---- Point texts -------------------------------------------------------------

TEST(StringToG1, Table) {
  const G1 g = G1::Generator(), g5 = G1Mul(5);
  uint8_t b[64];
  curve::EncodeG1(g5, b);
  const std::string hx = Hex(b, 32), hy = Hex(b + 32, 32);
  struct Case {
    G1Text in;
    std::optional<G1> want;
    std::string error;
  };
  // The first text decides the base for the whole point: "0x" there makes both coordinates hex,
  // with or without a second prefix, while {"1", "0x2"} fails as decimal. Hex texts are joined
  // before they are cut into bytes, so "0x1" and "2" become "12", a single byte. The third text
  // must exist but its content is not looked at.
  const std::vector<Case> cases = {
      {{"1", "2", "1"}, g, ""},  // the generator: "1" is one
      {{"0", "1", "0"}, G1::Identity(), ""},
      {{"0", "0", "1"}, G1::Identity(), ""},
      {{"0", "1", "any text", "more"}, G1::Identity(), ""},
      {{"-0", "1", "0"}, std::nullopt, std::string(kErrG1Parse)},  // no sign on a coordinate
      {{"-1", "-2", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {{"1", "+2", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {DecText(g5), g5, ""},
      {{"0x" + hx, hy, "z"}, g5, ""},
      {{"0x" + hx, "0x" + hy, "z"}, g5, ""},
      {{"0x" + hx, hy + "ff", "z"}, g5, ""},  // bytes after 64 are ignored
      {{"1", "2"}, std::nullopt, std::string(kErrG1NotEnoughData)},
      {{}, std::nullopt, std::string(kErrG1NotEnoughData)},
      {{"x", "2", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {{"1", "y", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {{"1", "0x2", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {{"0X1", "2", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {{kTwo256.get_str(), "2", "1"}, std::nullopt, std::string(kErrG1Parse)},
      {{"", "", ""}, std::nullopt, std::string(kErrG1Parse)},
      {{"1", "1", "1"}, std::nullopt, "malformed point"},
      {{"0", "2", "1"}, std::nullopt, "malformed point"},
      {{kP, "2", "1"}, std::nullopt, "coordinate equals modulus"},
      {{"1", mpz_class(mpz_class(kP) + 1).get_str(), "1"}, std::nullopt, "coordinate exceeds modulus"},
      {{"0x1", "2", "1"}, std::nullopt, "not enough data"},  // one byte, not zero-filled
      {{"0x" + hx, hy.substr(1), "z"}, std::nullopt, "odd number of hexadecimal digits"},
      {{"0x" + hx, "zz" + hy.substr(2), "z"}, std::nullopt, "invalid hexadecimal digit 'z'"},
  };
  for (const auto& c : cases) {
    auto r = stringToG1(c.in);
    std::string label = ::testing::PrintToString(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << label << ": " << ErrorOf(r);
      EXPECT_TRUE(*r == *c.want) << label;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << label;
    }
  }
}

TEST(StringToG2, Table) {
  const G2 g = G2::Generator(), g7 = G2Mul(7);
  uint8_t b[128];
  curve::EncodeG2(g7, b);
  const auto bad = NonSubgroupG2Bytes();
  // The form of infinity with y = 1, the real half coming first. The same texts with the 1 in the
  // second half mean y = i, which is no point and must be refused; the table holds both.
  G2Text swappedInfinity = {{"0", "0"}, {"1", "0"}, {"0", "0"}};
  G2Text g7dec = DecText(g7);
  // Copies the valid point and replaces one text, so each case built this way differs from an
  // accepted input in a single coordinate half.
  auto with = [&](size_t pair, size_t i, const std::string& s) {
    G2Text t = g7dec;
    t[pair][i] = s;
    return t;
  };
  struct Case {
    G2Text in;
    std::optional<G2> want;
    std::string error;
  };
  // In decimal, the x and y pairs need two texts each and the list needs three pairs, though the
  // third may be empty. In hex only the joined length counts: a pair with one text of 64 bytes is
  // fine, while 96 bytes in total are "not enough data". The point off the group lies on the
  // twist, so only the subgroup test can refuse it.
  const std::vector<Case> cases = {
      {DecText(g), g, ""},
      {g7dec, g7, ""},
      {HexText(b), g7, ""},
      {swappedInfinity, G2::Identity(), ""},
      {{{"0", "0"}, {"0", "0"}, {}}, G2::Identity(), ""},
      {{{"0", "0"}, {"0", "1"}, {}}, std::nullopt, "malformed point"},  // y = i, not infinity
      {{{"1", "0"}, {"1", "0"}, {}}, std::nullopt, "malformed point"},
      {{g7dec[0], g7dec[1]}, std::nullopt, std::string(kErrG2NotEnoughData)},
      {{{g7dec[0][0]}, g7dec[1], {}}, std::nullopt, std::string(kErrG2NotEnoughData)},
      {{g7dec[0], {g7dec[1][0]}, {}}, std::nullopt, std::string(kErrG2NotEnoughData)},
      {{{}, g7dec[1], {}}, std::nullopt, std::string(kErrG2NotEnoughData)},
      {with(0, 0, "abc"), std::nullopt, std::string(kErrBytesParse)},
      {with(1, 1, kTwo256.get_str()), std::nullopt, std::string(kErrBytesParse)},
      {with(1, 0, "0x5"), std::nullopt, std::string(kErrBytesParse)},
      {with(0, 1, kP), std::nullopt, "coordinate equals modulus"},
      {with(0, 0, "-5"), std::nullopt, std::string(kErrBytesParse)},
      {with(1, 1, "+" + g7dec[1][1]), std::nullopt, std::string(kErrBytesParse)},
      {HexText(bad.data()), std::nullopt, "malformed point"},  // on the twist, outside the group
      {{{"0x" + Hex(b, 64)}, {Hex(b + 64, 32), Hex(b + 96, 32)}, {}}, g7, ""},  // joined whatever the split
      {{{"0x" + Hex(b, 64)}, {Hex(b + 64, 32)}, {}}, std::nullopt, "not enough data"},
  };
  for (const auto& c : cases) {
    auto r = stringToG2(c.in);
    std::string label = ::testing::PrintToString(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << label << ": " << ErrorOf(r);
      EXPECT_TRUE(*r == *c.want) << label;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << label;
    }
  }
}

TEST(ArrayStringToPoints, OrderAndFirstError) {
  EXPECT_TRUE(arrayStringToG1({}).ok());
  EXPECT_TRUE(arrayStringToG1({})->empty());
  EXPECT_TRUE(arrayStringToG2({})->empty());
  std::vector<G1Text> g1s = {DecText(G1Mul(3)), DecText(G1Mul(4)), {"0", "1", "0"}};
  auto r = arrayStringToG1(g1s);
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0] == G1Mul(3) && (*r)[1] == G1Mul(4) && (*r)[2].IsIdentity());
  // Entry 1 fails on the curve, entry 2 on its shape: entry 1 decides.
  g1s = {DecText(G1Mul(3)), {"1", "1", "1"}, {"1"}};
  EXPECT_EQ(ErrorOf(arrayStringToG1(g1s)), "malformed point");
  // Entry 0 is good, entry 1 has a text that is no number, and entry 2 has no pairs at all. The
  // message must be that of entry 1, which shows the same rule of the lowest entry for G2.
  std::vector<G2Text> g2s = {DecText(G2Mul(2)), {{"x", "0"}, {"0", "0"}, {}}, {}};
  EXPECT_EQ(ErrorOf(arrayStringToG2(g2s)), kErrBytesParse);
}

// ---- Key files ----------------------------------------------------------------

// A small, valid proving key as ordered JSON members; tests change single fields.
class PkJson {
 public:
  // Describes a key with two wires, one public signal and a domain of 4. Within each group the
  // non-identity points are all different multiples, so a mix-up between fields shows. hExps has a
  // single point, enough for ParsePk but too short for a proof; ProvableKey replaces it.
  PkJson() {
    Set("A", JsonList(std::vector<G1Text>{DecText(G1Mul(2)), DecText(G1Mul(3))}));
    Set("B2", JsonList(std::vector<G2Text>{DecText(G2Mul(2)), DecText(G2Mul(3))}));
    Set("B1", JsonList(std::vector<G1Text>{DecText(G1Mul(4)), {"0", "1", "0"}}));
    Set("C", "[null," + Json(DecText(G1Mul(5))) + "]");
    Set("nVars", "2");
    Set("nPublic", "1");
    Set("vk_alfa_1", Json(DecText(G1Mul(6))));
    Set("vk_delta_1", Json(DecText(G1Mul(7))));
    Set("vk_beta_1", Json(DecText(G1Mul(8))));
    Set("vk_beta_2", Json(DecText(G2Mul(9))));
    Set("vk_delta_2", Json(DecText(G2Mul(10))));
    Set("hExps", JsonList(std::vector<G1Text>{DecText(G1Mul(11))}));
    Set("domainSize", "4");
    Set("polsA", R"([{"0":"1","3":"0xa"},{}])");
    Set("polsB", R"([{"1":"-2"},null])");
    Set("polsC", "[]");
  }
  // v is inserted as raw JSON, so it may be any value, including a malformed one. A known key
  // keeps its place in the text and a new one goes to the end. Keys are compared exactly:
  // "Vk_Alfa_1" is added beside "vk_alfa_1", and the reader then sees the same field twice.
  PkJson& Set(const std::string& k, const std::string& v) {
    for (auto& m : members_) {
      if (m.first == k) {
        m.second = v;
        return *this;
      }
    }
    members_.emplace_back(k, v);
    return *this;
  }
  // Removing a key that is not there changes nothing. A key that is removed and set again moves to
  // the end of the text.
  PkJson& Remove(const std::string& k) {
    std::erase_if(members_, [&](const auto& m) { return m.first == k; });
    return *this;
  }
  std::string Text() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ',';
      out += Json(members_[i].first) + ":" + members_[i].second;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

const std::string kBadG1 = R"(["1","1","1"])";      // not on the curve
const std::string kBadG1Parse = R"(["q","1","1"])";

// Turns a table into something that compares and prints easily. The map holds one value per index,
// so a repeated index in the table would be hidden; where that matters, the test checks the
// table's size as well.
std::map<int64_t, std::string> TableMap(const types::Table& t) {
  std::map<int64_t, std::string> m;
  for (const auto& e : t) m[e.index] = e.value.get_str();
  return m;
}

TEST(ParsePk, ValidKey) {
  auto r = ParsePk(PkJson().Text());
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  const types::Pk& pk = *r;
  EXPECT_EQ(pk.NVars, 2);
  EXPECT_EQ(pk.NPublic, 1);
  EXPECT_EQ(pk.DomainSize, 4);
  ASSERT_EQ(pk.A.size(), 2u);
  EXPECT_TRUE(pk.A[1] == G1Mul(3));
  ASSERT_EQ(pk.B2.size(), 2u);
  EXPECT_TRUE(pk.B2[0] == G2Mul(2));
  EXPECT_TRUE(pk.B1[1].IsIdentity());
  ASSERT_EQ(pk.C.size(), 2u);
  EXPECT_TRUE(pk.C[0].IsIdentity());
  EXPECT_TRUE(pk.C[1] == G1Mul(5));
  EXPECT_TRUE(pk.VkAlpha1 == G1Mul(6) && pk.VkDelta1 == G1Mul(7) && pk.VkBeta1 == G1Mul(8));
  EXPECT_TRUE(pk.VkBeta2 == G2Mul(9) && pk.VkDelta2 == G2Mul(10));
  ASSERT_EQ(pk.HExps.size(), 1u);
  ASSERT_EQ(pk.PolsA.size(), 2u);
  // "0xa" comes back as 10, and an empty object as well as a null both give an empty table rather
  // than an error.
  EXPECT_EQ(TableMap(pk.PolsA[0]), (std::map<int64_t, std::string>{{0, "1"}, {3, "10"}}));
  EXPECT_TRUE(pk.PolsA[1].empty());
  ASSERT_EQ(pk.PolsB.size(), 2u);
  EXPECT_EQ(TableMap(pk.PolsB[0]), (std::map<int64_t, std::string>{{1, "-2"}}));
  EXPECT_TRUE(pk.PolsB[1].empty());
  EXPECT_TRUE(pk.PolsC.empty());
}

TEST(ParsePk, ReadingRules) {
  struct Case {
    std::string name;
    PkJson json;
    std::string error;  // "" = decodes
  };
  // Each call makes a fresh key. Set and Remove return a reference into that temporary, and the
  // case copies it while the table is still being initialised, before the temporary is gone.
  auto key = [] { return PkJson(); };
  // The cases fix which error wins when several apply: syntax before types, types before points,
  // points before tables, and within a table entry the value before its index. Lists and integers
  // may be missing or null, but a missing single point is an error. Changing the order in which
  // the reader converts fields changes these messages.
  const std::vector<Case> cases = {
      {"missing vk_alfa_1", key().Remove("vk_alfa_1"), std::string(kErrG1NotEnoughData)},
      {"null vk_beta_2", key().Set("vk_beta_2", "null"), std::string(kErrG2NotEnoughData)},
      {"missing lists", key().Remove("A").Remove("hExps").Remove("polsA").Remove("nVars"), ""},
      {"null lists", key().Set("A", "null").Set("polsB", "null").Set("nVars", "null"), ""},
      {"extra keys", key().Set("protocol", R"("groth")").Set("domainBits", "2").Set("x", R"({"a":[[[1]]],"b":true})"), ""},
      {"keys in any case", key().Remove("nVars").Set("NVARS", "7").Set("Vk_Alfa_1", Json(DecText(G1Mul(6)))), ""},
      {"kelvin sign folds to k", key().Remove("vk_alfa_1").Set("v\xE2\x84\xAA_alfa_1", Json(DecText(G1Mul(6)))), ""},
      {"A entry null is no point", key().Set("A", "[null]"), std::string(kErrG1NotEnoughData)},
      {"B2 entry null is no point", key().Set("B2", "[null]"), std::string(kErrG2NotEnoughData)},
      {"non-integer nVars beats a bad point", key().Set("nVars", "5.0").Set("A", "[" + kBadG1 + "]"), "JSON type error"},
      {"nVars as exponent", key().Set("nVars", "5e0"), "JSON type error"},
      {"nVars over int64", key().Set("nVars", "9223372036854775808"), "JSON type error"},
      {"nVars as string", key().Set("nVars", R"("5")"), "JSON type error"},
      {"number for a coordinate", key().Set("vk_alfa_1", R"([1,2,1])"), "JSON type error"},
      {"object for a list", key().Set("A", "{}"), "JSON type error"},
      {"string for a G2 pair", key().Set("B2", R"([["1","2","3"]])"), "JSON type error"},
      {"array for a table", key().Set("polsA", "[[]]"), "JSON type error"},
      {"number in a table", key().Set("polsA", R"([{"0":5}])"), "JSON type error"},
      {"boolean for a point", key().Set("vk_delta_1", "true"), "JSON type error"},
      {"syntax beats an earlier type error", key().Set("nVars", "5.0").Set("polsC", "[}"), "JSON syntax error"},
      {"A before vk_alfa_1", key().Set("vk_alfa_1", kBadG1Parse).Set("A", "[" + kBadG1 + "]"), "malformed point"},
      {"vk_delta_1 before vk_beta_1 (not file order)", key().Set("vk_beta_1", kBadG1Parse).Set("vk_delta_1", kBadG1), "malformed point"},
      {"points before tables", key().Set("polsA", R"([{"0":"q"}])").Set("hExps", "[" + kBadG1 + "]"), "malformed point"},
      {"table value", key().Set("polsA", R"([{"0":"q"}])"), std::string(kErrBigIntPrefix) + "q"},
      {"table value before its key", key().Set("polsB", R"([{"x":"q"}])"), std::string(kErrBigIntPrefix) + "q"},
      {"table key", key().Set("polsC", R"([{"x":"1"}])"), "cannot read table index \"x\" as a 64-bit integer"},
      {"table key over int64", key().Set("polsC", R"([{"9223372036854775808":"1"}])"), "cannot read table index \"9223372036854775808\" as a 64-bit integer"},
      {"table key with blank", key().Set("polsC", R"([{" 1":"1"}])"), "cannot read table index \" 1\" as a 64-bit integer"},
      {"null table value", key().Set("polsC", R"([{"1":null}])"), std::string(kErrBigIntPrefix)},
  };
  for (const auto& c : cases) {
    auto r = ParsePk(c.json.Text());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << ErrorOf(r);
    } else {
      // Only the start of the message is compared, because syntax and type errors go on with a
      // position and details. The whole message is printed when the comparison fails.
      EXPECT_EQ(ErrorOf(r).substr(0, c.error.size()), c.error) << c.name << ": " << ErrorOf(r);
    }
  }
}

TEST(ParsePk, FieldValuesFromRules) {
  auto r = ParsePk(PkJson().Remove("nVars").Set("NVARS", "-7").Set("polsC", R"([{"-1":"5","07":"1","7":"2"}])").Text());
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(r->NVars, -7);  // copied, no range check here
  ASSERT_EQ(r->PolsC.size(), 1u);
  // "07" and "7" name one index: one entry remains, with the later value.
  EXPECT_EQ(TableMap(r->PolsC[0]), (std::map<int64_t, std::string>{{-1, "5"}, {7, "2"}}));
  // Needed beside the map comparison, since TableMap would also merge "07" and "7" if the reader
  // had kept both. Three entries went in and two must remain.
  EXPECT_EQ(r->PolsC[0].size(), 2u);

  // The smallest 64-bit value must survive: a reader that parses the digits first and negates
  // afterwards would overflow, as 9223372036854775808 does not fit.
  r = ParsePk(PkJson().Set("nVars", "-9223372036854775808").Remove("A").Text());
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(r->NVars, INT64_MIN);
  EXPECT_TRUE(r->A.empty());

  // Unused C entries: null and [] are the identity, like the projective text.
  r = ParsePk(PkJson().Set("C", R"([null,[],["0","1","0"],["1","2","1"]])").Text());
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  ASSERT_EQ(r->C.size(), 4u);
  EXPECT_TRUE(r->C[0].IsIdentity() && r->C[1].IsIdentity() && r->C[2].IsIdentity());
  EXPECT_TRUE(r->C[3] == G1::Generator());

  // Escapes decode before keys are matched and texts converted.
  r = ParsePk(PkJson().Remove("nVars").Set("n\\u0056ars", "3").Set("polsA", R"([{"\u0030":"\u0031"}])").Text());
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(r->NVars, 3);
  EXPECT_EQ(TableMap(r->PolsA.at(0)), (std::map<int64_t, std::string>{{0, "1"}}));

  // A repeated key: the last occurrence counts.
  std::string twice = PkJson().Text();
  // Goes in just before the closing brace, so these members follow the first nVars and A.
  // PkJson::Set cannot build this text, because it would replace the earlier member instead of
  // repeating it.
  twice.insert(twice.size() - 1, R"(,"nVars":9,"A":[["0","1","0"]])");
  r = ParsePk(twice);
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(r->NVars, 9);
  ASSERT_EQ(r->A.size(), 1u);
  EXPECT_TRUE(r->A[0].IsIdentity());
}

// Points are checked in parallel; the lowest failing entry must still win
// whatever the schedule, against both kinds of error.
TEST(ParsePk, LowestFailingEntryWins) {
  // Enough entries for several threads to be at work when the bad ones are reached. The two rounds
  // swap the kinds of error at 1500 and 1700, so a reader that preferred one kind, or the first
  // failure in time, would fail one of them.
  std::vector<std::string> entries(2000, Json(DecText(G1Mul(3))));
  auto list = [&] { return Join(entries); };
  const std::string equalsP = "[\"" + kP + "\",\"1\",\"1\"]";
  entries[1500] = kBadG1;
  entries[1700] = equalsP;
  entries[1900] = kBadG1;
  EXPECT_EQ(ErrorOf(ParsePk(PkJson().Set("hExps", list()).Text())), "malformed point");
  entries[1500] = equalsP;
  entries[1700] = kBadG1;
  EXPECT_EQ(ErrorOf(ParsePk(PkJson().Set("hExps", list()).Text())), "coordinate equals modulus");
  std::vector<std::string> g2(600, Json(DecText(G2Mul(3))));
  // This entry decodes to a point on the twist and fails only the subgroup test, while entry 500
  // fails on its shape. If shape errors were reported first because they are cheaper to find, the
  // message would be kErrG2NotEnoughData instead.
  g2[400] = Json(HexText(NonSubgroupG2Bytes().data()));
  g2[500] = R"([["0","0"],["0","0"]])";
  EXPECT_EQ(ErrorOf(ParsePk(PkJson().Set("B2", Join(g2)).Text())), "malformed point");
}

TEST(ParseFiles, HostileInput) {
  // A reader that made one call per bracket without a limit could exhaust the stack on this text,
  // so the cases put it at the top level, inside a known field and under an unknown key.
  const std::string deep(200000, '[');
  struct Case {
    std::string name, json, error;
  };
  // A number too large for a double counts as a syntax error even in an integer field. A file
  // holding just null behaves like a key with no members, so its first complaint is the first
  // missing G1 point.
  const std::vector<Case> cases = {
      {"empty", "", "JSON syntax error"},
      {"blank", " \n", "JSON syntax error"},
      {"truncated", PkJson().Text().substr(0, 300), "JSON syntax error"},
      {"trailing value", PkJson().Text() + " {}", "JSON syntax error"},
      {"NUL after the value", PkJson().Text() + std::string(1, '\0') + "x", "JSON syntax error"},
      {"deep nesting, unterminated", deep, "JSON syntax error"},
      {"deep nesting in a point", R"({"A":[)" + deep + std::string(200000, ']') + "]}", "JSON syntax error"},
      {"deep nesting under an unknown key", R"({"zz":)" + deep + std::string(200000, ']') + "}", "JSON syntax error"},
      {"number beyond double", R"({"nVars":1e999})", "JSON syntax error"},
      {"top-level array", "[]", "JSON type error"},
      {"top-level string", R"("A")", "JSON type error"},
      {"comment", "{/**/}", "JSON syntax error"},
      {"null key file", "null", std::string(kErrG1NotEnoughData)},
  };
  for (const auto& c : cases) {
    auto r = ParsePk(c.json);
    EXPECT_EQ(ErrorOf(r).substr(0, c.error.size()), c.error) << c.name << ": " << ErrorOf(r);
  }
  // Reader errors name the byte where they happened.
  EXPECT_EQ(ErrorOf(ParsePk(R"({"nVars":1,  "A":[}])")).rfind("JSON syntax error at byte 18", 0), 0u)
      << ErrorOf(ParsePk(R"({"nVars":1,  "A":[}])"));
  // The first type error is the one reported.
  std::string two = R"({"nVars":"x","nPublic":1.5})";
  // nVars holds a string and nPublic a fraction, both type errors. Finding "string" in the message
  // shows that the earlier of the two was kept and not overwritten by the later one.
  EXPECT_NE(ErrorOf(ParsePk(two)).find("string"), std::string::npos) << ErrorOf(ParsePk(two));
}

// A coordinate keeps no sign: "-y" read as y would make the text of -P decode
// to P (a negated proof element accepted as the original). Every reading
// operation refuses it with its malformed-point error; scalar texts keep
// their signs.
TEST(ParseFiles, SignedCoordinatesRefused) {
  const types::Proof proof{G1Mul(2), G2Mul(3), G1Mul(4)};
  const G1Text a = DecText(proof.A);
  const G2Text b = DecText(proof.B);
  auto proofWith = [&](const G1Text& pa, const G2Text& pb) {
    return R"({"pi_a":)" + Json(pa) + R"(,"pi_b":)" + Json(pb) + R"(,"pi_c":)" + Json(DecText(proof.C)) + "}";
  };
  // Takes the text by value and puts the sign in front of one coordinate of that copy, so a and b
  // stay unsigned for the other cases.
  auto signed1 = [](G1Text t, size_t i, const char* sign) { t[i] = sign + t[i]; return t; };
  auto signed2 = [](G2Text t, size_t pair, size_t i, const char* sign) { t[pair][i] = sign + t[pair][i]; return t; };
  struct Case {
    std::string name, error;
    std::function<std::string()> run;
  };
  // Each case holds a function and runs it in the loop below. The expected message depends on the
  // group: a bad G1 coordinate gives kErrG1Parse, a bad G2 one kErrBytesParse, whether the point
  // stands alone or in a list.
  const std::vector<Case> cases = {
      {"proof pi_a -y", std::string(kErrG1Parse), [&] { return ErrorOf(ParseProof(proofWith(signed1(a, 1, "-"), b))); }},
      {"proof pi_a +x", std::string(kErrG1Parse), [&] { return ErrorOf(ParseProof(proofWith(signed1(a, 0, "+"), b))); }},
      {"proof pi_b -y.c0", std::string(kErrBytesParse), [&] { return ErrorOf(ParseProof(proofWith(a, signed2(b, 1, 0, "-")))); }},
      {"proof pi_b -y.c1", std::string(kErrBytesParse), [&] { return ErrorOf(ParseProof(proofWith(a, signed2(b, 1, 1, "-")))); }},
      {"key A entry -y", std::string(kErrG1Parse),
       [&] { return ErrorOf(ParsePk(PkJson().Set("A", JsonList(std::vector<G1Text>{DecText(G1Mul(2)), signed1(DecText(G1Mul(3)), 1, "-")})).Text())); }},
      {"key vk_delta_2 -x.c0", std::string(kErrBytesParse),
       [&] { return ErrorOf(ParsePk(PkJson().Set("vk_delta_2", Json(signed2(DecText(G2Mul(10)), 0, 0, "-"))).Text())); }},
      {"vk IC entry -y", std::string(kErrG1Parse), [&] {
         return ErrorOf(ParseVk(R"({"vk_alfa_1":)" + Json(DecText(G1Mul(4))) + R"(,"vk_beta_2":)" + Json(DecText(G2Mul(5))) +
                                R"(,"vk_gamma_2":)" + Json(DecText(G2Mul(6))) + R"(,"vk_delta_2":)" + Json(DecText(G2Mul(7))) +
                                R"(,"IC":[)" + Json(signed1(DecText(G1Mul(2)), 1, "-")) + "]}"));
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.name;
  // The unsigned text of -A is still read, as -A.
  auto neg = ParseProof(proofWith(DecText(proof.A.Neg()), b));
  ASSERT_TRUE(neg.ok()) << ErrorOf(neg);
  // The negative of a point has y replaced by p - y, which is written without a sign. Refusing
  // signs therefore loses no point; it only leaves -A without a second spelling.
  EXPECT_TRUE(neg->A == proof.A.Neg());
  // Scalars: public signals in any spelling, signed witness and table values.
  auto pub = ParsePublic(R"(["+6","0006","0x6","-6"])");
  ASSERT_TRUE(pub.ok()) << ErrorOf(pub);
  // Four spellings of the scalar give plain integers, and the sign is kept: "-6" stays -6 and is
  // not reduced modulo r at this stage.
  EXPECT_EQ(*pub, (std::vector<mpz_class>{6, 6, 6, -6}));
  auto pk = ParsePk(PkJson().Set("polsB", R"([{"+1":"-2","-3":"+4"}])").Text());
  ASSERT_TRUE(pk.ok()) << ErrorOf(pk);
  EXPECT_EQ(TableMap(pk->PolsB.at(0)), (std::map<int64_t, std::string>{{-3, "4"}, {1, "-2"}}));
}

// Nesting past a fixed depth stops the read where it happens, whatever the
// file kind and wherever the nesting sits (a known field, an unknown key).
TEST(ParseFiles, NestingDepthBound) {
  auto opens = [](size_t n) { return std::string(n, '['); };
  auto nested = [&](size_t n) { return opens(n) + std::string(n, ']'); };
  // When the text starts with the brackets, the 65th one stands at byte 64, counting from zero.
  // That bracket is the one reported.
  const std::string tooDeep = "JSON syntax error at byte 64: nested deeper than 64 levels";
  // Ten million brackets must give the very message that 65 give: the read stops at the bound, so
  // its cost does not grow with the rest of the text.
  EXPECT_EQ(ErrorOf(ParseWitness(opens(10'000'000))), tooDeep);
  EXPECT_EQ(ErrorOf(ParsePublic(nested(65))), tooDeep);
  EXPECT_EQ(ErrorOf(ParsePk(opens(65))), tooDeep);
  // {"zz": puts the first '[' at byte 6 and the 65th level (the object is
  // level one) at byte 6 + 63.
  EXPECT_EQ(ErrorOf(ParseVk(R"({"zz":)" + nested(64) + "}")), "JSON syntax error at byte 69: nested deeper than 64 levels");
  EXPECT_EQ(ErrorOf(ParseProof(R"({"pi_a":)" + nested(64) + "}")).rfind("JSON syntax error at byte", 0), 0u);
  // 64 levels are still read as before: here an unknown key's value, skipped.
  EXPECT_EQ(ErrorOf(ParsePk(R"({"zz":)" + nested(63) + "}")), kErrG1NotEnoughData);
  // Exactly 64 levels pass the depth check, so the next rule applies: the array at byte 1 stands
  // where a string is wanted, and that is a type error.
  EXPECT_EQ(ErrorOf(ParseWitness(nested(64))), "JSON type error at byte 1: found an array where a string belongs");
}

// Number texts past a fixed length are refused before any conversion, with
// the reading operation's usual error; a million digits used to be read as a
// value (public signals, witness, table values) or taken to GMP first.
TEST(ParseFiles, NumberTextLengthBound) {
  const std::string huge(1'000'000, '7');
  const std::string longest = std::string(999, '0') + "7";  // 1000 characters: still read
  // One character over the limit although the value is still 7, so it is the length of the text
  // and not the size of the number that gets it refused.
  const std::string tooLong = std::string(1000, '0') + "7";
  EXPECT_EQ(*stringToBigInt(longest), 7);
  EXPECT_EQ(*stringToBigInt("0x" + std::string(997, '0') + "7"), 7);
  EXPECT_EQ(*stringToBytes(longest), stringToBytes("7").value());
  EXPECT_TRUE(stringToG1(G1Text{std::string(999, '0') + "1", std::string(999, '0') + "2", "1"}).ok());
  struct Case {
    std::string name, error;
    std::function<std::string()> run;
  };
  // The message quotes the first 40 characters and says that there were more, so a text of a
  // million digits does not end up whole in an error message.
  const std::string bigIntHead = std::string(kErrBigIntPrefix) + std::string(40, '7') + "... (more than 1000 characters)";
  const std::vector<Case> cases = {
      {"scalar", std::string(kErrBigIntPrefix) + std::string(40, '0') + "... (more than 1000 characters)",
       [&] { return ErrorOf(stringToBigInt(tooLong)); }},
      {"hex scalar", std::string(kErrBigIntPrefix) + std::string(40, '0') + "... (more than 1000 characters)",
       [&] { return ErrorOf(stringToBigInt("0x" + tooLong)); }},
      {"public signal", bigIntHead, [&] { return ErrorOf(ParsePublic("[\"1\",\"" + huge + "\"]")); }},
      {"witness value", bigIntHead, [&] { return ErrorOf(ParseWitness("[\"1\",\"" + huge + "\"]")); }},
      {"table value", bigIntHead, [&] { return ErrorOf(ParsePk(PkJson().Set("polsA", "[{\"0\":\"" + huge + "\"}]").Text())); }},
      {"table key", "cannot read table index", [&] {
         return ErrorOf(ParsePk(PkJson().Set("polsA", "[{\"" + huge + "\":\"1\"}]").Text())).substr(0, 23);
       }},
      {"coordinate", std::string(kErrBytesParse), [&] { return ErrorOf(stringToBytes(tooLong)); }},
      {"G1 coordinate", std::string(kErrG1Parse), [&] { return ErrorOf(stringToG1(G1Text{"1", tooLong, "1"})); }},
      {"G2 coordinate in a key", std::string(kErrBytesParse), [&] {
         G2Text t = DecText(G2Mul(3));
         t[1][0] = huge;
         return ErrorOf(ParsePk(PkJson().Set("B2", JsonList(std::vector<G2Text>{t})).Text()));
       }},
      {"hex coordinate", "hexadecimal text longer than 1000 digits",
       [&] { return ErrorOf(stringToG1(G1Text{"0x" + std::string(64, '0'), std::string(1002, '0'), "1"})); }},
      {"integer field", "JSON syntax error", [&] { return ErrorOf(ParsePk(PkJson().Set("nVars", huge).Text())).substr(0, 17); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.name;
  // A hexadecimal value is bounded by its decimal text too, so that public
  // signals read in hex can be written out and read back: 999 nines read
  // back, 10^1000 (1001 digits) does not, nor does -10^999 (1001 characters).
  const auto hexOf = [](const mpz_class& v) { return "0x" + v.get_str(16); };
  mpz_class ten999, ten1000;
  mpz_ui_pow_ui(ten999.get_mpz_t(), 10, 999);
  mpz_ui_pow_ui(ten1000.get_mpz_t(), 10, 1000);
  // 10^1000 - 1 is a thousand nines and so has exactly the longest decimal text that can be read
  // back. Written with PublicToJson and parsed again, both values must return unchanged.
  for (const mpz_class& v : {mpz_class(ten1000 - 1), mpz_class(ten999 - 1)}) {
    const auto signals = ParsePublic("[\"" + hexOf(v) + "\"]");
    ASSERT_TRUE(signals.ok());
    const auto back = ParsePublic(PublicToJson(*signals));
    EXPECT_TRUE(back.ok() && *back == *signals);
  }
  // In hex 10^1000 takes only 831 digits, so the length of the text itself would pass. It is
  // refused because its decimal form has 1001 digits. In the same way the 900 f digits below stand
  // for a number of 1084 decimal digits.
  EXPECT_FALSE(stringToBigInt(hexOf(ten1000)).ok());
  EXPECT_TRUE(stringToBigInt("0x-" + mpz_class(ten999 - 1).get_str(16)).ok());
  EXPECT_FALSE(stringToBigInt("0x-" + ten999.get_str(16)).ok());
  EXPECT_FALSE(stringToBigInt("0x" + std::string(900, 'f')).ok());
}

// The combinations stand for the per-point test: in the group whatever the
// split into calls, out of it as soon as one point is (even alone, even
// among thousands), and on fresh scalars each call.
TEST(SubgroupCombinations, AgreeWithThePointTest) {
  std::vector<G2> good;
  for (unsigned k = 1; k <= 300; ++k) good.push_back(G2Mul(k));
  good.push_back(G2::Identity());
  // Decoding without the subgroup check is needed to get hold of this point at all, since
  // stringToG2 refuses its text. The assertion that follows makes sure it is on the curve and
  // outside the group, for otherwise the cases below would prove nothing.
  auto bad = curve::DecodeG2Unchecked(NonSubgroupG2Bytes());
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(bad->IsOnCurve() && !bad->IsInSubgroup());
  // Feeds the points in two calls that add into the same sums, the way a reader working in batches
  // would, and judges once at the end. A returned Status holds an error when set, hence
  // EXPECT_FALSE for success. A split of 0, or of the full size, leaves one call with no points,
  // which must add nothing.
  auto verdict = [](const std::vector<G2>& points, size_t split) {
    detail::CombinationSums sums{};
    EXPECT_FALSE(detail::AddCombinations(std::span(points).first(split), sums));
    EXPECT_FALSE(detail::AddCombinations(std::span(points).subspan(split), sums));
    return detail::AllInSubgroup(sums);
  };
  EXPECT_TRUE(verdict(good, 0));
  EXPECT_TRUE(verdict(good, 150));
  // With the split at 150 these are the first place, the last of the first call, the first of the
  // second call, and the very end. An off-by-one at the seam between the calls would let one of
  // them through.
  for (size_t at : {size_t{0}, size_t{149}, size_t{150}, good.size()}) {
    std::vector<G2> points = good;
    points.insert(points.begin() + static_cast<std::ptrdiff_t>(at), *bad);
    EXPECT_FALSE(verdict(points, 150)) << "bad point at " << at;
  }
  EXPECT_FALSE(verdict({*bad}, 1));
  // The bad point twice and its negation: no fixed scalars cancel it.
  EXPECT_FALSE(verdict({*bad, *bad, bad->Neg(), G2Mul(5)}, 2));
}

// ---- The compact proving key ------------------------------------------------------

// A temporary file that goes away with the test.
class TempFile {
 public:
  // mkstemp fills in the X characters in place and creates and opens the file in one step, so two
  // tests cannot pick the same name. EXPECT is used rather than ASSERT because ASSERT returns from
  // the function, which a constructor does not allow.
  explicit TempFile(const std::string& content) {
    std::string t = (std::filesystem::temp_directory_path() / "g16-parsers-XXXXXX").string();
    const int fd = mkstemp(t.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
    path_ = t;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A small key a proof can use: hExps of domainSize + 1 points.
PkJson ProvableKey() {
  std::vector<G1Text> h;
  for (unsigned i = 0; i < 5; ++i) h.push_back(DecText(G1Mul(11 + i)));
  // With nPublic at 0 the private wires start at 1, so C[1], the one real point in C, is among
  // those a proof uses.
  return PkJson().Set("hExps", JsonList(h)).Set("nVars", "2").Set("nPublic", "0");
}

// What a proof of the record would report: ParsePk's error, else the
// prover's check of the record against a witness that fits.
std::string RecordVerdict(const std::string& json) {
  auto pk = ParsePk(json);
  if (!pk.ok()) return pk.error().message;
  // A witness of nVars ones has the fitting length, so any complaint is about the key. A negative
  // nVars is raised to 0 first, as the cast to size_t would otherwise ask for an enormous vector;
  // the check then still sees the negative value in the record.
  const types::Witness w(static_cast<size_t>(std::max<int64_t>(pk->NVars, 0)), 1);
  Status s = prover::CheckProvingInput(*pk, w);
  return s ? s->message : "<ok>";
}

// Rows as (row, wire, regular value) triples, sorted: the order within a row
// is free.
using Triples = std::vector<std::tuple<uint64_t, uint32_t, std::string>>;
template <class Rows>
Triples RowTriples(const Rows& rows) {
  Triples out;
  // start holds one offset more than there are rows: the terms of row j are those from start[j] up
  // to but not including start[j + 1], and equal offsets mean an empty row. Writing the bound as j
  // + 1 < size also copes with an empty start, where size - 1 would wrap around.
  for (size_t j = 0; j + 1 < rows.start.size(); ++j) {
    for (uint64_t k = rows.start[j]; k < rows.start[j + 1]; ++k) {
      const types::RowTerm t = [&] {
        // CompactRows has to work out a term through Term(k), while the other row type stores its
        // terms in an array. if constexpr keeps the branch that does not fit the type from being
        // compiled.
        if constexpr (std::is_same_v<Rows, types::CompactRows>) return rows.Term(k);
        else return rows.terms[k];
      }();
      out.emplace_back(j, t.wire, t.coef.String());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}
// The entries of the first n tables (fewer where the list is short) with an
// index below m: what a proof's rows hold of them.
Triples TableTriples(const std::vector<types::Table>& tables, size_t n, int64_t m = INT64_MAX) {
  Triples out;
  // The tables are listed per wire and keyed by row, so this turns them around: the table {0: 1,
  // 3: 10} of wire 0 becomes a triple for row 0 and one for row 3, both with wire 0.
  for (size_t w = 0; w < std::min(n, tables.size()); ++w) {
    for (const auto& e : tables[w]) {
      // Negative indices go out before the cast to uint64_t below, which would turn -1 into a huge
      // row number.
      if (e.index < 0 || e.index >= m) continue;
      ff::Element c;
      // Goes through a field element so that both sides are compared modulo r: -1 in a table and r
      // - 1 in a row give the same text. A value that reduces to zero is kept as a triple.
      c.SetBigInt(e.value);
      out.emplace_back(static_cast<uint64_t>(e.index), static_cast<uint32_t>(w), c.String());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The compact reader gives the record's points and tables for the same bytes,
// from memory and from a file.
void ExpectSameKey(const std::string& json, const std::string& label) {
  auto rec = ParsePk(json);
  ASSERT_TRUE(rec.ok()) << label << ": " << ErrorOf(rec);
  TempFile file(json);
  // Source 0 parses the text in memory and source 1 reads the same bytes from the file; both go
  // through the same checks.
  for (int source = 0; source < 2; ++source) {
    auto pk = source == 0 ? ParseProvingKey(json) : ReadProvingKey(file.path());
    ASSERT_TRUE(pk.ok()) << label << " source " << source << ": " << ErrorOf(pk);
    const size_t n = static_cast<size_t>(rec->NVars), m = static_cast<size_t>(rec->DomainSize);
    // Wire 0 and the nPublic wires after it come before the private ones. The compact key keeps C
    // from this wire on, so its C[0] matches entry nPublic + 1 of the record.
    const size_t firstPrivate = static_cast<size_t>(rec->NPublic) + 1;
    EXPECT_EQ(pk->format, types::KeyFormat::kLegacy);
    EXPECT_EQ(pk->nVars, rec->NVars);
    EXPECT_EQ(pk->nPublic, rec->NPublic);
    EXPECT_EQ(pk->domainSize, rec->DomainSize);
    EXPECT_TRUE(pk->alpha1 == rec->VkAlpha1 && pk->beta1 == rec->VkBeta1 && pk->delta1 == rec->VkDelta1);
    EXPECT_TRUE(pk->beta2 == rec->VkBeta2 && pk->delta2 == rec->VkDelta2 && pk->gamma2.IsIdentity());
    // The form of std::equal with both ends of both ranges also compares lengths, so a compact
    // list longer than n fails too. The record's list must have at least n entries for begin() + n
    // to be valid, so a text given to this function needs full lists.
    EXPECT_TRUE(std::equal(pk->A.begin(), pk->A.end(), rec->A.begin(), rec->A.begin() + n)) << label;
    EXPECT_TRUE(std::equal(pk->B1.begin(), pk->B1.end(), rec->B1.begin(), rec->B1.begin() + n)) << label;
    EXPECT_TRUE(std::equal(pk->B2.begin(), pk->B2.end(), rec->B2.begin(), rec->B2.begin() + n)) << label;
    EXPECT_TRUE(std::equal(pk->C.begin(), pk->C.end(), rec->C.begin() + firstPrivate, rec->C.begin() + n)) << label;
    // Only the first m points are kept: the small key has five in hExps and a domain of 4, so the
    // compact key holds four.
    EXPECT_TRUE(std::equal(pk->H.begin(), pk->H.end(), rec->HExps.begin(), rec->HExps.begin() + m)) << label;
    EXPECT_TRUE(pk->IC.empty());
    EXPECT_EQ(pk->rowsA.start.size(), m + 1);
    EXPECT_EQ(RowTriples(pk->rowsA), TableTriples(rec->PolsA, n)) << label;
    EXPECT_EQ(RowTriples(pk->rowsB), TableTriples(rec->PolsB, n)) << label;
    // C only for the witness check: a short list or an index past the domain
    // is no error, those entries are simply not rows.
    EXPECT_EQ(pk->rowsC.start.size(), m + 1);
    EXPECT_EQ(RowTriples(pk->rowsC), TableTriples(rec->PolsC, n, rec->DomainSize)) << label;
  }
}

TEST(ParseProvingKey, SameKeyAsTheRecord) {
  ExpectSameKey(ProvableKey().Text(), "small key");
  // Repeated indices keep the later value, in short tables and in long ones
  // (over 16 entries); values in every spelling, reduced modulo r.
  std::string longTable = "{";
  // Forty entries that cycle through the indices 0 to 3 with values 100 to 139. The last ones win,
  // so 0, 1 and 2 keep 136, 137 and 138; index 3 would keep 139, but the closing "03" replaces it
  // with -5.
  for (int i = 0; i < 40; ++i) longTable.append(Json(std::to_string(i % 4))).append(":").append(Json(std::to_string(100 + i))).append(",");
  longTable += "\"03\":\"-5\"}";
  // The decimal text of r. Where it is used twice in a row the digits are joined, not added: with
  // n digits that is r * (10^n + 1), again a multiple of r and so zero after reduction.
  const std::string r = types::R.get_str();
  ExpectSameKey(ProvableKey()
                    .Set("polsA", R"([{"0":"1","3":"0xa","03":"5","+3":"6"},)" + longTable + "]")
                    .Set("polsB", R"([{"1":")" + r + R"(","2":"-1","0":"0x-7"},{"2":")" + r + r + R"("}])")
                    .Text(),
                "repeats and spellings");
  ExpectSameKey(ProvableKey().Set("polsC", R"([{"1":"4","99":"3","-2":"1","0":"-1"}])").Text(), "polsC short, past the domain");
  ExpectSameKey(ProvableKey().Set("polsC", R"([{"0":"1","1":"-1","2":"-2"},{"0":")" + r + R"(","1":"5","3":"-1"}])").Text(),
                "polsC of ones, minus ones and others");
  // A generated circuit, several batches per list.
  setup::Options o;
  o.constraints = 1000;
  o.publics = 3;
  o.seed = 5;
  auto c = setup::GenerateCircuit(o);
  ASSERT_TRUE(c.ok()) << ErrorOf(c);
  // The process id in the name keeps test processes that run at the same time from writing into
  // the same folder.
  const auto dir = std::filesystem::temp_directory_path() / ("g16-parsers-key-" + std::to_string(getpid()));
  ASSERT_FALSE(setup::WriteCircuit(*c, dir));
  const std::string json = ReadFile((dir / "proving_key.json").string());
  std::filesystem::remove_all(dir);
  ExpectSameKey(json, "generated circuit");
}

// Every input gets from the compact reader (memory and file) the verdict a
// proof of the record gets: ParsePk's error, or the prover's check.
TEST(ParseProvingKey, SameErrorsAsTheRecord) {
  auto key = [] { return ProvableKey(); };
  std::vector<std::string> g2(9000, Json(DecText(G2Mul(3))));
  // Joins the list as it stands at the moment of the call, because g2 is captured by reference.
  // The cases near the end change g2 between calls.
  auto g2List = [&] { return Join(g2); };
  const std::string offSubgroup = Json(HexText(NonSubgroupG2Bytes().data()));
  std::vector<std::pair<std::string, std::string>> cases = {
      {"syntax", key().Text().substr(0, 200)},
      {"type", key().Set("nVars", "1.5").Text()},
      {"nesting", key().Set("zz", std::string(70, '[') + std::string(70, ']')).Text()},
      {"missing vk_alfa_1", key().Remove("vk_alfa_1").Text()},
      {"signed coordinate", key().Set("vk_beta_1", R"(["1","-2","1"])").Text()},
      {"A before vk_alfa_1", key().Set("vk_alfa_1", kBadG1Parse).Set("A", "[" + kBadG1 + "]").Text()},
      {"vk_delta_1 before vk_beta_1", key().Set("vk_beta_1", kBadG1Parse).Set("vk_delta_1", kBadG1).Text()},
      {"B2 entry off the subgroup", key().Set("B2", "[" + Json(DecText(G2Mul(2))) + "," + offSubgroup + "]").Text()},
      {"vk_delta_2 off the subgroup", key().Set("vk_delta_2", offSubgroup).Text()},
      {"C entry equals p", key().Set("C", R"([null,[")" + kP + R"(","1","1"]])").Text()},
      {"points before tables", key().Set("polsA", R"([{"0":"q"}])").Set("hExps", "[" + kBadG1 + "]").Text()},
      {"table value", key().Set("polsB", R"([{"x":"q"}])").Text()},
      {"table key", key().Set("polsC", R"([{"x":"1"}])").Text()},
      {"long table value", key().Set("polsA", "[{\"0\":\"" + std::string(5000, '1') + "\"}]").Text()},
      {"domainSize 3", key().Set("domainSize", "3").Text()},
      {"nPublic = nVars", key().Set("nPublic", "2").Text()},
      {"nVars negative", key().Set("nVars", "-1").Text()},
      {"A short", key().Set("A", JsonList(std::vector<G1Text>{DecText(G1Mul(2))})).Text()},
      {"B2 short", key().Set("B2", "[]").Text()},
      {"hExps short", key().Set("hExps", JsonList(std::vector<G1Text>{DecText(G1Mul(2))})).Text()},
      {"polsB short", key().Set("polsB", "[{}]").Text()},
      {"index past the domain", key().Set("polsB", R"([{},{"9":"1","2":"1","4":"1"}])").Text()},
      {"negative index", key().Set("polsA", R"([{"1":"1","-1":"1","-2":"1"},{}])").Text()},
      {"index out in a long table",
       key().Set("polsA", "[{" + [] {
         std::string t;
         // Twenty entries with indices 0 to 2 make the table a long one, and four bad indices
         // follow for a domain of 4: 7 and 5 are past it, -4 and -9 are negative. Which of them is
         // named must not depend on how the compact reader treats long tables.
         for (int i = 0; i < 20; ++i) t.append(Json(std::to_string(i % 3))).append(":\"1\",");
         return t + R"("7":"1","-4":"1","5":"1","-9":"1"})";
       }() + ",{}]").Text()},
      // Several batches: the lowest bad entry, whether text or subgroup.
      {"many B2, subgroup before text", [&] {
         // A braced list is evaluated from left to right, so these functions run in order and each
         // starts from the g2 the one before left behind. Moving a case changes what the later
         // ones test.
         g2[8500] = offSubgroup;
         g2[8800] = R"([["0","0"],["0","0"]])";
         return key().Set("B2", g2List()).Text();
       }()},
      {"many B2, text before subgroup", [&] {
         g2[8500] = R"([["0","0"],["0","0"]])";
         g2[8800] = offSubgroup;
         return key().Set("B2", g2List()).Text();
       }()},
      {"many B2, subgroup in an early batch", [&] {
         // Puts back good points where the two cases before left bad ones, so that 10 and 5000 are
         // the only bad entries here and both fail on the subgroup alone.
         g2[8500] = Json(DecText(G2Mul(3)));
         g2[8800] = Json(DecText(G2Mul(3)));
         g2[10] = offSubgroup;
         g2[5000] = offSubgroup;
         return key().Set("B2", g2List()).Text();
       }()},
  };
  for (const auto& [name, json] : cases) {
    const std::string want = RecordVerdict(json);
    // Makes sure the case really is an error. Without it a key that both readers accept would pass
    // the comparisons and test nothing.
    EXPECT_NE(want, "<ok>") << name;
    EXPECT_EQ(ErrorOf(ParseProvingKey(json)), want) << name;
    TempFile file(json);
    EXPECT_EQ(ErrorOf(ReadProvingKey(file.path())), want) << name << " (file)";
  }
  // Tables past nVars are read (their texts checked) but never used.
  EXPECT_TRUE(ParseProvingKey(key().Set("polsA", R"([{},{},{"99":"1"}])").Text()).ok());
  EXPECT_EQ(ErrorOf(ParseProvingKey(key().Set("polsA", R"([{},{},{"99":"q"}])").Text())), std::string(kErrBigIntPrefix) + "q");
  EXPECT_EQ(ErrorOf(ReadProvingKey("/nonexistent/proving_key.json")), "No such file or directory");
  EXPECT_EQ(ErrorOf(ReadProvingKey(std::filesystem::temp_directory_path().string())), "is a directory");
  TempFile empty("");
  // An empty file cannot be mapped, since mmap refuses a length of zero, yet its error must be the
  // one ParsePk gives for an empty text.
  EXPECT_EQ(ErrorOf(ReadProvingKey(empty.path())), ErrorOf(ParsePk("")));
}

// A key file cut short by another process while it is mapped: the lost pages
// read as zero bytes, the read fails, and the process lives on.
TEST(ReadProvingKey, FileCutShortWhileMapped) {
  // The filler of 196608 characters under an unknown key spreads the file over many pages, so most
  // of the mapping loses its backing when the file is cut below.
  const std::string json = ProvableKey().Set("zz", "\"" + std::string(3 << 16, 'x') + "\"").Text();
  TempFile file(json);
  auto text = detail::MappedText::Open(file.path());
  ASSERT_TRUE(text.ok()) << ErrorOf(text);
  ASSERT_TRUE(text->mapped());
  EXPECT_FALSE(text->Shrunk());
  // Shortens the file to 4096 bytes while the mapping stays at its old length. Touching a mapped
  // page that lies wholly past the end of the file raises SIGBUS, which would normally end the
  // process.
  ASSERT_EQ(truncate(file.path().c_str(), 4096), 0);
  // Past the first page the mapping has no file behind it any more.
  EXPECT_FALSE(ParsePk(std::string_view(text->data(), text->size())).ok());
  // Must be asked after the read. The failed parse alone looks like bad JSON, and this is what
  // tells a changed file from a malformed one.
  EXPECT_TRUE(text->Shrunk());
  // A mapping made after the cut is whole again.
  auto again = detail::MappedText::Open(file.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 4096u);
  EXPECT_FALSE(again->Shrunk());
}

TEST(ParseVk, FieldsAndExtras) {
  const std::string ic = JsonList(std::vector<G1Text>{DecText(G1Mul(2)), DecText(G1Mul(3))});
  // Left without its closing brace, so each check below can add an IC member or simply close the
  // object. The members protocol, nPublic and vk_alfabeta_12 are there to be read over.
  std::string base = R"({"protocol":"groth","nPublic":1,"vk_alfa_1":)" + Json(DecText(G1Mul(4))) +
                     R"(,"vk_beta_2":)" + Json(DecText(G2Mul(5))) + R"(,"vk_gamma_2":)" + Json(DecText(G2Mul(6))) +
                     R"(,"vk_delta_2":)" + Json(DecText(G2Mul(7))) + R"(,"vk_alfabeta_12":[[["1","2"]]])";
  auto r = ParseVk(base + R"(,"IC":)" + ic + "}");
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_TRUE(r->Alpha == G1Mul(4) && r->Beta == G2Mul(5) && r->Gamma == G2Mul(6) && r->Delta == G2Mul(7));
  ASSERT_EQ(r->IC.size(), 2u);
  EXPECT_TRUE(r->IC[1] == G1Mul(3));
  r = ParseVk(base + "}");
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_TRUE(r->IC.empty());
  // A null in IC is an error, unlike in the C list of a proving key, where it stands for the
  // identity. Leaving IC out altogether gives an empty list.
  EXPECT_EQ(ErrorOf(ParseVk(base + R"(,"IC":[null]})")), kErrG1NotEnoughData);
  EXPECT_EQ(ErrorOf(ParseVk(R"({"vk_alfa_1":)" + Json(DecText(G1Mul(4))) + "}")), kErrG2NotEnoughData);
}

TEST(ParseWitness, Table) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
    std::string error;
  };
  // null in place of the whole list reads as an empty one, but a null entry is treated like an
  // empty text and gives the bare prefix as its message. Bare numbers are type errors, since
  // values must be strings.
  const std::vector<Case> cases = {
      {R"(["1","0x10","-3"])", {"1", "16", "-3"}, ""},
      {"[]", {}, ""},
      {"null", {}, ""},
      {" [ \"5\" ] \n", {"5"}, ""},
      {"[1,2]", {}, "JSON type error"},
      {R"(["1",["2"]])", {}, "JSON type error"},
      {"{}", {}, "JSON type error"},
      {R"(["1","q"])", {}, std::string(kErrBigIntPrefix) + "q"},
      {R"(["1",null])", {}, std::string(kErrBigIntPrefix)},
      {R"(["1")", {}, "JSON syntax error"},
  };
  for (const auto& c : cases) {
    auto r = ParseWitness(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << ErrorOf(r);
      EXPECT_EQ(ArrayBigIntToString(*r), c.want) << c.json;
    } else {
      EXPECT_EQ(ErrorOf(r).substr(0, c.error.size()), c.error) << c.json;
    }
    auto p = ParsePublic(c.json);  // the same file shape
    EXPECT_EQ(p.ok(), r.ok()) << c.json;
  }
}

// ---- Output -----------------------------------------------------------------------

TEST(ProofToJson, ExactTextAndRoundTrip) {
  uint8_t b[128];
  curve::EncodeG2(G2::Generator(), b);
  // The identity as C shows its written form, "0","0","1". The readers also take "0","1","0", so a
  // round trip keeps the point but not necessarily the text it came from.
  types::Proof p{G1::Generator(), G2::Generator(), G1::Identity()};
  auto j = ProofToJson(p);
  ASSERT_TRUE(j.ok());
  const std::string want = R"({"pi_a":["1","2","1"],"pi_b":[[")" + Dec32(b + 32) + R"(",")" + Dec32(b) + R"("],[")" +
                           Dec32(b + 96) + R"(",")" + Dec32(b + 64) +
                           R"("],["1","0"]],"pi_c":["0","0","1"],"protocol":"groth"})";
  EXPECT_EQ(*j, want);
  for (const types::Proof& q : {p, types::Proof{G1Mul(12), G2Mul(13), G1Mul(14)},
                                types::Proof{G1::Identity(), G2::Identity(), G1::Identity()}}) {
    auto text = ProofToJson(q);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find_first_of(" \n\t\r"), std::string::npos);
    auto back = ParseProof(*text);
    ASSERT_TRUE(back.ok()) << ErrorOf(back) << " in " << *text;
    EXPECT_TRUE(back->A == q.A && back->B == q.B && back->C == q.C) << *text;
  }
}

TEST(ParseProof, Rules) {
  auto text = *ProofToJson(types::Proof{G1Mul(2), G2Mul(3), G1Mul(4)});
  // Changes the first place where from occurs, in a copy. The text must contain it: find would
  // otherwise return npos and replace would throw.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(ErrorOf(ParseProof(replace("\"groth\"", "\"plonk\""))), "unsupported proof protocol \"plonk\"");
  EXPECT_TRUE(ParseProof(replace(",\"protocol\":\"groth\"", "")).ok());
  // Renaming the key has the effect of leaving the field out, since unknown keys are skipped. The
  // message is therefore the one for a missing point.
  EXPECT_EQ(ErrorOf(ParseProof(replace("\"pi_a\"", "\"pi_x\""))), kErrG1NotEnoughData);
  EXPECT_EQ(ErrorOf(ParseProof(replace("\"pi_b\"", "\"pi_x\""))), kErrG2NotEnoughData);
  EXPECT_EQ(ErrorOf(ParseProof(replace("\"protocol\":\"groth\"", "\"protocol\":1"))).substr(0, 15), "JSON type error");
}

TEST(Output, SignalsAndStrings) {
  EXPECT_EQ(ArrayBigIntToString({0, -5, 12}), (std::vector<std::string>{"0", "-5", "12"}));
  EXPECT_TRUE(ArrayBigIntToString({}).empty());
  EXPECT_EQ(PublicToJson({33, 1}), R"(["33","1"])");
  // No signals are written as null and not as "[]". ParsePublic reads both as an empty list, so
  // the round trip holds.
  EXPECT_EQ(PublicToJson({}), "null");
  auto back = ParsePublic(PublicToJson({33, 1}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<mpz_class>{33, 1}));
  EXPECT_TRUE(ParsePublic("null")->empty());
}

// ---- Real keys ---------------------------------------------------------------------

struct Fixture {
  const char* dir;
  int64_t nVars, nPublic, domainSize;
};

// Test listings show the folder rather than the bytes of the record.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.dir; }

class RealKeys : public ::testing::TestWithParam<Fixture> {
 protected:
  std::string Path(const char* file) const { return dir_ + "/" + file; }
  // Empty until the test body sets it, once it has asked for the fixture files; Path must not be
  // used before that.
  std::string dir_;
};

TEST_P(RealKeys, LoadAndVerify) {
  const Fixture f = GetParam();
  const std::string dir = std::string("fixtures/legacy-keys/") + f.dir;
  for (const char* file : {"proving_key.json", "verification_key.json", "witness.json", "proof.json", "public.json"}) {
    std::string path;
    G16_NEED_SHARED(path, dir + "/" + file);
  }
  dir_ = testutil::SharedPath(dir);
  auto pk = ParsePk(ReadFile(Path("proving_key.json")));
  ASSERT_TRUE(pk.ok()) << ErrorOf(pk);
  EXPECT_EQ(pk->NVars, f.nVars);
  EXPECT_EQ(pk->NPublic, f.nPublic);
  EXPECT_EQ(pk->DomainSize, f.domainSize);
  for (size_t n : {pk->A.size(), pk->B1.size(), pk->B2.size(), pk->C.size(), pk->PolsA.size(), pk->PolsB.size(),
                   pk->PolsC.size()}) {
    EXPECT_EQ(n, static_cast<size_t>(f.nVars));
  }
  EXPECT_EQ(pk->HExps.size(), static_cast<size_t>(f.domainSize + 1));
  // The bound is inclusive: wire 0 and the nPublic wires after it have no point in C. For small-9,
  // with two public signals, that is C[0] to C[2].
  for (int64_t i = 0; i <= f.nPublic; ++i) EXPECT_TRUE(pk->C[static_cast<size_t>(i)].IsIdentity()) << i;

  auto vk = ParseVk(ReadFile(Path("verification_key.json")));
  ASSERT_TRUE(vk.ok()) << ErrorOf(vk);
  EXPECT_EQ(vk->IC.size(), static_cast<size_t>(f.nPublic + 1));
  EXPECT_TRUE(vk->Alpha == pk->VkAlpha1 && vk->Beta == pk->VkBeta2 && vk->Delta == pk->VkDelta2);

  auto w = ParseWitness(ReadFile(Path("witness.json")));
  ASSERT_TRUE(w.ok()) << ErrorOf(w);
  // The witness may hold more values than the key has wires, so only a lower bound is checked. Its
  // first value is the constant 1.
  ASSERT_GE(w->size(), static_cast<size_t>(f.nVars));
  EXPECT_EQ((*w)[0], 1);

  auto proof = ParseProof(ReadFile(Path("proof.json")));
  ASSERT_TRUE(proof.ok()) << ErrorOf(proof);
  auto pub = ParsePublic(ReadFile(Path("public.json")));
  ASSERT_TRUE(pub.ok()) << ErrorOf(pub);
  ASSERT_EQ(pub->size(), static_cast<size_t>(f.nPublic));
  // Public signal i is the value of wire i + 1, because wire 0 is taken by the constant: (*pub)[0]
  // equals (*w)[1].
  for (int64_t i = 0; i < f.nPublic; ++i) EXPECT_EQ((*pub)[static_cast<size_t>(i)], (*w)[static_cast<size_t>(i + 1)]);

  EXPECT_TRUE(verifier::Verify(*vk, *proof, *pub));
  auto changed = *pub;
  // Adding one to a single signal must be enough to make the verification fail. It needs at least
  // one public signal, which both fixtures have.
  changed[0] += 1;
  EXPECT_FALSE(verifier::Verify(*vk, *proof, changed));
  // Written back out and read again, the proof still verifies.
  auto again = ParseProof(*ProofToJson(*proof));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(verifier::Verify(*vk, *again, *pub));
}

// GoogleTest does not allow a dash in the name of a parameterised test, so the folder names cannot
// be used as they are. Any folder that does not start with 's' is named mixer728, so a third
// fixture needs a name of its own here, as names must be unique.
INSTANTIATE_TEST_SUITE_P(Fixtures, RealKeys,
                         ::testing::Values(Fixture{"small-9", 10, 2, 16}, Fixture{"mixer-728", 731, 1, 1024}),
                         [](const auto& info) { return std::string(info.param.dir[0] == 's' ? "small9" : "mixer728"); });

}  // namespace
}  // namespace g16::parsers
