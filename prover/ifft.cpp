/*
 * Transforms coefficient vectors to values at roots of unity and back, by two routes. fft and ifft
 * pad their input to a power of two, build a Domain for that size and hand the work to the
 * in-place transforms. fftroots instead runs a plain recursion over a rootsT table and reads its
 * input through an offset and a step. That table comes from newRootsT, and setRoots must have
 * filled it up to the requested size first, because fftroots only checks the levels and never adds
 * them.
 */
#include "prover/ifft.hpp"

#include <stdexcept>
#include <string>

#include "prover/arithmetic.hpp"
#include "prover/fft.hpp"
#include "types/types.hpp"

namespace g16::prover {
namespace {

// Levels every new table starts with.
constexpr int kInitialLevel = 15;

[[noreturn]] void Fail(const std::string& what) { throw std::invalid_argument(what); }

// The size exponent of a transform of len values: bit length of len - 1, which is
// what truncating log2(len - 1) + 1 gives for every len up to 2^28.
unsigned TransformBits(size_t len, const char* who) {
  if (len > (size_t{1} << kMaxLog2)) {
    Fail(std::string(who) + ": " + std::to_string(len) + " entries, more than 2^28");
  }
  return CeilLog2(len);
}

// Splits by stride instead of copying: with bits = 3, offset 0 and step 1, p1 transforms entries
// 0, 2, 4, 6 and p2 entries 1, 3, 5, 7. Bounds and table levels are not checked here; fftroots
// does that once before the first call.
std::vector<Element> FftRecursive(const rootsT& roots, const std::vector<Element>& pall,
                                  unsigned bits, size_t offset, size_t step) {
  const size_t n = size_t{1} << bits;
  if (n == 1) return {pall[offset]};
  if (n == 2) {
    return {Element().Add(pall[offset], pall[offset + step]),
            Element().Sub(pall[offset], pall[offset + step])};
  }
  const size_t half = n / 2;
  const std::vector<Element> p1 = FftRecursive(roots, pall, bits - 1, offset, 2 * step);
  const std::vector<Element> p2 = FftRecursive(roots, pall, bits - 1, offset + step, 2 * step);
  const std::vector<Element>& level = roots.roots[bits];
  std::vector<Element> out(n);
  Element t;
  for (size_t i = 0; i < half; ++i) {
    // Root i + half is the negative of root i, so one product serves both outputs.
    t.Mul(level[i], p2[i]);
    out[i].Add(p1[i], t);
    out[i + half].Sub(p1[i], t);
  }
  return out;
}

}  // namespace

void rootsT::setRoots(int n) {
  if (n < 0 || n > static_cast<int>(kMaxLog2)) {
    Fail("setRoots: level " + std::to_string(n) + " outside [0, 28]");
  }
  if (w.size() <= static_cast<size_t>(n)) {
    Fail("setRoots: no root of unity for level " + std::to_string(n));
  }
  if (roots.size() < kLevels) roots.resize(kLevels);
  // Filled levels stay contiguous from 0, so the first non-empty one ends the work: with 0 to 15
  // present, setRoots(17) fills 17 and 16 only.
  for (int i = n; i >= 0 && roots[static_cast<size_t>(i)].empty(); --i) {
    const size_t count = size_t{1} << i;
    std::vector<Element>& level = roots[static_cast<size_t>(i)];
    level.reserve(count);
    Element r = Element::One();
    for (size_t k = 0; k < count; ++k) {
      level.push_back(r);
      r.Mul(r, w[static_cast<size_t>(i)]);
    }
  }
}

rootsT newRootsT() {
  mpz_class rem = types::R - 1;
  unsigned s = 0;
  while (mpz_tstbit(rem.get_mpz_t(), 0) == 0) {
    rem >>= 1;
    ++s;
  }
  rootsT t;
  t.w.resize(s + 1);
  t.w[s].SetBigInt(fExp(5, rem));
  // Squaring halves the order, so w[n] has order 2^n and w[0] ends as 1.
  for (unsigned n = s; n-- > 0;) t.w[n].Mul(t.w[n + 1], t.w[n + 1]);
  t.setRoots(kInitialLevel);
  return t;
}

std::vector<Element> fftroots(const rootsT& roots, const std::vector<Element>& pall, int bits,
                              size_t offset, size_t step) {
  if (bits < 0 || bits > static_cast<int>(kMaxLog2)) {
    Fail("fftroots: size exponent " + std::to_string(bits) + " outside [0, 28]");
  }
  // With 8 entries, offset 1 and n = 4, the largest step allowed below is 6 / 3 = 2, which reads
  // index 7 last.
  const size_t n = size_t{1} << bits;
  // Last index read: offset + (n - 1) * step, without overflowing.
  if (offset >= pall.size() || (n > 1 && step > (pall.size() - 1 - offset) / (n - 1))) {
    Fail("fftroots: " + std::to_string(n) + " values from index " + std::to_string(offset) +
         " in steps of " + std::to_string(step) + " run past " + std::to_string(pall.size()) +
         " entries");
  }
  // Sizes 1 and 2 use no table, and a larger level needs just its first half.
  for (int level = 2; level <= bits; ++level) {
    const size_t l = static_cast<size_t>(level);
    if (roots.roots.size() <= l || roots.roots[l].size() < (size_t{1} << (l - 1))) {
      Fail("fftroots: level " + std::to_string(level) + " of the table is not filled");
    }
  }
  return FftRecursive(roots, pall, static_cast<unsigned>(bits), offset, step);
}

std::vector<Element> extend(const std::vector<Element>& p, int64_t e) {
  // The sign is tested first, since a negative e would become a huge size_t in the cast.
  if (e < 0 || static_cast<size_t>(e) < p.size()) {
    Fail("extend: target length " + std::to_string(e) + " below the current " +
         std::to_string(p.size()));
  }
  std::vector<Element> out = p;
  out.resize(static_cast<size_t>(e));
  return out;
}

std::vector<Element> fft(const std::vector<Element>& p, int threads) {
  // A transform of size 1 is the identity, so short input comes back unchanged, whereas ifft
  // rejects it.
  if (p.size() < 2) return p;
  const unsigned bits = TransformBits(p.size(), "fft");
  const Domain d(bits, threads);
  std::vector<Element> ep = extend(p, int64_t{1} << bits);
  FftInPlace(ep, d, threads);
  return ep;
}

std::vector<Element> ifft(const std::vector<Element>& p, int threads) {
  if (p.size() < 2) Fail("ifft: needs at least 2 entries, got " + std::to_string(p.size()));
  const unsigned bits = TransformBits(p.size(), "ifft");
  const Domain d(bits, threads);
  // Three values become four here, so the result can be longer than the input.
  std::vector<Element> ep = extend(p, int64_t{1} << bits);
  InverseFftInPlace(ep, d, threads);
  return ep;
}

}  // namespace g16::prover
