/*
 * Turns the command line's queue options into an open connection and a callback that submits one
 * request body per call and returns its outcome.
 */
#include "cli/serve_queue.hpp"

#include "cli/common.hpp"
#include "queue/submit.hpp"

namespace g16::cli {

void AddForwardArgs(CLI::App* cmd, QueueArgs& q) {
  q.streamOption = "--queue-stream";
  CLI::Option* url =
      cmd->add_option("--queue", q.url, "nats://HOST:PORT (or several, comma separated): enqueue proofs for g16 worker instead of proving here");
  // Help shows the value q.stream holds at this moment, so any default must be set before this
  // call.
  cmd->add_option("--queue-stream", q.stream, "the workers' job stream")->capture_default_str()->needs(url);
  CLI::Option* creds = cmd->add_option("--queue-creds", q.creds, "a NATS .creds file (user JWT and NKey seed)")->needs(url);
  // Giving both this and --queue-creds is a parse error, as is either without --queue.
  cmd->add_option("--queue-token-file", q.tokenFile, "a file holding the broker's token")->needs(url)->excludes(creds);
  cmd->add_option("--queue-tls-ca", q.tlsCa, "CA certificates (PEM) to check the broker's TLS certificate with")->needs(url);
}

std::unique_ptr<queue::Connection> ForwardToQueue(const QueueArgs& q, serve::ServiceOptions& o) {
  std::unique_ptr<queue::Connection> c = OpenQueue(q, "g16 serve");
  queue::Connection* conn = c.get();
  // Captures a raw pointer because the caller receives ownership, and copies the stream name so
  // the callback doesn't depend on q's lifetime.
  o.forward = [conn, stream = q.stream](const std::string& key, std::string_view body, std::string_view type) {
    queue::SubmitOptions so;
    so.streams.stream = stream;
    so.key = key;
    so.id = queue::NewJobId();
    so.freshId = true;
    // A JSON witness is whatever is not a .wtns, as the worker reads it.
    return queue::Forward(*conn, so, body, std::string(type));
  };
  return c;
}

}  // namespace g16::cli
