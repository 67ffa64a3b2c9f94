#include "prover/prover.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/msm.hpp"
#include "ff/element.hpp"
#include "prover/fft.hpp"

namespace g16::prover {

namespace {

using ff::Element;
using ff::Limbs;

// Largest domain: the quotient step works on the 2m-th roots of unity, and R - 1
// holds 2^28 as its highest power of two.
constexpr int64_t kMaxDomainSize = int64_t{1} << (kMaxLog2 - 1);

// 254 / 8 - 1 = 30 bytes: below 2^240, far below R, so no reduction is needed.
constexpr size_t kBlindingBytes = 30;

int ResolveThreads(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

// Below this many items a loop runs on the calling thread: waking a team costs
// more than the work.
constexpr size_t kParallelMin = 4096;

// The whole buffer to fd, retrying short writes; false with errno on failure.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One write(2) per line, so lines of provers running side by side never
// interleave inside a line. A failing standard error is not the proof's problem.
void WriteStderrLine(std::string line) {
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

// The Euclidean residue of any integer modulo R, as regular words.
Limbs ReduceToLimbs(const mpz_class& v) { return Element().SetBigInt(v).Regular(); }

// The first n witness entries reduced modulo R, as regular words (the MSM
// scalars) and as field elements (for the table sums).
struct ReducedWitness {
  std::vector<Limbs> regular;
  std::vector<Element> elements;
};
ReducedWitness ReduceWitness(const types::Witness& w, int64_t n, int threads) {
  ReducedWitness out{std::vector<Limbs>(static_cast<size_t>(n)), std::vector<Element>(static_cast<size_t>(n))};
#pragma omp parallel for schedule(dynamic, 1024) num_threads(threads) if (static_cast<size_t>(n) >= kParallelMin)
  for (int64_t i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    out.elements[u].SetBigInt(w[u]);
    out.regular[u] = out.elements[u].Regular();
  }
  return out;
}

// One entry of a table seen from its constraint: the variable and the
// coefficient, as the key holds it.
struct ConstraintTerm {
  size_t variable;
  const mpz_class* coefficient;
};

// sum_i w_i * pols[i][j] for every constraint j < m, i < w.size(), with every
// step parallel and free of races: the tables (one per variable) are turned
// around into one list of terms per constraint (a count, a prefix sum and a
// fill with atomic cursors), then each constraint's sum is formed by one
// thread. Field addition is exact, so the order of the terms does not matter.
std::vector<Element> WeightedSums(const std::vector<types::Table>& pols, std::span<const Element> w,
                                  size_t m, int threads) {
  const size_t n = w.size();
  size_t entries = 0;
  for (size_t i = 0; i < n; ++i) entries += pols[i].size();
  const bool parallel = entries >= kParallelMin;

  std::vector<uint64_t> start(m + 1, 0);
#pragma omp parallel for schedule(dynamic, 1024) num_threads(threads) if (parallel)
  for (size_t i = 0; i < n; ++i) {
    for (const types::PolEntry& e : pols[i]) {
      std::atomic_ref<uint64_t>(start[static_cast<size_t>(e.index) + 1]).fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (size_t j = 0; j < m; ++j) start[j + 1] += start[j];

  std::vector<uint64_t> cursor(start.begin(), start.end() - 1);
  std::vector<ConstraintTerm> terms(entries);
#pragma omp parallel for schedule(dynamic, 1024) num_threads(threads) if (parallel)
  for (size_t i = 0; i < n; ++i) {
    for (const types::PolEntry& e : pols[i]) {
      const uint64_t at = std::atomic_ref<uint64_t>(cursor[static_cast<size_t>(e.index)])
                              .fetch_add(1, std::memory_order_relaxed);
      terms[at] = {i, &e.value};
    }
  }

  std::vector<Element> sums(m);
#pragma omp parallel for schedule(dynamic, 1024) num_threads(threads) if (parallel)
  for (size_t j = 0; j < m; ++j) {
    Element acc, c;
    for (uint64_t t = start[j]; t < start[j + 1]; ++t) {
      const Element& wi = w[terms[t].variable];
      if (wi.IsZero()) continue;
      acc += c.SetBigInt(*terms[t].coefficient).MulAssign(wi);
    }
    sums[j] = acc;
  }
  return sums;
}

std::vector<Element> QuotientElements(const types::Pk& pk, std::span<const Element> w, int threads,
                                      bool diagnostics) {
  const size_t m = static_cast<size_t>(pk.DomainSize);
  const Domain domain(CeilLog2(m), threads);
  std::vector<Element> a = WeightedSums(pk.PolsA, w, m, threads);
  std::vector<Element> b = WeightedSums(pk.PolsB, w, m, threads);
  if (diagnostics) WriteStderrLine("len(polASe) " + std::to_string(m));
  return QuotientUpperHalf(a, b, domain, threads);
}

std::vector<Limbs> RegularValues(std::span<const Element> xs, int threads) {
  std::vector<Limbs> out(xs.size());
#pragma omp parallel for schedule(static) num_threads(threads) if (xs.size() >= kParallelMin)
  for (size_t i = 0; i < xs.size(); ++i) out[i] = xs[i].Regular();
  return out;
}

std::string SizeMismatch(const char* what, size_t have, const char* need, int64_t needCount) {
  return std::string("proving key and witness do not fit: ") + what + " holds " + std::to_string(have) +
         ", needs at least " + std::to_string(needCount) + " (" + need + ")";
}

bool IsPowerOfTwo(int64_t x) { return x > 0 && (x & (x - 1)) == 0; }

}  // namespace

Status OsRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("getrandom: ") + std::strerror(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::vector<IndexRange> ranges(int64_t n, int64_t parts) {
  if (parts < 1) return {};
  std::vector<IndexRange> s(static_cast<size_t>(parts));
  const double p = static_cast<double>(n) / static_cast<double>(parts);
  for (int64_t i = 0; i < parts; ++i) {
    s[static_cast<size_t>(i)] = {static_cast<int64_t>(static_cast<double>(i) * p),
                                 static_cast<int64_t>(static_cast<double>(i + 1) * p)};
  }
  // The floating-point bound of the last part can fall short of n (n = 1,
  // parts = 49 ends at 0); the last part always runs to n.
  s.back().second = n;
  return s;
}

Result<mpz_class> randBigInt(const RandomSource& random) {
  uint8_t b[kBlindingBytes];
  Status st = random ? random(std::span<uint8_t>(b, kBlindingBytes)) : OsRandom(b);
  if (st) return *st;
  mpz_class v;
  mpz_import(v.get_mpz_t(), kBlindingBytes, 1, 1, 0, 0, b);
  mpz_mod(v.get_mpz_t(), v.get_mpz_t(), types::R.get_mpz_t());
  return v;
}

Result<mpz_class> randBigInt() { return randBigInt(RandomSource{}); }

namespace {

// What calculateH reads (forProof = false), or all GenerateProof reads.
Status CheckInput(const types::Pk& pk, const types::Witness& w, bool forProof, int threads) {
  const int64_t m = pk.DomainSize;
  if (!IsPowerOfTwo(m) || m < 2 || m > kMaxDomainSize) {
    return Error{"proving key does not fit: domainSize " + std::to_string(m) +
                 " is not a power of two from 2 to " + std::to_string(kMaxDomainSize)};
  }
  if (pk.NVars < 0 || (forProof && pk.NPublic < 0)) {
    return Error{"proving key does not fit: nVars " + std::to_string(pk.NVars) + " and nPublic " +
                 std::to_string(pk.NPublic) + " must not be negative"};
  }
  if (forProof && pk.NPublic >= pk.NVars) {
    return Error{"proving key does not fit: nPublic " + std::to_string(pk.NPublic) +
                 " needs nVars of at least nPublic + 1, has " + std::to_string(pk.NVars)};
  }
  const int64_t n = pk.NVars;
  const auto tooFew = [n](size_t have) { return have < static_cast<uint64_t>(n); };
  if (forProof) {
    if (tooFew(pk.A.size())) return Error{SizeMismatch("A", pk.A.size(), "one point per variable", n)};
    if (tooFew(pk.B1.size())) return Error{SizeMismatch("B1", pk.B1.size(), "one point per variable", n)};
    if (tooFew(pk.B2.size())) return Error{SizeMismatch("B2", pk.B2.size(), "one point per variable", n)};
    if (tooFew(pk.C.size())) return Error{SizeMismatch("C", pk.C.size(), "one point per variable", n)};
  }
  if (tooFew(pk.PolsA.size())) {
    return Error{SizeMismatch("polsA", pk.PolsA.size(), "one table per variable", n)};
  }
  if (tooFew(pk.PolsB.size())) {
    return Error{SizeMismatch("polsB", pk.PolsB.size(), "one table per variable", n)};
  }
  if (forProof && pk.HExps.size() < static_cast<uint64_t>(m)) {
    return Error{SizeMismatch("hExps", pk.HExps.size(), "one point per coefficient of H", m)};
  }
  if (tooFew(w.size())) return Error{SizeMismatch("the witness", w.size(), "one entry per variable", n)};
  // A parallel scan says whether any index is bad; only then the ordered scan
  // below finds the first one for the message.
  const auto outside = [m](const types::PolEntry& e) { return e.index < 0 || e.index >= m; };
  bool anyOutside = false;
#pragma omp parallel for schedule(dynamic, 4096) reduction(|| : anyOutside) num_threads(ResolveThreads(threads)) \
    if (static_cast<size_t>(n) >= kParallelMin)
  for (int64_t i = 0; i < n; ++i) {
    for (const types::Table* pols : {&pk.PolsA[static_cast<size_t>(i)], &pk.PolsB[static_cast<size_t>(i)]}) {
      for (const types::PolEntry& e : *pols) anyOutside = anyOutside || outside(e);
    }
  }
  if (!anyOutside) return std::nullopt;
  for (const auto& [name, pols] : {std::pair<const char*, const std::vector<types::Table>*>{"polsA", &pk.PolsA},
                                   {"polsB", &pk.PolsB}}) {
    for (int64_t i = 0; i < n; ++i) {
      for (const types::PolEntry& e : (*pols)[static_cast<size_t>(i)]) {
        if (outside(e)) {
          return Error{std::string("proving key does not fit: ") + name + "[" + std::to_string(i) +
                       "] has constraint index " + std::to_string(e.index) + " outside the domain [0, " +
                       std::to_string(m) + ")"};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Status CheckProvingInput(const types::Pk& pk, const types::Witness& w) { return CheckInput(pk, w, true, 0); }

std::vector<ff::Limbs> calculateHLimbs(const types::Pk& pk, const types::Witness& w, int threads,
                                       bool diagnostics) {
  if (Status st = CheckInput(pk, w, false, threads)) throw std::invalid_argument(st->message);
  threads = ResolveThreads(threads);
  const ReducedWitness wr = ReduceWitness(w, pk.NVars, threads);
  return RegularValues(QuotientElements(pk, wr.elements, threads, diagnostics), threads);
}

std::vector<mpz_class> calculateH(const types::Pk& pk, const types::Witness& w, int threads,
                                  bool diagnostics) {
  const std::vector<Limbs> h = calculateHLimbs(pk, w, threads, diagnostics);
  std::vector<mpz_class> out(h.size());
  for (size_t i = 0; i < h.size(); ++i) {
    mpz_import(out[i].get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, h[i].data());
  }
  return out;
}

Result<ProofResult> GenerateProof(const types::Pk& pk, const types::Witness& w,
                                  const ProveOptions& options) {
  if (Status st = CheckInput(pk, w, true, options.threads)) return *st;
  Result<mpz_class> r = randBigInt(options.random);
  if (!r.ok()) return r.error();
  Result<mpz_class> s = randBigInt(options.random);
  if (!s.ok()) return s.error();
  if (options.diagnostics) WriteStderrLine("NVars " + std::to_string(pk.NVars));

  const int threads = ResolveThreads(options.threads);
  const size_t n = static_cast<size_t>(pk.NVars);
  const size_t firstPrivate = static_cast<size_t>(pk.NPublic) + 1;
  const size_t m = static_cast<size_t>(pk.DomainSize);
  const ReducedWitness wr = ReduceWitness(w, pk.NVars, threads);
  const std::span<const Limbs> ws(wr.regular);

  // Witness pass: the three per-variable sums and the private part of C.
  curve::G1Jacobian a = curve::MsmG1(std::span(pk.A).first(n), ws, threads);
  curve::G2Jacobian b = curve::MsmG2(std::span(pk.B2).first(n), ws, threads);
  curve::G1Jacobian bg1 = curve::MsmG1(std::span(pk.B1).first(n), ws, threads);
  curve::G1Jacobian c = firstPrivate < n ? curve::MsmG1(std::span(pk.C).subspan(firstPrivate, n - firstPrivate),
                                                         ws.subspan(firstPrivate), threads)
                                         : curve::G1Jacobian::Identity();

  const std::vector<Element> hE = QuotientElements(pk, wr.elements, threads, options.diagnostics);
  if (options.diagnostics) WriteStderrLine("len(h) " + std::to_string(hE.size()));
  const std::vector<Limbs> h = RegularValues(hE, threads);

  const Limbs rl = ReduceToLimbs(*r);
  const Limbs sl = ReduceToLimbs(*s);
  curve::G1Jacobian t1;
  curve::G2Jacobian t2;

  // A = sum w_i A_i + alpha1 + r delta1
  a.AddMixed(a, pk.VkAlpha1);
  a.Add(a, t1.ScalarMul(curve::G1Jacobian::FromAffine(pk.VkDelta1), rl));
  // B = sum w_i B2_i + beta2 + s delta2
  b.AddMixed(b, pk.VkBeta2);
  b.Add(b, t2.ScalarMul(curve::G2Jacobian::FromAffine(pk.VkDelta2), sl));
  // B in G1 = sum w_i B1_i + beta1 + s delta1
  bg1.AddMixed(bg1, pk.VkBeta1);
  bg1.Add(bg1, t1.ScalarMul(curve::G1Jacobian::FromAffine(pk.VkDelta1), sl));
  // C = private sum + sum h_i HExps_i + s A + r (B in G1) + (-(r s) mod R) delta1
  c.Add(c, curve::MsmG1(std::span(pk.HExps).first(m), h, threads));
  c.Add(c, t1.ScalarMul(a, sl));
  c.Add(c, t1.ScalarMul(bg1, rl));
  mpz_class rsneg = -(*r * *s);
  mpz_fdiv_r(rsneg.get_mpz_t(), rsneg.get_mpz_t(), types::R.get_mpz_t());
  c.Add(c, t1.ScalarMul(curve::G1Jacobian::FromAffine(pk.VkDelta1), ReduceToLimbs(rsneg)));

  ProofResult out;
  out.proof.A = a.ToAffine();
  out.proof.B = b.ToAffine();
  out.proof.C = c.ToAffine();
  out.pubSignals.assign(w.begin() + 1, w.begin() + static_cast<std::ptrdiff_t>(firstPrivate));
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Whole units and a fraction of `digits` digits, trailing zeros dropped.
  const auto fixed = [](uint64_t v, uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    std::string frac = std::to_string(v % unit);
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) s += "." + frac;
    return s;
  };
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // The magnitude as unsigned, so the most negative count does not overflow.
  const uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fixed(u, 1000, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = fixed(u, 1000000, 6) + "ms";
  } else {
    constexpr uint64_t kSecond = 1000000000;
    const uint64_t hours = u / (3600 * kSecond);
    const uint64_t minutes = u / (60 * kSecond) % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += fixed(u % (60 * kSecond), kSecond, 9) + "s";
  }
  return negative ? "-" + out : out;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // A fresh name next to the target (same file system, so the rename is atomic),
  // created with 0644 so the umask applies as for any new file.
  uint8_t salt[8];
  if (Status st = OsRandom(salt)) return *st;
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp")).string();
  for (uint8_t byte : salt) tmp += "0123456789abcdef"[byte & 15];
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error{"open " + path.string() + ": " + std::strerror(errno)};
  const auto fail = [&](const char* what) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
  };
  // Replacing a file keeps its permission bits.
  struct stat old;
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod");
  if (!WriteAll(fd, data)) return fail("write");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return std::nullopt;
}

}  // namespace g16::prover
