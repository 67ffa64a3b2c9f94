#include "prover/fft.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "ff/cpu.hpp"
#include "ff/ifma.hpp"


namespace g16::prover {
namespace {

// Below this many elements a loop is not worth waking other threads for.
constexpr size_t kParallelMin = size_t{1} << 12;
// The pieces of an element-wise loop: large enough that taking one costs
// nothing next to its products, small enough that a thread slowed by another
// process leaves its share to the others.
constexpr size_t kElementGrain = 2048;
constexpr size_t kGroupGrain = kElementGrain / 8;  // groups of eight on the lanes
// Stages whose butterflies stay inside a block of 2^kLogBlock elements (128 KiB) run
// block by block, so each block is loaded into cache once for all of them.
constexpr unsigned kLogBlock = 12;

int ResolveThreads(int threads, size_t work) {
  if (work < kParallelMin) return 1;
  return TeamSize(threads);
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

size_t ReverseBitsOrZero(size_t i, unsigned bits) { return bits == 0 ? 0 : ReverseBits(i, bits); }

// f(i, rev(i)) for every i < 2^bits. Large ranges are walked tile by tile: write
// i = (hi, mid, lo) with hi and lo of kTileBits bits; then rev(i) = (rev lo, rev mid,
// rev hi), so for one mid the indices over all (hi, lo) cover 2^kTileBits runs of
// 2^kTileBits consecutive elements on each side (2 x 128 KiB) instead of one cache
// miss per element.
// With kStep > 1 (a power of two up to a tile, at most n) only every kStep-th i
// is visited, the caller covering i .. i + kStep - 1.
template <size_t kStep = 1, class F>
void ForEachReversed(unsigned bits, int nt, F f) {
  const size_t n = size_t{1} << bits;
  if (bits < 2 * kTileBits + 1) {
    for (size_t i = 0; i < n; i += kStep) f(i, ReverseBitsOrZero(i, bits));
    return;
  }
  const unsigned midBits = bits - 2 * kTileBits;
  const size_t tile = size_t{1} << kTileBits, mids = size_t{1} << midBits;
  ParallelFor(nt, mids, 4, [&](size_t mid) {
    for (size_t hi = 0; hi < tile; ++hi) {
      for (size_t lo = 0; lo < tile; lo += kStep) {
        const size_t i = (hi << (midBits + kTileBits)) | (mid << kTileBits) | lo;
        f(i, ReverseBits(i, bits));
      }
    }
  });
}

// a[i] <-> a[rev(i)]. Each pair is swapped once, by its smaller index, so threads
// never meet.
void BitReversePermute(std::span<Element> a, unsigned bits, int nt) {
  ForEachReversed(bits, nt, [&a](size_t i, size_t j) {
    if (i < j) std::swap(a[i], a[j]);
  });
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
  for (size_t s = 0; s + 1 < block; s += 2) ButterflyOne(a[s], a[s + 1]);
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

// The passes past the blocks, two stages each, in the order decimation in time
// runs them: (log2 h, g) where g[j] = omega_4h^j for j < 2h. The last pass (4h = n)
// reads the main table; the others read copies laid out contiguously by the domain.
std::vector<std::pair<unsigned, const Element*>> WidePasses(const Domain& d) {
  std::vector<std::pair<unsigned, const Element*>> passes;
  const size_t n = d.Size();
  const Element* passTable = d.PassTwiddles().data();
  for (unsigned logh = BlockLog2(d.Log2()); logh < d.Log2(); logh += 2) {
    const size_t h = size_t{1} << logh;
    const Element* g = d.Twiddles().data();
    if (4 * h < n) {
      g = passTable;
      passTable += 2 * h;
    }
    passes.emplace_back(logh, g);
  }
  return passes;
}

// Calls f(p, h, g) with the first of the four elements p, p + h, p + 2h, p + 3h
// of every radix-4 group of one pass and the twiddle index j < h.
template <class F>
void ForEachQuad(Element* data, size_t n, unsigned logh, int nt, F f) {
  const size_t h = size_t{1} << logh, quarter = n / 4;
  // Small pieces here and below: on a shared machine a thread that is switched out
  // would otherwise hold up the whole stage with its fixed share.
  ParallelFor(nt, quarter, 2048, [&](size_t t) {
    const size_t j = t & (h - 1);
    f(data + ((t >> logh) << (logh + 2)) + j, h, j);
  });
}

// Stage h uses g[2j] = omega_2h^j, stage 2h uses g[j] and g[j + h].
void DitWide(Element* data, const Domain& d, int nt) {
  for (const auto& [logh, g] : WidePasses(d)) {
    ForEachQuad(data, d.Size(), logh, nt, [g = g](Element* p, size_t h, size_t j) {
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
    });
  }
}

// Gentleman-Sande butterfly (x, y) <- (x + y, (x - y) * t), the mirror of the one
// above: decimation in frequency runs the same stages backwards.
inline void ButterflyGs(Element& x, Element& y, const Element& t) {
  Element v;
  v.Sub(x, y);
  x.Add(x, y);
  y.Mul(v, t);
}
inline void ButterflyGsOne(Element& x, Element& y) {
  Element v;
  v.Sub(x, y);
  x.Add(x, y);
  y = v;
}

void SmallStagesDif(Element* a, size_t block, const Element* small) {
  for (size_t h = block / 2; h >= 2; h /= 2) {
    const Element* tw = small + h;
    for (size_t s = 0; s < block; s += 2 * h) {
      ButterflyGsOne(a[s], a[s + h]);
      for (size_t j = 1; j < h; ++j) ButterflyGs(a[s + j], a[s + j + h], tw[j]);
    }
  }
  for (size_t s = 0; s + 1 < block; s += 2) ButterflyGsOne(a[s], a[s + 1]);
}

void DifWide(Element* data, const Domain& d, int nt) {
  const auto passes = WidePasses(d);
  for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
    ForEachQuad(data, d.Size(), it->first, nt, [g = it->second](Element* p, size_t h, size_t j) {
      ButterflyGs(p[h], p[3 * h], g[j + h]);
      if (j == 0) {
        ButterflyGsOne(p[0], p[2 * h]);
        ButterflyGsOne(p[0], p[h]);
        ButterflyGsOne(p[2 * h], p[3 * h]);
      } else {
        ButterflyGs(p[0], p[2 * h], g[j]);
        ButterflyGs(p[0], p[h], g[2 * j]);
        ButterflyGs(p[2 * h], p[3 * h], g[2 * j]);
      }
    });
  }
}

// Runs f(block start, block size) on every cache-sized block, in parallel.
template <class F>
void ForEachBlock(Element* data, const Domain& d, int nt, F f) {
  const size_t block = size_t{1} << BlockLog2(d.Log2()), blocks = d.Size() >> BlockLog2(d.Log2());
  ParallelFor(nt, blocks, 1, [&](size_t b) { f(data + b * block, b * block, block); });
}

#if G16_FF_HAVE_IFMA

// The same butterflies eight at a time on AVX-512 IFMA lanes (ff/ifma.hpp),
// lane k of a group holding element 8g + k. A block is moved into the lanes'
// limb form once, runs all its stages there with values below 2q, and is
// reduced on the way back; the passes past the blocks load and store their
// four groups directly. Everything stays exact, so the words equal the
// portable path's. Cost of eight butterflies: one lane Mul, Add and Sub (about
// 230 vector operations) against eight scalar products and sixteen additions;
// the moves between words and limbs (8 vpermt2q and about 15 shifts and masks
// per group) are paid once per block, or once per pass past the blocks.
namespace lanes {

using ff::Limbs;
using ff::ifma::Lanes;
using detail::LimbRow;
using Tag = ff::ScalarFieldTag;

static_assert(sizeof(Element) == sizeof(Limbs), "elements are their four words");

G16_IFMA_TARGET Lanes Load(const Element* p) { return ff::ifma::LoadConsecutive(&p->v); }
G16_IFMA_TARGET void Store(Element* p, Lanes a) {
  ff::ifma::Reduce<Tag>(a);
  ff::ifma::StoreConsecutive(&p->v, a);
}
G16_IFMA_TARGET Lanes Restore(const LimbRow* r) {
  Lanes a;
  for (int i = 0; i < 5; ++i) a.l[i] = _mm512_load_si512(r[i].w);
  return a;
}
G16_IFMA_TARGET void Save(LimbRow* r, const Lanes& a) {
  for (int i = 0; i < 5; ++i) _mm512_store_si512(r[i].w, a.l[i]);
}

G16_IFMA_TARGET void Butterfly(Lanes& x, Lanes& y, const Lanes& t) {
  const Lanes v = ff::ifma::Mul<Tag>(y, t);
  y = ff::ifma::Sub<Tag>(x, v);
  x = ff::ifma::Add<Tag>(x, v);
}
G16_IFMA_TARGET void ButterflyOne(Lanes& x, Lanes& y) {
  const Lanes v = y;
  y = ff::ifma::Sub<Tag>(x, v);
  x = ff::ifma::Add<Tag>(x, v);
}
G16_IFMA_TARGET void ButterflyGs(Lanes& x, Lanes& y, const Lanes& t) {
  const Lanes v = ff::ifma::Sub<Tag>(x, y);
  x = ff::ifma::Add<Tag>(x, y);
  y = ff::ifma::Mul<Tag>(v, t);
}
G16_IFMA_TARGET void ButterflyGsOne(Lanes& x, Lanes& y) {
  const Lanes v = ff::ifma::Sub<Tag>(x, y);
  x = ff::ifma::Add<Tag>(x, y);
  y = v;
}

// The stages h = 1, 2, 4 pair elements of one group. Two groups (16 elements)
// are rearranged into a vector X of the pairs' first elements and Y of the
// second ones, so the butterflies run lane-wise. Layout h lists which element
// sits in each of the 16 slots (X lanes 0 .. 7, then Y); layout 0 is the
// natural one.
constexpr std::array<int, 16> Layout(unsigned h) {
  std::array<int, 16> slots{};
  int i = 0;
  for (int e = 0; e < 16; ++e) {
    if (h == 0) {
      slots[e] = e;
    } else if ((e & static_cast<int>(h)) == 0) {
      slots[i] = e;
      slots[8 + i] = e + static_cast<int>(h);
      ++i;
    }
  }
  return slots;
}

// The vpermt2q indices from one layout to another, for X and for Y.
struct Move {
  alignas(64) int64_t x[8];
  alignas(64) int64_t y[8];
};
constexpr Move MakeMove(unsigned from, unsigned to) {
  const std::array<int, 16> a = Layout(from), b = Layout(to);
  Move m{};
  for (int s = 0; s < 16; ++s) {
    int source = 0;
    for (int t = 0; t < 16; ++t) {
      if (a[t] == b[s]) source = t;
    }
    (s < 8 ? m.x[s] : m.y[s - 8]) = source;
  }
  return m;
}
constexpr Move kToOne = MakeMove(0, 1), kOneToTwo = MakeMove(1, 2), kTwoToFour = MakeMove(2, 4),
               kFourToNatural = MakeMove(4, 0);
constexpr Move kToFour = MakeMove(0, 4), kFourToTwo = MakeMove(4, 2), kTwoToOne = MakeMove(2, 1),
               kOneToNatural = MakeMove(1, 0);

G16_IFMA_TARGET void Rearrange(const Move& m, Lanes& x, Lanes& y) {
  const __m512i ix = _mm512_load_si512(m.x), iy = _mm512_load_si512(m.y);
  for (int i = 0; i < 5; ++i) {
    const __m512i nx = _mm512_permutex2var_epi64(x.l[i], ix, y.l[i]);
    y.l[i] = _mm512_permutex2var_epi64(x.l[i], iy, y.l[i]);
    x.l[i] = nx;
  }
}

// The twiddles of stages 2 and 4 in their layouts: omega_2h^(e mod h) for the
// element e in X lane i.
struct LowTwiddles {
  Lanes two, four;
};
G16_IFMA_TARGET LowTwiddles MakeLowTwiddles(const Element* small) {
  LowTwiddles t;
  for (unsigned h : {2u, 4u}) {
    const std::array<int, 16> slots = Layout(h);
    alignas(64) uint64_t limbs[5][8];
    for (int k = 0; k < 8; ++k) {
      const std::array<uint64_t, 5> l = ff::ifma::Split52(small[h + slots[k] % h].v);
      for (int i = 0; i < 5; ++i) limbs[i][k] = l[i];
    }
    Lanes& out = h == 2 ? t.two : t.four;
    for (int i = 0; i < 5; ++i) out.l[i] = _mm512_load_si512(limbs[i]);
  }
  return t;
}

// Stages 1, 2, 4 of decimation in time on groups x and y (natural in and out),
// and the reverse of decimation in frequency.
G16_IFMA_TARGET void LowDit(Lanes& x, Lanes& y, const LowTwiddles& t) {
  Rearrange(kToOne, x, y);
  ButterflyOne(x, y);
  Rearrange(kOneToTwo, x, y);
  Butterfly(x, y, t.two);
  Rearrange(kTwoToFour, x, y);
  Butterfly(x, y, t.four);
  Rearrange(kFourToNatural, x, y);
}
G16_IFMA_TARGET void LowDif(Lanes& x, Lanes& y, const LowTwiddles& t) {
  Rearrange(kToFour, x, y);
  ButterflyGs(x, y, t.four);
  Rearrange(kFourToTwo, x, y);
  ButterflyGs(x, y, t.two);
  Rearrange(kTwoToOne, x, y);
  ButterflyGsOne(x, y);
  Rearrange(kOneToNatural, x, y);
}

// A block in limb form: five rows per group of eight.
struct Scratch {
  LimbRow* rows;
  size_t groups;
  LimbRow* Group(size_t g) const { return rows + 5 * g; }
};

G16_IFMA_TARGET void LoadBlock(const Scratch& s, const Element* a) {
  for (size_t g = 0; g < s.groups; ++g) Save(s.Group(g), Load(a + 8 * g));
}
G16_IFMA_TARGET void StoreBlock(const Scratch& s, Element* a) {
  for (size_t g = 0; g < s.groups; ++g) Store(a + 8 * g, Restore(s.Group(g)));
}

// A stage h = 8 .. block/2: groups h/8 apart, twiddle groups from the domain.
template <bool kDit>
G16_IFMA_TARGET void WideStage(const Scratch& s, size_t hg, const LimbRow* tw) {
  for (size_t at = 0; at < s.groups; at += 2 * hg) {
    for (size_t j = 0; j < hg; ++j) {
      Lanes x = Restore(s.Group(at + j)), y = Restore(s.Group(at + j + hg));
      if (kDit) {
        Butterfly(x, y, Restore(tw + 5 * j));
      } else {
        ButterflyGs(x, y, Restore(tw + 5 * j));
      }
      Save(s.Group(at + j), x);
      Save(s.Group(at + j + hg), y);
    }
  }
}

// The twiddle groups of stage 8 hg.
const LimbRow* StageTwiddles(const Domain& d, size_t hg) { return d.LaneTwiddles().data() + 5 * (hg - 1); }

G16_IFMA_TARGET void BlockDit(const Scratch& s, const Domain& d, const LowTwiddles& low) {
  for (size_t g = 0; g < s.groups; g += 2) {
    Lanes x = Restore(s.Group(g)), y = Restore(s.Group(g + 1));
    LowDit(x, y, low);
    Save(s.Group(g), x);
    Save(s.Group(g + 1), y);
  }
  for (size_t hg = 1; hg < s.groups; hg *= 2) WideStage<true>(s, hg, StageTwiddles(d, hg));
}
G16_IFMA_TARGET void BlockDif(const Scratch& s, const Domain& d, const LowTwiddles& low) {
  for (size_t hg = s.groups / 2; hg >= 1; hg /= 2) WideStage<false>(s, hg, StageTwiddles(d, hg));
  for (size_t g = 0; g < s.groups; g += 2) {
    Lanes x = Restore(s.Group(g)), y = Restore(s.Group(g + 1));
    LowDif(x, y, low);
    Save(s.Group(g), x);
    Save(s.Group(g + 1), y);
  }
}

// Decimation in frequency, the factors f, decimation in time, on one block;
// the low stages of both run back to back in registers.
G16_IFMA_TARGET void BlockDifScaleDit(const Scratch& s, const Domain& d, const LowTwiddles& low,
                                      const Element* f) {
  for (size_t hg = s.groups / 2; hg >= 1; hg /= 2) WideStage<false>(s, hg, StageTwiddles(d, hg));
  for (size_t g = 0; g < s.groups; g += 2) {
    Lanes x = Restore(s.Group(g)), y = Restore(s.Group(g + 1));
    LowDif(x, y, low);
    x = ff::ifma::Mul<Tag>(x, Load(f + 8 * g));
    y = ff::ifma::Mul<Tag>(y, Load(f + 8 * g + 8));
    LowDit(x, y, low);
    Save(s.Group(g), x);
    Save(s.Group(g + 1), y);
  }
  for (size_t hg = 1; hg < s.groups; hg *= 2) WideStage<true>(s, hg, StageTwiddles(d, hg));
}

// One block through one of the kernels, in a scratch of the calling thread.
enum class BlockKind { kDit, kDif, kDifScaleDit };
__attribute__((target("avx512f,avx512ifma"))) void RunBlock(Element* blk, size_t block, const Domain& d,
                                                          BlockKind kind, const Element* factors) {
  thread_local std::vector<LimbRow> rows;
  if (rows.size() < 5 * (block / 8)) rows.resize(5 * (block / 8));
  const Scratch s{rows.data(), block / 8};
  const LowTwiddles low = MakeLowTwiddles(d.BlockTwiddles().data());
  LoadBlock(s, blk);
  switch (kind) {
    case BlockKind::kDit: BlockDit(s, d, low); break;
    case BlockKind::kDif: BlockDif(s, d, low); break;
    case BlockKind::kDifScaleDit: BlockDifScaleDit(s, d, low, factors); break;
  }
  StoreBlock(s, blk);
}

// Every block through one kernel (factors: the coset factors of the whole
// transform, for kDifScaleDit). The scratch may fail to allocate.
void Blocks(Element* data, const Domain& d, int nt, BlockKind kind, const Element* factors = nullptr) {
  const size_t block = size_t{1} << BlockLog2(d.Log2()), blocks = d.Size() / block;
  ParallelFor(nt, blocks, 1, [&](size_t b) {
    RunBlock(data + b * block, block, d, kind, factors ? factors + b * block : nullptr);
  });
}

// Groups [from, to) of one two-stage pass past the blocks, eight radix-4 groups
// at a time (h is at least a block, so the eight j's are consecutive).
template <bool kDit>
__attribute__((target("avx512f,avx512ifma"))) void PassRange(Element* data, const Element* g, unsigned logh,
                                                           size_t from, size_t to) {
  const size_t h = size_t{1} << logh;
  for (size_t c = from; c < to; ++c) {
    const size_t t = 8 * c, j = t & (h - 1);
    Element* p = data + ((t >> logh) << (logh + 2)) + j;
    const Lanes tHalf = ff::ifma::LoadStrided(&g[2 * j].v, 2);
    const Lanes tLow = Load(g + j), tHigh = Load(g + j + h);
    Lanes x0 = Load(p), x1 = Load(p + h), x2 = Load(p + 2 * h), x3 = Load(p + 3 * h);
    if (kDit) {
      Butterfly(x0, x1, tHalf);
      Butterfly(x2, x3, tHalf);
      Butterfly(x0, x2, tLow);
      Butterfly(x1, x3, tHigh);
    } else {
      ButterflyGs(x1, x3, tHigh);
      ButterflyGs(x0, x2, tLow);
      ButterflyGs(x0, x1, tHalf);
      ButterflyGs(x2, x3, tHalf);
    }
    Store(p, x0);
    Store(p + h, x1);
    Store(p + 2 * h, x2);
    Store(p + 3 * h, x3);
  }
}

template <bool kDit>
void Passes(Element* data, const Domain& d, int nt) {
  auto passes = WidePasses(d);
  if (!kDit) std::reverse(passes.begin(), passes.end());
  const size_t eighths = d.Size() / 32;
  for (const auto& pass : passes) {
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    const unsigned logh = pass.first;
    const Element* const g = pass.second;
    ParallelRanges(nt, eighths, 256, [&](size_t from, size_t to) { PassRange<kDit>(data, g, logh, from, to); });
  }
}

// out[i] = a[i] * b[i] * c (c = one leaves the product alone: times R / R).
__attribute__((target("avx512f,avx512ifma"))) void ProductRange(Element* out, const Element* a, const Element* b,
                                                              size_t from, size_t to) {
  for (size_t g = from; g < to; ++g) Store(out + 8 * g, ff::ifma::Mul<Tag>(Load(a + 8 * g), Load(b + 8 * g)));
}
void Products(Element* out, const Element* a, const Element* b, size_t n, int nt) {
  ParallelRanges(nt, n / 8, kGroupGrain, [&](size_t from, size_t to) { ProductRange(out, a, b, from, to); });
}
__attribute__((target("avx512f,avx512ifma"))) void ScaleRange(Element* a, const Element& c, size_t from, size_t to) {
  const Lanes cl = ff::ifma::Broadcast(c.v);
  for (size_t g = from; g < to; ++g) Store(a + 8 * g, ff::ifma::Mul<Tag>(Load(a + 8 * g), cl));
}
void Scale(Element* a, const Element& c, size_t n, int nt) {
  ParallelRanges(nt, n / 8, kGroupGrain, [&](size_t from, size_t to) { ScaleRange(a, c, from, to); });
}

// Lane k to lane 7 - k.
G16_IFMA_TARGET Lanes Reversed(const Lanes& a) {
  const __m512i back = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  Lanes r;
  for (int i = 0; i < 5; ++i) r.l[i] = _mm512_maskz_permutexvar_epi64(0xFF, back, a.l[i]);  // (the unmasked form warns in GCC 12)
  return r;
}

// dst[k] = (a[-k] b[-k] - c[-k]) scale (indices mod m; no c or no scale where
// null) for k = 8 .. m - 1; the first group, which wraps, is the caller's. For
// k in a group from 8 on, -k runs down through one group of the inputs.
__attribute__((target("avx512f,avx512ifma"))) void NegatedProductRange(Limbs* dst, const Element* a,
                                                                     const Element* b, const Element* c,
                                                                     const Element* scale, size_t m, size_t from,
                                                                     size_t to) {
  const Lanes s = ff::ifma::Broadcast(scale ? scale->v : Element::One().v);
  for (size_t g = std::max<size_t>(from, 1); g < to; ++g) {
    const size_t from = m - 8 * g - 7;
    Lanes t = ff::ifma::Mul<Tag>(Load(a + from), Load(b + from));
    if (c) t = ff::ifma::Sub<Tag>(t, Load(c + from));
    if (scale) t = ff::ifma::Mul<Tag>(t, s);
    ff::ifma::Reduce<Tag>(t);
    ff::ifma::StoreConsecutive(dst + 8 * g, Reversed(t));
  }
}
void NegatedProducts(Limbs* dst, const Element* a, const Element* b, const Element* c, const Element* scale, size_t m,
                     int nt) {
  ParallelRanges(nt, m / 8, kGroupGrain,
                 [&](size_t from, size_t to) { NegatedProductRange(dst, a, b, c, scale, m, from, to); });
}

// The last step of the upper half for positions p .. p + 7: out[rev(p)] =
// E[p] evenScale + O[p] f[p] half, with the sign of the second term turned at
// p = 0 (f holds -g^-k / m there but g^0 / m at 0).
__attribute__((target("avx512f,avx512ifma"))) void UpperHalfGroup(Limbs* out, const Element* even, const Element* odd,
                                                                const Element* f, const Lanes& evenScale,
                                                                const Lanes& half, size_t p, unsigned bits) {
  const Lanes e = ff::ifma::Mul<Tag>(Load(even + p), evenScale);
  const Lanes t = ff::ifma::Mul<Tag>(Load(odd + p), ff::ifma::Mul<Tag>(Load(f + p), half));
  Lanes r = ff::ifma::Add<Tag>(e, t);
  if (p == 0) {
    const Lanes first = ff::ifma::Sub<Tag>(e, t);
    for (int i = 0; i < 5; ++i) r.l[i] = _mm512_mask_blend_epi64(1, r.l[i], first.l[i]);
  }
  ff::ifma::Reduce<Tag>(r);
  Limbs* rows[8];
  for (size_t k = 0; k < 8; ++k) rows[k] = out + ReverseBits(p + k, bits);
  ff::ifma::StoreRows(rows, r);
}

__attribute__((target("avx512f,avx512ifma"))) void UpperHalfOut(Limbs* out, const Element* even, const Element* odd,
                                                              const Element* f, const Element& evenScale,
                                                              const Element& half, unsigned bits, int nt) {
  const Lanes e = ff::ifma::Broadcast(evenScale.v), h = ff::ifma::Broadcast(half.v);
  ForEachReversed<8>(bits, nt, [&](size_t p, size_t) { UpperHalfGroup(out, even, odd, f, e, h, p, bits); });
}

}  // namespace lanes

#endif  // G16_FF_HAVE_IFMA

// The one point where the transforms choose their path, set on first use (a
// transform run from a static initializer before the CPU check has run would
// fix the portable path, which gives the same words).
std::atomic<FftPath>& PathSetting() {
  static std::atomic<FftPath> path{FftPathAvailable(FftPath::kIfma) ? FftPath::kIfma : FftPath::kPortable};
  return path;
}
// Lanes take two groups of eight at least.
bool UseLanes(size_t n) { return n >= 16 && PathSetting().load(std::memory_order_relaxed) == FftPath::kIfma; }

// The stages of decimation in time after the permutation, and those of
// decimation in frequency, on either path.
void DitStages(Element* data, const Domain& d, int nt) {
#if G16_FF_HAVE_IFMA
  if (UseLanes(d.Size())) {
    lanes::Blocks(data, d, nt, lanes::BlockKind::kDit);
    lanes::Passes<true>(data, d, nt);
    return;
  }
#endif
  const Element* small = d.BlockTwiddles().data();
  ForEachBlock(data, d, nt, [small](Element* blk, size_t, size_t size) { SmallStages(blk, size, small); });
  DitWide(data, d, nt);
}
void DifStages(Element* data, const Domain& d, int nt) {
#if G16_FF_HAVE_IFMA
  if (UseLanes(d.Size())) {
    lanes::Passes<false>(data, d, nt);
    lanes::Blocks(data, d, nt, lanes::BlockKind::kDif);
    return;
  }
#endif
  DifWide(data, d, nt);
  const Element* small = d.BlockTwiddles().data();
  ForEachBlock(data, d, nt, [small](Element* blk, size_t, size_t size) { SmallStagesDif(blk, size, small); });
}

// Iterative radix-2 decimation in time (Cooley-Tukey 1965) after a bit-reversal
// permutation: (n/2) log2 n - (n - 1) multiplications (unit twiddles skipped).
// Stages that fit in a cache-sized block run block by block; the wider ones run
// two per pass over memory (a radix-4 step of four radix-2 butterflies), which
// halves the traffic of the memory-bound part.
void ForwardCore(std::span<Element> a, const Domain& d, int threads) {
  const size_t n = a.size();
  if (n <= 1) return;
  const int nt = ResolveThreads(threads, n);
  BitReversePermute(a, d.Log2(), nt);
  DitStages(a.data(), d, nt);
}

// The forward transform by decimation in frequency: natural order in, the
// transform in bit-reversed order out (position p holds entry rev(p)), with
// no permutation pass.
void DifCore(std::span<Element> a, const Domain& d, int threads) {
  const size_t n = a.size();
  if (n <= 1) return;
  const int nt = ResolveThreads(threads, n);
  DifStages(a.data(), d, nt);
}

void ScaleAll(std::span<Element> a, const Element& c, int threads) {
  const int nt = ResolveThreads(threads, a.size());
  const size_t n = a.size();
#if G16_FF_HAVE_IFMA
  if (UseLanes(n) && n % 8 == 0) {
    lanes::Scale(a.data(), c, n, nt);
    return;
  }
#endif
  ParallelFor(nt, n, kElementGrain, [&](size_t i) { a[i].Mul(a[i], c); });
}

// Calls f(i, c * base^i) for every i < n, in chunks of at least kParallelMin
// indices, about four a thread; each chunk starts from one exponentiation (some
// 380 products), then one multiplication per index.
template <class F>
void ForEachPower(size_t n, const Element& c, const Element& base, int threads, F&& f) {
  const int nt = ResolveThreads(threads, n);
  const size_t grain = std::max(kParallelMin, n / (4 * static_cast<size_t>(nt)));
  ParallelRanges(nt, n, grain, [&](size_t begin, size_t end) {
    Element x;
    x.Exp(base, ff::Limbs{begin, 0, 0, 0});
    x.Mul(x, c);
    for (size_t i = begin; i < end; ++i) {
      f(i, x);
      x.Mul(x, base);
    }
  });
}

// The unscaled inverse: a <- n * ifft(a), i.e. the forward transform read backwards.
void InverseCoreUnscaled(std::span<Element> a, const Domain& d, int threads) {
  ForwardCore(a, d, threads);
  const size_t n = a.size();
  // Reverse a[1 .. n-1]: swap a[i] with a[n - i] for 0 < i < n/2 (a[n/2] stays).
  const int nt = ResolveThreads(threads, n);
  ParallelFor(nt, n / 2, kElementGrain, [&](size_t i) {
    if (i > 0) std::swap(a[i], a[n - i]);
  });
}

}  // namespace

// HasAvx512Ifma() is false in a build without the lanes.
bool FftPathAvailable(FftPath path) { return path == FftPath::kPortable || ff::cpu::HasAvx512Ifma(); }

FftPath SetFftPath(FftPath path) {
  if (!FftPathAvailable(path)) throw std::invalid_argument("SetFftPath: the IFMA lanes are not available here");
  return PathSetting().exchange(path);
}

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
  // The same for h >= 8 in limb rows, group j of stage h at group h/8 - 1 + j.
#if G16_FF_HAVE_IFMA
  if (block >= 16) {
    laneTwiddles_.resize(5 * (block / 8 - 1));
    for (size_t h = 8; h < block; h *= 2) {
      for (size_t j = 0; j < h; ++j) {
        const std::array<uint64_t, 5> limbs = ff::ifma::Split52(blockTwiddles_[h + j].v);
        detail::LimbRow* group = laneTwiddles_.data() + 5 * (h / 8 - 1 + j / 8);
        for (int i = 0; i < 5; ++i) group[i].w[j % 8] = limbs[i];
      }
    }
  }
#endif
  // Then omega_4h^j (j < 2h) for every two-stage pass but the last, in pass order.
  for (size_t h = block; 4 * h < size_; h *= 4) {
    const size_t stride = size_ / (4 * h), base = passTwiddles_.size();
    passTwiddles_.resize(base + 2 * h);
    Element* out = passTwiddles_.data() + base;
    const int nt = ResolveThreads(threads, 2 * h);
    ParallelFor(nt, 2 * h, kElementGrain, [&](size_t j) { out[j] = twiddles_[j * stride]; });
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

namespace {

// Everything the two quotient steps check: equal sizes matching the domain, and
// a 2m-th root to shift by. Returns that root, omega_2m.
const Element& QuotientShift(size_t a, size_t b, size_t scratch, size_t out, const Domain& d,
                             const char* who) {
  if (a != d.Size() || b != d.Size() || scratch != d.Size() || out != d.Size()) {
    throw std::invalid_argument(std::string(who) + ": buffers of " + std::to_string(a) + ", " +
                                std::to_string(b) + ", " + std::to_string(scratch) + " and " +
                                std::to_string(out) + " entries for a domain of size " +
                                std::to_string(d.Size()));
  }
  if (d.Log2() + 1 > kMaxLog2) throw std::invalid_argument(std::string(who) + ": domain size above 2^27");
  return RootOfUnity(d.Log2() + 1);  // the odd powers of omega_2m form the coset
}

// v <- values on the coset shift * omega^i of the polynomial taking v on the
// roots, times c: the unscaled inverse, then c/m * shift^i on coefficient i (one
// pass for both), then the forward transform.
void ToCoset(std::span<Element> v, const Element& c, const Element& shift, const Domain& d,
             int threads) {
  InverseCoreUnscaled(v, d, threads);
  ForEachPower(v.size(), c * d.SizeInverse(), shift, threads,
               [&](size_t i, const Element& x) { v[i].Mul(v[i], x); });
  ForwardCore(v, d, threads);
}

void PointwiseProduct(std::span<Element> out, std::span<const Element> a, std::span<const Element> b,
                      int threads) {
  const int nt = ResolveThreads(threads, out.size());
  const size_t m = out.size();
#if G16_FF_HAVE_IFMA
  if (UseLanes(m) && m % 8 == 0) {
    lanes::Products(out.data(), a.data(), b.data(), m, nt);
    return;
  }
#endif
  ParallelFor(nt, m, kElementGrain, [&](size_t i) { out[i].Mul(a[i], b[i]); });
}

// dst[k] = (a[-k] b[-k] - c[-k]) * scale, indices mod m, without c or scale
// where they are null.
void NegatedProducts(ff::Limbs* dst, const Element* a, const Element* b, const Element* c, const Element* scale,
                     size_t m, int nt) {
  size_t end = m;
#if G16_FF_HAVE_IFMA
  if (UseLanes(m)) {
    lanes::NegatedProducts(dst, a, b, c, scale, m, nt);
    end = 8;
  }
#endif
  ParallelFor(nt, end, kElementGrain, [&](size_t k) {
    const size_t i = (m - k) & (m - 1);
    Element t = a[i] * b[i];
    if (c) t -= c[i];
    if (scale) t *= *scale;
    dst[k] = t.v;
  });
}

// P = A*B = L + x^m U (deg L, U < m). On the m-th roots x^m = 1, on the coset
// omega_2m * omega_m^k it is -1, so L + U is known on the roots and L - U on
// the coset, and U = ((L + U) - (L - U)) / 2 coefficient by coefficient.
template <class Emit>
void UpperHalfCore(std::span<Element> a, std::span<Element> b, std::span<Element> even,
                   const Element& scale, const Element& shift, const Domain& d, int threads,
                   Emit emit) {
  const size_t m = a.size();
  // even[i] = (A*B)(omega_m^i) = (L + U)(omega_m^i).
  PointwiseProduct(even, a, b, threads);
  // odd[i] = (A*B)(omega_2m * omega_m^i) = (L - U)(omega_2m * omega_m^i).
  ToCoset(a, Element::One(), shift, d, threads);
  ToCoset(b, Element::One(), shift, d, threads);
  std::span<Element> odd = a;
  PointwiseProduct(odd, a, b, threads);
  // With E = m * (l + u) and O[i] = m * (l - u)[i] * shift^i from the unscaled
  // inverses: u[i] = (E[i] - O[i] * shift^-i) / (2m).
  InverseCoreUnscaled(even, d, threads);
  InverseCoreUnscaled(odd, d, threads);
  Element c, shiftInv;
  c.Mul(d.SizeInverse(), Element().Inverse(Element::FromUint64(2)));
  c.Mul(c, scale);
  shiftInv.Inverse(shift);
  ForEachPower(m, c, shiftInv, threads, [&](size_t i, const Element& x) {
    Element t, e;
    t.Mul(odd[i], x);
    e.Mul(even[i], c);
    emit(i, e.Sub(e, t));
  });
}

}  // namespace

std::vector<Element> QuotientUpperHalf(std::span<const Element> a_evals,
                                       std::span<const Element> b_evals, const Domain& d,
                                       int threads) {
  const size_t m = a_evals.size();
  if (b_evals.size() != m) {
    throw std::invalid_argument("QuotientUpperHalf: " + std::to_string(m) + " A values but " +
                                std::to_string(b_evals.size()) + " B values");
  }
  CheckSize(a_evals, d, "QuotientUpperHalf");
  const Element& shift = QuotientShift(m, m, m, m, d, "QuotientUpperHalf");
  std::vector<Element> a(a_evals.begin(), a_evals.end());
  std::vector<Element> b(b_evals.begin(), b_evals.end());
  std::vector<Element> even(m);
  UpperHalfCore(a, b, even, Element::One(), shift, d, threads,
                [&](size_t i, const Element& x) { even[i] = x; });
  return even;
}

namespace {

// v <- the values at g * omega^-i, at position i, of the polynomial taking v on
// the roots, g = omega_2m: decimation in frequency leaves n c_(-rev(p)) at
// position p (c the coefficients), the factor g^(-rev(p)) / n turns it into
// d_rev(p) with d_k = c_(-k) g^(-k), and decimation in time from bit-reversed
// order gives sum_k d_k omega^(ik) = sum_j c_j g^j omega^(-ij). No permutation
// pass, and one visit per block for the in-block stages of both transforms and
// the factors between them.
void ToCosetReversed(std::span<Element> v, const QuotientPlan& plan, int threads) {
  const Domain& d = plan.GetDomain();
  const int nt = ResolveThreads(threads, v.size());
  const Element* f = plan.CosetFactors().data();
#if G16_FF_HAVE_IFMA
  if (UseLanes(v.size())) {
    lanes::Passes<false>(v.data(), d, nt);
    lanes::Blocks(v.data(), d, nt, lanes::BlockKind::kDifScaleDit, f);
    lanes::Passes<true>(v.data(), d, nt);
    return;
  }
#endif
  DifWide(v.data(), d, nt);
  const Element* small = d.BlockTwiddles().data();
  ForEachBlock(v.data(), d, nt, [&](Element* blk, size_t at, size_t size) {
    SmallStagesDif(blk, size, small);
    for (size_t i = 0; i < size; ++i) blk[i].Mul(blk[i], f[at + i]);
    SmallStages(blk, size, small);
  });
  DitWide(v.data(), d, nt);
}

}  // namespace

QuotientPlan::QuotientPlan(unsigned log2m, int threads) : domain_(log2m, threads) {
  if (log2m + 1 > kMaxLog2) throw std::invalid_argument("QuotientPlan: domain size above 2^27");
  const size_t n = domain_.Size();
  // factors_[p] = g^i / n for i = (n - rev(p)) mod n, written straight to
  // p = rev((n - i) mod n) as the powers come: no table of the powers in
  // order beside it (at 2^20, 32 MB off the quotient's peak).
  factors_.resize(n);
  ForEachPower(n, domain_.SizeInverse(), RootOfUnity(log2m + 1), threads, [&](size_t i, const Element& x) {
    factors_[ReverseBitsOrZero((n - i) & (n - 1), log2m)] = x;
  });
}

// The legacy quotient in the same orders: with a and b at g * omega^-i and the
// products on the roots taken at omega^-i too, decimation in frequency leaves
// m (L + U)_k and m g^k (L - U)_k both at position p, k = rev(p), so
// U_k = (E[p] - O[p] g^-k) / 2m, written to out[k] tile by tile. The factor
// table gives g^-k / m: it holds g^(m-k) / m = -g^-k / m for k > 0 (g^m = -1).
void QuotientUpperHalfInto(std::span<Element> a, std::span<Element> b, std::span<Element> scratch,
                           std::span<ff::Limbs> out, const Element& scale, const QuotientPlan& plan,
                           int threads) {
  const Domain& d = plan.GetDomain();
  QuotientShift(a.size(), b.size(), scratch.size(), out.size(), d, "QuotientUpperHalfInto");
  const size_t m = a.size();
  const int nt = ResolveThreads(threads, m);
  std::span<Element> even = scratch;
  NegatedProducts(&even[0].v, a.data(), b.data(), nullptr, nullptr, m, nt);
  ToCosetReversed(a, plan, threads);
  ToCosetReversed(b, plan, threads);
  std::span<Element> odd = a;
  PointwiseProduct(odd, a, b, threads);
  DifCore(even, d, threads);
  DifCore(odd, d, threads);
  const Element half = Element().Inverse(Element::FromUint64(2)) * scale;
  const Element evenScale = half * d.SizeInverse();
  const std::span<const Element> f = plan.CosetFactors();
#if G16_FF_HAVE_IFMA
  if (UseLanes(m)) {
    lanes::UpperHalfOut(out.data(), even.data(), odd.data(), f.data(), evenScale, half, d.Log2(), nt);
    return;
  }
#endif
  ForEachReversed(d.Log2(), nt, [&](size_t p, size_t k) {
    const Element gInv = p == 0 ? f[0] * half : -(f[p] * half);
    out[k] = (even[p] * evenScale - odd[p] * gInv).v;
  });
}

// h = A_odd * B_odd - C_odd, where C takes a[i] * b[i] on the roots: the
// product is formed on the roots and interpolated, not on the coset, so a
// witness that does not satisfy the constraints gives the same scalars as the
// ecosystem's provers (and an invalid proof) instead of a zero quotient. The
// values come at g * omega^-i, position i, and go to out[-i mod m].
void OddCosetTransforms(std::span<Element> a, std::span<Element> b, std::span<Element> scratch,
                        const QuotientPlan& plan, int threads) {
  QuotientShift(a.size(), b.size(), scratch.size(), a.size(), plan.GetDomain(), "OddCosetTransforms");
  std::span<Element> c = scratch;
  PointwiseProduct(c, a, b, threads);
  ToCosetReversed(a, plan, threads);
  ToCosetReversed(b, plan, threads);
  ToCosetReversed(c, plan, threads);
}

void OddCosetOut(std::span<const Element> a, std::span<const Element> b, std::span<const Element> c,
                 std::span<ff::Limbs> out, const Element& scale, int threads) {
  const size_t m = a.size();
  if (b.size() != m || c.size() != m || out.size() != m || m == 0 || (m & (m - 1)) != 0) {
    throw std::invalid_argument("OddCosetOut: buffers of " + std::to_string(m) + ", " + std::to_string(b.size()) +
                                ", " + std::to_string(c.size()) + " and " + std::to_string(out.size()) +
                                " entries, not one power of two");
  }
  NegatedProducts(out.data(), a.data(), b.data(), c.data(), &scale, m, ResolveThreads(threads, m));
}

void OddCosetQuotientInto(std::span<Element> a, std::span<Element> b, std::span<Element> scratch,
                          std::span<ff::Limbs> out, const Element& scale, const QuotientPlan& plan,
                          int threads) {
  QuotientShift(a.size(), b.size(), scratch.size(), out.size(), plan.GetDomain(), "OddCosetQuotientInto");
  OddCosetTransforms(a, b, scratch, plan, threads);
  OddCosetOut(a, b, scratch, out, scale, threads);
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
