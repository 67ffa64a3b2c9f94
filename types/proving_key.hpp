#pragma once
// The proving key in the one form a proof reads, whatever file it came from.
// A key is turned into this form once (legacy JSON: the tables become sparse
// rows of field elements; binary zkey: the point sections are used in place
// where the mapping is aligned), so a key loaded once proves many times with
// nothing converted per proof.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/parallel.hpp"
#include "ff/element.hpp"
#include "types/types.hpp"

namespace g16::types {

// Where the key came from, which fixes the basis of its H points and so how a
// proof computes the quotient's scalars:
//   kLegacy: H[i] = [tau^i t(tau) / delta]_1, scalars = coefficients m .. 2m-1 of
//            A * B (the upper half of the 2m-point product);
//   kZkey:   H[i] = [L_{2i+1}(tau) / delta]_1 over the 2m-th roots, scalars =
//            A*B - C evaluated on the odd coset g * omega^i (g = omega_2m).
enum class KeyFormat { kLegacy, kZkey };

// One term of a constraint row: the wire and its coefficient (Montgomery form
// of the plain value).
struct RowTerm {
  uint32_t wire;
  ff::Element coef;
};

// One matrix by constraint: the terms of row j are terms[start[j] .. start[j+1]),
// start has domainSize + 1 entries.
struct SparseRows {
  std::vector<uint64_t> start;
  std::vector<RowTerm> terms;
};

// Terms in wire order (then value): rows then do not depend on the schedule
// that built them, so a key written from them is the same file every time.
inline void SortTerms(RowTerm* begin, RowTerm* end) {
  std::sort(begin, end, [](const RowTerm& a, const RowTerm& b) {
    if (a.wire != b.wire) return a.wire < b.wire;
    return ff::Compare(a.coef.v, b.coef.v) < 0;
  });
}

// Builds the rows of one matrix from entries handed over in chunks (a legacy
// table per wire, or a block of generated entries), every pass parallel over
// the chunks: visit(chunk, emit) calls emit(row, wire, coef) for each entry of
// the chunk, where coef() yields the entry's coefficient. visit runs twice per
// chunk, first to count (coef is not called), then to fill. Rows must be below
// m (callers check); each row's terms end sorted (SortTerms): entries of one
// row from several chunks land in whatever order the threads take them.
template <class Visit>
SparseRows BuildRows(size_t chunks, size_t m, Visit visit, int threads) {
  SparseRows out;
  out.start.assign(m + 1, 0);
  // visit is the caller's code (it may convert, allocate and throw).
  ParallelFor(threads, chunks, 64, [&](size_t k) {
    visit(k, [&](uint64_t row, uint32_t, auto&&) {
      std::atomic_ref<uint64_t>(out.start[row + 1]).fetch_add(1, std::memory_order_relaxed);
    });
  });
  for (size_t j = 0; j < m; ++j) out.start[j + 1] += out.start[j];
  out.terms.resize(out.start[m]);
  std::vector<uint64_t> cursor(out.start.begin(), out.start.end() - 1);
  ParallelFor(threads, chunks, 64, [&](size_t k) {
    visit(k, [&](uint64_t row, uint32_t wire, auto&& coef) {
      const uint64_t at = std::atomic_ref<uint64_t>(cursor[row]).fetch_add(1, std::memory_order_relaxed);
      out.terms[at] = RowTerm{wire, coef()};
    });
  });
  ParallelFor(threads, m, 4096, [&](size_t j) {
    SortTerms(out.terms.data() + out.start[j], out.terms.data() + out.start[j + 1]);
  });
  return out;
}

// A matrix's rows as the witness check reads them: 4 bytes of bounds per row
// and 8 per term, where SparseRows takes 8 and 40 (at 2^20 constraints of one
// term each, 12 MB against 48 MB, read once per proof). A compiled circuit's
// coefficients are mostly one and minus one, which need no product and no
// storage; any other is kept in term order beside them (term order keeps the
// reads sequential whatever the circuit).
struct CompactTerm {
  uint32_t wire;
  uint32_t coef;  // CompactRows::kOne, kMinusOne, or kOther + its place in others
};

struct CompactRows {
  static constexpr uint32_t kOne = 0, kMinusOne = 1, kOther = 2;
  std::vector<uint32_t> start;  // rows + 1 entries, as SparseRows::start
  std::vector<CompactTerm> terms;
  std::vector<ff::Element> others;  // Montgomery form, as RowTerm::coef

