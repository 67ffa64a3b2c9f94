// g16 prove: a proof and its public signals from a proving key and a witness.
#include <memory>

#include "cli/common.hpp"
#include "parsers/parsers.hpp"
#include "prover/prover.hpp"
#include "types/key_check.hpp"
#include "types/types.hpp"

namespace g16::cli {

namespace {

struct ProveArgs {
  Common common;
  std::string pk, witness, proof, pub;
};

int Prove(const ProveArgs& a) {
  ApplyThreads(a.common);
  Stages st(a.common.quiet);
  CheckOutputs({a.proof, a.pub});
  st.Begin("loading " + a.pk);
  types::Pk pk = Take(parsers::ParsePk(ReadFile(a.pk)), a.pk);
  st.End(std::to_string(pk.NVars) + " variables, domain " + std::to_string(pk.DomainSize));
  if (Status s = types::CheckPkPoints(pk)) Fail(a.pk, s->message);
  st.Begin("loading " + a.witness);
  types::Witness w = Take(parsers::ParseWitness(ReadFile(a.witness)), a.witness);
  st.End(std::to_string(w.size()) + " values");
  if (Status s = prover::CheckProvingInput(pk, w)) Fail(a.pk + ", " + a.witness, "do not fit together: " + s->message);

  st.Begin("proving (H, then the MSMs)");
  prover::ProveOptions opts;
  opts.threads = a.common.threads;
  opts.diagnostics = !a.common.quiet;
  prover::ProofResult res = Take(prover::GenerateProof(pk, w, opts), a.pk);
  st.End();

  // Both texts exist before either file is touched, so a failure here changes nothing.
  st.Begin("writing " + a.proof + " and " + a.pub);
  const std::string proofJson = Take(parsers::ProofToJson(res.proof), a.proof);
  const std::string pubJson = parsers::PublicToJson(res.pubSignals);
  WriteOutputs({{a.proof, proofJson}, {a.pub, pubJson}});
  st.End();
  return kValid;
}

}  // namespace

Command AddProve(CLI::App& app) {
  auto a = std::make_shared<ProveArgs>();
  CLI::App* cmd = app.add_subcommand("prove", "make a proof and its public signals");
  cmd->add_option("proving_key", a->pk, "proving_key.json")->required();
  cmd->add_option("witness", a->witness, "witness.json")->required();
  cmd->add_option("proof", a->proof, "proof.json to write")->required();
  cmd->add_option("public", a->pub, "public.json to write")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Prove(*a); }};
}

}  // namespace g16::cli
