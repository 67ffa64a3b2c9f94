#include "setup/setup.hpp"

#include <omp.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"
#include "prover/fft.hpp"
#include "setup/fixed_base.hpp"

namespace g16::setup {
namespace {

using curve::G1Affine;
using curve::G1Jacobian;
using curve::G2Affine;
using curve::G2Jacobian;
using ff::Element;
using ff::Limbs;

int ThreadCount(int threads) { return std::min(threads > 0 ? threads : omp_get_max_threads(), kMaxThreads); }

// Elements per thread below which a cheap loop stays on one thread.
constexpr size_t kGrain = 1 << 12;

// ---- Deterministic randomness ------------------------------------------------

// Everything the generator draws comes from one mt19937_64 stream, consumed in a
// fixed order on one thread, so a seed names exactly one circuit and key set
// whatever the thread count.
class Prng {
 public:
  explicit Prng(uint64_t seed) : gen_(seed) {}

  // Uniform in [0, r): rejection sampling on 254-bit draws (four words, the top one
  // cut to 62 bits). r > 0.75 * 2^254, so about 4 draws make 3 elements.
  static_assert(ff::ScalarFieldTag::kModulus[3] >> 62 == 0 &&
                    ff::ScalarFieldTag::kModulus[3] > 3 * (uint64_t{1} << 60),
                "r must lie in (0.75 * 2^254, 2^254)");
  Element NextElement() {
    for (;;) {
      Limbs w{gen_(), gen_(), gen_(), gen_() >> 2};
      if (ff::Compare(w, ff::ScalarFieldTag::kModulus) < 0) return Element::FromRegular(w);
    }
  }
  Element NextNonZero() {
    for (;;) {
      Element e = NextElement();
      if (!e.IsZero()) return e;
    }
  }
  // Uniform in [0, n) up to a bias below n / 2^64, irrelevant for test circuits.
  uint64_t Below(uint64_t n) { return gen_() % n; }

