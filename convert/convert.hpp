#pragma once
// Legacy JSON keys to the circuit tools' .zkey form.
//
// Everything but the H points carries over: A, B1, B2 per wire, C for the
// private wires, the rows of the A and B tables (which already include the
// rows binding the public inputs), IC and gamma from the verification key.
// The H points change basis. A legacy key holds
//   hExps[k] = [tau^k t(tau) / delta]_1,  k < m,  t = x^m - 1,
// a zkey
//   H[i] = [L_{2i+1}(tau) / delta]_1,  L_j the Lagrange basis of the 2m-th roots.
// For odd j, w_j = omega_2m^j = g omega^i (g = omega_2m, omega = omega_m) and
// w_j^m = -1, so
//   L_j(x) = w_j (x^2m - 1) / (2m (x - w_j)) = -(1 / 2m) t(x) sum_{k<m} x^k w_j^-k,
// that is
//   H[i] = -(1 / 2m) sum_{k<m} (g^-k hExps[k]) omega^-ik:
// each point scaled by g^-k, then an inverse transform over the points
// (convert/group_fft.hpp). Both formats take omega and g from the same table
// (prover::RootOfUnity: w[28] = 5^((r-1)/2^28) squared down), as the JS tool does.
#include <span>
#include <vector>

#include "core/result.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::convert {

// The zkey's H points from the first m legacy ones (m a power of two, 2 <= m
// <= 2^27, hExps.size() >= m). threads 0 = all cores.
std::vector<types::G1> ZkeyHFromLegacy(std::span<const types::G1> hExps, size_t m, int threads = 0);

// A legacy key with its verification key as a zkey-format key, ready for
// binfmt::WriteZkey or a proof. Refuses what a proof from the legacy key would
// refuse (prover::ViewKey's checks) and a verification key that does not
// belong to it: alpha, beta or delta differ, or IC is not nPublic + 1 points.
// The result's A, B1, B2 and C point into pk, which must outlive it unchanged.
Result<types::ProvingKey> LegacyToZkey(const types::Pk& pk, const types::Vk& vk, int threads = 0);

}  // namespace g16::convert
