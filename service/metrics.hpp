#pragma once
// What a proving front end counts, as Prometheus text. The names are the HTTP
// service's where they mean the same (proofs, failures by kind, whether a proof
// is being made, the proving-time histogram), so one dashboard reads both; the
// queue's own counters come on top. Labels are configured key names and fixed
// kinds only, so no job can add a series.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace g16::service {

// Proving-time histogram bounds, in seconds.
inline constexpr std::array<double, 14> kProveBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                      1,     2.5,  5,     10,   30,  60,   120};

// Which series a front end has beside the proofs and failures every one has.
struct MetricSeries {
  std::vector<std::string> keys;        // proofs and proving time, per key
  std::vector<std::string_view> kinds;  // failure kinds
  std::vector<std::string> verifiable;  // keys with checks of proofs by result (HTTP)
  bool responses = false;               // answers by status (HTTP)
  bool redeliveries = false;            // jobs delivered again (the queue)
};

class ProofMetrics {
 public:
  // Every key and kind is listed from the start, so a rate over them exists
  // before the first proof or failure.
  explicit ProofMetrics(MetricSeries series);

  void Proof(const std::string& key, double seconds);
  void Failure(std::string_view kind);
  void Verification(const std::string& key, bool valid);
  void Response(int status);
  void Redelivered() { ++redelivered_; }
  void SetProving(bool on) { proving_ = on; }
  // Over every key's proofs so far; 0 before the first.
  double MeanProofSeconds() const;

  // Every series above; `extra` is appended as it is (a front end's own gauges).
  std::string Text(const std::string& extra = "") const;

 private:
  struct PerKey {
    uint64_t proofs = 0, valid = 0, invalid = 0;
    std::array<uint64_t, kProveBuckets.size()> buckets{};
    double sum = 0;
  };
  mutable std::mutex m_;
  MetricSeries series_;
  std::map<std::string, PerKey> keys_;
  std::map<std::string, uint64_t> failures_;
  std::map<int, uint64_t> responses_;
  std::atomic<uint64_t> redelivered_{0};
  std::atomic<bool> proving_{false};
};

}  // namespace g16::service
