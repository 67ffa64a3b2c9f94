#pragma once
// Run-time CPU feature detection for the field arithmetic's fast path.
//
// The mulx/adcx/adox multiplication needs BMI2 (mulx) and ADX (adcx, adox).
// Binaries are built for baseline x86-64, so the choice is made once per
// process from cpuid; a build with -mbmi2 -madx makes it a compile-time
// constant instead. G16_FF_PORTABLE (the G16_PORTABLE option) removes the
// asm altogether.
#include <cstdint>

#if !defined(G16_FF_PORTABLE) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define G16_FF_HAVE_ADX_ASM 1
#include <cpuid.h>
#else
#define G16_FF_HAVE_ADX_ASM 0
#endif

namespace g16::ff::cpu {

// cpuid leaf 7, sub-leaf 0, EBX: bit 8 = BMI2, bit 19 = ADX (Intel SDM vol. 2A,
// "CPUID - Structured Extended Feature Flags"). Both are plain integer
// instructions, so no OS support (XSAVE state) has to be checked.
inline bool DetectBmi2Adx() {
#if G16_FF_HAVE_ADX_ASM
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned kBmi2 = 1u << 8;
  constexpr unsigned kAdx = 1u << 19;
  return (ebx & kBmi2) != 0 && (ebx & kAdx) != 0;
#else
  return false;
#endif
}

namespace detail {
// Read once at start-up. A static initializer in another translation unit that
// multiplies before this one has run sees the zero-initialized false and takes
// the portable path, which gives the same words, so the order does not matter.
inline const bool kBmi2Adx = DetectBmi2Adx();
}  // namespace detail

// True when the mulx/adx multiplication may be used on this CPU.
inline bool HasBmi2Adx() {
#if G16_FF_HAVE_ADX_ASM && defined(__BMI2__) && defined(__ADX__)
  return true;
#else
  return detail::kBmi2Adx;
#endif
}

}  // namespace g16::ff::cpu
