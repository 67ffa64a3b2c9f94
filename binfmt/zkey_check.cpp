// The full check of a loaded key: what every load checks, on the values in
// memory, plus the subgroup membership of every B2 point.
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "binfmt/points.hpp"
#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"
#include "curve/msm.hpp"
#include "types/key_check.hpp"

namespace g16::binfmt {
namespace {

using curve::G1Affine;
using curve::G2Affine;
using detail::Threads;

// The twist's cofactor is h = 2p - r = 10069 * 5864401 * 1875725156269 * l4
// with l4 a 178-bit prime. A point outside G2 has a non-zero component T of
// order dividing h, and a combination sum k_i P_i misses it only if k_j T
// cancels the rest, i.e. if k_j hits one residue modulo every prime l of
// T's order: for b-bit uniform k_j at most max(1/l, 2^-b) per combination,
// independently across combinations. One 64-bit and four 32-bit
// combinations bound a miss by 10069^-5 < 2^-66 for l = 10069 (the worst),
// 5864401^-5 for the next, 2^-40.8 * 2^-128 for the third and 2^-64 * 2^-128
// for l4: below 2^-64 in every case, at 192 scalar bits in all instead of
// 320 for five 64-bit ones (the MSM's cost grows with the scalar bits).
constexpr int kCombinationBits[] = {64, 32, 32, 32, 32};

Status CountIs(const char* what, size_t have, int64_t expected) {
  if (static_cast<int64_t>(have) == expected) return std::nullopt;
  return Error{std::string(what) + ": " + std::to_string(have) + " entries, expected " + std::to_string(expected)};
}

// Row bounds into `terms` terms, then every term's wire(i) and value(i).
template <class Start, class Wire, class Value>
Status CheckRowsOf(const Start& start, size_t terms, const char* matrix, const types::ProvingKey& pk, int threads,
                   Wire wire, Value value) {
  const std::string what = std::string("coefficient rows ") + matrix;
  if (static_cast<int64_t>(start.size()) != pk.domainSize + 1 || start.front() != 0 || start.back() != terms) {
    return Error{what + ": row bounds do not cover the domain"};
  }
  const int64_t row = detail::FirstFailing(start.size() - 1, threads, [&](size_t j) { return start[j] > start[j + 1]; });
  if (row >= 0) return Error{what + ": row " + std::to_string(row) + " ends before it starts"};
  const int64_t bad = detail::FirstFailing(terms, threads, [&](size_t i) {
    return wire(i) >= pk.nVars || ff::Compare(value(i), ff::Element::kModulus) >= 0;
  });
  if (bad < 0) return std::nullopt;
  const uint32_t w = wire(static_cast<size_t>(bad));
  if (w >= pk.nVars) {
    return Error{what + ": term " + std::to_string(bad) + " has wire " + std::to_string(w) + ", not below nVars " +
                 std::to_string(pk.nVars)};
  }
  return Error{what + ": term " + std::to_string(bad) + " has a value not below r"};
}

// Packed rows are checked where they lie (their stored values, v R^2 mod r,
// are below r exactly when v is), so the check allocates nothing of key size.
Status CheckRows(const types::ProvingKey& pk, int k, const char* matrix, int threads) {
  const types::PackedRows& p = k == 0 ? pk.packedA : pk.packedB;
  if (!p.empty()) {
    const std::string what = std::string("coefficient rows ") + matrix;
    if (!p.Fits() || static_cast<int64_t>(p.rows) != pk.domainSize) return Error{what + ": row bounds do not cover the domain"};
    const int64_t row = detail::FirstFailing(p.rows, threads, [&](size_t j) {
      return p.Lo(j) > p.Hi(j) || p.Hi(j) > p.ListSize();
    });
    if (row >= 0) return Error{what + ": row " + std::to_string(row) + " ends before it starts"};
    // Every term of every row, by its place in the list (rows may leave
    // records of the other matrix between them).
    const int64_t bad = detail::FirstFailing(p.rows, threads, [&](size_t j) {
      for (uint32_t t = p.Lo(j); t < p.Hi(j); ++t) {
        const uint32_t r = p.Record(t);
        if (r >= p.count || p.Wire(r) >= pk.nVars || ff::Compare(p.Value(r).v, ff::Element::kModulus) >= 0) return true;
      }
      return false;
    });
    if (bad < 0) return std::nullopt;
    for (uint32_t t = p.Lo(static_cast<size_t>(bad)); t < p.Hi(static_cast<size_t>(bad)); ++t) {
      const uint32_t r = p.Record(t);
      if (r >= p.count) return Error{what + ": term " + std::to_string(t) + " names no record"};
      if (p.Wire(r) >= pk.nVars) {
        return Error{what + ": term " + std::to_string(t) + " has wire " + std::to_string(p.Wire(r)) +
                     ", not below nVars " + std::to_string(pk.nVars)};
      }
    }
    return Error{what + ": row " + std::to_string(bad) + " has a value not below r"};
  }
  const types::SparseRows& rows = k == 0 ? pk.rowsA : pk.rowsB;
  return CheckRowsOf(
      rows.start, rows.terms.size(), matrix, pk, threads, [&](size_t i) { return rows.terms[i].wire; },
      [&](size_t i) { return rows.terms[i].coef.v; });
}

// A key larger than memory is checked a section at a time: each one is read
// in order, and once checked its pages are the first to go, so that the next
// section need not push out pages still to be read. Only hints, which keep
// the data whatever memory the span lies in (the file's mapping, or a copy):
// clean file pages are read again if touched, anonymous ones stay without swap.
enum class Pass { kBefore, kAfter };
template <class P>
void Hint(std::span<const P> points, Pass pass) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto lo = (reinterpret_cast<uintptr_t>(points.data()) + page - 1) / page * page;
  const auto hi = (reinterpret_cast<uintptr_t>(points.data()) + points.size_bytes()) / page * page;
  if (hi <= lo) return;
  ::madvise(reinterpret_cast<void*>(lo), hi - lo, pass == Pass::kBefore ? MADV_SEQUENTIAL : MADV_PAGEOUT);
}

// Fresh scalars of `bits` (<= 64) bits from the system's random source: the
// key's author must not be able to foresee them.
Status RandomScalars(std::span<ff::Limbs> out, int bits, int threads) {
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  constexpr size_t kPer = 4096;
  const size_t blocks = (out.size() + kPer - 1) / kPer;
  std::atomic<int> failure{0};
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (blocks > 1)
  for (size_t b = 0; b < blocks; ++b) {
    const size_t lo = b * kPer, hi = std::min(out.size(), lo + kPer);
    uint64_t words[kPer];
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    size_t need = (hi - lo) * sizeof(uint64_t), done = 0;
    while (done < need) {
      const ssize_t n = ::getrandom(bytes + done, need - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure.store(errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    for (size_t i = lo; i < hi; ++i) out[i] = ff::Limbs{words[i - lo] & mask, 0, 0, 0};
  }
  if (const int err = failure.load()) return Error{std::string("getrandom: ") + std::strerror(err)};
  return std::nullopt;
}

// Every B2 point in the order-r subgroup, as random combinations. The MSM's
// bucket sums are plain group additions, valid for any point of the twist;
// with scalars below 2^64 it never takes the k -> r - k shortcut, which only
// holds inside the subgroup. (The tests plant a point with a component of
// order 10069, so an MSM that stopped being exact there would show.)
Status CheckB2Batched(std::span<const G2Affine> b2, int threads) {
  if (b2.empty()) return std::nullopt;
  // Waking a team for a few milliseconds of work costs more than it saves.
  if (b2.size() < detail::kBlock) threads = 1;
  std::vector<ff::Limbs> scalars(b2.size());
  for (int bits : kCombinationBits) {
    if (Status st = RandomScalars(scalars, bits, threads)) return st;
    const G2Affine sum = curve::MsmG2(b2, std::span<const ff::Limbs>(scalars), threads).ToAffine();
    if (sum.IsInSubgroup()) continue;
    // Some point is bad: name the first.
    if (Status st = detail::CheckPoints(b2, SectionName(kSecB2), true, threads)) return st;
    return Error{SectionName(kSecB2) + ": a combination of the points lies outside the subgroup of order r"};
  }
  return std::nullopt;
}

Status CheckFull(const types::ProvingKey& pk, int threads, bool batched) {
  threads = Threads(threads);
  if (pk.format != types::KeyFormat::kZkey) return Error{"not a key in zkey form"};
  if (Status st = CheckCounts(pk.nVars, pk.nPublic, pk.domainSize)) return st;
  if (Status st = CountIs("IC", pk.IC.size(), pk.nPublic + 1)) return st;
  if (Status st = CountIs("A points", pk.A.size(), pk.nVars)) return st;
  if (Status st = CountIs("B1 points", pk.B1.size(), pk.nVars)) return st;
  if (Status st = CountIs("B2 points", pk.B2.size(), pk.nVars)) return st;
  if (Status st = CountIs("C points", pk.C.size(), pk.nVars - pk.nPublic - 1)) return st;
  if (Status st = CountIs("H points", pk.H.size(), pk.domainSize)) return st;

  const std::pair<const char*, const G1Affine*> g1[] = {
      {"alpha1", &pk.alpha1}, {"beta1", &pk.beta1}, {"delta1", &pk.delta1}};
  for (auto [name, p] : g1) {
    if (const char* problem = detail::PointProblem(*p, false)) return Error{std::string("header point ") + name + " " + problem};
  }
  const std::pair<const char*, const G2Affine*> g2[] = {
      {"beta2", &pk.beta2}, {"gamma2", &pk.gamma2}, {"delta2", &pk.delta2}};
  for (auto [name, p] : g2) {
    if (const char* problem = detail::PointProblem(*p, true)) return Error{std::string("header point ") + name + " " + problem};
  }
  // Valid points, but none that an honest setup makes.
  if (Status st = types::CheckPkPoints(pk)) return st;
  const std::pair<uint32_t, std::span<const G1Affine>> sections[] = {
      {kSecIC, pk.IC}, {kSecA, pk.A}, {kSecB1, pk.B1}, {kSecC, pk.C}, {kSecH, pk.H}};
  for (auto [id, points] : sections) {
    Hint(points, Pass::kBefore);
    if (Status st = detail::CheckPoints(points, SectionName(id), false, threads)) return st;
    Hint(points, Pass::kAfter);
  }
  // The subgroup sums straight after the points' own check, while B2 (the
  // largest section) is still in memory.
  Hint(pk.B2, Pass::kBefore);
  if (Status st = detail::CheckPoints(pk.B2, SectionName(kSecB2), !batched, threads)) return st;
  if (batched) {
    if (Status st = CheckB2Batched(pk.B2, threads)) return st;
  }
  Hint(pk.B2, Pass::kAfter);
  if (Status st = CheckRows(pk, 0, "A", threads)) return st;
  return CheckRows(pk, 1, "B", threads);
}

}  // namespace

Status CheckZkeyFull(const types::ProvingKey& pk, int threads) {
  try {
    return CheckFull(pk, threads, true);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Status CheckZkeyFullPerPoint(const types::ProvingKey& pk, int threads) {
  return CheckFull(pk, threads, false);
}

}  // namespace g16::binfmt
