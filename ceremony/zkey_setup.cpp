#include "ceremony/zkey_setup.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "binfmt/points.hpp"
#include "binfmt/zkey_layout.hpp"
#include "core/parallel.hpp"
#include "curve/msm.hpp"
#include "ff/element.hpp"

namespace g16::ceremony {

using curve::G1Affine;
using curve::G1Jacobian;
using curve::G2Affine;
using curve::G2Jacobian;

namespace {

constexpr size_t kChunk = kZkeyChunk;
// A wire with more terms than this is summed by the MSM on all cores; the
// others one product per term, many wires at once.
constexpr size_t kMsmTerms = 1024;

void PutU32BigEndian(Blake2b& h, uint64_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  h.Update(b);
}

template <class P>
bool Sound(const P& p) {
  return binfmt::detail::Reduced(p) && p.IsOnCurve();
}

// The first point of section[from, from + count) with a coordinate not below q
// or off the curve, or -1.
template <class P>
int64_t FirstBad(std::span<const uint8_t> section, size_t from, size_t count, int threads) {
  return binfmt::detail::FirstFailing(count, threads, [&](size_t i) { return !Sound(PointAt<P>(section, from + i)); });
}

// acc += v p, with the short products of circom's usual coefficients (1, -1,
// small powers of two and their negatives) by plain double-and-add.
template <class J, class P>
void AddMultiple(J& acc, const P& p, const ff::Limbs& v) {
  if (p.IsIdentity() || ff::IsZero(v)) return;
  ff::Limbs neg;
  ff::SubTo(neg, ff::Element::kModulus, v);
  const bool useNeg = ff::BitLength(neg) < ff::BitLength(v);
  const ff::Limbs& k = useNeg ? neg : v;
  const P q = useNeg ? p.Neg() : p;
  if (k == ff::Limbs{1, 0, 0, 0}) {
    acc.AddMixed(acc, q);
    return;
  }
  J t;
  if (ff::BitLength(k) <= 64) {
    t = curve::ScalarMulReference(J::FromAffine(q), k);
  } else {
    t.ScalarMul(J::FromAffine(q), k);
  }
  acc.Add(acc, t);
}

// ---- The JS tool's reading past tauG1 ------------------------------------------
// Its field arithmetic on Montgomery words that need not be reduced, exactly:
// addition and subtraction wrap at 2^256 and correct by q once, so on words
// above q they lose or gain 2^256, which is not a multiple of q; the
// Montgomery product is exact and then corrected once. Only for the one
// point built from the bytes after section 2 (InitialZkey::pastTauG1_).
struct JsWords {
  const mpz_class q = [] {
    mpz_class v;
    mpz_import(v.get_mpz_t(), 4, -1, 8, 0, 0, curve::Fp::kModulus.data());
    return v;
  }();
  const mpz_class r = mpz_class(1) << 256;
  const mpz_class qInvNeg = [this] {
    mpz_class inv;
    mpz_invert(inv.get_mpz_t(), q.get_mpz_t(), r.get_mpz_t());
    return mpz_class(r - inv);
  }();

  mpz_class Wrap(const mpz_class& v) const {
    mpz_class w = v % r;
    if (w < 0) w += r;
    return w;
  }
  mpz_class Add(const mpz_class& x, const mpz_class& y) const {
    const mpz_class s = x + y;
    if (s >= r) return Wrap(s - r - q);
    return s >= q ? mpz_class(s - q) : s;
  }
  mpz_class Sub(const mpz_class& x, const mpz_class& y) const { return x >= y ? mpz_class(x - y) : Wrap(x - y + r + q); }
  mpz_class Mul(const mpz_class& a, const mpz_class& b) const {
    const mpz_class t = a * b;
    const mpz_class m = Wrap(Wrap(t) * qInvNeg);
    const mpz_class u = (t + m * q) >> 256;
    return u >= q ? mpz_class(u - q) : u;  // u < 2^256 + q: one correction, with or without the carry
  }
  static mpz_class Words(const curve::Fp& f) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), 4, -1, 8, 0, 0, f.v.data());
    return v;
  }
  // The element a word stands for, w 2^-256 mod q, as a field element.
  curve::Fp Element(const mpz_class& w) const {
    mpz_class rInv, e;
    mpz_invert(rInv.get_mpz_t(), r.get_mpz_t(), q.get_mpz_t());
    e = (w * rInv) % q;
    ff::Limbs l{};
    mpz_export(l.data(), nullptr, -1, 8, 0, 0, e.get_mpz_t());
    return curve::Fp::FromRegular(l);
  }
};

