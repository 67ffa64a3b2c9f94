// g16 zkey: phase 2 of a ceremony with the JS tool's arguments (new,
// contribute, beacon, verify, info), so that a script of its users changes
// only the program name.
#include <iostream>
#include <memory>

#include "binfmt/r1cs.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/zkey_setup.hpp"
#include "cli/common.hpp"

namespace g16::cli {

namespace {

struct ZkeyArgs {
  Common common;
  std::string circuit, ptau, in, out;
};

// Stage lines for a library step that names its stages as it goes.
struct StageLines {
  explicit StageLines(bool quiet) : st(quiet) {}
  ~StageLines() { Finish(); }
  ceremony::Progress Hook() {
    return [this](const std::string& stage) {
      Finish();
      st.Begin(stage);
      open = true;
    };
  }
  void Finish() {
    if (open) st.End();
    open = false;
  }
  Stages st;
  bool open = false;
};

int New(const ZkeyArgs& a) {
  ApplyThreads(a.common);
  CheckOutputs({a.out});
  StageLines lines(a.common.quiet);
  Stages& st = lines.st;
  st.Begin("reading " + a.circuit);
  const binfmt::R1cs r1cs = Take(binfmt::LoadR1cs(a.circuit), a.circuit);
  st.End(std::to_string(r1cs.nConstraints) + " constraints, " + std::to_string(r1cs.nWires) + " wires");
  st.Begin("reading " + a.ptau);
  const ceremony::Ptau ptau = Take(ceremony::OpenPtau(a.ptau), a.ptau);
  const ceremony::InitialZkey key = Take(ceremony::InitialZkey::Make(r1cs, ptau, a.common.threads), a.ptau);
  st.End("power " + std::to_string(ptau.power) + ", domain 2^" + std::to_string(key.log2n()));
  if (Status s = ceremony::WriteInitialZkey(key, a.out, lines.Hook(), a.common.threads)) Fail(a.out, s->message);
  lines.Finish();
  return kValid;
}

}  // namespace

Command AddZkey(CLI::App& app) {
  auto a = std::make_shared<ZkeyArgs>();
  auto which = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("zkey", "phase 2 of a ceremony: Groth16 keys (.zkey) for a circuit");
  cmd->require_subcommand(1);
  CLI::App* nw = cmd->add_subcommand("new", "the circuit-specific setup from a prepared ptau (no contribution yet)");
  nw->add_option("circuit", a->circuit, "circuit.r1cs")->required();
  nw->add_option("ptau", a->ptau, "a ptau file prepared for phase 2")->required();
  nw->add_option("out", a->out, "the new key, circuit_0000.zkey")->required();
  AddCommon(nw, a->common);
  return {cmd, [a, nw] {
            if (nw->parsed()) return New(*a);
            return kError;
          }};
}

}  // namespace g16::cli
