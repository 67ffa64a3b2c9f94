// The g16 command: prove, verify, make test keys, run the benchmarks.
//
// Exit status: 0 success (verify: the proof is valid), 1 a well-formed proof that
// does not verify, 2 any error (usage, unreadable or malformed file, files that do
// not belong together). Every error is one line on stderr: "g16: <file>: <problem>".
#include <omp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "parsers/parsers.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"
#include "types/types.hpp"
#include "verifier/verifier.hpp"

namespace {

namespace fs = std::filesystem;
using namespace g16;

constexpr int kValid = 0;
constexpr int kInvalid = 1;
constexpr int kError = 2;

// Thrown to end a command with one error line; caught in main.
struct Failure {
  std::string line;
};

[[noreturn]] void Fail(const std::string& file, const std::string& message) {
  throw Failure{file.empty() ? message : file + ": " + message};
}

struct Common {
  int threads = 0;
  bool quiet = false;
};

// Stage lines on stderr with the time each stage took.
class Stages {
 public:
  explicit Stages(bool quiet) : quiet_(quiet) {}
  void Begin(const std::string& what) {
    what_ = what;
    start_ = std::chrono::steady_clock::now();
    if (!quiet_) std::cerr << "g16: " << what << " ..." << std::endl;
  }
  void End(const std::string& detail = "") {
    if (quiet_) return;
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    std::cerr << "g16: " << what_ << (detail.empty() ? "" : " (" + detail + ")") << " done in "
              << prover::FormatDuration(took) << std::endl;
  }

 private:
  bool quiet_;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
};

// Whole file in one buffer, sized up front: keys run to gigabytes.
std::string ReadFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) Fail(path, "is a directory");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(path, std::error_code(errno, std::generic_category()).message());
  std::string data;
  const auto size = fs::file_size(path, ec);
  if (!ec) data.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) Fail(path, std::error_code(err, std::generic_category()).message());
  return data;
}

template <class T>
T Take(Result<T> r, const std::string& file) {
  if (!r.ok()) Fail(file, r.error().message);
  return std::move(r).value();
}

// The checks that would make the second of two writes fail, run before the first,
// so that a run does not leave a new proof.json beside an old public.json.
void CheckWritable(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) Fail(path, "is a directory");
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) Fail(path, "no such directory: " + dir.string());
  if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(path, std::error_code(errno, std::generic_category()).message());
}

void WriteOutput(const std::string& path, std::string_view data) {
  if (Status s = prover::WriteFileAtomic(path, data)) Fail(path, s->message);
}

void ApplyThreads(const Common& c) {
  if (c.threads > 0) omp_set_num_threads(c.threads);
}

void AddCommon(CLI::App* cmd, Common& c) {
  cmd->add_option("--threads", c.threads, "worker threads (default: all cores)")->check(CLI::NonNegativeNumber);
  cmd->add_flag("-q,--quiet", c.quiet, "no progress lines");
}

// ---- prove -----------------------------------------------------------------

struct ProveArgs {
  Common common;
  std::string pk, witness, proof, pub;
};

int Prove(const ProveArgs& a) {
  ApplyThreads(a.common);
  Stages st(a.common.quiet);
  CheckWritable(a.proof);
  CheckWritable(a.pub);
  st.Begin("loading " + a.pk);
  types::Pk pk = Take(parsers::ParsePk(ReadFile(a.pk)), a.pk);
  st.End(std::to_string(pk.NVars) + " variables, domain " + std::to_string(pk.DomainSize));
  st.Begin("loading " + a.witness);
  types::Witness w = Take(parsers::ParseWitness(ReadFile(a.witness)), a.witness);
  st.End(std::to_string(w.size()) + " values");
  if (Status s = prover::CheckProvingInput(pk, w)) Fail(a.pk + ", " + a.witness, "do not fit together: " + s->message);

  st.Begin("proving (H, then the MSMs)");
  prover::ProveOptions opts;
  opts.threads = a.common.threads;
  opts.diagnostics = !a.common.quiet;
  prover::ProofResult res = Take(prover::GenerateProof(pk, w, opts), a.pk);
  st.End();

  // Both texts exist before either file is touched, so a failure here changes nothing.
  st.Begin("writing " + a.proof + " and " + a.pub);
  const std::string proofJson = Take(parsers::ProofToJson(res.proof), a.proof);
  const std::string pubJson = parsers::PublicToJson(res.pubSignals);
  WriteOutput(a.proof, proofJson);
  WriteOutput(a.pub, pubJson);
  st.End();
  return kValid;
}

// ---- verify ----------------------------------------------------------------

struct VerifyArgs {
  Common common;
  std::string vk, pub, proof;
};

