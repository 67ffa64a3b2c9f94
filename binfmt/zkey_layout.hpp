#pragma once
// Section ids, sizes and count rules of the Groth16 .zkey, shared by its
// reader, its writer and the full check.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "ff/element.hpp"

namespace g16::binfmt {

inline constexpr uint32_t kZkeyVersion = 1;
inline constexpr uint32_t kProtocolGroth16 = 1;
inline constexpr uint32_t kSecHeader = 1, kSecGroth16 = 2, kSecIC = 3, kSecCoefs = 4, kSecA = 5, kSecB1 = 6,
                          kSecB2 = 7, kSecC = 8, kSecH = 9, kSecContributions = 10;
// n8q, q, n8r, r, nVars, nPublic, domainSize, then three G1 and three G2 points.
inline constexpr uint64_t kGroth16HeaderSize = 4 + 32 + 4 + 32 + 3 * 4 + 3 * 64 + 3 * 128;
static_assert(kGroth16HeaderSize == 660);

// "A points", "B2 points", ...
std::string SectionName(uint32_t id);

// nVars >= nPublic + 1; domainSize a power of two in [2, 2^28], >= nPublic + 1.
Status CheckCounts(int64_t nVars, int64_t nPublic, int64_t domainSize);

// Body sizes of every section but 4 (coefficients) and 10, indexed by id.
struct SectionSizes {
  uint64_t bytes[kSecH + 1];
};
SectionSizes ExpectedSizes(int64_t nVars, int64_t nPublic, int64_t domainSize);

// A coefficient as section 4 stores it: v R^2 mod r for the value v.
ff::Limbs StoredCoefficient(const ff::Element& coef);

}  // namespace g16::binfmt
