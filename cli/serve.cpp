// g16 serve: a proving service that loads each key once and answers proofs
// over HTTP (see serve_service.hpp for the scheduling, serve_keys.hpp for keys).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "cli/common.hpp"
#include "cli/held_keys.hpp"
#include "cli/serve_queue.hpp"
#include "cli/serve_service.hpp"
#include "cli/service.hpp"
#include "service/keys.hpp"
#include "prover/prover.hpp"

namespace g16::cli {

namespace {

using namespace serve;

struct ServeArgs {
  Common common;
  std::string listen = "127.0.0.1:8316";
  std::vector<std::string> keys;
  size_t maxQueue = 16;
  size_t maxConnections = 64;
  double headerTimeout = 10, bodyTimeout = 120;
  size_t maxBody = 0;
  std::string tokenFile;
  QueueArgs queue;  // a URL: enqueue proofs for `g16 worker`s
};

struct Address {
  std::string host;
  int port = 0;
};

// HOST:PORT, with an IPv6 host in brackets ("[::1]:8316"); PORT 0 takes any free port.
Address ParseListen(const std::string& text) {
  const auto bad = [&text]() { Fail("", "--listen " + text + ": want HOST:PORT with a numeric address"); };
  // The last colon splits the text, since an IPv6 host has colons of its own: "[::1]:8316" gives
  // "[::1]" and "8316", and the brackets are then dropped.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) bad();
  Address a;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // At most five digits reach stoi, so it cannot overflow; 99999 gets through here and is refused
  // by the range test below.
  if (a.host.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) bad();
  a.port = std::stoi(port);
  if (a.port > 65535) bad();
  return a;
}

// The port is passed separately because the requested one may be 0, while the caller shows the one
// really bound. Brackets come back for a host with colons.
std::string Shown(const Address& a, int port) {
  return (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + std::to_string(port);
}

// A bearer token travels in a header: one line of printable characters.
std::string ReadToken(const std::string& file) {
  std::string t = ReadTokenFile(file);
  if (std::any_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x21 || c > 0x7e; }))
    Fail(file, "the token must be one line of printable characters without spaces");
  return t;
}

// The library listens with a backlog of 5: a burst of clients past that (a
// load balancer's, or many at once) would wait for the kernel's SYN-ACK retry,
// a second or more each, before the service even sees them. After binding, the
// socket is given the system's largest backlog.
class Listener : public httplib::Server {
 public:
  void Deepen() const { ::listen(svr_sock_, SOMAXCONN); }
};

// The signal handler only writes a byte; the watcher thread does the rest.
int gWakeWrite = -1;
// The handler may interrupt code that is about to read errno, so errno is restored. The pipe does
// not block: if it is full the byte is lost, but earlier ones are already there to wake the
// watcher.
extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const char s = 's';
  [[maybe_unused]] const ssize_t n = write(gWakeWrite, &s, 1);
  errno = saved;
}

