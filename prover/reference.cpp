/*
 * Builds Groth16 proofs by direct formulas, once for a legacy key and once for the compact form.
 * Both provers draw r and s first, sum the key's points against the witness, derive the quotient
 * scalars and then blind and assemble A, B and C. The legacy path gets its scalars from calculateH
 * with recursive transforms, the compact path from NaiveQuotient with quadratic ones. C is
 * finished last because it takes s times the blinded A and r times the blinded B1. The legacy
 * prover checks its input itself, while calculateH and the compact prover index straight into key
 * and witness.
 */
#include "prover/reference.hpp"

#include <cmath>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"
#include "curve/msm.hpp"
#include "prover/arithmetic.hpp"
#include "prover/fft.hpp"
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
  // Sizes 0 and 1 must leave here: the logarithm below takes size - 1, which wraps for 0 and gives
  // log2(0) for 1.
  if (p.size() < 2) return p;
  // Rounds the size up to a power of two: 8 entries give log2(7) + 1 = 3.8, cut to 3, and 5
  // entries give log2(4) + 1 = 3 as well.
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
  // The outer modulo keeps entry 0 in place; for m = 4 the entries are read in the order 0, 3, 2,
  // 1.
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
      // Adds to the slot because several wires can have a term in the same constraint.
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
    // Scaling coefficient i by g^i, g a 2m-th root, turns A(x) into A(g x), so the next transform
    // yields the values at the odd powers of g. The values on the even powers are already in
    // polATe and polBTe.
    polASe[i].MulAssign(roots.roots[static_cast<size_t>(r)][i]);
    polBSe[i].MulAssign(roots.roots[static_cast<size_t>(r)][i]);
  }
  std::vector<Element> polATodd = RecursiveFft(polASe);
  std::vector<Element> polBTodd = RecursiveFft(polBSe);

  std::vector<Element> polABT = arrayOfZeroesE(2 * static_cast<int64_t>(polASe.size()));
  for (size_t i = 0; i < polASe.size(); ++i) {
    // Even slots take the products on the m-th roots, odd slots those on the shifted points, which
    // puts the 2m values in the order of the powers of g. The product has degree at most 2m - 2,
    // so these values determine it.
    polABT[2 * i].Mul(polATe[i], polBTe[i]);
    polABT[2 * i + 1].Mul(polATodd[i], polBTodd[i]);
  }
  std::vector<Element> hSeFull = RecursiveIfft(polABT);
  // With C the interpolant of A*B on the domain, A*B = H * (x^m - 1) + C and C has degree below m.
  // The coefficients from x^m up are therefore exactly those of H.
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
    // pk.C is indexed by wire here, and wire 0 and the public wires are left out: with NPublic = 2
    // the first term is wire 3.
    if (i >= pk.NPublic + 1) AddScaled(proofC, pk.C[u], w[u]);
  }
  const std::vector<mpz_class> h = calculateH(pk, w);

  proofA.AddMixed(proofA, pk.VkAlpha1);
  AddScaled(proofA, pk.VkDelta1, *r);
  proofB.AddMixed(proofB, pk.VkBeta2);
  AddScaled(proofB, pk.VkDelta2, *s);
  // B is repeated in G1 with the same s, since C needs r times B and C lies in G1.
  proofBG1.AddMixed(proofBG1, pk.VkBeta1);
  AddScaled(proofBG1, pk.VkDelta1, *s);

  curve::G1Jacobian hSum = arrayOfZeroesG1(1)[0];
  for (size_t i = 0; i < h.size(); ++i) AddScaled(hSum, pk.HExps[i], h[i]);
  proofC.Add(proofC, hSum);
  // proofA and proofBG1 must already carry their blinding here. With r = 2 and s = 3, each of
  // these two lines brings in 6 delta1, and the rsneg term takes one of the two away.
  AddScaled(proofC, proofA.ToAffine(), *s);
  AddScaled(proofC, proofBG1.ToAffine(), *r);
  mpz_class rsneg = -(*r * *s);
  // Floor division by the positive R brings the negative product into [0, R).
  mpz_fdiv_r(rsneg.get_mpz_t(), rsneg.get_mpz_t(), types::R.get_mpz_t());
  AddScaled(proofC, pk.VkDelta1, rsneg);

  ProofResult out;
  out.proof.A = proofA.ToAffine();
  out.proof.B = proofB.ToAffine();
  out.proof.C = proofC.ToAffine();
  out.pubSignals.assign(w.begin() + 1, w.begin() + 1 + pk.NPublic);
  return out;
}

