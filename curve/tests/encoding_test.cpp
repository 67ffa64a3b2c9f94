// Point encoding: round trips, the order of the decoding checks, and the
// public BN254 precompile vectors (valid cases give the expected bytes, invalid
// ones are refused with the matching failure).
#include "curve/encoding.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "curve/tests/group_test_util.hpp"
#include "testutil/shared.hpp"

namespace g16::curve {
namespace {

using Bytes = std::vector<uint8_t>;

// The decoder's message texts, matched verbatim, so rewording one in the decoder breaks these
// tests. A coordinate above p and one equal to p are told apart, while a point off the curve and a
// twist point outside G2 share kMalformed.
const std::string kNotEnough = "not enough data";
const std::string kExceeds = "coordinate exceeds modulus";
const std::string kEquals = "coordinate equals modulus";
const std::string kMalformed = "malformed point";

// An odd digit count is recorded as a test failure but does not stop the conversion: the size
// rounds down and the last digit is dropped, so "0x0a1" gives the single byte 0a. An empty string
// or a bare "0x" gives no bytes.
Bytes Hex(std::string s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  EXPECT_EQ(s.size() % 2, 0u) << s;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// 32 big-endian bytes of a value below 2^256.
std::array<uint8_t, 32> Be32(const mpz_class& v) {
  // mpz_export writes no leading zero bytes and reports a count of 0 for the value 0, so the bytes
  // are copied against the end of a zeroed array. The value 2 exports one byte, which lands in
  // out[31].
  std::array<uint8_t, 32> out{};
  size_t count = 0;
  uint8_t buf[32];
  mpz_export(buf, &count, 1, 1, 1, 0, v.get_mpz_t());
  std::copy(buf, buf + count, out.end() - count);
  return out;
}

// Coordinates are not reduced mod p, which lets the tables below encode p, p + 1 or 2^256 - 1 and
// reach the range checks. EncodeG1 and EncodeG2 take field elements and cannot serve for that.
Bytes Concat(std::initializer_list<mpz_class> coords) {
  Bytes out;
  for (const mpz_class& c : coords) {
    const auto b = Be32(c);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Folds success into the text "ok", so a table row needs one string for either outcome.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message;
}

Bytes EncodedG1(const G1Affine& p) {
  Bytes out(kG1EncodedSize);
  EncodeG1(p, out.data());
  return out;
}
Bytes EncodedG2(const G2Affine& p) {
  Bytes out(kG2EncodedSize);
  EncodeG2(p, out.data());
  return out;
}

const mpz_class kP = testutil::ToMpz(Fp::kModulus);
// The largest value 32 bytes can hold, for the far end of the range check.
const mpz_class kTop = (mpz_class(1) << 256) - 1;

TEST(Encoding, RoundTripAndLayout) {
  std::mt19937_64 rng(testutil::Seed("encoding"));
  // The generators pin the layout: G1 x || y, G2 x.c1 || x.c0 || y.c1 || y.c0.
  EXPECT_EQ(EncodedG1(G1Affine::Generator()), Concat({1, 2}));
  const G2Affine g2 = G2Affine::Generator();
  EXPECT_EQ(EncodedG2(g2), Concat({g2.x.c1.ToBigInt(), g2.x.c0.ToBigInt(), g2.y.c1.ToBigInt(), g2.y.c0.ToBigInt()}));
  EXPECT_EQ(EncodedG1(G1Affine::Identity()), Bytes(64, 0));
  EXPECT_EQ(EncodedG2(G2Affine::Identity()), Bytes(128, 0));
  for (int i = 0; i < 4; ++i) {
    const G1Affine p = ScalarMul(G1Affine::Generator(), testutil::RandomBelow(rng, testutil::ToMpz(ff::ScalarFieldTag::kModulus))).ToAffine();
    const G2Affine q = ScalarMul(G2Affine::Generator(), testutil::RandomBelow(rng, testutil::ToMpz(ff::ScalarFieldTag::kModulus))).ToAffine();
    Bytes e1 = EncodedG1(p), e2 = EncodedG2(q);
    // Bytes after the point are ignored.
    e1.insert(e1.end(), {0xff, 0x01});
    e2.insert(e2.end(), 64, 0xee);
    EXPECT_EQ(*DecodeG1(e1), p);
    EXPECT_EQ(*DecodeG2(e2), q);
    EXPECT_EQ(*DecodeG1Unchecked(e1), p);
    EXPECT_EQ(*DecodeG2Unchecked(e2), q);
  }
  Bytes zeros(200, 0);
  EXPECT_TRUE(DecodeG1(zeros)->IsIdentity());
  EXPECT_TRUE(DecodeG2(zeros)->IsIdentity());
  zeros[150] = 1;  // beyond the point: still the identity
  EXPECT_TRUE(DecodeG2(zeros)->IsIdentity());
}

// For G1 and G2 alike, want is the result of the full decoder. The unchecked decoder's result is
// derived from it in the loops.
struct DecodeCase {
  const char* name;
  Bytes input;
  std::string want;  // error text, or "ok"
};

TEST(Encoding, G1ChecksInOrder) {
  // The curve is y^2 = x^3 + 3, so (1, 3) fails as 9 against 4, (0, 1) as 1 against 3, and (p - 1,
  // p - 1), which is (-1, -1), as 1 against 2. Rows with two bad coordinates give them different
  // errors, so the message shows which was checked first.
  const DecodeCase cases[] = {
      {"empty", {}, kNotEnough},
      {"63 bytes", Bytes(63, 0), kNotEnough},
      {"63 bytes of garbage", Bytes(63, 0xff), kNotEnough},
      {"x = p", Concat({kP, 2}), kEquals},
      {"x = p + 1", Concat({kP + 1, 2}), kExceeds},
      {"x = 2^256 - 1", Concat({kTop, 0}), kExceeds},
      {"y = p", Concat({1, kP}), kEquals},
      {"y = 2^256 - 1", Concat({1, kTop}), kExceeds},
      {"x decides over y", Concat({kP, kTop}), kEquals},
      {"x decides over y (2)", Concat({kTop, kP}), kExceeds},
      {"range before curve", Concat({0, kP}), kEquals},
      {"not on the curve", Concat({1, 3}), kMalformed},
      {"(0, 1): only all-zero is the identity", Concat({0, 1}), kMalformed},
      {"(1, 0)", Concat({1, 0}), kMalformed},
      {"(1, p - 2) = -G", Concat({1, kP - 2}), "ok"},
      {"p - 1 coordinates", Concat({kP - 1, kP - 1}), kMalformed},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(ErrorOf(DecodeG1(c.input)), c.want) << c.name;
    // Skipping the curve check may change only kMalformed into "ok"; length and range errors must
    // stay the same.
    const std::string unchecked = c.want == kMalformed ? "ok" : c.want;
    const Result<G1Affine> u = DecodeG1Unchecked(c.input);
    EXPECT_EQ(ErrorOf(u), unchecked) << c.name;
    if (u.ok()) {
      // CheckG1 returns a value when the point is bad. This ties the two routes together:
      // unchecked decoding followed by CheckG1 must refuse exactly what DecodeG1 refuses.
      EXPECT_EQ(CheckG1(*u).has_value(), c.want == kMalformed) << c.name;
    }
  }
}

TEST(Encoding, G2ChecksInOrder) {
  std::mt19937_64 rng(testutil::Seed("encoding-g2"));
  const G2Affine g = G2Affine::Generator();
  const mpz_class x1 = g.x.c1.ToBigInt(), x0 = g.x.c0.ToBigInt(), y1 = g.y.c1.ToBigInt(), y0 = g.y.c0.ToBigInt();
  // On the twist but outside G2.
  const G2Affine t = testutil::RandomTwistPoint(rng);
  // The last table row expects this point to be refused, which holds only if it lies outside G2,
  // so a random point that happened to be inside must stop the test here.
  ASSERT_FALSE(t.IsInSubgroup());
  // Coordinates are listed in wire order, x.c1, x.c0, y.c1, y.c0. The row {0, 1, 0, 2} is G1's
  // generator (1, 2) lifted to F_p2: it satisfies y^2 = x^3 + 3, but the twist has another
  // constant.
  const DecodeCase cases[] = {
      {"127 bytes", Bytes(127, 0), kNotEnough},
      {"64 bytes", Concat({x1, x0}), kNotEnough},
      {"generator", Concat({x1, x0, y1, y0}), "ok"},
      {"x.c1 = p", Concat({kP, x0, y1, y0}), kEquals},
      {"x.c0 = p", Concat({x1, kP, y1, y0}), kEquals},
      {"y.c1 > p", Concat({x1, x0, kP + 5, y0}), kExceeds},
      {"y.c0 = p", Concat({x1, x0, y1, kP}), kEquals},
      {"x.c1 decides over x.c0", Concat({kTop, kP, y1, y0}), kExceeds},
      {"x.c1 decides over x.c0 (2)", Concat({kP, kTop, y1, y0}), kEquals},
      {"x.c0 decides over y", Concat({x1, kP + 1, kP, kP}), kExceeds},
      {"coordinates swapped within x", Concat({x0, x1, y1, y0}), kMalformed},
      {"not on the twist", Concat({x1, x0, y1, y0 + 1}), kMalformed},
      {"G1's curve, not the twist", Concat({0, 1, 0, 2}), kMalformed},
      {"twist point outside G2", EncodedG2(t), kMalformed},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(ErrorOf(DecodeG2(c.input)), c.want) << c.name;
    const Result<G2Affine> u = DecodeG2Unchecked(c.input);
    EXPECT_EQ(ErrorOf(u), c.want == kMalformed ? "ok" : c.want) << c.name;
    if (u.ok()) {
      EXPECT_EQ(CheckG2(*u).has_value(), c.want == kMalformed) << c.name;
    }
  }
  // Encoding and unchecked decoding carry a point outside the subgroup through unchanged, so the
  // table's refusal of it comes from the subgroup check and not from damaged bytes.
  EXPECT_EQ(*DecodeG2Unchecked(EncodedG2(t)), t);
  EXPECT_FALSE(CheckG1(G1Affine::Identity()).has_value());
  EXPECT_FALSE(CheckG2(G2Affine::Identity()).has_value());
}

// ---- public precompile vectors --------------------------------------------

// Each test names the vector files it reads (G16_NEED_SHARED) before it starts.
std::string ReadVectorFile(const std::string& path) {
  // A file that cannot be opened is a non-fatal failure and yields an empty string, which the
  // callers then meet as a JSON parse error or as zero rows. Binary mode keeps any carriage
  // returns, which the CSV readers handle.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An input shorter than the operation is right-padded with zeros, a longer one
// truncated.
Bytes Fit(Bytes in, size_t n) {
  // One resize does both jobs. Empty input to the addition becomes 128 zero bytes, that is two
  // identities, and the result is 64 zero bytes.
  in.resize(n, 0);
  return in;
}

// G1 addition on 128 input bytes, the result encoded.
Result<Bytes> PrecompileAdd(const Bytes& input) {
  // The spans below point into this copy, so it has to outlive both decodes. The first point is
  // decoded first, and its error hides one in the second.
  const Bytes in = Fit(input, 128);
  const Result<G1Affine> a = DecodeG1(std::span(in).first(64));
  if (!a.ok()) return a.error();
  const Result<G1Affine> b = DecodeG1(std::span(in).subspan(64));
  if (!b.ok()) return b.error();
  G1Jacobian sum;
  sum.AddMixed(G1Jacobian::FromAffine(*a), *b);
  return EncodedG1(sum.ToAffine());
}

// G1 point (64 bytes) times a 32-byte big-endian scalar (any 256-bit value).
Result<Bytes> PrecompileMul(const Bytes& input) {
  const Bytes in = Fit(input, 96);
  const Result<G1Affine> a = DecodeG1(std::span(in).first(64));
  if (!a.ok()) return a.error();
  ff::Limbs k{};
  // Turns big-endian bytes into little-endian 64-bit limbs. Byte i = 0 is the most significant and
  // goes to k[3] shifted by 56; byte i = 31 goes to k[0] unshifted. The scalar is not reduced
  // here, so values of r and above reach ScalarMul as they are.
  for (int i = 0; i < 32; ++i) k[(31 - i) / 8] |= static_cast<uint64_t>(in[64 + i]) << (8 * ((31 - i) % 8));
  G1Jacobian r;
  r.ScalarMul(G1Jacobian::FromAffine(*a), k);
  return EncodedG1(r.ToAffine());
}

using Op = Result<Bytes> (*)(const Bytes&);

// For files of valid cases only: an error from op ends the suite at that case. The fatal ASSERT
// macros need a function returning void.
void RunJsonSuite(const std::string& file, Op op) {
  rapidjson::Document doc;
  doc.Parse(ReadVectorFile(file).c_str());
  ASSERT_FALSE(doc.HasParseError()) << file;
  int n = 0;
  for (const auto& c : doc["data"].GetArray()) {
    const Result<Bytes> got = op(Hex(c["Input"].GetString()));
    ASSERT_TRUE(got.ok()) << c["Name"].GetString() << ": " << got.error().message;
    EXPECT_EQ(*got, Hex(c["Expected"].GetString())) << c["Name"].GetString();
    ++n;
  }
  // Keeps an empty or cut-down data array from passing without testing anything.
  EXPECT_GT(n, 10) << file;
}

// The decoder's failure that a vector's description names.
std::vector<std::string> FailuresFor(const std::string& description) {
  // The description does not say whether the coordinate equals p or exceeds it, so both messages
  // are accepted. The first matching phrase decides, and an unknown description fails the test
  // instead of being skipped.
  if (description.find("not in field") != std::string::npos || description.find(">= p") != std::string::npos)
    return {kExceeds, kEquals};
  if (description.find("not on curve") != std::string::npos || description.find("not in subgroup") != std::string::npos)
    return {kMalformed};
  if (description.find("length") != std::string::npos) return {kNotEnough};
  ADD_FAILURE() << "unknown failure description: " << description;
  return {};
}

void ExpectFailure(const Result<Bytes>& got, const std::string& description, const std::string& name) {
  // Must be fatal, since error() below is read only from a failed result.
  ASSERT_FALSE(got.ok()) << name;
  const std::vector<std::string> allowed = FailuresFor(description);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), got.error().message), allowed.end())
      << name << ": got \"" << got.error().message << "\" for \"" << description << "\"";
}

// Rows "input,result,gas,notes"; notes may hold commas. Returns (valid, invalid) counts.
std::pair<int, int> RunCsvSuite(const std::string& file, Op op) {
  std::istringstream in(ReadVectorFile(file));
  std::string line;
  std::getline(in, line);  // header
  // The header is row 1, so the first data row is reported as 2 and the numbers match the file's
  // lines. Blank lines are counted too.
  int valid = 0, invalid = 0, row = 1;
  while (std::getline(in, line)) {
    ++row;
    if (line.empty()) continue;
    // For "ab,cd,375," the commas are at 2, 5 and 9: the input is "ab", the result "cd" and the
    // notes are empty. Everything after the third comma belongs to the notes.
    const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
    if (c3 == std::string::npos) {
      ADD_FAILURE() << file << ":" << row << " malformed row";
      continue;
    }
    const std::string input = line.substr(0, c1), result = line.substr(c1 + 1, c2 - c1 - 1);
    std::string notes = line.substr(c3 + 1);
    // With CRLF line ends a valid row would otherwise have "\r" as its notes and be taken for an
    // expected failure.
    notes.erase(std::remove(notes.begin(), notes.end(), '\r'), notes.end());
    const Result<Bytes> got = op(Hex(input));
    const std::string where = file + ":" + std::to_string(row);
    if (notes.empty()) {
      ++valid;
      EXPECT_TRUE(got.ok()) << where << ": " << ErrorOf(got);
      if (got.ok()) {
        EXPECT_EQ(*got, Hex(result)) << where;
      }
    } else {
      ++invalid;
      ExpectFailure(got, notes, where);
    }
  }
  return {valid, invalid};
}

TEST(PrecompileVectors, AddJson) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/add.json");
  RunJsonSuite(path, PrecompileAdd);
}

TEST(PrecompileVectors, MulJson) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/mul.json");
  RunJsonSuite(path, PrecompileMul);
}

