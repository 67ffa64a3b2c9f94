// g16 export vk: the JS tool's verification_key.json from a .zkey; the export
// command's other subcommands have a file each.
#include <memory>

#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "service/formats.hpp"
#include "service/key_files.hpp"
#include "parsers/groth16_json.hpp"
#include "verifier/verifier.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

struct ExportArgs {
  Common common;
  std::string key, out;
};

int ExportVk(const ExportArgs& a) {
  ApplyThreads(a.common);
  CheckOutputs({a.out}, {a.key});
  if (const binfmt::FileKind kind = KindOf(a.key); kind != binfmt::FileKind::kZkey)
    Fail(a.key, std::string("not a .zkey proving key but ") + KindName(kind) +
                    (kind == binfmt::FileKind::kJson ? " (a legacy key comes with its verification key)" : ""));
  Stages st(a.common.quiet);
  st.Begin("loading " + a.key);
  // As `g16 prove` loads it: a header point at infinity is refused (such a key
  // accepts proofs made without a witness), gamma = delta warned of.
  const types::ProvingKey key = LoadZkeyKey(a.key, a.common.threads);
  st.End(std::to_string(key.nPublic) + " public signals");
  WriteOutputs({{a.out, parsers::VkToGroth16Json(verifier::VerificationKeyOf(key))}});
  return kValid;
}

}  // namespace

Command AddExport(CLI::App& app) {
  auto a = std::make_shared<ExportArgs>();
  CLI::App* cmd = app.add_subcommand("export", "write what a key implies in another form");
  cmd->require_subcommand(1);
  CLI::App* vk = cmd->add_subcommand("vk", "the verification_key.json of a .zkey (the JS tool's form)");
  vk->add_option("key", a->key, "circuit.zkey")->required();
  vk->add_option("verification_key", a->out, "verification_key.json to write")->required();
  AddCommon(vk, a->common);
  const Command solidity = AddExportSolidity(cmd), calldata = AddExportCalldata(cmd);
  return {cmd, [a, solidity, calldata] {
            if (solidity.app->parsed()) return solidity.run();
            if (calldata.app->parsed()) return calldata.run();
            return ExportVk(*a);
          }};
}

}  // namespace g16::cli