// p1 - p2 as the JS tool's mixed addition computes it (madd-2007-bl on the
// words), then to affine: p1 is the point read from raw bytes, p2 a point of
// the ptau.
G1Affine JsSubAffine(const uint8_t raw[64], const G1Affine& p2) {
  const JsWords w;
  mpz_class x1, y1;
  mpz_import(x1.get_mpz_t(), 4, -1, 8, 0, 0, raw);
  mpz_import(y1.get_mpz_t(), 4, -1, 8, 0, 0, raw + 32);
  const mpz_class x2 = JsWords::Words(p2.x), y2 = w.Sub(0, JsWords::Words(p2.y));
  const mpz_class h = w.Sub(x2, x1), dy = w.Sub(y2, y1);
  const mpz_class hh = w.Mul(h, h);
  const mpz_class i = w.Add(w.Add(hh, hh), w.Add(hh, hh));
  const mpz_class j = w.Mul(h, i);
  const mpz_class rr = w.Add(dy, dy);
  const mpz_class v = w.Mul(x1, i);
  const mpz_class x3 = w.Sub(w.Sub(w.Mul(rr, rr), j), w.Add(v, v));
  const mpz_class y1j = w.Mul(y1, j);
  const mpz_class y3 = w.Sub(w.Mul(w.Sub(v, x3), rr), w.Add(y1j, y1j));
  const mpz_class z3 = w.Add(h, h);
  const G1Jacobian jac{w.Element(x3), w.Element(y3), w.Element(z3)};
  return jac.ToAffine();
}

void ToAffine(std::span<const G1Jacobian> in, std::span<G1Affine> out) { curve::BatchToAffine(in, out); }
void ToAffine(std::span<const G2Jacobian> in, std::span<G2Affine> out) { curve::BatchToAffine(in, out); }
G1Jacobian Msm(std::span<const G1Affine> p, std::span<const ff::Limbs> k, int threads) {
  return curve::MsmG1(p, k, threads);
}
G2Jacobian Msm(std::span<const G2Affine> p, std::span<const ff::Limbs> k, int threads) {
  return curve::MsmG2(p, k, threads);
}

}  // namespace

// ---- Hash forms -----------------------------------------------------------------

namespace {
template <class P, size_t N>
void HashPointsOf(Blake2b& h, std::span<const P> points) {
  uint8_t buf[64 * N];
  size_t used = 0;
  for (const P& p : points) {
    const auto u = EncodeU(p);
    std::memcpy(buf + used, u.data(), N);
    used += N;
    if (used == sizeof buf) {
      h.Update(std::span<const uint8_t>(buf, used));
      used = 0;
    }
  }
  if (used > 0) h.Update(std::span<const uint8_t>(buf, used));
}
}  // namespace

void HashPoints(Blake2b& h, std::span<const G1Affine> points) { HashPointsOf<G1Affine, kG1Size>(h, points); }
void HashPoints(Blake2b& h, std::span<const G2Affine> points) { HashPointsOf<G2Affine, kG2Size>(h, points); }

void ZkeySink::G1Points(std::span<const G1Affine> points, size_t) {
  Bytes({reinterpret_cast<const uint8_t*>(points.data()), points.size_bytes()});
}
void ZkeySink::G2Points(std::span<const G2Affine> points, size_t) {
  Bytes({reinterpret_cast<const uint8_t*>(points.data()), points.size_bytes()});
}

// ---- The initial key --------------------------------------------------------------