TEST(PrecompileVectors, AddCsv) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/add.csv");
  const auto [valid, invalid] = RunCsvSuite(path, PrecompileAdd);
  EXPECT_GT(valid, 100);
  // An exact count, so an invalid row that lost its notes and passed as valid would show up here.
  // It has to follow any change of the vector file.
  EXPECT_EQ(invalid, 6);
}

TEST(PrecompileVectors, MulCsv) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/mul.csv");
  const auto [valid, invalid] = RunCsvSuite(path, PrecompileMul);
  EXPECT_GT(valid, 100);
  EXPECT_EQ(invalid, 4);
}

// Pairing inputs are (G1, G2) pairs of 192 bytes without padding; a short tail
// leaves the G2 decoder without enough data.
Result<Bytes> DecodePairingInput(const Bytes& in) {
  std::span<const uint8_t> rest(in);
  // The body runs at least once, so empty input is refused as too short, though PairingCheck
  // accepts an empty list; callers with valid empty inputs skip them first. A 256-byte input
  // passes the first round and fails in the second, where 64 bytes satisfy the G1 decoder and
  // leave none for G2.
  do {
    const Result<G1Affine> a = DecodeG1(rest);
    if (!a.ok()) return a.error();
    const Result<G2Affine> b = DecodeG2(rest.subspan(std::min<size_t>(64, rest.size())));
    if (!b.ok()) return b.error();
    // Valid points re-encode to the same bytes.
    Bytes enc = EncodedG1(*a);
    const Bytes enc2 = EncodedG2(*b);
    enc.insert(enc.end(), enc2.begin(), enc2.end());
    // Reads 192 bytes of rest, which are there because both decoders have succeeded on 64 and 128
    // bytes.
    if (!std::equal(enc.begin(), enc.end(), rest.begin())) return Error{"re-encoding differs"};
    rest = rest.subspan(std::min<size_t>(192, rest.size()));
  } while (!rest.empty());
  // The empty value only signals success; no pairing is computed.
  return Bytes{};
}

