#include "cli/common.hpp"

#include <omp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "prover/prover.hpp"

namespace g16::cli {

namespace fs = std::filesystem;

void Fail(const std::string& file, const std::string& message) {
  throw Failure{file.empty() ? message : file + ": " + message};
}

void AddCommon(CLI::App* cmd, Common& c) {
  cmd->add_option("--threads", c.threads, "worker threads (default: all cores)")->check(CLI::NonNegativeNumber);
  cmd->add_flag("-q,--quiet", c.quiet, "no progress lines");
}

void ApplyThreads(const Common& c) {
  if (c.threads > 0) omp_set_num_threads(c.threads);
}

void Stages::Begin(const std::string& what) {
  what_ = what;
  start_ = std::chrono::steady_clock::now();
  if (!quiet_) std::cerr << "g16: " << what << " ..." << std::endl;
}

void Stages::End(const std::string& detail) {
  if (quiet_) return;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  std::cerr << "g16: " << what_ << (detail.empty() ? "" : " (" + detail + ")") << " done in "
            << prover::FormatDuration(took) << std::endl;
}

std::string ReadFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) Fail(path, "is a directory");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(path, std::error_code(errno, std::generic_category()).message());
  std::string data;
  const auto size = fs::file_size(path, ec);
  if (!ec) data.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) Fail(path, std::error_code(err, std::generic_category()).message());
  return data;
}

void CheckWritable(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) Fail(path, "is a directory");
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) Fail(path, "no such directory: " + dir.string());
  if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(path, std::error_code(errno, std::generic_category()).message());
}

void WriteOutput(const std::string& path, std::string_view data) {
  if (Status s = prover::WriteFileAtomic(path, data)) Fail(path, s->message);
}

}  // namespace g16::cli
