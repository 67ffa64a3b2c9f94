#pragma once
// `g16 submit`'s side: one job onto the queue, then its result.
#include <chrono>
#include <string>
#include <string_view>

#include "queue/nats.hpp"
#include "service/keys.hpp"

namespace g16::queue {

struct SubmitOptions {
  StreamOptions streams;
  std::string key, id;
  // The id was just made by NewJobId, so no result of it can be stored yet:
  // the results stream is not asked before the job is sent.
  bool freshId = false;
  std::chrono::milliseconds timeout{600'000};
};

// The result (a job's JSON answer or an error result) of job `id`: the one
// already stored when the job ran before, else that of the job now queued.
// No result within the timeout, or a key no worker serves, is an error.
Result<std::string> SubmitAndWait(Connection& c, const SubmitOptions& o, std::string_view witness,
                                  const std::string& contentType);

// For an HTTP front end that enqueues instead of proving: the job's answer as
// `g16 serve` would give it, or the refusal its error result carries (with
// that kind's HTTP status), or 503 when the queue gave no result.
service::Outcome<std::string> Forward(Connection& c, const SubmitOptions& o, std::string_view witness,
                                      const std::string& contentType);

}  // namespace g16::queue
