/*
 * Keeps running totals in maps behind one mutex and renders them as Prometheus text. The
 * constructor seeds zero entries, the recording calls raise them, and Text reads them under the
 * same lock, so one scrape sees a consistent set of map counts. The proving flag and redelivery
 * count are atomics outside that lock and may run slightly ahead of the rest.
 */
#include "service/metrics.hpp"

#include <sstream>
#include <utility>

namespace g16::service {

ProofMetrics::ProofMetrics(MetricSeries series) : series_(std::move(series)) {
  // Indexing alone creates the zeroed entry. Text looks these keys up with at(), which would throw
  // if one were missing.
  for (const std::string& k : series_.keys) keys_[k];
  for (std::string_view kind : series_.kinds) failures_[std::string(kind)];
}

void ProofMetrics::Proof(const std::string& key, double seconds) {
  std::lock_guard lock(m_);
  PerKey& k = keys_[key];
  ++k.proofs;
  // Buckets are cumulative, as Prometheus expects: 0.3 s raises the 0.5 bucket and each larger
  // one. A proof slower than 120 s raises none and shows only in +Inf.
  for (size_t i = 0; i < kProveBuckets.size(); ++i)
    if (seconds <= kProveBuckets[i]) ++k.buckets[i];
  k.sum += seconds;
}

void ProofMetrics::Failure(std::string_view kind) {
  std::lock_guard lock(m_);
  // Text walks this map, not the configured list, so a kind not listed at construction would add a
  // series.
  ++failures_[std::string(kind)];
}

void ProofMetrics::Verification(const std::string& key, bool valid) {
  std::lock_guard lock(m_);
  ++(valid ? keys_[key].valid : keys_[key].invalid);
}

void ProofMetrics::Response(int status) {
  std::lock_guard lock(m_);
  ++responses_[status];
}

double ProofMetrics::MeanProofSeconds() const {
  std::lock_guard lock(m_);
  double sum = 0;
  uint64_t n = 0;
  for (const auto& [name, k] : keys_) sum += k.sum, n += k.proofs;
  // Before the first proof, 0 / 0 would give NaN.
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

std::string ProofMetrics::Text(const std::string& extra) const {
  std::lock_guard lock(m_);
  std::ostringstream o;
  o << "# HELP g16_proofs_total Proofs made.\n# TYPE g16_proofs_total counter\n";
  for (const std::string& k : series_.keys) o << "g16_proofs_total{key=\"" << k << "\"} " << keys_.at(k).proofs << "\n";
  if (!series_.verifiable.empty()) {
    o << "# HELP g16_verifications_total Proofs checked, by result.\n# TYPE g16_verifications_total counter\n";
    for (const std::string& k : series_.verifiable) {
      // The constructor seeds only series_.keys, so a verifiable key may have no entry until its
      // first check; it then prints zeros.
      const auto it = keys_.find(k);
      const PerKey p = it == keys_.end() ? PerKey{} : it->second;
      o << "g16_verifications_total{key=\"" << k << "\",result=\"valid\"} " << p.valid << "\n";
      o << "g16_verifications_total{key=\"" << k << "\",result=\"invalid\"} " << p.invalid << "\n";
    }
  }
  o << "# HELP g16_failures_total Requests or jobs refused or failed, by kind.\n# TYPE g16_failures_total counter\n";
  for (const auto& [kind, n] : failures_) o << "g16_failures_total{kind=\"" << kind << "\"} " << n << "\n";
  if (series_.responses) {
    o << "# HELP g16_responses_total HTTP responses, by status.\n# TYPE g16_responses_total counter\n";
    for (const auto& [status, n] : responses_) o << "g16_responses_total{status=\"" << status << "\"} " << n << "\n";
  }
  if (series_.redeliveries)
    o << "# HELP g16_redelivered_total Jobs received again after a delivery that was not acknowledged.\n"
      << "# TYPE g16_redelivered_total counter\ng16_redelivered_total " << redelivered_.load() << "\n";
  o << "# HELP g16_proving Whether a proof is being made.\n# TYPE g16_proving gauge\ng16_proving "
    << (proving_.load() ? 1 : 0) << "\n";
  o << "# HELP g16_prove_seconds Time to make one proof.\n# TYPE g16_prove_seconds histogram\n";
  for (const std::string& name : series_.keys) {
    const PerKey& p = keys_.at(name);
    for (size_t i = 0; i < kProveBuckets.size(); ++i)
      o << "g16_prove_seconds_bucket{key=\"" << name << "\",le=\"" << kProveBuckets[i] << "\"} " << p.buckets[i]
        << "\n";
    // +Inf covers every proof, so it must equal the count line below; both print the same counter.
    o << "g16_prove_seconds_bucket{key=\"" << name << "\",le=\"+Inf\"} " << p.proofs << "\n";
    o << "g16_prove_seconds_sum{key=\"" << name << "\"} " << p.sum << "\n";
    o << "g16_prove_seconds_count{key=\"" << name << "\"} " << p.proofs << "\n";
  }
  o << extra;
  return o.str();
}

}  // namespace g16::service
