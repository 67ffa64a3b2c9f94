#pragma once
// Reading keys, witnesses, proofs and public signals from their JSON files, and
// writing proofs and public signals back out.
//
// Numbers travel as JSON strings ("123", "0x7b"), G1 points as [x, y, z] and G2
// points as [[x.c0, x.c1], [y.c0, y.c1], [z.c0, z.c1]] (decimal form) or with
// each pair imaginary-first in hexadecimal form. Only x and y are read; the
// point bytes then go through the group decoders of curve/encoding.hpp, so
// every point handed out is on its curve (and, for G2, in the order-r group).
//
// Every decoder returns the whole record or an error, never a partial record.
#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::parsers {

// Fixed error texts; other callers and tests compare against them.
inline constexpr std::string_view kErrG1NotEnoughData = "not enought data for stringToG1";
inline constexpr std::string_view kErrG2NotEnoughData = "not enought data for stringToG2";
inline constexpr std::string_view kErrG1Parse = "error parsing stringToG1";
inline constexpr std::string_view kErrBytesParse = "error parsing bigint stringToBytes";
// A scalar text that is no integer: this prefix, then the text after any "0x".
inline constexpr std::string_view kErrBigIntPrefix = "cannot parse string into a big integer: ";

// The text shapes of one point, as the key files hold them.
using G1Text = std::vector<std::string>;               // [x, y, z, ...]
using G2Text = std::vector<std::vector<std::string>>;  // [[..x..], [..y..], [..z..], ...]
using Bytes32 = std::array<uint8_t, 32>;

// ---- Number and point texts ----------------------------------------------

// "0x" (lower-case x) then base 16, else base 10; optional sign, one or more
// digits, nothing else, at most 1000 characters in all. The value is returned
// as written (no reduction).
Result<mpz_class> stringToBigInt(std::string_view s);

// One decimal coordinate as 32 big-endian bytes: digits only, no sign (a
// signed coordinate is refused: "-y" would otherwise name y, another point).
// Values of 2^256 or more and texts over 1000 characters are refused with
// the same error as a malformed text.
Result<Bytes32> stringToBytes(std::string_view s);

// (32 - b.size()) zero bytes then b; b.size() <= 32 (longer input keeps its
// last 32 bytes, which callers never rely on).
Bytes32 addZPadding(std::span<const uint8_t> b);

// A G1 point text; at least three strings, only the first two read.
// In decimal form, x "0" with y "1" is the projective text of infinity and
// gives the identity; every other "1" is the number one.
Result<types::G1> stringToG1(std::span<const std::string> h);

// A G2 point text; at least three pairs, only the first two read. Decimal
// pairs need two strings each. x [0, 0] with y ["1", "0"] is infinity.
Result<types::G2> stringToG2(std::span<const std::vector<std::string>> h);

// Entry by entry in order; the first failing entry's error.
Result<std::vector<types::G1>> arrayStringToG1(std::span<const G1Text> h);
Result<std::vector<types::G2>> arrayStringToG2(std::span<const G2Text> h);

// ---- Files -----------------------------------------------------------------
// Reading rules shared by all decoders: the input is exactly one JSON value,
// nested at most 64 levels deep (deeper is a syntax error where it happens);
// object keys match exactly or else without regard to case; unknown keys are
// skipped; missing or null fields are empty; a value of the wrong JSON type is
// a type error (the first one met wins, the rest of the input is still checked
// for syntax); syntax and type errors come before every conversion error, and
// conversion errors come in field order, then entry order.

// A proving key. Entries of "C" that are null or [] are the identity (real
// keys leave C[0..nPublic] null). Curve and subgroup checks run on all cores.
Result<types::Pk> ParsePk(std::string_view pkJson);

// The same key straight into the compact form a proof reads (points in
// vectors owned by `storage`, polsA, polsB and polsC as sparse rows, polsC's
// entries outside the domain dropped), without the per-entry records: for the same bytes the error
// is the one ParsePk gives, and for a key ParsePk accepts, the one the
// prover's check of that record gives when the key does not fit a proof
// (sizes, domain, constraint indices). G2 lists are tested for the subgroup
// by random linear combinations (parsers/subgroup.hpp) instead of point by
// point; a key that fails them names its first bad entry as ParsePk does.
// threads 0 = all cores.
Result<types::ProvingKey> ParseProvingKey(std::string_view pkJson, int threads = 0);
// From a file, mapped and read as a stream (the pages passed are handed back,
// so the file is never held whole); errors about the file itself are the
// system's text ("No such file or directory", "is a directory").
Result<types::ProvingKey> ReadProvingKey(const std::string& path, int threads = 0);
// The record from a file the same way.
Result<types::Pk> ReadPk(const std::string& path);

// A verification key: vk_alfa_1 (or vk_alpha_1, the circuit tools' spelling),
// vk_beta_2, vk_gamma_2, vk_delta_2, IC. A "protocol" other than "groth" or
// "groth16" and a "curve" other than "bn128" are refused; either may be absent.
Result<types::Vk> ParseVk(std::string_view vkJson);

// An array of scalar texts; null gives an empty witness.
Result<types::Witness> ParseWitness(std::string_view wJson);

// A proof file: {"pi_a": G1, "pi_b": G2, "pi_c": G1, "protocol": "groth"}, compact
// or pretty-printed. A "protocol" other than "groth" or "groth16" and a "curve"
// other than "bn128" are refused; either may be absent.
Result<types::Proof> ParseProof(std::string_view proofJson);

// A public-signal file: an array of scalar texts; null gives an empty list.
Result<std::vector<mpz_class>> ParsePublic(std::string_view publicJson);

// ---- Output ----------------------------------------------------------------

// Compact {"pi_a":[..],"pi_b":[..],"pi_c":[..],"protocol":"groth"} with decimal
// affine coordinates (identity: "0", "0"), third entries "1" and ["1","0"].
Result<std::string> ProofToJson(const types::Proof& p);

// Decimal texts, same order ("-5" for negative values).
std::vector<std::string> ArrayBigIntToString(const std::vector<mpz_class>& bi);

// Compact JSON array of decimal strings; an empty list is the literal null.
std::string PublicToJson(const std::vector<mpz_class>& signals);

}  // namespace g16::parsers
