#pragma once
// The proving service behind `g16 serve`: routes, limits, the prover thread and
// its queue, metrics, the bearer token and the request log.
//
// Connections are the HTTP library's (its thread pool reads requests and writes
// answers); proofs are this file's: one prover thread takes them one at a time,
// so each proof gets every core and a request waits in a bounded queue instead
// of slowing down the one being proven.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/serve_connections.hpp"
#include "cli/serve_watch.hpp"
#include "service/keys.hpp"
#include "service/metrics.hpp"

namespace g16::cli::serve {

// The keys and jobs are the service core's.
using namespace g16::service;

struct ServiceOptions {
  int threads = 0;         // per proof; 0 = all cores
  size_t maxQueue = 16;    // requests waiting behind the proof being made
  size_t maxBody = 0;      // bytes per request body
  std::string token;       // empty: no Authorization needed
  bool quiet = false;      // no request log
  // Set (`--queue`): proofs are made elsewhere; this is called on the
  // connection's thread with the key's name and the body, in place of the
  // prover thread.
  std::function<Outcome<std::string>(const std::string& key, std::string_view body, std::string_view type)> forward;
  ConnectionLimits connections;
  std::map<std::string, std::string> keyFiles;  // name -> proving key file, watched when read in place
};


class Service {
 public:
  Service(std::vector<std::shared_ptr<const LoadedKey>> keys, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the prover and connection threads; throws the thread line when one
  // cannot start.
  void Start();

  // Routes, limits, timeouts, token check and log onto a server not yet listening.
  void Install(httplib::Server& server);

  // /healthz answers 503 from now on, so a load balancer stops sending;
  // requests still arriving are dropped, admitted ones finish.
  void BeginDrain() {
    draining_ = true;
    connections_.Drain();
  }
  // Proofs queued or being made (for the shutdown line).
  size_t Pending() const { return admitted_.load(); }

  // After the server stopped listening and its handlers returned: ends the prover thread.
  void StopProver();

  const ServiceOptions& options() const { return options_; }

 private:
  struct Job;

  // The checks before a body (token, key, media type), then the body itself:
  // the key it is for, or null once the refusal is answered.
  const LoadedKey* AdmitBody(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader, std::string& body) const;
  void HandleProve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void HandleVerify(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void HandleKeys(httplib::Response& res) const;
  void HandleMetrics(httplib::Response& res) const;
  // What can be refused from the request line and headers alone; the queue is
  // only looked at, not joined, when `peekQueue`.
  std::optional<Refusal> Precheck(const httplib::Request& req, bool peekQueue) const;
  Refusal QueueFull() const;
  void RefuseAfterBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       const Refusal& r) const;
  bool Authorized(const httplib::Request& req) const;
  void Log(const httplib::Request& req, const httplib::Response& res) const;
  void Refuse(httplib::Response& res, const Refusal& r) const;
  const LoadedKey* Find(const std::string& name) const;
  bool Admit();
  void ProverLoop();
  // A refusal when the key's file changed under it (logged once per key).
  std::optional<Refusal> KeyChanged(const LoadedKey* key);
  int RetryAfterSeconds() const;

  std::vector<std::shared_ptr<const LoadedKey>> keys_;
  ServiceOptions options_;
  // Failure kinds are the fixed Refusal kinds and key labels the configured
  // names, so no request can add a series.
  std::unique_ptr<ProofMetrics> metrics_;
  Connections connections_;
  // The .zkey files read in place; only the prover thread looks at them.
  std::map<const LoadedKey*, std::unique_ptr<MappedKeyWatch>> watches_;
  std::map<const LoadedKey*, bool> reportedChange_;
  std::atomic<bool> draining_{false};
  // Requests from admission to answer: those reading or parsing their body,
  // waiting in the queue, and the one being proven.
  std::atomic<size_t> admitted_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::thread prover_;
};

// 127.0.0.0/8 and ::1, given as numeric addresses.
bool IsLoopback(const std::string& host);

// Equal texts, in a time that depends only on the length of `given`.
bool SameToken(const std::string& expected, const std::string& given);

}  // namespace g16::cli::serve
