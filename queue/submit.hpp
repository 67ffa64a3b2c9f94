#pragma once
// `g16 submit`'s side: one job onto the queue, then its result.
#include <chrono>
#include <string>
#include <string_view>

#include "queue/nats.hpp"

namespace g16::queue {

struct SubmitOptions {
  StreamOptions streams;
  std::string key, id;
  std::chrono::milliseconds timeout{600'000};
};

// The result (a job's JSON answer or an error result) of job `id`: the one
// already stored when the job ran before, else that of the job now queued.
// No result within the timeout, or a key no worker serves, is an error.
Result<std::string> SubmitAndWait(Connection& c, const SubmitOptions& o, std::string_view witness,
                                  const std::string& contentType);

}  // namespace g16::queue
