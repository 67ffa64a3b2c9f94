// ptau new and contribute (random or beacon).
#include <sodium.h>

#include <cstring>

#include "ceremony/ptau_ops.hpp"
#include "convert/group_fft.hpp"
#include "core/parallel.hpp"
#include "curve/encoding.hpp"

namespace g16::ceremony {

namespace fs = std::filesystem;

// Every point is written as the group's generator, which is what a tau, alpha and beta of 1 would
// give, so the first contribution has a plain starting state to multiply. The unnamed int is
// ignored: the loop runs on the calling thread.
Status WriteNewPtau(const fs::path& out, uint32_t power, int, const StageFn& stage) {
  if (power < 1 || power > kMaxPower) return Error{"power " + std::to_string(power) + " outside 1..28"};
  auto w = binfmt::ContainerWriter::ToFile(out);
  if (!w) return w.error();
  stage("writing the generators");
  (*w)->Begin("ptau", 1, 7);
  WriteHeader(**w, power, power);
  // One run of generators, written as often as each section needs.
  constexpr uint64_t kRun = 8192;
  const std::vector<curve::G1Affine> g1(kRun, curve::G1Affine::Generator());
  const std::vector<curve::G2Affine> g2(kRun, curve::G2Affine::Generator());
  for (uint32_t id = kTauG1; id <= kBetaG2; ++id) {
    const uint64_t n = PowerCount(id, power);
    const bool isG2 = IsG2Section(id);
    (*w)->SectionHeader(id, n * (isG2 ? kG2Size : kG1Size));
    for (uint64_t done = 0; done < n;) {
      // The last run is cut to what is left: for n = 20000 the writes are 8192, 8192 and 3616
      // points.
      const uint64_t m = std::min(kRun, n - done);
      if (isG2) (*w)->Write(g2.data(), m * kG2Size);
      else (*w)->Write(g1.data(), m * kG1Size);
      done += m;
    }
  }
  // The empty list matters later: Contribute sees no records and starts from FirstChallenge
  // instead of a previous record's nextChallenge.
  WriteContributions(**w, {});
  return (*w)->Commit();
}

namespace {

// The JS tool's chunk: as many points as fit in 2^20 bytes of LEM, one hash
// update each (the stored partial hash depends on the cut).
template <class P>
constexpr uint64_t kChunk = (uint64_t{1} << 20) / sizeof(P);

// Sizes out to exactly the points given, so a shorter last chunk leaves no stale bytes to be
// hashed. Each point has its own slot of s bytes, so the threads need no lock.
template <class C>
void EncodeUAll(std::span<const curve::Affine<C>> points, std::vector<uint8_t>& out, int threads) {
  constexpr size_t s = sizeof(curve::Affine<C>);
  out.resize(points.size() * s);
  ParallelRanges(threads, points.size(), 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if constexpr (s == kG1Size) curve::EncodeG1(points[i], out.data() + i * s);
      else curve::EncodeG2(points[i], out.data() + i * s);
    }
  });
}

// The products go in batches of this many hash chunks: enough pieces of a
// block of the fast path's lanes (1024 in G1, 512 in G2: convert/twiddle.cpp)
// for every thread, and one pass of the team per batch rather than per chunk.
constexpr uint64_t kBatchChunks = 16;

