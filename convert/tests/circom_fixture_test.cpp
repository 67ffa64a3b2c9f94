// The JS tool's circom fixture through the library: loaded in place, proved by
// the fast pipeline and by the formula reference with the same r and s.
#include <gtest/gtest.h>

#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "parsers/parsers.hpp"
#include "prover/prover.hpp"
#include "prover/reference.hpp"
#include "testutil/shared.hpp"
#include "verifier/verifier.hpp"

#include <fstream>
#include <sstream>

namespace g16 {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes from a counter: the same r and s for both provers.
prover::RandomSource Fixed(uint8_t start) {
  return [start](std::span<uint8_t> out) mutable -> Status {
    for (uint8_t& b : out) b = start++;
    return std::nullopt;
  };
}

TEST(CircomFixture, FastEqualsReferenceAndVerifies) {
  std::string dir;
  G16_NEED_SHARED(dir, "fixtures/circom/small/circuit_final.zkey");
  dir = testutil::SharedPath("fixtures/circom/small");
  Result<types::ProvingKey> key = binfmt::LoadZkey(dir + "/circuit_final.zkey");
  ASSERT_TRUE(key.ok()) << key.error().message;
  Result<std::vector<ff::Limbs>> w = binfmt::LoadWtns(dir + "/witness.wtns");
  ASSERT_TRUE(w.ok()) << w.error().message;
  const types::Vk vk = *parsers::ParseVk(Slurp(dir + "/verification_key.json"));
  const std::vector<mpz_class> pub = *parsers::ParsePublic(Slurp(dir + "/public.json"));
  ASSERT_EQ(pub.size(), static_cast<size_t>(key->nPublic));
  for (size_t i = 0; i < pub.size(); ++i) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, (*w)[i + 1].data());
    EXPECT_EQ(v, pub[i]) << "public signal " << i + 1;
  }
  for (uint8_t start : {0, 77}) {
    prover::ProveOptions o;
    o.random = Fixed(start);
    o.diagnostics = false;
    Result<types::Proof> fast = prover::GenerateProof(*key, *w, o);
    Result<types::Proof> ref = prover::reference::GenerateProof(*key, *w, Fixed(start));
    ASSERT_TRUE(fast.ok() && ref.ok());
    EXPECT_TRUE(fast->A == ref->A && fast->B == ref->B && fast->C == ref->C) << "start " << int(start);
    EXPECT_TRUE(verifier::Verify(vk, *fast, pub));
  }
}

}  // namespace
}  // namespace g16
