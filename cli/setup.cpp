// g16 setup: a seeded test circuit with its keys and witness (testing only).
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "cli/common.hpp"
#include "setup/setup.hpp"

namespace g16::cli {

namespace {

namespace fs = std::filesystem;

struct SetupArgs {
  Common common;
  int64_t constraints = 0, publics = 0;
  uint64_t seed = 0;
  std::string dir;
};

int Setup(const SetupArgs& a) {
  ApplyThreads(a.common);
  std::cerr << "g16: warning: keys made from a known seed are for testing only: anyone who knows the seed "
               "can forge proofs"
            << std::endl;
  // The initialiser goes by position: constraints, public signals, seed, threads.
  const setup::Options o{a.constraints, a.publics, a.seed, a.common.threads};
  if (Status s = setup::CheckOptions(o)) Fail("", s->message);
  // The folder first: a bad place should not cost a whole generation.
  std::error_code ec;
  fs::create_directories(a.dir, ec);
  if (ec) Fail(a.dir, ec.message());
  // create_directories reports no error for a folder that already exists, even a read-only one, so
  // write and search permission, both needed to add a file, are asked for separately. errno is
  // read at once, before another call can change it.
  if (access(a.dir.c_str(), W_OK | X_OK) != 0) Fail(a.dir, std::error_code(errno, std::generic_category()).message());
  const fs::path dir(a.dir);
  CheckOutputs({dir / "proving_key.json", dir / "verification_key.json", dir / "witness.json"});
  Stages st(a.common.quiet);
  st.Begin("generating " + std::to_string(a.constraints) + " constraints, " + std::to_string(a.publics) +
           " public, seed " + std::to_string(a.seed));
  const setup::Circuit c = Take(setup::GenerateCircuit(o), "");
  st.End("domain " + std::to_string(c.pk.DomainSize));
  st.Begin("writing " + a.dir);
  if (Status s = setup::WriteCircuit(c, a.dir)) Fail("", s->message);
  st.End();
  return kValid;
}

}  // namespace

Command AddSetup(CLI::App& app) {
  // The options below bind to fields of *a and are filled when the command line is parsed, after
  // this function has returned. The returned lambda holds a copy of the pointer, which keeps those
  // fields alive until Setup reads them.
  auto a = std::make_shared<SetupArgs>();
  CLI::App* cmd = app.add_subcommand("setup", "make a test circuit with keys and witness (testing only)");
  // Zero constraints are refused at parsing, while zero public signals pass the check on the next
  // option.
  cmd->add_option("--constraints", a->constraints, "multiplication constraints")->required()->check(CLI::PositiveNumber);
  cmd->add_option("--public", a->publics, "public signals")->required()->check(CLI::NonNegativeNumber);
  cmd->add_option("--seed", a->seed, "seed of the circuit and of the setup secrets")
      ->required()
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("dir", a->dir, "folder for proving_key.json, verification_key.json, witness.json")->required();
  AddCommon(cmd, a->common);
  return {cmd, [a] { return Setup(*a); }};
}

}  // namespace g16::cli
