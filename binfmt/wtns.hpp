#pragma once
// Witnesses in the circuit ecosystem's .wtns container (version 2):
//
//   1 header  u32 n8 (32), the field prime as n8 bytes (r of BN254), u32 count
//   2 values  count x n8 bytes: plain little-endian integers (not Montgomery)
//
// Entry 0 is the constant 1, then the outputs, the public inputs and the rest
// in the circuit's wire order. Witness values are secrets: no error names one.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "ff/limbs.hpp"

namespace g16::binfmt {

inline constexpr uint32_t kWtnsVersion = 2;

// The values, plain. Refuses (besides the container's problems) n8 other than
// 32, a prime other than r, a values section whose size is not count x 32, a
// value not below r, an empty witness, and entry 0 other than 1. Whether the
// count fits the key (nVars) is for the caller.
Result<std::vector<ff::Limbs>> ReadWtns(std::span<const uint8_t> bytes);
Result<std::vector<ff::Limbs>> LoadWtns(const std::filesystem::path& path);
// The count the header names, from the header alone (the container and the
// header checked as above, nothing allocated for the values): a caller that
// knows the key compares it before the values are read, so a file naming
// millions of values for a small key costs nothing.
Result<uint32_t> WtnsCount(std::span<const uint8_t> bytes);
Result<uint32_t> LoadWtnsCount(const std::filesystem::path& path);

// Plain values (each below r, entry 0 = 1: not checked here) as version 2,
// through a temporary file and a rename.
Status WriteWtns(std::span<const ff::Limbs> values, const std::filesystem::path& path);
std::vector<uint8_t> EncodeWtns(std::span<const ff::Limbs> values);

}  // namespace g16::binfmt
