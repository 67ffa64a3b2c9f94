#include "verifier/batch.hpp"

#include <sys/random.h>

#include <array>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/msm.hpp"
#include "curve/pairing.hpp"
#include "ff/bigint.hpp"
#include "ff/element.hpp"
#include "types/key_check.hpp"
#include "verifier/verifier.hpp"

namespace g16::verifier {

// Why one check of many proofs is sound. Proof i holds when its defect
//   D_i = e(A_i, B_i) * e(alpha, beta)^-1 * e(X_i, gamma)^-1 * e(C_i, delta)^-1
// is 1, with X_i = IC0 + sum_j s_ij IC_j. Every D_i lies in the group of r-th
// roots of unity, cyclic of prime order r, so D_i = g^d_i for a generator g.
// The check computes, by linearity of the pairing in its G1 argument (which
// holds for every B in G2's order-r subgroup, which the parsers enforce),
//   prod_i D_i^rho_i = prod_i e(rho_i A_i, B_i) * e(-(sum rho_i) alpha, beta)
//                      * e(-sum rho_i X_i, gamma) * e(-sum rho_i C_i, delta)
// as one multi-Miller loop and one final exponentiation, and accepts when it is
// 1, that is when sum_i rho_i d_i = 0 mod r. All valid: every d_i = 0, always
// accepted. Some d_k != 0: whatever the other scalars, exactly one residue t of
// rho_k mod r satisfies the equation. rho_k = a + b lambda with a, b drawn
// uniformly from [0, 2^64) by the operating system after the proofs were read,
// and distinct pairs (a, b) give distinct residues (below), so rho_k hits t
// with probability at most 2^-128. The halves of a failed batch reuse the same
// scalars: each check on its own is the same linear equation over independent
// uniform scalars, so each is wrong with probability at most 2^-128, and a
// batch of n has fewer than 2n checks.
//
// Distinct residues: a + b lambda = a' + b' lambda mod r puts (a - a', b - b')
// in the lattice {(x, y) : x + y lambda = 0 mod r}, with both entries below
// 2^64 in size, so of length below 2^64.5. The lattice's basis v1 = (a1, -b1),
// v2 = (a2, a1) (curve/g1.hpp) is Lagrange-reduced: |v1| <= |v2| and
// |<v1, v2>| = a1 (a2 - b1) = a1^2 <= |v1|^2 / 2, so its shortest non-zero
// vector has length |v1| >= b1 > 2^65. Only (0, 0) is left.
static_assert(ff::Add(curve::G1Glv::kB1Abs, curve::G1Glv::kA1) == curve::G1Glv::kA2);  // a2 - b1 = a1
static_assert(curve::G1Glv::kA1[1] == 0 && curve::G1Glv::kA1[2] == 0 && curve::G1Glv::kA1[3] == 0);  // a1 < 2^64
static_assert(curve::G1Glv::kB1Abs[1] >= 2 && curve::G1Glv::kB1Abs[2] == 0 &&
              curve::G1Glv::kB1Abs[3] == 0);  // 2^65 <= b1 < 2^128, so a1^2 < 2^128 <= b1^2 / 2
static_assert(ff::Compare(curve::G1Glv::kB1Abs, curve::G1Glv::kA2) < 0);  // b1 < a2: |v1| <= |v2|
namespace {

using curve::G1Affine;
using curve::G1Jacobian;
using curve::G2Affine;
using ff::Element;
using ff::Limbs;

// n pairs of 64-bit halves from the operating system.
std::vector<std::array<uint64_t, 2>> FreshHalves(size_t n) {
  std::vector<uint64_t> words(2 * n);
  auto* bytes = reinterpret_cast<uint8_t*>(words.data());
  size_t have = 0;
  const size_t want = words.size() * sizeof(uint64_t);
  while (have < want) {
    const ssize_t got = ::getrandom(bytes + have, want - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random numbers from the operating system: ") + std::strerror(errno));
    }
    have += static_cast<size_t>(got);
  }
  std::vector<std::array<uint64_t, 2>> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {words[2 * i], words[2 * i + 1]};
  return out;
}

// What the checks of one batch share: the proofs' scalars and scaled A points.
class Batch {
 public:
  Batch(const types::Vk& vk, std::span<const types::Proof> proofs, std::vector<std::vector<Element>> signals,
        int threads)
      : vk_(vk), proofs_(proofs), signals_(std::move(signals)), threads_(threads) {
    const size_t n = proofs.size();
    const std::vector<std::array<uint64_t, 2>> halves = FreshHalves(n);
    constexpr Element kLambda = Element::FromRegular(curve::G1Glv::kLambda);
    rho_.resize(n);
    rhoM_.resize(n);
    rhoA_.resize(n);
    // rho A = a A + b phi(A): one doubling per bit of the 64-bit halves. Each
    // piece turns its own points affine with one shared inversion.
    ParallelSlots(threads, n, 64, [&](size_t begin, size_t end, int) {
      std::vector<G1Jacobian> scaled(end - begin);
      for (size_t i = begin; i < end; ++i) {
        const auto [a, b] = halves[i];
        Element rho;
        rhoM_[i] = rho.Mul(Element::FromUint64(b), kLambda).Add(rho, Element::FromUint64(a));
        rho_[i] = rhoM_[i].Regular();
        scaled[i - begin] = curve::MulSplit(G1Jacobian::FromAffine(proofs[i].A),
                                            {curve::SignedScalar{{a, 0, 0, 0}, false}, curve::SignedScalar{{b, 0, 0, 0}, false}});
      }
      curve::BatchToAffine(scaled, std::span(rhoA_).subspan(begin, end - begin));
    });
  }

