/*
 * Turns the bytes of a Groth16 key container into a ProvingKey, or stops at a problem with an
 * error that names it. Both entry points run one reader: protocol, curve, counts and fixed points
 * come first, then the section sizes those counts imply, then the coefficient rows, then the point
 * arrays. The order matters, because later steps index and allocate by numbers that earlier ones
 * have checked. Points stay views into the source bytes where alignment allows and are copied
 * otherwise, so the key carries a storage object with the owner of the bytes and the copies.
 */
#include "binfmt/zkey.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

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

// The stored integer is v R^2 mod r (R = 2^256): one Montgomery reduction
// (a multiplication by plain 1) leaves v R, the Montgomery form of v.
ff::Element DecodeCoefficient(const uint8_t* value) {
  // The words must be below r, which CheckCoefficients has made sure of before any row is built.
  ff::Element e = ff::Element::FromMontWords(LoadLimbs(value));
  e.FromMont();
  return e;
}

// Collects the entries of one matrix. A and B share one list, so each call scans all of it and
// skips the other's entries. With n = 10000 there are (10000 + 4095) / 4096 = 3 chunks, the last
// running from 8192 to 9999.
types::SparseRows Rows(std::span<const uint8_t> entries, size_t n, uint32_t matrix, size_t m, int threads) {
  constexpr size_t kChunk = 4096;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  return types::BuildRows(
      chunks, m,
      [&](size_t k, auto&& emit) {
        const size_t lo = k * kChunk, hi = std::min(n, lo + kChunk);
        for (size_t i = lo; i < hi; ++i) {
          const uint8_t* e = entries.data() + i * kCoefEntry;
          if (LoadU32(e) != matrix) continue;
          // The value is passed as a callable, so the Montgomery reduction is paid for just when
          // BuildRows asks for it.
          emit(LoadU32(e + 4), LoadU32(e + 8), [e] { return DecodeCoefficient(e + 12); });
        }
      },
      threads);
}

// Terms in wire order: a key's rows then do not depend on the schedule that
// built them, and a written key reproduces the setup tool's entry order.
void SortRows(types::SparseRows& rows, int threads) {
  // start holds one more offset than there are rows: row j is the terms from start[j] up to
  // start[j + 1]. Rows do not overlap, so they can be sorted in parallel.
  const size_t m = rows.start.size() - 1;
  ParallelFor(threads, m, 4096, [&](size_t j) {
    auto begin = rows.terms.begin() + static_cast<ptrdiff_t>(rows.start[j]);
    auto end = rows.terms.begin() + static_cast<ptrdiff_t>(rows.start[j + 1]);
    if (end - begin < 2) return;
    std::sort(begin, end, [](const types::RowTerm& a, const types::RowTerm& b) {
      // Equal wires in one row are ordered by the coefficient's stored words. That is not the
      // order of the values, but it is a fixed one, which is all that is needed here.
      if (a.wire != b.wire) return a.wire < b.wire;
      return ff::Compare(a.coef.v, b.coef.v) < 0;
    });
  });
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
  // The field width is tested before the section's size, since a key for a wider curve has a
  // larger header and should be told about the curve.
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
  // Must pass before ExpectedSizes is called, whose unsigned nVars - nPublic - 1 would wrap for a
  // count too small.
  if (Status st = CheckCounts(pk.nVars, pk.nPublic, pk.domainSize)) return *st;

  // G1 points skip the subgroup test: BN254's G1 has cofactor 1, so a point on the curve is
  // already in the group. The twist has a larger cofactor, so the G2 points ask for it. Offsets
  // advance by 64 bytes for G1 and 128 for G2.
  if (Status st = HeaderPoint(h.data() + 84, "alpha1", false, pk.alpha1)) return *st;
  if (Status st = HeaderPoint(h.data() + 148, "beta1", false, pk.beta1)) return *st;
  if (Status st = HeaderPoint(h.data() + 212, "beta2", true, pk.beta2)) return *st;
  if (Status st = HeaderPoint(h.data() + 340, "gamma2", true, pk.gamma2)) return *st;
  if (Status st = HeaderPoint(h.data() + 468, "delta1", false, pk.delta1)) return *st;
  if (Status st = HeaderPoint(h.data() + 532, "delta2", true, pk.delta2)) return *st;

  // Every other required section: present once, of the size the counts fix.
  const SectionSizes sizes = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  // Indexed by section id, so entries below kSecIC stay empty and unused.
  std::span<const uint8_t> body[kSecH + 1];
  for (uint32_t id = kSecIC; id <= kSecH; ++id) {
    Result<std::span<const uint8_t>> s = c->Unique(id, SectionName(id));
    if (!s.ok()) return s.error();
    body[id] = *s;
  }
  if (body[kSecCoefs].size() < 4) return Error{Label(kSecCoefs) + ": size " + std::to_string(body[kSecCoefs].size()) + ", expected at least 4"};
  const uint32_t nCoefs = LoadU32(body[kSecCoefs].data());
  // Computed in 64 bits, so a huge count cannot wrap to a matching size. Once it matches, the
  // entries can be indexed up to nCoefs without further bounds checks.
  if (Status st = SizeIs(kSecCoefs, body[kSecCoefs], 4 + uint64_t{nCoefs} * kCoefEntry)) return *st;
  for (uint32_t id = kSecIC; id <= kSecH; ++id) {
    if (id == kSecCoefs) continue;
    if (Status st = SizeIs(id, body[id], sizes.bytes[id])) return *st;
  }

  // The rows first, then the coefficients' pages handed back, before the
  // points are touched: coefficients and rows together stay below rows and
  // points, so the load's peak is unchanged. They go back in one call: handed
  // back chunk by chunk (a call every 180 KB, from every thread), each call
  // split the page cache's huge mappings and flushed every core's TLB, and
  // at 2^20 the kernel's locks and flushes took half of the load's CPU time.
  const std::span<const uint8_t> entries = body[kSecCoefs].subspan(4);
  if (file) file->WillRead(entries, true);
  if (Status st = CheckCoefficients(entries, nCoefs, pk, threads)) return *st;
  const size_t m = static_cast<size_t>(pk.domainSize);
  pk.rowsA = Rows(entries, nCoefs, 0, m, threads);
  pk.rowsB = Rows(entries, nCoefs, 1, m, threads);
  // Both matrices now hold decoded coefficients of their own, and nothing below reads the entries
  // again.
  if (file) file->DoneWith(entries);
  SortRows(pk.rowsA, threads);
  SortRows(pk.rowsB, threads);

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
  // Moved last, because the calls to Points above still add their copies through this pointer.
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
