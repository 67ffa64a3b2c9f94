#include "queue/worker.hpp"

#include <condition_variable>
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

// Progress acknowledgements while a proof runs: the broker restarts the job's
// ack wait at each, so only a worker that stops sending them loses its job.
class Heartbeat {
 public:
  Heartbeat(natsMsg* msg, std::chrono::milliseconds ackWait)
      : thread_([this, msg, every = std::max(ackWait / 3, std::chrono::milliseconds(50))] {
          std::unique_lock lock(m_);
          while (!cv_.wait_for(lock, every, [this] { return done_; })) natsMsg_InProgress(msg, nullptr);
        }) {}
  ~Heartbeat() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::vector<std::string_view> WorkerFailureKinds() {
  return {"bad_request", "witness_mismatch", "body_too_large", "max_deliver", "prove_error", "internal"};
}

struct Worker::Key {
  std::shared_ptr<const service::LoadedKey> key;
  std::string subject, durable;
  size_t maxBody = 0;
  natsSubscription* sub = nullptr;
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

void Worker::Run(const std::atomic<bool>& stop) {
  // A fetcher per key, since a pull waits on one consumer only; the prover is
  // one, so a fetcher asks for a job only while no proof runs, and a job that
  // arrives during another key's proof waits its turn with progress
  // acknowledgements (at most one proof long).
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  const auto fetcher = [&](Key& k) {
    bool broken = false;
    while (!stop.load()) {
      {
        std::unique_lock lock(m);
        while (busy && !stop.load()) cv.wait_for(lock, std::chrono::milliseconds(200));
      }
      if (stop.load()) break;
      natsMsgList list{};
      const natsStatus s = natsSubscription_Fetch(&list, k.sub, 1, 1000, nullptr);
      if (s == NATS_OK) {
        if (broken && !o_.quiet) std::cerr << "g16: broker: back" << std::endl;
        broken = false;
        for (int i = 0; i < list.Count; ++i) {
          {
            std::unique_lock lock(m);
            while (busy)
              if (!cv.wait_for(lock, std::max(o_.ackWait / 3, std::chrono::milliseconds(50)), [&] { return !busy; }))
                natsMsg_InProgress(list.Msgs[i], nullptr);
            busy = true;
          }
          Handle(k, list.Msgs[i]);
          WipeBody(list.Msgs[i]);
          {
            std::lock_guard lock(m);
            busy = false;
          }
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
  for (size_t i = 1; i < keys_.size(); ++i) threads.emplace_back(fetcher, std::ref(*keys_[i]));
  fetcher(*keys_[0]);
  for (std::thread& t : threads) t.join();
}

void Worker::Handle(Key& k, natsMsg* msg) {
  const std::string& keyName = k.key->info().name;
  jsMsgMetaData* meta = nullptr;
  uint64_t delivered = 1;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  std::string id = Header(msg, kIdHeader);
  if (id.empty()) id = Header(msg, "Nats-Msg-Id");
  if (!ValidJobId(id)) {
    // No id, no subject to answer on: the job can only be dropped.
    metrics_.Failure("bad_request");
    if (!o_.quiet) std::cerr << "g16: a job for key " << keyName << " without a valid " << kIdHeader << ": dropped" << std::endl;
    natsMsg_Term(msg, nullptr);
    return;
  }
  const auto refuse = [&](const service::Refusal& r) {
    metrics_.Failure(r.kind);
    if (!o_.quiet) std::cerr << "g16: job " << id << " (key " << keyName << "): " << r.kind << std::endl;
    Finish(k, msg, id, service::ErrorAnswer(r), false);
  };
  if (delivered > 1) {
    metrics_.Redelivered();
    // The worker before may have stored the result and died before its acknowledgement.
    Result<std::optional<std::string>> done = LastMessage(c_, ResultsStream(o_.streams), ResultSubject(o_.streams, id));
    if (done.ok() && done->has_value()) {
      natsMsg_AckSync(msg, nullptr, nullptr);
      if (!o_.quiet) std::cerr << "g16: job " << id << " (key " << keyName << "): had its result already" << std::endl;
      return;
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
  service::Outcome<service::ProveJob> job =
      k.key->Prepare({natsMsg_GetData(msg), size}, Header(msg, kTypeHeader));
  if (!job.ok()) return refuse(job.refusal());

  if (!o_.quiet) std::cerr << "g16: job " << id << " (key " << keyName << "): proving, delivery " << delivered << std::endl;
  const auto start = Clock::now();
  service::Outcome<std::string> out = service::Refusal{500, "internal", "internal error"};
  {
    Heartbeat beat(msg, o_.ackWait);
    metrics_.SetProving(true);
    out = service::RunJob(job.value(), o_.threads);
    metrics_.SetProving(false);
  }
  job = service::Refusal{0, "", ""};  // the parsed witness goes now, not with the next job
  if (!out.ok()) return refuse(out.refusal());
  const auto took = Clock::now() - start;
  metrics_.Proof(keyName, std::chrono::duration<double>(took).count());
  if (!o_.quiet)
    std::cerr << "g16: job " << id << " (key " << keyName << "): proved in " << prover::FormatDuration(took) << std::endl;
  Finish(k, msg, id, out.value(), true);
}

void Worker::Finish(Key&, natsMsg* msg, const std::string& id, const std::string& body, bool ok) {
  const std::string subject = ResultSubject(o_.streams, id);
  for (int attempt = 1;; ++attempt) {
    natsMsg* m = nullptr;
    natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kIdHeader, id.c_str());
    if (s == NATS_OK && !o_.name.empty()) s = natsMsgHeader_Set(m, kWorkerHeader, o_.name.c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    // The same id for every attempt and every worker: the results stream keeps the first.
    po.MsgId = id.c_str();
    po.MaxWait = kPublishWaitMs;
    jsErrCode e = static_cast<jsErrCode>(0);
    if (s == NATS_OK) s = js_PublishMsg(nullptr, c_.js(), m, &po, &e);
    natsMsg_Destroy(m);
    if (s == NATS_OK) break;
    if (attempt == kPublishAttempts) {
      // The job goes back to the queue for a worker that can store its result.
      if (!o_.quiet) std::cerr << "g16: job " << id << ": result not stored: " << Describe(s) << std::endl;
      natsMsg_Nak(msg, nullptr);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Synchronous, so that a lost acknowledgement is known; the job then comes
  // back and finds its result stored.
  if (ok)
    natsMsg_AckSync(msg, nullptr, nullptr);
  else
    natsMsg_Term(msg, nullptr);
}

}  // namespace g16::queue