 private:
  std::mt19937_64 gen_;
};

// ---- The constraint system ---------------------------------------------------

// One non-zero coefficient of one variable in one row of one side.
struct Entry {
  int64_t var;
  int64_t row;
  Element coeff;
};

struct R1cs {
  int64_t nConstraints = 0;
  int64_t nPublic = 0;
  int64_t nVars = 0;
  std::vector<Entry> a, b, c;    // includes the nPublic + 1 input rows of the A side
  std::vector<Element> witness;  // satisfies every row
};

// Coefficients like those of compiled circuits: mostly 1 and -1, some arbitrary.
Element DrawCoefficient(Prng& rng) {
  switch (rng.Below(4)) {
    case 0:
    case 1:
      return Element::One();
    case 2:
      return -Element::One();
    default:
      return rng.NextNonZero();
  }
}

// Layout of the variables: 0 the constant one, 1..K the public signals, K+1 and
// K+2 two free private inputs, then the outputs of the first N - K constraints.
// Constraint j multiplies a combination of the previous output (a chain, so every
// signal depends on the inputs) and maybe the one, by a random earlier variable;
// its output is a fresh variable. The last K constraints output the public
// signals, so they are fixed by the inputs like any other output.
R1cs BuildR1cs(int64_t n, int64_t k, Prng& rng) {
  R1cs s;
  s.nConstraints = n;
  s.nPublic = k;
  s.nVars = n + 3;
  s.witness.assign(static_cast<size_t>(s.nVars), Element::Zero());
  s.witness[0] = Element::One();
  const int64_t x = k + 1, y = k + 2;
  s.witness[x] = rng.NextNonZero();
  s.witness[y] = rng.NextNonZero();
  auto output = [&](int64_t j) { return j < n - k ? k + 3 + j : 1 + (j - (n - k)); };
  auto earlier = [&](int64_t j) -> int64_t {  // 0, x, y or the output of a row below j
    const int64_t t = static_cast<int64_t>(rng.Below(static_cast<uint64_t>(j + 3)));
    return t == 0 ? 0 : t == 1 ? x : t == 2 ? y : output(t - 3);
  };
  s.a.reserve(static_cast<size_t>(2 * n + k + 1));
  s.b.reserve(static_cast<size_t>(n));
  s.c.reserve(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    Element va, vb;
    const int64_t chained = j == 0 ? x : output(j - 1);
    const Element ca = DrawCoefficient(rng);
    s.a.push_back({chained, j, ca});
    va = ca * s.witness[chained];
    if (rng.Below(2) == 0) {
      const Element c0 = DrawCoefficient(rng);
      s.a.push_back({0, j, c0});
      va += c0;
    }
    const int64_t other = earlier(j);
    const Element cb = DrawCoefficient(rng);
    s.b.push_back({other, j, cb});
    vb = cb * s.witness[other];
    const int64_t out = output(j);
    s.c.push_back({out, j, Element::One()});
    s.witness[out] = va * vb;
  }
  // Row N + i holds variable i (i = 0..K) alone on the A side, with B and C empty:
  // 0 = 0 for every witness, but it makes the public polynomials independent, so
  // a proof cannot move weight between the public inputs.
  for (int64_t i = 0; i <= k; ++i) s.a.push_back({i, n + i, Element::One()});
  return s;
}

// ---- Scalar parallel loops ---------------------------------------------------

// omega^first .. omega^(first + out.size() - 1), in parallel blocks each started by
// one exponentiation.
void PowersInto(std::span<Element> out, const Element& base, uint64_t first, int threads) {
  constexpr size_t kBlock = 1 << 12;
  const size_t blocks = (out.size() + kBlock - 1) / kBlock;
#pragma omp parallel for num_threads(TeamSize(threads, blocks)) schedule(static)
  for (size_t blk = 0; blk < blocks; ++blk) {
    const size_t lo = blk * kBlock, hi = std::min(out.size(), lo + kBlock);
    Element p;
    p.Exp(base, Limbs{first + lo, 0, 0, 0});
    for (size_t i = lo; i < hi; ++i) {
      out[i] = p;
      p.MulAssign(base);
    }
  }
}

// In-place inversion of every entry (none is zero), one batch per block.
void InvertAll(std::span<Element> xs, int threads) {
  constexpr size_t kBlock = 1 << 12;
  const size_t blocks = (xs.size() + kBlock - 1) / kBlock;
  RegionErrors errors;  // each batch allocates its prefix products
#pragma omp parallel for num_threads(TeamSize(threads, blocks)) schedule(static)
  for (size_t blk = 0; blk < blocks; ++blk) {
    errors.Guard([&] {
      const size_t lo = blk * kBlock, hi = std::min(xs.size(), lo + kBlock);
      ff::BatchInverse(xs.subspan(lo, hi - lo));
    });
  }
  errors.Rethrow();
}

std::vector<types::Table> ToTables(const std::vector<Entry>& entries, int64_t nVars) {
  std::vector<types::Table> t(static_cast<size_t>(nVars));
  for (const Entry& e : entries) t[e.var].push_back({e.row, e.coeff.ToBigInt()});
  return t;
}

}  // namespace

Status CheckOptions(const Options& o) {
  if (o.constraints < 1) return Error{"the number of constraints must be at least 1"};
  if (o.publics < 0) return Error{"the number of public signals must not be negative"};
  if (o.publics > o.constraints)
    return Error{"the number of public signals must not exceed the number of constraints"};
  constexpr int64_t kMaxDomain = int64_t{1} << 27;  // the prover's largest domain
  if (o.constraints >= kMaxDomain || o.publics > kMaxDomain - 1 - o.constraints)  // no overflow
    return Error{"constraints + public signals + 1 must not exceed 2^27 (the largest domain)"};
  return std::nullopt;
}

Result<Circuit> GenerateCircuit(const Options& o) {
  if (Status s = CheckOptions(o)) return *s;
  const int64_t rows = o.constraints + o.publics + 1;
  const int threads = ThreadCount(o.threads);

  Prng rng(o.seed);
  // Secrets first, then the circuit: a seed's keys do not depend on its size.
  Element tau, alpha = rng.NextNonZero(), beta = rng.NextNonZero(), gamma = rng.NextNonZero(),
               delta = rng.NextNonZero();
  const unsigned log2m = prover::CeilLog2(static_cast<size_t>(rows));
  const int64_t m = int64_t{1} << log2m;
  const Element omega = prover::kRootsOfUnity[log2m];
  Element zTau;  // Z(tau) = tau^m - 1, non-zero exactly when tau is off the domain
  do {
    tau = rng.NextNonZero();
    zTau.Exp(tau, Limbs{static_cast<uint64_t>(m), 0, 0, 0});
    zTau -= Element::One();
  } while (zTau.IsZero());

  R1cs s = BuildR1cs(o.constraints, o.publics, rng);

  // Lagrange basis at tau on the m-th roots:
  //   L_j(tau) = (tau^m - 1) / m * omega^j / (tau - omega^j).
  std::vector<Element> lagrange(static_cast<size_t>(rows));
  PowersInto(lagrange, omega, 0, threads);
  std::vector<Element> denominators(lagrange.size());
#pragma omp parallel for num_threads(TeamSize(threads, lagrange.size() / kGrain)) schedule(static)
  for (size_t j = 0; j < lagrange.size(); ++j) denominators[j] = tau - lagrange[j];
  InvertAll(denominators, threads);
  Element mInv;
  mInv.Inverse(Element::FromUint64(static_cast<uint64_t>(m)));
  const Element zOverM = zTau * mInv;
#pragma omp parallel for num_threads(TeamSize(threads, lagrange.size() / kGrain)) schedule(static)
  for (size_t j = 0; j < lagrange.size(); ++j) lagrange[j] = lagrange[j] * denominators[j] * zOverM;
  denominators = {};

  // u_i, v_i, w_i at tau: the variable's coefficients weighted by the basis.
  const size_t nv = static_cast<size_t>(s.nVars);
  std::vector<Element> u(nv), v(nv), w(nv);
  for (const Entry& e : s.a) u[e.var] += e.coeff * lagrange[e.row];
  for (const Entry& e : s.b) v[e.var] += e.coeff * lagrange[e.row];
  for (const Entry& e : s.c) w[e.var] += e.coeff * lagrange[e.row];
  lagrange = {};

  Element gammaInv, deltaInv;
  gammaInv.Inverse(gamma);
  deltaInv.Inverse(delta);
  const size_t k1 = static_cast<size_t>(o.publics) + 1;
  std::vector<Element> ic(k1), cPriv(nv - k1);
#pragma omp parallel for num_threads(TeamSize(threads, nv / kGrain)) schedule(static)
  for (size_t i = 0; i < nv; ++i) {
    const Element combined = beta * u[i] + alpha * v[i] + w[i];
    if (i < k1)
      ic[i] = combined * gammaInv;
    else
      cPriv[i - k1] = combined * deltaInv;
  }
  // hExps_j = tau^j * Z(tau) / delta, j = 0..m.
  std::vector<Element> hs(static_cast<size_t>(m) + 1);
  PowersInto(hs, tau, 0, threads);
  const Element zOverDelta = zTau * deltaInv;
#pragma omp parallel for num_threads(TeamSize(threads, hs.size() / kGrain)) schedule(static)
  for (size_t j = 0; j < hs.size(); ++j) hs[j].MulAssign(zOverDelta);

  Circuit out;
  types::Pk& pk = out.pk;
  pk.NVars = s.nVars;
  pk.NPublic = o.publics;
  pk.DomainSize = m;
  {
    const FixedBaseG1 g1(G1Affine::Generator(), WindowFor(3 * nv + hs.size()), threads);
    pk.A = MulAll(g1, u, threads);
    pk.B1 = MulAll(g1, v, threads);
    std::vector<G1Affine> c = MulAll(g1, cPriv, threads);
    pk.C.assign(k1, G1Affine::Identity());
    pk.C.insert(pk.C.end(), c.begin(), c.end());
    pk.HExps = MulAll(g1, hs, threads);
    out.vk.IC = MulAll(g1, ic, threads);
    pk.VkAlpha1 = g1.Mul(alpha.Regular()).ToAffine();
    pk.VkBeta1 = g1.Mul(beta.Regular()).ToAffine();
    pk.VkDelta1 = g1.Mul(delta.Regular()).ToAffine();
  }
  {
    const FixedBaseG2 g2(G2Affine::Generator(), WindowFor(nv), threads);
    pk.B2 = MulAll(g2, v, threads);
    pk.VkBeta2 = g2.Mul(beta.Regular()).ToAffine();
    pk.VkDelta2 = g2.Mul(delta.Regular()).ToAffine();
    out.vk.Gamma = g2.Mul(gamma.Regular()).ToAffine();
  }
  out.vk.Alpha = pk.VkAlpha1;
  out.vk.Beta = pk.VkBeta2;
  out.vk.Delta = pk.VkDelta2;

  pk.PolsA = ToTables(s.a, s.nVars);
  pk.PolsB = ToTables(s.b, s.nVars);
  pk.PolsC = ToTables(s.c, s.nVars);
  out.witness.resize(nv);
  RegionErrors errors;
#pragma omp parallel for num_threads(TeamSize(threads, nv / kGrain)) schedule(static)
  for (size_t i = 0; i < nv; ++i) errors.Guard([&] { out.witness[i] = s.witness[i].ToBigInt(); });
  errors.Rethrow();
  return out;
}

// ---- JSON output -------------------------------------------------------------

namespace {

// Decimal digits of a 256-bit value into buf (at least 78 bytes), returning the
// length. Schoolbook division of eight 32-bit words by 10^9 (a 64-by-constant
// division the compiler turns into a multiplication), nine digits per round.
size_t Decimal(const Limbs& v, char* buf) {
  constexpr uint64_t kBase = 1000000000;  // 10^9 < 2^32
  uint32_t w[8];
  for (int i = 0; i < 4; ++i) {
    w[2 * i] = static_cast<uint32_t>(v[i]);
    w[2 * i + 1] = static_cast<uint32_t>(v[i] >> 32);
  }
  int top = 7;
  while (top >= 0 && w[top] == 0) --top;
  uint32_t parts[9];  // 2^256 < 10^78 <= 10^81
  int n = 0;
  do {
    uint64_t rem = 0;
    for (int i = top; i >= 0; --i) {
      const uint64_t cur = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(cur / kBase);
      rem = cur % kBase;
    }
    parts[n++] = static_cast<uint32_t>(rem);
    while (top >= 0 && w[top] == 0) --top;
  } while (top >= 0);
  char* p = buf;
  char lead[10];
  int k = 0;
  for (uint32_t x = parts[n - 1]; k == 0 || x != 0; x /= 10) lead[k++] = static_cast<char>('0' + x % 10);
  while (k > 0) *p++ = lead[--k];
  for (int i = n - 2; i >= 0; --i, p += 9) {
    uint32_t x = parts[i];
    for (int d = 8; d >= 0; --d, x /= 10) p[d] = static_cast<char>('0' + x % 10);
  }
  return static_cast<size_t>(p - buf);
}

template <class W, class F>
void WriteNumber(W& w, const F& f) {
  char buf[80];
  w.String(buf, static_cast<rapidjson::SizeType>(Decimal(f.Regular(), buf)));
}

// ["x", "y", "1"]; the identity as ["0", "1", "0"].
template <class W>
void WriteG1(W& w, const G1Affine& p) {
  w.StartArray();
  if (p.IsIdentity()) {
    w.String("0");
    w.String("1");
    w.String("0");
  } else {
    WriteNumber(w, p.x);
    WriteNumber(w, p.y);
    w.String("1");
  }
  w.EndArray();
}

// [["x.c0", "x.c1"], ["y.c0", "y.c1"], ["1", "0"]]; the identity as
// [["0", "0"], ["1", "0"], ["0", "0"]].
template <class W>
void WriteG2(W& w, const G2Affine& p) {
  auto pair = [&w](auto&& first, auto&& second) {
    w.StartArray();
    first();
    second();
    w.EndArray();
  };
  auto lit = [&w](const char* s) { return [&w, s] { w.String(s); }; };
  auto num = [&w](const curve::Fp& f) { return [&w, &f] { WriteNumber(w, f); }; };
  w.StartArray();
  if (p.IsIdentity()) {
    pair(lit("0"), lit("0"));
    pair(lit("1"), lit("0"));
    pair(lit("0"), lit("0"));
  } else {
    pair(num(p.x.c0), num(p.x.c1));
    pair(num(p.y.c0), num(p.y.c1));
    pair(lit("1"), lit("0"));
  }
  w.EndArray();
}

template <class W>
void WriteMpz(W& w, const mpz_class& v) {
  char buf[96];  // table values and witness entries are below r (77 digits)
  if (mpz_sizeinbase(v.get_mpz_t(), 10) + 2 > sizeof buf) {
    const std::string s = v.get_str(10);
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    return;
  }
  mpz_get_str(buf, 10, v.get_mpz_t());
  w.String(buf, static_cast<rapidjson::SizeType>(std::strlen(buf)));
}

template <class W>
void WriteTable(W& w, const types::Table& t) {
  w.StartObject();
  for (const types::PolEntry& e : t) {
    const std::string key = std::to_string(e.index);
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    WriteMpz(w, e.value);
  }
  w.EndObject();
}

using StringWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A JSON array of `count` values, each formatted by format(writer, i) on all cores
// in blocks and streamed in order; `nulls` leading entries are written as null.
template <class W, class Format>
void WriteArray(W& out, size_t count, size_t nulls, rapidjson::Type type, int threads, Format format) {
  out.StartArray();
  constexpr size_t kBlock = 1 << 13;
  std::vector<std::string> texts(std::min(count, kBlock));
  for (size_t lo = 0; lo < count; lo += kBlock) {
    const size_t n = std::min(count, lo + kBlock) - lo;
    RegionErrors errors;
#pragma omp parallel for num_threads(TeamSize(threads, n / 256)) schedule(static)
    for (size_t i = 0; i < n; ++i) {
      if (lo + i < nulls) continue;
      errors.Guard([&] {
        rapidjson::StringBuffer sb;
        StringWriter w(sb);
        format(w, lo + i);
        texts[i].assign(sb.GetString(), sb.GetSize());
      });
    }
    errors.Rethrow();
    for (size_t i = 0; i < n; ++i) {
      if (lo + i < nulls)
        out.Null();
      else
        out.RawValue(texts[i].data(), texts[i].size(), type);
    }
  }
  out.EndArray();
}

template <class W>
void WriteG1Array(W& out, const std::vector<G1Affine>& pts, size_t nulls, int threads) {
  WriteArray(out, pts.size(), nulls, rapidjson::kArrayType, threads,
             [&](StringWriter& w, size_t i) { WriteG1(w, pts[i]); });
}

template <class W>
void WriteTables(W& out, const std::vector<types::Table>& tables, int threads) {
  WriteArray(out, tables.size(), 0, rapidjson::kObjectType, threads,
             [&](StringWriter& w, size_t i) { WriteTable(w, tables[i]); });
}

using FileWriter = rapidjson::Writer<rapidjson::FileWriteStream>;

// The real keys' field order.
void WritePk(FileWriter& w, const types::Pk& pk, int threads) {
  w.StartObject();
  w.Key("protocol");
  w.String("groth");
  w.Key("nVars");
  w.Int64(pk.NVars);
  w.Key("nPublic");
  w.Int64(pk.NPublic);
  w.Key("domainBits");
  w.Int64(static_cast<int64_t>(prover::CeilLog2(static_cast<size_t>(pk.DomainSize))));
  w.Key("domainSize");
  w.Int64(pk.DomainSize);
  w.Key("polsA");
  WriteTables(w, pk.PolsA, threads);
  w.Key("polsB");
  WriteTables(w, pk.PolsB, threads);
  w.Key("polsC");
  WriteTables(w, pk.PolsC, threads);
  w.Key("A");
  WriteG1Array(w, pk.A, 0, threads);
  w.Key("B1");
  WriteG1Array(w, pk.B1, 0, threads);
  w.Key("B2");
  WriteArray(w, pk.B2.size(), 0, rapidjson::kArrayType, threads,
             [&](StringWriter& sw, size_t i) { WriteG2(sw, pk.B2[i]); });
  w.Key("C");
  // C[0..nPublic] belong to the public inputs, which never enter C.
  WriteG1Array(w, pk.C, std::min(pk.C.size(), static_cast<size_t>(pk.NPublic) + 1), threads);
  w.Key("vk_alfa_1");
  WriteG1(w, pk.VkAlpha1);
  w.Key("vk_beta_1");
  WriteG1(w, pk.VkBeta1);
  w.Key("vk_delta_1");
  WriteG1(w, pk.VkDelta1);
  w.Key("vk_beta_2");
  WriteG2(w, pk.VkBeta2);
  w.Key("vk_delta_2");
  WriteG2(w, pk.VkDelta2);
  w.Key("hExps");
  WriteG1Array(w, pk.HExps, 0, threads);
  w.EndObject();
}

void WriteVk(FileWriter& w, const types::Vk& vk, int threads) {
  w.StartObject();
  w.Key("protocol");
  w.String("groth");
  w.Key("nPublic");
  w.Int64(static_cast<int64_t>(vk.IC.size()) - 1);
  w.Key("IC");
  WriteG1Array(w, vk.IC, 0, threads);
  w.Key("vk_alfa_1");
  WriteG1(w, vk.Alpha);
  w.Key("vk_beta_2");
  WriteG2(w, vk.Beta);
  w.Key("vk_gamma_2");
  WriteG2(w, vk.Gamma);
  w.Key("vk_delta_2");
  WriteG2(w, vk.Delta);
  w.EndObject();
}

void WriteWitness(FileWriter& w, const types::Witness& wit, int threads) {
  WriteArray(w, wit.size(), 0, rapidjson::kStringType, threads,
             [&](StringWriter& sw, size_t i) { WriteMpz(sw, wit[i]); });
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Streams one file to a temporary name in the folder of `path` and returns that
// name; the caller renames it into place.
template <class Body>
Result<std::filesystem::path> WriteJsonTemp(const std::filesystem::path& path, Body body) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return Error{path.string() + ": " + ErrnoText(errno)};
  const std::filesystem::path tmp = tmpl;
  auto fail = [&](int err) -> Error {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return Error{path.string() + ": " + ErrnoText(err)};
  };
  if (fchmod(fd, 0644) != 0) {
    const int err = errno;
    close(fd);
    return fail(err);
  }
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    return fail(err);
  }
  // Out of memory while formatting: no half-written file is left behind.
  try {
    std::vector<char> buffer(size_t{1} << 20);
    rapidjson::FileWriteStream stream(f, buffer.data(), buffer.size());
    FileWriter w(stream);
    body(w);
    stream.Flush();
  } catch (...) {
    std::fclose(f);
    (void)fail(0);
    throw;
  }
  // A failed fwrite leaves the stream's error flag set; errno then says why.
  const int writeErr = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
  if (std::fclose(f) != 0 && writeErr == 0) return fail(errno);
  if (writeErr != 0) return fail(writeErr);
  return tmp;
}

}  // namespace

