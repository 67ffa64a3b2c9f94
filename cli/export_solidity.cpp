// g16 export solidity: a verifier contract for the key of a .zkey (or of a
// verification_key.json).
#include <iostream>
#include <memory>

#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "service/formats.hpp"
#include "parsers/parsers.hpp"
#include "solidity/solidity.hpp"
#include "types/key_check.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

struct SolidityArgs {
  Common common;
  std::string key, out;
};

// The key's form is decided by content through KindOf, not by the file name. Both branches yield
// the same Vk, so the caller's checks and the contract writer need not know which form was read.
types::Vk LoadVk(const SolidityArgs& a) {
  const binfmt::FileKind kind = KindOf(a.key);
  if (kind == binfmt::FileKind::kZkey) {
    const types::ProvingKey key = Take(binfmt::LoadZkey(a.key, a.common.threads), a.key);
    // The IC points are copied into the result because the loaded proving key is destroyed on
    // return.
    return {key.alpha1, key.beta2, key.gamma2, key.delta2, {key.IC.begin(), key.IC.end()}};
  }
  if (kind != binfmt::FileKind::kJson)
    Fail(a.key, std::string("not a .zkey or a verification key but ") + KindName(kind));
  types::Vk vk = Take(parsers::ParseVk(ReadFile(a.key)), a.key);
  // The caller subtracts one from the size, which is unsigned: an empty list would wrap to a huge
  // signal count.
  if (vk.IC.empty()) Fail(a.key, "no IC points");
  return vk;
}

// "-" is standard output; any other path is written as a whole or not at all.
void WriteOne(const std::string& path, const std::string& text) {
  if (path == "-") {
    // Flushed at once so that a failed write is seen by the test below, not lost at exit.
    std::cout << text << std::flush;
    if (!std::cout) Fail("-", "cannot write to standard output");
    return;
  }
  WriteOutputs({{path, text}});
}

int ExportSolidity(const SolidityArgs& a) {
  ApplyThreads(a.common);
  if (a.out != "-") CheckOutputs({a.out});
  Stages st(a.common.quiet);
  st.Begin("loading " + a.key);
  const types::Vk vk = LoadVk(a);
  // IC holds one constant point plus one for each public signal, so 4 points are reported as 3
  // signals.
  st.End(std::to_string(vk.IC.size() - 1) + " public signals");
  // An invalid key stops the run before any contract text exists; the forgeable key test after it
  // only warns, and the contract is still written.
  if (Status s = types::CheckVk(vk)) Fail(a.key, s->message);
  if (auto w = types::ForgeableKeyWarning(vk)) Warn(a.key, *w);
  WriteOne(a.out, solidity::VerifierContract(vk));
  return kValid;
}

}  // namespace

Command AddExportSolidity(CLI::App* exportCmd) {
  // Parsing fills these fields after this function has returned, so they live on the heap, and the
  // returned lambda's copy of the pointer keeps them alive until the run.
  auto a = std::make_shared<SolidityArgs>();
  CLI::App* cmd = exportCmd->add_subcommand(
      "solidity", "a verifier contract (Groth16Verifier, the JS tool's verifyProof interface)");
  cmd->add_option("key", a->key, "circuit.zkey or verification_key.json")->required();
  cmd->add_option("verifier", a->out, "verifier.sol to write (- for standard output)")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return ExportSolidity(*a); }};
}

}  // namespace g16::cli
