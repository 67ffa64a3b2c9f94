#pragma once
// The connections of `g16 serve`: a fixed set of threads that each serve one
// connection at a time, a bound on how many are open at once (apart from the
// proof queue, which only admitted requests join), and a deadline for every
// stretch of a request that the client paces: its request line and headers,
// then its body.
//
// Why not the HTTP library's own pool: the one in cpp-httplib 0.11 queues
// accepted connections without bound and gives a read its timeout per recv,
// so a client that sends a byte every few seconds holds a thread for good;
// and when one of its threads cannot start, its constructor unwinds by
// destroying the condition variable the started ones wait on, which hangs the
// process. The library runs connections on whatever TaskQueue
// Server::new_task_queue returns, so this one is handed to it; the library
// still parses every request.
#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace g16::cli::serve {

struct ConnectionLimits {
  size_t maxConnections = 64;  // open at once, each with its own thread
  std::chrono::milliseconds headerTimeout{10'000};  // request line and headers, from accept or the last answer
  std::chrono::milliseconds bodyTimeout{120'000};   // the whole body, from the end of the headers
};

// Where a connection is. The deadlines cover the stretches the client paces;
// an admitted request waits for its proof without one.
enum class Phase { kHeaders, kBody, kAdmitted };

// A std::thread, or the pool's thread line (core/parallel.hpp) when the system
// refuses one: a process limit, no memory for the stack.
std::thread StartThread(std::function<void()> f);

class Connections {
 public:
  // `report` gets the failure kind of every connection cut before its request
  // arrived or refused ("header_timeout", "too_many_connections"); a cut body
  // is the reader's to report (Cut()).
  Connections(ConnectionLimits limits, std::function<void(std::string_view kind)> report);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts every thread, before the service says it listens; throws the thread
  // line when one cannot start (those already started are ended first).
  void Start();
  // For Server::new_task_queue: a handle the library owns and deletes; its
  // shutdown() waits until every connection has ended.
  httplib::TaskQueue* NewQueue();
  // Stopping: connections still sending a request are cut, idle ones closed,
  // new ones refused; admitted requests keep theirs until answered.
  void Drain();
  size_t Open() const;
  // Ends every thread (after the library's shutdown()).
  void Stop();

  // On a connection thread: the phase its request has reached.
  static void Enter(Phase phase);
  // On a connection thread: whether its connection was cut by a deadline.
  static bool Cut();

 private:
  struct Connection;
  class Handle;

  void Enqueue(std::function<void()> fn);
  void Work();
  void Watch();
  void WaitIdle();
  void SetPhase(Connection& c, Phase phase);
  int NewSocket(ino_t& inode) const;

  const ConnectionLimits limits_;
  const std::function<void(std::string_view)> report_;
  mutable std::mutex m_;
  std::condition_variable work_, watch_, idle_;
  std::deque<std::pair<std::function<void()>, std::shared_ptr<Connection>>> jobs_;
  std::vector<std::shared_ptr<Connection>> open_;
  bool draining_ = false, stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace g16::cli::serve
