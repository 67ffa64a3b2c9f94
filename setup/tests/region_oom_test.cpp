// Out of memory inside a parallel region: every allocation made on a thread of
// an active OpenMP team or inside one of the pool's loops fails while the switch
// is on, and each operation must hand the std::bad_alloc to its caller after the
// region. An exception that leaves an OpenMP region instead ends the process
// (std::terminate), so a region left unguarded fails this whole binary.
//
// Its own binary: it replaces the global operator new and GMP's allocator.
#include <gmp.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/msm.hpp"
#include "prover/arithmetic.hpp"
#include "setup/fixed_base.hpp"
#include "setup/setup.hpp"
#include "types/proving_key.hpp"
#include "utils/utils.hpp"

namespace {

std::atomic<bool> failInRegions{false};

bool ShouldFail() {
  return failInRegions.load(std::memory_order_relaxed) &&
         (omp_in_parallel() || g16::InParallelLoop());
}

void* Allocate(size_t n) {
  if (ShouldFail()) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* AllocateAligned(size_t n, std::align_val_t a) {
  if (ShouldFail()) throw std::bad_alloc();
  const size_t align = static_cast<size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* GmpAllocate(size_t n) { return Allocate(n); }
void* GmpReallocate(void* p, size_t, size_t n) {
  if (ShouldFail()) throw std::bad_alloc();
  void* q = std::realloc(p, n);
  if (q == nullptr) throw std::bad_alloc();
  return q;
}
void GmpFree(void* p, size_t) { std::free(p); }

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace g16 {
namespace {

constexpr int kThreads = 4;

// Runs f with allocations failing inside regions; true when f threw bad_alloc.
bool ThrowsOutOfMemory(const std::function<void()>& f) {
  failInRegions = true;
  bool caught = false;
  try {
    f();
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  failInRegions = false;
  return caught;
}

template <class J>
std::vector<J> Multiples(const J& g, size_t n) {
  std::vector<J> out(n);
  out[0] = g;
  for (size_t i = 1; i < n; ++i) out[i].Add(out[i - 1], g);
  return out;
}

TEST(RegionOutOfMemory, ReachesTheCaller) {
  mp_set_memory_functions(GmpAllocate, GmpReallocate, GmpFree);
  omp_set_num_threads(kThreads);

  const auto g1 = Multiples(curve::G1Jacobian::FromAffine(curve::G1Affine::Generator()), 3 * 4096 + 5);
  const auto g2 = Multiples(curve::G2Jacobian::FromAffine(curve::G2Affine::Generator()), 3 * 4096 + 5);
  // Values outside [0, q) so that the reduction allocates.
  const std::vector<mpz_class> big(8192, -types::R * types::R - 5);
  const std::vector<ff::Element> elements = utils::BigIntArrayToElementArray(big, kThreads);
  const std::vector<mpz_class> factor(200, types::R + 7);
  const setup::FixedBaseG1 fixed(curve::G1Affine::Generator(), 10, kThreads);

  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"BatchToAffine G1",
       [&] {
         std::vector<curve::G1Affine> out(g1.size());
         curve::BatchToAffine(std::span<const curve::G1Jacobian>(g1), std::span<curve::G1Affine>(out));
       }},
      {"BatchToAffine G2",
       [&] {
         std::vector<curve::G2Affine> out(g2.size());
         curve::BatchToAffine(std::span<const curve::G2Jacobian>(g2), std::span<curve::G2Affine>(out));
       }},
      {"MsmG1",
       [&] {
         std::vector<curve::G1Affine> points(g1.size(), curve::G1Affine::Generator());
         std::vector<ff::Limbs> scalars(g1.size(), ff::Limbs{12345, 6789, 1, 0});
         (void)curve::MsmG1(std::span<const curve::G1Affine>(points), std::span<const ff::Limbs>(scalars), kThreads);
       }},
      {"BigIntArrayToElementArray", [&] { (void)utils::BigIntArrayToElementArray(big, kThreads); }},
      {"ElementArrayToBigIntArray", [&] { (void)utils::ElementArrayToBigIntArray(elements, kThreads); }},
      {"polynomialMul", [&] { (void)prover::polynomialMul(factor, factor); }},
      {"FixedBase table", [&] { const setup::FixedBaseG1 fb(curve::G1Affine::Generator(), 10, kThreads); }},
      {"FixedBase MulAll", [&] { (void)setup::MulAll(fixed, std::span<const ff::Element>(elements), kThreads); }},
      {"BuildRows",
       [&] {
         (void)types::BuildRows(
             256, 16,
             [](size_t k, auto&& emit) {
               const std::string owned(64, 'x');  // a visitor that allocates
               emit(k % 16, static_cast<uint32_t>(owned.size()), [] { return ff::Element::One(); });
             },
             kThreads);
       }},
      {"GenerateCircuit", [&] { (void)setup::GenerateCircuit({20000, 2, 3, kThreads}); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(ThrowsOutOfMemory(c.run)) << c.name;

  // Writing the files: the error reaches the caller and no file, whole or
  // partial, is left in the folder.
  const setup::Circuit circuit = *setup::GenerateCircuit({20000, 2, 3, kThreads});
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("g16-oom-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(ThrowsOutOfMemory([&] { (void)setup::WriteCircuit(circuit, dir); })) << "WriteCircuit";
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "WriteCircuit left files behind";
  std::filesystem::remove_all(dir);

  // With allocations working again every operation still gives its result.
  std::vector<curve::G1Affine> out(g1.size());
  curve::BatchToAffine(std::span<const curve::G1Jacobian>(g1), std::span<curve::G1Affine>(out));
  EXPECT_EQ(out.back(), g1.back().ToAffine());
}

}  // namespace
}  // namespace g16
