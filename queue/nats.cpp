/*
 * Sets up and queries the JetStream side of the proving queue: it opens a broker connection,
 * derives stream and subject names, creates or widens the job and results streams, and reads
 * stored results. The naming helpers are the common ground: EnsureStreams lists the subjects they
 * build, and submitter and worker publish and look up under those names. Connection::Open comes
 * first, since the stream functions work through the connection's JetStream context. Failures come
 * back as values whose text is fetched right after the failing call.
 */
#include "queue/nats.hpp"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <vector>

namespace g16::queue {

namespace {

// The client's own words for the last failure ("Authorization Violation"),
// else the status's.
std::string Why(natsStatus s) {
  natsStatus last = NATS_OK;
  // The client keeps its last error per thread, so this has to run on the thread that failed,
  // before another client call there replaces the text.
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || *text == '\0') return natsStatus_GetText(s);
  // Without the client's source location: "(conn.c:2088): No server available ...".
  std::string_view t(text);
  if (t.starts_with('(')) {
    const size_t end = t.find("): ");
    // For "(conn.c:2088): No server" the match is at index 12, so 15 characters go and "No server"
    // is left.
    if (end != std::string_view::npos) t.remove_prefix(end + 3);
  }
  return std::string(t);
}

constexpr int64_t kNanos = 1'000'000'000;
constexpr int64_t kApiWaitMs = 5000;

bool NotFound(natsStatus s, jsErrCode e) { return s == NATS_NOT_FOUND || e == JSStreamNotFoundErr; }

}  // namespace

std::string Describe(natsStatus s) { return Why(s); }

void WipeBody(natsMsg* m) {
  if (m == nullptr) return;
  const int n = natsMsg_GetDataLength(m);
  // explicit_bzero, unlike memset, is not optimized away when the buffer is freed without being
  // read again. The cast is needed because the library hands the body out as const.
  if (n > 0) explicit_bzero(const_cast<char*>(natsMsg_GetData(m)), static_cast<size_t>(n));
}

bool ValidJobId(std::string_view id) {
  // Dots, spaces, * and > are all refused, so an id can neither add a token to its result subject
  // nor turn it into a wildcard.
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::string NewJobId() {
  std::random_device rd;
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  // Four 32-bit draws of eight digits each give 32 characters, which ValidJobId accepts. Digits
  // come out lowest first: 0x1234abcd is written "dcba4321".
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = rd();
    for (int j = 0; j < 8; ++j) id += kHex[(v >> (4 * j)) & 15];
  }
  return id;
}

std::string ResultsStream(const StreamOptions& s) { return s.stream + "_RESULTS"; }

namespace {
std::string Lower(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}
}  // namespace

