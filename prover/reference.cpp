#include "prover/reference.hpp"

#include <cmath>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"
#include "prover/arithmetic.hpp"
#include "prover/ifft.hpp"
#include "utils/utils.hpp"

namespace g16::prover::reference {

namespace {

using ff::Element;

// acc += k * P, one scalar multiplication (k as it stands; the multiplication
// reduces it modulo R, negative values to their Euclidean residue).
template <class Jac, class Aff>
void AddScaled(Jac& acc, const Aff& p, const mpz_class& k) {
  acc.Add(acc, curve::ScalarMul(p, k));
}

// The transform as the textbook recursion: its own root table, the input
// extended with zeros to a power of two, then the recursive radix-2 split.
std::vector<Element> RecursiveFft(const std::vector<Element>& p) {
  if (p.size() < 2) return p;
  const int bits = static_cast<int>(std::log2(static_cast<double>(p.size() - 1)) + 1.0);
  rootsT roots = newRootsT();
  roots.setRoots(bits);
  return fftroots(roots, extend(p, int64_t{1} << bits), bits, 0, 1);
}

// Inverse by the reversal identity: entry i is fft(p)[(m - i) mod m] / m.
std::vector<Element> RecursiveIfft(const std::vector<Element>& p) {
  const std::vector<Element> res = RecursiveFft(p);
  const size_t m = res.size();
  const Element twoinvm = Element().SetBigInt(fInv(fMul(1, static_cast<unsigned long>(m))));
  std::vector<Element> resn;
  for (size_t i = 0; i < m; ++i) resn.push_back(res[(m - i) % m] * twoinvm);
  return resn;
}

}  // namespace

std::vector<mpz_class> calculateH(const types::Pk& pk, const types::Witness& w) {
  const int64_t m = pk.DomainSize;
  std::vector<mpz_class> polAT = arrayOfZeroes(m);
  std::vector<mpz_class> polBT = arrayOfZeroes(m);
  for (int64_t i = 0; i < pk.NVars; ++i) {
    for (const types::PolEntry& e : pk.PolsA[static_cast<size_t>(i)]) {
      polAT[static_cast<size_t>(e.index)] = fAdd(polAT[static_cast<size_t>(e.index)], fMul(w[static_cast<size_t>(i)], e.value));
    }
  }
  for (int64_t i = 0; i < pk.NVars; ++i) {
    for (const types::PolEntry& e : pk.PolsB[static_cast<size_t>(i)]) {
      polBT[static_cast<size_t>(e.index)] = fAdd(polBT[static_cast<size_t>(e.index)], fMul(w[static_cast<size_t>(i)], e.value));
    }
  }
  std::vector<Element> polATe = utils::BigIntArrayToElementArray(polAT);
  std::vector<Element> polBTe = utils::BigIntArrayToElementArray(polBT);
  std::vector<Element> polASe = RecursiveIfft(polATe);
  std::vector<Element> polBSe = RecursiveIfft(polBTe);

  // For m = 2^k this is k + 1: the level of the 2m-th roots of unity.
  const int r = static_cast<int>(std::log2(static_cast<double>(m))) + 1;
  rootsT roots = newRootsT();
  roots.setRoots(r);
  for (size_t i = 0; i < polASe.size(); ++i) {
    polASe[i].MulAssign(roots.roots[static_cast<size_t>(r)][i]);
    polBSe[i].MulAssign(roots.roots[static_cast<size_t>(r)][i]);
  }
  std::vector<Element> polATodd = RecursiveFft(polASe);
  std::vector<Element> polBTodd = RecursiveFft(polBSe);

  std::vector<Element> polABT = arrayOfZeroesE(2 * static_cast<int64_t>(polASe.size()));
  for (size_t i = 0; i < polASe.size(); ++i) {
    polABT[2 * i].Mul(polATe[i], polBTe[i]);
    polABT[2 * i + 1].Mul(polATodd[i], polBTodd[i]);
  }
  std::vector<Element> hSeFull = RecursiveIfft(polABT);
  std::vector<Element> hSe(hSeFull.begin() + m, hSeFull.end());
  return utils::ElementArrayToBigIntArray(hSe);
}

Result<ProofResult> GenerateProof(const types::Pk& pk, const types::Witness& w, const RandomSource& random) {
  if (Status st = CheckProvingInput(pk, w)) return *st;
  Result<mpz_class> r = randBigInt(random);
  if (!r.ok()) return r.error();
  Result<mpz_class> s = randBigInt(random);
  if (!s.ok()) return s.error();

  curve::G1Jacobian proofA = arrayOfZeroesG1(1)[0];
  curve::G2Jacobian proofB = arrayOfZeroesG2(1)[0];
  curve::G1Jacobian proofBG1 = arrayOfZeroesG1(1)[0];
  curve::G1Jacobian proofC = arrayOfZeroesG1(1)[0];
  for (int64_t i = 0; i < pk.NVars; ++i) {
    const size_t u = static_cast<size_t>(i);
    AddScaled(proofA, pk.A[u], w[u]);
    AddScaled(proofB, pk.B2[u], w[u]);
    AddScaled(proofBG1, pk.B1[u], w[u]);
    if (i >= pk.NPublic + 1) AddScaled(proofC, pk.C[u], w[u]);
  }
  const std::vector<mpz_class> h = calculateH(pk, w);

  proofA.AddMixed(proofA, pk.VkAlpha1);
  AddScaled(proofA, pk.VkDelta1, *r);
  proofB.AddMixed(proofB, pk.VkBeta2);
  AddScaled(proofB, pk.VkDelta2, *s);
  proofBG1.AddMixed(proofBG1, pk.VkBeta1);
  AddScaled(proofBG1, pk.VkDelta1, *s);

  curve::G1Jacobian hSum = arrayOfZeroesG1(1)[0];
  for (size_t i = 0; i < h.size(); ++i) AddScaled(hSum, pk.HExps[i], h[i]);
  proofC.Add(proofC, hSum);
  AddScaled(proofC, proofA.ToAffine(), *s);
  AddScaled(proofC, proofBG1.ToAffine(), *r);
  mpz_class rsneg = -(*r * *s);
  mpz_fdiv_r(rsneg.get_mpz_t(), rsneg.get_mpz_t(), types::R.get_mpz_t());
  AddScaled(proofC, pk.VkDelta1, rsneg);

  ProofResult out;
  out.proof.A = proofA.ToAffine();
  out.proof.B = proofB.ToAffine();
  out.proof.C = proofC.ToAffine();
  out.pubSignals.assign(w.begin() + 1, w.begin() + 1 + pk.NPublic);
  return out;
}

}  // namespace g16::prover::reference
