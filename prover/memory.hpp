#pragma once
// Whether a proof fits the memory it may use, asked before it starts: a run
// that cannot fit ends with a line saying so instead of being killed halfway.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace g16::prover {

// Bytes this process may still allocate without being killed or swapping, as
// far as the kernel tells: the smallest of MemAvailable (/proc/meminfo) and,
// for each memory cgroup above the process (v1 or v2, the process's own and
// its ancestors), its limit less its anonymous memory (page cache is left
// out: the kernel drops clean file pages, a mapped key's included, before it
// kills). Empty where none of these can be read.
std::optional<uint64_t> AvailableMemoryBytes();

// The same from the files of one machine, for tests: procSelfCgroup is the
// text of /proc/self/cgroup, meminfo that of /proc/meminfo, and cgroupRoot
// the folder the cgroup file systems are mounted below (/sys/fs/cgroup).
std::optional<uint64_t> AvailableMemoryBytes(const std::string& procSelfCgroup, const std::string& meminfo,
                                             const std::string& cgroupRoot);

// Error when `needed` bytes are more than AvailableMemoryBytes() says is
// left; what needs them names the work ("a proof of 2^20 constraints").
Status CheckMemoryFits(uint64_t needed, const std::string& what);

}  // namespace g16::prover
