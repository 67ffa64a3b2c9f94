/*
 * Turns a legacy key into types::ProvingKey, with each failure reported as a message and an empty
 * Status meaning success. A legacy key passes CheckLegacyInput first, because the later steps
 * index its tables and cut its point lists without testing sizes again. LegacyFrame then copies
 * the sizes and builds the rows, and PointInto sets the spans. ViewKey leaves the points with the
 * caller, while PrepareKey moves them into storage the result owns. CheckKeyShape stands apart and
 * tests a key already in the compact form.
 */
#include "prover/key.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "ff/element.hpp"
#include "prover/fft.hpp"

namespace g16::prover {

namespace {

using ff::Element;

// Largest domain: the quotient step works on the 2m-th roots of unity, and R - 1
// holds 2^28 as its highest power of two.
constexpr int64_t kMaxDomainSize = int64_t{1} << (kMaxLog2 - 1);


// x & (x - 1) clears the lowest set bit, so only a power of two gives 0: 8 & 7 = 0, but 12 & 11 =
// 8. Testing x > 0 first rejects zero and keeps x - 1 from overflowing on the smallest int64_t.
bool IsPowerOfTwo(int64_t x) { return x > 0 && (x & (x - 1)) == 0; }

std::string SizeMismatch(const char* what, size_t have, const char* need, int64_t needCount) {
  return std::string("proving key and witness do not fit: ") + what + " holds " + std::to_string(have) +
         ", needs at least " + std::to_string(needCount) + " (" + need + ")";
}

Status CheckDomain(int64_t m) {
  if (!IsPowerOfTwo(m) || m < 2 || m > kMaxDomainSize) {
    return Error{"proving key does not fit: domainSize " + std::to_string(m) +
                 " is not a power of two from 2 to " + std::to_string(kMaxDomainSize)};
  }
  return std::nullopt;
}

// The rows of one side, from one table per variable: each table is a chunk,
// each entry a term; the coefficient is reduced modulo r once, here. Only C's
// tables can be short or name rows outside the domain (the shape check refuses
// that of A and B; C is read by the witness check alone, see
// parsers::ParseProvingKey): those entries are left out.
types::SparseRows LegacyRows(const std::vector<types::Table>& pols, int64_t nVars, size_t m, int threads) {
  // The smaller of the two counts bounds the walk: tables past nVars are ignored, and variables
  // past a short list simply have no terms.
  return types::BuildRows(
      std::min(static_cast<size_t>(nVars), pols.size()), m,
      [&](size_t var, auto&& emit) {
        // The table's position becomes the term's wire and e.index its row. The wire fits 32 bits
        // because CheckLegacyInput refuses a larger nVars.
        for (const types::PolEntry& e : pols[var]) {
          if (e.index < 0 || static_cast<uint64_t>(e.index) >= m) continue;
          emit(static_cast<uint64_t>(e.index), static_cast<uint32_t>(var),
               [&e] { return Element().SetBigInt(e.value); });
        }
      },
      threads);
}

// The key's sizes and the rows of A and B; the spans are the caller's to set.
types::ProvingKey LegacyFrame(const types::Pk& pk, int threads) {
  types::ProvingKey out;
  out.format = types::KeyFormat::kLegacy;
  out.nVars = pk.NVars;
  out.nPublic = pk.NPublic;
  out.domainSize = pk.DomainSize;
  out.alpha1 = pk.VkAlpha1;
  out.beta1 = pk.VkBeta1;
  out.delta1 = pk.VkDelta1;
  out.beta2 = pk.VkBeta2;
  out.delta2 = pk.VkDelta2;
  // The one point here that is not copied from pk.
  out.gamma2 = types::G2::Identity();
  const size_t m = static_cast<size_t>(pk.DomainSize);
  out.rowsA = LegacyRows(pk.PolsA, pk.NVars, m, threads);
  out.rowsB = LegacyRows(pk.PolsB, pk.NVars, m, threads);
  return out;
}

// Points the spans of a legacy key need, wherever they are kept.
struct LegacyPoints {
  std::vector<types::G1> A, B1, C, H;
  std::vector<types::G2> B2;
};

// Needs nVars, nPublic and domainSize already set in `out`, and lists at least that long, since
// first() and subspan() do not test their bounds. Longer lists are fine, the excess stays outside
// the spans. With nVars = 10 and nPublic = 2, C starts at entry 3 and spans 7 points; with nPublic
// = 9 it is empty. The vectors must outlive the spans.
void PointInto(types::ProvingKey& out, const std::vector<types::G1>& A, const std::vector<types::G1>& B1,
               const std::vector<types::G2>& B2, const std::vector<types::G1>& C,
               const std::vector<types::G1>& H) {
  const size_t n = static_cast<size_t>(out.nVars), first = static_cast<size_t>(out.nPublic) + 1;
  out.A = std::span(A).first(n);
  out.B1 = std::span(B1).first(n);
  out.B2 = std::span(B2).first(n);
  out.C = std::span(C).subspan(first, n - first);
  out.H = std::span(H).first(static_cast<size_t>(out.domainSize));
}

}  // namespace

namespace detail {

Status CheckLegacyInput(const types::Pk& pk, const types::Witness* w, bool forProof, int threads) {
  const int64_t m = pk.DomainSize;
  if (Status st = CheckDomain(m)) return st;
  if (pk.NVars < 0 || (forProof && pk.NPublic < 0)) {
    return Error{"proving key does not fit: nVars " + std::to_string(pk.NVars) + " and nPublic " +
                 std::to_string(pk.NPublic) + " must not be negative"};
  }
  // Keeps nVars - nPublic - 1, the length of C's span, from wrapping below zero in unsigned
  // arithmetic.
  if (forProof && pk.NPublic >= pk.NVars) {
    return Error{"proving key does not fit: nPublic " + std::to_string(pk.NPublic) +
                 " needs nVars of at least nPublic + 1, has " + std::to_string(pk.NVars)};
  }
  const int64_t n = pk.NVars;
  // n is known to be non-negative by now, so the cast to unsigned keeps its value.
  const auto tooFew = [n](size_t have) { return have < static_cast<uint64_t>(n); };
  if (forProof) {
    if (tooFew(pk.A.size())) return Error{SizeMismatch("A", pk.A.size(), "one point per variable", n)};
    if (tooFew(pk.B1.size())) return Error{SizeMismatch("B1", pk.B1.size(), "one point per variable", n)};
    if (tooFew(pk.B2.size())) return Error{SizeMismatch("B2", pk.B2.size(), "one point per variable", n)};
    if (tooFew(pk.C.size())) return Error{SizeMismatch("C", pk.C.size(), "one point per variable", n)};
  }
  // Needed with or without a proof: the index scan below reads both table lists at every i < n.
  if (tooFew(pk.PolsA.size())) {
    return Error{SizeMismatch("polsA", pk.PolsA.size(), "one table per variable", n)};
  }
  if (tooFew(pk.PolsB.size())) {
    return Error{SizeMismatch("polsB", pk.PolsB.size(), "one table per variable", n)};
  }
  if (forProof && pk.HExps.size() < static_cast<uint64_t>(m)) {
    return Error{SizeMismatch("hExps", pk.HExps.size(), "one point per coefficient of H", m)};
  }
  if (w != nullptr && tooFew(w->size())) {
    return Error{ShortWitness(w->size(), n)};
  }
  // LegacyRows stores the variable number as a uint32_t, so a larger count would make two
  // variables share a wire number.
  if (n > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Error{"proving key does not fit: nVars " + std::to_string(n) + " is above 2^32 - 1"};
  }
  // A parallel scan says whether any index is bad; only then the ordered scan
  // below finds the first one for the message.
  const auto outside = [m](const types::PolEntry& e) { return e.index < 0 || e.index >= m; };
  const bool anyOutside =
      ParallelAny(threads, static_cast<size_t>(n), 4096, [&](size_t i) {
        bool bad = false;
        for (const types::Table* pols : {&pk.PolsA[i], &pk.PolsB[i]}) {
          for (const types::PolEntry& e : *pols) bad = bad || outside(e);
        }
        return bad;
      });
  if (!anyOutside) return std::nullopt;
  // Goes through polsA before polsB, each by rising variable, so the message does not depend on
  // the thread count. With m = 8, an index of 8 in the fourth table reads "polsA[3] has constraint
  // index 8 outside the domain [0, 8)".
  for (const auto& [name, pols] : {std::pair<const char*, const std::vector<types::Table>*>{"polsA", &pk.PolsA},
                                   {"polsB", &pk.PolsB}}) {
    for (int64_t i = 0; i < n; ++i) {
      for (const types::PolEntry& e : (*pols)[static_cast<size_t>(i)]) {
        if (outside(e)) {
          return Error{std::string("proving key does not fit: ") + name + "[" + std::to_string(i) +
                       "] has constraint index " + std::to_string(e.index) + " outside the domain [0, " +
                       std::to_string(m) + ")"};
        }
      }
    }
  }
  return std::nullopt;
}

// Relies on CheckLegacyInput having passed, with forProof = true if withPoints is set, as only
// then are the point lists' lengths tested.
types::ProvingKey ViewCheckedKey(const types::Pk& pk, bool withPoints, int threads) {
  types::ProvingKey out = LegacyFrame(pk, TeamSize(threads));
  if (withPoints) PointInto(out, pk.A, pk.B1, pk.B2, pk.C, pk.HExps);
  return out;
}

}  // namespace detail

Result<types::ProvingKey> ViewKey(const types::Pk& pk, int threads) {
  if (Status st = detail::CheckLegacyInput(pk, nullptr, true, threads)) return *st;
  return detail::ViewCheckedKey(pk, true, threads);
}

// Takes the key by value because it empties it: a caller that moves its key in avoids a copy of
// the points. All rows, C's included, must be built before the tables are cleared.
Result<types::ProvingKey> PrepareKey(types::Pk pk, int threads) {
  if (Status st = detail::CheckLegacyInput(pk, nullptr, true, threads)) return *st;
  threads = TeamSize(threads);
  types::ProvingKey out = LegacyFrame(pk, threads);
  // C's rows are for a key kept to prove with (the witness check), not for a
  // view of one.
  std::optional<types::CompactRows> rowsC =
      types::Compact(LegacyRows(pk.PolsC, pk.NVars, static_cast<size_t>(pk.DomainSize), threads), threads);
  // An empty result from Compact is reported as too many C terms, before anything has been moved
  // out of pk.
  if (!rowsC) return Error{std::string(types::kTooManyCTerms)};
  out.rowsC = std::move(*rowsC);
  // The tables are done with: free them before the points settle in.
  pk.PolsA = {};
  pk.PolsB = {};
  pk.PolsC = {};
  auto points = std::make_shared<LegacyPoints>();
  points->A = std::move(pk.A);
  points->B1 = std::move(pk.B1);
  points->B2 = std::move(pk.B2);
  points->C = std::move(pk.C);
  points->H = std::move(pk.HExps);
  // The spans are set once the vectors are in their final place, and before `points` is handed
  // over, which leaves it null. Moving the shared pointer does not move the vectors, so the spans
  // stay valid when `out` is returned.
  PointInto(out, points->A, points->B1, points->B2, points->C, points->H);
  out.storage = std::move(points);
  return out;
}

std::string ShortWitness(size_t values, int64_t nVars) {
  return SizeMismatch("the witness", values, "one entry per variable", nVars);
}

Status CheckKeyShape(const types::ProvingKey& pk) {
  if (Status st = CheckDomain(pk.domainSize)) return st;
  if (pk.nPublic < 0 || pk.nPublic >= pk.nVars || pk.nVars > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Error{"proving key does not fit: nVars " + std::to_string(pk.nVars) + " and nPublic " +
                 std::to_string(pk.nPublic) + " need 0 <= nPublic < nVars < 2^32"};
  }
  const size_t n = static_cast<size_t>(pk.nVars), m = static_cast<size_t>(pk.domainSize);
  // Cannot wrap, as nPublic < nVars was just tested: nVars = 10 and nPublic = 2 give 7 private
  // wires.
  const size_t priv = n - static_cast<size_t>(pk.nPublic) - 1;
  const struct {
    const char* name;
    size_t have, want;
  } spans[] = {{"A", pk.A.size(), n},   {"B1", pk.B1.size(), n}, {"B2", pk.B2.size(), n},
               {"C", pk.C.size(), priv}, {"H", pk.H.size(), m}};
  // Lengths must match exactly, unlike the legacy lists, which may be longer: these spans are
  // already cut to size.
  for (const auto& s : spans) {
    if (s.have != s.want) {
      return Error{std::string("proving key does not fit: ") + s.name + " holds " + std::to_string(s.have) +
                   " points, needs " + std::to_string(s.want)};
    }
  }
  // One non-empty packed matrix switches the test of both A and B to the packed form.
  const bool packed = !pk.packedA.empty() || !pk.packedB.empty();
  // m rows need m + 1 offsets, from 0 up to the number of terms: for m = 4 and 6 terms, {0, 2, 2,
  // 5, 6} passes, its second row being empty. The size is compared first because front() and
  // back() need a non-empty list.
  const auto covers = [m](const auto& start, size_t terms) {
    return start.size() == m + 1 && start.front() == 0 && start.back() == terms;
  };
  for (const auto& [name, rows, p] :
       {std::tuple<const char*, const types::SparseRows*, const types::PackedRows*>{"A", &pk.rowsA, &pk.packedA},
        {"B", &pk.rowsB, &pk.packedB}}) {
    if (packed ? !(p->Fits() && p->rows == m) : !covers(rows->start, rows->terms.size())) {
      return Error{std::string("proving key does not fit: the rows of ") + name + " do not cover the domain of " +
                   std::to_string(m)};
    }
  }
  return std::nullopt;
}

}  // namespace g16::prover