int Serve(const ServeArgs& a) {
  ApplyThreads(a.common);
  // A client that hangs up must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const Address addr = ParseListen(a.listen);
  if (!IsLoopback(addr.host) && a.tokenFile.empty())
    Fail("", "--listen " + a.listen + ": not a numeric loopback address (127.x.x.x, ::1), so --token-file is required");
  // Each request in the queue holds its connection's thread while it waits,
  // and a health check needs one more.
  if (a.maxQueue + 2 > a.maxConnections)
    Fail("", "--max-queue " + std::to_string(a.maxQueue) + ": needs --max-connections of at least " +
                 std::to_string(a.maxQueue + 2) + " (each queued request holds a connection)");
  ServiceOptions o;
  o.threads = a.common.threads;
  o.maxQueue = a.maxQueue;
  const auto ms = [](double s) { return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(s * 1000))); };
  o.connections = {a.maxConnections, ms(a.headerTimeout), ms(a.bodyTimeout)};
  o.quiet = a.common.quiet;
  if (!a.tokenFile.empty()) o.token = ReadToken(a.tokenFile);

  const std::vector<KeySpec> specs = ParseKeyOptions(a.keys);
  for (const KeySpec& s : specs) o.keyFiles[s.name] = s.pk;
  // The broker first, as a worker does: a refused login should not wait for the keys to load.
  std::unique_ptr<queue::Connection> queue;
  if (!a.queue.url.empty()) queue = ForwardToQueue(a.queue, o);
  const std::vector<std::shared_ptr<const LoadedKey>> keys = LoadKeys(specs, a.common);
  // By default a body fits the largest witness in any spelling the parser takes
  // short of padding: 78 digits, quotes, comma and a little space per value.
  o.maxBody = a.maxBody;
  if (o.maxBody == 0) {
    int64_t most = 0;
    for (const auto& k : keys) most = std::max(most, k->info().nVars);
    o.maxBody = static_cast<size_t>(most) * 128 + (size_t{1} << 16);
  }

  Service service(std::move(keys), o);
  // Every thread the service needs is running before it says it listens.
  service.Start();
  Listener server;
  service.Install(server);
  int port = addr.port;
  errno = 0;
  if (port == 0) {
    port = server.bind_to_any_port(addr.host);
    if (port <= 0) port = -1;
  } else if (!server.bind_to_port(addr.host, port)) {
    port = -1;
  }
  if (port < 0) {
    Fail("", "--listen " + a.listen + ": cannot listen there" + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  }
  server.Deepen();

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) Fail("", std::string("pipe: ") + std::strerror(errno));
  gWakeWrite = wake[1];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::atomic<bool> listenDone{false};
  std::thread watcher = StartThread([&] {
    for (;;) {
      pollfd p{wake[0], POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      char c = 0;
      if (read(wake[0], &c, 1) != 1) continue;
      if (c != 's') return;  // the server stopped on its own
      std::cerr << "g16: stopping: no new connections, finishing " << service.Pending() << " admitted proofs"
                << std::endl;
      service.BeginDrain();
      // stop() does nothing until the server runs; the main thread is about to start it.
      while (!server.is_running() && !listenDone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server.stop();
      return;
    }
  });

  std::cerr << "g16: listening on " << Shown(addr, port) << std::endl;
  const bool ok = server.listen_after_bind();
  listenDone = true;
  const char q = 'q';
  [[maybe_unused]] const ssize_t n = write(wake[1], &q, 1);
  watcher.join();
  // Every handler has returned, so no job is left to wait for.
  service.StopProver();
  // The handlers stay until the process ends, and so does their pipe: a stop
  // signal often comes twice (`timeout` and service managers send it to the
  // process and to its group), and a second one after the first must not end
  // the process by default, with 143, in the middle of a clean exit.
  if (!ok) Fail("", "--listen " + a.listen + ": the server stopped with an error");
  std::cerr << "g16: stopped" << std::endl;
  return kValid;
}

}  // namespace

Command AddServe(CLI::App& app) {
  auto a = std::make_shared<ServeArgs>();
  CLI::App* cmd = app.add_subcommand(kServeCommand.name, kServeCommand.about);
  cmd->add_option("--listen", a->listen, "HOST:PORT to listen on (port 0: any free one)")->capture_default_str();
  cmd->add_option("--key", a->keys, "NAME=PK[,VK]: a proving key (and its verification key) served as NAME")
      ->required()
      ->take_all();
  cmd->add_option("--max-queue", a->maxQueue, "proof requests waiting behind the current one; more get 503")
      ->capture_default_str()
      ->check(CLI::Range(0, 1022));
  cmd->add_option("--max-connections", a->maxConnections,
                  "connections open at once (a thread each); more get 503 at once")
      ->capture_default_str()
      ->check(CLI::Range(2, 1024));
  cmd->add_option("--header-timeout", a->headerTimeout,
                  "seconds for a request line and its headers; a client slower than that is cut off")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  cmd->add_option("--body-timeout", a->bodyTimeout, "seconds for a whole request body")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  cmd->add_option("--max-body", a->maxBody, "largest request body in bytes (default: the largest witness)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--token-file", a->tokenFile, "file holding the bearer token requests must carry");
  AddForwardArgs(cmd, a->queue);
  AddCommon(cmd, a->common);
  cmd->footer(
      "Endpoints: POST /v1/prove/NAME (witness JSON), POST /v1/verify/NAME ({\"proof\", \"public\"}),\n"
      "GET /v1/keys, /healthz, /metrics. A non-loopback --listen needs --token-file.\n");
  return {cmd, [a] { return Serve(*a); }};
}

}  // namespace g16::cli
