#include "prover/prover.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/commit.hpp"
#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/msm.hpp"
#include "ff/element.hpp"
#include "prover/fft.hpp"
#include "prover/key.hpp"

namespace g16::prover {

namespace {

using ff::Element;
using ff::Limbs;

// 254 / 8 - 1 = 30 bytes: below 2^240, far below R, so no reduction is needed.
constexpr size_t kBlindingBytes = 30;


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


// The first n witness entries reduced modulo R, as regular words.
std::vector<Limbs> ReduceWitness(const types::Witness& w, int64_t n, int threads) {
  std::vector<Limbs> out(static_cast<size_t>(n));
  // Values outside [0, q) reduce through GMP, which allocates.
  const size_t count = static_cast<size_t>(n);
  ParallelFor(count >= kParallelMin ? threads : 1, count, 1024,
              [&](size_t i) { out[i] = Element().SetBigInt(w[i]).Regular(); });
  return out;
}

}  // namespace

// One write(2) per line, so lines of provers running side by side never
// interleave inside a line. A failing standard error is not the proof's problem.
void detail::WriteStderrLine(std::string line) {
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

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

Status CheckProvingInput(const types::Pk& pk, const types::Witness& w) {
  return detail::CheckLegacyInput(pk, &w, true, 0);
}

std::vector<ff::Limbs> calculateHLimbs(const types::Pk& pk, const types::Witness& w, int threads,
                                       bool diagnostics) {
  if (Status st = detail::CheckLegacyInput(pk, &w, false, threads)) throw std::invalid_argument(st->message);
  threads = TeamSize(threads);
  const types::ProvingKey key = detail::ViewCheckedKey(pk, false, threads);
  Workspace ws;
  if (Status st = QuotientScalars(key, ReduceWitness(w, pk.NVars, threads), ws, threads, diagnostics)) {
    throw std::invalid_argument(st->message);
  }
  return std::move(ws.h);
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

// The legacy key seen in the compact form without a copy of its points, and
// the witness reduced once; the shared pipeline does the rest.
Result<ProofResult> GenerateProof(const types::Pk& pk, const types::Witness& w,
                                  const ProveOptions& options) {
  if (Status st = CheckProvingInput(pk, w)) return *st;
  const int threads = TeamSize(options.threads);
  const types::ProvingKey key = detail::ViewCheckedKey(pk, true, threads);
  const std::vector<Limbs> wl = ReduceWitness(w, pk.NVars, threads);
  Result<types::Proof> proof = GenerateProof(key, wl, options);
  if (!proof.ok()) return proof.error();
  ProofResult out;
  out.proof = *proof;
  out.pubSignals.assign(w.begin() + 1, w.begin() + 1 + pk.NPublic);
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
  const CommitScope commit;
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
