#pragma once
// What the benchmarks that drive the real command share: whole files, medians, and
// child processes (the command as a server or worker, a broker) that end with
// the benchmark, also when it dies first.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace g16::bench {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A child process whose standard error is read until a line holding `mark`;
// what follows the mark on that line is returned (a port, say).
struct Child {
  pid_t pid = -1;
  int err = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
};

inline Result<std::string> Spawn(Child& c, std::vector<std::string> argv, const std::string& mark) {
  int out[2];
  if (pipe(out) != 0) return Error{"pipe failed"};
  c.pid = fork();
  if (c.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  c.err = out[0];
  if (c.pid < 0) return Error{"fork failed"};
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    const size_t at = text.find(mark);
    if (at != std::string::npos) {
      const size_t end = text.find('\n', at);
      if (end != std::string::npos) return text.substr(at + mark.size(), end - at - mark.size());
    }
  }
  return Error{argv[0] + " did not start: " + text};
}

}  // namespace g16::bench
