#pragma once
// Inlining of the field's word-level steps.
//
// A Montgomery product is a few dozen instructions over values that should stay
// in registers; called out of line it passes its words through memory, and the
// caller's 16-byte reloads of four 8-byte stores miss store forwarding. GCC's
// size heuristics stop inlining once a function holds many products (the tower
// and line formulas), so the steps that must vanish into their callers say so.
// The portable fallback of a dispatching build is the opposite: it is large and
// cold on any CPU the fast path serves, so it stays one out-of-line copy.
#if defined(__GNUC__) || defined(__clang__)
#define G16_FF_INLINE __attribute__((always_inline)) inline
#define G16_FF_NOINLINE __attribute__((noinline))
// The same for a lambda, after its parameter list: [&](size_t j) G16_FF_INLINE_LAMBDA { ... }
#define G16_FF_INLINE_LAMBDA __attribute__((always_inline))
#else
#define G16_FF_INLINE inline
#define G16_FF_NOINLINE
#define G16_FF_INLINE_LAMBDA
#endif
