// The groth16 dialect: both spellings in, the JS setup tool's exact text out.
#include "parsers/groth16_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parsers/parsers.hpp"
#include "testutil/shared.hpp"
#include "verifier/verifier.hpp"

namespace g16::parsers {
namespace {

using types::G1;
using types::G2;

// Small multiples of the generator lie in the right group, so the readers' curve and subgroup
// checks accept them, and different k give different points, which shows up a swapped field.
G1 G1Mul(unsigned k) { return curve::ScalarMul(G1::Generator(), mpz_class(k)).ToAffine(); }
G2 G2Mul(unsigned k) { return curve::ScalarMul(G2::Generator(), mpz_class(k)).ToAffine(); }

// Binary mode keeps every byte for the exact comparisons below; a file that does not open gives an
// empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes the first occurrence only. A missing `from` fails the test, because a case that expects
// acceptance would otherwise pass on the unchanged text.
std::string Replace(std::string t, const std::string& from, const std::string& to) {
  const size_t at = t.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) t.replace(at, from.size(), to);
  return t;
}

// Success gives an empty text, so one comparison with Case::error checks both acceptance and the
// exact refusal.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "" : r.error().message;
}

// Two IC points, one more than the number of public signals, hence the "nPublic": 1 expected in
// the written text.
types::Vk SmallVk() { return types::Vk{G1Mul(3), G2Mul(5), G2Mul(7), G2Mul(11), {G1Mul(13), G1Mul(17)}}; }

TEST(Groth16Json, WrittenFilesReadBack) {
  const types::Vk vk = SmallVk();
  const std::string text = VkToGroth16Json(vk);
  // This prefix pins member order, the one-space indentation and nPublic = 2 - 1, none of which
  // reading the text back would notice.
  EXPECT_TRUE(text.starts_with("{\n \"protocol\": \"groth16\",\n \"curve\": \"bn128\",\n \"nPublic\": 1,\n")) << text;
  EXPECT_NE(text.back(), '\n');
  auto back = ParseVk(text);
  ASSERT_TRUE(back.ok()) << ErrorOf(back);
  EXPECT_TRUE(back->Alpha == vk.Alpha && back->Beta == vk.Beta && back->Gamma == vk.Gamma && back->Delta == vk.Delta &&
              back->IC == vk.IC);

  // The second proof consists of identities, which must survive the text form just as ordinary
  // points do.
  for (const types::Proof& p : {types::Proof{G1Mul(2), G2Mul(3), G1Mul(4)},
                                types::Proof{G1::Identity(), G2::Identity(), G1::Identity()}}) {
    auto q = ParseProof(ProofToGroth16Json(p));
    ASSERT_TRUE(q.ok()) << ErrorOf(q);
    EXPECT_TRUE(q->A == p.A && q->B == p.B && q->C == p.C);
  }
  EXPECT_EQ(ScalarsToGroth16Json({37, 7}), "[\n \"37\",\n \"7\"\n]");
  // An empty list is written as [] here, whereas PublicToJson writes null.
  EXPECT_EQ(ScalarsToGroth16Json({}), "[]");
}

// Every spelling either dialect uses is read; a file for another protocol or
// curve is refused by name rather than checked as if it were ours.
TEST(Groth16Json, SpellingsBothWays) {
  const types::Vk vk = SmallVk();
  const std::string modern = VkToGroth16Json(vk);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Each case changes or drops one member of a valid key, so the outcome can be blamed on that
  // member. The two refusals must quote the foreign name.
  const Case vkCases[] = {
      {modern, ""},
      {Replace(modern, "vk_alpha_1", "vk_alfa_1"), ""},
      {Replace(modern, "\"groth16\"", "\"groth\""), ""},
      {Replace(modern, " \"protocol\": \"groth16\",\n", ""), ""},
      {Replace(modern, " \"curve\": \"bn128\",\n", ""), ""},
      {Replace(modern, "\"bn128\"", "\"bls12381\""), "unsupported curve \"bls12381\" (only bn128 is supported)"},
      {Replace(modern, "\"groth16\"", "\"plonk\""), "unsupported verification key protocol \"plonk\""},
  };
  for (const Case& c : vkCases) {
    auto r = ParseVk(c.text);
    EXPECT_EQ(ErrorOf(r), c.error) << c.text.substr(0, 120);
    if (r.ok()) {
      // Alpha is compared because one case renames its member: a spelling that was merely skipped
      // must not pass as read.
      EXPECT_TRUE(r->Alpha == vk.Alpha && r->IC == vk.IC);
    }
  }
  const std::string proof = ProofToGroth16Json(types::Proof{G1Mul(2), G2Mul(3), G1Mul(4)});
  const Case proofCases[] = {
      {proof, ""},
      {Replace(proof, ",\n \"curve\": \"bn128\"", ""), ""},  // the ecosystem's C++ prover's form
      {Replace(proof, "\"groth16\"", "\"groth\""), ""},
      {Replace(proof, "\"bn128\"", "\"bn254x\""), "unsupported curve \"bn254x\" (only bn128 is supported)"},
      {Replace(proof, "\"groth16\"", "\"fflonk\""), "unsupported proof protocol \"fflonk\""},
  };
  for (const Case& c : proofCases) EXPECT_EQ(ErrorOf(ParseProof(c.text)), c.error) << c.text;
}

// The JS tool's own files: read, verified, and written back byte for byte
// (vk_alphabeta_12 included).
TEST(Groth16Json, CircomFixtureByteForByte) {
  std::string dir;
  G16_NEED_SHARED(dir, "fixtures/circom/small");
  const std::string vkText = Slurp(dir + "/verification_key.json");
  const std::string proofText = Slurp(dir + "/proof.json");
  const std::string pubText = Slurp(dir + "/public.json");
  const std::string witnessText = Slurp(dir + "/witness.json");
  auto vk = ParseVk(vkText);
  auto proof = ParseProof(proofText);
  auto pub = ParsePublic(pubText);
  auto witness = ParseWitness(witnessText);
  ASSERT_TRUE(vk.ok() && proof.ok() && pub.ok() && witness.ok());
  // Verifying first shows that the parsed values belong together, beyond merely being well formed.
  EXPECT_TRUE(verifier::Verify(*vk, *proof, *pub));
  // Comparing the text catches differences in whitespace, member order or number spelling that a
  // comparison of parsed values would miss.
  EXPECT_EQ(VkToGroth16Json(*vk), vkText);
  EXPECT_EQ(ProofToGroth16Json(*proof), proofText);
  EXPECT_EQ(ScalarsToGroth16Json(*pub), pubText);
  EXPECT_EQ(ScalarsToGroth16Json(*witness), witnessText);
}

}  // namespace
}  // namespace g16::parsers
