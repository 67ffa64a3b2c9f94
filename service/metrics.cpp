#include "service/metrics.hpp"

#include <sstream>

namespace g16::service {

ProofMetrics::ProofMetrics(std::vector<std::string> keys, std::vector<std::string_view> kinds)
    : order_(std::move(keys)) {
  for (const std::string& k : order_) keys_[k];
  for (std::string_view kind : kinds) failures_[std::string(kind)];
}

void ProofMetrics::Proof(const std::string& key, double seconds) {
  std::lock_guard lock(m_);
  PerKey& k = keys_[key];
  ++k.proofs;
  for (size_t i = 0; i < kProveBuckets.size(); ++i)
    if (seconds <= kProveBuckets[i]) ++k.buckets[i];
  k.sum += seconds;
}

void ProofMetrics::Failure(std::string_view kind) {
  std::lock_guard lock(m_);
  ++failures_[std::string(kind)];
}

std::string ProofMetrics::Text(const std::string& extra) const {
  std::lock_guard lock(m_);
  std::ostringstream o;
  o << "# HELP g16_proofs_total Proofs made.\n# TYPE g16_proofs_total counter\n";
  for (const std::string& k : order_) o << "g16_proofs_total{key=\"" << k << "\"} " << keys_.at(k).proofs << "\n";
  o << "# HELP g16_failures_total Jobs refused or failed, by kind.\n# TYPE g16_failures_total counter\n";
  for (const auto& [kind, n] : failures_) o << "g16_failures_total{kind=\"" << kind << "\"} " << n << "\n";
  o << "# HELP g16_redelivered_total Jobs received again after a delivery that was not acknowledged.\n"
    << "# TYPE g16_redelivered_total counter\ng16_redelivered_total " << redelivered_.load() << "\n";
  o << "# HELP g16_proving Whether a proof is being made.\n# TYPE g16_proving gauge\ng16_proving "
    << (proving_.load() ? 1 : 0) << "\n";
  o << "# HELP g16_prove_seconds Time to make one proof.\n# TYPE g16_prove_seconds histogram\n";
  for (const std::string& name : order_) {
    const PerKey& p = keys_.at(name);
    for (size_t i = 0; i < kProveBuckets.size(); ++i)
      o << "g16_prove_seconds_bucket{key=\"" << name << "\",le=\"" << kProveBuckets[i] << "\"} " << p.buckets[i]
        << "\n";
    o << "g16_prove_seconds_bucket{key=\"" << name << "\",le=\"+Inf\"} " << p.proofs << "\n";
    o << "g16_prove_seconds_sum{key=\"" << name << "\"} " << p.sum << "\n";
    o << "g16_prove_seconds_count{key=\"" << name << "\"} " << p.proofs << "\n";
  }
  o << extra;
  return o.str();
}

}  // namespace g16::service
