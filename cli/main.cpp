// The g16 command: one file per subcommand (see common.hpp for the exit status
// and the error line every one of them keeps).
#include <CLI/CLI.hpp>
#include <gmp.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common.hpp"
#include "cli/service.hpp"
#include "cli/version.hpp"
#include "cli/wait_policy.hpp"
#include "core/commit.hpp"
#include "core/parallel.hpp"

namespace {

using namespace g16::cli;

// The first word that is not an option names the subcommand; one that names
// none gets a line that says so (the option reader would only ask for one).
void CheckSubcommandName(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word.starts_with('-')) continue;
    for (const CLI::App* sub : app.get_subcommands({}))
      if (sub->check_name(std::string(word))) return;
    throw Failure{"unknown subcommand \"" + std::string(word) + "\" (see g16 --help)"};
  }
}

int Run(int argc, char** argv) {
  CLI::App app{"g16: Groth16 proofs over BN254"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersionLine);
  std::vector<Command> commands{AddProve(app), AddVerify(app),  AddSetup(app), AddBench(app),
                                 AddExport(app), AddCheck(app),  AddConvert(app), AddPtau(app),
                                 AddR1cs(app),  AddWtns(app),    AddZkey(app)};
  for (Command& c : AddServiceCommands(app)) commands.push_back(std::move(c));
  commands.push_back(AddVersion(app));
  CheckSubcommandName(app, argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "g16: " << OneLine(e.what()) << " (see g16 --help)" << std::endl;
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

// The pool's line, for the handlers below that cannot build a string.
constexpr char kThreadLine[] = "g16: the thread library stopped the run: could not start threads or allocate memory\n";
constexpr std::string_view kThreadText(kThreadLine);
static_assert(kThreadText.starts_with("g16: ") && kThreadText.ends_with('\n') &&
              kThreadText.substr(5, kThreadText.size() - 6) == g16::kThreadStartFailure);

// One line ends a run, whichever threads fail: the first to come writes it
// whole, in one write(2), and any other that is about to end the process waits
// until it is out. (Written in pieces, the line could lose its text to a pool
// thread that ended the process between "g16: " and the message.)
// 0: no line yet, 1: being written, 2: written.
std::atomic<int> lineState{0};

void EmitLine(const char* text, size_t n) noexcept {
  int expected = 0;
  if (!lineState.compare_exchange_strong(expected, 1)) {
    lineState.wait(1);
    return;
  }
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
  lineState.store(2);
  lineState.notify_all();
}

void OnExit(int status, void*) {
  if (status == 0 || returned.load()) return;
  EmitLine(kThreadLine, sizeof kThreadLine - 1);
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

// A pool thread failing after the run has already failed (out of memory, most
// often) adds no line of its own.
void Report(const std::string& line) {
  std::cerr.flush();
  try {
    const std::string whole = "g16: " + OneLine(line) + "\n";
    EmitLine(whole.data(), whole.size());
  } catch (const std::bad_alloc&) {
    constexpr std::string_view kOom = "g16: out of memory\n";
    EmitLine(kOom.data(), kOom.size());
  }
}

int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    Report(f.line);
  } catch (const std::bad_alloc&) {
    Report("out of memory");
  } catch (const std::exception& e) {
    Report(e.what());
  }
  return kError;
}

// The thread pool starts some of its threads from threads of its own, and when
// that fails (a process limit, no memory for the stack) its exception has no
// caller to reach: the library ends the process through std::terminate. That is
// the pool giving up, as when it fails on the run's own thread: the same line
// and status, once no output is half written. Anything else that ends here is a
// fault of ours and aborts as before.
std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void OnTerminate() {
  const char* line = nullptr;
  if (::gettid() != ::getpid()) {
    if (const std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::bad_alloc&) {
        line = "g16: out of memory\n";
      } catch (const std::exception&) {
        line = kThreadLine;
      } catch (...) {
      }
    }
  }
  if (line == nullptr) {
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
  }
  EmitLine(line, std::strlen(line));
  g16::HoldCommits();
  ::_exit(kError);
}

// The sanitizers' leak check, where the build has one; the normal exit runs it.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

// A run that ended in an error may leave pool threads half started (the one
// whose start failed is never released); the libraries' destructors at exit
// would tear the pool down under them, which ends in an abort. Nothing of the
// run needs them: its outputs are removed and only the streams need flushing.
[[noreturn]] void EndFailedRun(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  ::_exit(status);
}

}  // namespace

// Ctrl-C or a service manager's SIGTERM in the middle of a long write (a
// ceremony's output takes minutes): the temporary file goes, then the signal
// ends the process as it would have. `serve` and `worker` put their own
// handlers in place of this one, for a shutdown that finishes their work.
void OnStopSignal(int sig) {
  g16::RemoveTempFiles();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int main(int argc, char** argv) {
  StartServiceProgram(argc, argv);
  DefaultToSleepingWorkers(argc, argv);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnStopSignal);
  ::on_exit(OnExit, nullptr);
  previousTerminate = std::set_terminate(OnTerminate);
  mp_set_memory_functions(GmpAllocate, GmpReallocate, GmpFree);
  const int status = Main(argc, argv);
  returned.store(true);
  if (status == kError) EndFailedRun(status);
  return status;
}
