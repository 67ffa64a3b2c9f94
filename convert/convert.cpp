/*
 * Turns a legacy proving key and its verification key into one key in zkey format. LegacyToZkey
 * takes a view of the legacy key, compares the points both keys hold, and only then has
 * ZkeyHFromLegacy do the costly change of basis for the H points. The other point tables are not
 * copied, so the result mixes views into the legacy key with vectors it owns through its storage
 * pointer.
 */
#include "convert/convert.hpp"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "convert/group_fft.hpp"
#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "prover/fft.hpp"
#include "prover/key.hpp"

namespace g16::convert {

std::vector<types::G1> ZkeyHFromLegacy(std::span<const types::G1> hExps, size_t m, int threads) {
  using curve::G1Jacobian;
  // g is the root of order 2m, whose square is omega. For m = 4, omega has order 4 and g order 8.
  const unsigned logm = prover::CeilLog2(m);
  const ff::Element& omega = prover::RootOfUnity(logm);
  const ff::Element& g = prover::RootOfUnity(logm + 1);
  ff::Element omegaInv, gInv, scale;
  omegaInv.Inverse(omega);
  gInv.Inverse(g);
  scale.Inverse(ff::Element::FromUint64(2 * static_cast<uint64_t>(m)));
  scale = -scale;

  // -(1 / 2m) g^-k hExps[k]: the constant rides along with the coset shift, so
  // the transform needs no pass of its own for it. Blocks start from one
  // exponentiation each.
  std::vector<G1Jacobian> a(m);
  constexpr size_t kBlock = 1024;
  const size_t blocks = (m + kBlock - 1) / kBlock;
  RegionErrors errors;
#pragma omp parallel for schedule(static) num_threads(detail::Team(threads, m))
  // An exception must not leave an OpenMP region, so Guard holds it until Rethrow after the loop.
  for (size_t blk = 0; blk < blocks; ++blk) errors.Guard([&] {
    const size_t lo = blk * kBlock, hi = std::min(m, lo + kBlock);
    // c starts at g^-lo times the scale, so blocks do not depend on each other: the second begins
    // at g^-1024.
    ff::Element c;
    c.Exp(gInv, ff::Limbs{lo, 0, 0, 0});
    c.MulAssign(scale);
    std::vector<ff::Limbs> k(hi - lo);
    for (size_t i = lo; i < hi; ++i, c.MulAssign(gInv)) {
      a[i] = G1Jacobian::FromAffine(hExps[i]);
      k[i - lo] = c.Regular();
    }
    detail::MulEach<curve::G1Curve>(std::span(a).subspan(lo, hi - lo), k, false);
  });
  errors.Rethrow();
  GroupDft<curve::G1Curve>(a, omegaInv, threads);
  std::vector<types::G1> out(m);
  curve::BatchToAffine(a, out);
  return out;
}

namespace {

// What the converted key owns beyond the legacy key it points into.
struct Owned {
  std::shared_ptr<const void> legacy;  // the view's own storage (its rows live in the key)
  std::vector<types::G1> h, ic;
};

}  // namespace

Result<types::ProvingKey> LegacyToZkey(const types::Pk& pk, const types::Vk& vk, int threads) {
  Result<types::ProvingKey> view = prover::ViewKey(pk, threads);
  if (!view.ok()) return view.error();
  types::ProvingKey key = std::move(view).value();
  auto mismatch = [](const std::string& what) {
    return Error{"the verification key does not belong to the proving key: " + what};
  };
  if (!(vk.Alpha == pk.VkAlpha1)) return mismatch("alpha differs");
  if (!(vk.Beta == pk.VkBeta2)) return mismatch("beta differs");
  if (!(vk.Delta == pk.VkDelta2)) return mismatch("delta differs");
  if (vk.IC.size() != static_cast<size_t>(key.nPublic) + 1)
    return mismatch(std::to_string(vk.IC.size()) + " IC points for " + std::to_string(key.nPublic) +
                    " public signals");
  // The spans H and IC point into these vectors, which must not be resized afterwards. The view's
  // old storage moves into Owned before key.storage is replaced, or its rows would be freed.
  auto owned = std::make_shared<Owned>();
  owned->legacy = key.storage;
  owned->h = ZkeyHFromLegacy(pk.HExps, static_cast<size_t>(key.domainSize), threads);
  owned->ic = vk.IC;
  key.format = types::KeyFormat::kZkey;
  key.gamma2 = vk.Gamma;
  key.H = owned->h;
  key.IC = owned->ic;
  key.storage = owned;
  return key;
}

}  // namespace g16::convert
