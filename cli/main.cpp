// The g16 command: one file per subcommand (see common.hpp for the exit status
// and the error line every one of them keeps).
#include <CLI/CLI.hpp>
#include <gmp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "cli/common.hpp"

namespace {

using namespace g16::cli;

int Run(int argc, char** argv) {
  CLI::App app{"g16: Groth16 proofs over BN254"};
  app.require_subcommand(1);
  const std::vector<Command> commands{AddProve(app), AddVerify(app), AddSetup(app), AddBench(app),
                                      AddServe(app)};
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "g16: " << e.what() << " (see g16 --help)" << std::endl;
    return kError;
  }
  for (const Command& c : commands)
    if (c.app->parsed()) return c.run();
  return kError;
}

// The OpenMP runtime ends the process with exit(1) from inside a region when it
// cannot start a thread or allocate a team (a process limit, no memory for the
// stacks), after its own line "libgomp: ...". Status 1 means "proof is invalid"
// here, so a non-zero exit from anywhere but main's own return becomes an error.
std::atomic<bool> returned{false};

void OnExit(int status, void*) {
  if (status == 0 || returned.load()) return;
  static constexpr char kLine[] = "g16: the thread library stopped the run: could not start threads or allocate memory\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(kError);
}

// GMP's own allocator prints a line and aborts when memory runs out, inside
// whichever number conversion asked; thrown instead, the failure reaches the one
// "out of memory" line like any other. GMP allocates only in its C code, which
// the unwinder passes through; what it leaks on the way out does not matter to a
// run that ends there.
void* GmpAllocate(size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* GmpReallocate(void* old, size_t, size_t n) {
  void* p = std::realloc(old, n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void GmpFree(void* p, size_t) { std::free(p); }

int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << "g16: " << f.line << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << "g16: out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "g16: " << e.what() << std::endl;
  }
  return kError;
}

}  // namespace

int main(int argc, char** argv) {
  ::on_exit(OnExit, nullptr);
  mp_set_memory_functions(GmpAllocate, GmpReallocate, GmpFree);
  const int status = Main(argc, argv);
  returned.store(true);
  return status;
}
