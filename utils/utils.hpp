#pragma once
// Whole-list conversions between big integers and scalar-field elements.
#include <gmpxx.h>

#include <span>
#include <vector>

#include "ff/element.hpp"

namespace g16::utils {

// Entry i: the element for bi[i] mod q (any integer, negative ones included).
// threads: 0 = all cores; long lists are split across them, with the same result.
std::vector<ff::Element> BigIntArrayToElementArray(std::span<const mpz_class> bi, int threads = 0);
// Entry i: the regular value of e[i], in [0, q).
std::vector<mpz_class> ElementArrayToBigIntArray(std::span<const ff::Element> e, int threads = 0);

}  // namespace g16::utils