Result<InitialZkey> InitialZkey::Make(const binfmt::R1csFile& r1cs, const Ptau& ptau, int threads,
                                      uint64_t gatherTerms) {
  if (!ptau.HasLagrange()) {
    return Error{"powers of tau is not prepared for phase 2 (no sections 12-15; run g16 ptau prepare)"};
  }
  InitialZkey z(r1cs);
  z.file_ = ptau.file;
  z.gatherTerms_ = gatherTerms;
  z.nVars_ = r1cs.nWires();
  z.nPublic_ = r1cs.NPublic();
  z.nConstraints_ = r1cs.nConstraints();
  // The smallest power of two above nConstraints + nPublic: room for the rows
  // that tie each public input to A.
  const uint64_t rows = uint64_t{z.nConstraints_} + z.nPublic_;
  z.log2n_ = rows == 0 ? 1 : static_cast<unsigned>(std::bit_width(rows));
  if (z.log2n_ > ptau.power) {
    return Error{"circuit too big for this power of tau ceremony: " + std::to_string(z.nConstraints_) + " constraints and " +
                 std::to_string(z.nPublic_) + " public inputs need 2^" + std::to_string(z.log2n_) + " > 2^" +
                 std::to_string(ptau.power)};
  }
  if (Status st = binfmt::CheckCounts(z.nVars_, z.nPublic_, z.domainSize())) return *st;
  const size_t n = z.domainSize();
  // Block k of a Lagrange section starts at point 2^k - 1.
  z.lt1_ = ptau.Body(kLagrangeTauG1).subspan((n - 1) * 64, n * 64);
  z.lt2_ = ptau.Body(kLagrangeTauG2).subspan((n - 1) * 128, n * 128);
  z.la_ = ptau.Body(kLagrangeAlphaTauG1).subspan((n - 1) * 64, n * 64);
  z.lb_ = ptau.Body(kLagrangeBetaTauG1).subspan((n - 1) * 64, n * 64);
  z.h_ = ptau.Body(kLagrangeTauG1).subspan((2 * n - 1) * 64, 2 * n * 64);
  z.tauG1_ = ptau.Body(kTauG1);
  if (z.log2n_ == ptau.power && n >= (size_t{1} << 15)) {
    const std::span<const uint8_t> file = ptau.container.bytes;
    const size_t after = static_cast<size_t>(z.tauG1_.data() - file.data()) + z.tauG1_.size();
    if (file.size() < after + 64) return Error{"section 2 (tauG1) is the last thing in the file"};
    std::memcpy(z.pastTauG1_.data(), file.data() + after, 64);
  }
  z.alpha1_ = ptau.Body(kAlphaTauG1).first(64);
  z.beta1_ = ptau.Body(kBetaTauG1).first(64);
  z.beta2_ = ptau.Body(kBetaG2);

  // Every ptau point the key is made of, in range and on its curve: the
  // arithmetic needs both.
  struct Read {
    int id;
    std::span<const uint8_t> section;
    size_t from, count;
    bool g2;
  } const reads[] = {
      {12, z.lt1_, n - 1, n, false},  {13, z.lt2_, n - 1, n, true},     {14, z.la_, n - 1, n, false},
      {15, z.lb_, n - 1, n, false},   {12, z.h_, 2 * n - 1, 2 * n, false}, {2, z.tauG1_, 0, 2 * n - 1, false},
      {4, z.alpha1_, 0, 1, false},    {5, z.beta1_, 0, 1, false},       {6, z.beta2_, 0, 1, true},
  };
  for (const Read& r : reads) {
    const int64_t bad = r.g2 ? FirstBad<G2Affine>(r.section, 0, r.count, threads)
                             : FirstBad<G1Affine>(r.section, 0, r.count, threads);
    z.Release(r.section);
    if (bad >= 0) {
      return Error{"section " + std::to_string(r.id) + " entry " + std::to_string(r.from + static_cast<size_t>(bad)) +
                   " is off its curve or has a coordinate not below q"};
    }
  }

  // The terms per wire: where each wire's terms start in wire order.
  for (std::vector<uint32_t>& count : z.count_) count.assign(z.nVars_, 0);
  bool overflow = false;
  r1cs.ForEachTerm([&](uint32_t, int m, uint32_t wire, const uint8_t*) {
    overflow = overflow || ++z.count_[m][wire] == 0;
    ++z.total_[m];
  });
  if (overflow) return Error{"a wire has 2^32 terms or more in one matrix"};
  return z;
}