// All three files are complete under temporary names before the first rename, so a
// failure leaves the folder as it was (no new key beside an old witness).
Status WriteCircuit(const Circuit& c, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{dir.string() + ": " + ec.message()};
  const int threads = ThreadCount(0);
  const std::filesystem::path names[3] = {dir / "proving_key.json", dir / "verification_key.json",
                                          dir / "witness.json"};
  std::vector<std::filesystem::path> temps;
  temps.reserve(3);
  auto discard = [&temps](size_t from) {
    std::error_code ignored;
    for (size_t k = from; k < temps.size(); ++k) std::filesystem::remove(temps[k], ignored);
  };
  auto keep = [&](Result<std::filesystem::path> t) -> Status {
    if (!t.ok()) {
      discard(0);
      return t.error();
    }
    temps.push_back(*t);
    return std::nullopt;
  };
  try {
    if (Status s = keep(WriteJsonTemp(names[0], [&](FileWriter& w) { WritePk(w, c.pk, threads); }))) return s;
    if (Status s = keep(WriteJsonTemp(names[1], [&](FileWriter& w) { WriteVk(w, c.vk, threads); }))) return s;
    if (Status s = keep(WriteJsonTemp(names[2], [&](FileWriter& w) { WriteWitness(w, c.witness, threads); })))
      return s;
  } catch (...) {
    discard(0);
    throw;
  }
  // A rename within one folder fails in practice only on a folder in the way: look
  // for one before the first rename, so all three files change or none.
  for (const auto& n : names)
    if (std::filesystem::is_directory(n, ec)) {
      discard(0);
      return Error{n.string() + ": " + ErrnoText(EISDIR)};
    }
  for (size_t i = 0; i < 3; ++i)
    if (std::rename(temps[i].c_str(), names[i].c_str()) != 0) {
      const int err = errno;
      discard(i);
      return Error{names[i].string() + ": " + ErrnoText(err)};
    }
  return std::nullopt;
}

}  // namespace g16::setup
