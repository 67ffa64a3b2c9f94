#include "utils/utils.hpp"

#include <omp.h>

#include <algorithm>

#include "core/parallel.hpp"

namespace g16::utils {
namespace {

// Below this a list is converted on the calling thread: a big-integer conversion is
// a few hundred nanoseconds, too little to pay for waking a team.
constexpr size_t kParallelMin = 4096;

int Threads(int threads, size_t n) {
  if (n < kParallelMin) return 1;
  return TeamSize(threads);
}

}  // namespace

std::vector<ff::Element> BigIntArrayToElementArray(std::span<const mpz_class> bi, int threads) {
  std::vector<ff::Element> out(bi.size());
  const size_t n = bi.size();
  // The shared modulus is built before the team starts (its guard would serialise it anyway).
  (void)ff::elementModulusBigInt();
  RegionErrors errors;  // GMP may allocate for a long value
#pragma omp parallel for num_threads(Threads(threads, n)) schedule(static)
  for (size_t i = 0; i < n; ++i) errors.Guard([&] { out[i].SetBigInt(bi[i]); });
  errors.Rethrow();
  return out;
}

std::vector<mpz_class> ElementArrayToBigIntArray(std::span<const ff::Element> e, int threads) {
  std::vector<mpz_class> out(e.size());
  const size_t n = e.size();
  RegionErrors errors;
#pragma omp parallel for num_threads(Threads(threads, n)) schedule(static)
  for (size_t i = 0; i < n; ++i) errors.Guard([&] { e[i].ToBigIntRegular(out[i]); });
  errors.Rethrow();
  return out;
}

}  // namespace g16::utils
