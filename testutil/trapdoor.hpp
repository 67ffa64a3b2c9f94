#pragma once
// A verification key made from known secrets, and as many valid proofs for it
// as a test or benchmark wants without a circuit or a prover: with
// X = IC0 + sum s_j IC_j = k G1, the equation a b = alpha beta + k gamma + c delta
// is solved for c.
#include <gmpxx.h>

#include <cstdint>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "types/types.hpp"

namespace g16::testutil {

class Trapdoor {
 public:
  struct Statement {
    types::Proof proof;
    std::vector<mpz_class> inputs;
  };

  Trapdoor(uint64_t seed, size_t nPublic) : rng_(gmp_randinit_default) {
    rng_.seed(seed);
    alpha_ = Random(), beta_ = Random(), gamma_ = Random(), delta_ = Random();
    mpz_invert(deltaInv_.get_mpz_t(), delta_.get_mpz_t(), types::R.get_mpz_t());
    vk_.Alpha = G1Times(alpha_);
    vk_.Beta = G2Times(beta_);
    vk_.Gamma = G2Times(gamma_);
    vk_.Delta = G2Times(delta_);
    for (size_t i = 0; i <= nPublic; ++i) {
      ic_.push_back(Random());
      vk_.IC.push_back(G1Times(ic_.back()));
    }
  }

  const types::Vk& vk() const { return vk_; }

  // A valid proof of fresh random inputs.
  Statement Prove() {
    Statement s;
    mpz_class k = ic_[0];
    for (size_t j = 1; j < ic_.size(); ++j) {
      s.inputs.push_back(Random());
      k += ic_[j] * s.inputs.back();
    }
    const mpz_class a = Random(), b = Random();
    const mpz_class c = Mod((a * b - alpha_ * beta_ - Mod(k) * gamma_) * deltaInv_);
    s.proof = {G1Times(a), G2Times(b), G1Times(c)};
    return s;
  }

  static mpz_class Mod(const mpz_class& v) {
    mpz_class r;
    mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), types::R.get_mpz_t());
    return r;
  }
  static curve::G1Affine G1Times(const mpz_class& k) {
    return curve::ScalarMul(curve::G1Affine::Generator(), k).ToAffine();
  }
  static curve::G2Affine G2Times(const mpz_class& k) {
    return curve::ScalarMul(curve::G2Affine::Generator(), k).ToAffine();
  }

 private:
  mpz_class Random() { return mpz_class(rng_.get_z_range(types::R - 1) + 1); }

  gmp_randclass rng_;
  mpz_class alpha_, beta_, gamma_, delta_, deltaInv_;
  std::vector<mpz_class> ic_;
  types::Vk vk_;
};

}  // namespace g16::testutil
