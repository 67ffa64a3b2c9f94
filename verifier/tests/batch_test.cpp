#include "verifier/batch.hpp"

#include <gtest/gtest.h>

#include <random>

#include "testutil/trapdoor.hpp"
#include "verifier/verifier.hpp"

namespace g16::verifier {
namespace {

using testutil::Trapdoor;

struct Lists {
  std::vector<types::Proof> proofs;
  std::vector<std::vector<mpz_class>> inputs;
};

Lists Valid(Trapdoor& t, size_t n) {
  Lists l;
  for (size_t i = 0; i < n; ++i) {
    Trapdoor::Statement s = t.Prove();
    l.proofs.push_back(s.proof);
    l.inputs.push_back(std::move(s.inputs));
  }
  return l;
}

// The ways a proof goes wrong, each leaving its points on their curves: the
// batch must name exactly the proofs that single verification refuses.
void Spoil(Lists& l, size_t i, int how, const types::Vk& vk) {
  const size_t other = (i + 1) % l.proofs.size();
  switch (how) {
    case 0:  // C of another proof
      l.proofs[i].C = l.proofs[other].C;
      break;
    case 1:  // A and C swapped
      std::swap(l.proofs[i].A, l.proofs[i].C);
      break;
    case 2:  // B negated
      l.proofs[i].B = l.proofs[i].B.Neg();
      break;
    case 3:  // a signal changed (or, without signals, A replaced by alpha)
      if (l.inputs[i].empty()) {
        l.proofs[i].A = vk.Alpha;
      } else {
        l.inputs[i][0] = Trapdoor::Mod(l.inputs[i][0] + 1);
      }
      break;
    case 4:  // a signal at r or above, or one too many
      if (l.inputs[i].empty()) {
        l.inputs[i].push_back(1);
      } else {
        l.inputs[i].back() += types::R;
      }
      break;
    default:  // one signal missing, or A negated
      if (l.inputs[i].empty()) {
        l.proofs[i].A = l.proofs[i].A.Neg();
      } else {
        l.inputs[i].pop_back();
      }
  }
}

// Random batches with random invalid proofs against Verify, one by one.
TEST(VerifyBatch, NamesExactlyTheInvalidProofs) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (size_t nPublic : {0, 1, 4}) {
    Trapdoor t(seed + nPublic, nPublic);
    for (size_t n : {1, 2, 5, 40}) {
      for (int round = 0; round < 3; ++round) {
        Lists l = Valid(t, n);
        // Round 0 all valid, round 1 one invalid, round 2 about a third.
        for (size_t i = 0; i < n; ++i) {
          if ((round == 1 && i == n / 2) || (round == 2 && rng() % 3 == 0)) Spoil(l, i, static_cast<int>(rng() % 6), t.vk());
        }
        std::vector<bool> want(n);
        testing::internal::CaptureStdout();  // Verify's line about a length mismatch
        for (size_t i = 0; i < n; ++i) want[i] = Verify(t.vk(), l.proofs[i], l.inputs[i]);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(VerifyBatch(t.vk(), l.proofs, l.inputs, 4), want)
            << nPublic << " public, " << n << " proofs, round " << round;
        if (round == 0) {
          EXPECT_EQ(want, std::vector<bool>(n, true));
        }
      }
    }
  }
}

TEST(VerifyBatch, EdgeCases) {
  Trapdoor t(7, 2);
  EXPECT_TRUE(VerifyBatch(t.vk(), {}, {}, 0).empty());
  Lists l = Valid(t, 3);
  // Every thread count gives the same answer; a batch of one proof too.
  for (int threads : {1, 0}) {
    EXPECT_EQ(VerifyBatch(t.vk(), l.proofs, l.inputs, threads), std::vector<bool>(3, true));
  }
  EXPECT_EQ(VerifyBatch(t.vk(), std::span(l.proofs).first(1), std::span(l.inputs).first(1)), std::vector<bool>{true});
  // Another key's proofs are all invalid; so is everything for a key with a
  // header point at infinity.
  Trapdoor other(8, 2);
  EXPECT_EQ(VerifyBatch(other.vk(), l.proofs, l.inputs), std::vector<bool>(3, false));
  types::Vk broken = t.vk();
  broken.Delta = curve::G2Affine::Identity();
  EXPECT_EQ(VerifyBatch(broken, l.proofs, l.inputs), std::vector<bool>(3, false));
}

}  // namespace
}  // namespace g16::verifier
