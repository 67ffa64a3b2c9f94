// ptau verify.
//
// Soundness against a hostile file. Every point is tested on its curve with
// reduced coordinates; G1 has cofactor 1, so that puts it in the group. The
// relations between points are tested on random linear combinations with
// 64-bit scalars from the operating system: a file that breaks one passes
// with probability about 2^-64 (Schwartz-Zippel over the order r).
//
// G2 points also need the subgroup, and the twist's group has order r h with
// h = 10069 * 5864401 * 1875725156269 * (a 177-bit prime): a point P + E with
// E of order 10069 survives one random combination with probability 1/10069,
// whatever the scalars' size, because the combination's part of order 10069
// vanishes that often. So each G2 section is also combined kTorsionRounds
// times with independent 32-bit scalars and each sum tested for the subgroup:
// a point off the subgroup goes unnoticed with probability at most
// 10069^-8 < 2^-106 (the larger factors only make it smaller). Testing each
// point instead would cost about 70 core-seconds per million.
#include <sodium.h>

#include <cstring>

#include "binfmt/points.hpp"
#include "ceremony/ptau_ops.hpp"
#include "core/parallel.hpp"
#include "curve/encoding.hpp"
#include "curve/msm.hpp"
#include "prover/fft.hpp"
#include "ff/field.hpp"

