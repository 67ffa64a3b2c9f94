#include "setup/setup.hpp"

#include <omp.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"
#include "core/commit.hpp"
#include "core/parallel.hpp"
#include "parsers/point_text.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"
#include "prover/fft.hpp"
#include "setup/fixed_base.hpp"
#include "types/proving_key.hpp"

namespace g16::setup {
namespace {

using curve::G1Affine;
using curve::G1Jacobian;
using curve::G2Affine;
using curve::G2Jacobian;
using ff::Element;
using ff::Limbs;


// Elements per thread below which a cheap loop stays on one thread.
constexpr size_t kGrain = 1 << 12;

// ---- Deterministic randomness ------------------------------------------------

// Everything the generator draws comes from one mt19937_64 stream, consumed in a
// fixed order on one thread, so a seed names exactly one circuit and key set
// whatever the thread count.
class Prng {
 public:
  explicit Prng(uint64_t seed) : gen_(seed) {}

  // Uniform in [0, r): rejection sampling on 254-bit draws (four words, the top one
  // cut to 62 bits). r > 0.75 * 2^254, so about 4 draws make 3 elements.
  static_assert(ff::ScalarFieldTag::kModulus[3] >> 62 == 0 &&
                    ff::ScalarFieldTag::kModulus[3] > 3 * (uint64_t{1} << 60),
                "r must lie in (0.75 * 2^254, 2^254)");
  Element NextElement() {
    for (;;) {
      Limbs w{gen_(), gen_(), gen_(), gen_() >> 2};
      if (ff::Compare(w, ff::ScalarFieldTag::kModulus) < 0) return Element::FromRegular(w);
    }
  }
  Element NextNonZero() {
    for (;;) {
      Element e = NextElement();
      if (!e.IsZero()) return e;
    }
  }
  // Uniform in [0, n) up to a bias below n / 2^64, irrelevant for test circuits.
  uint64_t Below(uint64_t n) { return gen_() % n; }

 private:
  std::mt19937_64 gen_;
};

// ---- The constraint system ---------------------------------------------------

// One non-zero coefficient of one variable in one row of one side. Variables
// and rows are below 2^27 (CheckOptions): 32 bits each keep the entries, the
// generator's largest arrays at 2^26 constraints, a sixth smaller.
struct Entry {
  Entry(int64_t v, int64_t r, const Element& c)
      : var(static_cast<uint32_t>(v)), row(static_cast<uint32_t>(r)), coeff(c) {}
  uint32_t var;
  uint32_t row;
  Element coeff;
};

struct R1cs {
  int64_t nConstraints = 0;
  int64_t nPublic = 0;
  int64_t nVars = 0;
  std::vector<Entry> a, b, c;    // includes the nPublic + 1 input rows of the A side
  std::vector<Element> witness;  // satisfies every row
};

// Coefficients like those of compiled circuits: mostly 1 and -1, some arbitrary.
Element DrawCoefficient(Prng& rng) {
  switch (rng.Below(4)) {
    case 0:
    case 1:
      return Element::One();
    case 2:
      return -Element::One();
    default:
      return rng.NextNonZero();
  }
}

// Layout of the variables: 0 the constant one, 1..K the public signals, K+1 and
// K+2 two free private inputs, then the outputs of the first N - K constraints.
// Constraint j multiplies a combination of the previous output (a chain, so every
// signal depends on the inputs) and maybe the one, by a random earlier variable;
// its output is a fresh variable. The last K constraints output the public
// signals, so they are fixed by the inputs like any other output.
//
// WitnessShape::kBits makes three quarters of the rows before the public ones
// bit rows, as hash and comparison circuits are: a fresh input bit b with
// b * (b - 1) = 0, or the exclusive or of two earlier bits x, y as
// (2x) * y = x + y - out. The other rows chain full-size values as above, over
// the full-size variables only, so the field values stay full-size.
//
// The rows come one at a time from RowSource, in order, the witness filled in
// as they go: a key written as it is made never holds them, and a second
// source from the same generator state gives the same rows and witness again
// (no draw depends on a witness value).
enum class Side : uint8_t { kA, kB, kC };

class RowSource {
 public:
  // `witness` is (re)filled: the constant one and the two inputs now, every
  // output as its row is made.
  RowSource(int64_t n, int64_t k, WitnessShape shape, Prng rng, std::vector<Element>& witness)
      : n_(n), k_(k), x_(k + 1), y_(k + 2), bits_(shape == WitnessShape::kBits), rng_(rng), witness_(witness) {
    witness_.assign(static_cast<size_t>(n + 3), Element::Zero());
    witness_[0] = Element::One();
    witness_[x_] = rng_.NextNonZero();
    witness_[y_] = rng_.NextNonZero();
    fieldVars_ = {static_cast<uint32_t>(x_), static_cast<uint32_t>(y_)};
  }

  // Rows 0..N+K: the N constraints, then the K + 1 public rows.
  int64_t Rows() const { return n_ + k_ + 1; }

