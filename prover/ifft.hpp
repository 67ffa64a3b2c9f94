#pragma once
// The table of roots of unity and the named transforms fft / ifft / fftroots.
//
// fft and ifft give the results of the plain recursive transform (fftroots, kept
// here as the reference) but run on the fast in-place transform of prover/fft.hpp;
// each call still builds its own tables and shares nothing with other calls.
// Out-of-range requests throw std::invalid_argument instead of reading outside a
// table: more than 2^28 entries, ifft of fewer than 2, setRoots outside [0, 28],
// fftroots on unfilled levels or past the end of its input, extend to a shorter length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ff/element.hpp"

namespace g16::prover {

using ff::Element;

struct rootsT {
  static constexpr size_t kLevels = 50;
  // Level i, once filled, holds w[i]^0 .. w[i]^(2^i - 1); unfilled levels are empty.
  // Only levels 0 .. 28 can be filled (level i needs w[i]).
  std::vector<std::vector<Element>> roots = std::vector<std::vector<Element>>(kLevels);
  // w[i] is a primitive 2^i-th root of unity: w[28] = 5^((R-1)/2^28), w[i] = w[i+1]^2.
  std::vector<Element> w;

  // Fills levels n, n-1, ... down to the first level that is already filled.
  // Throws std::invalid_argument unless 0 <= n <= 28 (and w holds w[n]).
  void setRoots(int n);
};

// A new table with w complete and levels 0 .. 15 filled.
rootsT newRootsT();

// The transform of the 2^bits values pall[offset], pall[offset + step], ...:
// entry k = sum_j pall[offset + j*step] * w[bits]^(j*k), by the recursive radix-2
// split. Levels 2 .. bits of `roots` must be filled.
std::vector<Element> fftroots(const rootsT& roots, const std::vector<Element>& pall, int bits,
                              size_t offset, size_t step);

// Values at the powers of w[log2 m] of the polynomial with coefficients p, m the
// smallest power of two >= len p (p extended with zeros); p itself when len p < 2.
std::vector<Element> fft(const std::vector<Element>& p, int threads = 0);

// Inverse of fft: coefficients of the polynomial of degree below m taking the values
// p (extended with zeros) at the powers of w[log2 m]. Needs len p >= 2.
std::vector<Element> ifft(const std::vector<Element>& p, int threads = 0);

// p followed by e - len p zeros (p itself when e = len p); needs e >= len p.
std::vector<Element> extend(const std::vector<Element>& p, int64_t e);

}  // namespace g16::prover
