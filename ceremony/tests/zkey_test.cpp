// Phase 2 against the JS tool's files: zkey new and zkey beacon byte for
// byte, its keys verified, and every kind of tampering refused with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "binfmt/r1cs.hpp"
#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/zkey_phase2.hpp"
#include "ceremony/tests/phase2_inputs.hpp"
#include "ceremony/zkey_setup.hpp"
#include "testutil/shared.hpp"

namespace g16::ceremony {
namespace {

constexpr const char* kFixtures = "fixtures/ceremony/";

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class MemorySink final : public ZkeySink {
 public:
  std::vector<uint8_t> bytes;
  uint32_t sections = 0;
  void Section(uint32_t id, uint64_t size) override {
    ++sections;
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 4);
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 8);
  }
  void Bytes(std::span<const uint8_t> data) override { bytes.insert(bytes.end(), data.begin(), data.end()); }
};

// The fixture ceremony, loaded once for all tests.
struct Fixture {
  binfmt::R1csFile r1cs;
  Ptau ptau, other;
  std::string dir;
};

class Phase2 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir;
    G16_NEED_SHARED(dir, std::string(kFixtures) + "small_final.zkey");
    dir = testutil::SharedPath(kFixtures);
    if (!fixture_) {
      auto f = std::make_unique<Fixture>();
      f->dir = dir;
      f->r1cs = binfmt::R1csFile::Open(dir + "circuit.r1cs").value();
      f->ptau = OpenPtau(dir + "pot12_final.ptau").value();
      f->other = OpenPtau(dir + "pot12_other_final.ptau").value();
      fixture_ = std::move(f);
    }
  }
  static std::string Path(const std::string& name) { return fixture_->dir + name; }

  // The verdict on a key's bytes ("" sound), or "error: ..." for one that cannot be read.
  static std::string Verdict(const std::vector<uint8_t>& bytes, const Ptau* ptau = nullptr) {
    Result<ZkeyFile> key = ReadZkeyFile(bytes);
    if (!key.ok()) return "error: " + key.error().message;
    Result<ZkeyVerdict> v = VerifyZkey(fixture_->r1cs, ptau ? *ptau : fixture_->ptau, *key, nullptr, 2);
    if (!v.ok()) return "error: " + v.error().message;
    return v->problem;
  }

  static std::unique_ptr<Fixture> fixture_;
};
std::unique_ptr<Fixture> Phase2::fixture_;

TEST_F(Phase2, NewIsTheJsToolsSetupByteForByte) {
  // All wires from one walk of the circuit, then batches of a few terms
  // (one wire per walk where a wire alone has more).
  for (const uint64_t gatherTerms : {kZkeyGatherTerms, uint64_t{3}, uint64_t{1}}) {
    const InitialZkey init = InitialZkey::Make(fixture_->r1cs, fixture_->ptau, 2, gatherTerms).value();
    MemorySink sink;
    const Digest hash = init.Stream(sink, nullptr, 2);
    std::vector<uint8_t> file = {'z', 'k', 'e', 'y', 1, 0, 0, 0, 10, 0, 0, 0};
    file.insert(file.end(), sink.bytes.begin(), sink.bytes.end());
    EXPECT_EQ(sink.sections, 10u);
    EXPECT_TRUE(file == ReadAll(Path("small_0000.zkey"))) << "batches of " << gatherTerms << " terms";
    EXPECT_EQ(Hex(std::span(hash).first(4)), "b0c2ec9d");
  }

  // The same circuit on another ceremony's ptau has another circuit hash.
  MemorySink other;
  const Digest otherHash = InitialZkey::Make(fixture_->r1cs, fixture_->other, 2)->Stream(other, nullptr, 2);
  EXPECT_EQ(Hex(std::span(otherHash).first(4)), "8519e3ea");
}