  // Row j's entries as sink(side, var, coeff), each side's in the order the
  // entry lists keep them. Rows are asked for in order, each once.
  template <class Sink>
  void Row(int64_t j, Sink&& sink) {
    // Row N + i holds variable i (i = 0..K) alone on the A side, with B and C
    // empty: 0 = 0 for every witness, but it makes the public polynomials
    // independent, so a proof cannot move weight between the public inputs.
    if (j >= n_) {
      sink(Side::kA, j - n_, Element::One());
      return;
    }
    std::vector<Element>& w = witness_;
    const int64_t out = Output(j);
    if (bits_ && j < n_ - k_) {
      const uint64_t kind = rng_.Below(8);  // 0-1 full-size, 2-4 input bit, 5-7 exclusive or
      if (kind >= 5 && bitVars_.size() >= 2) {
        const int64_t p = Pick(bitVars_), q = Pick(bitVars_);
        sink(Side::kA, p, Element::FromUint64(2));
        sink(Side::kB, q, Element::One());
        sink(Side::kC, p, Element::One());
        sink(Side::kC, q, Element::One());
        sink(Side::kC, out, -Element::One());
        w[out] = w[p] == w[q] ? Element::Zero() : Element::One();
        bitVars_.push_back(static_cast<uint32_t>(out));
        return;
      }
      if (kind >= 2) {
        sink(Side::kA, out, Element::One());
        sink(Side::kB, out, Element::One());
        sink(Side::kB, 0, -Element::One());
        w[out] = rng_.Below(2) == 0 ? Element::Zero() : Element::One();
        bitVars_.push_back(static_cast<uint32_t>(out));
        return;
      }
    }
    Element va, vb;
    const int64_t chained = bits_ ? fieldVars_.back() : j == 0 ? x_ : Output(j - 1);
    const Element ca = DrawCoefficient(rng_);
    sink(Side::kA, chained, ca);
    va = ca * w[chained];
    if (rng_.Below(2) == 0) {
      const Element c0 = DrawCoefficient(rng_);
      sink(Side::kA, 0, c0);
      va += c0;
    }
    const int64_t other = bits_ ? Pick(fieldVars_) : Earlier(j);
    const Element cb = DrawCoefficient(rng_);
    sink(Side::kB, other, cb);
    vb = cb * w[other];
    sink(Side::kC, out, Element::One());
    w[out] = va * vb;
    if (bits_) fieldVars_.push_back(static_cast<uint32_t>(out));
  }

 private:
  int64_t Output(int64_t j) const { return j < n_ - k_ ? k_ + 3 + j : 1 + (j - (n_ - k_)); }
  // 0, x, y or the output of a row below j.
  int64_t Earlier(int64_t j) {
    const int64_t t = static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(j + 3)));
    return t == 0 ? 0 : t == 1 ? x_ : t == 2 ? y_ : Output(t - 3);
  }
  int64_t Pick(const std::vector<uint32_t>& from) { return from[rng_.Below(from.size())]; }

  int64_t n_, k_, x_, y_;
  bool bits_;
  Prng rng_;
  std::vector<Element>& witness_;
  // Variables below 2^27 (CheckOptions): 4 bytes each.
  std::vector<uint32_t> fieldVars_, bitVars_;
};

R1cs BuildR1cs(int64_t n, int64_t k, WitnessShape shape, const Prng& rng) {
  R1cs s;
  s.nConstraints = n;
  s.nPublic = k;
  s.nVars = n + 3;
  RowSource rows(n, k, shape, rng, s.witness);
  const bool bits = shape == WitnessShape::kBits;
  s.a.reserve(static_cast<size_t>(2 * n + k + 1));
  s.b.reserve(static_cast<size_t>(2 * n));
  s.c.reserve(static_cast<size_t>(bits ? 2 * n : n));
  std::vector<Entry>* sides[3] = {&s.a, &s.b, &s.c};
  for (int64_t j = 0; j < rows.Rows(); ++j)
    rows.Row(j, [&](Side side, int64_t var, const Element& c) { sides[static_cast<int>(side)]->push_back({var, j, c}); });
  return s;
}

// ---- Scalar parallel loops ---------------------------------------------------

// omega^first .. omega^(first + out.size() - 1), in parallel blocks each started by
// one exponentiation.
void PowersInto(std::span<Element> out, const Element& base, uint64_t first, int threads) {
  constexpr size_t kBlock = 1 << 12;
  const size_t blocks = (out.size() + kBlock - 1) / kBlock;
#pragma omp parallel for num_threads(TeamSize(threads, blocks)) schedule(static)
  for (size_t blk = 0; blk < blocks; ++blk) {
    const size_t lo = blk * kBlock, hi = std::min(out.size(), lo + kBlock);
    Element p;
    p.Exp(base, Limbs{first + lo, 0, 0, 0});
    for (size_t i = lo; i < hi; ++i) {
      out[i] = p;
      p.MulAssign(base);
    }
  }
}

// In-place inversion of every entry (none is zero), one batch per block.
void InvertAll(std::span<Element> xs, int threads) {
  constexpr size_t kBlock = 1 << 12;
  const size_t blocks = (xs.size() + kBlock - 1) / kBlock;
  RegionErrors errors;  // each batch allocates its prefix products
#pragma omp parallel for num_threads(TeamSize(threads, blocks)) schedule(static)
  for (size_t blk = 0; blk < blocks; ++blk) {
    errors.Guard([&] {
      const size_t lo = blk * kBlock, hi = std::min(xs.size(), lo + kBlock);
      ff::BatchInverse(xs.subspan(lo, hi - lo));
    });
  }
  errors.Rethrow();
}

