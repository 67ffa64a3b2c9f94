// serve_prove/K: proofs per second from `g16 serve` (started as its own process
// on 127.0.0.1, all cores) with 4 clients posting the witness of a 2^K-point
// circuit at once (an iteration is 16 proofs). serve_latency/K: one client at a time; its counters set
// each served proof beside an in-process GenerateProof on the same key and
// witness, run alternately so both see the same machine:
//   inproc_ms    median GenerateProof alone
//   parse_ms     median ParseWitness of the same body (the server does it too)
//   added_ms     median served time minus inproc_ms, and added_pct of inproc_ms;
//   service_ms   median served time minus the server's own proving time for
//                that same request (from /metrics): HTTP, witness parse, queue
//                hand-over and the answer, free of run-to-run noise.
//   1000 / inproc_ms is the in-process rate to hold proofs_per_s against.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.hpp"
#include "parsers/parsers.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"

namespace {

using namespace g16;
using bench::Median;
using bench::Slurp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A `g16 serve` child on a free loopback port, killed with the benchmark (and
// by the kernel should the benchmark die first).
struct Served {
  bench::Child child;
  int port = 0;
  std::string witness;  // the JSON body
  types::Pk pk;
  types::Witness w;
  std::string error;
};

void Spawn(Served& s, const std::string& pkPath) {
  // The key loads before the line appears; the pipe stays open: --quiet leaves
  // only the stop lines to come.
  Result<std::string> port = bench::Spawn(
      s.child, {G16_BINARY, "serve", "--quiet", "--listen", "127.0.0.1:0", "--key", "k=" + pkPath},
      "listening on 127.0.0.1:");
  if (!port.ok()) return void(s.error = "g16 serve did not start: " + port.error().message);
  s.port = std::stoi(*port);
}

Served& ServerFor(int log2m) {
  static std::map<int, std::unique_ptr<Served>> cache;
  std::unique_ptr<Served>& slot = cache[log2m];
  if (slot) return *slot;
  slot = std::make_unique<Served>();
  Served& s = *slot;
  const fs::path dir = fs::path(G16_BENCH_CACHE_DIR) / ("serve-" + std::to_string(log2m));
  if (!fs::exists(dir / "witness.json")) {
    setup::Options o;
    o.constraints = (int64_t{1} << log2m) - 3;  // two public signals and the constant fill the domain
    o.publics = 2;
    o.seed = 40 + static_cast<uint64_t>(log2m);
    Result<setup::Circuit> c = setup::GenerateCircuit(o);
    if (!c.ok()) return s.error = c.error().message, s;
    if (Status st = setup::WriteCircuit(*c, dir)) return s.error = st->message, s;
  }
  s.witness = Slurp(dir / "witness.json");
  Result<types::Pk> pk = parsers::ParsePk(Slurp(dir / "proving_key.json"));
  if (!pk.ok()) return s.error = pk.error().message, s;
  Result<types::Witness> w = parsers::ParseWitness(s.witness);
  if (!w.ok()) return s.error = w.error().message, s;
  s.pk = std::move(*pk);
  s.w = std::move(*w);
  Spawn(s, (dir / "proving_key.json").string());
  return s;
}

// One served proof; false (with the reason in `error`) unless it came back 200.
bool Post(httplib::Client& client, const Served& s, std::string& error) {
  httplib::Result r = client.Post("/v1/prove/k", s.witness, "application/json");
  if (!r) return error = "request failed: " + httplib::to_string(r.error()), false;
  if (r->status != 200) return error = "status " + std::to_string(r->status) + ": " + r->body, false;
  return true;
}

httplib::Client ClientFor(const Served& s) {
  httplib::Client c("127.0.0.1", s.port);
  c.set_read_timeout(600, 0);
  c.set_write_timeout(60, 0);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as curl and most HTTP clients do
  return c;
}

constexpr auto kSettle = std::chrono::milliseconds(200);

// The server's own proving time so far, from /metrics (seconds; < 0 when unreadable).
double ProveSecondsSum(httplib::Client& client) {
  httplib::Result r = client.Get("/metrics");
  if (!r || r->status != 200) return -1;
  const std::string mark = "g16_prove_seconds_sum{key=\"k\"} ";
  const size_t at = r->body.find(mark);
  return at == std::string::npos ? -1 : std::stod(r->body.substr(at + mark.size()));
}

// One iteration: 4 clients at once, each with its own connection, 4 proofs each.
constexpr int kClients = 4;
constexpr int kProofsPerClient = 4;

void BM_ServeProve(benchmark::State& state) {
  Served& s = ServerFor(static_cast<int>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<httplib::Client> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(ClientFor(s));
  std::vector<std::string> errors(kClients);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kProofsPerClient && errors[i].empty(); ++k) Post(clients[i], s, errors[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors)
      if (!e.empty()) return state.SkipWithError(e.c_str());
  }
  state.counters["proofs_per_s"] =
      benchmark::Counter(kClients * kProofsPerClient, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ServeProve)->Name("serve_prove")->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeLatency(benchmark::State& state) {
  Served& s = ServerFor(static_cast<int>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  httplib::Client client = ClientFor(s);
  prover::ProveOptions o;
  o.diagnostics = false;
  std::vector<double> served, inproc, parse, overhead;
  std::string error;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    state.PauseTiming();
    const double before = ProveSecondsSum(client);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!Post(client, s, error)) return state.SkipWithError(error.c_str());
    const auto t1 = Clock::now();
    state.PauseTiming();
    const double after = ProveSecondsSum(client);
    if (before < 0 || after < 0) return state.SkipWithError("no proving time in /metrics");
    overhead.push_back(ms(t1 - t0) - 1000 * (after - before));
    // OpenMP workers spin a while after a proof: each side starts on quiet cores.
    std::this_thread::sleep_for(kSettle);
    const auto t1s = Clock::now();
    Result<types::Witness> w = parsers::ParseWitness(s.witness);
    const auto t2 = Clock::now();
    // On a thread of its own, as the server proves: on a loaded machine the
    // main thread's OpenMP team ran the same proof up to 3 times slower.
    bool proved = false;
    std::thread([&] { proved = prover::GenerateProof(s.pk, s.w, o).ok(); }).join();
    const auto t3 = Clock::now();
    if (!w.ok() || !proved) return state.SkipWithError("in-process proof failed");
    served.push_back(ms(t1 - t0));
    parse.push_back(ms(t2 - t1s));
    inproc.push_back(ms(t3 - t2));
    std::this_thread::sleep_for(kSettle);
    state.ResumeTiming();
  }
  const double in = Median(inproc), added = Median(served) - in;
  state.counters["inproc_ms"] = in;
  state.counters["parse_ms"] = Median(parse);
  state.counters["added_ms"] = added;
  state.counters["added_pct"] = in > 0 ? 100 * added / in : 0;
  state.counters["service_ms"] = Median(overhead);
}
BENCHMARK(BM_ServeLatency)->Name("serve_latency")->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
