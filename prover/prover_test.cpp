// The circuit round trip (prove, write, verify) over the stored test circuits,
// and the whole-proof benchmark.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "parsers/parsers.hpp"
#include "prover/prover.hpp"
#include "prover/runner.hpp"
#include "verifier/verifier.hpp"

namespace g16::prover::runner {

namespace {

// Starts false, and nothing here sets it back, so one failed benchmark setup marks the whole run.
std::atomic<bool> benchmarkFailed{false};

// The whole file in one read.
Result<std::string> ReadFile(const std::string& path) {
  // With an error_code, file_size reports a missing file through ec instead of throwing, so the
  // caller gets an Error like any other.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Error{"read " + path + ": " + ec.message()};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error{"open " + path + ": " + std::strerror(errno)};
  std::string data(static_cast<size_t>(size), '\0');
  // The size was taken before the open, so a file that shrank in between gives got < size and is
  // refused below. An empty file reads 0 of 0 bytes and succeeds.
  const size_t got = std::fread(data.data(), 1, data.size(), f);
  // The stream's error flag has to be read before fclose, after which f may no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || got != data.size()) return Error{"read " + path + ": short read"};
  return data;
}

// Failure reports show the error's message; success is an absent error.
testing::AssertionResult NoError(const Status& st) {
  if (!st) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "unexpected error: " << st->message;
}
template <class T>
testing::AssertionResult NoError(const Result<T>& r) {
  return NoError(r.ok() ? Status{} : Status{r.error()});
}

// Paths are relative, so the test must run from a folder whose parent holds testdata. A failing
// ASSERT leaves only this function, so the caller has to test for fatal failures itself. On
// success the circuit's folder gains or replaces proof.json and public.json.
void testCircuitGenerateProof(const std::string& circuit) {
  const std::string dir = "../testdata/" + circuit;
  Result<std::string> pkJson = ReadFile(dir + "/proving_key.json");
  ASSERT_TRUE(NoError(pkJson));
  Result<types::Pk> pk = parsers::ParsePk(*pkJson);
  ASSERT_TRUE(NoError(pk));
  Result<std::string> wJson = ReadFile(dir + "/witness.json");
  ASSERT_TRUE(NoError(wJson));
  Result<types::Witness> w = parsers::ParseWitness(*wJson);
  ASSERT_TRUE(NoError(w));

  // Reading and parsing are finished by now, so the time covers the input check and the proof
  // only.
  const auto start = std::chrono::steady_clock::now();
  Result<ProofResult> proof = GenerateProof(*pk, *w);
  EXPECT_TRUE(NoError(proof));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::cout << "proof generation time elapsed: "
            << FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) << "\n"
            << std::flush;
  // Without a proof there is nothing to write or verify for this circuit.
  if (!proof.ok()) return;

  Result<std::string> proofJson = parsers::ProofToJson(proof->proof);
  EXPECT_TRUE(NoError(proofJson));
  EXPECT_TRUE(NoError(WriteFileAtomic(dir + "/proof.json", proofJson.ok() ? *proofJson : "")));
  const std::string publicJson = parsers::PublicToJson(proof->pubSignals);
  EXPECT_TRUE(NoError(WriteFileAtomic(dir + "/public.json", publicJson)));

  Result<std::string> vkJson = ReadFile(dir + "/verification_key.json");
  ASSERT_TRUE(NoError(vkJson));
  Result<types::Vk> vk = parsers::ParseVk(*vkJson);
  ASSERT_TRUE(NoError(vk));
  // Verification takes the proof and public signals from memory; the two JSON files just written
  // are not read back.
  EXPECT_TRUE(verifier::Verify(*vk, proof->proof, proof->pubSignals));
}

// Loading and parsing happen before the timed loop. A failure there sets the process-wide flag as
// well as skipping the benchmark, so it can be asked for through BenchmarkFailed.
void BenchmarkGenerateProof(benchmark::State& state) {
  const auto fail = [&state](const Error& e) {
    MarkBenchmarkFailed();
    state.SkipWithError(e.message.c_str());
  };
  const std::string dir = "../testdata/circuit1";
  Result<std::string> pkJson = ReadFile(dir + "/proving_key.json");
  if (!pkJson.ok()) return fail(pkJson.error());
  Result<types::Pk> pk = parsers::ParsePk(*pkJson);
  if (!pk.ok()) return fail(pk.error());
  Result<std::string> wJson = ReadFile(dir + "/witness.json");
  if (!wJson.ok()) return fail(wJson.error());
  Result<types::Witness> w = parsers::ParseWitness(*wJson);
  if (!w.ok()) return fail(w.error());
  for (auto _ : state) {
    // Errors inside the loop are ignored: only the time counts here.
    benchmark::DoNotOptimize(GenerateProof(*pk, *w));
  }
}
BENCHMARK(BenchmarkGenerateProof)->Unit(benchmark::kMillisecond);

}  // namespace

void MarkBenchmarkFailed() { benchmarkFailed = true; }
bool BenchmarkFailed() { return benchmarkFailed; }

TEST(prover, TestCircuitsGenerateProof) {
  for (const char* circuit : {"circuit1k", "circuit5k"}) {
    testCircuitGenerateProof(circuit);
    // Without this, a fatal failure in circuit1k would still let circuit5k run. Failed EXPECTs do
    // not stop the loop.
    if (HasFatalFailure()) return;
  }
}

}  // namespace g16::prover::runner
