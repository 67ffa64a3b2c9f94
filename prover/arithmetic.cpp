#include "prover/arithmetic.hpp"

#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "types/types.hpp"

namespace g16::prover {
namespace {

using types::R;

// Euclidean residue in [0, R), also for negative values.
mpz_class Mod(const mpz_class& v) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), R.get_mpz_t());
  return r;
}

size_t Count(int64_t n, const char* who) {
  if (n < 0) throw std::invalid_argument(std::string(who) + ": negative length " + std::to_string(n));
  return static_cast<size_t>(n);
}

}  // namespace

mpz_class fAdd(const mpz_class& a, const mpz_class& b) { return Mod(a + b); }
mpz_class fSub(const mpz_class& a, const mpz_class& b) { return Mod(a - b); }
mpz_class fMul(const mpz_class& a, const mpz_class& b) { return Mod(a * b); }

mpz_class fInv(const mpz_class& a) {
  mpz_class r;
  if (mpz_invert(r.get_mpz_t(), a.get_mpz_t(), R.get_mpz_t()) == 0) {
    throw std::invalid_argument("fInv: the value is 0 modulo R and has no inverse");
  }
  return Mod(r);
}

mpz_class fDiv(const mpz_class& a, const mpz_class& b) { return fMul(a, fInv(b)); }

mpz_class fExp(const mpz_class& base, const mpz_class& e) {
  if (e < 0) throw std::invalid_argument("fExp: negative exponent " + e.get_str());
  mpz_class r;
  mpz_powm(r.get_mpz_t(), base.get_mpz_t(), e.get_mpz_t(), R.get_mpz_t());
  return r;
}

std::vector<mpz_class> arrayOfZeroes(int64_t n) {
  return std::vector<mpz_class>(Count(n, "arrayOfZeroes"));
}
std::vector<Element> arrayOfZeroesE(int64_t n) {
  return std::vector<Element>(Count(n, "arrayOfZeroesE"));
}
std::vector<curve::G1Jacobian> arrayOfZeroesG1(int64_t n) {
  return std::vector<curve::G1Jacobian>(Count(n, "arrayOfZeroesG1"), curve::G1Jacobian::Identity());
}
std::vector<curve::G2Jacobian> arrayOfZeroesG2(int64_t n) {
  return std::vector<curve::G2Jacobian>(Count(n, "arrayOfZeroesG2"), curve::G2Jacobian::Identity());
}

std::vector<mpz_class> polynomialSub(const std::vector<mpz_class>& a,
                                     const std::vector<mpz_class>& b) {
  std::vector<mpz_class> r(max(a.size(), b.size()));
  for (size_t i = 0; i < r.size(); ++i) {
    if (i < a.size()) r[i] = a[i];
    if (i < b.size()) r[i] -= b[i];
    r[i] = Mod(r[i]);
  }
  return r;
}

std::vector<Element> polynomialSubE(const std::vector<Element>& a, const std::vector<Element>& b) {
  std::vector<Element> r = arrayOfZeroesE(static_cast<int64_t>(max(a.size(), b.size())));
  for (size_t i = 0; i < a.size(); ++i) r[i].Add(r[i], a[i]);
  for (size_t i = 0; i < b.size(); ++i) r[i].Sub(r[i], b[i]);
  return r;
}

namespace {

// Below this many coefficient products a product runs on the calling thread.
constexpr size_t kParallelProducts = size_t{1} << 14;

// The i with 0 <= i < la and 0 <= k - i < lb (both sizes non-zero, k < la + lb - 1).
std::pair<size_t, size_t> TermRange(size_t k, size_t la, size_t lb) {
  return {k >= lb ? k - lb + 1 : 0, k < la ? k : la - 1};
}

size_t ProductLength(size_t la, size_t lb, const char* who) {
  if (la == 0 && lb == 0) {
    throw std::invalid_argument(std::string(who) + ": two empty factors have no product length");
  }
  return la + lb - 1;
}

}  // namespace