namespace g16::ceremony {

namespace {

constexpr int kTorsionRounds = 8;
constexpr uint64_t kChunk = uint64_t{1} << 16;

std::vector<uint64_t> RandomWords(size_t n) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::vector<uint64_t> v(n);
  randombytes_buf(v.data(), n * sizeof(uint64_t));
  return v;
}

template <class C>
curve::Jacobian<C> Msm(std::span<const curve::Affine<C>> p, std::span<const ff::Limbs> k, int threads) {
  if constexpr (std::is_same_v<C, curve::G1Curve>) return curve::MsmG1(p, k, threads);
  else return curve::MsmG2(p, k, threads);
}

// sums[j] += the MSM of p with scalars k[j], every j on one team: a chunk's
// MSMs one after the other would each leave threads idle at its end.
template <class C>
void AddMsms(std::span<const curve::Affine<C>> p, std::span<const std::vector<ff::Limbs>> k,
             std::span<curve::Jacobian<C>> sums, int threads) {
  std::vector<curve::MsmInput<curve::Affine<C>>> in;
  for (const std::vector<ff::Limbs>& kj : k) in.push_back({p, kj});
  if constexpr (std::is_same_v<C, curve::G1Curve>) {
    const curve::MsmResults r = curve::MsmMany(in, {}, threads);
    for (size_t j = 0; j < sums.size(); ++j) sums[j].Add(sums[j], r.g1[j]);
  } else {
    const curve::MsmResults r = curve::MsmMany({}, in, threads);
    for (size_t j = 0; j < sums.size(); ++j) sums[j].Add(sums[j], r.g2[j]);
  }
}

template <class C>
curve::Affine<C> Affine(const curve::Jacobian<C>& p) {
  return p.ToAffine();
}

// Reads points [first, first + count) of a section chunk by chunk, tests each
// on its curve with reduced coordinates (and, with noIdentity, not the point
// at infinity), and hands each chunk to f(points, index of the first).
template <class C, class F>
Status Scan(const Ptau& in, uint32_t section, uint64_t first, uint64_t count, bool noIdentity, int threads, F&& f,
            uint64_t chunkSize = kChunk) {
  using A = curve::Affine<C>;
  std::vector<A> pts(static_cast<size_t>(std::min(count, chunkSize)));
  for (uint64_t at = 0; at < count; at += chunkSize) {
    const size_t m = static_cast<size_t>(std::min(chunkSize, count - at));
    const std::span<A> chunk = std::span(pts).first(m);
    in.Points<A>(section, first + at, chunk);
    int64_t bad = binfmt::detail::FirstBadPointIndex(std::span<const A>(chunk), threads, [](size_t, size_t) {});
    const char* why = bad >= 0 ? binfmt::detail::PointProblem(chunk[static_cast<size_t>(bad)], false) : nullptr;
    if (noIdentity) {
      const size_t limit = bad >= 0 ? static_cast<size_t>(bad) : m;
      for (size_t i = 0; i < limit; ++i)
        if (chunk[i].IsIdentity()) {
          bad = static_cast<int64_t>(i);
          why = "is the point at infinity";
          break;
        }
    }
    if (why != nullptr)
      return Error{std::string(SectionName(section)) + " point " + std::to_string(first + at + bad) + " " + why};
    f(std::span<const A>(chunk), first + at);
  }
  return std::nullopt;
}

// Fills k[0..kTorsionRounds) with independent 32-bit scalars for a chunk of
// `size` points: the subgroup test's combinations (see the top of the file).
void TorsionScalars(std::span<std::vector<ff::Limbs>> k, size_t size) {
  for (std::vector<ff::Limbs>& kj : k) {
    kj.resize(size);
    const std::vector<uint64_t> w = RandomWords((size + 1) / 2);
    for (size_t i = 0; i < size; ++i) kj[i] = ff::Limbs{(w[i / 2] >> (32 * (i % 2))) & 0xffffffff, 0, 0, 0};
  }
}

bool AllInSubgroup(std::span<const curve::G2Jacobian> sums) {
  for (const auto& sum : sums)
    if (!sum.ToAffine().IsInSubgroup()) return false;
  return true;
}

// The G2 points [first, first + count) of a section in the order-r subgroup,
// by kTorsionRounds combinations, in half chunks (eight sets of scalars).
Status TorsionFree(const Ptau& in, uint32_t section, uint64_t first, uint64_t count, int threads, bool& ok) {
  std::array<curve::G2Jacobian, kTorsionRounds> sums;
  sums.fill(curve::G2Jacobian::Identity());
  std::vector<std::vector<ff::Limbs>> k(kTorsionRounds);
  Status s = Scan<curve::G2Curve>(in, section, first, count, false, threads, [&](auto chunk, uint64_t) {
    TorsionScalars(k, chunk.size());
    AddMsms<curve::G2Curve>(chunk, k, sums, threads);
  }, kChunk / 2);
  if (s) return s;
  ok = AllInSubgroup(sums);
  return std::nullopt;
}

// One pass over a power section: its points checked, their encodings fed to
// `hash` when given (the next challenge is the hash of every section's
// points), sum rho_i P[i] and sum rho_i P[i + 1] over i < n - 1 (equal ratios
// exactly when P[i + 1] = t P[i] throughout, t fixed by the caller), and with
// `subgroup` the subgroup test's combinations, whose result it sets. The
// scalars are drawn chunk by chunk, so memory stays one chunk (half of one
// with the ten sets of scalars of the subgroup test).
template <class C>
Status PowerSection(const Ptau& in, uint32_t section, int threads, Blake2b* hash, curve::Jacobian<C>& s0,
                    curve::Jacobian<C>& s1, bool* subgroup = nullptr) {
  using A = curve::Affine<C>;
  const uint64_t n = PowerCount(section, in.power);
  std::vector<curve::Jacobian<C>> sums(subgroup ? 2 + kTorsionRounds : 2, curve::Jacobian<C>::Identity());
  std::vector<std::vector<ff::Limbs>> k(sums.size());
  std::vector<uint8_t> enc;
  uint64_t before = 0;  // rho of the point before the chunk
  const Status s = Scan<C>(in, section, 0, n, true, threads, [&](std::span<const A> chunk, uint64_t first) {
    if (hash) {
      constexpr size_t size = sizeof(A);
      enc.resize(chunk.size() * size);
      ParallelRanges(threads, chunk.size(), 1024, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          if constexpr (size == kG1Size) curve::EncodeG1(chunk[i], enc.data() + i * size);
          else curve::EncodeG2(chunk[i], enc.data() + i * size);
        }
      });
      hash->Update(enc);
    }
    const std::vector<uint64_t> rho = RandomWords(chunk.size());
    k[0].resize(chunk.size());
    k[1].resize(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) {
      const uint64_t j = first + i;
      k[0][i] = ff::Limbs{j + 1 < n ? rho[i] : 0, 0, 0, 0};
      k[1][i] = ff::Limbs{j == 0 ? 0 : i == 0 ? before : rho[i - 1], 0, 0, 0};
    }
    before = rho.back();
    if (subgroup) TorsionScalars(std::span(k).subspan(2), chunk.size());
    AddMsms<C>(chunk, k, sums, threads);
  }, subgroup ? kChunk / 2 : kChunk);
  s0 = sums[0];
  s1 = sums[1];
  if constexpr (std::is_same_v<C, curve::G2Curve>) {
    if (subgroup) *subgroup = AllInSubgroup(std::span(sums).subspan(2));
  }
  return s;
}

