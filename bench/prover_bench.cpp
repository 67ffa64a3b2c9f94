// Proofs of generated circuits whose domain has 2^K points, the key turned into
// the compact form once outside the timing, as a key loaded once and proving
// many times is:
//   prove/K              legacy-format key, full-size witness values, all cores,
//                        with the check `g16 prove` runs before it writes (the
//                        witness against the constraints; for a zkey, the proof
//                        against the key's own verification key); every prove/
//                        and prove_zkey_mem/ figure includes it
//   prove/K/no_check     the same without it (`g16 prove --no-check`)
//   witness_check/K      the check alone; witness_check_zkey/K for the zkey;
//                        witness_check/20/1 on one thread
//   prove/K/field        the same (named beside the next one)
//   prove/K/bits         three quarters of the witness values 0 or 1, as in hash
//                        and comparison circuits
//   prove/K/2            two threads (prove/16/2/no_check without the check)
//   prove_zkey_mem/K     zkey-format key (odd-coset H) in memory
//   prove_h/K            only the quotient step (row sums and transforms) of the
//                        legacy key; prove_h_zkey/K the same for the zkey;
//                        prove_h/K/check with the witness check fused in (the
//                        difference is what the check adds to a legacy proof);
//                        prove_h/20/1, prove_h/20/check/1, prove/20/1 and
//                        prove/20/1/no_check the same on one thread
//   prove_legacy_api/K   GenerateProof on the legacy record itself, which builds
//                        the rows and reduces the witness on every call
// Counters: peak_rss_mb, the peak resident memory while proving (the
// high-water mark is reset after the key is made, so it counts the key plus
// the prover; one key is held at a time).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "bench/memory.hpp"
#include "prover/key.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"
#include "verifier/verifier.hpp"

