#include "queue/worker.hpp"

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <iostream>
#include <mutex>
#include <thread>

#include "prover/prover.hpp"
#include "service/job.hpp"

namespace g16::queue {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNanos = 1'000'000;  // per millisecond
constexpr int kPublishAttempts = 20;
constexpr int64_t kPublishWaitMs = 3000;

std::string Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  return natsMsgHeader_Get(m, key, &v) == NATS_OK && v != nullptr ? v : "";
}

}  // namespace

std::vector<std::string_view> WorkerFailureKinds() {
  return {"bad_request", "witness_mismatch", "body_too_large", "unsatisfied", "max_deliver", "prove_error", "internal"};
}

struct Worker::Key {
  std::shared_ptr<const service::LoadedKey> key;
  std::string subject, durable;
  size_t maxBody = 0;
  natsSubscription* sub = nullptr;
  // Under Run's lock: a job of this key waits for the prover; how long the
  // key's last proof took.
  bool queued = false;
  Clock::duration lastProof{0};
};

struct Worker::Job {
  enum End { kAck, kTerm };
  Key* key = nullptr;
  natsMsg* msg = nullptr;  // the worker's until it is acknowledged
  std::string id;
  uint64_t delivered = 1;
  std::optional<service::ProveJob> prove;    // empty: the job ends without a proof
  std::optional<service::FinishJob> finish;  // once proven: its check and files
  Clock::duration took{};                    // the proof's
  std::string result;                        // what is stored for it (empty: nothing)
  End how = kAck;
};

Worker::Worker(Connection& c, std::vector<std::shared_ptr<const service::LoadedKey>> keys, WorkerOptions o,
               service::ProofMetrics& metrics)
    : c_(c), o_(std::move(o)), metrics_(metrics) {
  for (auto& k : keys) {
    auto entry = std::make_unique<Key>();
    entry->subject = JobSubject(o_.streams, k->info().name);
    // Consumer names take no dots.
    entry->durable = "g16_" + k->info().name;
    std::replace(entry->durable.begin(), entry->durable.end(), '.', '_');
    entry->maxBody = service::MaxWitnessBytes(k->info());
    entry->key = std::move(k);
    keys_.push_back(std::move(entry));
  }
}

Worker::~Worker() {
  for (auto& k : keys_)
    if (k->sub != nullptr) natsSubscription_Destroy(k->sub);
}

Status Worker::Start() {
  std::vector<std::string> names;
  for (const auto& k : keys_) names.push_back(k->key->info().name);
  if (Status s = EnsureStreams(c_, o_.streams, names)) return s;
  for (auto& k : keys_) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = k->durable.c_str();
    cc.FilterSubject = k->subject.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = o_.ackWait.count() * kNanos;
    // One delivery past the bound, so that a worker sees the job once more and
    // ends it with a result instead of the broker dropping it silently.
    cc.MaxDeliver = o_.maxDeliver + 1;
    cc.Replicas = o_.streams.replicas;
    jsErrCode e = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(nullptr, c_.js(), o_.streams.stream.c_str(), &cc, nullptr, &e);
    // There already, from another worker: take this worker's settings.
    if (s != NATS_OK) s = js_UpdateConsumer(nullptr, c_.js(), o_.streams.stream.c_str(), &cc, nullptr, &e);
    if (s != NATS_OK)
      return Error{c_.url() + ": consumer " + k->durable + ": " + Describe(s) +
                   (e != 0 ? " (code " + std::to_string(e) + ")" : "")};
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = o_.streams.stream.c_str();
    so.Consumer = k->durable.c_str();
    s = js_PullSubscribe(&k->sub, c_.js(), k->subject.c_str(), k->durable.c_str(), nullptr, &so, &e);
    if (s != NATS_OK) return Error{c_.url() + ": subscribing to " + k->subject + ": " + Describe(s)};
  }
  return std::nullopt;
}

// The messages a worker holds (fetched, queued, being proven, their result on
// its way): every one gets a progress acknowledgement each third of the ack
// wait, so the broker restarts its wait. One thread for them all, rather than
// one per proof, so starting and ending a proof costs no thread.
class Worker::Held {
 public:
  explicit Held(std::chrono::milliseconds ackWait)
      : thread_([this, every = std::max(ackWait / 3, std::chrono::milliseconds(50))] {
          std::unique_lock lock(m_);
          while (!cv_.wait_for(lock, every, [this] { return done_; }))
            for (natsMsg* msg : msgs_) natsMsg_InProgress(msg, nullptr);
        }) {}
  ~Held() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Add(natsMsg* msg) {
    std::lock_guard lock(m_);
    msgs_.insert(msg);
  }
  // Before the message's acknowledgement, so that no progress follows it.
  void Remove(natsMsg* msg) {
    std::lock_guard lock(m_);
    msgs_.erase(msg);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<natsMsg*> msgs_;
  bool done_ = false;
  std::thread thread_;
};

// Stores results and acknowledges their jobs in the order the prover ends them,
// on a thread of its own: the broker's two round trips per job overlap the next
// proof. The prover waits only when results pile up (a broker that takes jobs
// but cannot store results, a stream leader lost for a moment).
class Worker::Finisher {
 public:
  static constexpr size_t kMaxWaiting = 4;
  Finisher(Worker& w, Held& held) : thread_([this, &w, &held] { Loop(w, held); }) {}
  ~Finisher() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Push(Job job) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return jobs_.size() < kMaxWaiting; });
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }

 private:
  // Until it is told to stop and has nothing left.
  void Loop(Worker& w, Held& held) {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      cv_.notify_all();
      lock.unlock();
      w.Finish(job, held);
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool done_ = false;
  std::thread thread_;
};