TEST(PrecompileVectors, Failures) {
  std::string path;
  G16_NEED_SHARED(path, "testvectors/bn254/failures.json");
  rapidjson::Document doc;
  doc.Parse(ReadVectorFile(path).c_str());
  ASSERT_FALSE(doc.HasParseError());
  // Pairs each array of the file with its operation. For the pairing, decoding alone must already
  // produce the expected failure.
  const std::pair<const char*, Op> ops[] = {
      {"bn256add", PrecompileAdd}, {"bn256mul", PrecompileMul}, {"ecpairing", DecodePairingInput}};
  int n = 0;
  for (const auto& [key, op] : ops) {
    for (const auto& c : doc[key].GetArray()) {
      ExpectFailure(op(Hex(c["Input"].GetString())), c["ExpectedError"].GetString(), c["Name"].GetString());
      ++n;
    }
  }
  EXPECT_EQ(n, 8);
}

// The pairing vectors carry many valid G2 points from outside this code base:
// all of them decode (subgroup test included) and re-encode to their bytes.
TEST(PrecompileVectors, PairingPointsDecode) {
  std::string json, csvPath;
  G16_NEED_SHARED(json, "testvectors/bn254/pairing.json");
  G16_NEED_SHARED(csvPath, "testvectors/bn254/pairing.csv");
  rapidjson::Document doc;
  doc.Parse(ReadVectorFile(json).c_str());
  ASSERT_FALSE(doc.HasParseError());
  for (const auto& c : doc["data"].GetArray()) {
    const Bytes in = Hex(c["Input"].GetString());
    // An empty list of pairs is a valid pairing input, but DecodePairingInput would refuse it.
    if (in.empty()) continue;
    const Result<Bytes> got = DecodePairingInput(in);
    EXPECT_TRUE(got.ok()) << c["Name"].GetString() << ": " << ErrorOf(got);
  }
  std::istringstream csv(ReadVectorFile(csvPath));
  std::string line;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    const size_t c1 = line.find(','), c3 = line.find(',', line.find(',', c1 + 1) + 1);
    if (c3 == std::string::npos || line.substr(0, c1).empty()) continue;
    const std::string notes = line.substr(c3 + 1);
    const Result<Bytes> got = DecodePairingInput(Hex(line.substr(0, c1)));
    // The notes keep their carriage return here, so a lone "\r" also marks a valid row. In failure
    // notes it does no harm, because FailuresFor searches for phrases within the text.
    if (notes.empty() || notes == "\r") {
      EXPECT_TRUE(got.ok()) << line.substr(0, 40) << ": " << ErrorOf(got);
    } else {
      ExpectFailure(got, notes, line.substr(0, 40));
    }
  }
}

}  // namespace
}  // namespace g16::curve
