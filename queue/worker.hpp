#pragma once
// `g16 worker`'s loop: one durable pull consumer per key on the job stream, one
// proof at a time with every core.
//
// Each job is acknowledged only after its result is stored, so a worker that
// dies leaves its job to the next one after the ack wait; while it holds a job
// it tells the broker so (progress acknowledgements), so a long proof is not
// taken for a dead worker. A job that cannot succeed anywhere (bad input) ends
// with an error result and is terminated, never redelivered; a job delivered
// more than --max-deliver times (every worker that took it died) ends the same
// way.
//
// The prover never waits on the broker: the next job is fetched and its
// witness parsed while the current proof runs (late in it, so that a job is
// not held back from an idle worker longer than it must), and a result is
// stored and its job acknowledged by a thread of its own while the next proof
// runs. A worker so holds at most one job per key beside the one it proves.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "queue/nats.hpp"
#include "service/keys.hpp"
#include "service/metrics.hpp"

namespace g16::queue {

struct WorkerOptions {
  StreamOptions streams;
  std::chrono::milliseconds ackWait{120'000};
  int maxDeliver = 3;
  int threads = 0;        // per proof; 0 = all cores
  std::string name;       // in the results' G16-Worker header and the log
  bool quiet = false;     // no line per job
};

// The failure kinds a worker counts (listed in its metrics from the start).
std::vector<std::string_view> WorkerFailureKinds();

class Worker {
 public:
  Worker(Connection& c, std::vector<std::shared_ptr<const service::LoadedKey>> keys, WorkerOptions o,
         service::ProofMetrics& metrics);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The streams, a consumer per key and the subscriptions.
  Status Start();
  // Takes jobs until `stop`; the job being proven is finished first.
  void Run(const std::atomic<bool>& stop);

 private:
  struct Key;
  struct Job;
  class Held;
  class Finisher;
  // A fetched message as a job to prove, or as the job's end when it cannot be
  // proven (bad input, past --max-deliver, a result stored already).
  Job Examine(Key& k, natsMsg* msg);
  // On the prover's thread: the proof, or the error result, goes into the job.
  void Prove(Job& job);
  // The job ends with this error result (counted, logged by kind) and is terminated.
  void Refuse(Job& job, const service::Refusal& r);
  // Checks the proof and makes its answer, stores the job's result, then
  // acknowledges or terminates it; when the result cannot be stored the job
  // is handed back for another delivery.
  void Finish(Job& job, Held& held);

  Connection& c_;
  std::vector<std::unique_ptr<Key>> keys_;
  WorkerOptions o_;
  service::ProofMetrics& metrics_;
};

}  // namespace g16::queue