namespace {

using namespace g16;

enum class Form { kLegacy, kZkey, kLegacyRecord };

struct Circuit {
  types::ProvingKey pk;
  std::vector<ff::Limbs> w;
  std::optional<setup::Circuit> record;  // kLegacyRecord only
  prover::Workspace ws;
  std::string error;
};

// The circuit's domain is exactly 2^log2m: the key holds one extra row per
// public signal and one for the constant, so that many fewer constraints.
constexpr int64_t kPublics = 2;

double PeakRssMb() { return g16::bench::PeakRssBytes() / (1024.0 * 1024.0); }

// One circuit at a time, so the memory figure is that of one key.
Circuit& CircuitFor(Form form, int log2m, setup::WitnessShape shape) {
  static std::tuple<Form, int, setup::WitnessShape> held;
  static std::unique_ptr<Circuit> circuit;
  if (circuit && held == std::tuple{form, log2m, shape}) return *circuit;
  circuit.reset();
  ::malloc_trim(0);
  held = {form, log2m, shape};
  circuit = std::make_unique<Circuit>();
  Circuit& c = *circuit;
  setup::Options o;
  o.constraints = (int64_t{1} << log2m) - kPublics - 1;
  o.publics = kPublics;
  o.seed = 20 + static_cast<uint64_t>(log2m);
  o.shape = shape;
  if (form == Form::kZkey) {
    Result<setup::ZkeyCircuit> z = setup::GenerateZkeyCircuit(o);
    if (!z.ok()) return c.error = z.error().message, c;
    c.pk = std::move(z->pk);
    c.w = std::move(z->witness);
  } else {
    Result<setup::Circuit> g = setup::GenerateCircuit(o);
    if (!g.ok()) return c.error = g.error().message, c;
    for (const mpz_class& v : g->witness) c.w.push_back(ff::Element().SetBigInt(v).Regular());
    if (form == Form::kLegacyRecord) {
      c.record = std::move(*g);
    } else {
      Result<types::ProvingKey> pk = prover::PrepareKey(std::move(g->pk));
      if (!pk.ok()) return c.error = pk.error().message, c;
      c.pk = std::move(*pk);
    }
  }
  ::malloc_trim(0);
  return c;
}

// What `g16 prove` checks before it writes a proof of the compact key: a
// zkey's proof against the key's own verification key; a legacy key's
// constraints come from the proof itself (ProveOptions::firstUnsatisfied).
std::optional<std::string> CheckProof(const Circuit& c, const types::Proof& proof,
                                      const std::optional<uint64_t>& firstUnsatisfied) {
  if (c.pk.format == types::KeyFormat::kZkey) {
    std::vector<mpz_class> pub;
    for (int64_t i = 1; i <= c.pk.nPublic; ++i)
      mpz_import(pub.emplace_back().get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, c.w[static_cast<size_t>(i)].data());
    if (verifier::Verify(verifier::VerificationKeyOf(c.pk), proof, pub)) return std::nullopt;
    return "the proof does not verify";
  }
  if (firstUnsatisfied) return "constraint " + std::to_string(*firstUnsatisfied) + " fails";
  return std::nullopt;
}

void Prove(benchmark::State& state, Form form, int log2m, setup::WitnessShape shape, int threads, bool check) {
  Circuit& c = CircuitFor(form, log2m, shape);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  prover::ProveOptions o;
  o.diagnostics = false;
  o.threads = threads;
  o.workspace = &c.ws;
  std::optional<uint64_t> firstUnsatisfied;
  if (check) o.firstUnsatisfied = &firstUnsatisfied;
  g16::bench::ResetPeakRss();
  for (auto _ : state) {
    if (c.record) {
      Result<prover::ProofResult> p = prover::GenerateProof(c.record->pk, c.record->witness, o);
      if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
      benchmark::DoNotOptimize(p);
    } else {
      Result<types::Proof> p = prover::GenerateProof(c.pk, c.w, o);
      if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
      if (check)
        if (auto bad = CheckProof(c, *p, firstUnsatisfied)) return state.SkipWithError(bad->c_str());
      benchmark::DoNotOptimize(p);
    }
  }
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// The check alone: a zkey's verification; a legacy key's constraints on their
// own (prover::FirstUnsatisfied, which sums A and B itself: the upper bound of
// what the proof's fused check costs).
void WitnessCheck(benchmark::State& state, Form form, int log2m, int threads) {
  Circuit& c = CircuitFor(form, log2m, setup::WitnessShape::kField);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  prover::ProveOptions o;
  o.diagnostics = false;
  Result<types::Proof> p = prover::GenerateProof(c.pk, c.w, o);
  if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
  for (auto _ : state) {
    std::optional<uint64_t> first;
    if (form != Form::kZkey) {
      Result<std::optional<uint64_t>> r = prover::FirstUnsatisfied(c.pk, c.w, threads);
      if (!r.ok()) return state.SkipWithError(r.error().message.c_str());
      first = *r;
    }
    if (auto bad = CheckProof(c, *p, first)) return state.SkipWithError(bad->c_str());
  }
}

void Quotient(benchmark::State& state, Form form, int log2m, bool check, int threads) {
  Circuit& c = CircuitFor(form, log2m, setup::WitnessShape::kField);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::optional<uint64_t> firstUnsatisfied;
  for (auto _ : state) {
    if (Status st = prover::QuotientScalars(c.pk, c.w, c.ws, threads, false, check ? &firstUnsatisfied : nullptr))
      return state.SkipWithError(st->message.c_str());
    benchmark::DoNotOptimize(c.ws.h.data());
  }
}

// Registered in the order that shares one circuit between neighbours.
const bool kRegistered = [] {
  using setup::WitnessShape;
  const auto prove = [](const std::string& name, Form form, int log2m, WitnessShape shape, int threads,
                        bool check = true) {
    benchmark::RegisterBenchmark(name.c_str(), Prove, form, log2m, shape, threads, check)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  const auto witnessCheck = [](const std::string& name, Form form, int log2m, int threads = 0) {
    benchmark::RegisterBenchmark(name.c_str(), WitnessCheck, form, log2m, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  const auto quotient = [](const std::string& name, Form form, int log2m, bool check = false, int threads = 0) {
    benchmark::RegisterBenchmark(name.c_str(), Quotient, form, log2m, check, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  prove("prove/16", Form::kLegacy, 16, WitnessShape::kField, 0);
  prove("prove/16/no_check", Form::kLegacy, 16, WitnessShape::kField, 0, false);
  witnessCheck("witness_check/16", Form::kLegacy, 16);
  prove("prove/16/2", Form::kLegacy, 16, WitnessShape::kField, 2);
  prove("prove/16/2/no_check", Form::kLegacy, 16, WitnessShape::kField, 2, false);
  quotient("prove_h/16", Form::kLegacy, 16);
  quotient("prove_h/16/check", Form::kLegacy, 16, true);
  prove("prove/20", Form::kLegacy, 20, WitnessShape::kField, 0);
  prove("prove/20/no_check", Form::kLegacy, 20, WitnessShape::kField, 0, false);
  witnessCheck("witness_check/20", Form::kLegacy, 20);
  prove("prove/20/field", Form::kLegacy, 20, WitnessShape::kField, 0);
  quotient("prove_h/20", Form::kLegacy, 20);
  quotient("prove_h/20/check", Form::kLegacy, 20, true);
  // One thread each: the check's own cost, less exposed to a busy machine's scheduling.
  quotient("prove_h/20/1", Form::kLegacy, 20, false, 1);
  quotient("prove_h/20/check/1", Form::kLegacy, 20, true, 1);
  witnessCheck("witness_check/20/1", Form::kLegacy, 20, 1);
  prove("prove/20/1", Form::kLegacy, 20, WitnessShape::kField, 1);
  prove("prove/20/1/no_check", Form::kLegacy, 20, WitnessShape::kField, 1, false);
  prove("prove/20/bits", Form::kLegacy, 20, WitnessShape::kBits, 0);
  prove("prove_zkey_mem/16", Form::kZkey, 16, WitnessShape::kField, 0);
  prove("prove_zkey_mem/20", Form::kZkey, 20, WitnessShape::kField, 0);
  witnessCheck("witness_check_zkey/20", Form::kZkey, 20);
  quotient("prove_h_zkey/20", Form::kZkey, 20);
  // The library's own GenerateProof, which checks nothing after the proof.
  prove("prove_legacy_api/16", Form::kLegacyRecord, 16, WitnessShape::kField, 0, false);
  return true;
}();

}  // namespace
