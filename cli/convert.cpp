// g16 convert: between the legacy JSON files and the circuit tools' binary ones.
//   g16 convert proving_key.json verification_key.json circuit.zkey
//   g16 convert witness.json witness.wtns    (and back: witness.wtns witness.json)
// Input forms are told apart by content; the output takes the other form.
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "service/formats.hpp"
#include "convert/convert.hpp"
#include "parsers/groth16_json.hpp"
#include "parsers/parsers.hpp"
#include "prover/memory.hpp"
#include "types/key_check.hpp"

namespace g16::cli {

using namespace g16::service;  // the key and witness files the service shares

namespace {

// The paths stay in command-line order with the output last; their number picks the conversion,
// three for a key and two for a witness.
struct ConvertArgs {
  Common common;
  std::vector<std::string> files;
};

// The binary writers stream into a temporary file beside their target: a
// link at the output is followed to the file it names, as for every other
// output, so the link stays.
std::string BinaryOutput(const std::string& out) {
  if (out == kStdout) Fail(out, "a .zkey or .wtns is written to a file, not to standard output");
  return FollowedOutput(out);
}

int ConvertKey(const ConvertArgs& a, Stages& st) {
  const std::string &pkPath = a.files[0], &vkPath = a.files[1], &out = a.files[2];
  for (const std::string* p : {&pkPath, &vkPath})
    if (const binfmt::FileKind kind = KindOf(*p); kind != binfmt::FileKind::kJson && kind != binfmt::FileKind::kUnknown)
      Fail(*p, std::string("not a legacy JSON key but ") + KindName(kind));
  // Before the long load: the key held whole, with the transform's scratch,
  // peaks at about its text's size (measured: 1.07 and 1.05 times a
  // proving_key.json of 3.8 and 7.7 GB, 2^22 and 2^23 constraints), so one
  // that cannot fit says so instead of being killed halfway.
  std::error_code ec;
  if (const uintmax_t text = std::filesystem::file_size(pkPath, ec); !ec) {
    if (Status s = prover::CheckMemoryFits(text / 8 * 9 + (uint64_t{256} << 20),
                                           "a conversion of a " + std::to_string(text >> 20) + " MB key"))
      Fail(pkPath, s->message);
  }
  st.Begin("loading " + pkPath);
  const types::Pk pk = Take(parsers::ReadPk(pkPath), pkPath);
  st.End(std::to_string(pk.NVars) + " variables, domain " + std::to_string(pk.DomainSize));
  if (Status s = types::CheckPkPoints(pk)) Fail(pkPath, s->message);
  const types::Vk vk = Take(parsers::ParseVk(ReadFile(vkPath)), vkPath);
  if (Status s = types::CheckVk(vk)) Fail(vkPath, s->message);
  st.Begin("converting (the H points to the zkey's basis)");
  const types::ProvingKey key = Take(convert::LegacyToZkey(pk, vk, a.common.threads), pkPath + ", " + vkPath);
  st.End();
  st.Begin("writing " + out);
  if (Status s = binfmt::WriteZkey(key, BinaryOutput(out))) Fail(out, s->message);
  st.End();
  return kValid;
}

int ConvertWitness(const ConvertArgs& a) {
  const std::string &in = a.files[0], &out = a.files[1];
  const bool fromWtns = KindOf(in) == binfmt::FileKind::kWtns;
  const std::vector<ff::Limbs> values = LoadWitnessValues(in, a.common.threads);
  if (fromWtns) {
    WriteOutputs({{out, parsers::ScalarsToGroth16Json(ToWitness(values))}});
    return kValid;
  }
  // What every reader of a .wtns refuses is refused before it is written.
  if (values.empty()) Fail(in, "empty witness");
  if (values[0] != ff::Limbs{1, 0, 0, 0}) Fail(in, "entry 0 is not 1 (the constant wire)");
  if (Status s = binfmt::WriteWtns(values, BinaryOutput(out))) Fail(out, s->message);
  return kValid;
}

int Convert(const ConvertArgs& a) {
  ApplyThreads(a.common);
  CheckOutputs({a.files.back()}, {a.files.begin(), a.files.end() - 1});
  Stages st(a.common.quiet);
  return a.files.size() == 3 ? ConvertKey(a, st) : ConvertWitness(a);
}

}  // namespace

// The options write into the shared struct when the command line is parsed, after this function
// has returned; the copy of the pointer in the returned callback keeps it alive until then.
Command AddConvert(CLI::App& app) {
  auto a = std::make_shared<ConvertArgs>();
  CLI::App* cmd = app.add_subcommand(
      "convert",
      "legacy key to .zkey (proving_key.json verification_key.json circuit.zkey), or a witness between JSON and "
      ".wtns (witness.json witness.wtns, or back)");
  cmd->add_option("files", a->files, "the input file(s), then the output")->required()->expected(2, 3);
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Convert(*a); }};
}

}  // namespace g16::cli
