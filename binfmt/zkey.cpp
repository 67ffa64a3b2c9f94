#include "binfmt/zkey.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "binfmt/container.hpp"
#include "binfmt/points.hpp"
#include "binfmt/zkey_layout.hpp"
#include "core/parallel.hpp"

namespace g16::binfmt {
namespace {

using curve::G1Affine;
using curve::G2Affine;
using detail::Threads;

// What a loaded key's spans point into besides the source bytes.
struct ZkeyStorage {
  // Keeps the source bytes alive for the spans read in place. When it is null, the caller must
  // keep them alive as long as the key.
  std::shared_ptr<const void> source;
  // Growing this vector moves the pointers, not the blocks behind them, so spans handed out for
  // earlier sections stay valid.
  std::vector<std::unique_ptr<uint64_t[]>> copies;
};

std::string Label(uint32_t id) { return "section " + std::to_string(id) + " (" + SectionName(id) + ")"; }

Status SizeIs(uint32_t id, std::span<const uint8_t> body, uint64_t expected) {
  if (body.size() == expected) return std::nullopt;
  return Error{Label(id) + ": size " + std::to_string(body.size()) + ", expected " + std::to_string(expected)};
}

bool EqualsLimbs(const uint8_t* p, const ff::Limbs& w) { return std::memcmp(p, w.data(), 32) == 0; }

ff::Limbs LoadLimbs(const uint8_t* p) {
  ff::Limbs w;
  std::memcpy(w.data(), p, 32);
  return w;
}

// Copied and not cast, because the address may not suit P: the first header point is at offset 84,
// which is 4 modulo 8. P's memory layout must be the file's layout.
template <class P>
P LoadPoint(const uint8_t* p) {
  P out;
  std::memcpy(static_cast<void*>(&out), p, sizeof(P));
  return out;
}

// The point section `id` as a span: in place when its address suits the
// point type, else copied block by block (from a file by reading it, so its
// pages never become resident twice). Every point is range- and curve-checked
// in the same pass.
template <class P>
Result<std::span<const P>> Points(std::span<const uint8_t> body, uint32_t id, ZkeyStorage& store,
                                  const MappedFile* file, int threads) {
  const size_t n = body.size() / sizeof(P);
  if (n == 0) return std::span<const P>();
  const bool inPlace = reinterpret_cast<uintptr_t>(body.data()) % alignof(P) == 0;
  P* copy = nullptr;
  if (!inPlace) {
    // Left uninitialised: every byte is copied in below.
    store.copies.emplace_back(new uint64_t[n * sizeof(P) / sizeof(uint64_t)]);
    // A block of uint64_t has the 8-byte alignment that the source address lacked.
    copy = reinterpret_cast<P*>(store.copies.back().get());
  }
  const P* points = inPlace ? reinterpret_cast<const P*>(body.data()) : copy;
  if (file && inPlace) file->WillRead(body, false);
  // Blocks may fail on several threads at once, so the errno is kept in an atomic; 0 means that no
  // read failed.
  std::atomic<int> readError{0};
  // The callback fills entries lo to hi of the copy before they are tested. Until it has run, that
  // part of points is uninitialised, so nothing else may read it.
  const int64_t bad = detail::FirstBadPointIndex(
      std::span<const P>(points, n), threads, [&](size_t lo, size_t hi) {
        if (inPlace) return;
        const std::span<const uint8_t> src = body.subspan(lo * sizeof(P), (hi - lo) * sizeof(P));
        if (!file) {
          std::memcpy(static_cast<void*>(copy + lo), src.data(), src.size());
        } else if (!file->CopyOut(src, copy + lo)) {
          // Zeros test as the identity; the error below replaces any result.
          std::memset(static_cast<void*>(copy + lo), 0, src.size());
          readError.store(errno);
        }
      });
  // Looked at before bad, because a block that could not be read was zeroed and its test result
  // means nothing.
  if (const int err = readError.load()) return Error{Label(id) + ": read: " + std::strerror(err)};
  if (bad >= 0) {
    return Error{Label(id) + " entry " + std::to_string(bad) + " " +
                 detail::PointProblem(points[static_cast<size_t>(bad)], false)};
  }
  return std::span<const P>(points, n);
}

// out is written before it is tested, so on an error it holds the refused point and the caller
// must drop it.
template <class P>
Status HeaderPoint(const uint8_t* at, const char* name, bool subgroup, P& out) {
  out = LoadPoint<P>(at);
  if (const char* problem = detail::PointProblem(out, subgroup)) {
    return Error{std::string("header point ") + name + " " + problem};
  }
  return std::nullopt;
}

// Coefficient entries: 12 bytes of indices, then the value.
constexpr size_t kCoefEntry = 12 + 32;

Status CheckCoefficients(std::span<const uint8_t> entries, size_t n, const types::ProvingKey& pk,
                         int threads) {
  // Builds the text for one failing entry, after the parallel scan below has found it. Its
  // conditions repeat those of the scan: a check added to the scan alone would give an error with
  // an empty reason.
  const auto problem = [&](size_t i) -> std::string {
    const uint8_t* e = entries.data() + i * kCoefEntry;
    const uint32_t matrix = LoadU32(e), row = LoadU32(e + 4), wire = LoadU32(e + 8);
    if (matrix > 1) return "matrix " + std::to_string(matrix) + " is neither A (0) nor B (1)";
    if (row >= pk.domainSize) {
      return "row " + std::to_string(row) + " is outside the domain of " + std::to_string(pk.domainSize);
    }
    if (wire >= pk.nVars) return "wire " + std::to_string(wire) + " is not below nVars " + std::to_string(pk.nVars);
    if (ff::Compare(LoadLimbs(e + 12), ff::Element::kModulus) >= 0) return "value is not below r";
    return {};
  };
  const int64_t bad = detail::FirstFailing(n, threads, [&](size_t i) {
    const uint8_t* e = entries.data() + i * kCoefEntry;
    return LoadU32(e) > 1 || LoadU32(e + 4) >= pk.domainSize || LoadU32(e + 8) >= pk.nVars ||
           ff::Compare(LoadLimbs(e + 12), ff::Element::kModulus) >= 0;
  });
  if (bad < 0) return std::nullopt;
  return Error{Label(kSecCoefs) + " entry " + std::to_string(bad) + ": " + problem(static_cast<size_t>(bad))};
}

// The rows of both matrices over the mapped entries, whose values stay as
// stored (v R^2 mod r, which the row sums read as the Montgomery form of
// v R): no coefficient is decoded or copied at load. Entries in row order,
// each row's A entries before its B entries (as the setup tools and WriteZkey
// write them), need only one list of bounds for both; in any other order each
// matrix gets the record number of each term, row by row (the order within a
// row then depends on the schedule; row sums are exact, so no result does).
// The entries are checked (CheckCoefficients) before.
std::pair<types::PackedRows, types::PackedRows> PackRows(std::span<const uint8_t> entries, size_t n, size_t m,
                                                         int threads) {
  constexpr size_t kChunk = 4096;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  const auto entry = [&](size_t i) { return entries.data() + i * kCoefEntry; };
  // Matrix 0 or 1 and row below m (checked): key = 2 row + matrix orders them.
  const auto key = [&](size_t i) { return 2 * uint64_t{LoadU32(entry(i) + 4)} + LoadU32(entry(i)); };
  const auto each = [&](auto&& f) {
    ParallelFor(threads, chunks, 1, [&](size_t k) {
      for (size_t i = k * kChunk, hi = std::min(n, i + kChunk); i < hi; ++i) f(i);
    });
  };
  const auto counted = [&](size_t slots, auto&& slotOf) {
    auto bounds = std::make_shared<std::vector<uint32_t>>(slots + 1, 0);
    each([&](size_t i) {
      if (const uint64_t x = slotOf(i); x < slots) {
        std::atomic_ref<uint32_t>((*bounds)[x + 1]).fetch_add(1, std::memory_order_relaxed);
      }
    });
    for (size_t x = 0; x < slots; ++x) (*bounds)[x + 1] += (*bounds)[x];
    return bounds;
  };
  types::PackedRows base;
  base.records = entries.data();
  base.count = n;
  base.stride = kCoefEntry;
  base.wireAt = 8;
  base.valueAt = 12;
  base.rows = m;
  types::PackedRows a = base, b = base;
  const bool inOrder = n < 2 || detail::FirstFailing(n - 1, threads, [&](size_t i) { return key(i) > key(i + 1); }) < 0;
  if (inOrder) {
    a.bounds = b.bounds = counted(2 * m, key);
    a.step = b.step = 2;
    b.at = 1;
    return {std::move(a), std::move(b)};
  }
  for (uint32_t matrix : {0u, 1u}) {
    types::PackedRows& out = matrix == 0 ? a : b;
    auto bounds = counted(m, [&](size_t i) -> uint64_t { return LoadU32(entry(i)) == matrix ? LoadU32(entry(i) + 4) : m; });
    out.order.resize(bounds->back());
    std::vector<uint32_t> cursor(bounds->begin(), bounds->end() - 1);
    each([&](size_t i) {
      if (LoadU32(entry(i)) != matrix) return;
      const uint32_t row = LoadU32(entry(i) + 4);
      out.order[std::atomic_ref<uint32_t>(cursor[row]).fetch_add(1, std::memory_order_relaxed)] = static_cast<uint32_t>(i);
    });
    out.bounds = std::move(bounds);
  }
  return {std::move(a), std::move(b)};
}

Result<types::ProvingKey> Read(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner, int threads,
                               const MappedFile* file) {
  threads = Threads(threads);
  Result<Container> c = ReadContainer(bytes, "zkey", kZkeyVersion);
  if (!c.ok()) return c.error();

  // Section 1: the protocol.
  Result<std::span<const uint8_t>> s1 = c->Unique(kSecHeader, SectionName(kSecHeader));
  if (!s1.ok()) return s1.error();
  if (Status st = SizeIs(kSecHeader, *s1, 4)) return *st;
  if (const uint32_t protocol = LoadU32(s1->data()); protocol != kProtocolGroth16) {
    const char* name = protocol == 2 ? " (PLONK)" : protocol == 10 ? " (FFLONK)" : "";
    return Error{"not a Groth16 key: protocol " + std::to_string(protocol) + name};
  }

  // Section 2: the curve, the counts and the fixed points.
  Result<std::span<const uint8_t>> s2 = c->Unique(kSecGroth16, SectionName(kSecGroth16));
  if (!s2.ok()) return s2.error();
  const std::span<const uint8_t> h = *s2;
  if (h.size() < 4 || LoadU32(h.data()) != 32) {
    return Error{"curve is not BN254: n8q is " + (h.size() < 4 ? std::string("missing") : std::to_string(LoadU32(h.data()))) +
                 ", expected 32"};
  }
  if (Status st = SizeIs(kSecGroth16, h, kGroth16HeaderSize)) return *st;
  if (!EqualsLimbs(h.data() + 4, curve::Fp::kModulus)) return Error{"curve is not BN254: q differs"};
  if (LoadU32(h.data() + 36) != 32) {
    return Error{"curve is not BN254: n8r is " + std::to_string(LoadU32(h.data() + 36)) + ", expected 32"};
  }
  if (!EqualsLimbs(h.data() + 40, ff::Element::kModulus)) return Error{"curve is not BN254: r differs"};

  auto storage = std::make_shared<ZkeyStorage>();
  storage->source = std::move(owner);
  types::ProvingKey pk;
  pk.format = types::KeyFormat::kZkey;
  pk.nVars = LoadU32(h.data() + 72);
  pk.nPublic = LoadU32(h.data() + 76);
  pk.domainSize = LoadU32(h.data() + 80);
  if (Status st = CheckCounts(pk.nVars, pk.nPublic, pk.domainSize)) return *st;

  if (Status st = HeaderPoint(h.data() + 84, "alpha1", false, pk.alpha1)) return *st;
  if (Status st = HeaderPoint(h.data() + 148, "beta1", false, pk.beta1)) return *st;
  if (Status st = HeaderPoint(h.data() + 212, "beta2", true, pk.beta2)) return *st;
  if (Status st = HeaderPoint(h.data() + 340, "gamma2", true, pk.gamma2)) return *st;
  if (Status st = HeaderPoint(h.data() + 468, "delta1", false, pk.delta1)) return *st;
  if (Status st = HeaderPoint(h.data() + 532, "delta2", true, pk.delta2)) return *st;

  // Every other required section: present once, of the size the counts fix.
  const SectionSizes sizes = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  std::span<const uint8_t> body[kSecH + 1];
  for (uint32_t id = kSecIC; id <= kSecH; ++id) {
    Result<std::span<const uint8_t>> s = c->Unique(id, SectionName(id));
    if (!s.ok()) return s.error();
    body[id] = *s;
  }
  if (body[kSecCoefs].size() < 4) return Error{Label(kSecCoefs) + ": size " + std::to_string(body[kSecCoefs].size()) + ", expected at least 4"};
  const uint32_t nCoefs = LoadU32(body[kSecCoefs].data());
  if (Status st = SizeIs(kSecCoefs, body[kSecCoefs], 4 + uint64_t{nCoefs} * kCoefEntry)) return *st;
  for (uint32_t id = kSecIC; id <= kSecH; ++id) {
    if (id == kSecCoefs) continue;
    if (Status st = SizeIs(id, body[id], sizes.bytes[id])) return *st;
  }

  // The coefficient entries stay where they are: a proof's row sums read
  // them from the mapping, through the rows' record numbers. Their pages are
  // handed back after the load's two passes (in one call: handed back chunk
  // by chunk, from every thread, each call split the page cache's huge
  // mappings and flushed every core's TLB) and come back from the page cache
  // when a proof reads them.
  const std::span<const uint8_t> entries = body[kSecCoefs].subspan(4);
  if (file) file->WillRead(entries, true);
  if (Status st = CheckCoefficients(entries, nCoefs, pk, threads)) return *st;
  const size_t m = static_cast<size_t>(pk.domainSize);
  std::tie(pk.packedA, pk.packedB) = PackRows(entries, nCoefs, m, threads);
  if (file) file->DoneWith(entries);

  auto g1 = [&](uint32_t id, std::span<const G1Affine>& out) -> Status {
    Result<std::span<const G1Affine>> p = Points<G1Affine>(body[id], id, *storage, file, threads);
    if (!p.ok()) return p.error();
    out = *p;
    return std::nullopt;
  };
  if (Status st = g1(kSecIC, pk.IC)) return *st;
  if (Status st = g1(kSecA, pk.A)) return *st;
  if (Status st = g1(kSecB1, pk.B1)) return *st;
  Result<std::span<const G2Affine>> b2 = Points<G2Affine>(body[kSecB2], kSecB2, *storage, file, threads);
  if (!b2.ok()) return b2.error();
  pk.B2 = *b2;
  if (Status st = g1(kSecC, pk.C)) return *st;
  if (Status st = g1(kSecH, pk.H)) return *st;
  pk.storage = std::move(storage);
  return pk;
}

}  // namespace

std::string SectionName(uint32_t id) {
  switch (id) {
    case kSecHeader: return "header";
    case kSecGroth16: return "Groth16 header";
    case kSecIC: return "IC";
    case kSecCoefs: return "coefficients";
    case kSecA: return "A points";
    case kSecB1: return "B1 points";
    case kSecB2: return "B2 points";
    case kSecC: return "C points";
    case kSecH: return "H points";
    case kSecContributions: return "contributions";
    default: return "unknown";
  }
}

Status CheckCounts(int64_t nVars, int64_t nPublic, int64_t domainSize) {
  if (nVars < nPublic + 1) {
    return Error{"nVars " + std::to_string(nVars) + " is below nPublic + 1 = " + std::to_string(nPublic + 1)};
  }
  // The range is tested as well because 0 and 1 also pass the bit test. For 16, 16 & 15 is 0; for
  // 3, 3 & 2 is 2 and the size is refused. 2^28 is the largest power of two that divides r - 1.
  if (domainSize < 2 || domainSize > (int64_t{1} << 28) || (domainSize & (domainSize - 1)) != 0) {
    return Error{"domain size " + std::to_string(domainSize) + " is not a power of two in [2, 2^28]"};
  }
  if (domainSize < nPublic + 1) {
    return Error{"domain size " + std::to_string(domainSize) + " is below nPublic + 1 = " +
                 std::to_string(nPublic + 1)};
  }
  return std::nullopt;
}

// Needs counts that CheckCounts accepts. For nVars 12, nPublic 2 and domain 16: IC is 3 * 64 = 192
// bytes, A and B1 are 768, B2 is 12 * 128 = 1536, C is 9 * 64 = 576 and H is 1024. The
// coefficients stay 0 here, as their size depends on their own count.
SectionSizes ExpectedSizes(int64_t nVars, int64_t nPublic, int64_t domainSize) {
  SectionSizes s{};
  const uint64_t v = static_cast<uint64_t>(nVars), k = static_cast<uint64_t>(nPublic);
  s.bytes[kSecHeader] = 4;
  s.bytes[kSecGroth16] = kGroth16HeaderSize;
  s.bytes[kSecIC] = (k + 1) * sizeof(G1Affine);
  s.bytes[kSecA] = v * sizeof(G1Affine);
  s.bytes[kSecB1] = v * sizeof(G1Affine);
  s.bytes[kSecB2] = v * sizeof(G2Affine);
  s.bytes[kSecC] = (v - k - 1) * sizeof(G1Affine);
  s.bytes[kSecH] = static_cast<uint64_t>(domainSize) * sizeof(G1Affine);
  return s;
}

Result<types::ProvingKey> ReadZkey(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner,
                                   int threads) {
  try {
    // With no file given, misaligned sections are copied from memory and no paging hints are sent.
    return Read(bytes, std::move(owner), threads, nullptr);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Result<types::ProvingKey> LoadZkey(const std::filesystem::path& path, int threads) {
  Result<std::shared_ptr<const MappedFile>> file = MappedFile::Open(path);
  if (!file.ok()) return file.error();
  const std::shared_ptr<const MappedFile> f = *file;
  try {
    // The mapping is passed twice: as the owner, which the key keeps for its in-place spans, and
    // as a plain pointer for reads and hints during the load. The local f keeps that pointer valid
    // even if Read fails and drops its owner.
    return Read(f->bytes(), f, threads, f.get());
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

}  // namespace g16::binfmt