namespace {

// Values to coefficients by the quadratic DFT at omega^-1, then 1/m.
std::vector<Element> NaiveInterpolate(const std::vector<Element>& values, const Element& omega) {
  std::vector<Element> c = NaiveDft(values, Element().Inverse(omega));
  const Element mInv = Element().Inverse(Element::FromUint64(values.size()));
  for (Element& x : c) x.MulAssign(mInv);
  return c;
}

// The values at g * omega^i of the polynomial taking `values` on the roots.
std::vector<Element> NaiveOnCoset(const std::vector<Element>& values, const Element& omega, const Element& g) {
  std::vector<Element> c = NaiveInterpolate(values, omega);
  // gj runs through 1, g, g^2 and so on, one step per coefficient, so the plain transform at
  // omega^i evaluates the original polynomial at g * omega^i.
  Element gj = Element::One();
  for (Element& x : c) {
    x.MulAssign(gj);
    gj.MulAssign(g);
  }
  return NaiveDft(c, omega);
}

std::vector<Element> NaiveRowSums(const types::SparseRows& rows, std::span<const ff::Limbs> w, size_t m) {
  std::vector<Element> out(m);
  for (size_t j = 0; j < m; ++j) {
    // Row j owns the terms from start[j] up to start[j + 1], so start needs m + 1 entries; equal
    // bounds mean an empty row.
    for (uint64_t t = rows.start[j]; t < rows.start[j + 1]; ++t) {
      out[j] += rows.terms[t].coef * Element::FromRegular(w[rows.terms[t].wire]);
    }
  }
  return out;
}

std::vector<ff::Limbs> NaiveQuotient(const types::ProvingKey& pk, std::span<const ff::Limbs> w) {
  const size_t m = static_cast<size_t>(pk.domainSize);
  const unsigned k = CeilLog2(m);
  // g^2 = omega, so the points g * omega^i are the odd powers of g and miss the domain itself.
  const Element omega = RootOfUnity(k), g = RootOfUnity(k + 1);
  const auto sums = [&](const types::SparseRows& rows) { return NaiveRowSums(rows, w, m); };
  const std::vector<Element> a = types::WithRows(pk, 0, sums), b = types::WithRows(pk, 1, sums);
  std::vector<Element> h(m);
  if (pk.format == types::KeyFormat::kZkey) {
    std::vector<Element> c(m);
    for (size_t i = 0; i < m; ++i) c[i] = a[i] * b[i];
    const std::vector<Element> ao = NaiveOnCoset(a, omega, g), bo = NaiveOnCoset(b, omega, g),
                               co = NaiveOnCoset(c, omega, g);
    // x^m - 1 is the constant -2 on this coset, because g^m = -1. The difference is thus -2 times
    // the quotient's values, and no division takes place here.
    for (size_t i = 0; i < m; ++i) h[i] = ao[i] * bo[i] - co[i];
  } else {
    const std::vector<Element> p = polynomialMulE(NaiveInterpolate(a, omega), NaiveInterpolate(b, omega));
    // Bounded by the product's length: for m = 4 a product of 7 coefficients fills h[0] to h[2]
    // and leaves h[3] as it was created.
    for (size_t i = 0; m + i < p.size(); ++i) h[i] = p[m + i];
  }
  std::vector<ff::Limbs> out(m);
  for (size_t i = 0; i < m; ++i) out[i] = h[i].Regular();
  return out;
}

mpz_class ToMpz(const ff::Limbs& x) {
  mpz_class v;
  // Least significant word first, so the words 5, 1, 0, 0 read as 2^64 + 5.
  mpz_import(v.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, x.data());
  return v;
}

}  // namespace

Result<types::Proof> GenerateProof(const types::ProvingKey& pk, std::span<const ff::Limbs> w,
                                   const RandomSource& random) {
  mpz_class r, s;
  if (pk.format == types::KeyFormat::kZkey) {
    Result<ff::Limbs> rl = RandomScalar(random);
    if (!rl.ok()) return rl.error();
    Result<ff::Limbs> sl = RandomScalar(random);
    if (!sl.ok()) return sl.error();
    r = ToMpz(*rl);
    s = ToMpz(*sl);
  } else {
    Result<mpz_class> rb = randBigInt(random);
    if (!rb.ok()) return rb.error();
    Result<mpz_class> sb = randBigInt(random);
    if (!sb.ok()) return sb.error();
    r = *rb;
    s = *sb;
  }
  const size_t n = static_cast<size_t>(pk.nVars), first = static_cast<size_t>(pk.nPublic) + 1;
  // Entries past nVars are dropped; w must hold at least nVars of them, as first() requires.
  const std::span<const ff::Limbs> wn = w.first(n);
  curve::G1Jacobian proofA = curve::MsmG1Naive(pk.A, wn);
  curve::G2Jacobian proofB = curve::MsmG2Naive(pk.B2, wn);
  curve::G1Jacobian proofBG1 = curve::MsmG1Naive(pk.B1, wn);
  // Unlike the legacy key, C here starts at the first private wire: with nPublic = 2, pk.C[0]
  // pairs with w[3].
  curve::G1Jacobian proofC = curve::MsmG1Naive(pk.C, wn.subspan(first));
  const std::vector<ff::Limbs> h = NaiveQuotient(pk, w);
  proofC.Add(proofC, curve::MsmG1Naive(pk.H, h));

  proofA.AddMixed(proofA, pk.alpha1);
  AddScaled(proofA, pk.delta1, r);
  proofB.AddMixed(proofB, pk.beta2);
  AddScaled(proofB, pk.delta2, s);
  proofBG1.AddMixed(proofBG1, pk.beta1);
  AddScaled(proofBG1, pk.delta1, s);
  AddScaled(proofC, proofA.ToAffine(), s);
  AddScaled(proofC, proofBG1.ToAffine(), r);
  // The negative product goes in unreduced, since AddScaled's multiplication takes it modulo R.
  AddScaled(proofC, pk.delta1, -(r * s));
  return types::Proof{proofA.ToAffine(), proofB.ToAffine(), proofC.ToAffine()};
}

}  // namespace g16::prover::reference
