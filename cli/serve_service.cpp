#include "cli/serve_service.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <omp.h>
#include <poll.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <new>
#include <sstream>
#include <utility>

#include "binfmt/container.hpp"
#include "prover/prover.hpp"
#include "service/job.hpp"

namespace g16::cli::serve {

namespace {

using Clock = std::chrono::steady_clock;

// A body that stops for this long is dropped (the whole body has its own
// deadline, ConnectionLimits::bodyTimeout).
constexpr time_t kReadTimeoutSeconds = 10;
constexpr time_t kWriteTimeoutSeconds = 10;
// A body declared past --max-body is read (and dropped) up to this much, so a
// client that sent it without waiting reads its 413 rather than a reset; past
// that the connection is closed unread.
constexpr size_t kMostDrained = size_t{64} << 20;

// Failure kinds listed in /metrics from the start, so a rate over them exists before the first failure.
constexpr std::array<std::string_view, 19> kKinds{
    "unauthorized",    "unknown_key",    "no_verification_key",    "body_too_large", "body_timeout",
    "body_unreadable", "bad_request",    "witness_mismatch",       "queue_full",     "client_gone",
    "prove_error",     "internal",       "not_found",              "header_timeout", "too_many_connections",
    "unsupported_media_type", "key_changed", "conflicting_length", "unsatisfied"};

// Whatever follows the prefix is the key name. Precheck cuts it off by length and the routes
// capture it with (.*), so both must use these same constants.
constexpr std::string_view kProvePrefix = "/v1/prove/";
constexpr std::string_view kVerifyPrefix = "/v1/verify/";
bool IsKeyPath(const std::string& path) { return path.starts_with(kProvePrefix) || path.starts_with(kVerifyPrefix); }

// Messages can quote request text, so they go through the writer, which escapes quotes and control
// characters. The explicit length keeps an embedded zero byte from cutting the message short.
std::string ErrorJson(const std::string& message) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("error");
  w.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// Per request, on the connection thread that serves it: when it began and how
// many body bytes it read, for the log line.
struct RequestTrace {
  // Stays false when a request is logged without having reached the pre-routing or the
  // 100-continue handler; Log then prints "-" for the time.
  bool started = false;
  Clock::time_point start;
  size_t bodyBytes = 0;
  // Set by CloseAfter and acted on in Log, because the socket may only be shut down once the
  // answer has been written.
  bool mustClose = false;
};
thread_local RequestTrace tTrace;

// A path as the log shows it: printable ASCII only, bounded, so a request cannot
// forge or flood log lines.
std::string LoggedPath(const std::string& path) {
  // A line break in a path becomes '?', as does each byte of a multi-byte character. A path of 161
  // bytes shows its first 160 and then "...".
  std::string out;
  for (char c : path.substr(0, 160)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (path.size() > 160) out += "...";
  return out;
}

// The handlers get no handle on their connection, so the socket is found by
// its two addresses, which name one TCP connection. The prover thread asks it,
// before each proof, whether the client is still there: a client that gave up
// while queued then costs nothing. A client that only half-closes (shuts down
// its sending side and waits) reads as gone; HTTP clients do not do that.
class ConnectionProbe {
 public:
  // Walks the process's open descriptors and keeps the first socket that matches the request. If
  // none does, or /proc cannot be opened, fd_ stays -1: Gone then says false, so the proof is
  // still made, and Shutdown does nothing.
  static ConnectionProbe Find(const httplib::Request& req) {
    ConnectionProbe p;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      try {
        fd = std::stoi(entry.path().filename().string());
      } catch (const std::exception&) {
        continue;
      }
      struct stat st {};
      // A descriptor may be closed by another thread between the listing and this call; fstat then
      // fails and the entry is skipped. Files and directories drop out here too.
      if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      if (Matches(fd, req.remote_addr, req.remote_port, req.local_port)) {
        // The number is only borrowed. The library owns the socket and closes it, so a probe can
        // be copied freely and never closes anything.
        p.fd_ = fd;
        p.addr_ = req.remote_addr;
        p.port_ = req.remote_port;
        p.localPort_ = req.local_port;
        break;
      }
    }
    return p;
  }

  // Ends the connection in both directions, after what was written.
  void Shutdown() const {
    // The number may belong to another connection by now, so the addresses are compared again
    // first. shutdown leaves the descriptor open for its owner to close.
    if (fd_ >= 0 && Matches(fd_, addr_, port_, localPort_)) shutdown(fd_, SHUT_RDWR);
  }

  bool Gone() const {
    if (fd_ < 0) return false;
    // The descriptor may have been closed and reused by another connection.
    if (!Matches(fd_, addr_, port_, localPort_)) return true;
    // The zero timeout makes poll return at once. POLLHUP and POLLERR are reported without being
    // asked for; only POLLRDHUP has to be requested.
    pollfd p{fd_, static_cast<short>(POLLRDHUP), 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  // Asks for numeric forms only, so no name lookup can hold up a thread and the host text can be
  // compared with the request's remote_addr.
  static bool Endpoint(const sockaddr_storage& sa, socklen_t len, std::string& host, int& port) {
    char h[NI_MAXHOST], s[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, h, sizeof h, s, sizeof s,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return false;
    host = h;
    port = std::atoi(s);
    return true;
  }
  static bool Matches(int fd, const std::string& addr, int port, int localPort) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    std::string host, localHost;
    int p = -1, lp = -1;
    // A listening socket has no peer, so getpeername fails and rules it out, although it shares
    // the local port.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || !Endpoint(sa, len, host, p)) return false;
    // The call above overwrote len with the size of the peer's address; it must hold the full
    // buffer size again before the buffer is reused.
    len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || !Endpoint(sa, len, localHost, lp))
      return false;
    return p == port && lp == localPort && host == addr;
  }

  int fd_ = -1;
  std::string addr_;
  int port_ = -1, localPort_ = -1;
};

}  // namespace

namespace {

// The keys' proofs and checks, every kind a request can fail by, and the answers by status.
MetricSeries Series(const std::vector<std::shared_ptr<const LoadedKey>>& keys) {
  MetricSeries s;
  for (const auto& k : keys) {
    s.keys.push_back(k->info().name);
    if (k->info().canVerify) s.verifiable.push_back(k->info().name);
  }
  s.kinds.assign(kKinds.begin(), kKinds.end());
  s.responses = true;
  return s;
}

}  // namespace

// One proof request on its way to the prover thread. The raw key pointer is good because the
// service keeps its keys for its whole life. ProverLoop fulfils `done` once, and HandleProve is
// blocked until it does.
struct Service::Job {
  const LoadedKey* key;
  ProveJob run;
  ConnectionProbe connection;
  std::promise<Outcome<std::string>> done;
};

Service::Service(std::vector<std::shared_ptr<const LoadedKey>> keys, ServiceOptions options)
    : keys_(std::move(keys)),
      options_(std::move(options)),
      metrics_(std::make_unique<ProofMetrics>(Series(keys_))),
      connections_(options_.connections, [this](std::string_view kind) { metrics_->Failure(kind); }) {}

Service::~Service() { StopProver(); }

void Service::Start() {
  for (const auto& k : keys_) {
    auto file = options_.keyFiles.find(k->info().name);
    if (k->info().format != "zkey" || file == options_.keyFiles.end()) continue;
    if (auto w = MappedKeyWatch::Watch(file->second)) watches_.emplace(k.get(), std::move(w));
  }
  prover_ = StartThread([this] { ProverLoop(); });
  connections_.Start();
}

void Service::StopProver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (prover_.joinable()) prover_.join();
  connections_.Stop();
}

// The pointer stays good while the service lives. If two keys bear the same name, the first one
// answers.
const LoadedKey* Service::Find(const std::string& name) const {
  for (const auto& k : keys_)
    if (k->info().name == name) return k.get();
  return nullptr;
}

// Claims one of maxQueue + 1 places: the waiting requests plus the one being proved. With maxQueue
// 4, five get in and the sixth is refused. Each true must be paired with one decrement of
// admitted_.
bool Service::Admit() {
  // A failed exchange loads the current count into n, so the limit is tested again on each round.
  // A separate test and increment would let two threads both take the last place.
  size_t n = admitted_.load();
  do {
    if (n >= options_.maxQueue + 1) return false;
  } while (!admitted_.compare_exchange_weak(n, n + 1));
  return true;
}

// Estimates the time to work off a full queue: a mean of 2.5 s with maxQueue 3 gives 2.5 * 4 = 10
// s. With no proof made yet the product is 0 and the clamp answers 1; the ceiling is one hour.
int Service::RetryAfterSeconds() const {
  const double wait = metrics_->MeanProofSeconds() * static_cast<double>(options_.maxQueue + 1);
  return static_cast<int>(std::clamp(std::ceil(wait), 1.0, 3600.0));
}

// Counts the failure as well as answering, so callers must not count it again. The body it sets
// also makes the error handler in Install leave the response alone.
void Service::Refuse(httplib::Response& res, const Refusal& r) const {
  metrics_->Failure(r.kind);
  res.status = r.status;
  if (r.status == 503) res.set_header("Retry-After", std::to_string(RetryAfterSeconds()));
  res.set_content(ErrorJson(r.message), "application/json");
}

namespace {

#ifdef G16_SERVE_TEST_HOOKS
// Test builds only (the g16-test-hooks binary, never installed): with
// G16_TEST_PROVER_GATE naming a FIFO, the prover thread reads one byte from it
// before each proof, so a test decides when a proof may finish and can look
// at the queue behind it without racing the proof.
void HoldForTest() {
  static const int gate = [] {
    const char* path = std::getenv("G16_TEST_PROVER_GATE");
    return path == nullptr ? -1 : ::open(path, O_RDONLY | O_CLOEXEC);
  }();
  char c;
  while (gate >= 0 && ::read(gate, &c, 1) < 0 && errno == EINTR) {
  }
}
#else
void HoldForTest() {}
#endif

}  // namespace

std::optional<Refusal> Service::KeyChanged(const LoadedKey* key) {
  auto w = watches_.find(key);
  if (w == watches_.end() || !w->second->Changed()) return std::nullopt;
  if (!std::exchange(reportedChange_[key], true)) {
    std::cerr << ("g16: key " + key->info().name + ": " + LoggedPath(w->second->path()) +
                  " changed since it was loaded (written or truncated in place): its proofs get 503 until a "
                  "restart\n")
              << std::flush;
  }
  return Refusal{503, "key_changed",
                 "key " + key->info().name + ": its file changed since the service loaded it: try another instance"};
}

void Service::ProverLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job->connection.Gone()) {
      job->done.set_value(Refusal{499, "client_gone", "the client closed the connection before its proof began"});
      continue;
    }
    if (std::optional<Refusal> changed = KeyChanged(job->key)) {
      job->done.set_value(std::move(*changed));
      continue;
    }
    const auto start = Clock::now();
    metrics_->SetProving(true);
    HoldForTest();
    Outcome<std::string> out = Guarded<std::string>([&] { return job->run(options_.threads); });
    // A proof that read the file while it changed is no answer.
    if (std::optional<Refusal> changed = KeyChanged(job->key)) out = std::move(*changed);
    metrics_->SetProving(false);
    if (out.ok()) metrics_->Proof(job->key->info().name, std::chrono::duration<double>(Clock::now() - start).count());
    job->done.set_value(std::move(out));
  }
}

