// g16 wtns check: whether a witness satisfies its circuit, naming the first
// constraint that fails (exit 1), before a proof is made from it. No value of
// the witness is ever printed: it is the prover's secret.
#include <string.h>

#include <iostream>
#include <memory>

#include "binfmt/r1cs.hpp"
#include "cli/common.hpp"
#include "service/formats.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

struct WtnsArgs {
  Common common;
  std::string circuit, witness;
};

int Check(const WtnsArgs& a) {
  ApplyThreads(a.common);
  Stages st(a.common.quiet);
  st.Begin("reading " + a.circuit);
  const binfmt::R1csFile r = Take(binfmt::R1csFile::Open(a.circuit), a.circuit);
  st.End(std::to_string(r.nConstraints()) + " constraints");
  std::vector<ff::Limbs> w = LoadWitnessValues(a.witness, a.common.threads);
  const auto wipe = [&w] { explicit_bzero(w.data(), w.size() * sizeof(ff::Limbs)); };
  if (w.size() != r.nWires()) {
    wipe();
    Fail(a.witness, "has " + std::to_string(w.size()) + " values, the circuit " + std::to_string(r.nWires()) + " wires");
  }
  st.Begin("checking " + std::to_string(r.nConstraints()) + " constraints");
  const int64_t bad = binfmt::FirstUnsatisfied(r, w);
  wipe();
  st.End();
  if (bad >= 0) {
    std::cout << a.witness << ": constraint " << bad << " of " << a.circuit << " does not hold" << std::endl;
    return kInvalid;
  }
  std::cout << a.witness << ": satisfies all " << r.nConstraints() << " constraints" << std::endl;
  return kValid;
}

}  // namespace

Command AddWtns(CLI::App& app) {
  auto a = std::make_shared<WtnsArgs>();
  CLI::App* cmd = app.add_subcommand("wtns", "witnesses against their circuit");
  cmd->require_subcommand(1);
  CLI::App* check = cmd->add_subcommand("check", "whether a witness satisfies the circuit (exit 0 yes, 1 no)");
  check->add_option("circuit", a->circuit, "circuit.r1cs")->required();
  check->add_option("witness", a->witness, "witness.wtns or witness.json")->required();
  AddCommon(check, a->common);
  return {cmd, [a] { return Check(*a); }};
}

}  // namespace g16::cli
