// Proofs through NATS JetStream: a nats-server and `g16 worker` processes on
// 127.0.0.1 (children of the benchmark, killed with it), the jobs submitted
// from here through the queue's client, a 2^K-point zkey and its .wtns.
//   queue_prove/K/W: 16 jobs submitted at once from 16 threads, timed from the
//     first submit to the last result, to W workers that each have their share
//     of the cores; W = 0 is the same 16 proofs made in-process one after
//     another with all cores (buffers kept from proof to proof, as a worker
//     does), the rate the queue is held against. Counters: proofs_per_s;
//     ms_per_job (the batch's time over 16); for W > 0 also inproc_ms_per_job,
//     the same 16 proofs in-process right after each batch (so both see the
//     machine in the same state), and added_ms_per_job, the median of their
//     difference: what the queue costs a job at full load (the witness's
//     transfer and parse, the broker's round trips, the worker's self-check of
//     each proof), the figure the goal of 5 ms for one worker is about. For
//     W = 1 also queue_ms_per_job: the batch's time less the worker's own
//     proving time for it (from its /metrics), over 16: the same cost free of
//     the noise between a batch and the in-process proofs after it, but
//     blind to what the worker's other threads take from its proofs.
//   queue_latency/K: one job at a time through one worker with all cores,
//     alternating with the same proof in-process: inproc_ms (median proof in
//     process), added_ms (median submit-to-result time minus inproc_ms: the
//     witness's transfer, its parse, the broker's round trips), queue_ms
//     (median submit-to-result time minus the worker's own proving time for
//     that job, from its /metrics: the queue's cost free of run-to-run noise).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.hpp"
#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "prover/prover.hpp"
#include "queue/submit.hpp"
#include "service/job.hpp"

namespace {

using namespace g16;
using bench::Child;
using bench::Median;
using bench::Slurp;
using bench::Spawn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 16;
// The one key every worker serves.
const std::string kKey = "k";

struct Fleet {
  fs::path dir;
  std::string witness;
  types::ProvingKey key;
  std::vector<ff::Limbs> w;
  Child nats;
  std::string url;
  std::map<int, std::vector<std::unique_ptr<Child>>> workers;  // by fleet size
  int metricsPort = 0;  // the first worker's
  std::unique_ptr<queue::Connection> conn;
  std::string error;
  ~Fleet() {
    conn.reset();
    workers.clear();
  }
};

Fleet& FleetFor(int log2m) {
  static std::map<int, std::unique_ptr<Fleet>> cache;
  std::unique_ptr<Fleet>& slot = cache[log2m];
  if (slot) return *slot;
  slot = std::make_unique<Fleet>();
  Fleet& f = *slot;
  f.dir = fs::path(G16_BENCH_CACHE_DIR) / ("queue-" + std::to_string(log2m));
  if (!fs::exists(f.dir / "witness.wtns")) {
    Child setup;
    const std::string constraints = std::to_string((int64_t{1} << log2m) - 3);
    Result<std::string> r = Spawn(setup, {G16_BINARY, "setup", "--format", "zkey", "--constraints", constraints,
                                          "--public", "2", "--seed", "61", f.dir.string()}, "written");
    int status = 0;
    waitpid(setup.pid, &status, 0);
    setup.pid = -1;
    if (!fs::exists(f.dir / "witness.wtns")) return f.error = "g16 setup failed", f;
  }
  f.witness = Slurp(f.dir / "witness.wtns");
  Result<types::ProvingKey> key = binfmt::LoadZkey(f.dir / "circuit.zkey");
  if (!key.ok()) return f.error = key.error().message, f;
  f.key = std::move(*key);
  Result<std::vector<ff::Limbs>> w = binfmt::LoadWtns(f.dir / "witness.wtns");
  if (!w.ok()) return f.error = w.error().message, f;
  f.w = std::move(*w);

  const fs::path store = f.dir / ("nats-store-" + std::to_string(getpid()));
  fs::remove_all(store);
  {
    std::ofstream conf(f.dir / "nats.conf");
    conf << "max_payload: 8MB\n";
  }
  Result<std::string> port = Spawn(f.nats, {"nats-server", "-c", (f.dir / "nats.conf").string(), "-js", "-a",
                                            "127.0.0.1", "-p", "-1", "-sd", store.string()},
                                   "Listening for client connections on 127.0.0.1:");
  if (!port.ok()) return f.error = port.error().message + " (is nats-server installed?)", f;
  f.url = "nats://127.0.0.1:" + *port;
  queue::ConnectOptions co;
  co.url = f.url;
  Result<std::unique_ptr<queue::Connection>> c = queue::Connection::Open(co);
  if (!c.ok()) return f.error = c.error().message, f;
  f.conn = std::move(*c);
  return f;
}

// Each fleet size has a stream of its own, Q<W>.
std::string StreamFor(int workers) {
  std::ostringstream s;
  s << 'Q' << workers;
  return s.str();
}

// W workers on stream Q<W>, each with its share of the cores.
Status StartWorkers(Fleet& f, int n) {
  if (f.workers.count(n) != 0) return std::nullopt;
  // The other fleets stop, so each measurement has the cores to itself.
  f.workers.clear();
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    // Every core goes to some worker (15 cores, 4 workers: 4, 4, 4, 3), or
    // the fleet is held against all cores with some of them idle.
    const int threads = std::max(1, cores / n + (i < cores % n ? 1 : 0));
    auto c = std::make_unique<Child>();
    Result<std::string> r =
        Spawn(*c, {G16_BINARY, "worker", "--quiet", "--nats", f.url, "--stream", StreamFor(n), "--threads",
                   std::to_string(threads), "--key",
                   kKey + "=" + (f.dir / "circuit.zkey").string(), "--metrics-listen", "127.0.0.1:0"},
              // Printed once the streams and the consumer exist.
              "metrics on 127.0.0.1:");
    if (!r.ok()) return r.error();
    if (i == 0) f.metricsPort = std::stoi(*r);
    f.workers[n].push_back(std::move(c));
  }
  return std::nullopt;
}

