// The ceremony's hashes, randomness and keys against the JS tool's files.
#include <gtest/gtest.h>

#include <random>

#include "ceremony/hash.hpp"
#include "ceremony/keys.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/rng.hpp"
#include "testutil/shared.hpp"

namespace g16::ceremony {
namespace {

constexpr const char* kFixtures = "fixtures/ceremony/";

// A partial hash resumed with the rest of the input gives the digest of the
// whole, however the input was cut into updates (the stored state's buffer
// bookkeeping and libsodium's layout behind it).
TEST(Blake2b, PartialStateResumesToTheSameDigest) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{
           {64, 4096}, {64, 128}, {64, 129}, {1, 127, 1}, {256, 256, 1}, {64, 786432 % 5000}, {300, 1000, 2000}}) {
    Blake2b h;
    size_t at = 0;
    for (size_t c : cuts) {
      c = std::min(c, data.size() - at);
      h.Update(std::span(data).subspan(at, c));
      at += c;
    }
    const PartialHash partial = h.PartialState();
    const std::span<const uint8_t> rest = std::span(data).subspan(at);
    const Digest direct = Blake2b(h).Update(rest).Final();
    ASSERT_EQ(direct, Blake2b512(data));
    auto resumed = Blake2b::Resume(partial);
    ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(resumed->Update(rest).Final(), direct) << "cuts starting " << cuts[0];
  }
}

TEST(Blake2b, KnownDigests) {
  // BLAKE2b-512("abc"), RFC 7693 appendix A.
  const std::string abc = "abc";
  EXPECT_EQ(Hex(Blake2b512(std::span(reinterpret_cast<const uint8_t*>(abc.data()), 3))).substr(0, 32),
            "ba80a53f981c4d0d6a2797b69f12f6e9");
  EXPECT_EQ(FormatHash(FirstChallenge(12)).substr(0, 21), "\t\t9e63a5f6 2b96538d a");
}

TEST(Hex, ParsesAndRefuses) {
  EXPECT_EQ(Hex(*ParseHex("00ff7A")), "00ff7a");
  EXPECT_FALSE(ParseHex("abc").ok());
  EXPECT_FALSE(ParseHex("0x12").ok());
}

TEST(Names, CutAtSixtyFourUtf16Units) {
  EXPECT_EQ(CutName(std::string(70, 'a')), std::string(64, 'a'));
  // 63 units and then a character of two units: cut in half.
  EXPECT_EQ(CutName(std::string(63, 'a') + "\xF0\x9F\x98\x80"), std::string(63, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(CutName("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

// The beacon's secrets depend on its hash alone, and its public key on the
// challenge: both rebuilt exactly from the JS tool's beacon record.
TEST(Keys, BeaconKeyMatchesTheJsTool) {
  std::string path;
  G16_NEED_SHARED(path, std::string(kFixtures) + "pot12_beacon.ptau");
  auto ptau = OpenPtau(path);
  ASSERT_TRUE(ptau.ok()) << ptau.error().message;
  ASSERT_EQ(ptau->contributions.size(), 2u);
  const Contribution& beacon = ptau->contributions[1];
  ASSERT_EQ(beacon.type, 1u);
  EXPECT_EQ(beacon.name, "final beacon");
  ChaChaRng rng(BeaconSeed(*beacon.beaconHash, *beacon.beaconExp));
  Secrets s;
  const PublicKey k = DeriveKey(rng, ptau->contributions[0].nextChallenge, s);
  uint8_t got[kPublicKeySize], want[kPublicKeySize];
  WritePublicKeyLem(k, got);
  WritePublicKeyLem(beacon.key, want);
  EXPECT_EQ(std::vector<uint8_t>(got, got + kPublicKeySize), std::vector<uint8_t>(want, want + kPublicKeySize));
  // tau' as the formats document gives it.
  EXPECT_EQ(s.tau.ToBigInt().get_str(16), "8ae70c3a45c92ad9c63de72a10cfee1d05d61cf5472f4bd3fb38ac464c658f");
}

TEST(Keys, ProofsOfKnowledgeOfTheJsToolsRecords) {
  std::string path;
  G16_NEED_SHARED(path, std::string(kFixtures) + "pot12_beacon.ptau");
  auto ptau = OpenPtau(path);
  ASSERT_TRUE(ptau.ok()) << ptau.error().message;
  const Digest first = FirstChallenge(12);
  EXPECT_EQ(FailedProofOfKnowledge(ptau->contributions[0].key, first), nullptr);
  EXPECT_EQ(FailedProofOfKnowledge(ptau->contributions[1].key, ptau->contributions[0].nextChallenge), nullptr);
  // Against another challenge, or with one point changed, they fail.
  EXPECT_STREQ(FailedProofOfKnowledge(ptau->contributions[1].key, first), "tau");
  PublicKey k = ptau->contributions[0].key;
  k.alpha.g1_sx = k.beta.g1_sx;
  EXPECT_STREQ(FailedProofOfKnowledge(k, first), "alpha");
}

// A record written back gives the bytes it was read from.
TEST(Ptau, RecordsRoundTrip) {
  std::string path;
  G16_NEED_SHARED(path, std::string(kFixtures) + "pot12_beacon.ptau");
  auto ptau = OpenPtau(path);
  ASSERT_TRUE(ptau.ok());
  std::vector<uint8_t> body{2, 0, 0, 0};
  for (const Contribution& c : ptau->contributions) WriteRecord(c, body);
  const auto original = ptau->Body(kContributions);
  EXPECT_EQ(body, std::vector<uint8_t>(original.begin(), original.end()));
}

}  // namespace
}  // namespace g16::ceremony
