#pragma once
// Fast number-theoretic transforms over the scalar field, for power-of-two sizes.
//
// Conventions (shared with the named routines fft/ifft of prover/ifft.hpp, which
// are built on these and give bit-identical results):
//   - A domain of size n = 2^k is the set of powers of omega_k = RootOfUnity(k).
//   - Forward transform: a[k] <- sum_j a[j] * omega^(j*k), natural order in and out
//     (values of the polynomial with coefficients a at omega^0 .. omega^(n-1)).
//   - Inverse transform: the exact inverse, including the 1/n scaling.
//   - Coset transforms evaluate on shift * omega^k instead.
// Element arithmetic is exact and every element is kept fully reduced, so any
// correct algorithm yields the same words; the tests pin this down against the
// recursive reference and a quadratic DFT.
//
// Threads: every routine takes `threads` (0 = all cores, as OpenMP reports them);
// small inputs run on the calling thread whatever is asked. All routines throw
// std::invalid_argument on a size that does not match the domain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ff/element.hpp"

namespace g16::prover {

using ff::Element;

// Largest supported transform: R - 1 = 2^28 * odd, so 2^28-th roots exist and no larger.
inline constexpr unsigned kMaxLog2 = 28;

namespace detail {

// Number of trailing zero bits of R - 1 and the odd cofactor (R - 1) / 2^28.
constexpr ff::Limbs OddPartOfRMinusOne() {
  ff::Limbs e = ff::ScalarFieldTag::kModulus;
  e[0] -= 1;  // R is odd, so no borrow
  for (unsigned i = 0; i < kMaxLog2; ++i) ff::ShiftRight1(e);
  return e;
}
static_assert(ff::ScalarFieldTag::kModulus[0] % (uint64_t{1} << kMaxLog2) == 1 &&
                  ff::ScalarFieldTag::kModulus[0] % (uint64_t{1} << (kMaxLog2 + 1)) != 1,
              "R - 1 must have exactly 28 trailing zero bits");

// w[28] = 5^((R-1)/2^28) and w[i] = w[i+1]^2: w[i] is a primitive 2^i-th root of unity
// (5 is a quadratic non-residue mod R, so w[28] has order exactly 2^28; checked below
// through w[1] = -1).
constexpr std::array<Element, kMaxLog2 + 1> MakeRootsOfUnity() {
  std::array<Element, kMaxLog2 + 1> w{};
  const Element five = Element::FromUint64(5);
  w[kMaxLog2].Exp(five, OddPartOfRMinusOne());
  for (int i = static_cast<int>(kMaxLog2) - 1; i >= 0; --i) w[i].Square(w[i + 1]);
  return w;
}

// Eight 52-bit limbs, limb i of eight elements: the form in which the AVX-512
// IFMA butterflies read their tables (five rows, limbs 0 .. 4, per group of eight).
struct alignas(64) LimbRow {
  uint64_t w[8];
};

}  // namespace detail

// w[i] for i = 0 .. 28, computed at compile time.
inline constexpr std::array<Element, kMaxLog2 + 1> kRootsOfUnity = detail::MakeRootsOfUnity();
static_assert(kRootsOfUnity[0] == Element::One());
static_assert(kRootsOfUnity[1] == -Element::One(), "w[28] must have order exactly 2^28");

// The primitive 2^log2n-th root of unity of the table above; throws above 28.
const Element& RootOfUnity(unsigned log2n);

// Which butterflies the transforms and their pointwise steps run: the portable
// element arithmetic, or eight elements at once on AVX-512 IFMA lanes (from 16
// elements up; smaller transforms always run portably). Both give the same words.
enum class FftPath { kPortable, kIfma };
// The lanes need a build with them (not G16_PORTABLE) and a CPU with them.
bool FftPathAvailable(FftPath path);
// The path every later transform takes, process-wide (at start: the lanes where
// available); returns the previous one. For tests and benchmarks that compare
// the two: not to be called while transforms run. Throws std::invalid_argument
// for a path that is not available.
FftPath SetFftPath(FftPath path);

// Everything a transform of size 2^k needs, built once and reused for any number of
// transforms of that size (the prover uses one domain for all transforms of a proof).
class Domain {
 public:
  // Throws std::invalid_argument when log2n > 28.
  explicit Domain(unsigned log2n, int threads = 0);

  size_t Size() const { return size_; }
  unsigned Log2() const { return log2n_; }
  const Element& Omega() const { return omega_; }
  // 1 / n.
  const Element& SizeInverse() const { return sizeInverse_; }
  // omega^j for j < n/2 (empty for n = 1).
  std::span<const Element> Twiddles() const { return twiddles_; }
  // The same roots laid out per stage for the cache-sized blocks of the transform:
  // entry h + j = omega_2h^j for j < h, h = 1, 2, 4, ... below the block size.
  std::span<const Element> BlockTwiddles() const { return blockTwiddles_; }
  // For the stages past the blocks, done two per pass: omega_4h^j (j < 2h) for each
  // pass with 4h < n, one run after the other (the last pass reads Twiddles()).
  std::span<const Element> PassTwiddles() const { return passTwiddles_; }
  // BlockTwiddles() of the stages h >= 8 as the IFMA lanes read them: for each h,
  // h/8 groups of five rows (group j holds omega_2h^(8j + k) in lane k), the
  // groups of stage h starting at group h/8 - 1. Empty below 16 elements.
  std::span<const detail::LimbRow> LaneTwiddles() const { return laneTwiddles_; }

