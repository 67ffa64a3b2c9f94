// g16 export calldata: a proof as the arguments of the verifier contract's call,
// the JS tool's `zkey export soliditycalldata` line.
#include <iostream>
#include <memory>
#include <vector>

#include "cli/common.hpp"
#include "parsers/parsers.hpp"
#include "solidity/solidity.hpp"
#include "types/types.hpp"

namespace g16::cli {

namespace {

struct CalldataArgs {
  Common common;
  std::string pub, proof;
};

int ExportCalldata(const CalldataArgs& a) {
  const std::vector<mpz_class> pub = Take(parsers::ParsePublic(ReadFile(a.pub)), a.pub);
  const types::Proof proof = Take(parsers::ParseProof(ReadFile(a.proof)), a.proof);
  // A signal the contract refuses makes no call worth printing.
  for (size_t i = 0; i < pub.size(); ++i)
    if (sgn(pub[i]) < 0 || pub[i] >= types::R)
      Fail(a.pub, "public signal " + std::to_string(i + 1) + " is not in [0, r)");
  std::cout << solidity::Calldata(proof, pub) << std::endl;
  if (!std::cout) Fail("-", "cannot write to standard output");
  return kValid;
}

}  // namespace

Command AddExportCalldata(CLI::App* exportCmd) {
  auto a = std::make_shared<CalldataArgs>();
  CLI::App* cmd =
      exportCmd->add_subcommand("calldata", "print a proof as verifyProof's arguments (the JS tool's line)");
  cmd->add_option("public", a->pub, "public.json")->required();
  cmd->add_option("proof", a->proof, "proof.json")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return ExportCalldata(*a); }};
}

}  // namespace g16::cli