std::array<uint8_t, 660> InitialZkey::Groth16Header() const {
  std::array<uint8_t, 660> h{};
  uint8_t* p = h.data();
  const auto u32 = [&p](uint32_t v) {
    std::memcpy(p, &v, 4);
    p += 4;
  };
  const auto raw = [&p](const void* src, size_t n) {
    std::memcpy(p, src, n);
    p += n;
  };
  u32(32);
  raw(curve::Fp::kModulus.data(), 32);
  u32(32);
  raw(ff::Element::kModulus.data(), 32);
  u32(nVars_);
  u32(nPublic_);
  u32(domainSize());
  raw(alpha1_.data(), 64);
  raw(beta1_.data(), 64);
  raw(beta2_.data(), 128);
  const G1Affine g1 = G1Affine::Generator();
  const G2Affine g2 = G2Affine::Generator();
  raw(&g2, 128);
  raw(&g1, 64);
  raw(&g2, 128);
  return h;
}

void InitialZkey::StreamCoefficients(ZkeySink& sink) const {
  const uint64_t count = nPublic_ + uint64_t{1} + total_[0] + total_[1];
  sink.Section(binfmt::kSecCoefs, 4 + 44 * count);
  // 44-byte entries through a buffer of 64 KB: the section is as large as the constraints.
  std::vector<uint8_t> buf(44 * 1489);
  size_t used = 0;
  const auto put = [&](uint32_t matrix, uint32_t row, uint32_t wire, const ff::Limbs& v) {
    uint8_t* p = buf.data() + used;
    const uint32_t head[3] = {matrix, row, wire};
    std::memcpy(p, head, 12);
    const ff::Limbs stored = binfmt::StoredCoefficient(ff::Element::FromRegular(v));
    std::memcpy(p + 12, stored.data(), 32);
    used += 44;
    if (used == buf.size()) {
      sink.Bytes(buf);
      used = 0;
    }
  };
  const uint32_t n32 = static_cast<uint32_t>(count);
  sink.Bytes({reinterpret_cast<const uint8_t*>(&n32), 4});
  r1cs_->ForEachTerm([&](uint32_t c, int m, uint32_t wire, const uint8_t* value) {
    if (m == 2) return;
    ff::Limbs v;
    std::memcpy(v.data(), value, 32);
    put(static_cast<uint32_t>(m), c, wire, v);
  });
  for (uint32_t s = 0; s <= nPublic_; ++s) put(0, nConstraints_ + s, s, ff::Limbs{1, 0, 0, 0});
  if (used > 0) sink.Bytes(std::span<const uint8_t>(buf).first(used));
}

size_t InitialZkey::WireTermCount(Kind kind, size_t s) const {
  const auto count = [&](int m) { return size_t{count_[m][s]}; };
  switch (kind) {
    case Kind::kA: return count(0);
    case Kind::kB1:
    case Kind::kB2: return count(1);
    case Kind::kK: return count(0) + count(1) + count(2);
  }
  return 0;
}

namespace {
bool Uses(int m, int kind) {  // kind: 0 A, 1 B1, 2 B2, 3 K
  return kind == 3 || (m == 0 && kind == 0) || (m == 1 && (kind == 1 || kind == 2));
}
}  // namespace

InitialZkey::Gathered InitialZkey::Gather(Kind kind, size_t lo, size_t hi) const {
  Gathered g;
  g.lo = lo;
  g.hi = hi;
  std::vector<uint64_t> next[3];
  for (int m = 0; m < 3; ++m) {
    if (!Uses(m, static_cast<int>(kind))) continue;
    g.start[m].assign(hi - lo + 1, 0);
    for (size_t s = lo; s < hi; ++s) g.start[m][s - lo + 1] = g.start[m][s - lo] + count_[m][s];
    g.entries[m].resize(g.start[m].back());
    next[m].assign(g.start[m].begin(), g.start[m].end() - 1);
  }
  r1cs_->ForEachTerm([&](uint32_t c, int m, uint32_t wire, const uint8_t* value) {
    if (wire < lo || wire >= hi || next[m].empty()) return;
    Entry& e = g.entries[m][next[m][wire - lo]++];
    e.constraint = c;
    std::memcpy(e.value.data(), value, 32);
  });
  return g;
}