std::vector<types::Table> ToTables(const std::vector<Entry>& entries, int64_t nVars) {
  std::vector<types::Table> t(static_cast<size_t>(nVars));
  for (const Entry& e : entries) t[e.var].push_back({e.row, e.coeff.ToBigInt()});
  return t;
}

}  // namespace

Status CheckOptions(const Options& o) {
  if (o.constraints < 1) return Error{"the number of constraints must be at least 1"};
  if (o.publics < 0) return Error{"the number of public signals must not be negative"};
  if (o.publics > o.constraints)
    return Error{"the number of public signals must not exceed the number of constraints"};
  constexpr int64_t kMaxDomain = int64_t{1} << 27;  // the prover's largest domain
  if (o.constraints >= kMaxDomain || o.publics > kMaxDomain - 1 - o.constraints)  // no overflow
    return Error{"constraints + public signals + 1 must not exceed 2^27 (the largest domain)"};
  return std::nullopt;
}

namespace {

// What both key forms take from one seed: the secrets, the constraint system
// with its witness, and the per-variable scalars u_i(tau), v_i(tau) and the
// combinations (beta u_i + alpha v_i + w_i) over gamma (public) or delta.
struct Trapdoor {
  Element tau, alpha, beta, gamma, delta;
  Element tauM;  // tau^m
  unsigned log2m = 0;
  int64_t m = 0;
  std::optional<Prng> rowsStart;  // the generator's state where the rows begin
  R1cs r1cs;                      // its entry lists empty when the rows are streamed
  std::vector<Element> u, v, ic, cPriv;
};

// The secrets, the domain and the counts; the generator's state after them
// makes the rows. Secrets first, then the circuit: a seed's keys do not depend
// on its size.
Trapdoor DrawSecrets(const Options& o) {
  Trapdoor t;
  Prng rng(o.seed);
  t.alpha = rng.NextNonZero();
  t.beta = rng.NextNonZero();
  t.gamma = rng.NextNonZero();
  t.delta = rng.NextNonZero();
  t.log2m = prover::CeilLog2(static_cast<size_t>(o.constraints + o.publics + 1));
  t.m = int64_t{1} << t.log2m;
  // tau^m - 1 (the vanishing polynomial) and tau^m + 1 must not be zero: tau
  // lies off the m-th roots and off the odd coset of the 2m-th roots, the two
  // domains whose Lagrange bases the keys hold.
  do {
    t.tau = rng.NextNonZero();
    t.tauM.Exp(t.tau, Limbs{static_cast<uint64_t>(t.m), 0, 0, 0});
  } while ((t.tauM - Element::One()).IsZero() || (t.tauM + Element::One()).IsZero());
  t.rowsStart = rng;
  t.r1cs.nConstraints = o.constraints;
  t.r1cs.nPublic = o.publics;
  t.r1cs.nVars = o.constraints + 3;
  return t;
}

// A Lagrange basis at tau, or its scalars, for the points x_i = coset *
// omega^(first + i) (omega the m-th root) of one chunk:
//   out[i] = scale * x_i / (tau - x_i),
// one batch inversion per block, nothing of the domain's size.
void BasisInto(std::span<Element> out, uint64_t first, const Trapdoor& t, const Element& coset, const Element& scale,
               int threads) {
  std::vector<Element> denominators(out.size());
  PowersInto(out, prover::kRootsOfUnity[t.log2m], first, threads);
#pragma omp parallel for num_threads(TeamSize(threads, out.size() / kGrain)) schedule(static)
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = out[i] * coset;
    denominators[i] = t.tau - out[i];
  }
  InvertAll(denominators, threads);
#pragma omp parallel for num_threads(TeamSize(threads, out.size() / kGrain)) schedule(static)
  for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] * denominators[i] * scale;
}

// u_i, v_i, w_i at tau, each variable's coefficients weighted by the Lagrange
// basis on the m-th roots,
//   L_j(tau) = (tau^m - 1) / m * omega^j / (tau - omega^j),
// made a chunk of rows at a time: rowsOf(lo, hi, add) gives every entry of rows
// lo..hi-1 as add(side, var, row, coeff). Sets t.u and t.v, returns w.
constexpr int64_t kRowChunk = int64_t{1} << 16;
template <class RowsOf>
std::vector<Element> EvaluateWires(Trapdoor& t, int threads, RowsOf&& rowsOf) {
  const size_t nv = static_cast<size_t>(t.r1cs.nVars);
  const int64_t rows = t.r1cs.nConstraints + t.r1cs.nPublic + 1;
  const Element zOverM = (t.tauM - Element::One()) * Element().Inverse(Element::FromUint64(static_cast<uint64_t>(t.m)));
  std::vector<Element> w(nv);
  t.u.assign(nv, Element::Zero());
  t.v.assign(nv, Element::Zero());
  std::vector<Element> lagrange(static_cast<size_t>(std::min(rows, kRowChunk)));
  for (int64_t lo = 0; lo < rows; lo += kRowChunk) {
    const int64_t hi = std::min(rows, lo + kRowChunk);
    const std::span<Element> l(lagrange.data(), static_cast<size_t>(hi - lo));
    BasisInto(l, static_cast<uint64_t>(lo), t, Element::One(), zOverM, threads);
    rowsOf(lo, hi, [&](Side side, int64_t var, int64_t row, const Element& c) {
      Element& sum = side == Side::kA ? t.u[var] : side == Side::kB ? t.v[var] : w[var];
      sum += c * l[static_cast<size_t>(row - lo)];
    });
  }
  return w;
}