  size_t Rows() const { return start.empty() ? 0 : start.size() - 1; }
  // Term t as SparseRows holds it, for the cold paths. Its coef must be
  // kOne, kMinusOne or name an element of others.
  RowTerm Term(size_t t) const {
    const CompactTerm& c = terms[t];
    if (c.coef == kOne) return RowTerm{c.wire, ff::Element::One()};
    if (c.coef == kMinusOne) return RowTerm{c.wire, -ff::Element::One()};
    return RowTerm{c.wire, others[c.coef - kOther]};
  }
};

// The error of a legacy key whose C rows Compact refuses.
inline constexpr std::string_view kTooManyCTerms =
    "proving key does not fit: polsC holds 2^32 - 2 terms or more, more than the witness check reads";

// The same rows in compact form, or nothing when they hold more terms than
// 32-bit bounds count (4 billion terms: some 190 GB as SparseRows, so no key
// that loads comes near). rows must cover their terms (start nondecreasing,
// ending at terms.size()).
inline std::optional<CompactRows> Compact(const SparseRows& rows, int threads) {
  const size_t m = rows.start.empty() ? 0 : rows.start.size() - 1, count = rows.terms.size();
  // kOther + the last place in others must fit too.
  if (count > size_t{UINT32_MAX} - CompactRows::kOther) return std::nullopt;
  CompactRows out;
  out.start.assign(rows.start.begin(), rows.start.end());
  out.terms.resize(count);
  const ff::Element one = ff::Element::One(), minusOne = -one;
  const auto isOther = [&](const RowTerm& t) { return !(t.coef == one) && !(t.coef == minusOne); };
  // Rows in blocks: count each block's other coefficients, then fill every
  // block from its place in others.
  constexpr size_t kBlock = 4096;
  const size_t blocks = (m + kBlock - 1) / kBlock;
  std::vector<size_t> firstOther(blocks + 1, 0);
  ParallelFor(threads, blocks, 1, [&](size_t b) {
    const uint64_t lo = rows.start[b * kBlock], hi = rows.start[std::min(m, (b + 1) * kBlock)];
    firstOther[b + 1] = static_cast<size_t>(std::count_if(rows.terms.begin() + static_cast<ptrdiff_t>(lo),
                                                          rows.terms.begin() + static_cast<ptrdiff_t>(hi), isOther));
  });
  for (size_t b = 0; b < blocks; ++b) firstOther[b + 1] += firstOther[b];
  out.others.resize(firstOther[blocks]);
  ParallelFor(threads, blocks, 1, [&](size_t b) {
    size_t next = firstOther[b];
    for (uint64_t t = rows.start[b * kBlock], hi = rows.start[std::min(m, (b + 1) * kBlock)]; t < hi; ++t) {
      const RowTerm& term = rows.terms[t];
      uint32_t coef = CompactRows::kOne;
      if (term.coef == minusOne) {
        coef = CompactRows::kMinusOne;
      } else if (isOther(term)) {
        out.others[next] = term.coef;
        coef = CompactRows::kOther + static_cast<uint32_t>(next++);
      }
      out.terms[t] = CompactTerm{term.wire, coef};
    }
  });
  return out;
}

// The rows of one matrix read in place from coefficient records held by the
// key's storage (a zkey's mapping): record k is `stride` bytes at
// records + k * stride, its wire a little-endian uint32 at wireAt, its value
// 32 bytes at valueAt holding the Montgomery words of the coefficient's
// Montgomery form (v R^2 mod r, R = 2^256: the zkey's own encoding). Only row
// bounds are allocated, and record numbers where the records are not in row
// order: at 2^20 constraints 8 MB (20 MB) for both matrices against 136 MB of
// RowTerms.
//
// Row j's terms are the entries Lo(j) .. Hi(j) of a list: the records
// themselves when `order` is empty (records sorted by row, a row's A records
// before its B records, as the setup tools write them: both matrices then
// share one bounds list, step 2, A at 0 and B at 1), else `order`, the record
// number of each term row by row (step 1, at 0).
struct PackedRows {
  const uint8_t* records = nullptr;
  size_t count = 0;  // records
  size_t stride = 0, wireAt = 0, valueAt = 0;
  size_t rows = 0;
  std::shared_ptr<const std::vector<uint32_t>> bounds;  // rows * step + 1 entries
  size_t step = 1, at = 0;
  std::vector<uint32_t> order;

