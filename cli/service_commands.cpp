// g16-service's service commands: the real ones (see cli/service.hpp).
#include "cli/service.hpp"

namespace g16::cli {

std::vector<Command> AddServiceCommands(CLI::App& app) { return {AddServe(app), AddWorker(app), AddSubmit(app)}; }

void StartServiceProgram(int, char**) {}

}  // namespace g16::cli
