// ptau prepare: the Lagrange-basis sections for phase 2.
//
// Block k of a section is the inverse transform of its first 2^k points,
//   out[i] = (1 / 2^k) sum_j omega_k^(-ij) in[j],
// so that tau^j G becomes L_i(tau) G for the Lagrange basis of the 2^k-th
// roots (omega_k from prover::RootOfUnity, the JS tool's table). Cost per
// block from 2^10 points (convert/group_fft.hpp's four-step transform): about
// (2^k / 2) (k - 4) products whose scalar many points share and 2^k of their
// own, the 1 / 2^k folded into those; all blocks of a section about twice its
// largest.
#include <cstring>

#include "ceremony/ptau_ops.hpp"
#include "convert/group_fft.hpp"
#include "core/parallel.hpp"
#include "prover/fft.hpp"

namespace g16::ceremony {

namespace fs = std::filesystem;

namespace {

Status CopySection(const Ptau& in, uint32_t id, binfmt::ContainerWriter& w) {
  const std::span<const uint8_t> body = in.Body(id);
  w.SectionHeader(id, body.size());
  std::vector<uint8_t> buf(std::min<size_t>(body.size(), size_t{1} << 24));
  for (size_t at = 0; at < body.size(); at += buf.size()) {
    const size_t m = std::min(buf.size(), body.size() - at);
    if (!(in.file && in.file->CopyOut(body.subspan(at, m), buf.data()))) std::memcpy(buf.data(), body.data() + at, m);
    w.Write(buf.data(), m);
  }
  return std::nullopt;
}

// Blocks this small run one per thread, side by side: waking a team for each
// stage of one costs more than the block.
constexpr size_t kSmallBlock = 2048;

// Block k of the Lagrange form of section src, affine.
template <class C>
std::vector<curve::Affine<C>> LagrangeBlock(const Ptau& in, uint32_t src, unsigned k, int team) {
  using A = curve::Affine<C>;
  using J = curve::Jacobian<C>;
  const size_t n = size_t{1} << k, m = static_cast<size_t>(std::min<uint64_t>(n, PowerCount(src, in.power)));
  std::vector<A> pts(n);
  in.Points<A>(src, 0, std::span(pts).first(m));
  std::vector<J> a(n);
  ParallelFor(team, n, 4096, [&](size_t i) { a[i] = i < m ? J::FromAffine(pts[i]) : J::Identity(); });
  ff::Element omegaInv, scale;
  omegaInv.Inverse(prover::RootOfUnity(k));
  scale.Inverse(ff::Element::FromUint64(n));
  convert::GroupDft<C>(std::span(a), omegaInv, team, false, &scale);
  curve::BatchToAffine(std::span<const J>(a), std::span(pts));
  return pts;
}

template <class C>
void LagrangeSection(const Ptau& in, uint32_t src, uint32_t dst, unsigned lastK, binfmt::ContainerWriter& w,
                     int threads, const StageFn& stage) {
  using A = curve::Affine<C>;
  w.SectionHeader(dst, LagrangeCount(dst, in.power) * sizeof(A));
  unsigned small = 0;
  while (small <= lastK && (size_t{1} << small) <= kSmallBlock) ++small;
  std::vector<std::vector<A>> blocks(small);
  ParallelFor(threads, small, 1, [&](size_t k) { blocks[k] = LagrangeBlock<C>(in, src, static_cast<unsigned>(k), 1); });
  for (const std::vector<A>& b : blocks) w.Write(b.data(), b.size() * sizeof(A));
  for (unsigned k = small; k <= lastK; ++k) {
    if (k + 3 > lastK) stage(std::string(SectionName(dst)) + " block 2^" + std::to_string(k));
    const std::vector<A> b = LagrangeBlock<C>(in, src, k, threads);
    w.Write(b.data(), b.size() * sizeof(A));
  }
}

}  // namespace

Status Prepare(const Ptau& in, const fs::path& out, int threads, const StageFn& stage) {
  if (in.power >= kMaxPower) return Error{"power 28 files are not prepared here (their last block is 2^29 points)"};
  auto w = binfmt::ContainerWriter::ToFile(out);
  if (!w) return w.error();
  stage("copying sections 1 to 7");
  (*w)->Begin("ptau", 1, 11);
  for (uint32_t id = kHeader; id <= kContributions; ++id)
    if (Status s = CopySection(in, id, **w)) return s;
  LagrangeSection<curve::G1Curve>(in, kTauG1, kLagrangeTauG1, in.power + 1, **w, threads, stage);
  LagrangeSection<curve::G2Curve>(in, kTauG2, kLagrangeTauG2, in.power, **w, threads, stage);
  LagrangeSection<curve::G1Curve>(in, kAlphaTauG1, kLagrangeAlphaTauG1, in.power, **w, threads, stage);
  LagrangeSection<curve::G1Curve>(in, kBetaTauG1, kLagrangeBetaTauG1, in.power, **w, threads, stage);
  return (*w)->Commit();
}

}  // namespace g16::ceremony