// Only the stream's name is lowered; the key keeps its case, so keys differing in case have
// different subjects.
std::string JobSubject(const StreamOptions& s, std::string_view key) { return Lower(s.stream) + ".prove." + std::string(key); }
std::string ResultSubject(const StreamOptions& s, std::string_view id) {
  return Lower(s.stream) + ".result." + std::string(id);
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectOptions& o) {
  std::unique_ptr<Connection> c(new Connection());
  c->url_ = o.url;
  natsOptions* opts = nullptr;
  const auto fail = [&](natsStatus s) -> Error {
    // The text is taken before the options are destroyed, as later client calls may change the
    // last error.
    std::string why = Why(s);
    if (opts != nullptr) natsOptions_Destroy(opts);
    return Error{o.url + ": " + why};
  };
  natsStatus s = natsOptions_Create(&opts);
  // Several servers (a cluster's nodes): the client tries them in turn and
  // learns the others from whichever answers.
  std::vector<std::string> urls;
  // Splits at commas and skips empty pieces. For "a,b" the first comma is at 1, giving "a"; the
  // next search finds none and is capped at the length 3, giving "b"; then at is 4 and the loop
  // ends.
  for (size_t at = 0; at <= o.url.size();) {
    const size_t comma = std::min(o.url.find(',', at), o.url.size());
    if (comma > at) urls.push_back(o.url.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> servers;
  // These pointers borrow from urls, so they are collected only once it is complete: a later
  // push_back could move the strings.
  for (const std::string& u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK && !o.name.empty()) s = natsOptions_SetName(opts, o.name.c_str());
  // Once connected, never give up: a broker restart or a node's loss must cost
  // a pause, not the process.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK && !o.token.empty()) s = natsOptions_SetToken(opts, o.token.c_str());
  if (s == NATS_OK && !o.credsFile.empty()) s = natsOptions_SetUserCredentialsFromFiles(opts, o.credsFile.c_str(), nullptr);
  if (s == NATS_OK && !o.tlsCa.empty()) {
    // A failure here is reported under the CA file's path instead of the broker's URL, so it does
    // not go through fail.
    s = natsOptions_LoadCATrustedCertificates(opts, o.tlsCa.c_str());
    if (s != NATS_OK) {
      const std::string why = Why(s);
      natsOptions_Destroy(opts);
      return Error{o.tlsCa + ": " + why};
    }
    s = natsOptions_SetSecure(opts, true);
  }
  if (s != NATS_OK) return fail(s);
  s = natsConnection_Connect(&c->nc_, opts);
  if (s != NATS_OK) return fail(s);
  natsOptions_Destroy(opts);
  // fail may still run below; with opts null it does not destroy the options a second time.
  opts = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  s = natsConnection_JetStream(&c->js_, c->nc_, &jo);
  if (s != NATS_OK) return fail(s);
  return c;
}

Connection::~Connection() {
  // The context goes before the connection it was made from. Either pointer can be null when Open
  // returned early.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    // What was published and not yet sent (an acknowledgement, say) goes out first.
    natsConnection_FlushTimeout(nc_, 2000);
    natsConnection_Destroy(nc_);
  }
}

Status EnsureStreams(Connection& c, const StreamOptions& so, const std::vector<std::string>& keys) {
  const auto error = [&](const std::string& stream, natsStatus s, jsErrCode e) {
    return Error{c.url() + ": stream " + stream + ": " + Why(s) + (e != 0 ? " (code " + std::to_string(e) + ")" : "")};
  };
  std::set<std::string> want;
  for (const std::string& k : keys) want.insert(JobSubject(so, k));

  // Workers starting together race on the subject list: each adds its own to
  // what it read and checks again, a few times.
  for (int attempt = 0;; ++attempt) {
    // The only way on to the results stream is a read that shows every wanted subject; a
    // successful write just leads to another read.
    jsStreamInfo* si = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, c.js(), so.stream.c_str(), nullptr, &e);
    std::set<std::string> subjects = want;
    bool exists = false;
    if (s == NATS_OK) {
      exists = true;
      for (int i = 0; i < si->Config->SubjectsLen; ++i) subjects.insert(si->Config->Subjects[i]);
      // The set is the union of wanted and listed subjects, so equal sizes mean nothing is to be
      // added. Listed {a, b} with wanted {b, c} makes 3 against 2, and the stream is updated.
      const bool complete = subjects.size() == static_cast<size_t>(si->Config->SubjectsLen);
      const bool workQueue = si->Config->Retention == js_WorkQueuePolicy;
      jsStreamInfo_Destroy(si);
      // Checked before any write, so a stream with another retention is left as it was.
      if (!workQueue) return Error{c.url() + ": stream " + so.stream + ": exists and is not a work queue"};
      if (complete) break;
    } else if (!NotFound(s, e)) {
      return error(so.stream, s, e);
    }
    std::vector<const char*> list;
    for (const std::string& x : subjects) list.push_back(x.c_str());
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = so.stream.c_str();
    cfg.Subjects = list.data();
    cfg.SubjectsLen = static_cast<int>(list.size());
    // Work-queue retention: a witness leaves the broker when its job is acknowledged.
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = so.replicas;
    // JetStream takes durations in nanoseconds: the default 600 s becomes 600,000,000,000.
    cfg.Duplicates = so.dedupWindow.count() * kNanos;
    e = static_cast<jsErrCode>(0);
    // An update sends the whole configuration, so this worker's replica count and duplicate window
    // go to an existing stream too, not just the subjects.
    s = exists ? js_UpdateStream(nullptr, c.js(), &cfg, nullptr, &e) : js_AddStream(nullptr, c.js(), &cfg, nullptr, &e);
    if (s == NATS_OK) continue;  // read back: another worker may have written in between
    // A failed write is retried from a new read, until the fifth pass (attempt 4) returns the
    // error.
    if (attempt >= 4) return error(so.stream, s, e);
  }

  const std::string results = ResultsStream(so);
  jsStreamInfo* si = nullptr;
  jsErrCode e = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, c.js(), results.c_str(), nullptr, &e);
  // A results stream that exists is taken as it is: its settings are neither compared nor updated.
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return std::nullopt;
  }
  if (!NotFound(s, e)) return error(results, s, e);
  // The > wildcard matches all remaining tokens, so one subject covers the result of every job id.
  const std::string subject = ResultSubject(so, ">");
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = results.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_LimitsPolicy;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = so.replicas;
  cfg.MaxAge = so.resultAge.count() * kNanos;
  // One result per job, whichever worker wrote it and however often.
  cfg.MaxMsgsPerSubject = 1;
  // The server refuses a duplicate window longer than the maximum age, hence the smaller of the
  // two: a result age of 60 s brings the default 600 s window down to 60 s.
  cfg.Duplicates = std::min(so.dedupWindow, so.resultAge).count() * kNanos;
  s = js_AddStream(nullptr, c.js(), &cfg, nullptr, &e);
  // Another worker made it first: the same stream.
  if (s != NATS_OK && e != JSStreamNameExistErr) return error(results, s, e);
  return std::nullopt;
}

Result<bool> StreamTakes(Connection& c, const std::string& stream, const std::string& subject) {
  jsStreamInfo* si = nullptr;
  jsErrCode e = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, c.js(), stream.c_str(), nullptr, &e);
  // A missing stream is an answer, not an error; Publish relies on that to tell an unserved key
  // from a broker that cannot answer just now.
  if (NotFound(s, e)) return false;
  if (s != NATS_OK) return Error{c.url() + ": stream " + stream + ": " + Why(s)};
  bool takes = false;
  // Compares literal text, so a wildcard entry would not count as listing the subject.
  // EnsureStreams lists each key's subject in full.
  for (int i = 0; i < si->Config->SubjectsLen; ++i) takes = takes || subject == si->Config->Subjects[i];
  jsStreamInfo_Destroy(si);
  return takes;
}

Result<std::optional<std::string>> LastMessage(Connection& c, const std::string& stream, const std::string& subject) {
  natsMsg* m = nullptr;
  jsErrCode e = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetLastMsg(&m, c.js(), stream.c_str(), subject.c_str(), nullptr, &e);
  // No stream yet (no worker has started) holds no result either.
  if (s == NATS_NOT_FOUND || e == JSNoMessageFoundErr || e == JSStreamNotFoundErr) return std::optional<std::string>();
  if (s != NATS_OK) return Error{c.url() + ": stream " + stream + ": " + Why(s)};
  // Copied by length before the message that owns the bytes is destroyed. An empty body still
  // yields a value, distinct from no message.
  std::optional<std::string> body(std::in_place, natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  natsMsg_Destroy(m);
  return body;
}

}  // namespace g16::queue