namespace {

Refusal TooLarge(size_t limit) {
  return {413, "body_too_large", "request body: larger than --max-body " + std::to_string(limit) + " bytes"};
}

// The whole body, kept only if it fits. A body that does not fit is still read
// to its end (and dropped), so the connection stays in step for the next
// request; a declared length past the limit the library skips by itself.
Outcome<std::string> ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
                              bool keep) {
  std::string body;
  if (req.has_header("Content-Length")) {
    const uint64_t declared = req.get_header_value<uint64_t>("Content-Length");
    if (declared > limit) keep = false;
    if (keep) body.reserve(static_cast<size_t>(declared));
  }
  const size_t most = std::max(limit, kMostDrained);
  bool over = false;
  size_t seen = 0;
  const bool read = reader([&](const char* data, size_t n) {
    if (n > most - seen) return false;
    seen += n;
    over = over || seen > limit;
    if (keep && !over) body.append(data, n);
    return true;
  });
  tTrace.bodyBytes = seen;
  // Whatever is left of the body would be read as the next request.
  if (!read) tTrace.mustClose = true;
  if (Connections::Cut()) return Refusal{408, "body_timeout", "request body: not received in time"};
  if (over) return TooLarge(limit);
  if (!read) return Refusal{400, "body_unreadable", "request body: could not be read"};
  return body;
}

