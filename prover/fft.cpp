#include "prover/fft.hpp"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"


namespace g16::prover {
namespace {

// Below this many elements a loop is not worth waking other threads for.
constexpr size_t kParallelMin = size_t{1} << 12;
// Stages whose butterflies stay inside a block of 2^kLogBlock elements (128 KiB) run
// block by block, so each block is loaded into cache once for all of them.
constexpr unsigned kLogBlock = 12;

int ResolveThreads(int threads, size_t work) {
  if (work < kParallelMin) return 1;
  return std::min(threads > 0 ? threads : omp_get_max_threads(), kMaxThreads);
}

void CheckSize(std::span<const Element> a, const Domain& d, const char* who) {
  if (a.size() != d.Size()) {
    throw std::invalid_argument(std::string(who) + ": " + std::to_string(a.size()) +
                                " values for a domain of size " + std::to_string(d.Size()));
  }
}

// Reverses the low `bits` bits of i.
inline size_t ReverseBits(size_t i, unsigned bits) {
  uint64_t x = i;
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  x = __builtin_bswap64(x);
  return static_cast<size_t>(x >> (64 - bits));
}

// Tiles of 2^kTileBits x 2^kTileBits indices for the bit-reversal permutation.
constexpr unsigned kTileBits = 6;

// a[i] <-> a[rev(i)]. Each pair is swapped once, by its smaller index, so threads never
// meet. Large arrays are walked tile by tile: write i = (hi, mid, lo) with hi and lo of
// kTileBits bits; then rev(i) = (rev lo, rev mid, rev hi), so for one mid the indices
// over all (hi, lo) cover 2^kTileBits runs of 2^kTileBits consecutive elements on each
// side (2 x 128 KiB) instead of one cache miss per element.
void BitReversePermute(std::span<Element> a, unsigned bits, int nt) {
  const size_t n = a.size();
  if (bits < 2 * kTileBits + 1) {
    for (size_t i = 0; i < n; ++i) {
      const size_t j = ReverseBits(i, bits);
      if (i < j) std::swap(a[i], a[j]);
    }
    return;
  }
  const unsigned midBits = bits - 2 * kTileBits;
  const size_t tile = size_t{1} << kTileBits, mids = size_t{1} << midBits;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 4)
  for (size_t mid = 0; mid < mids; ++mid) {
    for (size_t hi = 0; hi < tile; ++hi) {
      for (size_t lo = 0; lo < tile; ++lo) {
        const size_t i = (hi << (midBits + kTileBits)) | (mid << kTileBits) | lo;
        const size_t j = ReverseBits(i, bits);
        if (i < j) std::swap(a[i], a[j]);
      }
    }
  }
}


// Cooley-Tukey butterfly (x, y) <- (x + t*y, x - t*y): 1 multiplication, 2 additions.
inline void Butterfly(Element& x, Element& y, const Element& t) {
  Element v;
  v.Mul(y, t);
  y.Sub(x, v);
  x.Add(x, v);
}
inline void ButterflyOne(Element& x, Element& y) {
  const Element v = y;
  y.Sub(x, v);
  x.Add(x, v);
}

// Stages of half-length h = 1 .. block/2 inside one block of `block` elements.
// small[h + j] = omega_2h^j (j < h), so each stage reads its twiddles contiguously.
void SmallStages(Element* a, size_t block, const Element* small) {
  for (size_t s = 0; s < block; s += 2) ButterflyOne(a[s], a[s + 1]);
  for (size_t h = 2; h < block; h *= 2) {
    const Element* tw = small + h;
    for (size_t s = 0; s < block; s += 2 * h) {
      ButterflyOne(a[s], a[s + h]);
      for (size_t j = 1; j < h; ++j) Butterfly(a[s + j], a[s + j + h], tw[j]);
    }
  }
}

// The block size for a transform of 2^logn: the stages left after the in-block ones
// are done two at a time, so their number must be even.
unsigned BlockLog2(unsigned logn) {
  if (logn <= kLogBlock) return logn;
  return (logn - kLogBlock) % 2 == 0 ? kLogBlock : kLogBlock + 1;
}

// Iterative radix-2 decimation in time (Cooley-Tukey 1965) after a bit-reversal
// permutation: (n/2) log2 n - (n - 1) multiplications (unit twiddles skipped).
// Stages that fit in a cache-sized block run block by block; the wider ones run
// two per pass over memory (a radix-4 step of four radix-2 butterflies), which
// halves the traffic of the memory-bound part.
void ForwardCore(std::span<Element> a, const Domain& d, int threads) {
  const size_t n = a.size();
  if (n <= 1) return;
  const unsigned logn = d.Log2();
  const int nt = ResolveThreads(threads, n);
  BitReversePermute(a, logn, nt);
  Element* data = a.data();

  const unsigned logBlock = BlockLog2(logn);
  const size_t block = size_t{1} << logBlock;
  const size_t blocks = n >> logBlock;
  const Element* small = d.BlockTwiddles().data();
  // Dynamic schedules here and below: on a shared machine a thread that is switched out
  // would otherwise hold up the whole stage with its fixed share.
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
  for (size_t b = 0; b < blocks; ++b) SmallStages(data + b * block, block, small);

  // Pass over stages (h, 2h) reads g[j] = omega_4h^j for j < 2h: stage h uses
  // g[2j] = omega_2h^j, stage 2h uses g[j] and g[j + h]. The last pass (4h = n) reads
  // the main table; the others read copies laid out contiguously by the domain.
  const Element* passTable = d.PassTwiddles().data();
  for (unsigned logh = logBlock; logh < logn; logh += 2) {
    const size_t h = size_t{1} << logh;
    const Element* g = d.Twiddles().data();
    if (4 * h < n) {
      g = passTable;
      passTable += 2 * h;
    }
    const size_t quarter = n / 4;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 2048)
    for (size_t t = 0; t < quarter; ++t) {
      const size_t j = t & (h - 1);
      Element* p = data + ((t >> logh) << (logh + 2)) + j;
      if (j == 0) {
        ButterflyOne(p[0], p[h]);
        ButterflyOne(p[2 * h], p[3 * h]);
        ButterflyOne(p[0], p[2 * h]);
      } else {
        Butterfly(p[0], p[h], g[2 * j]);
        Butterfly(p[2 * h], p[3 * h], g[2 * j]);
        Butterfly(p[0], p[2 * h], g[j]);
      }
      Butterfly(p[h], p[3 * h], g[j + h]);
    }
  }
}

