#pragma once
// `g16 serve --queue`: the HTTP front end hands each proof to the workers of a
// NATS JetStream queue (see queue/) and answers with their result, so the HTTP
// tier and the proving tier grow apart.
#include <memory>
#include <string>

#include "cli/queue_args.hpp"
#include "cli/serve_service.hpp"
#include "queue/nats.hpp"

namespace g16::cli {

// --queue URL and the broker's options beside it, as the workers' but named
// --queue-stream, --queue-creds, --queue-token-file and --queue-tls-ca (serve's
// own --token-file is its clients' bearer token).
void AddForwardArgs(CLI::App* cmd, QueueArgs& q);

// Connects (or ends the command with the broker's line) and sets o.forward;
// the connection must outlive the service.
std::unique_ptr<queue::Connection> ForwardToQueue(const QueueArgs& q, serve::ServiceOptions& o);

}  // namespace g16::cli