// f(point, value) for every term of wire s in the sum of `kind`.
template <class P, class F>
void InitialZkey::ForTerms(const Gathered& g, Kind kind, size_t s, F&& f) const {
  const auto terms = [&](int m, std::span<const uint8_t> basis) {
    for (uint64_t e = g.start[m][s - g.lo]; e < g.start[m][s - g.lo + 1]; ++e) {
      f(PointAt<P>(basis, g.entries[m][e].constraint), g.entries[m][e].value);
    }
  };
  // The rows nConstraints + s tie each public wire to A with coefficient 1.
  const bool pub = s <= nPublic_;
  const ff::Limbs one{1, 0, 0, 0};
  switch (kind) {
    case Kind::kA:
      terms(0, lt1_);
      if (pub) f(PointAt<P>(lt1_, nConstraints_ + s), one);
      break;
    case Kind::kB1: terms(1, lt1_); break;
    case Kind::kB2: terms(1, lt2_); break;
    case Kind::kK:
      terms(0, lb_);
      terms(1, la_);
      terms(2, lt1_);
      if (pub) f(PointAt<P>(lb_, nConstraints_ + s), one);
      break;
  }
}

// Wires [lo, hi) into out: the many-term wires one MSM each on all cores,
// the rest a product per term, many wires at once.
template <class P>
void InitialZkey::Wires(const Gathered& g, Kind kind, size_t lo, size_t hi, std::span<P> out, int threads) const {
  using J = std::conditional_t<std::is_same_v<P, G1Affine>, G1Jacobian, G2Jacobian>;
  std::vector<J> jac(hi - lo);
  // A wire in every constraint (the constant one's) has n terms: its MSMs
  // take a chunk of them at a time, so the memory stays a chunk's. Both
  // bounds follow a small budget of gathered terms, with which the tests take
  // these paths on a small circuit.
  const size_t msmTerms = static_cast<size_t>(std::min<uint64_t>(kMsmTerms, gatherTerms_));
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kChunk, 2 * gatherTerms_));
  std::vector<P> points;
  std::vector<ff::Limbs> scalars;
  for (size_t s = lo; s < hi; ++s) {
    if (WireTermCount(kind, s) <= msmTerms) continue;
    J& sum = jac[s - lo];
    sum = J::Identity();
    const auto flush = [&] {
      sum.Add(sum, Msm(std::span<const P>(points), std::span<const ff::Limbs>(scalars), threads));
      points.clear();
      scalars.clear();
    };
    ForTerms<P>(g, kind, s, [&](const P& p, const ff::Limbs& v) {
      points.push_back(p);
      scalars.push_back(v);
      if (points.size() == chunk) flush();
    });
    if (!points.empty()) flush();
  }
  ParallelRanges(threads, hi - lo, 256, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (WireTermCount(kind, lo + i) > msmTerms) continue;
      J acc = J::Identity();
      ForTerms<P>(g, kind, lo + i, [&](const P& p, const ff::Limbs& v) { AddMultiple(acc, p, v); });
      jac[i] = acc;
    }
    ToAffine(std::span<const J>(jac).subspan(b, e - b), out.subspan(b, e - b));
  });
}

void InitialZkey::StreamWires(ZkeySink& sink, Blake2b& hash, Kind kind, size_t lo, size_t hi, int threads) const {
  const bool g2 = kind == Kind::kB2;
  std::vector<G1Affine> g1(g2 ? 0 : std::min(kChunk, hi - lo));
  std::vector<G2Affine> g2p(g2 ? std::min(kChunk, hi - lo) : 0);
  for (size_t from = lo; from < hi;) {
    // As many wires as fit the budget of terms, at least one.
    size_t to = from + 1;
    for (uint64_t terms = WireTermCount(kind, from); to < hi && terms + WireTermCount(kind, to) <= gatherTerms_; ++to)
      terms += WireTermCount(kind, to);
    const Gathered g = Gather(kind, from, to);
    for (size_t at = from; at < to; at += kChunk) {
      const size_t end = std::min(to, at + kChunk);
      if (g2) {
        const std::span<G2Affine> chunk = std::span<G2Affine>(g2p).first(end - at);
        Wires(g, kind, at, end, chunk, threads);
        HashPoints(hash, chunk);
        sink.G2Points(chunk, at - lo);
      } else {
        const std::span<G1Affine> chunk = std::span<G1Affine>(g1).first(end - at);
        Wires(g, kind, at, end, chunk, threads);
        HashPoints(hash, chunk);
        sink.G1Points(chunk, at - lo);
      }
    }
    from = to;
  }
}