void ScaleAll(std::span<Element> a, const Element& c, int threads) {
  const int nt = ResolveThreads(threads, a.size());
  const size_t n = a.size();
#pragma omp parallel for num_threads(nt) schedule(static)
  for (size_t i = 0; i < n; ++i) a[i].Mul(a[i], c);
}

// Calls f(i, c * base^i) for every i < n, split into one contiguous chunk per thread;
// each chunk starts from one exponentiation, then one multiplication per index.
template <class F>
void ForEachPower(size_t n, const Element& c, const Element& base, int threads, F&& f) {
  if (n == 0) return;
  const int nt = ResolveThreads(threads, n);
#pragma omp parallel num_threads(nt)
  {
    const size_t parts = static_cast<size_t>(omp_get_num_threads());
    const size_t id = static_cast<size_t>(omp_get_thread_num());
    const size_t begin = n * id / parts, end = n * (id + 1) / parts;
    if (begin < end) {
      Element x;
      x.Exp(base, ff::Limbs{begin, 0, 0, 0});
      x.Mul(x, c);
      for (size_t i = begin; i < end; ++i) {
        f(i, x);
        x.Mul(x, base);
      }
    }
  }
}

// The unscaled inverse: a <- n * ifft(a), i.e. the forward transform read backwards.
void InverseCoreUnscaled(std::span<Element> a, const Domain& d, int threads) {
  ForwardCore(a, d, threads);
  const size_t n = a.size();
  // Reverse a[1 .. n-1]: swap a[i] with a[n - i] for 0 < i < n/2 (a[n/2] stays).
  const int nt = ResolveThreads(threads, n);
#pragma omp parallel for num_threads(nt) schedule(static)
  for (size_t i = 1; i < n / 2; ++i) std::swap(a[i], a[n - i]);
}

}  // namespace

const Element& RootOfUnity(unsigned log2n) {
  if (log2n > kMaxLog2) {
    throw std::invalid_argument("no 2^" + std::to_string(log2n) +
                                "-th root of unity: the largest transform is 2^28");
  }
  return kRootsOfUnity[log2n];
}

unsigned CeilLog2(size_t n) { return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1)); }

Domain::Domain(unsigned log2n, int threads)
    : log2n_(log2n), size_(0), omega_(RootOfUnity(log2n)) {
  size_ = size_t{1} << log2n;
  Element n;
  n = Element::FromUint64(size_);
  sizeInverse_.Inverse(n);
  twiddles_.resize(size_ / 2);
  ForEachPower(twiddles_.size(), Element::One(), omega_, threads,
               [&](size_t i, const Element& x) { twiddles_[i] = x; });
  // blockTwiddles_[h + j] = omega_2h^j = omega_n^(j * n/(2h)) for the in-block stages.
  const size_t block = size_t{1} << BlockLog2(log2n);
  blockTwiddles_.resize(block);
  for (size_t h = 1; h < block; h *= 2) {
    for (size_t j = 0; j < h; ++j) blockTwiddles_[h + j] = twiddles_[j * (size_ / (2 * h))];
  }
  // Then omega_4h^j (j < 2h) for every two-stage pass but the last, in pass order.
  for (size_t h = block; 4 * h < size_; h *= 4) {
    const size_t stride = size_ / (4 * h), base = passTwiddles_.size();
    passTwiddles_.resize(base + 2 * h);
    Element* out = passTwiddles_.data() + base;
    const int nt = ResolveThreads(threads, 2 * h);
#pragma omp parallel for num_threads(nt) schedule(static)
    for (size_t j = 0; j < 2 * h; ++j) out[j] = twiddles_[j * stride];
  }
}

