#include "queue/submit.hpp"

#include <thread>

#include "service/job.hpp"

namespace g16::queue {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kPollMs = 1000;

int64_t MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Publishes the job, again after a broker's restart or a lost answer (the id
// makes a repeat a duplicate, which the stream drops).
Status Publish(Connection& c, const SubmitOptions& o, std::string_view witness, const std::string& contentType,
               Clock::time_point deadline) {
  const std::string subject = JobSubject(o.streams, o.key);
  const int64_t maxPayload = natsConnection_GetMaxPayload(c.nc());
  if (static_cast<int64_t>(witness.size()) > maxPayload)
    return Error{"the witness is " + std::to_string(witness.size()) + " bytes, more than the broker takes (max_payload " +
                 std::to_string(maxPayload) + ")"};
  for (;;) {
    natsMsg* m = nullptr;
    natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, witness.data(), static_cast<int>(witness.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kIdHeader, o.id.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kTypeHeader, contentType.c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = o.id.c_str();
    po.ExpectStream = o.streams.stream.c_str();
    po.MaxWait = std::clamp<int64_t>(MsLeft(deadline), 1, 5000);
    jsErrCode e = static_cast<jsErrCode>(0);
    if (s == NATS_OK) s = js_PublishMsg(nullptr, c.js(), m, &po, &e);
    // The client's copy of the witness goes with the message.
    WipeBody(m);
    natsMsg_Destroy(m);
    if (s == NATS_OK) return std::nullopt;
    if (s == NATS_NO_RESPONDERS) {
      // A replicated stream electing its leader answers no one either: only
      // a stream that does not list the subject means no worker serves the key.
      Result<bool> takes = StreamTakes(c, o.streams.stream, subject);
      if (takes.ok() && !*takes) return Error{"key " + o.key + ": no worker serves it (no stream takes " + subject + ")"};
    }
    if (MsLeft(deadline) <= 0) return Error{c.url() + ": the job could not be queued: " + Describe(s)};
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

Result<std::string> SubmitAndWait(Connection& c, const SubmitOptions& o, std::string_view witness,
                                  const std::string& contentType) {
  const auto deadline = Clock::now() + o.timeout;
  const std::string results = ResultsStream(o.streams), subject = ResultSubject(o.streams, o.id);
  // Listening before publishing, so a quick result is not missed.
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&sub, c.nc(), subject.c_str());
  if (s != NATS_OK) return Error{c.url() + ": " + Describe(s)};
  struct Unsubscribe {
    natsSubscription* s;
    ~Unsubscribe() { natsSubscription_Destroy(s); }
  } unsubscribe{sub};
  natsConnection_FlushTimeout(c.nc(), 5000);

  Result<std::optional<std::string>> stored = std::optional<std::string>();
  if (!o.freshId) {
    // A cluster electing a stream leader answers nothing for a moment: asked again.
    stored = LastMessage(c, results, subject);
    while (!stored.ok() && MsLeft(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      stored = LastMessage(c, results, subject);
    }
    if (!stored.ok()) return stored.error();
    if (stored->has_value()) return std::move(**stored);
  }
  if (Status st = Publish(c, o, witness, contentType, deadline)) return *st;

  // A result published while the connection was down reaches no subscription:
  // after each quiet second the results stream is asked too.
  while (MsLeft(deadline) > 0) {
    natsMsg* m = nullptr;
    s = natsSubscription_NextMsg(&m, sub, std::min(kPollMs, std::max<int64_t>(MsLeft(deadline), 1)));
    if (s == NATS_OK) {
      std::string body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
      return body;
    }
    if (s != NATS_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stored = LastMessage(c, results, subject);
    if (stored.ok() && stored->has_value()) return std::move(**stored);
  }
  return Error{"job " + o.id + ": no result within the timeout; it stays queued, and `g16 submit --id " + o.id +
               "` collects its result later"};
}

service::Outcome<std::string> Forward(Connection& c, const SubmitOptions& o, std::string_view witness,
                                      const std::string& contentType) {
  Result<std::string> answer = SubmitAndWait(c, o, witness, contentType);
  if (!answer.ok()) return service::Refusal{503, "internal", answer.error().message};
  Result<service::Outcome<service::AnswerFiles>> files = service::ReadAnswer(*answer);
  if (!files.ok()) return service::Refusal{500, "internal", "job " + o.id + ": " + files.error().message};
  if (!files->ok()) return files->refusal();
  return std::move(*answer);
}

}  // namespace g16::queue
