#pragma once
// A job's life outside the key: running it on the prover's thread, and the
// answer it becomes on the wire, for front ends that do not answer over HTTP
// at once (the queue's workers and its clients).
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "service/keys.hpp"

namespace g16::service {

// Runs f (a job, or one of its halves) on the calling thread. What fails for a
// reason of the machine (memory, threads) becomes a refusal of kind "internal"
// rather than an exception, so one job's failure ends only that job.
template <class T, class F>
Outcome<T> Guarded(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    return Refusal{500, "internal", "out of memory"};
  } catch (const std::exception& e) {
    return Refusal{500, "internal", e.what()};
  }
}

// A prepared job's proof with `threads` (0 = all cores), then the rest.
inline Outcome<FinishJob> RunProof(const ProveJob& job, int threads) {
  return Guarded<FinishJob>([&] { return job.prove(threads); });
}
inline Outcome<std::string> RunFinish(const FinishJob& finish) { return Guarded<std::string>(finish); }

// The largest witness body a key takes in any spelling the parser reads short
// of padding: 78 digits, quotes, comma and a little space per value.
size_t MaxWitnessBytes(const KeyInfo& key);

// {"error": MESSAGE, "kind": KIND}: a refusal as a result.
std::string ErrorAnswer(const Refusal& r);

// A result read back: the two files of a proof exactly as the job wrote them
// (so they are byte for byte what `g16 prove` writes), or the refusal it carried.
struct AnswerFiles {
  std::string proof, pub;
};
Result<Outcome<AnswerFiles>> ReadAnswer(std::string_view answer);

}  // namespace g16::service
