// g16 prove: a proof and its public signals from a proving key and a witness.
// Either key form (legacy JSON or .zkey) with either witness form (JSON or
// .wtns), told apart by content. A legacy key gives today's legacy output; a
// zkey gives the JS tool's groth16 files, which its verifier takes unchanged.
#include <memory>
#include <span>
#include <vector>

#include "binfmt/wtns.hpp"
#include "cli/common.hpp"
#include "service/formats.hpp"
#include "service/key_files.hpp"
#include "parsers/parsers.hpp"
#include "prover/key.hpp"
#include "prover/prover.hpp"
#include "types/types.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

struct ProveArgs {
  Common common;
  std::string pk, witness, proof, pub;
  bool noCheck = false;
};

// Before anything is written: a proof of a witness that does not satisfy the
// circuit would only send its user to debug a verifier that is right.
void CheckProof(Stages& st, const ProveArgs& a, const ProofCheck& check, const types::ProvingKey& key,
                std::span<const ff::Limbs> w, const types::Proof& proof) {
  if (a.noCheck) return;
  // A legacy key's constraints were checked with the proof's own row sums.
  const bool verifies = key.format == types::KeyFormat::kZkey;
  if (verifies) st.Begin("checking the proof against the key");
  if (Status s = check.Check(key, w, proof)) Fail(a.witness, s->message);
  if (verifies) st.End();
}

// A .wtns names its count in its header: compared with the key before the
// values are read, so that a file claiming millions of values for a small key
// is refused at once, without the memory for them.
void CheckWtnsCount(const ProveArgs& a, int64_t nVars) {
  if (KindOf(a.witness) != binfmt::FileKind::kWtns) return;
  const uint32_t values = Take(binfmt::LoadWtnsCount(a.witness), a.witness);
  if (values != static_cast<uint64_t>(nVars))
    Fail(a.pk + ", " + a.witness, "do not fit together: " + WitnessCountMismatch(values, nVars));
}

// Both texts exist before either file is touched, so a failure there changes nothing.
void WriteBoth(Stages& st, const ProveArgs& a, types::KeyFormat format, const types::Proof& proof,
               const std::vector<mpz_class>& pub) {
  const ProofFiles files = Take(ProofToFiles(format, proof, pub), a.proof);
  st.Begin("writing " + a.proof + " and " + a.pub);
  WriteOutputs({{a.proof, files.proof}, {a.pub, files.pub}});
  st.End();
}

int ProveLegacy(const ProveArgs& a, Stages& st) {
  st.Begin("loading " + a.pk);
  // Straight into the compact form: the per-entry records of the tables would
  // cost more memory than the file and a second pass over them.
  const types::ProvingKey key = LoadLegacyProvingKey(a.pk, a.common.threads);
  st.End(std::to_string(key.nVars) + " variables, domain " + std::to_string(key.domainSize));
  CheckWtnsCount(a, key.nVars);
  st.Begin("loading " + a.witness);
  types::Witness w;
  if (KindOf(a.witness) == binfmt::FileKind::kWtns) {
    w = ToWitness(LoadWitnessValues(a.witness, a.common.threads));
  } else {
    w = Take(parsers::ParseWitness(ReadFile(a.witness)), a.witness);
  }
  st.End(std::to_string(w.size()) + " values");
  if (w.size() < static_cast<size_t>(key.nVars))
    Fail(a.pk + ", " + a.witness, "do not fit together: " + prover::ShortWitness(w.size(), key.nVars));

  st.Begin("proving (H, then the MSMs)");
  prover::ProveOptions opts;
  opts.threads = a.common.threads;
  opts.diagnostics = !a.common.quiet;
  ProofCheck check;
  if (!a.noCheck) check.Arm(opts);
  const std::vector<ff::Limbs> values = ToValues(w, a.common.threads);
  const types::Proof proof = Take(prover::GenerateProof(key, values, opts), a.pk);
  st.End();
  CheckProof(st, a, check, key, values, proof);
  // The public signals as the witness spells them, not reduced.
  const std::vector<mpz_class> pub(w.begin() + 1, w.begin() + 1 + key.nPublic);
  WriteBoth(st, a, types::KeyFormat::kLegacy, proof, pub);
  return kValid;
}

int ProveZkey(const ProveArgs& a, Stages& st) {
  st.Begin("loading " + a.pk);
  const types::ProvingKey key = LoadZkeyKey(a.pk, a.common.threads);
  st.End(std::to_string(key.nVars) + " variables, domain " + std::to_string(key.domainSize));
  CheckWtnsCount(a, key.nVars);
  st.Begin("loading " + a.witness);
  const std::vector<ff::Limbs> w = LoadWitnessValues(a.witness, a.common.threads);
  st.End(std::to_string(w.size()) + " values");
  if (w.size() < static_cast<size_t>(key.nVars))
    Fail(a.pk + ", " + a.witness, "do not fit together: " + WitnessCountMismatch(w.size(), key.nVars));

  st.Begin("proving (H, then the MSMs)");
  prover::ProveOptions opts;
  opts.threads = a.common.threads;
  opts.diagnostics = false;
  ProofCheck check;
  if (!a.noCheck) check.Arm(opts);
  const types::Proof proof = Take(prover::GenerateProof(key, w, opts), a.pk);
  st.End();
  CheckProof(st, a, check, key, w, proof);
  const std::vector<ff::Limbs> pubValues(w.begin() + 1, w.begin() + 1 + key.nPublic);
  WriteBoth(st, a, key.format, proof, ToWitness(pubValues));
  return kValid;
}

int Prove(const ProveArgs& a) {
  ApplyThreads(a.common);
  Stages st(a.common.quiet);
  CheckOutputs({a.proof, a.pub}, {a.pk, a.witness});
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
  cmd->add_flag("--no-check", a->noCheck, "write the proof without checking it against the key first");
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Prove(*a); }};
}

}  // namespace g16::cli
