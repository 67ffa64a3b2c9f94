/*
 * Folds every readable bound on memory into one running minimum and turns a shortfall into an
 * error. The helpers parse kernel text and give an empty result for a file or field that is
 * absent, so such a source drops out instead of counting as zero. MemAvailable seeds the minimum,
 * then each memory cgroup line starts a walk from the process's own group up to the mount root,
 * lowering it where a level has less room.
 */
#include "prover/memory.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace g16::prover {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value after `key` at the start of a line of `text` ("key value ..."),
// times `unit`.
std::optional<uint64_t> Field(const std::string& text, const std::string& key, uint64_t unit) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The key must include its delimiter: "anon " matches "anon 4096" but not "anon_thp 0".
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    uint64_t v = 0;
    // Extraction skips the padding and stops at the unit, so "MemAvailable:   2048 kB" with unit
    // 1024 gives 2097152.
    if (rest >> v) return v * unit;
  }
  return std::nullopt;
}

// A whole-file number (a limit), empty for "max" or anything else.
std::optional<uint64_t> Number(const std::string& text) {
  std::istringstream in(text);
  uint64_t v = 0;
  if (in >> v) return v;
  return std::nullopt;
}

// An empty `best` means no bound is known yet, so the first value is taken as it is.
void TakeMin(std::optional<uint64_t>& best, uint64_t v) { best = best ? std::min(*best, v) : v; }

// Limit less anonymous memory for the cgroup at `dir` and every ancestor up
// to `root`.
void CgroupRoom(std::string root, std::string path, bool v2, std::optional<uint64_t>& best) {
  while (true) {
    const std::string dir = root + path;
    if (v2) {
      const std::optional<uint64_t> limit = Number(ReadText(dir + "/memory.max"));
      const std::optional<uint64_t> anon = Field(ReadText(dir + "/memory.stat"), "anon ", 1);
      // A level without a numeric limit ("max") sets no bound. Use above the limit counts as 0,
      // since the unsigned difference would wrap to a huge value.
      if (limit && anon) TakeMin(best, *limit > *anon ? *limit - *anon : 0);
    } else {
      // v1 reports the smallest limit of the hierarchy and the subtree's
      // anonymous memory at each level.
      const std::string stat = ReadText(dir + "/memory.stat");
      const std::optional<uint64_t> limit = Field(stat, "hierarchical_memory_limit ", 1);
      const std::optional<uint64_t> anon = Field(stat, "total_rss ", 1);
      if (limit && anon) TakeMin(best, *limit > *anon ? *limit - *anon : 0);
    }
    // The root is measured before the walk ends: "/a/b" goes on to "/a", then to the empty path,
    // and returns here.
    if (path.empty() || path == "/") return;
    const size_t cut = path.find_last_of('/');
    path = cut == std::string::npos || cut == 0 ? std::string() : path.substr(0, cut);
  }
}

}  // namespace

std::optional<uint64_t> AvailableMemoryBytes(const std::string& procSelfCgroup, const std::string& meminfo,
                                             const std::string& cgroupRoot) {
  std::optional<uint64_t> best;
  if (const std::optional<uint64_t> avail = Field(meminfo, "MemAvailable:", 1024)) best = *avail;
  std::istringstream lines(procSelfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:path"; v2 is hierarchy 0 with no controllers.
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    // Only the first two colons split the line, so a path may itself contain colons. "0::/x" gives
    // no controllers and the path "/x".
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      CgroupRoom(cgroupRoot, path, true, best);
      // On hybrid systems v2 is mounted here; where the folder is absent, the reads come back
      // empty and `best` stays.
      CgroupRoom(cgroupRoot + "/unified", path, true, best);
    } else {
      std::istringstream names(controllers);
      std::string name;
      // Controllers can share a hierarchy, as in "cpu,memory", so each name is compared whole.
      while (std::getline(names, name, ',')) {
        if (name == "memory") CgroupRoom(cgroupRoot + "/memory", path, false, best);
      }
    }
  }
  return best;
}

std::optional<uint64_t> AvailableMemoryBytes() {
  return AvailableMemoryBytes(ReadText("/proc/self/cgroup"), ReadText("/proc/meminfo"), "/sys/fs/cgroup");
}

Status CheckMemoryFits(uint64_t needed, const std::string& what) {
  const std::optional<uint64_t> room = AvailableMemoryBytes();
  // With no readable bound the work is let through.
  if (!room || needed <= *room) return std::nullopt;
  constexpr uint64_t kMb = 1 << 20;
  // The need is rounded up and the room down, so the message always shows a need above the room: 3
  // MB plus one byte against 3 MB prints 4 and 3.
  return Error{"not enough memory: " + what + " needs about " + std::to_string((needed + kMb - 1) / kMb) +
               " MB beyond the key's file pages, and " + std::to_string(*room / kMb) +
               " MB are available (the smallest of MemAvailable and the memory cgroups' limits less their use)"};
}

}  // namespace g16::prover