G1Jacobian InitialZkey::VanishingCombination(const ff::Element& x, int threads) const {
  const size_t n = domainSize();
  // In chunks of 2^20 points: the MSM keeps most of its speed, the memory stays bounded.
  constexpr size_t kMsmChunk = size_t{1} << 20;
  const size_t m = std::min(n - 1, kMsmChunk);
  std::vector<G1Affine> pts(m);
  std::vector<ff::Limbs> k(m);
  G1Jacobian sum = G1Jacobian::Identity();
  for (size_t at = 0; at + 1 < n; at += kMsmChunk) {
    const size_t c = std::min(n - 1 - at, kMsmChunk);
    constexpr size_t kPiece = 4096;
    ParallelRanges(threads, (c + kPiece - 1) / kPiece, 1, [&](size_t b0, size_t b1) {
      for (size_t b = b0; b < b1; ++b) {
        const size_t lo = b * kPiece, hi = std::min(c, lo + kPiece);
        ff::Element p;
        p.Exp(x, ff::Limbs{at + lo, 0, 0, 0});
        for (size_t i = lo; i < hi; ++i, p.MulAssign(x)) k[i] = p.Regular();
      }
    });
    for (const bool high : {true, false}) {
      ParallelFor(threads, c, 4096, [&](size_t i) { pts[i] = PointAt<G1Affine>(tauG1_, at + i + (high ? n : 0)); });
      G1Jacobian part = curve::MsmG1(std::span<const G1Affine>(pts).first(c), std::span<const ff::Limbs>(k).first(c), threads);
      if (!high) part.Neg(part);
      sum.Add(sum, part);
    }
  }
  Release(tauG1_);
  return sum;
}

void InitialZkey::Release(std::span<const uint8_t> range) const {
  if (file_) file_->DoneWith(range);
}