// The combinations overwrite w in place, which then becomes cPriv (no fourth
// per-wire vector beside u, v and w).
void Combine(Trapdoor& t, std::vector<Element> w, int threads) {
  Element gammaInv, deltaInv;
  gammaInv.Inverse(t.gamma);
  deltaInv.Inverse(t.delta);
  const size_t nv = w.size(), k1 = static_cast<size_t>(t.r1cs.nPublic) + 1;
#pragma omp parallel for num_threads(TeamSize(threads, nv / kGrain)) schedule(static)
  for (size_t i = 0; i < nv; ++i) w[i] = (t.beta * t.u[i] + t.alpha * t.v[i] + w[i]) * (i < k1 ? gammaInv : deltaInv);
  t.ic.assign(w.begin(), w.begin() + static_cast<ptrdiff_t>(k1));
  w.erase(w.begin(), w.begin() + static_cast<ptrdiff_t>(k1));
  t.cPriv = std::move(w);
}

// With the constraints held as entry lists (the keys made whole). keepC:
// whether the C entries stay in t.r1cs (the legacy key lists them); dropped
// once w is made from them, they do not add to the peak.
Trapdoor Draw(const Options& o, int threads, bool keepC) {
  Trapdoor t = DrawSecrets(o);
  t.r1cs = BuildR1cs(o.constraints, o.publics, o.shape, *t.rowsStart);
  const R1cs& s = t.r1cs;
  // Each side's entries are in row order: a chunk of rows is a run of each.
  const std::vector<Entry>* sides[3] = {&s.a, &s.b, &s.c};
  size_t at[3] = {0, 0, 0};
  std::vector<Element> w = EvaluateWires(t, threads, [&](int64_t, int64_t hi, auto&& add) {
    for (int k = 0; k < 3; ++k)
      for (; at[k] < sides[k]->size() && (*sides[k])[at[k]].row < hi; ++at[k]) {
        const Entry& e = (*sides[k])[at[k]];
        add(static_cast<Side>(k), e.var, e.row, e.coeff);
      }
  });
  if (!keepC) std::vector<Entry>().swap(t.r1cs.c);
  Combine(t, std::move(w), threads);
  return t;
}

// With the rows streamed from the generator, none held: the peak is the
// witness and u, v, w. Also counts the A and B entries (the key's records).
Trapdoor DrawStreamed(const Options& o, int threads, uint64_t& coefsAB) {
  Trapdoor t = DrawSecrets(o);
  RowSource source(o.constraints, o.publics, o.shape, *t.rowsStart, t.r1cs.witness);
  coefsAB = 0;
  std::vector<Element> w = EvaluateWires(t, threads, [&](int64_t lo, int64_t hi, auto&& add) {
    for (int64_t j = lo; j < hi; ++j)
      source.Row(j, [&](Side side, int64_t var, const Element& c) {
        coefsAB += side != Side::kC;
        add(side, var, j, c);
      });
  });
  Combine(t, std::move(w), threads);
  return t;
}

// The scalars H_i / delta of the zkey basis for i = first .. first +
// out.size() - 1: H_i = L_{2i+1}(tau) over the 2m-th roots, whose odd powers
// are the coset g * omega^i (g = omega_2m):
//   L_{2i+1}(tau) = (tau^2m - 1) / 2m * g omega^i / (tau - g omega^i).
void HScalarsInto(std::span<Element> out, uint64_t first, const Trapdoor& t, int threads) {
  const Element scale = (t.tauM * t.tauM - Element::One()) *
                        Element().Inverse(Element::FromUint64(2 * static_cast<uint64_t>(t.m))) *
                        Element().Inverse(t.delta);
  BasisInto(out, first, t, prover::kRootsOfUnity[t.log2m + 1], scale, threads);
}

// The points of a key, whatever basis its H points are in: every list is one
// fixed-base product per scalar.
struct Points {
  std::vector<G1Affine> A, B1, C, H, IC;
  std::vector<G2Affine> B2;
  G1Affine alpha1, beta1, delta1;
  G2Affine beta2, gamma2, delta2;
};

Points MakePoints(const Trapdoor& t, std::span<const Element> hScalars, int threads) {
  Points p;
  {
    const FixedBaseG1 g1(G1Affine::Generator(), WindowFor(3 * t.u.size() + hScalars.size()), threads);
    p.A = MulAll(g1, t.u, threads);
    p.B1 = MulAll(g1, t.v, threads);
    p.C = MulAll(g1, t.cPriv, threads);
    p.H = MulAll(g1, hScalars, threads);
    p.IC = MulAll(g1, t.ic, threads);
    p.alpha1 = g1.Mul(t.alpha.Regular()).ToAffine();
    p.beta1 = g1.Mul(t.beta.Regular()).ToAffine();
    p.delta1 = g1.Mul(t.delta.Regular()).ToAffine();
  }
  {
    const FixedBaseG2 g2(G2Affine::Generator(), WindowFor(t.v.size()), threads);
    p.B2 = MulAll(g2, t.v, threads);
    p.beta2 = g2.Mul(t.beta.Regular()).ToAffine();
    p.delta2 = g2.Mul(t.delta.Regular()).ToAffine();
    p.gamma2 = g2.Mul(t.gamma.Regular()).ToAffine();
  }
  return p;
}

