/*
 * Turns broker options into an open connection, and duration texts into milliseconds. AddQueueArgs
 * binds the options to a QueueArgs that must outlive parsing; OpenQueue later checks its stream
 * name, reads the credentials and connects. Bad input ends the command through Fail, so callers
 * have no error to handle.
 */
#include "cli/queue_args.hpp"

#include <string.h>

#include <algorithm>
#include <cctype>

#include "cli/held_keys.hpp"

namespace g16::cli {

// Splits the text after its leading digits; the rest must be a unit exactly. 90s gives 90 and s,
// so 90000 ms, while 1.5h leaves .5h and is refused.
std::chrono::milliseconds ParseDuration(const std::string& option, const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const std::string unit = text.substr(digits);
  const auto bad = [&] { Fail("", option + " " + text + ": want a duration such as 500ms, 90s, 10m or 2h"); };
  // Nine digits keep the product within int64_t: 999999999h is about 3.6e15 ms.
  if (digits == 0 || digits > 9) bad();
  const int64_t n = std::stoll(text.substr(0, digits));
  int64_t ms = 0;
  if (unit == "ms") ms = n;
  else if (unit == "s" || unit.empty()) ms = n * 1000;
  else if (unit == "m") ms = n * 60'000;
  else if (unit == "h") ms = n * 3'600'000;
  else bad();
  if (ms <= 0) bad();
  return std::chrono::milliseconds(ms);
}

void AddQueueArgs(CLI::App* cmd, QueueArgs& q) {
  cmd->add_option("--nats", q.url, "the broker: nats://HOST:PORT, or several, comma separated")->required();
  cmd->add_option("--stream", q.stream, "the job stream (results: its name + _RESULTS)")->capture_default_str();
  cmd->add_option("--creds", q.creds, "a NATS .creds file (user JWT and NKey seed)");
  cmd->add_option("--token-file", q.tokenFile, "a file holding the broker's token");
  cmd->add_option("--tls-ca", q.tlsCa, "CA certificates (PEM) to check the broker's TLS certificate with");
  // Giving both login methods is an error at parsing.
  cmd->get_option("--creds")->excludes(cmd->get_option("--token-file"));
}

std::unique_ptr<queue::Connection> OpenQueue(const QueueArgs& q, const std::string& name) {
  // A stream name is one subject token of the JetStream API.
  if (q.stream.empty() || q.stream.size() > 32 || !std::all_of(q.stream.begin(), q.stream.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
      }))
    Fail("", q.streamOption + " " + q.stream + ": want 1 to 32 of A-Z a-z 0-9 _ -");
  queue::ConnectOptions o;
  o.url = q.url;
  o.credsFile = q.creds;
  o.tlsCa = q.tlsCa;
  o.name = name;
  if (!q.tokenFile.empty()) o.token = ReadTokenFile(q.tokenFile);
  if (!q.creds.empty()) {
    // The client reads the file only as it connects, and its error names no
    // file; what it holds is a secret (an nkey seed), so the copy read here goes.
    std::string text = ReadFile(q.creds);
    // Unlike a memset of a dying buffer, explicit_bzero is not optimized away.
    explicit_bzero(text.data(), text.size());
  }
  Result<std::unique_ptr<queue::Connection>> c = queue::Connection::Open(o);
  if (!c.ok()) Fail("", c.error().message);
  return std::move(c).value();
}

}  // namespace g16::cli
