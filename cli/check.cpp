// g16 check: every check a key can be given, once, with a one-line verdict.
// For a .zkey that is more than a proof's load does (every B2 point in the
// order-r group, besides every size, coordinate, curve and coefficient); a
// legacy key's load already tests all of its points, so there it is the load
// and the prover's shape checks.
#include <iostream>
#include <memory>

#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "service/formats.hpp"
#include "service/key_files.hpp"
#include "parsers/parsers.hpp"
#include "prover/key.hpp"
#include "prover/memory.hpp"
#include "types/key_check.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

struct CheckArgs {
  Common common;
  std::string key;
};

std::string Sizes(const types::ProvingKey& k) {
  return std::to_string(k.nVars) + " variables, " + std::to_string(k.nPublic) + " public, domain " +
         std::to_string(k.domainSize);
}

int Check(const CheckArgs& a) {
  ApplyThreads(a.common);
  Stages st(a.common.quiet);
  std::string summary;
  switch (const binfmt::FileKind kind = KindOf(a.key)) {
    case binfmt::FileKind::kZkey: {
      st.Begin("loading " + a.key);
      // Refused and warned of as `g16 prove` does (a header point at infinity, gamma = delta).
      const types::ProvingKey key = LoadZkeyKey(a.key, a.common.threads);
      st.End();
      // Before the long part: the subgroup sums' scalars (32 bytes per
      // variable), their digits and terms (about 11 more: 43 in all was
      // measured beyond the load at 2^24 and 2^26 constraints) and the sums'
      // buckets and scratch (within 64 MB) beside the key's file pages,
      // which the check reads a section at a time.
      if (Status s = prover::CheckMemoryFits(static_cast<uint64_t>(key.nVars) * 46 + (uint64_t{64} << 20),
                                             "a full check of " + std::to_string(key.nVars) + " variables"))
        Fail(a.key, s->message);
      st.Begin("checking every point and coefficient");
      if (Status s = binfmt::CheckZkeyFull(key, a.common.threads)) Fail(a.key, s->message);
      st.End();
      summary = "zkey, " + Sizes(key);
      break;
    }
    case binfmt::FileKind::kWtns:
    case binfmt::FileKind::kR1cs: Fail(a.key, std::string("not a proving key but ") + KindName(kind));
    default: {
      st.Begin("loading " + a.key);
      const types::Pk pk = Take(parsers::ReadPk(a.key), a.key);
      st.End();
      if (Status s = types::CheckPkPoints(pk)) Fail(a.key, s->message);
      const types::ProvingKey key = Take(prover::ViewKey(pk, a.common.threads), a.key);
      summary = "legacy JSON, " + Sizes(key);
      break;
    }
  }
  if (!a.common.quiet) std::cout << a.key << ": ok (" << summary << ")" << std::endl;
  return kValid;
}

}  // namespace

Command AddCheck(CLI::App& app) {
  auto a = std::make_shared<CheckArgs>();
  CLI::App* cmd = app.add_subcommand("check", "check a proving key completely (exit 0 sound, 2 with the error)");
  cmd->add_option("key", a->key, "proving_key.json or circuit.zkey")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Check(*a); }};
}

}  // namespace g16::cli