types::Vk VkOf(Points& p) {
  types::Vk vk;
  vk.Alpha = p.alpha1;
  vk.Beta = p.beta2;
  vk.Gamma = p.gamma2;
  vk.Delta = p.delta2;
  vk.IC = std::move(p.IC);
  return vk;
}

// The rows of one side straight from the entries, blocks of entries as chunks.
types::SparseRows RowsOf(const std::vector<Entry>& entries, size_t m, int threads) {
  constexpr size_t kChunk = 1 << 12;
  return types::BuildRows(
      (entries.size() + kChunk - 1) / kChunk, m,
      [&](size_t chunk, auto&& emit) {
        const size_t lo = chunk * kChunk, hi = std::min(entries.size(), lo + kChunk);
        for (size_t i = lo; i < hi; ++i) {
          const Entry& e = entries[i];
          emit(static_cast<uint64_t>(e.row), static_cast<uint32_t>(e.var), [&e] { return e.coeff; });
        }
      },
      threads);
}

// The storage of a generated zkey-form key.
struct ZkeyPoints {
  std::vector<G1Affine> A, B1, C, H, IC;
  std::vector<G2Affine> B2;
};

}  // namespace

Result<Circuit> GenerateCircuit(const Options& o) {
  if (Status s = CheckOptions(o)) return *s;
  const int threads = g16::TeamSize(o.threads);
  Trapdoor t = Draw(o, threads, true);
  const R1cs& s = t.r1cs;
  const size_t nv = static_cast<size_t>(s.nVars), k1 = static_cast<size_t>(o.publics) + 1;

  // hExps_j = tau^j * Z(tau) / delta, j = 0..m.
  std::vector<Element> hs(static_cast<size_t>(t.m) + 1);
  PowersInto(hs, t.tau, 0, threads);
  const Element zOverDelta = (t.tauM - Element::One()) * Element().Inverse(t.delta);
#pragma omp parallel for num_threads(TeamSize(threads, hs.size() / kGrain)) schedule(static)
  for (size_t j = 0; j < hs.size(); ++j) hs[j].MulAssign(zOverDelta);

  Points p = MakePoints(t, hs, threads);
  Circuit out;
  types::Pk& pk = out.pk;
  pk.NVars = s.nVars;
  pk.NPublic = o.publics;
  pk.DomainSize = t.m;
  pk.A = std::move(p.A);
  pk.B1 = std::move(p.B1);
  pk.B2 = std::move(p.B2);
  pk.C.assign(k1, G1Affine::Identity());
  pk.C.insert(pk.C.end(), p.C.begin(), p.C.end());
  pk.HExps = std::move(p.H);
  pk.VkAlpha1 = p.alpha1;
  pk.VkBeta1 = p.beta1;
  pk.VkDelta1 = p.delta1;
  pk.VkBeta2 = p.beta2;
  pk.VkDelta2 = p.delta2;
  out.vk = VkOf(p);

  pk.PolsA = ToTables(s.a, s.nVars);
  pk.PolsB = ToTables(s.b, s.nVars);
  pk.PolsC = ToTables(s.c, s.nVars);
  out.witness.resize(nv);
  RegionErrors errors;
#pragma omp parallel for num_threads(TeamSize(threads, nv / kGrain)) schedule(static)
  for (size_t i = 0; i < nv; ++i) errors.Guard([&] { out.witness[i] = s.witness[i].ToBigInt(); });
  errors.Rethrow();
  return out;
}

Result<ZkeyCircuit> GenerateZkeyCircuit(const Options& o) {
  if (Status s = CheckOptions(o)) return *s;
  const int threads = g16::TeamSize(o.threads);
  Trapdoor t = Draw(o, threads, false);
  const R1cs& s = t.r1cs;
  const size_t nv = static_cast<size_t>(s.nVars), m = static_cast<size_t>(t.m);

  std::vector<Element> hs(m);
  HScalarsInto(hs, 0, t, threads);

  Points p = MakePoints(t, hs, threads);
  hs = {};
  // The points' scalars are not needed again, nor (once the rows are built,
  // below) the constraint entries: freed as soon as they are done with, they
  // do not sit beside the points and rows (at 2^22 constraints 1.4 GB).
  for (std::vector<Element>* v : {&t.u, &t.v, &t.cPriv, &t.ic}) std::vector<Element>().swap(*v);
  auto storage = std::make_shared<ZkeyPoints>();
  storage->A = std::move(p.A);
  storage->B1 = std::move(p.B1);
  storage->B2 = std::move(p.B2);
  storage->C = std::move(p.C);
  storage->H = std::move(p.H);
  storage->IC = p.IC;

  ZkeyCircuit out;
  types::ProvingKey& pk = out.pk;
  pk.format = types::KeyFormat::kZkey;
  pk.nVars = s.nVars;
  pk.nPublic = o.publics;
  pk.domainSize = t.m;
  pk.alpha1 = p.alpha1;
  pk.beta1 = p.beta1;
  pk.delta1 = p.delta1;
  pk.beta2 = p.beta2;
  pk.gamma2 = p.gamma2;
  pk.delta2 = p.delta2;
  pk.A = storage->A;
  pk.B1 = storage->B1;
  pk.B2 = storage->B2;
  pk.C = storage->C;
  pk.H = storage->H;
  pk.rowsA = RowsOf(s.a, m, threads);
  pk.rowsB = RowsOf(s.b, m, threads);
  for (std::vector<Entry>* e : {&t.r1cs.a, &t.r1cs.b, &t.r1cs.c}) std::vector<Entry>().swap(*e);
  pk.IC = storage->IC;
  out.vk = VkOf(p);
  pk.storage = std::move(storage);
  out.witness.resize(nv);
#pragma omp parallel for num_threads(TeamSize(threads, nv / kGrain)) schedule(static)
  for (size_t i = 0; i < nv; ++i) out.witness[i] = s.witness[i].Regular();
  return out;
}

