#include "cli/serve_queue.hpp"

#include "cli/common.hpp"
#include "queue/submit.hpp"

namespace g16::cli {

std::unique_ptr<queue::Connection> ForwardToQueue(const std::string& url, serve::ServiceOptions& o) {
  queue::ConnectOptions co;
  co.url = url;
  co.name = "g16 serve";
  Result<std::unique_ptr<queue::Connection>> c = queue::Connection::Open(co);
  if (!c.ok()) Fail("", "--queue " + c.error().message);
  queue::Connection* conn = c->get();
  o.forward = [conn](const std::string& key, std::string_view body, std::string_view type) {
    queue::SubmitOptions so;
    so.key = key;
    so.id = queue::NewJobId();
    so.freshId = true;
    // A JSON witness is whatever is not a .wtns, as the worker reads it.
    return queue::Forward(*conn, so, body, std::string(type));
  };
  return std::move(c).value();
}

}  // namespace g16::cli
