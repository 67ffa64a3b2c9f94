#pragma once
// What every subcommand of the g16 command shares: the error line, the common
// options, stage lines, file reading and writing.
//
// Exit status: 0 success (verify: the proof is valid), 1 a well-formed proof that
// does not verify, 2 any error (usage, unreadable or malformed file, files that do
// not belong together). Every error is one line on stderr: "g16: <file>: <problem>".
#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/result.hpp"

namespace g16::cli {

constexpr int kValid = 0;
constexpr int kInvalid = 1;
constexpr int kError = 2;

// The error line's pieces (core/failure.hpp), under the names the
// subcommands have always used.
using g16::Fail;
using g16::Failure;
using g16::OneLine;
using g16::ReadFile;
using g16::Take;
using g16::Warn;

struct Common {
  int threads = 0;
  bool quiet = false;
};
void AddCommon(CLI::App* cmd, Common& c);
// --threads N, 0 (all cores) to kMaxThreads; anything above is a usage error.
CLI::Option* AddThreads(CLI::App* cmd, int& threads);
// Sets the team size for the run; an OMP_NUM_THREADS above kMaxThreads is refused
// like the option.
void ApplyThreads(const Common& c);

// The JS tool's users write -n="NAME" and -e="TEXT", which CLI11 reads as
// "=NAME" after a short option: JsStyle drops that '='. Not for a secret,
// whose transformed copies CLI11 would free unwiped: read one through
// JsText, then WipeSecret.
CLI::Option* JsStyle(CLI::Option* o);
std::string_view JsText(std::string_view s);
// A secret option's text (a contribution's entropy) is held twice, in the
// bound string and in CLI11's results of the option: both are overwritten.
void WipeSecret(CLI::Option* o, std::string& bound);
// Before a secret is drawn: a crash of this process writes no core file
// (the contribution's secret and entropy would be in it), and no other
// process of the same user may attach to read its memory.
void KeepOutOfCoreDumps();

// Stage lines on stderr with the time each stage took.
class Stages {
 public:
  explicit Stages(bool quiet) : quiet_(quiet) {}
  void Begin(const std::string& what);
  void End(const std::string& detail = "");
  // For a library step that names its stages as they start: each name ends
  // the stage still open and begins its own; Finish ends the last one.
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& what) {
      Finish();
      Begin(what);
    };
  }
  void Finish() {
    if (open_) End();
  }

 private:
  bool quiet_;
  bool open_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
};


// "-" as an output path: standard output, for every output written through
// WriteOutputs.
inline constexpr char kStdout[] = "-";

// The checks that would make a later write fail, run before any work: each
// output is a regular file or absent (links are followed), in a writable folder,
// no two outputs name the same file, and none names one of the run's inputs
// (same device and inode, whatever the spelling or link: the input would be
// replaced by what was made from it).
void CheckOutputs(std::initializer_list<std::string> paths, const std::vector<std::string>& inputs = {});
// Where an output will be written: the file a symbolic link names (the link
// stays), for the writers that stream a file of their own.
std::string FollowedOutput(const std::string& path);
// The outputs of one run, written as a pair: all replaced or none (see
// prover::WriteFilesAtomic); one named "-" goes to standard output, after the
// files.
void WriteOutputs(std::initializer_list<std::pair<std::string, std::string_view>> files);

// An executable installed beside this one: its folder from /proc/self/exe,
// never PATH or a shell, or one of `alsoAt` (relative to that folder).
struct ProgramPath {
  bool found = false;
  std::filesystem::path path;
  std::string problem;  // when not found: "not found beside DIR"
};
ProgramPath FindProgramBeside(const std::string& name, std::initializer_list<const char*> alsoAt);

// One subcommand: registered on the app, run when it was the one parsed.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

Command AddProve(CLI::App& app);
Command AddVerify(CLI::App& app);
Command AddSetup(CLI::App& app);
Command AddBench(CLI::App& app);
Command AddExport(CLI::App& app);
// The subcommands of export beside vk.
Command AddExportSolidity(CLI::App* exportCmd);
Command AddExportCalldata(CLI::App* exportCmd);
Command AddCheck(CLI::App& app);
Command AddConvert(CLI::App& app);
Command AddServe(CLI::App& app);
Command AddPtau(CLI::App& app);
Command AddR1cs(CLI::App& app);
Command AddWtns(CLI::App& app);
Command AddZkey(CLI::App& app);
Command AddWorker(CLI::App& app);
Command AddSubmit(CLI::App& app);
Command AddVersion(CLI::App& app);

}  // namespace g16::cli