// Schoolbook product, one output coefficient at a time so the outputs can be split
// across cores: r[k] = sum over i + j = k of a[i] * b[j]. Big-integer sums are reduced
// once at the end and field sums are exact, so the order of the terms changes nothing.
std::vector<mpz_class> polynomialMul(const std::vector<mpz_class>& a,
                                     const std::vector<mpz_class>& b) {
  std::vector<mpz_class> r(ProductLength(a.size(), b.size(), "polynomialMul"));
  if (a.empty() || b.empty()) return r;
  std::vector<mpz_class> am(a.size()), bm(b.size());
  for (size_t i = 0; i < a.size(); ++i) am[i] = Mod(a[i]);
  for (size_t j = 0; j < b.size(); ++j) bm[j] = Mod(b[j]);
  const size_t len = r.size();
  RegionErrors errors;  // the big-integer sums allocate
#pragma omp parallel for schedule(dynamic, 8) if (a.size() * b.size() >= kParallelProducts)
  for (size_t k = 0; k < len; ++k) {
    errors.Guard([&] {
      const auto [lo, hi] = TermRange(k, a.size(), b.size());
      mpz_class acc;
      for (size_t i = lo; i <= hi; ++i) mpz_addmul(acc.get_mpz_t(), am[i].get_mpz_t(), bm[k - i].get_mpz_t());
      r[k] = Mod(acc);
    });
  }
  errors.Rethrow();
  return r;
}

std::vector<Element> polynomialMulE(const std::vector<Element>& a, const std::vector<Element>& b) {
  std::vector<Element> r(ProductLength(a.size(), b.size(), "polynomialMulE"));
  if (a.empty() || b.empty()) return r;
  const size_t len = r.size();
#pragma omp parallel for schedule(dynamic, 8) if (a.size() * b.size() >= kParallelProducts)
  for (size_t k = 0; k < len; ++k) {
    const auto [lo, hi] = TermRange(k, a.size(), b.size());
    Element acc, t;
    for (size_t i = lo; i <= hi; ++i) acc.Add(acc, t.Mul(a[i], b[k - i]));
    r[k] = acc;
  }
  return r;
}

namespace {

// Whether the long division loop runs at all; checks the contract it needs.
bool CheckDivision(size_t la, size_t lb, bool topIsZero, const char* who) {
  if (lb == 0) throw std::invalid_argument(std::string(who) + ": empty divisor");
  if (la + 1 < lb) {
    throw std::invalid_argument(std::string(who) + ": dividend of " + std::to_string(la) +
                                " coefficients is too short for a divisor of " +
                                std::to_string(lb));
  }
  if (la + 1 == lb) return false;
  if (topIsZero) {
    throw std::invalid_argument(std::string(who) + ": top coefficient of the divisor is 0 mod R");
  }
  return true;
}

}  // namespace

// Each step subtracts l * x^pos * b from the remainder and drops its (now zero) top
// entry; only the len b - 1 entries below the top change, and after the first step
// every entry is reduced, as when the whole remainder is rebuilt by subtraction.
std::pair<std::vector<mpz_class>, std::vector<mpz_class>> polynomialDiv(
    const std::vector<mpz_class>& a, const std::vector<mpz_class>& b) {
  const size_t la = a.size(), lb = b.size();
  if (!CheckDivision(la, lb, lb > 0 && Mod(b.back()) == 0, "polynomialDiv")) return {{}, a};
  const mpz_class inv = fInv(b.back());
  std::vector<mpz_class> q(la - lb + 1), rem(la);
  for (size_t i = 0; i < la; ++i) rem[i] = Mod(a[i]);
  mpz_class t;
  for (size_t pos = la - lb + 1; pos-- > 0;) {
    const mpz_class l = fMul(rem[pos + lb - 1], inv);
    for (size_t j = 0; j + 1 < lb; ++j) {
      t = l * b[j];
      rem[pos + j] = fSub(rem[pos + j], t);
    }
    q[pos] = l;
  }
  rem.resize(lb - 1);
  return {std::move(q), std::move(rem)};
}

std::pair<std::vector<Element>, std::vector<Element>> polynomialDivE(const std::vector<Element>& a,
                                                                     const std::vector<Element>& b) {
  const size_t la = a.size(), lb = b.size();
  if (!CheckDivision(la, lb, lb > 0 && b.back().IsZero(), "polynomialDivE")) return {{}, a};
  Element inv;
  inv.Inverse(b.back());
  std::vector<Element> q = arrayOfZeroesE(static_cast<int64_t>(la - lb + 1)), rem = a;
  Element t;
  for (size_t pos = la - lb + 1; pos-- > 0;) {
    Element l;
    l.Mul(rem[pos + lb - 1], inv);
    for (size_t j = 0; j + 1 < lb; ++j) rem[pos + j].Sub(rem[pos + j], t.Mul(l, b[j]));
    q[pos] = l;
  }
  rem.resize(lb - 1);
  return {std::move(q), std::move(rem)};
}

}  // namespace g16::prover
