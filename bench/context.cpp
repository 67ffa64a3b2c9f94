// The paths this build and CPU run, printed in the report's header beside the
// library's own context, so figures from different machines (x86-64 with or
// without the lanes, ARM64) say what they measured.
#include <benchmark/benchmark.h>

#include "ff/cpu.hpp"

namespace {

const bool kContext = [] {
#if defined(__aarch64__)
  benchmark::AddCustomContext("g16_arch", "aarch64");
#elif defined(__x86_64__)
  benchmark::AddCustomContext("g16_arch", "x86-64");
#endif
  benchmark::AddCustomContext("g16_field_mul", g16::ff::cpu::FieldPathName());
  benchmark::AddCustomContext("g16_lanes", g16::ff::cpu::LanesName());
  return true;
}();

}  // namespace