int VerifyCmd(const VerifyArgs& a) {
  ApplyThreads(a.common);
  const types::Vk vk = Take(parsers::ParseVk(ReadFile(a.vk)), a.vk);
  if (vk.IC.empty()) Fail(a.vk, "no IC points");
  const std::vector<mpz_class> pub = Take(parsers::ParsePublic(ReadFile(a.pub)), a.pub);
  const types::Proof proof = Take(parsers::ParseProof(ReadFile(a.proof)), a.proof);
  // Files that do not belong together are an error, not an invalid proof.
  if (pub.size() + 1 != vk.IC.size())
    Fail(a.pub, std::to_string(pub.size()) + " public signals, but " + a.vk + " expects " +
                    std::to_string(vk.IC.size() - 1));
  for (size_t i = 0; i < pub.size(); ++i)
    if (sgn(pub[i]) < 0 || pub[i] >= types::R)
      Fail(a.pub, "public signal " + std::to_string(i + 1) + " is not in [0, r)");
  const bool ok = verifier::Verify(vk, proof, pub);
  if (!a.common.quiet) std::cout << (ok ? "proof is valid" : "proof is invalid") << std::endl;
  return ok ? kValid : kInvalid;
}

// ---- setup -----------------------------------------------------------------

struct SetupArgs {
  Common common;
  int64_t constraints = 0, publics = 0;
  uint64_t seed = 0;
  std::string dir;
};

int SetupCmd(const SetupArgs& a) {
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

// ---- bench -----------------------------------------------------------------

// g16-bench is installed beside g16; in a build tree it lives in bench/.
fs::path FindBench() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& p : {self.parent_path() / "g16-bench", self.parent_path().parent_path() / "bench" / "g16-bench"})
      if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
  }
  Fail("g16-bench", "not found beside " + (ec ? std::string("g16") : self.parent_path().string()) +
                        " (build with -DG16_BUILD_BENCHMARKS=ON)");
}

int Bench(const Common& c, const std::vector<std::string>& args) {
  const fs::path bench = FindBench();
  if (c.threads > 0) setenv("OMP_NUM_THREADS", std::to_string(c.threads).c_str(), 1);
  std::vector<std::string> argv{bench.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& s : argv) raw.push_back(s.data());
  raw.push_back(nullptr);
  std::cout.flush();
  execv(bench.c_str(), raw.data());
  Fail(bench.string(), std::error_code(errno, std::generic_category()).message());
}

int Run(int argc, char** argv) {
  CLI::App app{"g16: Groth16 proofs over BN254 from JSON keys"};
  app.require_subcommand(1);

  ProveArgs pa;
  CLI::App* prove = app.add_subcommand("prove", "make a proof and its public signals");
  prove->add_option("proving_key", pa.pk, "proving_key.json")->required();
  prove->add_option("witness", pa.witness, "witness.json")->required();
  prove->add_option("proof", pa.proof, "proof.json to write")->required();
  prove->add_option("public", pa.pub, "public.json to write")->required();
  AddCommon(prove, pa.common);

  VerifyArgs va;
  CLI::App* verify = app.add_subcommand("verify", "check a proof (exit 0 valid, 1 invalid, 2 error)");
  verify->add_option("verification_key", va.vk, "verification_key.json")->required();
  verify->add_option("public", va.pub, "public.json")->required();
  verify->add_option("proof", va.proof, "proof.json")->required();
  AddCommon(verify, va.common);

  SetupArgs sa;
  CLI::App* setupCmd = app.add_subcommand("setup", "make a test circuit with keys and witness (testing only)");
  setupCmd->add_option("--constraints", sa.constraints, "multiplication constraints")->required()->check(CLI::PositiveNumber);
  setupCmd->add_option("--public", sa.publics, "public signals")->required()->check(CLI::NonNegativeNumber);
  setupCmd->add_option("--seed", sa.seed, "seed of the circuit and of the setup secrets")
      ->required()
      ->check(CLI::NonNegativeNumber);
  setupCmd->add_option("dir", sa.dir, "folder for proving_key.json, verification_key.json, witness.json")->required();
  AddCommon(setupCmd, sa.common);

  Common ba;
  CLI::App* bench = app.add_subcommand("bench", "run g16-bench with the remaining arguments");
  bench->add_option("--threads", ba.threads, "worker threads (default: all cores)")->check(CLI::NonNegativeNumber);
  bench->allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "g16: " << e.what() << " (see g16 --help)" << std::endl;
    return kError;
  }
  if (prove->parsed()) return Prove(pa);
  if (verify->parsed()) return VerifyCmd(va);
  if (setupCmd->parsed()) return SetupCmd(sa);
  return Bench(ba, bench->remaining());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << "g16: " << f.line << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << "g16: out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "g16: " << e.what() << std::endl;
  }
  return kError;
}