// The first worker's own proving time so far, from its /metrics (seconds; < 0
// when unreadable).
double ProveSeconds(const Fleet& f) {
  httplib::Client metrics("127.0.0.1", f.metricsPort);
  httplib::Result r = metrics.Get("/metrics");
  if (!r || r->status != 200) return -1;
  const std::string mark = "g16_prove_seconds_sum{key=\"" + kKey + "\"} ";
  const size_t at = r->body.find(mark);
  return at == std::string::npos ? -1 : std::stod(r->body.substr(at + mark.size()));
}

std::atomic<uint64_t> gJob{0};

Status OneJob(Fleet& f, int fleet) {
  queue::SubmitOptions o;
  o.streams.stream = StreamFor(fleet);
  o.key = kKey;
  std::ostringstream id;
  id << 'b' << getpid() << '-' << gJob.fetch_add(1);
  o.id = id.str();
  o.freshId = true;
  o.timeout = std::chrono::minutes(5);
  Result<std::string> answer = queue::SubmitAndWait(*f.conn, o, f.witness, "application/octet-stream");
  if (!answer.ok()) return answer.error();
  Result<service::Outcome<service::AnswerFiles>> files = service::ReadAnswer(*answer);
  if (!files.ok()) return files.error();
  if (!files->ok()) return Error{files->refusal().message};
  return std::nullopt;
}

void BM_QueueProve(benchmark::State& state) {
  Fleet& f = FleetFor(static_cast<int>(state.range(0)));
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int n = static_cast<int>(state.range(1));
  if (n > 0)
    if (Status s = StartWorkers(f, n)) return state.SkipWithError(s->message.c_str());
  prover::Workspace workspace;
  prover::ProveOptions po;
  po.diagnostics = false;
  po.workspace = &workspace;
  const auto inProcess = [&] {
    for (int i = 0; i < kJobs; ++i)
      if (!prover::GenerateProof(f.key, f.w, po).ok()) return false;
    return true;
  };
  const auto perJob = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / kJobs; };
  std::vector<double> queued, inproc, added, overhead;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = n == 1 ? ProveSeconds(f) : 0;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (n == 0) {
      if (!inProcess()) return state.SkipWithError("in-process proof failed");
      inproc.push_back(perJob(Clock::now() - t0));
      continue;
    }
    std::vector<Status> errors(kJobs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJobs; ++i) threads.emplace_back([&, i] { errors[i] = OneJob(f, n); });
    for (std::thread& t : threads) t.join();
    const auto t1 = Clock::now();
    state.PauseTiming();
    for (const Status& e : errors)
      if (e) return state.SkipWithError(e->message.c_str());
    if (n == 1) {
      const double after = ProveSeconds(f);
      if (before < 0 || after < 0) return state.SkipWithError("no proving time in the worker's /metrics");
      overhead.push_back(perJob(t1 - t0) - 1000 * (after - before) / kJobs);
    }
    if (!inProcess()) return state.SkipWithError("in-process proof failed");
    queued.push_back(perJob(t1 - t0));
    inproc.push_back(perJob(Clock::now() - t1));
    added.push_back(queued.back() - inproc.back());
    state.ResumeTiming();
  }
  state.counters["proofs_per_s"] = benchmark::Counter(kJobs, benchmark::Counter::kIsIterationInvariantRate);
  if (n == 0) {
    state.counters["ms_per_job"] = Median(inproc);
    return;
  }
  state.counters["ms_per_job"] = Median(queued);
  state.counters["inproc_ms_per_job"] = Median(inproc);
  state.counters["added_ms_per_job"] = Median(added);
  if (n == 1) state.counters["queue_ms_per_job"] = Median(overhead);
}
BENCHMARK(BM_QueueProve)
    ->Name("queue_prove")
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({16, 2})
    ->Args({16, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueueLatency(benchmark::State& state) {
  Fleet& f = FleetFor(static_cast<int>(state.range(0)));
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (Status s = StartWorkers(f, 1)) return state.SkipWithError(s->message.c_str());
  prover::ProveOptions po;
  po.diagnostics = false;
  std::vector<double> queued, inproc, overhead;
  const auto proveSeconds = [&f] { return ProveSeconds(f); };
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    state.PauseTiming();
    const double before = proveSeconds();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (Status s = OneJob(f, 1)) return state.SkipWithError(s->message.c_str());
    const auto t1 = Clock::now();
    state.PauseTiming();
    const double after = proveSeconds();
    if (before < 0 || after < 0) return state.SkipWithError("no proving time in the worker's /metrics");
    overhead.push_back(ms(t1 - t0) - 1000 * (after - before));
    // On a thread of its own, as the worker proves on its main thread apart from the client's.
    bool proved = false;
    const auto t2 = Clock::now();
    std::thread([&] { proved = prover::GenerateProof(f.key, f.w, po).ok(); }).join();
    const auto t3 = Clock::now();
    if (!proved) return state.SkipWithError("in-process proof failed");
    queued.push_back(ms(t1 - t0));
    inproc.push_back(ms(t3 - t2));
    state.ResumeTiming();
  }
  const double in = Median(inproc);
  state.counters["inproc_ms"] = in;
  state.counters["added_ms"] = Median(queued) - in;
  state.counters["queue_ms"] = Median(overhead);
}
BENCHMARK(BM_QueueLatency)->Name("queue_latency")->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
