#pragma once
// Arithmetic modulo R on big integers, lists of zeros, and dense polynomials with
// big-integer or field-element coefficients (ascending powers, lengths never trimmed).
// A routine ending in E is the field-element twin of the one without it: same
// result lengths, and the same coefficients after converting representations.
//
// Every big-integer result is a new value reduced to [0, R) (Euclidean residue, also
// for negative inputs); arguments are never changed.
//
// Calls outside a routine's contract throw std::invalid_argument rather than
// crashing or reading out of bounds: inverting a value = 0 mod R, a negative
// exponent, a negative count, two empty factors, an empty divisor or one whose top
// coefficient is 0 mod R, and a dividend shorter than the divisor by two or more.
#include <gmpxx.h>

#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"

namespace g16::prover {

using ff::Element;

mpz_class fAdd(const mpz_class& a, const mpz_class& b);
mpz_class fSub(const mpz_class& a, const mpz_class& b);
mpz_class fMul(const mpz_class& a, const mpz_class& b);
// a * b^(-1) mod R; throws when b = 0 mod R.
mpz_class fDiv(const mpz_class& a, const mpz_class& b);
// a^(-1) mod R; throws when a = 0 mod R.
mpz_class fInv(const mpz_class& a);
// base^e mod R, 1 when e = 0 (also for base 0); throws when e < 0.
mpz_class fExp(const mpz_class& base, const mpz_class& e);

template <std::integral T>
constexpr T max(T a, T b) {
  return a > b ? a : b;
}

// n separate zeros of each kind; the point lists hold the identity (Jacobian Z = 0).
std::vector<mpz_class> arrayOfZeroes(int64_t n);
std::vector<Element> arrayOfZeroesE(int64_t n);
std::vector<curve::G1Jacobian> arrayOfZeroesG1(int64_t n);
std::vector<curve::G2Jacobian> arrayOfZeroesG2(int64_t n);

// a - b, length max(len a, len b).
std::vector<mpz_class> polynomialSub(const std::vector<mpz_class>& a,
                                     const std::vector<mpz_class>& b);
std::vector<Element> polynomialSubE(const std::vector<Element>& a, const std::vector<Element>& b);

// a * b, length len a + len b - 1 (not both empty). Long products use all cores.
std::vector<mpz_class> polynomialMul(const std::vector<mpz_class>& a,
                                     const std::vector<mpz_class>& b);
std::vector<Element> polynomialMulE(const std::vector<Element>& a, const std::vector<Element>& b);

// Long division from the top coefficient: (quotient of length len a - len b + 1,
// remainder of length len b - 1). When len a = len b - 1 the quotient is empty and
// the remainder is a as given.
std::pair<std::vector<mpz_class>, std::vector<mpz_class>> polynomialDiv(
    const std::vector<mpz_class>& a, const std::vector<mpz_class>& b);
std::pair<std::vector<Element>, std::vector<Element>> polynomialDivE(const std::vector<Element>& a,
                                                                     const std::vector<Element>& b);

}  // namespace g16::prover