  bool empty() const { return bounds == nullptr; }
  size_t ListSize() const { return order.empty() ? count : order.size(); }
  // The bounds list fits the rows and ends inside the list (at its end for
  // `order`, which it must cover from 0). Rows whose bounds run backwards or
  // past the list are for the reader to refuse.
  bool Fits() const {
    if (bounds == nullptr || rows == 0 || at >= step || bounds->size() != rows * step + 1) return false;
    const uint32_t last = Hi(rows - 1);
    return order.empty() ? last <= count : Lo(0) == 0 && last == order.size();
  }
  uint32_t Lo(size_t j) const { return (*bounds)[j * step + at]; }
  uint32_t Hi(size_t j) const { return (*bounds)[j * step + at + 1]; }
  // The record of list entry t, or count (no record) when order names one
  // past the section.
  uint32_t Record(uint32_t t) const {
    if (order.empty()) return t;
    return order[t] < count ? order[t] : static_cast<uint32_t>(count);
  }
  uint32_t Wire(uint32_t record) const {
    uint32_t w;
    std::memcpy(&w, records + size_t{record} * stride + wireAt, sizeof w);
    return w;
  }
  // The stored words as an element: the coefficient times R.
  ff::Element Value(uint32_t record) const {
    ff::Limbs v;
    std::memcpy(v.data(), records + size_t{record} * stride + valueAt, sizeof v);
    return ff::Element::FromMontWords(v);
  }
  // The coefficient in Montgomery form, as a RowTerm holds it.
  RowTerm Term(uint32_t record) const {
    ff::Element e = Value(record);
    e.FromMont();
    return RowTerm{Wire(record), e};
  }
};

// The terms of a packed matrix as SparseRows, each row sorted (SortTerms), for the cold paths that read rows term by term (the writer, the
// reference prover). p must fit (PackedRows::Fits), its rows not run
// backwards and its order name records.
inline SparseRows Unpack(const PackedRows& p, int threads) {
  SparseRows out;
  const size_t m = p.rows;
  out.start.assign(m + 1, 0);
  for (size_t j = 0; j < m; ++j) out.start[j + 1] = out.start[j] + (p.Hi(j) - p.Lo(j));
  out.terms.resize(out.start[m]);
  ParallelFor(threads, m, 4096, [&](size_t j) {
    RowTerm* row = out.terms.data() + out.start[j];
    for (uint32_t t = p.Lo(j); t < p.Hi(j); ++t) *row++ = p.Term(p.Record(t));
    SortTerms(out.terms.data() + out.start[j], out.terms.data() + out.start[j + 1]);
  });
  return out;
}

struct ProvingKey {
  KeyFormat format = KeyFormat::kLegacy;
  int64_t nVars = 0;
  int64_t nPublic = 0;
  int64_t domainSize = 0;
  G1 alpha1, beta1, delta1;
  G2 beta2, gamma2, delta2;  // gamma2: zkey only (identity for a legacy key)
  std::span<const G1> A;     // nVars
  std::span<const G1> B1;    // nVars
  std::span<const G2> B2;    // nVars
  std::span<const G1> C;     // nVars - nPublic - 1: wires nPublic + 1 .. nVars - 1
  std::span<const G1> H;     // domainSize
  std::span<const G1> IC;    // zkey: nPublic + 1; empty for a legacy key
  SparseRows rowsA, rowsB;      // empty where the packed form below is used
  PackedRows packedA, packedB;  // a zkey read from bytes: rows in place
  // Legacy only: a proof never reads C's matrix (the upper half of A*B is the
  // quotient), but checking a witness against the constraints does. Empty for
  // a zkey, whose C is A∘B on the domain by construction.
  CompactRows rowsC;
  // Owns what the spans point into: vectors, or the mapping of the key file.
  std::shared_ptr<const void> storage;
};

// f(rows of A or B as SparseRows): the key's own, or the packed ones unpacked
// for the call.
template <class F>
decltype(auto) WithRows(const ProvingKey& pk, int matrix, F&& f, int threads = 0) {
  const SparseRows& held = matrix == 0 ? pk.rowsA : pk.rowsB;
  const PackedRows& packed = matrix == 0 ? pk.packedA : pk.packedB;
  if (packed.empty()) return f(held);
  const SparseRows unpacked = Unpack(packed, threads);
  return f(unpacked);
}

}  // namespace g16::types
