#pragma once
// Many affine additions, in G1 or G2, with one shared inversion.
//
// dst[k] = dst[k] + (negate[k] ? -src[k] : src[k]) for every k, where no dst
// appears twice, neither point is the identity and dst[k].x != src[k].x (the
// caller handles doublings and cancellations). This is the inner step of the
// MSM's affine buckets.
//
// Two paths behind AddDistinctX, giving the same words: the portable one on
// Fp and Fp2, and on CPUs with AVX-512 IFMA one that runs eight additions in
// the lanes of ff/ifma.hpp. The curve test of many points (FirstNotOnCurve)
// shares the lanes and the two paths.
#include <cstddef>
#include <cstdint>
#include <span>

#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::curve {

enum class BatchAddPath { kPortable, kIfma };

// True when the path can run on this CPU (the portable one always).
bool BatchAddAvailable(BatchAddPath path);

// Through the fastest available path.
void AddDistinctX(std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                  std::span<const uint8_t> negate);
void AddDistinctX(std::span<G2Affine* const> dst, std::span<const G2Affine* const> src,
                  std::span<const uint8_t> negate);

// Through the named path, which must be available: for tests and benchmarks.
void AddDistinctX(BatchAddPath path, std::span<G1Affine* const> dst, std::span<const G1Affine* const> src,
                  std::span<const uint8_t> negate);
void AddDistinctX(BatchAddPath path, std::span<G2Affine* const> dst, std::span<const G2Affine* const> src,
                  std::span<const uint8_t> negate);

// The index of the first point that is neither the identity nor on the
// curve (y^2 = x^3 + b), or points.size(): what Affine::IsOnCurve answers
// point by point, for coordinates below q (the caller checks those). The
// lanes test eight points at once (a key's million points at load).
size_t FirstNotOnCurve(std::span<const G1Affine> points);
size_t FirstNotOnCurve(std::span<const G2Affine> points);
size_t FirstNotOnCurve(BatchAddPath path, std::span<const G1Affine> points);
size_t FirstNotOnCurve(BatchAddPath path, std::span<const G2Affine> points);

}  // namespace g16::curve