// One section of a contribution: new[i] = factor tau^i old[i], written, its
// compressed encodings fed to the response hasher chunk by chunk.
template <class C>
Status ApplySection(const Ptau& in, uint32_t id, const ff::Element& tau, const ff::Element& factor,
                    binfmt::ContainerWriter& w, Blake2b& response, int threads,
                    std::vector<curve::Affine<C>>& firstTwo) {
  using A = curve::Affine<C>;
  using J = curve::Jacobian<C>;
  constexpr size_t half = sizeof(A) / 2;
  constexpr size_t kPiece = sizeof(A) == kG1Size ? 1024 : 512;
  // At 64 bytes a G1 point, a chunk is 16384 points and a batch 262144. A batch must stay a whole
  // number of chunks, or the hash updates below would be cut in other places.
  const uint64_t n = PowerCount(id, in.power), chunk = kChunk<A>, batch = chunk * kBatchChunks;
  w.SectionHeader(id, n * sizeof(A));
  // The buffers are sized for the first batch, the largest one, and reused; m says how much of
  // them a later batch fills.
  std::vector<A> pts(std::min(n, batch));
  std::vector<J> jac(pts.size());
  std::vector<ff::Limbs> k(pts.size());
  std::vector<uint8_t> enc(pts.size() * half);
  for (uint64_t first = 0; first < n; first += batch) {
    const size_t m = static_cast<size_t>(std::min(batch, n - first));
    in.Points<A>(id, first, std::span(pts).first(m));
    // The piece count rounds up: m = 2500 with pieces of 1024 gives 3, the last covering 2048 to
    // 2499.
    ParallelRanges(threads, (m + kPiece - 1) / kPiece, 1, [&](size_t b0, size_t b1) {
      for (size_t b = b0; b < b1; ++b) {
        const size_t lo = b * kPiece, hi = std::min(m, lo + kPiece);
        ff::Element c;
        // Each piece computes its own starting power from the index in the whole section, so
        // pieces can run in any order. With first = 262144 and lo = 2048 the exponent is 264192;
        // after that one multiplication by tau per point is enough.
        c.Exp(tau, ff::Limbs{first + lo, 0, 0, 0});
        c.MulAssign(factor);
        for (size_t i = lo; i < hi; ++i, c.MulAssign(tau)) {
          jac[i] = J::FromAffine(pts[i]);
          k[i] = c.Regular();
        }
        convert::detail::MulEach<C>(std::span(jac).subspan(lo, hi - lo),
                                    std::span<const ff::Limbs>(k).subspan(lo, hi - lo), false);
        // c is a power of tau times the factor, so it is as secret as they are.
        sodium_memzero(&c, sizeof c);
        curve::BatchToAffine(std::span<const J>(jac).subspan(lo, hi - lo), std::span(pts).subspan(lo, hi - lo));
      }
    });
    // Neighbouring scalars differ by a factor of tau, so two of them would reveal it.
    sodium_memzero(k.data(), k.size() * sizeof(ff::Limbs));
    w.Write(pts.data(), m * sizeof(A));
    // Appends points 0 and 1 of the section, or just point 0 if it has only one. Contribute picks
    // its record's points by position in this list.
    for (size_t i = 0; i < m && first + i < 2; ++i) firstTwo.push_back(pts[i]);
    ParallelRanges(threads, m, 1024, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) EncodeC(pts[i], enc.data() + i * half);
    });
    // Encoding ran in parallel, but hashing must go in point order, one update per chunk.
    for (size_t at = 0; at < m; at += chunk)
      response.Update(std::span(enc).subspan(at * half, std::min<size_t>(chunk, m - at) * half));
  }
  return std::nullopt;
}

}  // namespace