// Every block of a Lagrange section against the first points of its source:
// T = DFT(L) block by block, so sum_j x^j T[j] = sum_i s_i L[i] with
// s_i = sum_{j<m} (x w^i)^j = (x^n - 1) / (x w^i - 1) (m = n), less
// x^(n-1) w^-i where the last power is missing (m = n - 1). For a random x
// a block that breaks the equation passes with probability below n / r
// (a non-zero polynomial of degree below n in x), so one x serves every
// block (below (lastK + 1) 2^lastK / r for them all) and the left sides are
// the prefixes of one pass over the source. The scalars come in closed form
// chunk by chunk, so memory stays one chunk whatever the block.
// The first failing block, or -1.
template <class C>
Result<int> FirstBadBlock(const Ptau& in, uint32_t src, uint32_t dst, unsigned lastK, int threads) {
  using J = curve::Jacobian<C>;
  const uint64_t have = PowerCount(src, in.power);
  const auto blockEnd = [&](unsigned k) { return std::min(uint64_t{1} << k, have); };  // m of block k
  ff::Element x, xn;
  do {  // x^n = 1 for a block's n would let a denominator vanish
    x = SystemRandomElement();
    xn.Exp(x, ff::Limbs{uint64_t{1} << lastK, 0, 0, 0});
  } while (xn.IsOne());
  constexpr size_t kPiece = 1024;
  std::vector<ff::Limbs> scalars;

  // left[k] = sum_{j < m_k} x^j T[j], the prefixes cut where each block ends.
  std::vector<J> left(lastK + 1, J::Identity());
  J run = J::Identity();
  unsigned due = 0;
  Status s = Scan<C>(in, src, 0, blockEnd(lastK), true, threads, [&](auto chunk, uint64_t first) {
    scalars.resize(chunk.size());
    ParallelRanges(threads, (chunk.size() + kPiece - 1) / kPiece, 1, [&](size_t b0, size_t b1) {
      for (size_t b = b0; b < b1; ++b) {
        const size_t lo = b * kPiece, hi = std::min(chunk.size(), lo + kPiece);
        ff::Element p;
        p.Exp(x, ff::Limbs{first + lo, 0, 0, 0});
        for (size_t i = lo; i < hi; ++i, p.MulAssign(x)) scalars[i] = p.Regular();
      }
    });
    for (uint64_t pos = first, stop = first + chunk.size(); pos < stop;) {
      const uint64_t end = std::min(blockEnd(due), stop);
      run.Add(run, Msm<C>(chunk.subspan(pos - first, end - pos),
                          std::span<const ff::Limbs>(scalars).subspan(pos - first, end - pos), threads));
      pos = end;
      while (due <= lastK && blockEnd(due) == pos) left[due++] = run;
    }
  });
  if (s) return *s;

  for (unsigned k = 0; k <= lastK; ++k) {
    const uint64_t n = uint64_t{1} << k, m = blockEnd(k);
    const ff::Element& w = prover::RootOfUnity(k);
    xn.Exp(x, ff::Limbs{n, 0, 0, 0});
    const ff::Element xnm1 = xn - ff::Element::One();
    ff::Element wInv;
    wInv.Inverse(w);
    ff::Element xLast;  // x^(n-1)
    xLast.Exp(x, ff::Limbs{n - 1, 0, 0, 0});
    J right = J::Identity();
    s = Scan<C>(in, dst, n - 1, n, false, threads, [&](auto chunk, uint64_t first) {
      const uint64_t i0 = first - (n - 1);
      scalars.resize(chunk.size());
      ParallelRanges(threads, (chunk.size() + kPiece - 1) / kPiece, 1, [&](size_t b0, size_t b1) {
        std::vector<ff::Element> d(kPiece);
        for (size_t b = b0; b < b1; ++b) {
          const size_t lo = b * kPiece, hi = std::min(chunk.size(), lo + kPiece);
          ff::Element wi, wiInv;
          wi.Exp(w, ff::Limbs{i0 + lo, 0, 0, 0});
          wiInv.Inverse(wi);
          for (size_t i = lo; i < hi; ++i, wi.MulAssign(w)) d[i - lo] = x * wi - ff::Element::One();
          ff::BatchInverse(std::span(d).first(hi - lo));
          for (size_t i = lo; i < hi; ++i, wiInv.MulAssign(wInv)) {
            ff::Element v = xnm1 * d[i - lo];
            if (m < n) v -= xLast * wiInv;
            scalars[i] = v.Regular();
          }
        }
      });
      right.Add(right, Msm<C>(chunk, scalars, threads));
    });
    if (s) return *s;
    if (!(left[k] == right)) return static_cast<int>(k);
  }
  return -1;
}

