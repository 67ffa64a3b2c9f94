// The memory left to a proof, read from fake /proc and cgroup files: the
// smallest of MemAvailable and each cgroup's limit less its anonymous memory,
// up the hierarchy, in v1 and v2 layouts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "prover/memory.hpp"

namespace g16::prover {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMb = 1 << 20;

struct Tree {
  fs::path root = fs::temp_directory_path() / ("g16-memory-" + std::to_string(::getpid()));
  Tree() { fs::create_directories(root); }
  ~Tree() { fs::remove_all(root); }
  void Put(const std::string& rel, const std::string& text) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

const std::string kMeminfo = "MemTotal:       24000000 kB\nMemAvailable:    8388608 kB\n";  // 8 GB

TEST(AvailableMemory, SmallestRoomUpTheHierarchy) {
  Tree t;
  // v1: the process's group has room 1000 - 300 MB; its parent's subtree 900 - 600.
  t.Put("memory/a/b/memory.stat", "total_cache 5000\nhierarchical_memory_limit " + std::to_string(1000 * kMb) +
                                      "\ntotal_rss " + std::to_string(300 * kMb) + "\n");
  t.Put("memory/a/memory.stat", "hierarchical_memory_limit " + std::to_string(900 * kMb) + "\ntotal_rss " +
                                    std::to_string(600 * kMb) + "\n");
  EXPECT_EQ(AvailableMemoryBytes("4:memory:/a/b\n0::/\n", kMeminfo, t.root.string()), 300 * kMb);
  // v2: "max" is no limit; the parent's 2 GB less 1.5 GB of anon is the least.
  t.Put("c/d/memory.max", "max\n");
  t.Put("c/d/memory.stat", "anon 1000\nfile 99999999\n");
  t.Put("c/memory.max", std::to_string(2048 * kMb) + "\n");
  t.Put("c/memory.stat", "anon " + std::to_string(1536 * kMb) + "\n");
  EXPECT_EQ(AvailableMemoryBytes("0::/c/d\n", kMeminfo, t.root.string()), 512 * kMb);
  // Use above the limit leaves nothing; no cgroup files leave MemAvailable.
  t.Put("c/memory.stat", "anon " + std::to_string(4096 * kMb) + "\n");
  EXPECT_EQ(AvailableMemoryBytes("0::/c/d\n", kMeminfo, t.root.string()), 0u);
  EXPECT_EQ(AvailableMemoryBytes("0::/elsewhere\n", kMeminfo, t.root.string()), 8192 * kMb);
  EXPECT_FALSE(AvailableMemoryBytes("", "", t.root.string()).has_value());
}

}  // namespace
}  // namespace g16::prover