void Worker::Run(const std::atomic<bool>& stop) {
  Held held(o_.ackWait);
  Finisher finisher(*this, held);
  // A fetcher per key, since a pull waits on one consumer only; the prover is
  // this thread. A fetcher asks for a job while no proof runs, or when the one
  // running is near its end (judged by the last proof of its key): early
  // enough that the transfer and parse of the next witness are done when it
  // ends, late enough that a job is not kept from an idle worker for long.
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  Clock::time_point fetchFrom{};  // while busy: when the fetchers may ask for the next job
  std::deque<Job> ready;
  const auto fetcher = [&](Key& k) {
    bool broken = false;
    while (!stop.load()) {
      {
        std::unique_lock lock(m);
        // The stop flag is set by a signal, which wakes no one: looked at each 200 ms.
        while (!stop.load() && k.queued) cv.wait_for(lock, std::chrono::milliseconds(200));
        while (!stop.load() && busy && Clock::now() < fetchFrom)
          cv.wait_until(lock, std::min(fetchFrom, Clock::now() + std::chrono::milliseconds(200)));
      }
      if (stop.load()) break;
      natsMsgList list{};
      const natsStatus s = natsSubscription_Fetch(&list, k.sub, 1, 1000, nullptr);
      if (s == NATS_OK) {
        if (broken && !o_.quiet) std::cerr << "g16: broker: back" << std::endl;
        broken = false;
        for (int i = 0; i < list.Count; ++i) {
          natsMsg* msg = list.Msgs[i];
          // The job's message is the worker's until it is acknowledged.
          list.Msgs[i] = nullptr;
          held.Add(msg);
          Job job = Examine(k, msg);
          if (!job.prove) {
            finisher.Push(std::move(job));
            continue;
          }
          std::lock_guard lock(m);
          k.queued = true;
          ready.push_back(std::move(job));
          cv.notify_all();
        }
        natsMsgList_Destroy(&list);
        continue;
      }
      if (s == NATS_TIMEOUT) continue;
      // Disconnected, or the broker lost its stream leader for a moment: the
      // client reconnects on its own; say so once and wait a little.
      if (!broken && !o_.quiet) std::cerr << "g16: broker: " << Describe(s) << "; waiting" << std::endl;
      broken = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  std::vector<std::thread> threads;
  for (auto& k : keys_) threads.emplace_back(fetcher, std::ref(*k));

  for (;;) {
    std::unique_lock lock(m);
    while (!stop.load() && ready.empty()) cv.wait_for(lock, std::chrono::milliseconds(200));
    if (stop.load()) break;
    Job job = std::move(ready.front());
    ready.pop_front();
    job.key->queued = false;
    busy = true;
    const Clock::time_point start = Clock::now();
    const Clock::duration expected = job.key->lastProof;
    // A quarter of the proof and 10 ms ahead of its end (at once for a key
    // not proven before).
    fetchFrom = start + expected - expected / 4 - std::chrono::milliseconds(10);
    cv.notify_all();
    lock.unlock();

    Prove(job);

    lock.lock();
    busy = false;
    job.key->lastProof = Clock::now() - start;
    cv.notify_all();
    lock.unlock();
    finisher.Push(std::move(job));
  }
  for (std::thread& t : threads) t.join();
  // Jobs fetched and not begun go back to the queue at once, for another worker.
  for (Job& job : ready) {
    job.prove.reset();
    held.Remove(job.msg);
    natsMsg_Nak(job.msg, nullptr);
    natsMsg_Destroy(job.msg);
  }
}

Worker::Job Worker::Examine(Key& k, natsMsg* msg) {
  Job job;
  job.key = &k;
  job.msg = msg;
  const std::string& keyName = k.key->info().name;
  jsMsgMetaData* meta = nullptr;
  uint64_t delivered = 1;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  job.delivered = delivered;
  job.id = Header(msg, kIdHeader);
  if (job.id.empty()) job.id = Header(msg, "Nats-Msg-Id");
  const auto end = [&](Job::End how) {
    // The witness leaves memory as soon as it is parsed or refused.
    WipeBody(msg);
    job.how = how;
    return std::move(job);
  };
  if (!ValidJobId(job.id)) {
    // No id, no subject to answer on: the job can only be dropped.
    metrics_.Failure("bad_request");
    if (!o_.quiet) std::cerr << "g16: a job for key " << keyName << " without a valid " << kIdHeader << ": dropped" << std::endl;
    return end(Job::kTerm);
  }
  const auto refuse = [&](const service::Refusal& r) {
    Refuse(job, r);
    return end(Job::kTerm);
  };
  if (delivered > 1) {
    metrics_.Redelivered();
    // The worker before may have stored the result and died before its acknowledgement.
    Result<std::optional<std::string>> done =
        LastMessage(c_, ResultsStream(o_.streams), ResultSubject(o_.streams, job.id));
    if (done.ok() && done->has_value()) {
      if (!o_.quiet) std::cerr << "g16: job " << job.id << " (key " << keyName << "): had its result already" << std::endl;
      return end(Job::kAck);
    }
  }
  if (delivered > static_cast<uint64_t>(o_.maxDeliver)) {
    return refuse({500, "max_deliver",
                   keyName + ": delivered " + std::to_string(delivered - 1) +
                       " times without a result (each worker that took it stopped while proving)"});
  }
  const size_t size = static_cast<size_t>(std::max(0, natsMsg_GetDataLength(msg)));
  if (size > k.maxBody) {
    return refuse({413, "body_too_large",
                   keyName + ", request body: larger than " + std::to_string(k.maxBody) + " bytes, the most a witness for this key takes"});
  }
  // On a fetcher's thread, where an exception would end the process: out of
  // memory while parsing ends this job only.
  service::Outcome<service::ProveJob> prepared = service::Guarded<service::ProveJob>(
      [&] { return k.key->Prepare({natsMsg_GetData(msg), size}, Header(msg, kTypeHeader)); });
  if (!prepared.ok()) return refuse(prepared.refusal());
  job.prove = std::move(prepared.value());
  return end(Job::kAck);
}

void Worker::Prove(Job& job) {
  if (!o_.quiet)
    std::cerr << "g16: job " << job.id << " (key " << job.key->key->info().name << "): proving, delivery "
              << job.delivered << std::endl;
  const auto start = Clock::now();
  metrics_.SetProving(true);
  service::Outcome<service::FinishJob> finish = service::RunProof(*job.prove, o_.threads);
  metrics_.SetProving(false);
  job.took = Clock::now() - start;
  job.prove.reset();
  if (!finish.ok()) return Refuse(job, finish.refusal());
  job.finish = std::move(finish.value());
}

void Worker::Refuse(Job& job, const service::Refusal& r) {
  metrics_.Failure(r.kind);
  if (!o_.quiet) std::cerr << "g16: job " << job.id << " (key " << job.key->key->info().name << "): " << r.kind << std::endl;
  job.result = service::ErrorAnswer(r);
  job.how = Job::kTerm;
}

void Worker::Finish(Job& job, Held& held) {
  if (job.finish) {
    // The proof's check and its files, beside the next proof.
    service::Outcome<std::string> out = service::RunFinish(*job.finish);
    job.finish.reset();  // the parsed witness goes now
    if (!out.ok()) {
      Refuse(job, out.refusal());
    } else {
      const std::string& keyName = job.key->key->info().name;
      metrics_.Proof(keyName, std::chrono::duration<double>(job.took).count());
      if (!o_.quiet)
        std::cerr << "g16: job " << job.id << " (key " << keyName << "): proved in " << prover::FormatDuration(job.took)
                  << std::endl;
      job.result = std::move(out.value());
    }
  }
  natsMsg* msg = job.msg;
  const auto release = [&](bool stored) {
    held.Remove(msg);
    if (!stored)
      natsMsg_Nak(msg, nullptr);
    else if (job.how == Job::kAck)
      // Synchronous, so that a lost acknowledgement is known; the job then
      // comes back and finds its result stored.
      natsMsg_AckSync(msg, nullptr, nullptr);
    else
      natsMsg_Term(msg, nullptr);
    natsMsg_Destroy(msg);
  };
  if (job.result.empty()) return release(true);
  const std::string subject = ResultSubject(o_.streams, job.id);
  for (int attempt = 1;; ++attempt) {
    natsMsg* m = nullptr;
    natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, job.result.data(), static_cast<int>(job.result.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kIdHeader, job.id.c_str());
    if (s == NATS_OK && !o_.name.empty()) s = natsMsgHeader_Set(m, kWorkerHeader, o_.name.c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    // The same id for every attempt and every worker: the results stream keeps the first.
    po.MsgId = job.id.c_str();
    po.MaxWait = kPublishWaitMs;
    jsErrCode e = static_cast<jsErrCode>(0);
    if (s == NATS_OK) s = js_PublishMsg(nullptr, c_.js(), m, &po, &e);
    natsMsg_Destroy(m);
    if (s == NATS_OK) return release(true);
    if (attempt == kPublishAttempts) {
      // The job goes back to the queue for a worker that can store its result.
      if (!o_.quiet) std::cerr << "g16: job " << job.id << ": result not stored: " << Describe(s) << std::endl;
      return release(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace g16::queue
