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

fs::path FindBench() {
  const ProgramPath bench = FindProgramBeside("g16-bench", {"../bench/g16-bench"});
  if (!bench.found) Fail("g16-bench", bench.problem + " (build with -DG16_BUILD_BENCHMARKS=ON)");
  return bench.path;
}

int Bench(const Common& c, const std::vector<std::string>& args) {
  // A missing program fails here, before the environment is changed.
  const fs::path bench = FindBench();
  // The count reaches the other program through its environment, since execv passes this one on;
  // the last argument 1 overwrites an inherited value. With --threads 0 an inherited
  // OMP_NUM_THREADS stays as it is.
  if (c.threads > 0) setenv("OMP_NUM_THREADS", std::to_string(c.threads).c_str(), 1);
  std::vector<std::string> argv{bench.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // Pointers are taken only once argv is complete: growing it later could move the strings and
  // leave these dangling. execv also needs the closing null pointer.
  for (std::string& s : argv) raw.push_back(s.data());
  raw.push_back(nullptr);
  // execv discards unflushed stream buffers along with the old process image.
  std::cout.flush();
  execv(bench.c_str(), raw.data());
  // Reached only when execv failed, as success never returns.
  Fail(bench.string(), std::error_code(errno, std::generic_category()).message());
}

}  // namespace

Command AddBench(CLI::App& app) {
  auto c = std::make_shared<Common>();
  CLI::App* cmd = app.add_subcommand("bench", "run g16-bench with the remaining arguments");
  AddThreads(cmd, c->threads);
  cmd->allow_extras();
  return {cmd, [c, cmd] { return Bench(*c, cmd->remaining()); }};
}

}  // namespace g16::cli