// The library reads a multipart body only through its part-by-part reader.
bool IsMultipart(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type").substr(0, 10);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "multipart/";
}

Refusal Multipart() {
  return {415, "unsupported_media_type",
          "request body: a multipart form is not taken: send the file itself as the body"};
}

// For a connection whose body is not read to its end: whatever follows on it
// is no request, so it ends with this answer.
void CloseAfter(httplib::Response& res) {
  res.set_header("Connection", "close");
  tTrace.mustClose = true;
}

}  // namespace

// The checks that need no body, shared by the handlers and the 100-continue step. The path must
// start with one of the two prefixes. The token comes first, so a caller without it cannot find
// out which keys exist.
std::optional<Refusal> Service::Precheck(const httplib::Request& req, bool peekQueue) const {
  if (!Authorized(req)) return Refusal{401, "unauthorized", "missing or wrong bearer token"};
  const bool prove = req.path.starts_with(kProvePrefix);
  const std::string name = req.path.substr(prove ? kProvePrefix.size() : kVerifyPrefix.size());
  const LoadedKey* key = Find(name);
  if (key == nullptr) return Refusal{404, "unknown_key", "no key named " + LoggedPath(name)};
  // Borrows the wording from Verify, which refuses before reading the body when there is no VK.
  // canVerify is false exactly when vk_ is empty, so a refusal is there to fetch.
  if (!prove && !key->info().canVerify) return key->Verify("").refusal();
  if (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > options_.maxBody)
    return TooLarge(options_.maxBody);
  // Only looks and reserves nothing: the place may be gone by the time the body arrives. The
  // binding decision is Admit's, which is why HandleProve passes false.
  if (prove && peekQueue && admitted_.load() >= options_.maxQueue + 1) return QueueFull();
  return std::nullopt;
}

