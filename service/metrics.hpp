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

class ProofMetrics {
 public:
  // `keys` and `kinds` are listed from the start, so a rate over them exists
  // before the first proof or failure.
  ProofMetrics(std::vector<std::string> keys, std::vector<std::string_view> kinds);

  void Proof(const std::string& key, double seconds);
  void Failure(std::string_view kind);
  void Redelivered() { ++redelivered_; }
  void SetProving(bool on) { proving_ = on; }

  // Every series above; `extra` is appended as it is (a front end's own gauges).
  std::string Text(const std::string& extra = "") const;

 private:
  struct PerKey {
    uint64_t proofs = 0;
    std::array<uint64_t, kProveBuckets.size()> buckets{};
    double sum = 0;
  };
  mutable std::mutex m_;
  std::vector<std::string> order_;
  std::map<std::string, PerKey> keys_;
  std::map<std::string, uint64_t> failures_;
  std::atomic<uint64_t> redelivered_{0};
  std::atomic<bool> proving_{false};
};

}  // namespace g16::service
