#pragma once
// The broker options `g16 worker` and `g16 submit` share, and the connection
// they make.
#include <chrono>
#include <memory>
#include <string>

#include "cli/common.hpp"
#include "queue/nats.hpp"

namespace g16::cli {

struct QueueArgs {
  std::string url;
  std::string stream = "G16";
  std::string creds, tokenFile, tlsCa;
  std::string streamOption = "--stream";  // its name in an error
};
void AddQueueArgs(CLI::App* cmd, QueueArgs& q);
// Connected, or the command ends with the broker's one line.
std::unique_ptr<queue::Connection> OpenQueue(const QueueArgs& q, const std::string& name);
// 250ms, 90s, 10m, 2h; a bare number is seconds. Anything else ends the command.
std::chrono::milliseconds ParseDuration(const std::string& option, const std::string& text);

}  // namespace g16::cli
