#pragma once
// serve, worker and submit run in g16-service, the same command with the HTTP
// server and the NATS client linked in. Those libraries start OpenSSL and more
// before main, 2 to 3 ms of every run, which a proof or a verification has no
// use for; g16 itself links neither and starts g16-service, installed beside
// it, for the three commands.
#include <vector>

#include "cli/common.hpp"

namespace g16::cli {

// A service command's name and its line in the help, the same in both programs.
struct ServiceCommandName {
  const char* name;
  const char* about;
};
inline constexpr ServiceCommandName kServeCommand{"serve", "a proving service over HTTP that loads each key once"};
inline constexpr ServiceCommandName kWorkerCommand{"worker", "prove the jobs of a NATS JetStream queue"};
inline constexpr ServiceCommandName kSubmitCommand{"submit",
                                                   "have a proof made by the workers of a NATS JetStream queue"};
inline constexpr ServiceCommandName kServiceCommands[] = {kServeCommand, kWorkerCommand, kSubmitCommand};

inline constexpr char kServiceProgram[] = "g16-service";

// The three commands: the service's own in g16-service, in g16 entries that
// only show in the help (and say where g16-service was looked for when it is
// not there to take over).
std::vector<Command> AddServiceCommands(CLI::App& app);

// In g16: when the command line names a service command, g16-service takes the
// process over with the same arguments (found beside this executable through
// /proc/self/exe, never through PATH or a shell); returns when it cannot be
// started, and the command's entry then fails with the reason. In g16-service:
// nothing.
void StartServiceProgram(int argc, char** argv);

}  // namespace g16::cli