Refusal Service::QueueFull() const {
  return {503, "queue_full", "the queue is full (" + std::to_string(options_.maxQueue) + " waiting): try again later"};
}

void Service::RefuseAfterBody(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader, const Refusal& r) const {
  if (IsMultipart(req)) {
    size_t seen = 0;
    const bool read = reader([](const httplib::MultipartFormData&) { return true; },
                             [&seen](const char*, size_t n) { return (seen += n) <= kMostDrained; });
    tTrace.bodyBytes = seen;
    if (!read) CloseAfter(res);
  } else if (Outcome<std::string> drained = ReadBody(req, reader, options_.maxBody, false); !drained.ok()) {
    if (drained.refusal().status != 413) CloseAfter(res);
    // A body cut by its deadline is what the log and metrics show.
    if (drained.refusal().status == 408) return Refuse(res, drained.refusal());
  }
  Refuse(res, r);
  if (r.status == 401) res.set_header("WWW-Authenticate", "Bearer");
}

const LoadedKey* Service::AdmitBody(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader, std::string& body) const {
  if (std::optional<Refusal> r = Precheck(req, false)) {
    RefuseAfterBody(req, res, reader, *r);
    return nullptr;
  }
  if (IsMultipart(req)) {
    RefuseAfterBody(req, res, reader, Multipart());
    return nullptr;
  }
  Outcome<std::string> read = ReadBody(req, reader, options_.maxBody, true);
  if (!read.ok()) {
    if (read.refusal().status != 413) CloseAfter(res);
    Refuse(res, read.refusal());
    return nullptr;
  }
  body = std::move(read.value());
  // The body is in: what follows is ours to pace, not the client's.
  Connections::Enter(Phase::kAdmitted);
  return Find(req.matches[1]);
}

