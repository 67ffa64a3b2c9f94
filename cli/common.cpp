/*
 * Gives the subcommands their shared option handling, thread setup, progress lines and output
 * writing. Problems go to Fail, which ends the run, so callers have no status to test;
 * FindProgramBeside instead returns its problem for the caller to word. A command that writes
 * files calls CheckOutputs before its work and WriteOutputs after it, and both treat "-" as
 * standard output and keep it away from the file routines. Stages holds one open stage at a time,
 * with its name and start time.
 */
#include "cli/common.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <omp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>
#include <system_error>
#include <vector>

#include "core/parallel.hpp"
#include "prover/output.hpp"
#include "prover/prover.hpp"

namespace g16::cli {

namespace fs = std::filesystem;

CLI::Option* AddThreads(CLI::App* cmd, int& threads) {
  return cmd->add_option("--threads", threads, "worker threads (default: all cores)")->check(CLI::Range(0, kMaxThreads));
}

void AddCommon(CLI::App* cmd, Common& c) {
  AddThreads(cmd, c.threads);
  cmd->add_flag("-q,--quiet", c.quiet, "no progress lines");
}

CLI::Option* JsStyle(CLI::Option* o) {
  return o->transform([](std::string s) { return s.starts_with('=') ? s.substr(1) : s; });
}

// The result points into the caller's text, so no second copy of a secret arises, and it must not
// be used after that text is wiped. Only one leading '=' goes: "==a" gives "=a".
std::string_view JsText(std::string_view s) { return s.starts_with('=') ? s.substr(1) : s; }

void WipeSecret(CLI::Option* o, std::string& bound) {
  // results() is CLI11's own, non-const storage behind a const view.
  for (const std::string& r : o->results()) sodium_memzero(const_cast<char*>(r.data()), r.size());
  // Clearing comes after the overwrite: it drops the strings, and their bytes could no longer be
  // reached.
  o->clear();
  sodium_memzero(bound.data(), bound.size());
  bound.clear();
}

void KeepOutOfCoreDumps() {
  // Both the soft and the hard limit become 0, so an unprivileged process cannot raise it again
  // later.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ApplyThreads(const Common& c) {
  if (c.threads > 0) {
    // A count of 0 leaves OpenMP's own default, which is why only the other branch has to test
    // that default against kMaxThreads.
    omp_set_num_threads(c.threads);
  } else if (omp_get_max_threads() > kMaxThreads) {
    Fail("OMP_NUM_THREADS", "asks for " + std::to_string(omp_get_max_threads()) + " threads, more than " +
                                std::to_string(kMaxThreads));
  }
}

ProgramPath FindProgramBeside(const std::string& name, std::initializer_list<const char*> alsoAt) {
  ProgramPath out;
  std::error_code ec;
  // The link gives the running executable's real location, even when it was started through a
  // symbolic link or a relative name.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    out.problem = "not found beside g16 (" + ec.message() + " reading /proc/self/exe)";
    return out;
  }
  const fs::path dir = self.parent_path();
  std::vector<fs::path> places{dir / name};
  for (const char* p : alsoAt) places.push_back(dir / p);
  // The first match wins: the program's own folder, then the alsoAt entries in the order given.
  for (const fs::path& p : places) {
    // Both tests are needed, since a folder can also pass X_OK. The error code overload makes an
    // absent path a plain false instead of an exception.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) {
      out.found = true;
      // Folds the ".." by text alone: /x/cli/../bench/g16-bench becomes /x/bench/g16-bench.
      out.path = p.lexically_normal();
      return out;
    }
  }
  out.problem = "not found beside " + dir.string();
  return out;
}

void Stages::Begin(const std::string& what) {
  what_ = what;
  open_ = true;
  start_ = std::chrono::steady_clock::now();
  if (!quiet_) std::cerr << "g16: " << what << " ..." << std::endl;
}

void Stages::End(const std::string& detail) {
  // Cleared before the quiet return, so that a later Finish does not end the same stage twice,
  // whether or not lines are printed.
  open_ = false;
  if (quiet_) return;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  std::cerr << "g16: " << what_ << (detail.empty() ? "" : " (" + detail + ")") << " done in "
            << prover::FormatDuration(took) << std::endl;
}


void CheckOutputs(std::initializer_list<std::string> paths, const std::vector<std::string>& inputs) {
  std::vector<fs::path> list;
  for (const std::string& p : paths)
    if (p != kStdout) list.emplace_back(p);
  // list lacks the "-" entries, so more than one missing means a clash: two paths both "-" give 0
  // + 1 < 2 and fail, while one "-" of two gives 1 + 1 < 2, which is false.
  if (list.size() + 1 < paths.size()) Fail(kStdout, "names standard output for two outputs");
  if (auto r = prover::ResolveOutputs(list); !r.ok()) Fail("", r.error().message);
  // stat follows links at both ends; an input that cannot be read gets its own
  // error when it is read.
  for (const std::string& out : paths) {
    struct stat o {};
    // An output that does not exist yet cannot be one of the inputs, so a failed stat skips it.
    if (out == kStdout || ::stat(out.c_str(), &o) != 0) continue;
    for (const std::string& in : inputs) {
      struct stat i {};
      if (::stat(in.c_str(), &i) == 0 && i.st_dev == o.st_dev && i.st_ino == o.st_ino)
        Fail(out, "names the same file as the input " + in + " (an output never replaces what the run reads)");
    }
  }
}

std::string FollowedOutput(const std::string& path) {
  const fs::path p(path);
  Result<std::vector<fs::path>> r = prover::ResolveOutputs(std::span(&p, 1));
  if (!r.ok()) Fail("", r.error().message);
  return r->front().string();
}

void WriteOutputs(std::initializer_list<std::pair<std::string, std::string_view>> files) {
  std::vector<prover::OutputFile> list;
  for (const auto& [path, data] : files)
    if (path != kStdout) list.push_back({path, data});
  // Files go first: if they cannot be written, nothing has reached standard output.
  if (Status s = prover::WriteFilesAtomic(list)) Fail("", s->message);
  for (const auto& [path, data] : files) {
    if (path != kStdout) continue;
    std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The flush forces buffered bytes out, so a full disk or similar write error shows in the
    // stream state tested next.
    std::cout.flush();
    if (!std::cout) Fail("standard output", "could not be written");
  }
}

}  // namespace g16::cli
