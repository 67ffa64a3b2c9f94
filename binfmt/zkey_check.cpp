// The full check of a loaded key: what every load checks, on the values in
// memory, plus the subgroup membership of every B2 point.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "binfmt/points.hpp"
#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"
#include "curve/msm.hpp"

namespace g16::binfmt {
namespace {

using curve::G1Affine;
using curve::G2Affine;
using detail::Threads;

// 2^-64 needs five combinations at 1/10069 each (10069^5 > 2^66).
constexpr int kCombinations = 5;

Status CountIs(const char* what, size_t have, int64_t expected) {
  if (static_cast<int64_t>(have) == expected) return std::nullopt;
  return Error{std::string(what) + ": " + std::to_string(have) + " entries, expected " + std::to_string(expected)};
}

Status CheckRows(const types::SparseRows& rows, const char* matrix, const types::ProvingKey& pk, int threads) {
  const std::string what = std::string("coefficient rows ") + matrix;
  if (static_cast<int64_t>(rows.start.size()) != pk.domainSize + 1 || rows.start.front() != 0 ||
      rows.start.back() != rows.terms.size()) {
    return Error{what + ": row bounds do not cover the domain"};
  }
  const int64_t row = detail::FirstFailing(rows.start.size() - 1, threads,
                                           [&](size_t j) { return rows.start[j] > rows.start[j + 1]; });
  if (row >= 0) return Error{what + ": row " + std::to_string(row) + " ends before it starts"};
  const int64_t bad = detail::FirstFailing(rows.terms.size(), threads, [&](size_t i) {
    return rows.terms[i].wire >= pk.nVars || ff::Compare(rows.terms[i].coef.v, ff::Element::kModulus) >= 0;
  });
  if (bad < 0) return std::nullopt;
  const types::RowTerm& t = rows.terms[static_cast<size_t>(bad)];
  if (t.wire >= pk.nVars) {
    return Error{what + ": term " + std::to_string(bad) + " has wire " + std::to_string(t.wire) +
                 ", not below nVars " + std::to_string(pk.nVars)};
  }
  return Error{what + ": term " + std::to_string(bad) + " has a value not below r"};
}

// Fresh 64-bit scalars from the system's random source: the key's author
// must not be able to foresee them.
Status RandomScalars(std::span<ff::Limbs> out, int threads) {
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
    for (size_t i = lo; i < hi; ++i) out[i] = ff::Limbs{words[i - lo], 0, 0, 0};
  }
  if (const int err = failure.load()) return Error{std::string("getrandom: ") + std::strerror(err)};
  return std::nullopt;
}

// Every B2 point in the order-r subgroup, as random combinations. The MSM's
// bucket sums are plain group additions, valid for any point of the twist;
// with scalars below 2^64 it never takes the k -> r - k shortcut, which only
// holds inside the subgroup.
Status CheckB2Batched(std::span<const G2Affine> b2, int threads) {
  if (b2.empty()) return std::nullopt;
  std::vector<ff::Limbs> scalars(b2.size());
  for (int round = 0; round < kCombinations; ++round) {
    if (Status st = RandomScalars(scalars, threads)) return st;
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
  const std::pair<uint32_t, std::span<const G1Affine>> sections[] = {
      {kSecIC, pk.IC}, {kSecA, pk.A}, {kSecB1, pk.B1}, {kSecC, pk.C}, {kSecH, pk.H}};
  for (auto [id, points] : sections) {
    if (Status st = detail::CheckPoints(points, SectionName(id), false, threads)) return st;
  }
  if (Status st = detail::CheckPoints(pk.B2, SectionName(kSecB2), !batched, threads)) return st;
  if (Status st = CheckRows(pk.rowsA, "A", pk, threads)) return st;
  if (Status st = CheckRows(pk.rowsB, "B", pk, threads)) return st;
  if (batched) return CheckB2Batched(pk.B2, threads);
  return std::nullopt;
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