  // Whether the proofs at `idx` all hold (up to the 2^-128 above).
  bool Check(std::span<const size_t> idx) const {
    const size_t n = idx.size(), k = vk_.IC.size();
    // sum rho_i X_i = (sum rho_i) IC0 + sum_j (sum_i rho_i s_ij) IC_j: one MSM
    // over the key's IC, whatever the number of proofs.
    std::vector<Limbs> coef(k);
    ParallelSlots(threads_, k, 16, [&](size_t begin, size_t end, int) {
      for (size_t j = begin; j < end; ++j) {
        Element sum, t;
        if (j == 0) {
          for (size_t i : idx) sum.Add(sum, rhoM_[i]);
        } else {
          for (size_t i : idx) sum.Add(sum, t.Mul(rhoM_[i], signals_[i][j - 1]));
        }
        coef[j] = sum.Regular();
      }
    });
    std::vector<G1Affine> c(n), g1(n + 3);
    std::vector<G2Affine> g2(n + 3);
    std::vector<Limbs> rho(n);
    for (size_t m = 0; m < n; ++m) {
      c[m] = proofs_[idx[m]].C;
      rho[m] = rho_[idx[m]];
      g1[m] = rhoA_[idx[m]];
      g2[m] = proofs_[idx[m]].B;
    }
    G1Jacobian alpha;
    alpha.ScalarMul(G1Jacobian::FromAffine(vk_.Alpha), coef[0]);
    const G1Jacobian x = curve::MsmG1(vk_.IC, coef, threads_);
    const G1Jacobian cs = curve::MsmG1(c, rho, threads_);
    g1[n] = alpha.ToAffine().Neg();
    g2[n] = vk_.Beta;
    g1[n + 1] = x.ToAffine().Neg();
    g2[n + 1] = vk_.Gamma;
    g1[n + 2] = cs.ToAffine().Neg();
    g2[n + 2] = vk_.Delta;
    return curve::FinalExponentiation(curve::MillerLoop(g1, g2, threads_)).IsOne();
  }

  // Marks every invalid proof of `idx` in `valid` (all true on entry).
  // `failed`: idx is known to hold an invalid proof (its sibling passed while
  // their parent failed), so its own check is skipped.
  void Bisect(std::span<const size_t> idx, bool failed, std::vector<bool>& valid) const {
    if (idx.empty()) return;
    if (!failed && Check(idx)) return;
    if (idx.size() == 1) {
      valid[idx[0]] = false;
      return;
    }
    const size_t half = idx.size() / 2;
    const bool leftHolds = Check(idx.first(half));
    if (!leftHolds) Bisect(idx.first(half), true, valid);
    Bisect(idx.subspan(half), leftHolds, valid);
  }

 private:
  const types::Vk& vk_;
  std::span<const types::Proof> proofs_;
  std::vector<std::vector<Element>> signals_;
  int threads_;
  std::vector<Limbs> rho_;    // regular values, for the MSM and the scalar multiplications
  std::vector<Element> rhoM_;  // the same in Montgomery form, for the sums of products
  std::vector<G1Affine> rhoA_;
};

}  // namespace

std::vector<bool> VerifyBatch(const types::Vk& vk, std::span<const types::Proof> proofs,
                              std::span<const std::vector<mpz_class>> inputs, int threads) {
  const size_t n = std::min(proofs.size(), inputs.size());
  std::vector<bool> valid(n, false);
  if (n == 0 || vk.IC.empty() || types::CheckVk(vk)) return valid;
  // Proofs whose inputs cannot belong to the key are invalid without a check,
  // as Verify says; the rest go into the batch.
  std::vector<size_t> live;
  std::vector<types::Proof> liveProofs;
  std::vector<std::vector<Element>> signals;
  for (size_t i = 0; i < n; ++i) {
    if (inputs[i].size() + 1 != vk.IC.size()) continue;
    std::vector<Element> s(inputs[i].size());
    bool ok = true;
    for (size_t j = 0; j < s.size() && ok; ++j) {
      const mpz_class& v = inputs[i][j];
      ok = sgn(v) >= 0 && v < types::R;
      if (ok) s[j] = Element::FromRegular(*ff::ToLimbs(v));
    }
    if (!ok) continue;
    live.push_back(i);
    liveProofs.push_back(proofs[i]);
    signals.push_back(std::move(s));
  }
  std::vector<bool> liveValid(live.size(), true);
  if (live.size() == 1) {
    // One proof: its own check has one pair fewer and no scalars to apply.
    liveValid[0] = Verify(vk, liveProofs[0], inputs[live[0]]);
  } else if (!live.empty()) {
    const Batch batch(vk, liveProofs, std::move(signals), threads);
    std::vector<size_t> all(live.size());
    for (size_t m = 0; m < all.size(); ++m) all[m] = m;
    batch.Bisect(all, false, liveValid);
  }
  for (size_t m = 0; m < live.size(); ++m) valid[live[m]] = liveValid[m];
  return valid;
}

}  // namespace g16::verifier
