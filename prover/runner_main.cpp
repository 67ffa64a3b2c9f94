// The prover's check-and-benchmark runner: GoogleTest runs the circuit round
// trip (deselect it with --gtest_filter=-*), Google Benchmark runs the
// benchmarks only when --benchmark_filter selects some. The exit status is
// non-zero when the check or a selected benchmark failed.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <string_view>

#include "prover/runner.hpp"

int main(int argc, char** argv) {
  bool benchmarksSelected = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_filter")) benchmarksSelected = true;
  }
  benchmark::AddCustomContext("pkg", "g16/prover");
  benchmark::Initialize(&argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  int status = RUN_ALL_TESTS();
  if (benchmarksSelected) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g16::prover::runner::BenchmarkFailed()) status = 1;
  }
  return status;
}
