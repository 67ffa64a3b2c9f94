#pragma once
// Proving jobs on a NATS JetStream broker: the streams, the worker that takes
// jobs from them, and the client that submits one and waits for its result.
//
// A job is a message on g16.prove.NAME in the work-queue stream (default G16;
// another stream's name in lower case replaces g16 in every subject)
// whose body is the witness (a .wtns, or the JSON array of witness.json) and
// whose headers carry its id (Nats-Msg-Id, so a job sent twice is stored once)
// and the witness's media type. Its result, the JSON a `g16 serve` request
// would get, goes to g16.result.ID in the results stream (G16_RESULTS), which
// keeps one message per job for a bounded time: a client that comes back with
// the same id finds it there.
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "service/keys.hpp"

namespace g16::queue {

// Headers beside Nats-Msg-Id.
inline constexpr const char* kIdHeader = "G16-Job";
inline constexpr const char* kTypeHeader = "Content-Type";
inline constexpr const char* kWorkerHeader = "G16-Worker";

// The client's text for a failure that just happened on this thread.
std::string Describe(natsStatus s);

// A witness leaves memory with its message: the body is the client library's
// buffer, which is the message owner's to clear before it is freed.
void WipeBody(natsMsg* m);

// 1 to 64 of A-Z a-z 0-9 _ -: one subject token, and safe in a log line.
bool ValidJobId(std::string_view id);
// 128 random bits in hex: ids of different clients never meet.
std::string NewJobId();

struct ConnectOptions {
  std::string url;        // one or more, comma separated
  std::string credsFile;  // a .creds file (user JWT and NKey seed)
  std::string token;
  std::string tlsCa;      // CA certificates, PEM; also makes TLS required
  std::string name;       // the connection's name in the server's monitoring
};

// One connection and its JetStream context; reconnects on its own for as long
// as it lives (the client buffers what is published meanwhile).
class Connection {
 public:
  // The first connect must succeed: a refused login or an unreachable server is
  // an error ("<url>: <why>").
  static Result<std::unique_ptr<Connection>> Open(const ConnectOptions& o);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* nc() const { return nc_; }
  jsCtx* js() const { return js_; }
  const std::string& url() const { return url_; }

 private:
  Connection() = default;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::string url_;
};

struct StreamOptions {
  std::string stream = "G16";  // the results stream is this name + "_RESULTS"
  int replicas = 1;
  std::chrono::seconds resultAge{3600};
  std::chrono::seconds dedupWindow{600};
};
std::string ResultsStream(const StreamOptions& s);
// The stream's name in lower case leads its subjects, so queues under other
// names share a broker without overlapping: G16 takes g16.prove.NAME and
// answers on g16.result.ID.
std::string JobSubject(const StreamOptions& s, std::string_view key);
std::string ResultSubject(const StreamOptions& s, std::string_view id);

// Creates the two streams, or adds the keys' subjects to the job stream that is
// there (the union with what other workers serve), so a job for a key no
// worker ever served has no stream to go to and its submitter hears so at once.
Status EnsureStreams(Connection& c, const StreamOptions& s, const std::vector<std::string>& keys);

// Whether the stream exists and lists the subject (false when it does not exist).
Result<bool> StreamTakes(Connection& c, const std::string& stream, const std::string& subject);

// The last message on a subject of a stream, if any: (body, found).
Result<std::optional<std::string>> LastMessage(Connection& c, const std::string& stream, const std::string& subject);

}  // namespace g16::queue