 private:
  unsigned log2n_;
  size_t size_;
  Element omega_;
  Element sizeInverse_;
  std::vector<Element> twiddles_;
  std::vector<Element> blockTwiddles_;
  std::vector<Element> passTwiddles_;
  std::vector<detail::LimbRow> laneTwiddles_;
};

// The smallest k with 2^k >= n (0 for n <= 1).
unsigned CeilLog2(size_t n);

// a <- forward transform of a (a.size() == d.Size()).
void FftInPlace(std::span<Element> a, const Domain& d, int threads = 0);
// a <- inverse transform of a, 1/n scaling included.
void InverseFftInPlace(std::span<Element> a, const Domain& d, int threads = 0);
// a[i] <- a[i] * base^i.
void ScaleByPowers(std::span<Element> a, const Element& base, int threads = 0);
// Values on the coset shift * omega^k: a[i] *= shift^i, then the forward transform.
void CosetFftInPlace(std::span<Element> a, const Domain& d, const Element& shift, int threads = 0);
// Inverse of CosetFftInPlace: coefficients from values on shift * omega^k.
void InverseCosetFftInPlace(std::span<Element> a, const Domain& d, const Element& shift,
                            int threads = 0);

// The quotient step of a proof. a_evals and b_evals hold A and B at omega_m^0 .. omega_m^(m-1)
// (m a power of two, 1 <= m <= 2^27). Returns the coefficients of x^m .. x^(2m-1) of A*B,
// exactly what "ifft, multiply coefficient i by omega_2m^i, fft, interleave the products,
// ifft of size 2m, keep the upper half" returns, with six transforms of size m:
//   P = A*B = L + x^m U (deg L, U < m). On the m-th roots x^m = 1, on the coset
//   omega_2m * omega_m^k it is -1, so  L + U  is known on the roots and  L - U  on the
//   coset, and U = ((L + U) - (L - U)) / 2 coefficient by coefficient.
// Throws std::invalid_argument on unequal lengths or a length that is not allowed.
std::vector<Element> QuotientUpperHalf(std::span<const Element> a_evals,
                                       std::span<const Element> b_evals, int threads = 0);
// The same on a caller's domain of size m (which must match the inputs).
std::vector<Element> QuotientUpperHalf(std::span<const Element> a_evals,
                                       std::span<const Element> b_evals, const Domain& d,
                                       int threads = 0);

// Everything the quotient steps of one size need, built once and reused by every
// proof of that size: the domain and the odd coset's factors g^(m - rev(p)) / m
// (g = omega_2m) in the bit-reversed order the transforms leave coefficients in.
// Throws std::invalid_argument when log2m > 27.
class QuotientPlan {
 public:
  explicit QuotientPlan(unsigned log2m, int threads = 0);
  const Domain& GetDomain() const { return domain_; }
  std::span<const Element> CosetFactors() const { return factors_; }

 private:
  Domain domain_;
  std::vector<Element> factors_;
};

// The two quotient steps of a proof on the caller's buffers, for a prover that
// proves many times with one plan and one set of buffers. a and b hold A and B
// on the m-th roots and are overwritten; scratch is a third buffer; all have
// m = plan size entries. out[i] receives the Montgomery words of scale * x_i: a
// prover whose inputs carry a common factor (row sums of plain witness words
// are A * 2^-256) folds its correction into `scale`, so the words written are
// the MSM's regular scalars with no pass of their own.
//   QuotientUpperHalfInto: x_i = coefficient m + i of A*B (as QuotientUpperHalf).
//   OddCosetQuotientInto:  x_i = (A*B - C)(g * omega^i), g = omega_2m, where C is
//     the interpolant of the pointwise products a[i] * b[i] on the roots: each of
//     A, B, C taken to the odd coset (an inverse transform, the powers of g, a
//     forward transform).
// Both run without a bit-reversal pass (decimation in frequency, then in time).
// Throws std::invalid_argument on a size that does not match the plan.
void QuotientUpperHalfInto(std::span<Element> a, std::span<Element> b, std::span<Element> scratch,
                           std::span<ff::Limbs> out, const Element& scale, const QuotientPlan& plan,
                           int threads = 0);
void OddCosetQuotientInto(std::span<Element> a, std::span<Element> b, std::span<Element> scratch,
                          std::span<ff::Limbs> out, const Element& scale, const QuotientPlan& plan,
                          int threads = 0);
// OddCosetQuotientInto in its two steps, for a prover that frees the plan
// before it allocates the output: the three transforms (a, b and scratch = C
// left on the coset, bit-reversed), then the output from them alone.
void OddCosetTransforms(std::span<Element> a, std::span<Element> b, std::span<Element> scratch,
                        const QuotientPlan& plan, int threads = 0);
void OddCosetOut(std::span<const Element> a, std::span<const Element> b, std::span<const Element> c,
                 std::span<ff::Limbs> out, const Element& scale, int threads = 0);

// Quadratic DFT: out[k] = sum_j a[j] * omega^(j*k). Test oracle only.
std::vector<Element> NaiveDft(std::span<const Element> a, const Element& omega);

}  // namespace g16::prover
