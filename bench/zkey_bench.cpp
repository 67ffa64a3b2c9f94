// prove_zkey/K: what `g16 prove circuit.zkey witness.wtns proof.json
// public.json` does for a circuit whose domain has 2^K points, from the files
// (made once by the zkey-basis setup into the cache folder): load and validate
// the key and the witness, prove, write both outputs. Compare with prove/K,
// which times the proof alone.
// convert/K: a legacy key (generated in memory, outside the timing) to a zkey
// file, as `g16 convert` does after reading the JSON: the H points' change of
// basis and the write.
// prove_process/K: the whole command in a process of its own (below).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "convert/convert.hpp"
#include "parsers/groth16_json.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"

namespace {

using namespace g16;
namespace fs = std::filesystem;

// The domain is exactly 2^log2m: one extra row per public signal and one for the constant.
constexpr int64_t kPublics = 2;

setup::Options OptionsFor(int log2m) {
  setup::Options o;
  o.constraints = (int64_t{1} << log2m) - kPublics - 1;
  o.publics = kPublics;
  o.seed = 40 + static_cast<uint64_t>(log2m);
  return o;
}

}  // namespace

namespace g16::bench {
// The folder holding circuit.zkey and witness.wtns, or an error.
std::string ZkeyFiles(int log2m, std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  dir = fs::path(G16_BENCH_CACHE_DIR) / ("zkey-" + std::to_string(log2m));
  if (fs::exists(dir / "witness.wtns")) return "";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  Result<setup::ZkeyCircuit> c = setup::GenerateZkeyCircuit(OptionsFor(log2m));
  if (!c.ok()) return c.error().message;
  if (Status s = binfmt::WriteZkey(c->pk, dir / "circuit.zkey")) return s->message;
  if (Status s = binfmt::WriteWtns(c->witness, dir / "witness.wtns")) return s->message;
  return "";
}

types::Witness PublicSignals(std::span<const ff::Limbs> w, int64_t nPublic) {
  types::Witness pub(static_cast<size_t>(nPublic));
  for (size_t i = 0; i < pub.size(); ++i) mpz_import(pub[i].get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w[i + 1].data());
  return pub;
}
}  // namespace g16::bench

namespace {
using namespace g16;
namespace fs = std::filesystem;
using bench::PublicSignals;
using bench::ZkeyFiles;

void BM_ProveZkey(benchmark::State& state) {
  fs::path dir;
  if (std::string e = ZkeyFiles(static_cast<int>(state.range(0)), dir); !e.empty())
    return state.SkipWithError(e.c_str());
  prover::ProveOptions o;
  o.diagnostics = false;
  for (auto _ : state) {
    Result<types::ProvingKey> key = binfmt::LoadZkey(dir / "circuit.zkey");
    if (!key.ok()) return state.SkipWithError(key.error().message.c_str());
    Result<std::vector<ff::Limbs>> w = binfmt::LoadWtns(dir / "witness.wtns");
    if (!w.ok()) return state.SkipWithError(w.error().message.c_str());
    Result<types::Proof> p = prover::GenerateProof(*key, *w, o);
    if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
    const types::Witness pub = PublicSignals(*w, key->nPublic);
    Status s = prover::WriteFileAtomic(dir / "proof.json", parsers::ProofToGroth16Json(*p));
    if (!s) s = prover::WriteFileAtomic(dir / "public.json", parsers::ScalarsToGroth16Json(pub));
    if (s) return state.SkipWithError(s->message.c_str());
  }
}
BENCHMARK(BM_ProveZkey)->Name("prove_zkey")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// prove_process/K: the whole command, `g16 prove` of the same files in a process of
// its own, as a user runs it: start-up (dynamic linking, the runtimes' own
// start), the key's checks, the proof, its self-check and the synced outputs.
// At K = 4 the proof is nothing and what remains is the fixed cost.
void BM_ProveProcess(benchmark::State& state) {
  fs::path dir;
  if (std::string e = ZkeyFiles(static_cast<int>(state.range(0)), dir); !e.empty())
    return state.SkipWithError(e.c_str());
  std::vector<std::string> argv{G16_BINARY,
                                "prove",
                                "--quiet",
                                (dir / "circuit.zkey").string(),
                                (dir / "witness.wtns").string(),
                                (dir / "process-proof.json").string(),
                                (dir / "process-public.json").string()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  double cpuSeconds = 0;  // the children's, which the timer's CPU column does not see
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
      return state.SkipWithError("could not start g16");
    int status = 0;
    rusage use{};
    while (wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("g16 prove failed");
    for (const timeval& t : {use.ru_utime, use.ru_stime})
      cpuSeconds += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  }
  state.counters["child_cpu_ms"] = benchmark::Counter(cpuSeconds * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProveProcess)->Name("prove_process")->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Convert(benchmark::State& state) {
  const int log2m = static_cast<int>(state.range(0));
  static std::map<int, setup::Circuit> cache;
  if (!cache.contains(log2m)) {
    Result<setup::Circuit> c = setup::GenerateCircuit(OptionsFor(log2m));
    if (!c.ok()) return state.SkipWithError(c.error().message.c_str());
    cache.emplace(log2m, std::move(*c));
  }
  const setup::Circuit& c = cache.at(log2m);
  const fs::path out = fs::path(G16_BENCH_CACHE_DIR) / ("converted-" + std::to_string(log2m) + ".zkey");
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  for (auto _ : state) {
    Result<types::ProvingKey> key = convert::LegacyToZkey(c.pk, c.vk);
    if (!key.ok()) return state.SkipWithError(key.error().message.c_str());
    if (Status s = binfmt::WriteZkey(*key, out)) return state.SkipWithError(s->message.c_str());
  }
}
BENCHMARK(BM_Convert)->Name("convert")->Arg(12)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1);

}  // namespace
