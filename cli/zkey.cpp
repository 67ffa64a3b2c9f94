// g16 zkey: phase 2 of a ceremony with the JS tool's arguments (new,
// contribute, beacon, verify, info), so that a script of its users changes
// only the program name.
#include <iostream>
#include <memory>

#include "binfmt/r1cs.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/zkey_phase2.hpp"
#include "ceremony/zkey_setup.hpp"
#include "cli/common.hpp"

namespace g16::cli {

namespace {

// One struct serves all five subcommands. Only one of them runs, so fields such as in, out and
// name are bound by several without clashing.
struct ZkeyArgs {
  Common common;
  std::string circuit, ptau, in, out, key;
  std::string name, entropy, beaconHash;
  CLI::Option* entropyOption = nullptr;
  bool named = false;
  unsigned beaconExp = 0;
};

int New(const ZkeyArgs& a) {
  ApplyThreads(a.common);
  // Done before the inputs are read, so that a refused output path costs no work.
  CheckOutputs({a.out});
  Stages lines(a.common.quiet);
  lines.Begin("reading " + a.circuit);
  const binfmt::R1csFile r1cs = Take(binfmt::R1csFile::Open(a.circuit), a.circuit);
  lines.End(std::to_string(r1cs.nConstraints()) + " constraints, " + std::to_string(r1cs.nWires()) + " wires");
  lines.Begin("reading " + a.ptau);
  const ceremony::Ptau ptau = Take(ceremony::OpenPtau(a.ptau), a.ptau);
  // The circuit has been read without error by now, so a failure to combine the two is reported
  // against the ptau file.
  const ceremony::InitialZkey key = Take(ceremony::InitialZkey::Make(r1cs, ptau, a.common.threads), a.ptau);
  lines.End("power " + std::to_string(ptau.power) + ", domain 2^" + std::to_string(key.log2n()));
  if (Status s = ceremony::WriteInitialZkey(key, a.out, lines.Hook(), a.common.threads)) Fail(a.out, s->message);
  lines.Finish();
  return kValid;
}

// The hash goes to standard output even with quiet set, since it is a result and not progress.
void PrintHash(const std::string& title, const ceremony::Digest& d) {
  std::cout << title << "\n" << ceremony::FormatHash(d) << std::endl;
}

// Serves both contribute and beacon: the flag decides whether who carries a public hash and
// exponent or secret entropy. The arguments are not const because the entropy text is wiped after
// use.
int Contribute(ZkeyArgs& a, bool beacon) {
  ApplyThreads(a.common);
  ceremony::Contributor who;
  if (!a.name.empty()) who.name = a.name;
  if (beacon) {
    who.beacon = true;
    Result<std::vector<uint8_t>> h = ceremony::ParseHex(a.beaconHash);
    // The limit counts decoded bytes: 510 hex digits give 255. Empty text is refused along with
    // text that does not parse.
    if (!h.ok() || h->empty() || h->size() > 255) {
      Fail(a.beaconHash, "not a beacon hash: 2 to 510 hex digits, two per byte, no 0x");
    }
    who.beaconHash = std::move(*h);
    // The exponent e stands for 2^e hash iterations, so 10 means 1024. The message spells out the
    // bounds, and a change to the constants needs one there too.
    if (a.beaconExp < ceremony::kMinBeaconExp || a.beaconExp > ceremony::kMaxBeaconExp) {
      Fail(std::to_string(a.beaconExp), "the beacon's iteration exponent must be from 10 to 63");
    }
    who.beaconExp = a.beaconExp;
  } else {
    // Called before the entropy is copied into who, so that the copy is covered as well. A beacon
    // is public and needs none of this.
    KeepOutOfCoreDumps();
    who.entropy = JsText(a.entropy);
  }
  CheckOutputs({a.out});
  Stages lines(a.common.quiet);
  lines.Begin("reading " + a.in);
  const ceremony::ZkeyFile in = Take(ceremony::OpenZkeyFile(a.in), a.in);
  lines.End(std::to_string(in.records.size()) + " contributions");
  // The result is kept and not unwrapped with Take, because a failure would then leave before the
  // entropy is wiped. The error is looked at only after the wipe.
  Result<ceremony::Digest> hash = ceremony::Contribute(in, who, a.out, lines.Hook(), a.common.threads);
  // The text is part of the secret's seed.
  if (!beacon) WipeSecret(a.entropyOption, a.entropy);
  lines.Finish();
  if (!hash.ok()) Fail(a.in, hash.error().message);
  PrintHash("Contribution Hash:", *hash);
  return kValid;
}

// Two outcomes are kept apart: files that cannot be read or checked are an error, while a key that
// fails the check gives kInvalid and its reason on standard output.
int Verify(const ZkeyArgs& a) {
  ApplyThreads(a.common);
  Stages lines(a.common.quiet);
  lines.Begin("reading " + a.circuit + ", " + a.ptau + " and " + a.key);
  const binfmt::R1csFile r1cs = Take(binfmt::R1csFile::Open(a.circuit), a.circuit);
  const ceremony::Ptau ptau = Take(ceremony::OpenPtau(a.ptau), a.ptau);
  const ceremony::ZkeyFile key = Take(ceremony::OpenZkeyFile(a.key), a.key);
  lines.End();
  const ceremony::ZkeyVerdict v = Take(ceremony::VerifyZkey(r1cs, ptau, key, lines.Hook(), a.common.threads), a.ptau);
  lines.Finish();
  if (!v.problem.empty()) {
    std::cout << a.key << ": INVALID: " << v.problem << std::endl;
    return kInvalid;
  }
  PrintHash("Circuit Hash:", v.circuitHash);
  // Newest first: with 3 records i takes 2, 1, 0 and prints #3, #2, #1. Testing before the
  // decrement keeps the unsigned index from wrapping, also when there are no records.
  for (size_t i = key.records.size(); i-- > 0;) {
    const ceremony::ZkeyRecord& r = key.records[i];
    std::cout << "-------------------------\n";
    PrintHash("contribution #" + std::to_string(i + 1) + " " + r.name.value_or("") + ":", ceremony::ContributionHash(r));
    // Type 1 marks a beacon. The two optional fields are read only under this test, since other
    // records need not have them.
    if (r.type == 1) {
      std::cout << "Beacon generator: " << ceremony::Hex(*r.beaconHash) << "\n"
                << "Beacon iterations Exp: " << int{*r.beaconExp} << "\n";
    }
  }
  std::cout << "-------------------------\n" << a.key << ": ZKey Ok!" << std::endl;
  return kValid;
}

// Shows what the key file itself says. No circuit or ptau is compared, so a key listed here can
// still fail Verify.
int Info(const ZkeyArgs& a) {
  ApplyThreads(a.common);
  const ceremony::ZkeyFile key = Take(ceremony::OpenZkeyFile(a.key), a.key);
  std::cout << "Curve: bn128\n"
            << "# of Variables: " << key.nVars << "\n"
            << "# of Public: " << key.nPublic << "\n"
            << "Domain size: " << key.domainSize << "\n";
  PrintHash("Circuit Hash:", key.circuitHash);
  std::cout << "Contributions: " << key.records.size() << "\n";
  // Oldest first, the reverse of Verify, but with the same numbers for the same contributions.
  for (size_t i = 0; i < key.records.size(); ++i) {
    const ceremony::ZkeyRecord& r = key.records[i];
    PrintHash("contribution #" + std::to_string(i + 1) + " " + r.name.value_or("") +
                  (r.type == 1 ? " (beacon)" : "") + ":",
              ceremony::ContributionHash(r));
  }
  return kValid;
}

}  // namespace

// The ZkeyArgs are shared by all subcommands and kept alive by the callback. The captured
// subcommand pointers belong to app, which must outlive the callback too.
Command AddZkey(CLI::App& app) {
  auto a = std::make_shared<ZkeyArgs>();
  CLI::App* cmd = app.add_subcommand("zkey", "phase 2 of a ceremony: Groth16 keys (.zkey) for a circuit");
  cmd->require_subcommand(1);
  CLI::App* nw = cmd->add_subcommand("new", "the circuit-specific setup from a prepared ptau (no contribution yet)");
  nw->add_option("circuit", a->circuit, "circuit.r1cs")->required();
  nw->add_option("ptau", a->ptau, "a ptau file prepared for phase 2")->required();
  nw->add_option("out", a->out, "the new key, circuit_0000.zkey")->required();
  AddCommon(nw, a->common);

  CLI::App* co = cmd->add_subcommand("contribute", "a random contribution (entropy from the system and -e TEXT)");
  co->add_option("in", a->in, "the key to contribute to")->required();
  co->add_option("out", a->out, "the key with the contribution")->required();
  JsStyle(co->add_option("-n,--name", a->name, "the contributor's name, kept in the key"));
  // The option is remembered because CLI11 keeps its own copy of the argument text, and WipeSecret
  // needs to reach that one besides a->entropy.
  a->entropyOption = co->add_option("-e,--entropy", a->entropy, "text mixed into the system's randomness");
  AddCommon(co, a->common);

  CLI::App* be = cmd->add_subcommand("beacon", "the deterministic contribution from a public random value");
  be->add_option("in", a->in, "the key to contribute to")->required();
  be->add_option("out", a->out, "the key with the beacon")->required();
  be->add_option("hash", a->beaconHash, "the beacon in hex (1 to 255 bytes)")->required();
  be->add_option("exp", a->beaconExp, "SHA-256 is iterated 2^exp times (10 to 63)")->required();
  JsStyle(be->add_option("-n,--name", a->name, "the beacon's name, kept in the key"));
  AddCommon(be, a->common);

  CLI::App* ve = cmd->add_subcommand("verify", "whether a key follows from the circuit and the ptau (exit 0 yes, 1 no)");
  ve->add_option("circuit", a->circuit, "circuit.r1cs")->required();
  ve->add_option("ptau", a->ptau, "the prepared ptau of the ceremony")->required();
  ve->add_option("key", a->key, "circuit_final.zkey")->required();
  AddCommon(ve, a->common);

  CLI::App* in = cmd->add_subcommand("info", "sizes, circuit hash and contributions of a key");
  in->add_option("key", a->key, "circuit.zkey")->required();
  AddCommon(in, a->common);
  // require_subcommand(1) lets the parser accept exactly one subcommand, so one of these tests
  // holds after a successful parse and kError is only the fallback.
  return {cmd, [a, nw, co, be, ve, in] {
            if (nw->parsed()) return New(*a);
            if (co->parsed()) return Contribute(*a, false);
            if (be->parsed()) return Contribute(*a, true);
            if (ve->parsed()) return Verify(*a);
            if (in->parsed()) return Info(*a);
            return kError;
          }};
}

}  // namespace g16::cli