namespace {

// The coefficient records of both sides, row by row, A then B, each row's
// terms in wire then value order (types::SortTerms' order, so the records are
// those of rows built from the same entries), from a second pass of the
// generator: the rows are never held.
void EmitCoefficients(RowSource source, const binfmt::ZkeyStream::Emit& emit) {
  std::vector<std::pair<uint32_t, Element>> terms[2];
  for (int64_t j = 0; j < source.Rows(); ++j) {
    terms[0].clear();
    terms[1].clear();
    source.Row(j, [&](Side side, int64_t var, const Element& c) {
      if (side != Side::kC) terms[static_cast<int>(side)].emplace_back(static_cast<uint32_t>(var), c);
    });
    for (uint32_t matrix : {0u, 1u}) {
      std::sort(terms[matrix].begin(), terms[matrix].end(), [](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return ff::Compare(x.second.v, y.second.v) < 0;
      });
      for (const auto& [wire, c] : terms[matrix]) emit(matrix, static_cast<uint32_t>(j), wire, c);
    }
  }
}

}  // namespace

uint64_t ZkeyCircuitPeakBytes(const Options& o) {
  // At the peak (the per-wire scalars made, the sections not yet begun): the
  // witness and u, v, w (then cPriv in w's place), 32 bytes each per wire; in
  // the bit shape the generator's lists of bit and full-size variables, 4
  // bytes per constraint between them, twice that for their growth; the
  // fixed-base tables (2^16 x 16 windows, G1 and G2); and 256 MB for the
  // chunks (2^16 points and scalars at a time), the threads' stacks and
  // arenas and the program's own pages (measured at 2^20 and 2^22
  // constraints: 125 bytes per wire beyond a fixed 400 MB).
  const uint64_t nv = static_cast<uint64_t>(o.constraints) + 3;
  const uint64_t lists = o.shape == WitnessShape::kBits ? 8 * static_cast<uint64_t>(o.constraints) : 0;
  return nv * 4 * sizeof(Element) + lists + (uint64_t{1} << 16) * 16 * (64 + 128) + (uint64_t{256} << 20);
}

uint64_t CircuitPeakBytes(const Options& o) {
  // Everything at once: the points (384 bytes per wire), the entries and
  // their tables of big integers (about 500 bytes per constraint), the
  // witness in both forms and the per-wire scalars. Measured in the field
  // shape, 1,130 bytes per constraint beyond 30 MB at 2^20 and 2^22
  // constraints; the bit shape's extra entries (7 against 4 per constraint,
  // about 130 bytes each with their table entries) on top.
  const uint64_t n = static_cast<uint64_t>(o.constraints) + static_cast<uint64_t>(o.publics) + 3;
  const uint64_t perConstraint = o.shape == WitnessShape::kBits ? 1600 : 1200;
  return n * perConstraint + (uint64_t{1} << 16) * 16 * (64 + 128) + (uint64_t{256} << 20);
}

