// g16 ptau: the powers-of-tau half of a ceremony, with the JS tool's argument
// order (`powersoftau new|contribute|beacon|prepare phase2|verify`):
//   g16 ptau new bn128 POWER OUT.ptau
//   g16 ptau contribute IN.ptau OUT.ptau [-n NAME] [-e TEXT]
//   g16 ptau beacon IN.ptau OUT.ptau HASH_HEX ITERATIONS_EXP [-n NAME]
//   g16 ptau prepare IN.ptau OUT.ptau
//   g16 ptau verify FILE.ptau          (exit 0 sound, 1 unsound, 2 error)
//   g16 ptau info FILE.ptau
#include <iostream>
#include <memory>

#include "ceremony/ptau_ops.hpp"
#include "cli/common.hpp"

namespace g16::cli {

namespace {

// One object serves all the subcommands: exactly one of them runs, so several bind their options
// to the same fields. For example, in is the file to extend for contribute and the file to check
// for verify.
struct PtauArgs {
  Common common;
  std::string curve, in, out, hash, name, entropy;
  // Set by AddPtau for contribute alone; WipeSecret needs the option as well as the string.
  CLI::Option* entropyOption = nullptr;
  uint32_t power = 0;
  int exp = 0;
};

ceremony::Ptau Open(const std::string& path) { return Take(ceremony::OpenPtau(path), path); }

void PrintHash(const std::string& title, const ceremony::Digest& d) {
  std::cout << title << "\n" << ceremony::FormatHash(d) << std::endl;
}

int New(PtauArgs& a) {
  if (a.curve != "bn128") Fail(a.curve, "unknown curve (only bn128)");
  // The message spells the upper bound out, so a change of kMaxPower needs a change of the text
  // too.
  if (a.power < 1 || a.power > ceremony::kMaxPower) Fail(std::to_string(a.power), "power outside 1..28");
  CheckOutputs({a.out});
  Stages lines(a.common.quiet);
  if (Status s = ceremony::WriteNewPtau(a.out, a.power, a.common.threads, lines.Hook())) Fail(a.out, s->message);
  lines.Finish();
  return kValid;
}

// The common end of Contribute and Beacon, which differ only in how they seed rng and fill params.
// Nothing here checks params, so the callers must have done so.
int Apply(const PtauArgs& a, ceremony::ChaChaRng& rng, const ceremony::Contribution& params) {
  Stages lines(a.common.quiet);
  const ceremony::Ptau in = Open(a.in);
  if (in.HasLagrange()) Warn(a.in, "its phase-2 sections are not carried over; prepare the output again");
  const ceremony::ContributionHashes h =
      Take(ceremony::Contribute(in, a.out, rng, params, a.common.threads, lines.Hook()), a.out);
  lines.Finish();
  PrintHash("Contribution Response Hash:", h.response);
  PrintHash("Next Challenge Hash:", h.nextChallenge);
  return kValid;
}

// The output is checked and core dumps are dealt with before any secret is derived. The generator
// is then seeded from the system's random bytes mixed with the entropy text, which may be empty.
int Contribute(PtauArgs& a) {
  CheckOutputs({a.out});
  KeepOutOfCoreDumps();
  ceremony::Contribution params;
  params.type = 0;
  // Without -n the name stays unset rather than becoming an empty string.
  if (!a.name.empty()) params.name = a.name;
  ceremony::ChaChaRng rng(ceremony::RandomSeed(JsText(a.entropy)));
  // Only after RandomSeed has read the text; wiped earlier, it would add nothing to the seed.
  WipeSecret(a.entropyOption, a.entropy);
  return Apply(a, rng, params);
}

// No random bytes go in: the same hash and exponent give the same seed. Both are also stored in
// the record, where PrintRecord finds them.
int Beacon(PtauArgs& a) {
  const std::vector<uint8_t> hash = Take(ceremony::ParseHex(a.hash), a.hash);
  if (hash.empty() || hash.size() > 255) Fail(a.hash, "a beacon hash has 1 to 255 bytes");
  // Has to come before the narrowing to uint8_t below: 266 would otherwise be stored as 10.
  if (a.exp < static_cast<int>(ceremony::kMinBeaconExp) || a.exp > static_cast<int>(ceremony::kMaxBeaconExp))
    Fail(std::to_string(a.exp), "the iteration exponent must be 10 to 63");
  CheckOutputs({a.out});
  ceremony::Contribution params;
  params.type = 1;
  if (!a.name.empty()) params.name = a.name;
  params.beaconExp = static_cast<uint8_t>(a.exp);
  params.beaconHash = hash;
  ceremony::ChaChaRng rng(ceremony::BeaconSeed(hash, static_cast<unsigned>(a.exp)));
  return Apply(a, rng, params);
}

int Prepare(PtauArgs& a) {
  CheckOutputs({a.out});
  Stages lines(a.common.quiet);
  const ceremony::Ptau in = Open(a.in);
  if (Status s = ceremony::Prepare(in, a.out, a.common.threads, lines.Hook())) Fail(a.out, s->message);
  lines.Finish();
  return kValid;
}

// Index counts from 1. A record of type 1 must carry both beaconHash and beaconExp, as they are
// dereferenced without a test.
void PrintRecord(const ceremony::Contribution& c, size_t index) {
  std::cout << "Contribution #" << index << ": " << c.name.value_or("") << (c.type == 1 ? " (beacon)" : "") << "\n";
  if (c.type == 1) {
    // The int{} makes the exponent print as a number; a uint8_t would be streamed as a character.
    std::cout << "\tBeacon generator: " << ceremony::Hex(*c.beaconHash) << "\n"
              << "\tBeacon iterations Exp: " << int{*c.beaconExp} << "\n";
  }
  PrintHash("\tNext Challenge:", c.nextChallenge);
}

// A file that cannot be opened or checked ends the command in Take, while one found unsound comes
// back as a report with ok false and returns kInvalid before any hash is printed.
int Verify(PtauArgs& a) {
  Stages lines(a.common.quiet);
  const ceremony::Ptau in = Open(a.in);
  const ceremony::VerifyReport r = Take(ceremony::VerifyPtau(in, a.common.threads, lines.Hook()), a.in);
  lines.Finish();
  if (!r.ok) {
    std::cerr << "g16: " << a.in << ": " << r.problem << std::endl;
    return kInvalid;
  }
  PrintHash("Next challenge hash:", r.nextChallenge);
  // Newest first. The test comes before the decrement, so the unsigned i never wraps inside the
  // body: three contributions give i = 2, 1, 0, shown as #3, #2, #1, and none skips the loop.
  for (size_t i = in.contributions.size(); i-- > 0;) {
    std::cout << "-----------------------------------------------------\n";
    PrintRecord(in.contributions[i], i + 1);
    // There may be fewer responses than contributions, but challenges is indexed without a test
    // and needs an entry for each one.
    if (i < r.responses.size()) PrintHash("\tResponse Hash:", r.responses[i]);
    PrintHash("\tChallenge:", r.challenges[i]);
  }
  std::cout << "-----------------------------------------------------\n";
  // Only a warning: a file without these sections still counts as sound.
  if (!r.lagrange) Warn(a.in, "no phase-2 sections (run g16 ptau prepare before a circuit's setup)");
  std::cout << "Powers of Tau Ok!" << std::endl;
  return kValid;
}

// Prints what the file states without running VerifyPtau, oldest contribution first, the reverse
// of Verify.
int Info(PtauArgs& a) {
  const ceremony::Ptau in = Open(a.in);
  std::cout << "curve: bn128\npower: " << in.power << "\nceremony power: " << in.ceremonyPower
            << "\nprepared for phase 2: " << (in.HasLagrange() ? "yes" : "no")
            << "\ncontributions: " << in.contributions.size() << "\n";
  for (size_t i = 0; i < in.contributions.size(); ++i) PrintRecord(in.contributions[i], i + 1);
  std::cout.flush();
  return kValid;
}

}  // namespace

// The options write into args while parsing, after this function has returned, so the returned
// callback holds a shared pointer that keeps it alive.
Command AddPtau(CLI::App& app) {
  auto args = std::make_shared<PtauArgs>();
  CLI::App* ptau = app.add_subcommand("ptau", "powers of tau: new, contribute, beacon, prepare, verify, info");
  ptau->require_subcommand(1);
  struct Sub {
    CLI::App* app;
    int (*run)(PtauArgs&);
  };
  // Captures locals by reference, so it must not be used after AddPtau returns; the Sub it gives
  // holds plain pointers.
  auto sub = [&](const char* name, const char* help, int (*run)(PtauArgs&)) {
    CLI::App* c = ptau->add_subcommand(name, help);
    AddCommon(c, args->common);
    return Sub{c, run};
  };
  std::vector<Sub> subs;
  // Each subs.back() below means the subcommand pushed last, so an option line moved past a
  // push_back would land on another command. Positionals are filled in the order they are added.
  subs.push_back(sub("new", "start a powers-of-tau file", New));
  subs.back().app->add_option("curve", args->curve, "bn128")->required();
  subs.back().app->add_option("power", args->power, "2^POWER (1..28)")->required();
  subs.back().app->add_option("out", args->out, "the new .ptau")->required();
  subs.push_back(sub("contribute", "a random contribution", Contribute));
  subs.back().app->add_option("in", args->in)->required();
  subs.back().app->add_option("out", args->out)->required();
  JsStyle(subs.back().app->add_option("-n,--name", args->name, "the contributor's name"));
  args->entropyOption =
      subs.back().app->add_option("-e,--entropy", args->entropy, "text mixed with the system's random bytes");
  subs.push_back(sub("beacon", "the deterministic beacon contribution", Beacon));
  subs.back().app->add_option("in", args->in)->required();
  subs.back().app->add_option("out", args->out)->required();
  subs.back().app->add_option("hash", args->hash, "the beacon's hash, hex")->required();
  subs.back().app->add_option("exp", args->exp, "2^EXP SHA-256 rounds (10..63)")->required();
  JsStyle(subs.back().app->add_option("-n,--name", args->name, "the contribution's name"));
  subs.push_back(sub("prepare", "the Lagrange sections phase 2 needs", Prepare));
  subs.back().app->add_option("in", args->in)->required();
  subs.back().app->add_option("out", args->out)->required();
  subs.push_back(sub("verify", "check every contribution and section", Verify));
  subs.back().app->add_option("file", args->in)->required();
  subs.push_back(sub("info", "power, contributions and their hashes", Info));
  subs.back().app->add_option("file", args->in)->required();
  // subs is copied into the callback because the local vector is gone by the time it runs.
  return Command{ptau, [args, subs] {
                   ApplyThreads(args->common);
                   for (const Sub& s : subs)
                     if (s.app->parsed()) return s.run(*args);
                   // Not reached while require_subcommand(1) holds; it gives the lambda a result
                   // on every path.
                   return kError;
                 }};
}

}  // namespace g16::cli
