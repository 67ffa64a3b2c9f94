#pragma once
// Groth16 proving keys in the circuit ecosystem's .zkey container (version 1):
//
//   1 header          u32 protocol (1 = Groth16)
//   2 Groth16 header  n8q, q, n8r, r, nVars, nPublic, domainSize,
//                     alpha1, beta1, beta2, gamma2, delta1, delta2
//   3 IC              (nPublic + 1) G1
//   4 coefficients    u32 n, then n x (u32 matrix, u32 row, u32 wire, 32-byte value)
//   5 A, 6 B1         nVars G1 each
//   7 B2              nVars G2
//   8 C               nVars - nPublic - 1 G1 (wires nPublic + 1 ..)
//   9 H               domainSize G1 (Lagrange points of the odd 2n-th roots, over delta)
//  10 contributions   not needed to prove (optional, not read)
//
// Coordinates are 32 bytes little-endian in Montgomery form, G2 real part
// first, the identity all zero bytes: exactly the in-memory curve::Affine, so
// point sections are used in place where their offset is 8-byte aligned and
// copied (in parallel) where not. A coefficient v is stored as v * 2^512 mod r.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "types/proving_key.hpp"

namespace g16::binfmt {

// ---- Reading -----------------------------------------------------------------
// What every load checks (one error, naming the problem; the caller adds the
// file name): the container (magic, version, sections in the file, each
// required section exactly once, every size equal to its formula); protocol
// Groth16; q and r of BN254 (n8q = n8r = 32); nVars >= nPublic + 1;
// domainSize a power of two in [2, 2^28] and >= nPublic + 1; every coefficient
// entry (matrix A or B, row < domainSize, wire < nVars, value < r); every
// point's stored coordinates below q and the point on its curve; beta2,
// gamma2 and delta2 in the order-r subgroup. B2 entries are not tested for
// the subgroup here (about 70 core-seconds per million points): the prover
// tests the proof's B once, and CheckZkeyFull tests them all.
//
// The result has format kZkey; its spans point into the bytes (kept alive by
// pk.storage, which holds `owner`) or into copies; packedA/packedB are the
// rows in place, over the coefficient entries of the bytes (rowsA/rowsB stay
// empty; types::WithRows gives them as SparseRows, each row sorted by wire).
Result<types::ProvingKey> ReadZkey(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner,
                                   int threads = 0);

// Maps the file read-only and reads it as ReadZkey does; pages of sections
// already converted are handed back to the kernel as the load goes, so the
// resident memory stays near the size of the point sections and the rows.
Result<types::ProvingKey> LoadZkey(const std::filesystem::path& path, int threads = 0);

// ---- The full check (g16 check, g16 serve) -----------------------------------
// Everything a load checks on the values in pk (sizes, counts, coordinates,
// curves, header subgroups, rows), no header point at infinity
// (types::CheckPkPoints; a load leaves that to the caller, as for legacy
// keys), and every B2 point in the order-r subgroup.
// The B2 test is batched: S = sum k_i B2[i] with short random k_i lies in
// the subgroup whatever the k_i when every B2[i] does; a point with a
// component of order l outside it escapes one combination with probability
// about 1/l, and the twist's cofactor 2p - r has the small factor 10069, so
// five independent combinations (one of 64-bit and four of 32-bit scalars)
// leave below 10069^-5 < 2^-66. Only a failing combination pays for
// per-point tests, to name the first bad entry.
Status CheckZkeyFull(const types::ProvingKey& pk, int threads = 0);

// The same with one subgroup test per B2 point: the oracle of the batch.
Status CheckZkeyFullPerPoint(const types::ProvingKey& pk, int threads = 0);

// ---- Writing -----------------------------------------------------------------
// Sections 1 to 10 in order (10 with a zero circuit hash and no
// contributions), each coefficient row's A terms then its B terms. Before a
// point section that would start at an offset not divisible by 8, an empty
// section with an id no format uses (kAlignSection) is put in, so that every
// point section of a written file can be read in place; readers find
// sections by id and skip unknown ones. Through a temporary file and a
// rename: the target never holds half a key. pk.format must be kZkey (the H
// points of a legacy key are in another basis).
inline constexpr uint32_t kAlignSection = 0x10000;
Status WriteZkey(const types::ProvingKey& pk, const std::filesystem::path& path);
Result<std::vector<uint8_t>> EncodeZkey(const types::ProvingKey& pk);

// A key written as it is made, for keys larger than memory: the same file as
// WriteZkey, but the point sections come from fill(id, first, out), asked
// for in order, a bounded run of points at a time (out.size() at most
// kStreamChunk), and the coefficient records from coefs(emit), which calls
// emit(matrix, row, wire, value) for exactly nCoefs records in file order.
// The header fields (counts, the six single points, IC) are taken from
// `header`; its A, B1, B2, C, H and rows are not read.
inline constexpr size_t kStreamChunk = size_t{1} << 16;
struct ZkeyStream {
  using Emit = std::function<void(uint32_t matrix, uint32_t row, uint32_t wire, const ff::Element& value)>;
  uint64_t nCoefs = 0;
  std::function<void(const Emit&)> coefs;
  std::function<void(uint32_t id, uint64_t first, std::span<curve::G1Affine> out)> g1;
  std::function<void(uint64_t first, std::span<curve::G2Affine> out)> g2;
  // Told each section's id once it is written, when set: a source lets go of
  // what made it.
  std::function<void(uint32_t id)> done;
};
Status WriteZkeyStreamed(const types::ProvingKey& header, const ZkeyStream& stream,
                         const std::filesystem::path& path);

}  // namespace g16::binfmt