Result<ZkeyFiles> WriteZkeyCircuit(const Options& o, const std::filesystem::path& key) {
  if (Status s = CheckOptions(o)) return *s;
  const int threads = g16::TeamSize(o.threads);
  uint64_t coefsAB = 0;
  Trapdoor t = DrawStreamed(o, threads, coefsAB);
  const size_t nv = static_cast<size_t>(t.r1cs.nVars), m = static_cast<size_t>(t.m);

  types::ProvingKey header;
  header.format = types::KeyFormat::kZkey;
  header.nVars = t.r1cs.nVars;
  header.nPublic = o.publics;
  header.domainSize = t.m;
  ZkeyFiles out;
  {
    const FixedBaseG1 g1(G1Affine::Generator(), WindowFor(3 * nv + m), threads);
    const FixedBaseG2 g2(G2Affine::Generator(), WindowFor(nv), threads);
    header.alpha1 = g1.Mul(t.alpha.Regular()).ToAffine();
    header.beta1 = g1.Mul(t.beta.Regular()).ToAffine();
    header.delta1 = g1.Mul(t.delta.Regular()).ToAffine();
    header.beta2 = g2.Mul(t.beta.Regular()).ToAffine();
    header.gamma2 = g2.Mul(t.gamma.Regular()).ToAffine();
    header.delta2 = g2.Mul(t.delta.Regular()).ToAffine();
    out.vk.Alpha = header.alpha1;
    out.vk.Beta = header.beta2;
    out.vk.Gamma = header.gamma2;
    out.vk.Delta = header.delta2;
    out.vk.IC = MulAll(g1, t.ic, threads);
    header.IC = out.vk.IC;
    out.domainSize = t.m;

    binfmt::ZkeyStream stream;
    stream.nCoefs = coefsAB;
    stream.coefs = [&](const binfmt::ZkeyStream::Emit& emit) {
      EmitCoefficients(RowSource(o.constraints, o.publics, o.shape, *t.rowsStart, t.r1cs.witness), emit);
    };
    std::vector<Element> hChunk;
    stream.g1 = [&](uint32_t id, uint64_t first, std::span<G1Affine> part) {
      std::span<const Element> scalars;
      if (id == binfmt::kSecH) {
        hChunk.resize(part.size());
        HScalarsInto(hChunk, first, t, threads);
        scalars = hChunk;
      } else {
        scalars = std::span<const Element>(id == binfmt::kSecA ? t.u : id == binfmt::kSecB1 ? t.v : t.cPriv)
                      .subspan(static_cast<size_t>(first), part.size());
      }
      MulInto(g1, scalars, part, threads);
    };
    stream.g2 = [&](uint64_t first, std::span<G2Affine> part) {
      MulInto(g2, std::span<const Element>(t.v).subspan(static_cast<size_t>(first), part.size()), part, threads);
    };
    // Each scalar vector goes once its last section is written: the room is
    // the output's page cache's.
    stream.done = [&](uint32_t id) {
      if (id == binfmt::kSecA) std::vector<Element>().swap(t.u);
      if (id == binfmt::kSecB2) std::vector<Element>().swap(t.v);
      if (id == binfmt::kSecC) std::vector<Element>().swap(t.cPriv);
    };
    if (Status st = binfmt::WriteZkeyStreamed(header, stream, key)) return *st;
  }

  out.witness.resize(nv);
#pragma omp parallel for num_threads(TeamSize(threads, nv / kGrain)) schedule(static)
  for (size_t i = 0; i < nv; ++i) out.witness[i] = t.r1cs.witness[i].Regular();
  return out;
}

// ---- JSON output -------------------------------------------------------------

namespace {

using parsers::WriteG1;
using parsers::WriteG2;

template <class W>
void WriteMpz(W& w, const mpz_class& v) {
  char buf[96];  // table values and witness entries are below r (77 digits)
  if (mpz_sizeinbase(v.get_mpz_t(), 10) + 2 > sizeof buf) {
    const std::string s = v.get_str(10);
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    return;
  }
  mpz_get_str(buf, 10, v.get_mpz_t());
  w.String(buf, static_cast<rapidjson::SizeType>(std::strlen(buf)));
}

template <class W>
void WriteTable(W& w, const types::Table& t) {
  w.StartObject();
  for (const types::PolEntry& e : t) {
    const std::string key = std::to_string(e.index);
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    WriteMpz(w, e.value);
  }
  w.EndObject();
}

using StringWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A JSON array of `count` values, each formatted by format(writer, i) on all cores
// in blocks and streamed in order; `nulls` leading entries are written as null.
template <class W, class Format>
void WriteArray(W& out, size_t count, size_t nulls, rapidjson::Type type, int threads, Format format) {
  out.StartArray();
  constexpr size_t kBlock = 1 << 13;
  std::vector<std::string> texts(std::min(count, kBlock));
  for (size_t lo = 0; lo < count; lo += kBlock) {
    const size_t n = std::min(count, lo + kBlock) - lo;
    RegionErrors errors;
#pragma omp parallel for num_threads(TeamSize(threads, n / 256)) schedule(static)
    for (size_t i = 0; i < n; ++i) {
      if (lo + i < nulls) continue;
      errors.Guard([&] {
        rapidjson::StringBuffer sb;
        StringWriter w(sb);
        format(w, lo + i);
        texts[i].assign(sb.GetString(), sb.GetSize());
      });
    }
    errors.Rethrow();
    for (size_t i = 0; i < n; ++i) {
      if (lo + i < nulls)
        out.Null();
      else
        out.RawValue(texts[i].data(), texts[i].size(), type);
    }
  }
  out.EndArray();
}

template <class W>
void WriteG1Array(W& out, const std::vector<G1Affine>& pts, size_t nulls, int threads) {
  WriteArray(out, pts.size(), nulls, rapidjson::kArrayType, threads,
             [&](StringWriter& w, size_t i) { WriteG1(w, pts[i]); });
}

template <class W>
void WriteTables(W& out, const std::vector<types::Table>& tables, int threads) {
  WriteArray(out, tables.size(), 0, rapidjson::kObjectType, threads,
             [&](StringWriter& w, size_t i) { WriteTable(w, tables[i]); });
}

using FileWriter = rapidjson::Writer<rapidjson::FileWriteStream>;

// The real keys' field order.
void WritePk(FileWriter& w, const types::Pk& pk, int threads) {
  w.StartObject();
  w.Key("protocol");
  w.String("groth");
  w.Key("nVars");
  w.Int64(pk.NVars);
  w.Key("nPublic");
  w.Int64(pk.NPublic);
  w.Key("domainBits");
  w.Int64(static_cast<int64_t>(prover::CeilLog2(static_cast<size_t>(pk.DomainSize))));
  w.Key("domainSize");
  w.Int64(pk.DomainSize);
  w.Key("polsA");
  WriteTables(w, pk.PolsA, threads);
  w.Key("polsB");
  WriteTables(w, pk.PolsB, threads);
  w.Key("polsC");
  WriteTables(w, pk.PolsC, threads);
  w.Key("A");
  WriteG1Array(w, pk.A, 0, threads);
  w.Key("B1");
  WriteG1Array(w, pk.B1, 0, threads);
  w.Key("B2");
  WriteArray(w, pk.B2.size(), 0, rapidjson::kArrayType, threads,
             [&](StringWriter& sw, size_t i) { WriteG2(sw, pk.B2[i]); });
  w.Key("C");
  // C[0..nPublic] belong to the public inputs, which never enter C.
  WriteG1Array(w, pk.C, std::min(pk.C.size(), static_cast<size_t>(pk.NPublic) + 1), threads);
  w.Key("vk_alfa_1");
  WriteG1(w, pk.VkAlpha1);
  w.Key("vk_beta_1");
  WriteG1(w, pk.VkBeta1);
  w.Key("vk_delta_1");
  WriteG1(w, pk.VkDelta1);
  w.Key("vk_beta_2");
  WriteG2(w, pk.VkBeta2);
  w.Key("vk_delta_2");
  WriteG2(w, pk.VkDelta2);
  w.Key("hExps");
  WriteG1Array(w, pk.HExps, 0, threads);
  w.EndObject();
}

void WriteVk(FileWriter& w, const types::Vk& vk, int threads) {
  w.StartObject();
  w.Key("protocol");
  w.String("groth");
  w.Key("nPublic");
  w.Int64(static_cast<int64_t>(vk.IC.size()) - 1);
  w.Key("IC");
  WriteG1Array(w, vk.IC, 0, threads);
  w.Key("vk_alfa_1");
  WriteG1(w, vk.Alpha);
  w.Key("vk_beta_2");
  WriteG2(w, vk.Beta);
  w.Key("vk_gamma_2");
  WriteG2(w, vk.Gamma);
  w.Key("vk_delta_2");
  WriteG2(w, vk.Delta);
  w.EndObject();
}

void WriteWitness(FileWriter& w, const types::Witness& wit, int threads) {
  WriteArray(w, wit.size(), 0, rapidjson::kStringType, threads,
             [&](StringWriter& sw, size_t i) { WriteMpz(sw, wit[i]); });
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Streams one file to a temporary name in the folder of `path` and returns that
// name; the caller renames it into place.
template <class Body>
Result<std::filesystem::path> WriteJsonTemp(const std::filesystem::path& path, Body body) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return Error{path.string() + ": " + ErrnoText(errno)};
  const std::filesystem::path tmp = tmpl;
  auto fail = [&](int err) -> Error {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return Error{path.string() + ": " + ErrnoText(err)};
  };
  if (fchmod(fd, 0644) != 0) {
    const int err = errno;
    close(fd);
    return fail(err);
  }
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    return fail(err);
  }
  // Out of memory while formatting: no half-written file is left behind.
  try {
    std::vector<char> buffer(size_t{1} << 20);
    rapidjson::FileWriteStream stream(f, buffer.data(), buffer.size());
    FileWriter w(stream);
    body(w);
    stream.Flush();
  } catch (...) {
    std::fclose(f);
    (void)fail(0);
    throw;
  }
  // A failed fwrite leaves the stream's error flag set; errno then says why.
  const int writeErr = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
  if (std::fclose(f) != 0 && writeErr == 0) return fail(errno);
  if (writeErr != 0) return fail(writeErr);
  return tmp;
}

}  // namespace

