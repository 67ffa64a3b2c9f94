#include "constants/constants.hpp"

#include <cstdio>
#include <cstdlib>

namespace g16::constants {

mpz_class ParseDecimalOrDie(const char* text) {
  mpz_class v;
  if (v.set_str(text, 10) != 0) {
    std::fprintf(stderr, "Bad base 10 string %s\n", text);
    std::exit(EXIT_FAILURE);
  }
  return v;
}

// One translation unit defines all four, so they are initialised in this order.
const mpz_class Zero{0};
const mpz_class One{1};
const mpz_class MinusOne{-1};
const mpz_class Q = ParseDecimalOrDie(kQDecimal);

}  // namespace g16::constants
