#include "cli/serve_connections.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/parallel.hpp"

namespace g16::cli::serve {

namespace {

using Clock = std::chrono::steady_clock;

// What a connection past the bound gets before it is closed, written without
// waiting: it has sent nothing yet, or nothing that matters.
constexpr std::string_view kBusyBody = "{\"error\": \"too many connections: try again later\"}\n";
const std::string kBusyAnswer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(kBusyBody.size()) + "\r\n\r\n" + std::string(kBusyBody);

}  // namespace

std::thread StartThread(std::function<void()> f) {
  try {
    return std::thread(std::move(f));
  } catch (const std::system_error&) {
    throw ThreadStartFailure();
  }
}

struct Connections::Connection {
  Connections* owner;
  // Our own duplicate of the library's socket: shutting it down ends the
  // library's blocked read, and it keeps the socket's number from being reused
  // by another connection before this record is gone.
  int fd;
  ino_t inode;
  Phase phase = Phase::kHeaders;
  Clock::time_point deadline;
  std::atomic<bool> cut{false};
};

namespace {
// The connection the calling thread serves (its record outlives the job).
thread_local void* tCurrent = nullptr;
}  // namespace

class Connections::Handle final : public httplib::TaskQueue {
 public:
  explicit Handle(Connections& c) : c_(c) {}
  void enqueue(std::function<void()> fn) override { c_.Enqueue(std::move(fn)); }
  void shutdown() override { c_.WaitIdle(); }

 private:
  Connections& c_;
};

Connections::Connections(ConnectionLimits limits, std::function<void(std::string_view)> report)
    : limits_(limits), report_(std::move(report)) {}

Connections::~Connections() { Stop(); }

void Connections::Start() {
  try {
    for (size_t i = 0; i < limits_.maxConnections; ++i) threads_.push_back(StartThread([this] { Work(); }));
    threads_.push_back(StartThread([this] { Watch(); }));
  } catch (...) {
    Stop();
    throw;
  }
}

httplib::TaskQueue* Connections::NewQueue() { return new Handle(*this); }

void Connections::Stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  work_.notify_all();
  watch_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

size_t Connections::Open() const {
  std::lock_guard lock(m_);
  return open_.size();
}

// The library hands over a job, not its socket: the socket it has just
// accepted is the one connected socket of the process that no record knows.
// The service opens no other sockets, and only this thread accepts.
int Connections::NewSocket(ino_t& inode) const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int fd = std::stoi(name);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) continue;
    if (std::any_of(open_.begin(), open_.end(), [&](const auto& c) { return c->inode == st.st_ino; })) continue;
    inode = st.st_ino;
    return fd;
  }
  return -1;
}

void Connections::Enqueue(std::function<void()> fn) {
  std::unique_lock lock(m_);
  ino_t inode = 0;
  const int fd = NewSocket(inode);
  const int own = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // A socket that cannot be told apart (never seen) still gets served, on a
  // worker and without deadlines: the accepting thread must not serve it.
  if (fd >= 0 && (own < 0 || draining_ || open_.size() >= limits_.maxConnections)) {
    // Refused here, on the accepting thread: the library's job then finds the
    // socket shut and only closes it.
    [[maybe_unused]] const ssize_t n = send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    if (own >= 0) close(own);
    const bool busy = !draining_;
    lock.unlock();
    if (busy) report_("too_many_connections");
    fn();
    return;
  }
  auto c = std::make_shared<Connection>();
  c->owner = this;
  c->fd = own;
  c->inode = inode;
  c->deadline = Clock::now() + limits_.headerTimeout;
  open_.push_back(c);
  jobs_.emplace_back(std::move(fn), std::move(c));
  lock.unlock();
  work_.notify_one();
  watch_.notify_one();
}

void Connections::Work() {
  for (;;) {
    std::function<void()> fn;
    std::shared_ptr<Connection> c;
    {
      std::unique_lock lock(m_);
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::tie(fn, c) = std::move(jobs_.front());
      jobs_.pop_front();
    }
    tCurrent = c.get();
    fn();
    tCurrent = nullptr;
    {
      std::lock_guard lock(m_);
      open_.erase(std::find(open_.begin(), open_.end(), c));
      if (c->fd >= 0) close(c->fd);
    }
    idle_.notify_all();
  }
}

void Connections::Watch() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (const auto& c : open_) {
      if (c->phase == Phase::kAdmitted || c->cut || c->fd < 0) continue;
      if (c->deadline > now) {
        next = std::min(next, c->deadline);
        continue;
      }
      c->cut = true;
      ::shutdown(c->fd, SHUT_RDWR);
      if (c->phase == Phase::kHeaders) report_("header_timeout");
    }
    if (next == Clock::time_point::max())
      watch_.wait(lock);
    else
      watch_.wait_until(lock, next);
  }
}

void Connections::WaitIdle() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [this] { return open_.empty() && jobs_.empty(); });
}

void Connections::Drain() {
  std::lock_guard lock(m_);
  draining_ = true;
  for (const auto& c : open_) {
    if (c->phase == Phase::kAdmitted || c->cut) continue;
    c->cut = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Connections::SetPhase(Connection& c, Phase phase) {
  {
    std::lock_guard lock(m_);
    c.phase = phase;
    c.deadline = Clock::now() + (phase == Phase::kBody ? limits_.bodyTimeout : limits_.headerTimeout);
    // A connection that finished its answer while stopping is not kept open.
    if (draining_ && phase == Phase::kHeaders && !c.cut) {
      c.cut = true;
      ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  watch_.notify_one();
}

void Connections::Enter(Phase phase) {
  if (auto* c = static_cast<Connection*>(tCurrent)) c->owner->SetPhase(*c, phase);
}

bool Connections::Cut() {
  const auto* c = static_cast<const Connection*>(tCurrent);
  return c != nullptr && c->cut.load();
}

}  // namespace g16::cli::serve