Digest InitialZkey::Stream(ZkeySink& sink, const StageFn& progress, int threads) const {
  const size_t n = domainSize();
  const binfmt::SectionSizes sizes = binfmt::ExpectedSizes(nVars_, nPublic_, n);
  Blake2b hash;

  sink.Section(binfmt::kSecHeader, 4);
  const uint32_t groth16 = binfmt::kProtocolGroth16;
  sink.Bytes({reinterpret_cast<const uint8_t*>(&groth16), 4});

  const std::array<uint8_t, 660> header = Groth16Header();
  sink.Section(binfmt::kSecGroth16, header.size());
  sink.Bytes(header);
  // alpha1, beta1, beta2, gamma2, delta1, delta2 as the hash takes them.
  {
    const G1Affine a1 = PointAt<G1Affine>(std::span<const uint8_t>(header).subspan(84), 0);
    const G1Affine b1 = PointAt<G1Affine>(std::span<const uint8_t>(header).subspan(148), 0);
    const G2Affine b2 = PointAt<G2Affine>(std::span<const uint8_t>(header).subspan(212), 0);
    const G2Affine g2 = G2Affine::Generator();
    const G1Affine g1 = G1Affine::Generator();
    HashPoints(hash, std::span<const G1Affine>(&a1, 1));
    HashPoints(hash, std::span<const G1Affine>(&b1, 1));
    HashPoints(hash, std::span<const G2Affine>(&b2, 1));
    HashPoints(hash, std::span<const G2Affine>(&g2, 1));
    HashPoints(hash, std::span<const G1Affine>(&g1, 1));
    HashPoints(hash, std::span<const G2Affine>(&g2, 1));
  }

  StreamCoefficients(sink);

  if (progress) progress("IC: " + std::to_string(nPublic_ + 1) + " points");
  sink.Section(binfmt::kSecIC, sizes.bytes[binfmt::kSecIC]);
  PutU32BigEndian(hash, nPublic_ + uint64_t{1});
  StreamWires(sink, hash, Kind::kK, 0, nPublic_ + size_t{1}, threads);
  // The public wires' sums run over whole bases; C reads them again from the page cache.
  for (const auto& range : {lt1_, la_, lb_}) Release(range);

  // H: the stored points are copied; the hash takes (tau^(i+n) - tau^i) G1.
  if (progress) progress("H: " + std::to_string(n) + " points");
  sink.Section(binfmt::kSecH, sizes.bytes[binfmt::kSecH]);
  PutU32BigEndian(hash, n - 1);
  {
    // The JS tool hashes these points in chunks of 2^14 and takes a whole
    // chunk even at the end: from n = 2^15 on it hashes n of them (its count
    // still says n - 1), the last being tau^(2n-1) G1 - tau^(n-1) G1.
    constexpr size_t kJsChunk = size_t{1} << 14;
    // When the domain fills the ptau that power is not in the section: the
    // JS tool reads the 64 bytes after it instead (pastTauG1_).
    const size_t powers = tauG1_.size() / sizeof(G1Affine);
    const size_t hashed = n - 1 <= kJsChunk ? n - 1 : (n - 1 + kJsChunk - 1) / kJsChunk * kJsChunk;
    std::vector<G1Affine> chunk(std::min(kChunk, n));
    std::vector<G1Jacobian> jac(std::min(kChunk, n));
    for (size_t at = 0; at < n; at += kChunk) {
      const size_t end = std::min(n, at + kChunk);
      const size_t m = end - at;
      ParallelRanges(threads, m, 1024, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) chunk[i] = PointAt<G1Affine>(h_, 2 * (at + i) + 1);
      });
      sink.G1Points(std::span<const G1Affine>(chunk).first(m), at);
      const size_t hm = std::min(end, hashed) - at;
      ParallelRanges(threads, hm, 1024, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          if (at + i + n >= powers) {
            jac[i] = G1Jacobian::FromAffine(JsSubAffine(pastTauG1_.data(), PointAt<G1Affine>(tauG1_, at + i)));
            continue;
          }
          G1Jacobian t = G1Jacobian::FromAffine(PointAt<G1Affine>(tauG1_, at + i + n));
          t.AddMixed(t, PointAt<G1Affine>(tauG1_, at + i).Neg());
          jac[i] = t;
        }
        ToAffine(std::span<const G1Jacobian>(jac).subspan(b, e - b), std::span<G1Affine>(chunk).subspan(b, e - b));
      });
      HashPoints(hash, std::span<const G1Affine>(chunk).first(hm));
    }
  }
  Release(h_);
  Release(tauG1_);

  if (progress) progress("C: " + std::to_string(nVars_ - nPublic_ - 1) + " points");
  sink.Section(binfmt::kSecC, sizes.bytes[binfmt::kSecC]);
  PutU32BigEndian(hash, nVars_ - nPublic_ - uint64_t{1});
  StreamWires(sink, hash, Kind::kK, nPublic_ + size_t{1}, nVars_, threads);
  Release(la_);
  Release(lb_);

  const std::pair<uint32_t, Kind> rest[] = {{binfmt::kSecA, Kind::kA}, {binfmt::kSecB1, Kind::kB1}, {binfmt::kSecB2, Kind::kB2}};
  for (const auto& [id, kind] : rest) {
    if (progress) progress(binfmt::SectionName(id) + ": " + std::to_string(nVars_) + " points");
    sink.Section(id, sizes.bytes[id]);
    PutU32BigEndian(hash, nVars_);
    StreamWires(sink, hash, kind, 0, nVars_, threads);
    if (kind == Kind::kB1) Release(lt1_);
  }
  Release(lt2_);

  const Digest circuitHash = hash.Final();
  sink.Section(binfmt::kSecContributions, 64 + 4);
  sink.Bytes(circuitHash);
  const uint32_t none = 0;
  sink.Bytes({reinterpret_cast<const uint8_t*>(&none), 4});
  return circuitHash;
}

// ---- zkey new -----------------------------------------------------------------------

namespace {
class WriterSink final : public ZkeySink {
 public:
  explicit WriterSink(binfmt::ContainerWriter& out) : out_(out) {}
  void Section(uint32_t id, uint64_t size) override { out_.SectionHeader(id, size); }
  void Bytes(std::span<const uint8_t> data) override { out_.Write(data.data(), data.size()); }

 private:
  binfmt::ContainerWriter& out_;
};
}  // namespace

Status WriteInitialZkey(const InitialZkey& key, const std::filesystem::path& path, const StageFn& progress,
                        int threads) {
  try {
    Result<std::unique_ptr<binfmt::ContainerWriter>> out = binfmt::ContainerWriter::ToFile(path);
    if (!out.ok()) return out.error();
    (*out)->Begin("zkey", binfmt::kZkeyVersion, 10);
    WriterSink sink(**out);
    key.Stream(sink, progress, threads);
    return (*out)->Commit();
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

}  // namespace g16::ceremony
