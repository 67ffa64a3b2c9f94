#pragma once
// The optimal ate pairing on BN254 (Vercauteren, "Optimal pairings", 2010):
// e(P, Q) = (f_{6u+2,Q}(P) * l_{[6u+2]Q, pi(Q)}(P) * l_{[6u+2]Q+pi(Q), -pi^2(Q)}(P))^((p^12-1)/r).
#include <span>

#include "curve/fp12.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::curve {

// The product of the Miller-loop values of the pairs (a[i], b[i]), computed in
// one loop with shared squarings. Pairs holding an identity contribute 1. Only
// the first min(a.size(), b.size()) pairs are read. Points must lie on their
// curves (G2 in the order-r subgroup); nothing here checks that.
Fp12 MillerLoop(std::span<const G1Affine> a, std::span<const G2Affine> b);

// The same product for many pairs on up to `threads` threads (0: every core):
// the pairs are cut into runs, each run one Miller loop whose squarings its
// pairs share, and the runs' values multiplied. The value is MillerLoop(a, b)'s
// exactly: squaring is multiplicative, so the loop of a list is the product of
// the loops of its parts.
Fp12 MillerLoop(std::span<const G1Affine> a, std::span<const G2Affine> b, int threads);

// f^(m (p^12 - 1) / r) for the fixed m = 2u(6u^2 + 3u + 1), which is prime to r:
// the hard part uses the addition chain of Fuentes-Castaneda, Knapp and
// Rodriguez-Henriquez ("Faster hashing to G2", SAC 2011) for this multiple.
// Being a fixed power prime to r, it keeps bilinearity, non-degeneracy and the
// value 1 exactly where the reduced pairing is 1.
Fp12 FinalExponentiation(const Fp12& f);

// e(p, q) as FinalExponentiation(MillerLoop({p}, {q})).
Fp12 Pairing(const G1Affine& p, const G2Affine& q);

// True exactly when prod e(a[i], b[i]) == 1; one final exponentiation for the
// whole product. An empty list holds. Lists of different lengths are a caller
// error and give false.
bool PairingCheck(std::span<const G1Affine> a, std::span<const G2Affine> b);

}  // namespace g16::curve
