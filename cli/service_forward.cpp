// g16's service commands: g16-service runs them (see cli/service.hpp).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cli/service.hpp"

namespace g16::cli {

namespace {

// The command the line names: its first word that is no option, as the option
// reader takes it (the top level has no option that takes a value).
bool NamesServiceCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word.starts_with('-')) continue;
    for (const ServiceCommandName& c : kServiceCommands)
      if (word == c.name) return true;
    return false;
  }
  return false;
}

// Why g16-service did not start, for the command's entry to report.
std::string& StartFailure() {
  static std::string why;
  return why;
}

}  // namespace

void StartServiceProgram(int argc, char** argv) {
  if (!NamesServiceCommand(argc, argv)) return;
  const ProgramPath service = FindProgramBeside(kServiceProgram, {});
  if (!service.found) {
    StartFailure() = service.problem;
    return;
  }
  // argv[0] stays as the user typed it, for the usage lines.
  ::execv(service.path.c_str(), argv);
  StartFailure() = std::strerror(errno);
}

std::vector<Command> AddServiceCommands(CLI::App& app) {
  std::vector<Command> out;
  for (const ServiceCommandName& c : kServiceCommands) {
    CLI::App* cmd = app.add_subcommand(c.name, c.about);
    // Whatever follows is the service program's to read, --help included.
    cmd->set_help_flag();
    cmd->prefix_command();
    out.push_back({cmd, [] () -> int { Fail(kServiceProgram, StartFailure()); }});
  }
  return out;
}

}  // namespace g16::cli