TEST_F(Phase2, BeaconIsTheJsToolsByteForByte) {
  const ZkeyFile in = OpenZkeyFile(Path("small_0001.zkey")).value();
  Contributor who;
  who.name = "final beacon";
  who.beacon = true;
  who.beaconHash = ParseHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value();
  who.beaconExp = 10;
  const std::string out = ::testing::TempDir() + "/beacon.zkey";
  const Result<Digest> hash = Contribute(in, who, out, nullptr, 2);
  ASSERT_TRUE(hash.ok()) << hash.error().message;
  EXPECT_TRUE(ReadAll(out) == ReadAll(Path("small_final.zkey")));
  EXPECT_EQ(Hex(std::span(*hash).first(8)), "5f4301a66ef11c54");

  who.beaconExp = 9;
  EXPECT_FALSE(Contribute(in, who, out + ".bad", nullptr, 2).ok());
  EXPECT_FALSE(std::filesystem::exists(out + ".bad"));
}

TEST_F(Phase2, VerifyAcceptsTheCeremonysKeysAndRefusesAnotherCeremonys) {
  for (const char* k : {"small_0000.zkey", "small_0001.zkey", "small_final.zkey"}) {
    EXPECT_EQ(Verdict(ReadAll(Path(k))), "") << k;
  }
  EXPECT_EQ(Verdict(ReadAll(Path("small_final.zkey")), &fixture_->other).rfind("alpha1 differs", 0), 0u);
}

// A random contribution on top of the JS tool's key verifies, and its deltas moved.
TEST_F(Phase2, ContributionsVerify) {
  const ZkeyFile in = OpenZkeyFile(Path("small_final.zkey")).value();
  Contributor who;
  who.name = "g16";
  who.entropy = "test";
  const std::string out = ::testing::TempDir() + "/contributed.zkey";
  ASSERT_TRUE(Contribute(in, who, out, nullptr, 2).ok());
  const std::vector<uint8_t> bytes = ReadAll(out);
  EXPECT_EQ(Verdict(bytes), "");
  const ZkeyFile k = ReadZkeyFile(bytes).value();
  EXPECT_EQ(k.records.size(), 3u);
  EXPECT_EQ(k.records.back().name, "g16");
  EXPECT_FALSE(k.delta1 == in.delta1);
  // And it still proves: the prover's loader takes it whole.
  EXPECT_TRUE(binfmt::ReadZkey(bytes, nullptr, 2).ok());
}

