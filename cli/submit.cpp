// g16 submit: one proof made by the workers of a NATS JetStream queue, written
// as `g16 prove` writes it.
#include <string.h>

#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "service/formats.hpp"
#include "cli/queue_args.hpp"
#include "cli/service.hpp"
#include "queue/submit.hpp"
#include "service/job.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

// Filled in by the option reader, so the member initializers are the defaults: timeout stays "10m"
// and id stays empty unless given.
struct SubmitArgs {
  Common common;
  QueueArgs queue;
  std::string key, witness, proof, pub;
  std::string timeout = "10m";
  std::string id;
};

int Submit(const SubmitArgs& a) {
  if (!service::ValidKeyName(a.key)) Fail("", "key " + a.key + ": the name must be 1 to 64 of A-Z a-z 0-9 _ . -");
  const std::string id = a.id.empty() ? queue::NewJobId() : a.id;
  // Narrower than the key name rule: "a.b" passes as a key but not as an id, which may hold no
  // dot.
  if (!queue::ValidJobId(id)) Fail("", "--id " + id + ": want 1 to 64 of A-Z a-z 0-9 _ -");
  queue::SubmitOptions o;
  o.streams.stream = a.queue.stream;
  o.key = a.key;
  o.id = id;
  o.freshId = a.id.empty();
  o.timeout = ParseDuration("--timeout", a.timeout);
  // Checked before the witness is read and the job sent, so a bad output path doesn't cost a wait
  // of up to the timeout.
  CheckOutputs({a.proof, a.pub});
  const std::string type =
      KindOf(a.witness) == binfmt::FileKind::kWtns ? "application/octet-stream" : "application/json";
  std::string witness = ReadFile(a.witness);
  std::unique_ptr<queue::Connection> conn = OpenQueue(a.queue, "g16 submit");
  // Shown before the wait, so a run that is cut short can be repeated with --id to collect the
  // result.
  if (!a.common.quiet) std::cerr << "g16: job " << id << " for key " << a.key << std::endl;
  Result<std::string> answer = queue::SubmitAndWait(*conn, o, witness, type);
  // Wiped before the answer is looked at, so an error answer clears it too; a plain memset here
  // could be optimized away.
  explicit_bzero(witness.data(), witness.size());
  if (!answer.ok()) Fail("", answer.error().message);
  Result<service::Outcome<service::AnswerFiles>> files = service::ReadAnswer(*answer);
  // Two layers: the outer result fails when the answer can't be read, the inner one when it holds
  // a refusal. The outer must be checked first.
  if (!files.ok()) Fail("", "job " + id + ": " + files.error().message);
  if (!files->ok()) Fail("", files->refusal().message);
  WriteOutputs({{a.proof, files->value().proof}, {a.pub, files->value().pub}});
  return kValid;
}

}  // namespace

Command AddSubmit(CLI::App& app) {
  // Shared with the returned lambda, because the options are parsed into it after this function
  // has returned.
  auto a = std::make_shared<SubmitArgs>();
  CLI::App* cmd = app.add_subcommand(kSubmitCommand.name, kSubmitCommand.about);
  AddQueueArgs(cmd, a->queue);
  cmd->add_option("key", a->key, "the key's name, as the workers' --key NAME=...")->required();
  cmd->add_option("witness", a->witness, "witness.json or witness.wtns")->required();
  cmd->add_option("proof", a->proof, "proof.json to write")->required();
  cmd->add_option("public", a->pub, "public.json to write")->required();
  cmd->add_option("--timeout", a->timeout, "how long to wait for the result")->capture_default_str();
  cmd->add_option("--id", a->id, "the job's id (default: a random one); the same id again collects its result");
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Submit(*a); }};
}

}  // namespace g16::cli
