#pragma once
// `g16 serve --queue`: the HTTP front end hands each proof to the workers of a
// NATS JetStream queue (see queue/) and answers with their result, so the HTTP
// tier and the proving tier grow apart.
#include <memory>
#include <string>

#include "cli/serve_service.hpp"
#include "queue/nats.hpp"

namespace g16::cli {

// Connects (or ends the command with the broker's line) and sets o.forward;
// the connection must outlive the service.
std::unique_ptr<queue::Connection> ForwardToQueue(const std::string& url, serve::ServiceOptions& o);

}  // namespace g16::cli