// Each change a hostile file could make, and the reason verify gives.
TEST_F(Phase2, VerifyNamesWhatWasTamperedWith) {
  const std::vector<uint8_t> good = ReadAll(Path("small_final.zkey"));
  const ZkeyFile key = ReadZkeyFile(good).value();
  const auto offset = [&](uint32_t id) { return static_cast<size_t>(key.Body(id).data() - good.data()); };
  const size_t records = offset(binfmt::kSecContributions) + 68;
  const auto swap = [&](uint32_t id, size_t i, size_t j, size_t size) {
    return [=](std::vector<uint8_t>& b) {
      std::swap_ranges(b.begin() + offset(id) + i * size, b.begin() + offset(id) + (i + 1) * size,
                       b.begin() + offset(id) + j * size);
    };
  };
  // The first entry of B2 that is not the point at infinity (most B columns are empty).
  size_t b2 = 0;
  while (key.Body(binfmt::kSecB2)[b2 * 128] == 0 && key.Body(binfmt::kSecB2)[b2 * 128 + 1] == 0) ++b2;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* reason;  // the start of the verdict
  } const cases[] = {
      {"two C points swapped", swap(binfmt::kSecC, 3, 7, 64), "section 8 (C points) does not match"},
      {"two H points swapped", swap(binfmt::kSecH, 0, 5, 64), "section 9 (H points) does not match"},
      {"two A points swapped", swap(binfmt::kSecA, 1, 2, 64), "section 5 (A points) does not match the circuit and the ptau (entry 1)"},
      {"two B2 points swapped", swap(binfmt::kSecB2, b2, 0, 128), "section 7 (B2 points) does not match"},
      {"two IC points swapped", swap(binfmt::kSecIC, 0, 1, 64), "section 3 (IC) does not match"},
      {"a coefficient changed", [&](auto& b) { b[offset(binfmt::kSecCoefs) + 4 + 12] ^= 1; }, "section 4 (coefficients) does not match"},
      {"an H point off the curve", [&](auto& b) { b[offset(binfmt::kSecH) + 64 * 9] ^= 1; }, "section 9 (H points) entry 9"},
      {"a C point replaced by another", [&](auto& b) {
         std::memcpy(b.data() + offset(binfmt::kSecC), b.data() + offset(binfmt::kSecC) + 64, 64);
       }, "section 8 (C points) does not match"},
      {"a transcript changed", [&](auto& b) { b[records + 320] ^= 1; }, "contribution #1: inconsistent transcript"},
      {"g1_sx not delta' g1_s", [&](auto& b) {
         std::memcpy(b.data() + records + 128, b.data() + records + 64, 64);
       }, "contribution #1: inconsistent transcript"},
      {"the last record's g2_spx replaced by the generator", [&](auto& b) {
         // Record #1 takes 392 bytes and its 4 of parameters; g2_spx is outside every transcript of its own record.
         std::memcpy(b.data() + records + 396 + 192, b.data() + offset(binfmt::kSecGroth16) + 340, 128);
       }, "contribution #2: the proof of knowledge of delta fails"},
      {"the circuit hash changed", [&](auto& b) { b[offset(binfmt::kSecContributions)] ^= 1; },
       "contribution #1: inconsistent transcript"},
      {"delta1 not the last contribution's", [&](auto& b) {
         std::memcpy(b.data() + offset(binfmt::kSecGroth16) + 468, b.data() + records, 64);
       }, "delta1 is not the last contribution's"},
      {"gamma2 replaced by delta2", [&](auto& b) {
         std::memcpy(b.data() + offset(binfmt::kSecGroth16) + 340, b.data() + offset(binfmt::kSecGroth16) + 532, 128);
       }, "gamma2 is not the generator"},
      {"a truncated file", [&](auto& b) { b.resize(b.size() - 100); }, "error: "},
      {"a point at infinity for delta2", [&](auto& b) {
         std::memset(b.data() + offset(binfmt::kSecGroth16) + 532, 0, 128);
       }, "error: delta is the point at infinity"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.mutate(bytes);
    const std::string v = Verdict(bytes);
    EXPECT_EQ(v.rfind(c.reason, 0), 0u) << c.what << ": " << v;
  }
}

// The last record of a beacon is re-derived: a record whose points are a
// valid random contribution but claim to be the beacon is refused.
TEST_F(Phase2, ABeaconRecordMustFollowFromItsBeacon) {
  std::vector<uint8_t> bytes = ReadAll(Path("small_final.zkey"));
  const ZkeyFile key = ReadZkeyFile(bytes).value();
  const size_t records = static_cast<size_t>(key.Body(binfmt::kSecContributions).data() - bytes.data()) + 68;
  // Record #1 (random, named c1) marked as a beacon; its length field keeps it parseable.
  const size_t len = 2 + 2;  // "01 02 c1"
  ASSERT_EQ(bytes[records + 392], 1);
  const uint8_t beacon[] = {1, 2, 'c', '1', 2, 10, 3, 1, 0x42};
  bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(records + 392), bytes.begin() + static_cast<ptrdiff_t>(records + 392 + len));
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(records + 392), std::begin(beacon), std::end(beacon));
  const uint32_t type = 1, plen = sizeof beacon;
  std::memcpy(bytes.data() + records + 384, &type, 4);
  std::memcpy(bytes.data() + records + 388, &plen, 4);
  // The section grows by 5 bytes.
  const size_t sizeAt = records - 68 - 8;
  uint64_t size;
  std::memcpy(&size, bytes.data() + sizeAt, 8);
  size += sizeof beacon - len;
  std::memcpy(bytes.data() + sizeAt, &size, 8);
  EXPECT_EQ(Verdict(bytes), "contribution #1: the key does not follow from the beacon");
}

