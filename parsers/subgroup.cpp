// Random linear combinations of G2 points by buckets: for each combination
// and each of its two 8-bit digits, point i goes into bucket c_ij's digit,
// then sum_k k * bucket[k] by running sums (Pippenger's bucket method with
// one window per digit).
#include "parsers/subgroup.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace g16::parsers::detail {
namespace {

using curve::G2Jacobian;

constexpr size_t kDigits = 2 * kCombinations;
constexpr size_t kBuckets = 256;

Status FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot read random bytes for the subgroup check: " +
                   std::error_code(errno, std::generic_category()).message()};
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// sum_{k >= 1} k * b[k]: 2 * 255 additions.
G2Jacobian Weighted(const G2Jacobian* b) {
  G2Jacobian run, total;
  for (size_t k = kBuckets - 1; k >= 1; --k) {
    run.Add(run, b[k]);
    total.Add(total, run);
  }
  return total;
}

}  // namespace

Status AddCombinations(std::span<const types::G2> points, CombinationSums& sums) {
  std::vector<uint8_t> coins(points.size() * kDigits);
  if (Status s = FillRandom(coins)) return s;
  std::vector<G2Jacobian> buckets(kDigits * kBuckets);
  for (size_t i = 0; i < points.size(); ++i) {
    const types::G2& p = points[i];
    if (p.IsIdentity()) continue;
    const uint8_t* c = coins.data() + i * kDigits;
    for (size_t d = 0; d < kDigits; ++d) {
      if (c[d] == 0) continue;
      G2Jacobian& b = buckets[d * kBuckets + c[d]];
      b.AddMixed(b, p);
    }
  }
  for (size_t j = 0; j < kCombinations; ++j) {
    // c = low + 256 * high.
    G2Jacobian low = Weighted(&buckets[(2 * j) * kBuckets]);
    G2Jacobian high = Weighted(&buckets[(2 * j + 1) * kBuckets]);
    for (int k = 0; k < 8; ++k) high.Double(high);
    low.Add(low, high);
    sums[j].Add(sums[j], low);
  }
  return std::nullopt;
}

bool AllInSubgroup(const CombinationSums& sums) {
  for (const auto& s : sums) {
    if (!s.ToAffine().IsInSubgroup()) return false;
  }
  return true;
}

}  // namespace g16::parsers::detail
