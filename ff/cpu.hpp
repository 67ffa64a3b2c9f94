#pragma once
// Run-time CPU feature detection for the field arithmetic's fast path.
//
// The mulx/adcx/adox multiplication needs BMI2 (mulx) and ADX (adcx, adox).
// Binaries are built for baseline x86-64, so the choice is made once per
// process from cpuid; a build with -mbmi2 -madx makes it a compile-time
// constant instead. G16_FF_PORTABLE (the G16_PORTABLE option) removes the
// asm altogether.
#include <cstdint>
#include <cstdlib>

#if !defined(G16_FF_PORTABLE) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define G16_FF_HAVE_ADX_ASM 1
#include <cpuid.h>
#else
#define G16_FF_HAVE_ADX_ASM 0
#endif

// The AVX-512 IFMA lanes (ff/ifma.hpp) are intrinsics behind a function target,
// built on the same compilers and removed by the same option.
#define G16_FF_HAVE_IFMA G16_FF_HAVE_ADX_ASM

namespace g16::ff::cpu {

// cpuid leaf 7, sub-leaf 0, EBX (Intel SDM vol. 2A, "CPUID - Structured
// Extended Feature Flags"); 0 where the leaf is missing.
inline unsigned Leaf7Ebx() {
#if G16_FF_HAVE_ADX_ASM
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ebx;
#else
  return 0;
#endif
}

// Bit 8 = BMI2, bit 19 = ADX. Both are plain integer instructions, so no OS
// support (XSAVE state) has to be checked.
inline bool DetectBmi2Adx() {
  constexpr unsigned kBmi2Adx = (1u << 8) | (1u << 19);
  return (Leaf7Ebx() & kBmi2Adx) == kBmi2Adx;
}

// Bit 16 = AVX512F, bit 21 = AVX512_IFMA. Unlike mulx, zmm registers need the
// OS to save their state: CPUID.1:ECX bit 27 (OSXSAVE), and XCR0 bits 1, 2
// (SSE, AVX) and 5, 6, 7 (opmask, upper zmm halves, zmm16-31) set (Intel SDM
// vol. 1, 15.2 "Detection of AVX-512").
// G16_DISABLE_IFMA (any value) turns the lanes off, so that the other path
// of every caller can be run and tested on a CPU that has them; both give the
// same words.
inline bool DetectAvx512Ifma() {
#if G16_FF_HAVE_IFMA
  if (std::getenv("G16_DISABLE_IFMA") != nullptr) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 27)) == 0) return false;
  unsigned xcr0lo = 0, xcr0hi = 0;
  __asm__("xgetbv" : "=a"(xcr0lo), "=d"(xcr0hi) : "c"(0));
  constexpr unsigned kZmmState = 0xe6;
  if ((xcr0lo & kZmmState) != kZmmState) return false;
  constexpr unsigned kAvx512fIfma = (1u << 16) | (1u << 21);
  return (Leaf7Ebx() & kAvx512fIfma) == kAvx512fIfma;
#else
  return false;
#endif
}

namespace detail {
// Read once at start-up. A static initializer in another translation unit that
// multiplies before this one has run sees the zero-initialized false and takes
// the portable path, which gives the same words, so the order does not matter.
inline const bool kBmi2Adx = DetectBmi2Adx();
inline const bool kAvx512Ifma = DetectAvx512Ifma();
}  // namespace detail

// True when the mulx/adx multiplication may be used on this CPU.
inline bool HasBmi2Adx() {
#if G16_FF_HAVE_ADX_ASM && defined(__BMI2__) && defined(__ADX__)
  return true;
#else
  return detail::kBmi2Adx;
#endif
}

// True when the eight-lane IFMA arithmetic may be used on this CPU.
inline bool HasAvx512Ifma() { return detail::kAvx512Ifma; }

// The multiplication this build runs on this CPU, for reports (g16 bench). The
// portable CIOS multiplies 64 x 64 -> 128 bits through unsigned __int128, which
// an ARM64 compiler turns into one mul and one umulh per limb product: the
// multiply path suited to ARM, chosen at build time (no asm is built there).
inline const char* FieldPathName() {
  if (HasBmi2Adx()) return "x86-64 mulx/adx asm";
#if defined(__aarch64__)
  return "portable CIOS (aarch64 mul/umulh)";
#else
  return "portable CIOS";
#endif
}

// Whether the MSM's batch additions and the transforms take the IFMA lanes.
inline const char* LanesName() { return HasAvx512Ifma() ? "AVX-512 IFMA, 8 lanes" : "none"; }

}  // namespace g16::ff::cpu