TEST_F(Phase2, NewRefusesWhatItCannotSetUp) {
  const Ptau unprepared = OpenPtau(Path("pot12_beacon.ptau")).value();
  const Result<InitialZkey> r = InitialZkey::Make(fixture_->r1cs, unprepared, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("not prepared"), std::string::npos);

  // A Lagrange point the key is made of, off its curve: named, not used.
  std::vector<uint8_t> bytes = ReadAll(Path("pot12_final.ptau"));
  const Ptau good = ReadPtau(bytes).value();
  const size_t at = static_cast<size_t>(good.Body(kLagrangeTauG1).data() - bytes.data()) + (1023 + 5) * 64;
  bytes[at] ^= 1;
  const Ptau bad = ReadPtau(bytes).value();
  const Result<InitialZkey> off = InitialZkey::Make(fixture_->r1cs, bad, 2);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, "section 12 entry 1028 is off its curve or has a coordinate not below q");
}

// From a domain of 2^15 on, the JS tool's circuit hash takes a whole chunk of
// 2^14 H powers at the end, one more than its count says; and where the
// domain fills the ptau, that power is the 64 bytes after tauG1 in the file,
// read through its field arithmetic unreduced. The expected hashes are the
// JS tool's (snarkjs 0.7.6 groth16 setup) on the files the disabled test
// below writes.
TEST(Phase2Synthetic, CircuitHashIsTheJsToolsPastTwoToTheFifteen) {
  const struct {
    unsigned log2n, power;
    const char* hash;  // the first 8 bytes
  } cases[] = {{15, 16, "f430e9f435533504"}, {15, 15, "e625e3fc4909ea4f"}};
  for (const auto& c : cases) {
    const binfmt::R1csFile r1cs = binfmt::R1csFile::FromBytes(binfmt::EncodeR1cs(testing::Circuit(c.log2n))).value();
    const std::vector<uint8_t> bytes = testing::Ptau(c.power);
    const Ptau ptau = ReadPtau(bytes).value();
    const InitialZkey init = InitialZkey::Make(r1cs, ptau, 0).value();
    MemorySink sink;
    const Digest hash = init.Stream(sink, nullptr, 0);
    EXPECT_EQ(Hex(std::span(hash).first(8)), c.hash) << "domain 2^" << c.log2n << ", ptau power " << c.power;
  }
}

// Writes the inputs of the test above (G16_PHASE2_OUT=DIR) for the JS tool:
// DIR/c15.r1cs, DIR/p15.ptau, DIR/p16.ptau; with G16_PHASE2_LOG2N=N instead
// DIR/cN.r1cs and DIR/pN.ptau (whole-process timings of the commands).
TEST(Phase2Synthetic, DISABLED_WriteInputsForTheJsTool) {
  const char* dir = std::getenv("G16_PHASE2_OUT");
  ASSERT_NE(dir, nullptr);
  const auto write = [&](const std::string& name, const std::vector<uint8_t>& b) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                         static_cast<std::streamsize>(b.size()));
  };
  if (const char* n = std::getenv("G16_PHASE2_LOG2N")) {
    const unsigned log2n = static_cast<unsigned>(std::stoul(n));
    write("c" + std::to_string(log2n) + ".r1cs", binfmt::EncodeR1cs(testing::Circuit(log2n)));
    write("p" + std::to_string(log2n) + ".ptau", testing::Ptau(log2n));
    return;
  }
  write("c15.r1cs", binfmt::EncodeR1cs(testing::Circuit(15)));
  write("p15.ptau", testing::Ptau(15));
  write("p16.ptau", testing::Ptau(16));
}

}  // namespace
}  // namespace g16::ceremony
