// g16 setup: a seeded test circuit with its keys and witness (testing only).
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "parsers/groth16_json.hpp"
#include "prover/memory.hpp"
#include "setup/setup.hpp"

namespace g16::cli {

namespace {

namespace fs = std::filesystem;

struct SetupArgs {
  Common common;
  int64_t constraints = 0, publics = 0;
  uint64_t seed = 0;
  std::string format = "json";
  std::string dir;
};

std::string_view Text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// circuit.zkey, then witness.wtns and the JS tool's verification_key.json as
// one pair. The key is made as it is written, through its own temporary file
// and rename (held whole, it tripled the setup's peak: 3.2 GB at 2^22
// constraints); a failure after it leaves the new key beside the old pair.
int64_t WriteZkeyFiles(const setup::Options& o, const fs::path& dir) {
  const fs::path key = dir / "circuit.zkey";
  Result<setup::ZkeyFiles> c = setup::WriteZkeyCircuit(o, key);
  if (!c.ok()) Fail(key.string(), c.error().message);
  const std::vector<uint8_t> witnessBytes = binfmt::EncodeWtns(c->witness);
  std::vector<ff::Limbs>().swap(c->witness);  // not beside its encoding (2 GB at 2^26 constraints)
  WriteOutputs({{(dir / "witness.wtns").string(), Text(witnessBytes)},
                {(dir / "verification_key.json").string(), parsers::VkToGroth16Json(c->vk)}});
  return c->domainSize;
}

int Setup(const SetupArgs& a) {
  ApplyThreads(a.common);
  std::cerr << "g16: warning: keys made from a known seed are for testing only: anyone who knows the seed "
               "can forge proofs"
            << std::endl;
  const setup::Options o{a.constraints, a.publics, a.seed, a.common.threads};
  if (Status s = setup::CheckOptions(o)) Fail("", s->message);
  // The folder first: a bad place should not cost a whole generation.
  std::error_code ec;
  fs::create_directories(a.dir, ec);
  if (ec) Fail(a.dir, ec.message());
  if (access(a.dir.c_str(), W_OK | X_OK) != 0) Fail(a.dir, std::error_code(errno, std::generic_category()).message());
  const fs::path dir(a.dir);
  const bool zkey = a.format == "zkey";
  if (zkey) {
    CheckOutputs({dir / "circuit.zkey", dir / "verification_key.json", dir / "witness.wtns"});
  } else {
    CheckOutputs({dir / "proving_key.json", dir / "verification_key.json", dir / "witness.json"});
  }
  // Before the work: a setup that cannot fit says so instead of being killed.
  if (Status s = prover::CheckMemoryFits(zkey ? setup::ZkeyCircuitPeakBytes(o) : setup::CircuitPeakBytes(o),
                                         "a setup of " + std::to_string(a.constraints) + " constraints"))
    Fail(a.dir, s->message);
  Stages st(a.common.quiet);
  st.Begin("generating " + std::to_string(a.constraints) + " constraints, " + std::to_string(a.publics) +
           " public, seed " + std::to_string(a.seed));
  if (a.format == "zkey") {
    const int64_t domain = WriteZkeyFiles(o, dir);
    st.End("domain " + std::to_string(domain) + ", written to " + a.dir);
    return kValid;
  }
  const setup::Circuit c = Take(setup::GenerateCircuit(o), "");
  st.End("domain " + std::to_string(c.pk.DomainSize));
  st.Begin("writing " + a.dir);
  if (Status s = setup::WriteCircuit(c, a.dir)) Fail("", s->message);
  st.End();
  return kValid;
}

// The option reader clamps a number past 2^64 - 1 to 2^64 - 1, so that every
// larger seed would give the same keys: refused instead, before it is read.
CLI::Validator SeedBelow2To64() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string_view digits(text);
        int base = 10;
        if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2), base = 16;
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        if (ec == std::errc::result_out_of_range) return "seed " + text + " is 2^64 or more: seeds are below 2^64";
        (void)end;
        return "";
      },
      "", "below 2^64");
}

}  // namespace

Command AddSetup(CLI::App& app) {
  auto a = std::make_shared<SetupArgs>();
  CLI::App* cmd = app.add_subcommand("setup", "make a test circuit with keys and witness (testing only)");
  cmd->add_option("--constraints", a->constraints, "multiplication constraints")->required()->check(CLI::PositiveNumber);
  cmd->add_option("--public", a->publics, "public signals")->required()->check(CLI::NonNegativeNumber);
  cmd->add_option("--seed", a->seed, "seed of the circuit and of the setup secrets")
      ->required()
      ->check(CLI::NonNegativeNumber)
      ->check(SeedBelow2To64());
  cmd->add_option("--format", a->format,
                  "json: proving_key.json, verification_key.json, witness.json (legacy); zkey: circuit.zkey, "
                  "witness.wtns, verification_key.json (the circuit tools' files)")
      ->check(CLI::IsMember({"json", "zkey"}));
  cmd->add_option("dir", a->dir, "folder for the key, verification key and witness files")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Setup(*a); }};
}

}  // namespace g16::cli