std::string Which(size_t i) { return "contribution #" + std::to_string(i + 1); }

// Points of a record: reduced, on the curve, in the subgroup, not the identity.
template <class P>
const char* RecordPointProblem(const P& p) {
  if (p.IsIdentity()) return "is the point at infinity";
  return binfmt::detail::PointProblem(p, true);
}

}  // namespace

Result<VerifyReport> VerifyPtau(const Ptau& in, int threads, const StageFn& stage) {
  VerifyReport r;
  auto fail = [&](std::string why) {
    r.ok = false;
    r.problem = std::move(why);
    return r;
  };
  if (in.contributions.empty()) return fail("This file has no contribution! It cannot be used in production");

  stage("checking " + std::to_string(in.contributions.size()) + " contributions");
  struct Points {
    curve::G1Affine tauG1, alphaG1, betaG1;
    curve::G2Affine tauG2, betaG2;
  };
  Points prev{curve::G1Affine::Generator(), curve::G1Affine::Generator(), curve::G1Affine::Generator(),
              curve::G2Affine::Generator(), curve::G2Affine::Generator()};
  Digest challenge = FirstChallenge(in.ceremonyPower);
  for (size_t i = 0; i < in.contributions.size(); ++i) {
    const Contribution& c = in.contributions[i];
    r.challenges.push_back(challenge);
    const std::pair<const char*, const char*> g1[] = {
        {"tauG1", RecordPointProblem(c.tauG1)},          {"alphaG1", RecordPointProblem(c.alphaG1)},
        {"betaG1", RecordPointProblem(c.betaG1)},        {"tau g1_s", RecordPointProblem(c.key.tau.g1_s)},
        {"tau g1_sx", RecordPointProblem(c.key.tau.g1_sx)}, {"alpha g1_s", RecordPointProblem(c.key.alpha.g1_s)},
        {"alpha g1_sx", RecordPointProblem(c.key.alpha.g1_sx)}, {"beta g1_s", RecordPointProblem(c.key.beta.g1_s)},
        {"beta g1_sx", RecordPointProblem(c.key.beta.g1_sx)}, {"tauG2", RecordPointProblem(c.tauG2)},
        {"betaG2", RecordPointProblem(c.betaG2)},        {"tau g2_spx", RecordPointProblem(c.key.tau.g2_spx)},
        {"alpha g2_spx", RecordPointProblem(c.key.alpha.g2_spx)}, {"beta g2_spx", RecordPointProblem(c.key.beta.g2_spx)}};
    for (const auto& [name, why] : g1)
      if (why != nullptr) return fail(Which(i) + ": its " + name + " " + why);
    if (c.type == 1) {
      if (*c.beaconExp < kMinBeaconExp || *c.beaconExp > kMaxBeaconExp || c.beaconHash->empty())
        return fail(Which(i) + ": beacon parameters out of range");
      // 2^e rounds, as many as the beacon's maker ran: long for a large e,
      // so the stage says so.
      stage(Which(i) + ": the beacon's 2^" + std::to_string(*c.beaconExp) + " SHA-256 rounds");
      ChaChaRng rng(BeaconSeed(*c.beaconHash, *c.beaconExp));
      Secrets s;
      const PublicKey k = DeriveKey(rng, challenge, s);
      uint8_t want[kPublicKeySize], got[kPublicKeySize];
      WritePublicKeyLem(k, want);
      WritePublicKeyLem(c.key, got);
      if (std::memcmp(want, got, kPublicKeySize) != 0)
        return fail(Which(i) + ": the beacon's key does not follow from its hash and exponent");
    }
    if (const char* part = FailedProofOfKnowledge(c.key, challenge))
      return fail(Which(i) + ": the proof of knowledge of " + part + " fails");
    const auto& k = c.key;
    if (!SameRatio(prev.tauG1, c.tauG1, KeyG2sp(0, challenge, k.tau.g1_s, k.tau.g1_sx), k.tau.g2_spx))
      return fail(Which(i) + ": tauG1 does not follow from the previous one by its key");
    if (!SameRatio(k.tau.g1_s, k.tau.g1_sx, prev.tauG2, c.tauG2))
      return fail(Which(i) + ": tauG2 does not follow from the previous one by its key");
    if (!SameRatio(prev.alphaG1, c.alphaG1, KeyG2sp(1, challenge, k.alpha.g1_s, k.alpha.g1_sx), k.alpha.g2_spx))
      return fail(Which(i) + ": alphaG1 does not follow from the previous one by its key");
    if (!SameRatio(prev.betaG1, c.betaG1, KeyG2sp(2, challenge, k.beta.g1_s, k.beta.g1_sx), k.beta.g2_spx))
      return fail(Which(i) + ": betaG1 does not follow from the previous one by its key");
    if (!SameRatio(k.beta.g1_s, k.beta.g1_sx, prev.betaG2, c.betaG2))
      return fail(Which(i) + ": betaG2 does not follow from the previous one by its key");
    auto resumed = Blake2b::Resume(c.partialHash);
    if (!resumed) return fail(Which(i) + ": " + resumed.error().message);
    uint8_t key[kPublicKeySize];
    WritePublicKeyU(c.key, key);
    r.responses.push_back(resumed->Update(key).Final());
    prev = Points{c.tauG1, c.alphaG1, c.betaG1, c.tauG2, c.betaG2};
    challenge = c.nextChallenge;
  }

  // The file's sections against the last record.
  const Contribution& last = in.contributions.back();
  curve::G1Affine t1[2], a0, b0;
  curve::G2Affine t2[2], bg2;
  in.Points<curve::G1Affine>(kTauG1, 0, t1);
  in.Points<curve::G2Affine>(kTauG2, 0, t2);
  in.Points<curve::G1Affine>(kAlphaTauG1, 0, std::span(&a0, 1));
  in.Points<curve::G1Affine>(kBetaTauG1, 0, std::span(&b0, 1));
  in.Points<curve::G2Affine>(kBetaG2, 0, std::span(&bg2, 1));
  if (!(t1[0] == curve::G1Affine::Generator())) return fail("tauG1 section: its first point is not the generator");
  if (!(t2[0] == curve::G2Affine::Generator())) return fail("tauG2 section: its first point is not the generator");
  if (!(t1[1] == last.tauG1)) return fail("tauG1 section: its second point is not the last contribution's tauG1");
  if (!(t2[1] == last.tauG2)) return fail("tauG2 section: its second point is not the last contribution's tauG2");
  if (!(a0 == last.alphaG1)) return fail("alphaTauG1 section: its first point is not the last contribution's alphaG1");
  if (!(b0 == last.betaG1)) return fail("betaTauG1 section: its first point is not the last contribution's betaG1");
  if (!(bg2 == last.betaG2)) return fail("betaG2 section: not the last contribution's betaG2");

  const curve::G1Affine g1 = curve::G1Affine::Generator();
  const curve::G2Affine g2 = curve::G2Affine::Generator();
  // One pass per section in the file's order, which the next challenge hashes.
  const bool hashing = in.power == in.ceremonyPower;
  Blake2b next;
  if (hashing) next.Update(r.responses.back());
  Blake2b* hash = hashing ? &next : nullptr;
  for (uint32_t id : {kTauG1, kTauG2, kAlphaTauG1, kBetaTauG1}) {
    stage(std::string("checking the powers of ") + SectionName(id));
    if (id == kTauG2) {
      curve::G2Jacobian s0, s1;
      bool ok = false;
      if (Status s = PowerSection<curve::G2Curve>(in, id, threads, hash, s0, s1, &ok)) return fail(s->message);
      if (!ok) return fail("tauG2 section: a point is outside the subgroup of order r");
      if (!SameRatio(g1, last.tauG1, s0.ToAffine(), s1.ToAffine())) return fail("tauG2 section: powers do not match");
      continue;
    }
    curve::G1Jacobian s0, s1;
    if (Status s = PowerSection<curve::G1Curve>(in, id, threads, hash, s0, s1)) return fail(s->message);
    if (!SameRatio(s0.ToAffine(), s1.ToAffine(), g2, last.tauG2))
      return fail(std::string(SectionName(id)) + " section: powers do not match");
  }
  if (hashing) {
    // betaG2: its one point, checked against the record above.
    uint8_t enc[curve::kG2EncodedSize];
    curve::EncodeG2(bg2, enc);
    next.Update(enc);
    r.nextChallenge = next.Final();
    if (r.nextChallenge != last.nextChallenge)
      return fail("the hash chain is broken: the last contribution's next challenge is not the hash of the file's points");
  } else {
    r.nextChallenge = last.nextChallenge;
  }

  if (in.HasLagrange()) {
    struct Pair {
      uint32_t src, dst;
    };
    for (const Pair p : {Pair{kTauG1, kLagrangeTauG1}, Pair{kTauG2, kLagrangeTauG2}, Pair{kAlphaTauG1, kLagrangeAlphaTauG1},
                         Pair{kBetaTauG1, kLagrangeBetaTauG1}}) {
      stage(std::string("checking ") + SectionName(p.dst));
      const unsigned lastK = p.dst == kLagrangeTauG1 ? in.power + 1 : in.power;
      Result<int> bad = p.dst == kLagrangeTauG2 ? FirstBadBlock<curve::G2Curve>(in, p.src, p.dst, lastK, threads)
                                                : FirstBadBlock<curve::G1Curve>(in, p.src, p.dst, lastK, threads);
      if (!bad) return fail(bad.error().message);
      if (*bad >= 0)
        return fail(std::string(SectionName(p.dst)) + " section: block 2^" + std::to_string(*bad) +
                    " is not the Lagrange form of " + SectionName(p.src));
      if (p.dst == kLagrangeTauG2) {
        bool ok = false;
        if (Status s = TorsionFree(in, p.dst, 0, LagrangeCount(p.dst, in.power), threads, ok)) return fail(s->message);
        if (!ok) return fail("lagrange tauG2 section: a point is outside the subgroup of order r");
      }
    }
    r.lagrange = true;
  }
  r.ok = true;
  return r;
}

}  // namespace g16::ceremony
