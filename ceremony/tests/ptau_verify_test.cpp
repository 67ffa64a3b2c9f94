// ptau verify on the JS tool's files and on hostile changes of them: every
// change is refused with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "ceremony/ptau_ops.hpp"
#include "curve/tests/group_test_util.hpp"
#include "testutil/shared.hpp"

namespace g16::ceremony {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// For input that must at least parse: a read or verify Error is recorded as a test failure and
// gives an empty report. A damaged file therefore has to be refused by VerifyPtau's report, not by
// ReadPtau. The Ptau reads bytes in place, so it stays inside this call.
VerifyReport Verify(const std::vector<uint8_t>& bytes) {
  auto p = ReadPtau(bytes);
  EXPECT_TRUE(p.ok()) << p.error().message;
  if (!p.ok()) return {};
  auto r = VerifyPtau(*p, 0, [](const std::string&) {});
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : VerifyReport{};
}

TEST(PtauVerify, AcceptsTheJsToolsFiles) {
  for (const char* name : {"pot12_final.ptau", "pot12_other_final.ptau", "pot12_beacon.ptau"}) {
    std::string path;
    G16_NEED_SHARED(path, std::string("fixtures/ceremony/") + name);
    const VerifyReport r = Verify(ReadAll(path));
    EXPECT_TRUE(r.ok) << name << ": " << r.problem;
    // The two final files are prepared ones with sections 12..15; the beacon file stops at section
    // 7, and the report must tell them apart.
    EXPECT_EQ(r.lagrange, std::string(name) != "pot12_beacon.ptau");
  }
  std::string path;
  // A file without records is well formed, so the refusal arrives as the report's problem and not
  // as an Error.
  G16_NEED_SHARED(path, "fixtures/ceremony/pot12_0000.ptau");
  EXPECT_EQ(Verify(ReadAll(path)).problem, "This file has no contribution! It cannot be used in production");
}

// Where a section's body starts in the file.
uint64_t Offset(const std::vector<uint8_t>& bytes, uint32_t id) {
  const auto c = binfmt::ReadContainer(bytes, "ptau", 1);
  for (const auto& s : c->sections)
    if (s.id == id) return s.offset;
  // The failure is not fatal: the caller goes on with offset 0, the start of the file, but the
  // test is already marked as failed.
  ADD_FAILURE() << "no section " << id;
  return 0;
}

// size is the bytes per point, 64 in G1 and 128 in G2. i and j must differ, as swap_ranges needs
// ranges that do not overlap. With size 64, points 3 and 4 are bytes 192..255 and 256..319 of the
// body. Each point stays valid by itself, so only a check of the order can notice the swap.
void SwapPoints(std::vector<uint8_t>& b, uint32_t id, size_t size, uint64_t i, uint64_t j) {
  const uint64_t o = Offset(b, id);
  std::swap_ranges(b.begin() + o + i * size, b.begin() + o + (i + 1) * size, b.begin() + o + j * size);
}

// Copies the point's memory as it stands, which works because the file holds the same affine
// Montgomery words. memcpy also copes with an unaligned position.
template <class P>
void SetPoint(std::vector<uint8_t>& b, uint64_t at, const P& p) {
  std::memcpy(b.data() + at, &p, sizeof p);
}

// A point of the twist's group of order dividing its cofactor: r times a
// random twist point. Added to a G2 point it leaves the subgroup.
curve::G2Jacobian Torsion() {
  std::mt19937_64 rng(curve::testutil::Seed("torsion point"));
  const curve::G2Affine q = curve::testutil::RandomTwistPoint(rng);
  // Multiplying by r removes the part of order r and leaves what the cofactor's part contributes.
  return curve::ScalarMulReference(curve::G2Jacobian::FromAffine(q), ff::ScalarFieldTag::kModulus);
}

TEST(PtauVerify, RefusesEveryChangeWithItsReason) {
  std::string path;
  G16_NEED_SHARED(path, "fixtures/ceremony/pot12_final.ptau");
  const std::vector<uint8_t> good = ReadAll(path);
  // Section 7: u32 count, the 1,511-byte record "first", then the beacon's.
  const uint64_t rec1 = Offset(good, kContributions) + 4, rec2 = rec1 + 1511;
  // Positions used below within a record: tauG1 at 0, tauG2 at 64, alphaG1 at 192, the key from
  // 448, the next challenge at 1432, the parameters from 1504. The first record's 1,511 bytes are
  // 1504 plus type, length and the five letters of its name. In the beacon's record the hash
  // starts at 1504 + 2 + 12 + 2 + 2 = 1522, after a 12-byte name with its type and length, the
  // exponent pair, and the hash's own type and length.
  const uint64_t g2 = Offset(good, kTauG2);
  // reason is a regular expression searched for within the problem, so part of the message is
  // enough and a literal ^ has to be escaped.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* reason;
  };
  // In a Lagrange section block 2^k starts at point 2^k - 1, the sum of the blocks before it.
  // Points 8191 and 8192 thus open block 2^13, 3 and 4 block 2^2, 1023 and 1024 block 2^10.
  // Swapping 0 and 1 exchanges the only point of block 2^0 with the first of block 2^1, and the
  // smaller block is the one reported. The changes keep the file's length, so offsets taken from
  // the good file hold in the copy.
  const Case cases[] = {
      {"two tauG1 points swapped", [](auto& b) { SwapPoints(b, kTauG1, 64, 3, 4); }, "tauG1 section: powers do not match"},
      {"two tauG2 points swapped", [](auto& b) { SwapPoints(b, kTauG2, 128, 5, 9); }, "tauG2 section: powers do not match"},
      {"two alphaTauG1 points swapped", [](auto& b) { SwapPoints(b, kAlphaTauG1, 64, 100, 4000); },
       "alphaTauG1 section: powers do not match"},
      {"two betaTauG1 points swapped", [](auto& b) { SwapPoints(b, kBetaTauG1, 64, 2, 3); },
       "betaTauG1 section: powers do not match"},
      {"betaG2 replaced", [](auto& b) { SetPoint(b, Offset(b, kBetaG2), curve::G2Affine::Generator()); },
       "betaG2 section: not the last contribution's betaG2"},
      {"tauG1's first point replaced", [](auto& b) { SwapPoints(b, kTauG1, 64, 0, 2); },
       "tauG1 section: its first point is not the generator"},
      {"lagrange tauG1 points swapped", [](auto& b) { SwapPoints(b, kLagrangeTauG1, 64, 8191, 8192); },
       "lagrange tauG1 section: block 2\\^13 is not the Lagrange form of tauG1"},
      {"lagrange tauG2 points swapped", [](auto& b) { SwapPoints(b, kLagrangeTauG2, 128, 3, 4); },
       "lagrange tauG2 section: block 2\\^2 is not"},
      {"lagrange alphaTauG1 points swapped", [](auto& b) { SwapPoints(b, kLagrangeAlphaTauG1, 64, 1023, 1024); },
       "lagrange alphaTauG1 section: block 2\\^10 is not"},
      {"lagrange betaTauG1 points swapped", [](auto& b) { SwapPoints(b, kLagrangeBetaTauG1, 64, 0, 1); },
       "lagrange betaTauG1 section: block 2\\^0 is not"},
      {"a tauG1 point at infinity", [](auto& b) { SetPoint(b, Offset(b, kTauG1) + 5 * 64, curve::G1Affine::Identity()); },
       "tauG1 point 5 is the point at infinity"},
      {"a tauG1 point off the curve", [](auto& b) { b[Offset(b, kTauG1) + 9 * 64] ^= 1; }, "tauG1 point 9 is not on the curve"},
      {"a tauG1 coordinate above q", [](auto& b) { std::memset(b.data() + Offset(b, kTauG1) + 9 * 64, 0xff, 32); },
       "tauG1 point 9 has a coordinate not below q"},
      {"a tauG2 point outside the subgroup",
       [g2](auto& b) {
         curve::G2Affine p;
         std::memcpy(&p, b.data() + g2 + 7 * 128, sizeof p);
         // The sum still satisfies the curve equation, so a check for being on the curve cannot
         // catch it; only a subgroup check can.
         SetPoint(b, g2 + 7 * 128, curve::G2Jacobian().Add(curve::G2Jacobian::FromAffine(p), Torsion()).ToAffine());
       },
       "tauG2 section: a point is outside the subgroup of order r"},
      {"a lagrange tauG2 point outside the subgroup",
       [](auto& b) {
         // Point 4095 = 2^12 - 1 is the first of block 2^12, the section's last block at power 12.
         // The change breaks both the block's relation and the subgroup, so either reason is
         // accepted.
         const uint64_t at = Offset(b, kLagrangeTauG2) + 4095 * 128;
         curve::G2Affine p;
         std::memcpy(&p, b.data() + at, sizeof p);
         SetPoint(b, at, curve::G2Jacobian().Add(curve::G2Jacobian::FromAffine(p), Torsion()).ToAffine());
       },
       "lagrange tauG2 section: (block 2\\^12 is not|a point is outside the subgroup)"},
      {"the last next challenge changed", [rec2](auto& b) { b[rec2 + 1432] ^= 1; }, "the hash chain is broken"},
      {"the first next challenge changed", [rec1](auto& b) { b[rec1 + 1432] ^= 1; },
       "contribution #2: (the beacon's key does not follow|the proof of knowledge)"},
      {"a proof of knowledge broken",
       [rec1](auto& b) { std::memcpy(b.data() + rec1 + 448 + 64, b.data() + rec1 + 448 + 192, 64); },
       "contribution #1: the proof of knowledge of tau fails"},
      {"a record point at infinity", [rec1](auto& b) { std::memset(b.data() + rec1 + 192, 0, 64); },
       "contribution #1: its alphaG1 is the point at infinity"},
      {"a record's tauG2 outside the subgroup",
       [rec1](auto& b) {
         curve::G2Affine p;
         std::memcpy(&p, b.data() + rec1 + 64, sizeof p);
         SetPoint(b, rec1 + 64, curve::G2Jacobian().Add(curve::G2Jacobian::FromAffine(p), Torsion()).ToAffine());
       },
       "contribution #1: its tauG2 is not in the subgroup of order r"},
      {"a record's tauG1 from another key", [rec1](auto& b) { std::memcpy(b.data() + rec1, b.data() + rec1 + 256, 64); },
       "contribution #1: tauG1 does not follow from the previous one by its key"},
      {"the beacon's hash changed", [rec2](auto& b) { b[rec2 + 1504 + 2 + 12 + 2 + 2] ^= 1; },
       "contribution #2: the beacon's key does not follow from its hash and exponent"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, so the reason found belongs to
    // this one change.
    std::vector<uint8_t> bad = good;
    c.change(bad);
    const VerifyReport r = Verify(bad);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_TRUE(std::regex_search(r.problem, std::regex(c.reason))) << c.what << ": " << r.problem;
  }
}

// Unlike the changes above, these must already fail in ReadPtau, before any point is checked.
TEST(PtauRead, RefusesMalformedFiles) {
  std::string path;
  G16_NEED_SHARED(path, "fixtures/ceremony/pot12_beacon.ptau");
  const std::vector<uint8_t> good = ReadAll(path);
  std::vector<uint8_t> cut(good.begin(), good.end() - 100);
  EXPECT_FALSE(ReadPtau(cut).ok());
  std::vector<uint8_t> power = good;
  // The power follows n8 (4 bytes) and q (32 bytes), and its low byte comes first. 29 is just
  // above kMaxPower; the section sizes would not fit it either, so the exact message shows that
  // the range is checked before them.
  power[Offset(good, kHeader) + 36] = 29;
  EXPECT_EQ(ReadPtau(power).error().message, "power 29 outside 1..28");
  std::vector<uint8_t> params = good;
  // The byte after the count and the first record's fixed part is the type of its first parameter;
  // the format knows 1, 2 and 3.
  params[Offset(good, kContributions) + 4 + 1504] = 7;  // an unknown parameter type
  EXPECT_FALSE(ReadPtau(params).ok());
}

}  // namespace
}  // namespace g16::ceremony
