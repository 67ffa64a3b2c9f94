// g16 prove: a proof and its public signals from a proving key and a witness.
// Either key form (legacy JSON or .zkey) with either witness form (JSON or
// .wtns), told apart by content. A legacy key gives today's legacy output; a
// zkey gives the JS tool's groth16 files, which its verifier takes unchanged.
#include <memory>

#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "cli/formats.hpp"
#include "parsers/groth16_json.hpp"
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

// A .wtns names its own count; the ecosystem's provers refuse one that is not
// the key's (a JSON witness keeps the legacy rule: at least nVars values).
void CheckWtnsCount(const ProveArgs& a, size_t values, int64_t nVars) {
  if (KindOf(a.witness) == binfmt::FileKind::kWtns && values != static_cast<size_t>(nVars))
    Fail(a.pk + ", " + a.witness, "do not fit together: the witness has " + std::to_string(values) +
                                      " values, the key " + std::to_string(nVars) + " variables");
}

// Both texts exist before either file is touched, so a failure there changes nothing.
void WriteBoth(Stages& st, const ProveArgs& a, const std::string& proofJson, const std::string& pubJson) {
  st.Begin("writing " + a.proof + " and " + a.pub);
  WriteOutputs({{a.proof, proofJson}, {a.pub, pubJson}});
  st.End();
}

int ProveLegacy(const ProveArgs& a, Stages& st) {
  st.Begin("loading " + a.pk);
  types::Pk pk = Take(parsers::ReadPk(a.pk), a.pk);
  st.End(std::to_string(pk.NVars) + " variables, domain " + std::to_string(pk.DomainSize));
  if (Status s = types::CheckPkPoints(pk)) Fail(a.pk, s->message);
  st.Begin("loading " + a.witness);
  types::Witness w;
  if (KindOf(a.witness) == binfmt::FileKind::kWtns) {
    const std::vector<ff::Limbs> values = LoadWitnessValues(a.witness, a.common.threads);
    CheckWtnsCount(a, values.size(), pk.NVars);
    w = ToWitness(values);
  } else {
    w = Take(parsers::ParseWitness(ReadFile(a.witness)), a.witness);
  }
  st.End(std::to_string(w.size()) + " values");
  if (Status s = prover::CheckProvingInput(pk, w)) Fail(a.pk + ", " + a.witness, "do not fit together: " + s->message);

  st.Begin("proving (H, then the MSMs)");
  prover::ProveOptions opts;
  opts.threads = a.common.threads;
  opts.diagnostics = !a.common.quiet;
  prover::ProofResult res = Take(prover::GenerateProof(pk, w, opts), a.pk);
  st.End();
  WriteBoth(st, a, Take(parsers::ProofToJson(res.proof), a.proof), parsers::PublicToJson(res.pubSignals));
  return kValid;
}

int ProveZkey(const ProveArgs& a, Stages& st) {
  st.Begin("loading " + a.pk);
  const types::ProvingKey key = Take(binfmt::LoadZkey(a.pk, a.common.threads), a.pk);
  st.End(std::to_string(key.nVars) + " variables, domain " + std::to_string(key.domainSize));
  if (Status s = types::CheckPkPoints(key)) Fail(a.pk, s->message);
  if (auto warning = types::ForgeableKeyWarning(key)) Warn(a.pk, *warning);
  st.Begin("loading " + a.witness);
  const std::vector<ff::Limbs> w = LoadWitnessValues(a.witness, a.common.threads);
  st.End(std::to_string(w.size()) + " values");
  CheckWtnsCount(a, w.size(), key.nVars);
  if (w.size() < static_cast<size_t>(key.nVars))
    Fail(a.pk + ", " + a.witness, "do not fit together: the witness has " + std::to_string(w.size()) +
                                      " values, the key " + std::to_string(key.nVars) + " variables");

  st.Begin("proving (H, then the MSMs)");
  prover::ProveOptions opts;
  opts.threads = a.common.threads;
  opts.diagnostics = false;
  const types::Proof proof = Take(prover::GenerateProof(key, w, opts), a.pk);
  st.End();
  const std::vector<ff::Limbs> pubValues(w.begin() + 1, w.begin() + 1 + key.nPublic);
  WriteBoth(st, a, parsers::ProofToGroth16Json(proof), parsers::ScalarsToGroth16Json(ToWitness(pubValues)));
  return kValid;
}

int Prove(const ProveArgs& a) {
  ApplyThreads(a.common);
  Stages st(a.common.quiet);
  CheckOutputs({a.proof, a.pub});
  switch (const binfmt::FileKind kind = KindOf(a.pk)) {
    case binfmt::FileKind::kZkey: return ProveZkey(a, st);
    case binfmt::FileKind::kWtns:
    case binfmt::FileKind::kR1cs: Fail(a.pk, std::string("not a proving key but ") + KindName(kind));
    // Anything else goes to the JSON reader, whose errors say what is wrong.
    default: return ProveLegacy(a, st);
  }
}

}  // namespace

Command AddProve(CLI::App& app) {
  auto a = std::make_shared<ProveArgs>();
  CLI::App* cmd = app.add_subcommand("prove", "make a proof and its public signals");
  cmd->add_option("proving_key", a->pk, "proving_key.json or circuit.zkey")->required();
  cmd->add_option("witness", a->witness, "witness.json or witness.wtns")->required();
  cmd->add_option("proof", a->proof, "proof.json to write")->required();
  cmd->add_option("public", a->pub, "public.json to write")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Prove(*a); }};
}

}  // namespace g16::cli