void FftInPlace(std::span<Element> a, const Domain& d, int threads) {
  CheckSize(a, d, "FftInPlace");
  ForwardCore(a, d, threads);
}

// The inverse DFT is the forward one read backwards: ifft(a)[i] = fft(a)[(n - i) mod n] / n.
void InverseFftInPlace(std::span<Element> a, const Domain& d, int threads) {
  CheckSize(a, d, "InverseFftInPlace");
  InverseCoreUnscaled(a, d, threads);
  ScaleAll(a, d.SizeInverse(), threads);
}

void ScaleByPowers(std::span<Element> a, const Element& base, int threads) {
  ForEachPower(a.size(), Element::One(), base, threads,
               [&](size_t i, const Element& x) { a[i].Mul(a[i], x); });
}

void CosetFftInPlace(std::span<Element> a, const Domain& d, const Element& shift, int threads) {
  CheckSize(a, d, "CosetFftInPlace");
  ScaleByPowers(a, shift, threads);
  ForwardCore(a, d, threads);
}

void InverseCosetFftInPlace(std::span<Element> a, const Domain& d, const Element& shift,
                            int threads) {
  CheckSize(a, d, "InverseCosetFftInPlace");
  InverseFftInPlace(a, d, threads);
  Element inv;
  inv.Inverse(shift);
  ScaleByPowers(a, inv, threads);
}

std::vector<Element> QuotientUpperHalf(std::span<const Element> a_evals,
                                       std::span<const Element> b_evals, int threads) {
  const size_t m = a_evals.size();
  if (m == 0 || !std::has_single_bit(m) || m > (size_t{1} << (kMaxLog2 - 1))) {
    throw std::invalid_argument("QuotientUpperHalf: domain size " + std::to_string(m) +
                                " is not a power of two from 1 to 2^27");
  }
  const Domain d(CeilLog2(m), threads);
  return QuotientUpperHalf(a_evals, b_evals, d, threads);
}

std::vector<Element> QuotientUpperHalf(std::span<const Element> a_evals,
                                       std::span<const Element> b_evals, const Domain& d,
                                       int threads) {
  const size_t m = a_evals.size();
  if (b_evals.size() != m) {
    throw std::invalid_argument("QuotientUpperHalf: " + std::to_string(m) + " A values but " +
                                std::to_string(b_evals.size()) + " B values");
  }
  CheckSize(a_evals, d, "QuotientUpperHalf");
  if (d.Log2() + 1 > kMaxLog2) {
    throw std::invalid_argument("QuotientUpperHalf: domain size above 2^27");
  }
  const Element& shift = RootOfUnity(d.Log2() + 1);  // omega_2m: the odd powers form the coset
  const int nt = ResolveThreads(threads, m);

  // even[i] = (A*B)(omega_m^i) = (L + U)(omega_m^i).
  std::vector<Element> a(a_evals.begin(), a_evals.end());
  std::vector<Element> b(b_evals.begin(), b_evals.end());
  std::vector<Element> even(m);
#pragma omp parallel for num_threads(nt) schedule(static)
  for (size_t i = 0; i < m; ++i) even[i].Mul(a[i], b[i]);

  // odd[i] = (A*B)(omega_2m * omega_m^i) = (L - U)(omega_2m * omega_m^i). Coefficients
  // of A are m * ifft(a) / m; the 1/m and the coset's shift^i share one pass.
  for (std::vector<Element>* v : {&a, &b}) {
    InverseCoreUnscaled(*v, d, threads);
    ForEachPower(m, d.SizeInverse(), shift, threads,
                 [&](size_t i, const Element& x) { (*v)[i].Mul((*v)[i], x); });
    ForwardCore(*v, d, threads);
  }
  std::vector<Element>& odd = a;
#pragma omp parallel for num_threads(nt) schedule(static)
  for (size_t i = 0; i < m; ++i) odd[i].Mul(a[i], b[i]);

  // With E = m * (l + u) and O[i] = m * (l - u)[i] * shift^i from the unscaled inverses:
  // u[i] = (E[i] - O[i] * shift^-i) / (2m).
  InverseCoreUnscaled(even, d, threads);
  InverseCoreUnscaled(odd, d, threads);
  Element c, shiftInv;
  c.Mul(d.SizeInverse(), Element().Inverse(Element::FromUint64(2)));
  shiftInv.Inverse(shift);
  ForEachPower(m, c, shiftInv, threads, [&](size_t i, const Element& x) {
    Element t;
    t.Mul(odd[i], x);
    even[i].Mul(even[i], c);
    even[i].Sub(even[i], t);
  });
  return even;
}

std::vector<Element> NaiveDft(std::span<const Element> a, const Element& omega) {
  const size_t n = a.size();
  std::vector<Element> out(n);
  Element wk = Element::One();  // omega^k
  for (size_t k = 0; k < n; ++k) {
    Element acc, x = Element::One();  // x = omega^(j*k)
    for (size_t j = 0; j < n; ++j) {
      acc.Add(acc, Element().Mul(a[j], x));
      x.Mul(x, wk);
    }
    out[k] = acc;
    wk.Mul(wk, omega);
  }
  return out;
}

}  // namespace g16::prover