// Applies fresh secrets to each section while hashing the result as the response, then rereads the
// output to hash the next challenge, and appends a record. Params supplies the record's fields
// that are not overwritten here.
Result<ContributionHashes> Contribute(const Ptau& in, const fs::path& out, ChaChaRng& rng, const Contribution& params,
                                      int threads, const StageFn& stage) {
  if (in.power != in.ceremonyPower)
    return Error{"power " + std::to_string(in.power) + " differs from the ceremony's " +
                 std::to_string(in.ceremonyPower) + " (a truncated file takes no contribution)"};
  const Digest challenge = in.contributions.empty() ? FirstChallenge(in.ceremonyPower) : in.contributions.back().nextChallenge;
  Contribution c = params;
  Secrets secrets;
  stage("drawing the key");
  c.key = DeriveKey(rng, challenge, secrets);

  auto w = binfmt::ContainerWriter::ToFile(out);
  if (!w) return w.error();
  (*w)->Begin("ptau", 1, 7);
  WriteHeader(**w, in.power, in.power);
  Blake2b response;
  response.Update(challenge);
  std::vector<curve::G1Affine> first1;
  std::vector<curve::G2Affine> first2;
  uint64_t offsets[kBetaG2 + 1] = {};
  const ff::Element one = ff::Element::One();
  for (uint32_t id = kTauG1; id <= kBetaG2; ++id) {
    stage(std::string("applying the key to ") + SectionName(id));
    // Taken before ApplySection writes the section header; the 12 steps over that header to the
    // first point, where feed starts reading.
    offsets[id] = (*w)->Position() + 12;
    Status s;
    switch (id) {
      case kTauG1: s = ApplySection<curve::G1Curve>(in, id, secrets.tau, one, **w, response, threads, first1); break;
      case kTauG2: s = ApplySection<curve::G2Curve>(in, id, secrets.tau, one, **w, response, threads, first2); break;
      case kAlphaTauG1: s = ApplySection<curve::G1Curve>(in, id, secrets.tau, secrets.alpha, **w, response, threads, first1); break;
      case kBetaTauG1: s = ApplySection<curve::G1Curve>(in, id, secrets.tau, secrets.beta, **w, response, threads, first1); break;
      default: s = ApplySection<curve::G2Curve>(in, id, secrets.tau, secrets.beta, **w, response, threads, first2); break;
    }
    if (s) return *s;
  }
  // first1: tauG1[0..1], alphaTauG1[0..1], betaTauG1[0..1]; first2: tauG2[0..1], betaG2[0].
  c.tauG1 = first1[1];
  // Point 0 of a section is multiplied by tau^0, so alphaTauG1[0] has changed by alpha alone; the
  // same holds for beta.
  c.alphaG1 = first1[2];
  c.betaG1 = first1[4];
  c.tauG2 = first2[1];
  c.betaG2 = first2[2];
  // Must be taken before the public key is added: the record keeps the state after the sections
  // only.
  c.partialHash = response.PartialState();
  uint8_t key[kPublicKeySize];
  WritePublicKeyU(c.key, key);
  response.Update(key);
  ContributionHashes hashes;
  hashes.response = response.Final();

  stage("hashing the new sections");
  Blake2b next;
  // The response hash comes first here and is known only once all sections are written, which is
  // why the points are read back rather than hashed on the way out.
  next.Update(hashes.response);
  std::vector<uint8_t> enc;
  std::vector<curve::G1Affine> g1;
  std::vector<curve::G2Affine> g2;
  // The new points, read back from the output chunk by chunk.
  auto feed = [&]<class C>(uint32_t id, std::vector<curve::Affine<C>>& pts) -> Status {
    const uint64_t n = PowerCount(id, in.power), chunk = kChunk<curve::Affine<C>>;
    for (uint64_t first = 0; first < n; first += chunk) {
      pts.resize(static_cast<size_t>(std::min(chunk, n - first)));
      if (Status s = (*w)->ReadBack(offsets[id] + first * sizeof(pts[0]), pts.data(), pts.size() * sizeof(pts[0])))
        return s;
      EncodeUAll<C>(pts, enc, threads);
      next.Update(enc);
    }
    return std::nullopt;
  };
  for (uint32_t id = kTauG1; id <= kBetaG2; ++id) {
    const Status s = IsG2Section(id) ? feed.operator()<curve::G2Curve>(id, g2) : feed.operator()<curve::G1Curve>(id, g1);
    if (s) return *s;
  }
  hashes.nextChallenge = next.Final();
  c.nextChallenge = hashes.nextChallenge;
  std::vector<Contribution> records = in.contributions;
  records.push_back(c);
  // Written last, since the new record holds nextChallenge, which depends on all the sections.
  WriteContributions(**w, records);
  if (Status s = (*w)->Commit()) return *s;
  return hashes;
}

}  // namespace g16::ceremony
