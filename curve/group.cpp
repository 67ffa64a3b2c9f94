// Group routines that are not small enough to inline: batch normalisation,
// scalar multiplication and the G2 subgroup test.
#include <gmpxx.h>

#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"

namespace g16::curve {

namespace {

// Regular 256-bit value of k mod r for any k.
ff::Limbs ReduceModR(ff::Limbs k) {
  constexpr ff::Limbs r = ff::ScalarFieldTag::kModulus;
  while (ff::Compare(k, r) >= 0) ff::SubTo(k, k, r);
  return k;
}

ff::Limbs MpzToScalar(const mpz_class& k) {
  mpz_class red;
  mpz_fdiv_r(red.get_mpz_t(), k.get_mpz_t(), ff::Element::ModulusBigInt().get_mpz_t());
  ff::Limbs w{};
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint64_t), 0, 0, red.get_mpz_t());
  return w;
}

// Montgomery's simultaneous inversion over one block of Z coordinates.
template <class C>
void BatchToAffineImpl(std::span<const Jacobian<C>> in, std::span<Affine<C>> out) {
  using F = typename C::F;
  const size_t n = in.size();
  std::vector<F> prefix(n);
  F acc = F::One();
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = acc;
    if (!in[i].IsIdentity()) acc = acc * in[i].Z;
  }
  acc = gdetail::Inv(acc);
  for (size_t i = n; i-- > 0;) {
    if (in[i].IsIdentity()) {
      out[i] = Affine<C>::Identity();
      continue;
    }
    const F zi = acc * prefix[i];
    acc = acc * in[i].Z;
    const F zi2 = gdetail::Sq(zi);
    out[i] = Affine<C>{in[i].X * zi2, in[i].Y * zi2 * zi, false};
  }
}

}  // namespace

template <>
G1Jacobian& G1Jacobian::ScalarMul(const G1Jacobian& p, const ff::Limbs& k) {
  return *this = ScalarMulReference(p, ReduceModR(k));
}

template <>
G2Jacobian& G2Jacobian::ScalarMul(const G2Jacobian& p, const ff::Limbs& k) {
  return *this = ScalarMulReference(p, ReduceModR(k));
}

template <>
bool G2Affine::IsInSubgroup() const {
  if (!IsOnCurve()) return false;
  if (infinity) return true;
  return ScalarMulReference(G2Jacobian::FromAffine(*this), ff::ScalarFieldTag::kModulus).IsIdentity();
}

void BatchToAffine(std::span<const G1Jacobian> in, std::span<G1Affine> out) { BatchToAffineImpl<G1Curve>(in, out); }
void BatchToAffine(std::span<const G2Jacobian> in, std::span<G2Affine> out) { BatchToAffineImpl<G2Curve>(in, out); }

G1Jacobian ScalarMul(const G1Affine& p, const mpz_class& k) {
  G1Jacobian r;
  return r.ScalarMul(G1Jacobian::FromAffine(p), MpzToScalar(k));
}
G2Jacobian ScalarMul(const G2Affine& p, const mpz_class& k) {
  G2Jacobian r;
  return r.ScalarMul(G2Jacobian::FromAffine(p), MpzToScalar(k));
}

}  // namespace g16::curve
