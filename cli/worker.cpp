// g16 worker: proves the jobs of a NATS JetStream queue (see queue/worker.hpp),
// with its keys loaded once, like `g16 serve`.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "cli/common.hpp"
#include "cli/held_keys.hpp"
#include "cli/queue_args.hpp"
#include "cli/service.hpp"
#include "prover/prover.hpp"
#include "queue/worker.hpp"
#include "service/keys.hpp"
#include "service/metrics.hpp"

namespace g16::cli {

namespace {

// Durations stay as text until RunWorker parses them, so its messages can quote what was typed. An
// empty metricsListen means no HTTP server, an empty name means HOST:PID.
struct WorkerArgs {
  Common common;
  QueueArgs queue;
  std::vector<std::string> keys;
  std::string ackWait = "120s";
  int maxDeliver = 3;
  int replicas = 1;
  std::string resultAge = "1h";
  std::string metricsListen;
  std::string name;
};

// Global because a signal handler gets no context argument. The handler only stores the flag, and
// worker.Run is handed it to learn of the stop.
std::atomic<bool> gStop{false};
extern "C" void OnStop(int) { gStop.store(true); }

// Arguments are checked first, then come the broker, the keys, the worker, the metrics listener
// and the signal handlers, so that a cheap failure ends the command before the costly steps.
int RunWorker(const WorkerArgs& a) {
  ApplyThreads(a.common);
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto ackWait = ParseDuration("--ack-wait", a.ackWait);
  const auto resultAge = ParseDuration("--result-age", a.resultAge);
  if (ackWait < std::chrono::milliseconds(100)) Fail("", "--ack-wait " + a.ackWait + ": at least 100ms");
  if (resultAge < std::chrono::seconds(1)) Fail("", "--result-age " + a.resultAge + ": at least 1s");

  const std::vector<service::KeySpec> specs = ParseKeyOptions(a.keys);
  std::string host, port;
  if (!a.metricsListen.empty()) {
    // The last colon splits, so a host may contain colons itself: [::1]:9464 gives [::1] and 9464.
    // Without a colon both parts stay empty and are refused below.
    const size_t colon = a.metricsListen.rfind(':');
    host = a.metricsListen.substr(0, colon == std::string::npos ? 0 : colon);
    port = colon == std::string::npos ? "" : a.metricsListen.substr(colon + 1);
    // The length and digit tests must precede stoi, which throws on text that is no number or too
    // large. Five digits still allow 99999, hence the last test.
    if (host.empty() || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) > 65535)
      Fail("", "--metrics-listen " + a.metricsListen + ": want HOST:PORT");
  }
  // The broker first: a refused login should not wait for the keys to load.
  char hostname[256] = "worker";
  // The last byte is left out and stays zero, so a name cut to fit is still terminated.
  gethostname(hostname, sizeof hostname - 1);
  const std::string name = a.name.empty() ? std::string(hostname) + ":" + std::to_string(getpid()) : a.name;
  std::unique_ptr<queue::Connection> conn = OpenQueue(a.queue, "g16 worker " + name);

  const std::vector<std::shared_ptr<const service::LoadedKey>> keys = LoadKeys(specs, a.common);
  std::vector<std::string> keyNames;
  for (const auto& k : keys) keyNames.push_back(k->info().name);
  // Declared before the worker and the server, which hold or capture references to it, so it is
  // destroyed after both.
  service::ProofMetrics metrics({keyNames, queue::WorkerFailureKinds(), {}, false, true});

  queue::WorkerOptions o;
  o.streams.stream = a.queue.stream;
  o.streams.replicas = a.replicas;
  o.streams.resultAge = std::chrono::duration_cast<std::chrono::seconds>(resultAge);
  o.ackWait = ackWait;
  o.maxDeliver = a.maxDeliver;
  o.threads = a.common.threads;
  o.name = name;
  o.quiet = a.common.quiet;
  queue::Worker worker(*conn, std::move(keys), o, metrics);
  // Started before the metrics thread exists: a failure here leaves no running thread behind.
  if (Status s = worker.Start()) Fail("", s->message);

  httplib::Server server;
  std::thread metricsThread;
  if (!host.empty()) {
    server.Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& res) {
      res.set_content(metrics.Text(), "text/plain; version=0.0.4");
    });
    // This tells only that the HTTP thread answers; it does not look at the queue or the worker.
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"ok\"}\n", "application/json");
    });
    // Port 0 lets the system choose, and bound becomes the real port for the log line. Binding
    // happens on this thread, so a port in use is reported before metricsThread starts.
    int bound = std::stoi(port);
    if (bound == 0)
      bound = server.bind_to_any_port(host);
    else if (!server.bind_to_port(host, bound))
      bound = -1;
    if (bound <= 0) Fail("", "--metrics-listen " + a.metricsListen + ": cannot listen there");
    metricsThread = std::thread([&server] { server.listen_after_bind(); });
    std::cerr << "g16: metrics on " << host << ":" << bound << std::endl;
  }

  // Until here SIGTERM and SIGINT have their default action and end the process at once. From now
  // on they set gStop, and Run returns in its own time.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::cerr << "g16: worker " << name << " (pid " << getpid() << ") taking jobs from " << a.queue.stream << std::endl;
  worker.Run(gStop);
  std::cerr << "g16: stopped" << std::endl;
  // Metrics stay available until Run has returned. The thread uses the local server by reference,
  // so it must be joined before this function ends.
  if (metricsThread.joinable()) {
    // stop() does nothing until the server runs.
    while (!server.is_running()) std::this_thread::yield();
    server.stop();
    metricsThread.join();
  }
  return kValid;
}

}  // namespace

// The options fill the shared WorkerArgs, which the callback keeps alive. --key may be given
// several times, and each use adds a key.
Command AddWorker(CLI::App& app) {
  auto a = std::make_shared<WorkerArgs>();
  CLI::App* cmd = app.add_subcommand(kWorkerCommand.name, kWorkerCommand.about);
  AddQueueArgs(cmd, a->queue);
  cmd->add_option("--key", a->keys, "NAME=PK[,VK]: a proving key whose jobs (g16.prove.NAME) this worker takes")
      ->required()
      ->take_all();
  cmd->add_option("--ack-wait", a->ackWait, "how long a silent worker keeps its job before it goes to another")
      ->capture_default_str();
  cmd->add_option("--max-deliver", a->maxDeliver, "deliveries of a job before it ends with an error result")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  cmd->add_option("--replicas", a->replicas, "copies of the streams in a NATS cluster (when this worker makes them)")
      ->capture_default_str()
      ->check(CLI::Range(1, 5));
  cmd->add_option("--result-age", a->resultAge, "how long results are kept (when this worker makes the stream)")
      ->capture_default_str();
  cmd->add_option("--metrics-listen", a->metricsListen, "HOST:PORT for GET /metrics (port 0: any free one)");
  cmd->add_option("--name", a->name, "this worker's name in results and logs (default: HOST:PID)");
  AddCommon(cmd, a->common);
  return {cmd, [a] { return RunWorker(*a); }};
}

}  // namespace g16::cli