// All three files are complete under temporary names before the first rename, so a
// failure leaves the folder as it was (no new key beside an old witness).
Status WriteCircuit(const Circuit& c, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{dir.string() + ": " + ec.message()};
  const int threads = g16::TeamSize(0);
  const CommitScope commit;
  const std::filesystem::path names[3] = {dir / "proving_key.json", dir / "verification_key.json",
                                          dir / "witness.json"};
  std::vector<std::filesystem::path> temps;
  temps.reserve(3);
  auto discard = [&temps](size_t from) {
    std::error_code ignored;
    for (size_t k = from; k < temps.size(); ++k) std::filesystem::remove(temps[k], ignored);
  };
  auto keep = [&](Result<std::filesystem::path> t) -> Status {
    if (!t.ok()) {
      discard(0);
      return t.error();
    }
    temps.push_back(*t);
    return std::nullopt;
  };
  try {
    if (Status s = keep(WriteJsonTemp(names[0], [&](FileWriter& w) { WritePk(w, c.pk, threads); }))) return s;
    if (Status s = keep(WriteJsonTemp(names[1], [&](FileWriter& w) { WriteVk(w, c.vk, threads); }))) return s;
    if (Status s = keep(WriteJsonTemp(names[2], [&](FileWriter& w) { WriteWitness(w, c.witness, threads); })))
      return s;
  } catch (...) {
    discard(0);
    throw;
  }
  // A rename within one folder fails in practice only on a folder in the way: look
  // for one before the first rename, so all three files change or none.
  for (const auto& n : names)
    if (std::filesystem::is_directory(n, ec)) {
      discard(0);
      return Error{n.string() + ": " + ErrnoText(EISDIR)};
    }
  for (size_t i = 0; i < 3; ++i)
    if (std::rename(temps[i].c_str(), names[i].c_str()) != 0) {
      const int err = errno;
      discard(i);
      return Error{names[i].string() + ": " + ErrnoText(err)};
    }
  return std::nullopt;
}

}  // namespace g16::setup
