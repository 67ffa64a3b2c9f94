// The polynomial arithmetic benchmark: the same random data in both number
// representations, big integers modulo R and field elements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ff/element.hpp"
#include "constants/constants.hpp"
#include "prover/arithmetic.hpp"
#include "prover/prover.hpp"
#include "utils/utils.hpp"

namespace g16::prover::runner {

namespace {

// 31 random bytes, so below 2^248 < Q and no reduction ever changes the value.
// A failing random source ends the program: the benchmark has no data without it.
mpz_class randBI() {
  uint8_t b[31];
  if (Status st = OsRandom(b)) {
    std::fprintf(stderr, "%s\n", st->message.c_str());
    std::exit(1);
  }
  mpz_class v;
  mpz_import(v.get_mpz_t(), sizeof b, 1, 1, 0, 0, b);
  mpz_mod(v.get_mpz_t(), v.get_mpz_t(), constants::Q.get_mpz_t());
  return v;
}

struct ArithmeticData {
  std::vector<mpz_class> p, q;
  std::vector<ff::Element> pe, qe;
};

// Built once, on the first sub-benchmark, outside every timing loop.
const ArithmeticData& Data() {
  static const ArithmeticData data = [] {
    ArithmeticData d;
    for (int i = 0; i < 1000; ++i) d.p.push_back(randBI());
    d.q.assign(d.p.rbegin(), d.p.rend());
    d.pe = utils::BigIntArrayToElementArray(d.p);
    d.qe = utils::BigIntArrayToElementArray(d.q);
    return d;
  }();
  return data;
}

template <class Op>
void Register(const char* name, Op op) {
  benchmark::RegisterBenchmark(name, [op](benchmark::State& state) {
    const ArithmeticData& d = Data();
    for (auto _ : state) benchmark::DoNotOptimize(op(d));
  })->Unit(benchmark::kMicrosecond);
}

const bool registered = [] {
  Register("BenchmarkArithmetic/polynomialSub", [](const ArithmeticData& d) { return polynomialSub(d.p, d.q); });
  Register("BenchmarkArithmetic/polynomialSubE", [](const ArithmeticData& d) { return polynomialSubE(d.pe, d.qe); });
  Register("BenchmarkArithmetic/polynomialMul", [](const ArithmeticData& d) { return polynomialMul(d.p, d.q); });
  Register("BenchmarkArithmetic/polynomialMulE", [](const ArithmeticData& d) { return polynomialMulE(d.pe, d.qe); });
  Register("BenchmarkArithmetic/polynomialDiv", [](const ArithmeticData& d) { return polynomialDiv(d.p, d.q); });
  Register("BenchmarkArithmetic/polynomialDivE", [](const ArithmeticData& d) { return polynomialDivE(d.pe, d.qe); });
  return true;
}();

}  // namespace

}  // namespace g16::prover::runner
