#pragma once
// Shared by the runner's sources: the benchmarks report fatal failures here,
// since Google Benchmark's own status does not reach the exit code.
namespace g16::prover::runner {

void MarkBenchmarkFailed();
bool BenchmarkFailed();

}  // namespace g16::prover::runner
