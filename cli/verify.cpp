// g16 verify: one pairing-product check of a proof against its public signals.
#include <iostream>
#include <memory>
#include <vector>

#include "cli/common.hpp"
#include "parsers/parsers.hpp"
#include "types/key_check.hpp"
#include "types/types.hpp"
#include "verifier/verifier.hpp"

namespace g16::cli {

namespace {

struct VerifyArgs {
  Common common;
  std::string vk, pub, proof;
};

int Verify(const VerifyArgs& a) {
  ApplyThreads(a.common);
  const types::Vk vk = Take(parsers::ParseVk(ReadFile(a.vk)), a.vk);
  // Stops an empty IC before the size comparison below, whose message computes IC.size() - 1: on
  // zero that unsigned value would wrap to a huge count.
  if (vk.IC.empty()) Fail(a.vk, "no IC points");
  if (Status s = types::CheckVk(vk)) Fail(a.vk, s->message);
  if (auto w = types::ForgeableKeyWarning(vk)) Warn(a.vk, *w);
  const std::vector<mpz_class> pub = Take(parsers::ParsePublic(ReadFile(a.pub)), a.pub);
  const types::Proof proof = Take(parsers::ParseProof(ReadFile(a.proof)), a.proof);
  // Files that do not belong together are an error, not an invalid proof.
  if (pub.size() + 1 != vk.IC.size())
    Fail(a.pub, std::to_string(pub.size()) + " public signals, but " + a.vk + " expects " +
                    std::to_string(vk.IC.size() - 1));
  // A value v and v + r stand for the same scalar, so without this bound one proof could pass
  // under several texts of the same signal. The message counts from 1: pub[0] is public signal 1.
  for (size_t i = 0; i < pub.size(); ++i)
    if (sgn(pub[i]) < 0 || pub[i] >= types::R)
      Fail(a.pub, "public signal " + std::to_string(i + 1) + " is not in [0, r)");
  const bool ok = verifier::Verify(vk, proof, pub);
  if (!a.common.quiet) std::cout << (ok ? "proof is valid" : "proof is invalid") << std::endl;
  return ok ? kValid : kInvalid;
}

}  // namespace

Command AddVerify(CLI::App& app) {
  // Shared with the returned lambda because the parser fills these strings only after AddVerify
  // has returned.
  auto a = std::make_shared<VerifyArgs>();
  CLI::App* cmd = app.add_subcommand("verify", "check a proof (exit 0 valid, 1 invalid, 2 error)");
  cmd->add_option("verification_key", a->vk, "verification_key.json")->required();
  cmd->add_option("public", a->pub, "public.json")->required();
  cmd->add_option("proof", a->proof, "proof.json")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Verify(*a); }};
}

}  // namespace g16::cli
