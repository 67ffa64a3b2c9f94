#pragma once
// Branch-free modular addition and subtraction for four-word fields.
//
// On field data the "reduce?" decision is a coin flip, so a branch on it
// mispredicts about half the time and costs more than computing both candidates
// and selecting. GCC 12 also routes the 128-bit carry formulation of
// ff/arith.hpp through the stack; the x86-64 path is therefore adc/sbb chains with
// cmov in inline asm (baseline instructions, no feature check). The portable path
// selects with a mask.
#include <cstdint>

#include "ff/arith.hpp"
#include "ff/inline.hpp"
#include "ff/limbs.hpp"

#if !defined(G16_FF_PORTABLE) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define G16_FF_HAVE_ADDSUB_ASM 1
#else
#define G16_FF_HAVE_ADDSUB_ASM 0
#endif

namespace g16::ff::detail {

// z = x + y mod q for reduced x, y: s = x + y < 2q < 2^255 (no carry out of
// word 3), t = s - q, keep s where that borrows.
template <const Limbs& q>
inline constexpr void AddModPortable(Limbs& z, const Limbs& x, const Limbs& y) {
  Limbs s{}, t{};
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) s[i] = addc(x[i], y[i], c, c);
  uint64_t b = 0;
  for (int i = 0; i < 4; ++i) t[i] = subb(s[i], q[i], b, b);
  const uint64_t keep = 0 - b;  // all ones when s < q
  for (int i = 0; i < 4; ++i) z[i] = (s[i] & keep) | (t[i] & ~keep);
}

// z = x - y mod q: d = x - y, add q back where that borrows.
template <const Limbs& q>
inline constexpr void SubModPortable(Limbs& z, const Limbs& x, const Limbs& y) {
  Limbs d{};
  uint64_t b = 0;
  for (int i = 0; i < 4; ++i) d[i] = subb(x[i], y[i], b, b);
  const uint64_t mask = 0 - b;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) z[i] = addc(d[i], q[i] & mask, c, c);
}

#if G16_FF_HAVE_ADDSUB_ASM
template <const Limbs& q>
G16_FF_INLINE void AddModAsm(Limbs& z, const Limbs& x, const Limbs& y) {
  uint64_t s0 = x[0], s1 = x[1], s2 = x[2], s3 = x[3], t0, t1, t2, t3;
  asm("addq %[y0], %[s0]\n\tadcq %[y1], %[s1]\n\tadcq %[y2], %[s2]\n\tadcq %[y3], %[s3]\n\t"
      "movq %[s0], %[t0]\n\tmovq %[s1], %[t1]\n\tmovq %[s2], %[t2]\n\tmovq %[s3], %[t3]\n\t"
      "subq %[q0], %[t0]\n\tsbbq %[q1], %[t1]\n\tsbbq %[q2], %[t2]\n\tsbbq %[q3], %[t3]\n\t"
      "cmovcq %[s0], %[t0]\n\tcmovcq %[s1], %[t1]\n\tcmovcq %[s2], %[t2]\n\tcmovcq %[s3], %[t3]"
      : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [t0] "=&r"(t0),
        [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
      : [y0] "rm"(y[0]), [y1] "rm"(y[1]), [y2] "rm"(y[2]), [y3] "rm"(y[3]), [q0] "m"(q[0]),
        [q1] "m"(q[1]), [q2] "m"(q[2]), [q3] "m"(q[3])
      : "cc");
  z = {t0, t1, t2, t3};
}

template <const Limbs& q>
G16_FF_INLINE void SubModAsm(Limbs& z, const Limbs& x, const Limbs& y) {
  // u = q where x - y borrows, else 0 (mov leaves the flags alone), then d + u.
  uint64_t d0 = x[0], d1 = x[1], d2 = x[2], d3 = x[3], u0, u1, u2, u3;
  asm("subq %[y0], %[d0]\n\tsbbq %[y1], %[d1]\n\tsbbq %[y2], %[d2]\n\tsbbq %[y3], %[d3]\n\t"
      "movq $0, %[u0]\n\tmovq $0, %[u1]\n\tmovq $0, %[u2]\n\tmovq $0, %[u3]\n\t"
      "cmovcq %[q0], %[u0]\n\tcmovcq %[q1], %[u1]\n\tcmovcq %[q2], %[u2]\n\tcmovcq %[q3], %[u3]\n\t"
      "addq %[u0], %[d0]\n\tadcq %[u1], %[d1]\n\tadcq %[u2], %[d2]\n\tadcq %[u3], %[d3]"
      : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [u0] "=&r"(u0),
        [u1] "=&r"(u1), [u2] "=&r"(u2), [u3] "=&r"(u3)
      : [y0] "rm"(y[0]), [y1] "rm"(y[1]), [y2] "rm"(y[2]), [y3] "rm"(y[3]), [q0] "m"(q[0]),
        [q1] "m"(q[1]), [q2] "m"(q[2]), [q3] "m"(q[3])
      : "cc");
  z = {d0, d1, d2, d3};
}
#endif

// The dispatch point: compile-time evaluation and portable builds take the
// C++ form, which gives the same words.
template <const Limbs& q>
G16_FF_INLINE constexpr void AddMod(Limbs& z, const Limbs& x, const Limbs& y) {
#if G16_FF_HAVE_ADDSUB_ASM
  if (!std::is_constant_evaluated()) {
    AddModAsm<q>(z, x, y);
    return;
  }
#endif
  AddModPortable<q>(z, x, y);
}

template <const Limbs& q>
G16_FF_INLINE constexpr void SubMod(Limbs& z, const Limbs& x, const Limbs& y) {
#if G16_FF_HAVE_ADDSUB_ASM
  if (!std::is_constant_evaluated()) {
    SubModAsm<q>(z, x, y);
    return;
  }
#endif
  SubModPortable<q>(z, x, y);
}

}  // namespace g16::ff::detail
