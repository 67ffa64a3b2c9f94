#pragma once
// Peak resident memory for the benchmarks that report it.
#include <sys/resource.h>

#include <cstdio>

namespace g16::bench {

// Resets the kernel's peak-RSS high-water mark to the current RSS (Linux
// clear_refs 5); false where that is unavailable.
inline bool ResetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The process's peak RSS since start or the last reset, in bytes.
inline double PeakRssBytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

}  // namespace g16::bench
