#pragma once
// Groth16 proof generation over BN254: the quotient polynomial H and the proof
// points A, B, C from a proving key and a witness.
#include <gmpxx.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "ff/element.hpp"
#include "ff/limbs.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::prover {

// Fills the whole buffer with random bytes or reports why it could not.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// The operating system's cryptographic random source (getrandom(2)).
Status OsRandom(std::span<uint8_t> out);

// A half-open index range [first, second).
using IndexRange = std::pair<int64_t, int64_t>;

// Splits [0, n) into `parts` consecutive ranges with bounds trunc(i * n / parts)
// computed in double precision; the last range always ends at n, so the parts
// cover [0, n) even where the floating-point bound falls short. No parts for
// parts < 1.
std::vector<IndexRange> ranges(int64_t n, int64_t parts);

// A blinding scalar: 30 random bytes read big-endian, so a value in [0, 2^240).
// Asks the source for exactly 30 bytes; its error is passed up unchanged.
Result<mpz_class> randBigInt(const RandomSource& random);
Result<mpz_class> randBigInt();

// A blinding scalar uniform below r: 64 random bytes read big-endian, reduced
// modulo r (the bias is below 2^-250). Asks the source for exactly 64 bytes.
Result<ff::Limbs> RandomScalar(const RandomSource& random);

// Tests everything GenerateProof and calculateH rely on: DomainSize a power of
// two in [2, 2^27], 0 <= NPublic, NPublic + 1 <= NVars, at least NVars points in
// A, B1, B2 and C and tables in PolsA and PolsB, every constraint index of the
// first NVars tables in [0, DomainSize), at least DomainSize points in HExps,
// and at least NVars witness entries. The error says what does not fit.
Status CheckProvingInput(const types::Pk& pk, const types::Witness& w);

// Coefficients x^m .. x^(2m-1) of A * B (that is H), m = DomainSize, where A and
// B take the witness-weighted sums of PolsA and PolsB at the domain points.
// Writes "len(polASe) m" to standard error when `diagnostics` is set.
// threads 0 = all cores. Throws std::invalid_argument with a CheckProvingInput
// message when the parts it reads (domain, nVars, tables, witness) do not fit.
std::vector<mpz_class> calculateH(const types::Pk& pk, const types::Witness& w, int threads = 0,
                                  bool diagnostics = true);
// The same coefficients as regular values below R, for use as MSM scalars.
std::vector<ff::Limbs> calculateHLimbs(const types::Pk& pk, const types::Witness& w, int threads = 0,
                                       bool diagnostics = true);

class QuotientPlan;

// The buffers of a proof's quotient step (four of domainSize entries each) and
// its transform tables (about 2.5 entries per constraint). A caller that
// proves many times keeps one and hands it in, so the buffers are allocated
// and touched and the tables built once; one proof at a time per workspace.
// A proof without one frees both before its MSMs.
struct Workspace {
  std::vector<ff::Element> a, b, scratch;
  std::vector<ff::Limbs> h;  // the quotient's MSM scalars, after QuotientScalars
  std::shared_ptr<const QuotientPlan> plan;
};

struct ProveOptions {
  int threads = 0;            // 0 = all cores
  RandomSource random;        // empty = OsRandom
  bool diagnostics = true;    // the three "NVars ", "len(polASe) ", "len(h) " lines on stderr
  Workspace* workspace = nullptr;  // empty = buffers of the proof's own
  // A legacy key's witness check (see FirstUnsatisfied in prover/key.hpp) made
  // from the row sums the quotient computes anyway, so it costs one pass over
  // C's rows: set to the first constraint the witness breaks, or nothing. The
  // proof is made either way; for a zkey it stays empty (its C is A∘B by
  // construction: verify the proof instead). A legacy key without C's rows
  // is then an error.
  std::optional<uint64_t>* firstUnsatisfied = nullptr;
};

struct ProofResult {
  types::Proof proof;
  std::vector<mpz_class> pubSignals;  // witness entries 1 .. NPublic, as they stand
};

// A Groth16 proof with fresh blinding scalars r, s (drawn in that order, after the
// key and witness were checked, before anything is written), through the
// compact-key pipeline below with the key viewed in place (its rows built, its
// points not copied) and the witness reduced once. Errors: the
// CheckProvingInput message, the random source's error unchanged, or the
// pipeline's refusal of a B outside the subgroup (a record whose B2 points did
// not come through the loader's subgroup test).
Result<ProofResult> GenerateProof(const types::Pk& pk, const types::Witness& w,
                                  const ProveOptions& options = {});

// A Groth16 proof from a key in the compact form (either format) and a witness
// of regular values below r (at least nVars; entries past nVars are ignored).
// The steps: the shape of the key and the witness checked; r, then s drawn (a
// legacy key: randBigInt's 30-byte draws; a zkey: RandomScalar); the rows
// summed against the witness; the quotient's scalars by the key's format (the
// upper half of A*B for hExps, or A*B - C on the odd coset for a zkey's H); the
// five MSMs; the blinding and assembly
//   A = sum w_i A_i + alpha1 + r delta1,  B = sum w_i B2_i + beta2 + s delta2,
//   C = sum_priv w_i C_i + sum h_i H_i + s A + r (sum w_i B1_i + beta1 + s delta1) - r s delta1;
// then B is tested for membership in the order-r subgroup of G2 (one test):
// the B2 points of a zkey are not tested at load, and a key with a point
// outside the subgroup would otherwise leak witness bits through B. Errors
// name the part that does not fit; nothing is returned with one.
Result<types::Proof> GenerateProof(const types::ProvingKey& pk, std::span<const ff::Limbs> w,
                                   const ProveOptions& options = {});

// The quotient step alone (row sums and transforms) into ws.h: what prove_h
// measures; firstUnsatisfied as in ProveOptions. Errors: a term naming a wire
// past the witness or rows out of order.
Status QuotientScalars(const types::ProvingKey& pk, std::span<const ff::Limbs> w, Workspace& ws,
                       int threads = 0, bool diagnostics = false,
                       std::optional<uint64_t>* firstUnsatisfied = nullptr);

// A duration the way the runner prints it: "850ns", "1.5µs", "12.345ms",
// "2.5s", "1m1.25s", "1h0m5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Replaces `path` with `data` through a temporary file in the same folder and a
// rename, so readers never see half a file. A new file gets mode 0644 (less the
// umask); an existing one keeps its permission bits.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

namespace detail {
// QuotientScalars, dropping ws.plan as soon as the output needs it no more
// when `dropPlan` (a proof's own workspace).
Status QuotientScalars(const types::ProvingKey& pk, std::span<const ff::Limbs> w, Workspace& ws, int threads,
                       bool diagnostics, bool dropPlan, std::optional<uint64_t>* firstUnsatisfied);

// One line on standard error in one write(2), so the lines of provers running
// side by side never interleave.
void WriteStderrLine(std::string line);
}  // namespace detail

}  // namespace g16::prover
