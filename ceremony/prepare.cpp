// ptau prepare: the Lagrange-basis sections for phase 2.
//
// Block k of a section is the inverse transform of its first 2^k points,
//   out[i] = (1 / 2^k) sum_j omega_k^(-ij) in[j],
// so that tau^j G becomes L_i(tau) G for the Lagrange basis of the 2^k-th
// roots (omega_k from prover::RootOfUnity, the JS tool's table). Cost per
// block: (2^k / 2) k twiddle products and 2^k products by 1 / 2^k
// (convert/group_fft.hpp); all blocks of a section about twice its largest.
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

template <class C>
void LagrangeSection(const Ptau& in, uint32_t src, uint32_t dst, unsigned lastK, binfmt::ContainerWriter& w,
                     int threads, const StageFn& stage) {
  using A = curve::Affine<C>;
  using J = curve::Jacobian<C>;
  const uint64_t have = PowerCount(src, in.power);
  w.SectionHeader(dst, LagrangeCount(dst, in.power) * sizeof(A));
  std::vector<A> pts;
  std::vector<J> a;
  for (unsigned k = 0; k <= lastK; ++k) {
    const size_t n = size_t{1} << k, m = static_cast<size_t>(std::min<uint64_t>(n, have));
    // Waking a team for each stage of a small block costs more than the block.
    const int team = n <= 2048 ? 1 : threads;
    if (k + 3 > lastK) stage(std::string(SectionName(dst)) + " block 2^" + std::to_string(k));
    pts.resize(n);
    in.Points<A>(src, 0, std::span(pts).first(m));
    a.resize(n);
    ParallelFor(team, n, 4096, [&](size_t i) { a[i] = i < m ? J::FromAffine(pts[i]) : J::Identity(); });
    ff::Element omegaInv, scale;
    omegaInv.Inverse(prover::RootOfUnity(k));
    scale.Inverse(ff::Element::FromUint64(n));
    convert::GroupDftInPlace<C>(std::span(a), omegaInv, team);
    const ff::Limbs s = scale.Regular();
    constexpr size_t kPiece = 1024;
    ParallelRanges(team, (n + kPiece - 1) / kPiece, 1, [&](size_t b0, size_t b1) {
      std::vector<ff::Limbs> ks(kPiece, s);
      for (size_t b = b0; b < b1; ++b) {
        const size_t lo = b * kPiece, hi = std::min(n, lo + kPiece);
        convert::detail::MulEach<C>(std::span(a).subspan(lo, hi - lo), std::span<const ff::Limbs>(ks).first(hi - lo),
                                    false);
      }
    });
    curve::BatchToAffine(std::span<const J>(a), std::span(pts));
    w.Write(pts.data(), n * sizeof(A));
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
