#pragma once
// Multi-scalar multiplication: sum_i k_i * P_i for long lists of points, the
// bulk of the prover's work.
#include <span>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"
#include "ff/limbs.hpp"

namespace g16::curve {

// Pippenger's bucket method with signed digits. Scalars are regular values
// below r (callers reduce; larger 256-bit values still give k * P). Points and
// scalars should have the same length; entries past the shorter one are
// ignored. threads 0 means omp_get_max_threads(). The result is the same point
// for any thread count. Zero scalars and identity points cost nothing, points
// with scalar 1 or r - 1 one mixed addition each, and scalars above (r - 1) / 2
// are taken as r - k on the negated point (short digits for small negatives).
G1Jacobian MsmG1(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars,
                 int threads = 0);
G2Jacobian MsmG2(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars,
                 int threads = 0);

// Several MSMs on one team, for a caller that needs them all (a proof's four
// G1 sums and its G2 sum): the tasks of every input are dealt out together,
// largest first, so no thread idles at the end of one MSM while the others
// finish it. Each result is the point MsmG1 / MsmG2 gives for its input.
template <class A>
struct MsmInput {
  std::span<const A> points;
  std::span<const ff::Limbs> scalars;
};
struct MsmResults {
  std::vector<G1Jacobian> g1;
  std::vector<G2Jacobian> g2;
};
MsmResults MsmMany(std::span<const MsmInput<G1Affine>> g1, std::span<const MsmInput<G2Affine>> g2,
                   int threads = 0);

// The same for scalars held as field elements (Montgomery form); they are
// converted to regular values first.
G1Jacobian MsmG1(std::span<const G1Affine> points, std::span<const ff::Element> scalars,
                 int threads = 0);
G2Jacobian MsmG2(std::span<const G2Affine> points, std::span<const ff::Element> scalars,
                 int threads = 0);

// Oracles: one scalar multiplication per point, added up in order.
G1Jacobian MsmG1Naive(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars);
G2Jacobian MsmG2Naive(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars);

namespace detail {

// Window width and the split of each window into tasks for n points on t
// threads, chosen by a cost model (exposed so tests can cover window edges).
// A task takes the terms of one point range whose digits fall in one bucket
// range, with buckets of its own.
struct MsmPlan {
  int window;        // c: bits per digit, digits in [-2^(c-1), 2^(c-1))
  int segments;      // bucket ranges per window (at most)
  bool batchAffine;  // affine buckets with shared inversions, else Jacobian buckets
  int chunks = 1;    // point ranges per window
};
MsmPlan ChooseMsmPlan(size_t n, unsigned scalarBits, int threads);

// Same as MsmG1/MsmG2 with a forced plan (window width 2..16).
G1Jacobian MsmG1WithPlan(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars,
                         MsmPlan plan, int threads);
G2Jacobian MsmG2WithPlan(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars,
                         MsmPlan plan, int threads);

}  // namespace detail

}  // namespace g16::curve