void Service::HandleProve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  Outcome<std::string> body = std::string();
  const LoadedKey* key = AdmitBody(req, res, reader, body.value());
  if (key == nullptr) return;
  // A .wtns is known by its magic, whatever the request calls it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.value().data());
  const bool wtns = binfmt::DetectKind({bytes, body.value().size()}) == binfmt::FileKind::kWtns;
  const std::string type = wtns ? "application/octet-stream" : req.get_header_value("Content-Type");
  Outcome<ProveJob> job = key->Prepare(body.value(), type);
  if (!job.ok()) return Refuse(res, job.refusal());
  if (options_.forward) {
    // Checked here as for a proof of its own, so a bad witness never costs
    // the queue a job; the queue's wait is the connection's, not a place in
    // this instance's proof queue.
    Outcome<std::string> out = options_.forward(key->info().name, body.value(), type);
    if (!out.ok()) return Refuse(res, out.refusal());
    return res.set_content(std::move(out.value()) + "\n", "application/json");
  }
  body = std::string();
  // Only a request whose body has arrived takes a place in the queue: a slow
  // upload holds its connection, never a proof's place.
  if (!Admit()) return Refuse(res, QueueFull());
  struct Release {
    std::atomic<size_t>& n;
    ~Release() { --n; }
  } release{admitted_};
  auto j = std::make_shared<Job>(Job{key, std::move(job.value()), ConnectionProbe::Find(req), {}});
  std::future<Outcome<std::string>> done = j->done.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(j));
  }
  wake_.notify_one();
  Outcome<std::string> out = done.get();
  if (!out.ok()) return Refuse(res, out.refusal());
  res.set_content(std::move(out.value()) + "\n", "application/json");
}

void Service::HandleVerify(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  Outcome<std::string> body = std::string();
  const LoadedKey* key = AdmitBody(req, res, reader, body.value());
  if (key == nullptr) return;
  Outcome<Verdict> verdict = key->Verify(body.value());
  if (!verdict.ok()) return Refuse(res, verdict.refusal());
  const std::vector<bool>& valid = verdict.value().valid;
  for (bool v : valid) metrics_->Verification(key->info().name, v);
  // One proof: {"valid":true}; a list: {"valid":[true,false,...]} in its order.
  std::string out = "{\"valid\":";
  if (verdict.value().list) out += '[';
  for (size_t i = 0; i < valid.size(); ++i) out += std::string(i ? "," : "") + (valid[i] ? "true" : "false");
  if (verdict.value().list) out += ']';
  res.set_content(out + "}\n", "application/json");
}

