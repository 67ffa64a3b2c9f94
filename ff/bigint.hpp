#pragma once
// Conversions between GMP integers and fixed 256-bit words.
#include <gmpxx.h>

#include <optional>

#include "ff/limbs.hpp"

namespace g16::ff {

// The words of v, when 0 <= v < 2^256.
inline std::optional<Limbs> ToLimbs(const mpz_class& v) {
  if (mpz_sgn(v.get_mpz_t()) < 0 || mpz_sizeinbase(v.get_mpz_t(), 2) > 256) return std::nullopt;
  Limbs w{0, 0, 0, 0};
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  return w;
}

inline mpz_class FromLimbs(const Limbs& w) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w.data());
  return r;
}

}  // namespace g16::ff
