// g16 r1cs info: the sizes of a constraint system, as the circuit tools print
// them, so that a circuit can be matched with a ceremony before any setup.
#include <iostream>
#include <memory>

#include "binfmt/r1cs.hpp"
#include "cli/common.hpp"

namespace g16::cli {

namespace {

struct R1csArgs {
  Common common;
  std::string circuit;
};

int Info(const R1csArgs& a) {
  ApplyThreads(a.common);
  const binfmt::R1csHeader r = Take(binfmt::R1csFile::Open(a.circuit), a.circuit).header();
  std::cout << "Curve: bn128\n"
            << "# of Wires: " << r.nWires << "\n"
            << "# of Constraints: " << r.nConstraints << "\n"
            << "# of Private Inputs: " << r.nPrvInputs << "\n"
            << "# of Public Inputs: " << r.nPubInputs << "\n"
            << "# of Labels: " << r.nLabels << "\n"
            << "# of Outputs: " << r.nOutputs << std::endl;
  return kValid;
}

}  // namespace

Command AddR1cs(CLI::App& app) {
  auto a = std::make_shared<R1csArgs>();
  CLI::App* cmd = app.add_subcommand("r1cs", "constraint systems (.r1cs)");
  cmd->require_subcommand(1);
  CLI::App* info = cmd->add_subcommand("info", "sizes of a constraint system");
  info->add_option("circuit", a->circuit, "circuit.r1cs")->required();
  AddCommon(info, a->common);
  return {cmd, [a] { return Info(*a); }};
}

}  // namespace g16::cli