// Needs no lock: the key details are filled in by LoadedKey::Load and the keys are held as const.
void Service::HandleKeys(httplib::Response& res) const {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("keys");
  w.StartArray();
  for (const auto& k : keys_) {
    const KeyInfo& i = k->info();
    w.StartObject();
    w.Key("name");
    w.String(i.name.c_str());
    w.Key("format");
    w.String(i.format.c_str());
    w.Key("nVars");
    w.Int64(i.nVars);
    w.Key("nPublic");
    w.Int64(i.nPublic);
    w.Key("domainSize");
    w.Int64(i.domainSize);
    w.Key("verify");
    w.Bool(i.canVerify);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  res.set_content(std::string(buf.GetString(), buf.GetSize()) + "\n", "application/json");
}

void Service::HandleMetrics(httplib::Response& res) const {
  size_t queued;
  {
    std::lock_guard lock(mutex_);
    queued = queue_.size();
  }
  std::ostringstream gauges;
  gauges << "# HELP g16_queue_depth Proof requests waiting for the prover.\n# TYPE g16_queue_depth gauge\n"
         << "g16_queue_depth " << queued << "\n"
         << "# HELP g16_connections Connections open.\n# TYPE g16_connections gauge\ng16_connections "
         << connections_.Open() << "\n";
  res.set_content(metrics_->Text(gauges.str()), "text/plain; version=0.0.4");
}

// An empty configured token switches the check off. The scheme must be written exactly "Bearer "
// and be followed by at least one character.
bool Service::Authorized(const httplib::Request& req) const {
  // Load balancers probe /healthz without credentials; it tells nothing about keys or proofs.
  if (options_.token.empty() || req.path == "/healthz") return true;
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
         SameToken(options_.token, auth.substr(kBearer.size()));
}

void Service::Log(const httplib::Request& req, const httplib::Response& res) const {
  metrics_->Response(res.status);
  const RequestTrace t = std::exchange(tTrace, RequestTrace{});
  if (t.mustClose) {
    // The library keeps a connection open unless the request asked otherwise.
    ConnectionProbe c = ConnectionProbe::Find(req);
    c.Shutdown();
  }
  // The answer is out: the next request on this connection has its deadline.
  Connections::Enter(Phase::kHeaders);
  if (options_.quiet) return;
  const std::string took = t.started ? prover::FormatDuration(Clock::now() - t.start) : "-";
  const size_t in = std::max(req.body.size(), t.bodyBytes);
  std::ostringstream line;
  line << "g16: " << (req.remote_addr.empty() ? "-" : req.remote_addr) << " " << LoggedPath(req.method) << " " << LoggedPath(req.path) << " "
       << res.status << " " << took << " in " << in << " B out " << res.body.size() << " B\n";
  static std::mutex logMutex;
  std::lock_guard lock(logMutex);
  std::cerr << line.str() << std::flush;
}

void Service::Install(httplib::Server& server) {
  server.new_task_queue = [this] { return connections_.NewQueue(); };
  // The library's default adds SO_REUSEPORT, which lets a second instance bind
  // the same port and take half its connections; a port in use must fail.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_payload_max_length(options_.maxBody);
  // An answer goes out as headers, then body: without this, Nagle holds the
  // body back until the client's delayed ACK, some 40 ms per request.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tTrace = {true, Clock::now(), 0};
    Connections::Enter(Phase::kBody);
    // Two lengths that differ frame the body two ways; whichever the library
    // took, the connection cannot be trusted past this request.
    const size_t lengths = req.get_header_value_count("Content-Length");
    for (size_t i = 1; i < lengths; ++i) {
      if (req.get_header_value("Content-Length", i) == req.get_header_value("Content-Length", 0)) continue;
      Refuse(res, {400, "conflicting_length", "request: Content-Length headers that differ"});
      CloseAfter(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Connection threads only parse and check; every core belongs to the prover thread.
    static thread_local const bool oneThread = (omp_set_num_threads(1), true);
    (void)oneThread;
    // The POST routes check the token themselves, once the body is out of the way.
    if (IsKeyPath(req.path) || Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    Refuse(res, {401, "unauthorized", "missing or wrong bearer token"});
    res.set_header("WWW-Authenticate", "Bearer");
    CloseAfter(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" is refused before it sends a body it cannot use.
  server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    tTrace = {true, Clock::now(), 0};
    Connections::Enter(Phase::kBody);
    if (!IsKeyPath(req.path)) return 100;
    std::optional<Refusal> r = Precheck(req, true);
    if (!r) return 100;
    Refuse(res, *r);
    if (r->status == 401) res.set_header("WWW-Authenticate", "Bearer");
    CloseAfter(res);
    return r->status;
  });
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
  server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = "request refused (HTTP " + std::to_string(res.status) + ")";
    if (res.status == 404) metrics_->Failure("not_found"), message = "no such path";
    if (res.status == 413) metrics_->Failure("body_too_large"), message = "request body: too large";
    res.set_content(ErrorJson(message), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string message = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::bad_alloc&) {
      message = "out of memory";
    } catch (...) {
    }
    Refuse(res, {500, "internal", message});
  });

  server.Post(std::string(kProvePrefix) + "(.*)", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) { HandleProve(req, res, reader); });
  server.Post(std::string(kVerifyPrefix) + "(.*)", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) { HandleVerify(req, res, reader); });
  server.Get("/v1/keys", [this](const httplib::Request&, httplib::Response& res) { HandleKeys(res); });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) { HandleMetrics(res); });
  server.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    if (draining_) {
      res.status = 503;
      res.set_content("{\"status\":\"draining\"}\n", "application/json");
    } else {
      res.set_content("{\"status\":\"ok\"}\n", "application/json");
    }
  });
}

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool SameToken(const std::string& expected, const std::string& given) {
  // Also keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // Every byte of `given` is compared, whatever came before it.
  unsigned diff = expected.size() == given.size() ? 0 : 1;
  // The index wraps so a longer `given` never reads past `expected`. With "abc" expected, "abcabc"
  // matches byte for byte, but diff began at 1 for the unequal lengths and the result is still
  // false.
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
  return diff == 0;
}

}  // namespace g16::cli::serve
