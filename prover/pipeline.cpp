// The one proof pipeline behind both key formats: the rows, the MSMs, the
// blinding and the assembly are shared; the quotient's transforms and the
// blinding draws follow the key's format.

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/msm.hpp"
#include "prover/fft.hpp"
#include "prover/key.hpp"
#include "prover/memory.hpp"
#include "prover/prover.hpp"

namespace g16::prover {

namespace {

using ff::Element;
using ff::Limbs;


// Below this many rows a loop runs on the calling thread.
constexpr size_t kParallelMin = 4096;

// The workspace's quotient plan for 2^log2m, built when it has none of that
// size.
const QuotientPlan& PlanFor(unsigned log2m, int threads, Workspace& ws) {
  if (!ws.plan || ws.plan->GetDomain().Log2() != log2m) ws.plan = std::make_shared<const QuotientPlan>(log2m, threads);
  return *ws.plan;
}

// The Montgomery words of a row sum over plain witness words are the row's
// value times 2^-256 (coef * w * 2^-256 with coef in Montgomery form): the sums
// need no witness conversion. The quotient is bilinear in the sums, so its
// values carry 2^-512; the element 2^256 (Montgomery words 2^512 mod r) passed
// as the quotient's scale turns its output words into the regular scalars.
constexpr Element kPlainCorrection = Element::FromMontWords(ff::FieldConstants<ff::ScalarFieldTag>::rSquare);

// The element 2^-256 (Montgomery words 1): the quotient's scale for packed
// rows, whose sums are the plain values (a stored value v R^2 times plain
// witness words gives the Montgomery form of v w), so their product carries
// no factor to undo and the scale only turns the output into regular words.
constexpr Element kPackedCorrection = Element::FromMontWords(ff::Limbs{1, 0, 0, 0});

constexpr Element kOne = Element::One();

// The sum over the terms of row j of coef(term) * w[wire(term)]; terms(j, f)
// calls f(wire, coef) for each term of row j, or returns false when the row's
// bounds run backwards. Sets bad when a term names a wire at or past n or the
// row is bad; nothing past them is read. A coefficient equal to *unit (where
// given) needs no product: in the sparse rows' scaled form, one's Montgomery
// words times the witness words, reduced, are the witness words (most of a
// compiled circuit's coefficients, every one of C's in many).
template <class Terms>
G16_FF_INLINE Element RowSumOf(size_t j, std::span<const Limbs> w, size_t n, const Terms& terms, const Element* unit,
                               bool& bad) {
  Element acc;
  const bool rowOk = terms(j, [&](uint32_t wire, const Element& coef) G16_FF_INLINE_LAMBDA {
    if (wire >= n) {
      bad = true;
      return;
    }
    const Limbs& wi = w[wire];
    if (ff::IsZero(wi)) return;
    if (unit != nullptr && coef == *unit) {
      acc.Add(acc, Element::FromMontWords(wi));
      return;
    }
    Element x;
    acc.Add(acc, x.Mul(coef, Element::FromMontWords(wi)));
  });
  bad |= !rowOk;
  return acc;
}

// out[j] = RowSumOf row j, every row on one thread, then after(j, out[j], bad)
// while the row is at hand. False when a row is bad.
template <class Terms, class AfterRow>
bool RowSumsOf(size_t m, std::span<const Limbs> w, size_t n, std::span<Element> out, int threads, const Terms& terms,
               const Element* unit, AfterRow after) {
  std::atomic<bool> bad{false};
  ParallelRanges(m >= kParallelMin ? threads : 1, m, 1024, [&](size_t from, size_t to) {
    bool badHere = false;
    for (size_t j = from; j < to; ++j) {
      out[j] = RowSumOf(j, w, n, terms, unit, badHere);
      after(j, out[j], badHere);
    }
    if (badHere) bad.store(true, std::memory_order_relaxed);
  });
  return !bad.load();
}

constexpr auto kNothingAfter = [](size_t, const Element&, bool&) {};

// The terms of sparse rows, for RowSumOf.
auto SparseTerms(const types::SparseRows& rows) {
  return [&rows](size_t j, auto&& f) G16_FF_INLINE_LAMBDA {
    const uint64_t lo = rows.start[j], hi = rows.start[j + 1];
    if (lo > hi) return false;
    for (uint64_t t = lo; t < hi; ++t) f(rows.terms[t].wire, rows.terms[t].coef);
    return true;
  };
}

// One sparse row's sum in the scaled form above.
Element RowSum(const types::SparseRows& rows, std::span<const Limbs> w, size_t n, size_t j, bool& bad) {
  return RowSumOf(j, w, n, SparseTerms(rows), &kOne, bad);
}

// The sums in the scaled form above (coef in Montgomery form times plain
// words: the row's value times 2^-256).
template <class AfterRow = decltype(kNothingAfter)>
bool RowSums(const types::SparseRows& rows, std::span<const Limbs> w, size_t n, std::span<Element> out,
             int threads, AfterRow after = kNothingAfter) {
  return RowSumsOf(out.size(), w, n, out, threads, SparseTerms(rows), &kOne, after);
}

// The sums as plain values (see kPackedCorrection). Their stored values carry
// R^2, so a coefficient of one still takes its product.
bool RowSums(const types::PackedRows& rows, std::span<const Limbs> w, size_t n, std::span<Element> out,
             int threads) {
  const size_t list = rows.ListSize();
  const auto each = [&](auto record) {
    return RowSumsOf(out.size(), w, n, out, threads, [&](size_t j, auto&& f) G16_FF_INLINE_LAMBDA {
      const uint32_t lo = rows.Lo(j), hi = rows.Hi(j);
      if (lo > hi || hi > list) return false;
      for (uint32_t t = lo; t < hi; ++t) {
        const uint32_t k = record(t);
        if (k >= rows.count) return false;
        f(rows.Wire(k), rows.Value(k));
      }
      return true;
    }, nullptr, kNothingAfter);
  };
  // Records in row order are read straight through, with no list between.
  if (rows.order.empty()) return each([](uint32_t t) { return t; });
  return each([&](uint32_t t) { return rows.order[t]; });
}

// Row j's sum of C in the scaled form above: a coefficient of one or minus one
// is an addition or a subtraction of the witness words themselves.
G16_FF_INLINE Element RowSum(const types::CompactRows& rows, std::span<const Limbs> w, size_t n, size_t j,
                             bool& bad) {
  const uint32_t lo = rows.start[j], hi = rows.start[j + 1];
  Element acc;
  if (lo > hi || hi > rows.terms.size()) {
    bad = true;
    return acc;
  }
  for (uint32_t t = lo; t < hi; ++t) {
    const types::CompactTerm term = rows.terms[t];
    if (term.wire >= n) {
      bad = true;
      break;
    }
    const Element wi = Element::FromMontWords(w[term.wire]);
    if (term.coef == types::CompactRows::kOne) {
      acc.Add(acc, wi);
    } else if (term.coef == types::CompactRows::kMinusOne) {
      acc.Sub(acc, wi);
    } else if (!ff::IsZero(wi.v)) {
      acc.Add(acc, wi * rows.others[term.coef - types::CompactRows::kOther]);
    }
  }
  return acc;
}

// Whether constraint j holds, given ab = (A·w)_j (B·w)_j as the product of two
// sums in the scaled form. A sum's Montgomery words are the plain value (see
// kPlainCorrection), so the product's words are the plain product times
// 2^-256; C's words taken out of Montgomery form carry the same 2^-256, for
// a reduction rather than a multiplication.
G16_FF_INLINE bool RowHolds(const Element& ab, const types::CompactRows& rowsC, std::span<const Limbs> w, size_t n,
                            size_t j, bool& bad) {
  return ab.v == RowSum(rowsC, w, n, j, bad).Regular();
}

// The smallest row any thread notes, `none` while no thread has.
class FirstRow {
 public:
  explicit FirstRow(uint64_t none) : first_(none) {}
  void Note(uint64_t j) {
    uint64_t seen = first_.load(std::memory_order_relaxed);
    while (j < seen && !first_.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
    }
  }
  uint64_t Get() const { return first_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> first_;
};

void Resize(Workspace& ws, size_t m) {
  for (std::vector<Element>* v : {&ws.a, &ws.b, &ws.scratch}) {
    if (v->size() != m) v->resize(m);
  }
}

Status WitnessFits(const types::ProvingKey& pk, std::span<const Limbs> w, int threads) {
  const size_t n = static_cast<size_t>(pk.nVars);
  if (w.size() < n) {
    return Error{"proving key and witness do not fit: the witness holds " + std::to_string(w.size()) +
                 ", needs at least " + std::to_string(n) + " (one entry per variable)"};
  }
  const bool large = ParallelAny(threads, n, 8192,
                                 [&](size_t i) { return ff::Compare(w[i], ff::ScalarFieldTag::kModulus) >= 0; });
  if (!large) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    if (ff::Compare(w[i], ff::ScalarFieldTag::kModulus) >= 0) {
      return Error{"witness value " + std::to_string(i) + " is not below r"};
    }
  }
  return std::nullopt;
}

// r and s in the order the format's provers draw them.
Result<std::pair<Limbs, Limbs>> DrawBlinding(types::KeyFormat format, const RandomSource& random) {
  if (format == types::KeyFormat::kZkey) {
    Result<Limbs> r = RandomScalar(random);
    if (!r.ok()) return r.error();
    Result<Limbs> s = RandomScalar(random);
    if (!s.ok()) return s.error();
    return std::pair{*r, *s};
  }
  Result<mpz_class> r = randBigInt(random);
  if (!r.ok()) return r.error();
  Result<mpz_class> s = randBigInt(random);
  if (!s.ok()) return s.error();
  return std::pair{Element().SetBigInt(*r).Regular(), Element().SetBigInt(*s).Regular()};
}

}  // namespace

// The 512-bit value hi * 2^256 + lo modulo r: each half is below 2^256 < 6r, so
// a few subtractions reduce it, and 2^256 mod r is the Montgomery one.
Result<Limbs> RandomScalar(const RandomSource& random) {
  uint8_t b[64];
  Status st = random ? random(std::span<uint8_t>(b, sizeof b)) : OsRandom(b);
  if (st) return *st;
  const auto half = [&b](size_t at) {
    Limbs x{};
    for (size_t k = 0; k < 4; ++k) {
      for (size_t i = 0; i < 8; ++i) x[3 - k] = (x[3 - k] << 8) | b[at + 8 * k + i];
    }
    while (ff::Compare(x, ff::ScalarFieldTag::kModulus) >= 0) ff::SubTo(x, x, ff::ScalarFieldTag::kModulus);
    return Element::FromRegular(x);
  };
  const Element twoTo256 = Element::FromRegular(ff::FieldConstants<ff::ScalarFieldTag>::rOne);
  return (half(0) * twoTo256 + half(32)).Regular();
}

namespace {

// The rows of A, B and C over the domain, as the witness check reads them.
Status HasCRows(const types::ProvingKey& pk) {
  const size_t m = static_cast<size_t>(pk.domainSize);
  const auto covers = [m](const auto& rows) {
    return rows.start.size() == m + 1 && rows.start[m] == rows.terms.size();
  };
  if (!covers(pk.rowsA) || !covers(pk.rowsB) || !covers(pk.rowsC)) {
    return Error{"proving key does not fit: the witness check needs the rows of A, B and C over the domain"};
  }
  return std::nullopt;
}

Error BadRows(size_t n) {
  return Error{"proving key does not fit: a row term names a wire past nVars " + std::to_string(n) +
               " or its rows run backwards"};
}

}  // namespace

Result<std::optional<uint64_t>> FirstUnsatisfied(const types::ProvingKey& pk, std::span<const Limbs> w,
                                                 int threads) {
  threads = TeamSize(threads);
  const size_t m = static_cast<size_t>(pk.domainSize), n = static_cast<size_t>(pk.nVars);
  if (Status st = HasCRows(pk)) return *st;
  if (w.size() < n) return Error{ShortWitness(w.size(), pk.nVars)};
  FirstRow first(m);
  std::atomic<bool> bad{false};
  ParallelRanges(m >= kParallelMin ? threads : 1, m, 1024, [&](size_t from, size_t to) {
    bool badHere = false;
    // Rows past a failure found elsewhere cannot be the first.
    for (size_t j = from; j < to && j < first.Get(); ++j) {
      const Element ab = RowSum(pk.rowsA, w, n, j, badHere) * RowSum(pk.rowsB, w, n, j, badHere);
      if (!RowHolds(ab, pk.rowsC, w, n, j, badHere)) {
        first.Note(j);
        break;
      }
    }
    if (badHere) bad.store(true, std::memory_order_relaxed);
  });
  if (bad.load()) return BadRows(n);
  return first.Get() < m ? std::optional<uint64_t>(first.Get()) : std::nullopt;
}

Status QuotientScalars(const types::ProvingKey& pk, std::span<const Limbs> w, Workspace& ws, int threads,
                       bool diagnostics, std::optional<uint64_t>* firstUnsatisfied) {
  return detail::QuotientScalars(pk, w, ws, threads, diagnostics, false, firstUnsatisfied);
}

namespace detail {

Status QuotientScalars(const types::ProvingKey& pk, std::span<const Limbs> w, Workspace& ws, int threads,
                       bool diagnostics, bool dropPlan, std::optional<uint64_t>* firstUnsatisfied) {
  threads = TeamSize(threads);
  const size_t m = static_cast<size_t>(pk.domainSize), n = static_cast<size_t>(pk.nVars);
  Resize(ws, m);
  const bool packed = !pk.packedA.empty();
  // The witness check rides on A's sums, B's summed first, each row checked
  // while its sums are at hand (the transforms below overwrite them): C's
  // compact rows (12 bytes for a row of one term), B's sum read back, and a
  // product and a reduction per row are all it adds, in no loop of its own.
  // Beside A rather than B: in a chained circuit a row's C wire (its output)
  // is next to its A wires (the previous output), so C's witness reads find
  // the cache lines A's brought in; B names any earlier wire. The pass is one
  // function: with its lambdas called out of line the sums went through
  // memory and missed store forwarding. At 2^20 on one thread the check cost
  // 57 ms, now 24 (37 beside B). One pass for A, B and the check was
  // slower in all: B's random witness reads overlap less there. A legacy
  // key's rows are never packed.
  const bool check = firstUnsatisfied != nullptr && pk.format == types::KeyFormat::kLegacy;
  if (check) {
    if (Status st = HasCRows(pk)) return st;
  }
  FirstRow first(m);
  const auto checkRow = [&](size_t j, const Element& a, bool& bad) G16_FF_INLINE_LAMBDA {
    if (check && !RowHolds(a * ws.b[j], pk.rowsC, w, n, j, bad)) first.Note(j);
  };
  const bool fit = packed ? RowSums(pk.packedA, w, n, ws.a, threads) && RowSums(pk.packedB, w, n, ws.b, threads)
                          : RowSums(pk.rowsB, w, n, ws.b, threads) && RowSums(pk.rowsA, w, n, ws.a, threads, checkRow);
  if (!fit) return BadRows(n);
  if (check) *firstUnsatisfied = first.Get() < m ? std::optional<uint64_t>(first.Get()) : std::nullopt;
  if (diagnostics) detail::WriteStderrLine("len(polASe) " + std::to_string(m));
  const QuotientPlan& d = PlanFor(CeilLog2(m), threads, ws);
  const Element scale = packed ? kPackedCorrection : kPlainCorrection;
  if (pk.format == types::KeyFormat::kZkey) {
    // The output needs no tables: a proof that drops them does so before it
    // allocates the output (at 2^20 the tables are 56 MB, the output 32 MB).
    OddCosetTransforms(ws.a, ws.b, ws.scratch, d, threads);
    if (dropPlan) ws.plan.reset();
    if (ws.h.size() != m) ws.h.resize(m);
    OddCosetOut(ws.a, ws.b, ws.scratch, ws.h, scale, threads);
  } else {
    if (ws.h.size() != m) ws.h.resize(m);
    QuotientUpperHalfInto(ws.a, ws.b, ws.scratch, ws.h, scale, d, threads);
  }
  return std::nullopt;
}

}  // namespace detail

Result<types::Proof> GenerateProof(const types::ProvingKey& pk, std::span<const Limbs> w,
                                   const ProveOptions& options) {
  const int threads = TeamSize(options.threads);
  if (Status st = CheckKeyShape(pk)) return *st;
  if (Status st = WitnessFits(pk, w, threads)) return *st;
  Result<std::pair<Limbs, Limbs>> blinding = DrawBlinding(pk.format, options.random);
  if (!blinding.ok()) return blinding.error();
  const auto& [rl, sl] = *blinding;
  if (options.diagnostics) detail::WriteStderrLine("NVars " + std::to_string(pk.nVars));

  Workspace own;
  Workspace& ws = options.workspace != nullptr ? *options.workspace : own;
  if (&ws == &own) {
    // The quotient's peak, the proof's largest: three buffers of m elements
    // and the transform tables (measured: 56 bytes per point at 2^20); the
    // MSMs that follow need less (their digit tables, 34 bytes per term, and
    // the output's 32 bytes per point take the place of the buffers).
    const uint64_t m = static_cast<uint64_t>(pk.domainSize);
    if (Status st = CheckMemoryFits(m * (3 * sizeof(Element) + 56),
                                    "a proof over a domain of " + std::to_string(m) + " points")) {
      return *st;
    }
  }
  if (options.firstUnsatisfied != nullptr) options.firstUnsatisfied->reset();
  if (Status st = detail::QuotientScalars(pk, w, ws, threads, options.diagnostics, &ws == &own,
                                          options.firstUnsatisfied)) {
    return *st;
  }
  if (options.diagnostics) detail::WriteStderrLine("len(h) " + std::to_string(ws.h.size()));
  // A proof's own buffers and tables are not needed past the quotient: freed
  // here, the MSMs' digits and buckets take their place instead of piling on
  // top (at 2^20, 96 MB of buffers and 56 MB of tables off the peak). A
  // caller's workspace keeps them for its next proof.
  if (&ws == &own) {
    for (std::vector<Element>* v : {&ws.a, &ws.b, &ws.scratch}) std::vector<Element>().swap(*v);
    ws.plan.reset();
  }

  // The five MSMs on one team (C's two sums as separate inputs).
  const size_t n = static_cast<size_t>(pk.nVars);
  const size_t firstPrivate = static_cast<size_t>(pk.nPublic) + 1;
  const std::span<const Limbs> ws1 = w.first(n);
  const std::array<curve::MsmInput<curve::G1Affine>, 4> g1{{{pk.A, ws1},
                                                            {pk.B1, ws1},
                                                            {pk.C, ws1.subspan(firstPrivate)},
                                                            {pk.H, std::span<const Limbs>(ws.h)}}};
  const std::array<curve::MsmInput<curve::G2Affine>, 1> g2{{{pk.B2, ws1}}};
  curve::MsmResults sums = curve::MsmMany(g1, g2, threads);
  curve::G1Jacobian a = sums.g1[0];
  curve::G2Jacobian b = sums.g2[0];
  curve::G1Jacobian bg1 = sums.g1[1];
  curve::G1Jacobian c = sums.g1[2];
  c.Add(c, sums.g1[3]);

  const curve::G1Jacobian delta1 = curve::G1Jacobian::FromAffine(pk.delta1);
  curve::G1Jacobian t1;
  curve::G2Jacobian t2;
  // A = sum w_i A_i + alpha1 + r delta1
  a.AddMixed(a, pk.alpha1);
  a.Add(a, t1.ScalarMul(delta1, rl));
  // B = sum w_i B2_i + beta2 + s delta2
  b.AddMixed(b, pk.beta2);
  b.Add(b, t2.ScalarMul(curve::G2Jacobian::FromAffine(pk.delta2), sl));
  // B in G1 = sum w_i B1_i + beta1 + s delta1
  bg1.AddMixed(bg1, pk.beta1);
  bg1.Add(bg1, t1.ScalarMul(delta1, sl));
  // C = private sum + quotient sum + s A + r (B in G1) + (-(r s) mod r) delta1
  c.Add(c, t1.ScalarMul(a, sl));
  c.Add(c, t1.ScalarMul(bg1, rl));
  const Element rs = Element::FromRegular(rl) * Element::FromRegular(sl);
  c.Add(c, t1.ScalarMul(delta1, (-rs).Regular()));

  types::Proof out{a.ToAffine(), b.ToAffine(), c.ToAffine()};
  if (!out.B.IsInSubgroup()) {
    return Error{"proving key's B2 points are not all in the order-r subgroup of G2 (the proof's B is "
                 "outside it); the key is refused"};
  }
  return out;
}

}  // namespace g16::prover
