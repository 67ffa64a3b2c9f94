// g16 bench: runs g16-bench (installed beside g16, or in the build tree's bench/).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

#include "cli/common.hpp"

namespace g16::cli {

namespace {

namespace fs = std::filesystem;

// Resolves the running binary's own path, so neither PATH nor the working directory matters. For
// /x/cli/g16 it tries /x/cli/g16-bench, then /x/bench/g16-bench.
fs::path FindBench() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& p : {self.parent_path() / "g16-bench", self.parent_path().parent_path() / "bench" / "g16-bench"})
      if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
  }
  Fail("g16-bench", "not found beside " + (ec ? std::string("g16") : self.parent_path().string()) +
                        " (build with -DG16_BUILD_BENCHMARKS=ON)");
}

int Bench(const Common& c, const std::vector<std::string>& args) {
  const fs::path bench = FindBench();
  if (c.threads > 0) setenv("OMP_NUM_THREADS", std::to_string(c.threads).c_str(), 1);
  std::vector<std::string> argv{bench.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // execv wants a null-terminated array of pointers; they point into argv's strings, so argv must
  // not change from here on.
  std::vector<char*> raw;
  for (std::string& s : argv) raw.push_back(s.data());
  raw.push_back(nullptr);
  // Replacing the process image discards whatever is still buffered.
  std::cout.flush();
  execv(bench.c_str(), raw.data());
  // Reached only if execv failed; on success it does not return.
  Fail(bench.string(), std::error_code(errno, std::generic_category()).message());
}

}  // namespace

Command AddBench(CLI::App& app) {
  auto c = std::make_shared<Common>();
  CLI::App* cmd = app.add_subcommand("bench", "run g16-bench with the remaining arguments");
  AddThreads(cmd, c->threads);
  cmd->allow_extras();
  // The lambda shares ownership of c, because the parser writes through a reference into it after
  // this function has returned.
  return {cmd, [c, cmd] { return Bench(*c, cmd->remaining()); }};
}

}  // namespace g16::cli
