#pragma once
// Subgroup membership of many G2 points at once, for the key readers.
//
// One test per point (an endomorphism check, about 68 us) makes a 2^20 key's
// B2 list cost 70 core-seconds. A random linear combination S = sum c_i P_i of
// points on the twist lies in the order-r subgroup when every P_i does; when
// some P_j has a component of prime order q in the cofactor part, S misses it
// only if c_j falls in one residue class mod q. The twist's cofactor
// 2p - r = 10069 * 5864401 * 1875725156269 * 197620364512881247228717050342013327560683201906968909
// is square-free with smallest prime 10069, and c_j is uniform in [0, 2^16),
// so one combination misses with probability at most ceil(2^16 / 10069) / 2^16
// = 7 / 65536, and five independent ones with at most 2^-65.9. The scalars
// come from the operating system for every call: a fixed seed would let a
// crafted key cancel its bad components.
//
// Cost per point: ten mixed additions (two 8-bit digits per combination into
// 256 buckets each), so about a tenth of the per-point test.
#include <array>
#include <span>

#include "core/result.hpp"
#include "curve/g2.hpp"
#include "types/types.hpp"

namespace g16::parsers::detail {

inline constexpr size_t kCombinations = 5;
using CombinationSums = std::array<curve::G2Jacobian, kCombinations>;

// Adds this call's share sum_i c_ij P_i to sums[j], each c_ij a fresh 16-bit
// draw. Every point must be on the twist (the identity is skipped). Fails
// only when the operating system gives no random bytes.
Status AddCombinations(std::span<const types::G2> points, CombinationSums& sums);

// True when every sum is in the order-r subgroup.
bool AllInSubgroup(const CombinationSums& sums);

}  // namespace g16::parsers::detail
