/*
 * Turns a proving key into .zkey bytes, in memory or in a file. A plan of section ids and sizes is
 * made first, because the section count and each body's size are written ahead of the bodies; one
 * emitter then walks the plan and has to write exactly the planned bytes. A key held in memory is
 * wrapped in the same callbacks that a streaming caller supplies, so both paths share one layout.
 * Counts are checked before anything is emitted, since the emitter narrows them to 32 bits, and a
 * file is finished by Commit after the last section.
 */
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <new>

#include "binfmt/container.hpp"
#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"

namespace g16::binfmt {
namespace {

using curve::G1Affine;
using curve::G2Affine;

// One section to write: its id, size and how to write its body.
struct Planned {
  uint32_t id;
  // Body bytes only, without the 12-byte section header.
  uint64_t size;
  bool points;  // wants an 8-byte aligned body
};

// Sections 1..10 with an empty alignment section before each point section
// whose body would otherwise start off an 8-byte boundary (a section header is
// 12 bytes, so each one shifts the parity of what follows by 4).
std::vector<Planned> Plan(const types::ProvingKey& pk, uint64_t coefBytes) {
  const SectionSizes s = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  std::vector<Planned> plan;
  // Offset of the next section header, starting just past the 12-byte container header.
  uint64_t at = 12;
  auto add = [&](uint32_t id, uint64_t size, bool points) {
    // at + 12 is where the body would start. IC needs no filler: its body starts at 12 + 16 + 672
    // + 12 = 712. After it, 2 coefficients (92 body bytes) leave at divisible by 8, so A gets a
    // filler; 3 coefficients (136 bytes) leave it 4 off, so A gets none. Point bodies are
    // multiples of 64 bytes, so B1, B2, C and H each get one.
    if (points && (at + 12) % 8 != 0) {
      plan.push_back({kAlignSection, 0, false});
      at += 12;
    }
    plan.push_back({id, size, points});
    at += 12 + size;
  };
  add(kSecHeader, 4, false);
  add(kSecGroth16, kGroth16HeaderSize, false);
  add(kSecIC, s.bytes[kSecIC], true);
  add(kSecCoefs, coefBytes, false);
  for (uint32_t id : {kSecA, kSecB1, kSecB2, kSecC, kSecH}) add(id, s.bytes[id], true);
  add(kSecContributions, 64 + 4, false);
  return plan;
}

Status CheckWritable(const types::ProvingKey& pk) {
  if (pk.format != types::KeyFormat::kZkey) {
    return Error{"only a key in zkey form can be written as .zkey (a legacy key's H points are in another basis)"};
  }
  if (Status st = CheckCounts(pk.nVars, pk.nPublic, pk.domainSize)) return st;
  // nPublic is below nVars and domainSize is at most 2^28, so this one test covers all three casts
  // in the Groth16 header.
  if (pk.nVars > std::numeric_limits<uint32_t>::max()) return Error{"nVars does not fit in 32 bits"};
  const SectionSizes s = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  const std::pair<uint32_t, uint64_t> have[] = {
      {kSecIC, pk.IC.size_bytes()}, {kSecA, pk.A.size_bytes()}, {kSecB1, pk.B1.size_bytes()},
      {kSecB2, pk.B2.size_bytes()}, {kSecC, pk.C.size_bytes()}, {kSecH, pk.H.size_bytes()}};
  // StreamOf copies from these spans by count alone, so a span shorter than its planned section
  // would be read past its end.
  for (auto [id, bytes] : have) {
    if (bytes != s.bytes[id]) return Error{"the key's " + SectionName(id) + " do not match its counts"};
  }
  // StreamOf walks both matrices with one row index taken from rowsA, so the two start arrays must
  // have the same length.
  for (const types::SparseRows* rows : {&pk.rowsA, &pk.rowsB}) {
    if (static_cast<int64_t>(rows->start.size()) != pk.domainSize + 1) {
      return Error{"the key's coefficient rows do not match its domain"};
    }
  }
  if (pk.rowsA.terms.size() + pk.rowsB.terms.size() > std::numeric_limits<uint32_t>::max()) {
    return Error{"more coefficients than a .zkey can count"};
  }
  return std::nullopt;
}

// Writes 44 bytes, the 12 + 32 per record that Emit plans for.
void WriteRecord(ContainerWriter& out, uint32_t matrix, uint32_t row, uint32_t wire, const ff::Element& coef) {
  const uint32_t head[3] = {matrix, row, wire};
  out.Write(head, sizeof head);
  const ff::Limbs v = StoredCoefficient(coef);
  out.Write(v.data(), 32);
}

// Points of one section through a chunk buffer, so that a streamed section
// is never held whole.
template <class P, class Fill>
void WriteChunked(ContainerWriter& out, uint64_t count, Fill&& fill) {
  std::vector<P> chunk(static_cast<size_t>(std::min<uint64_t>(count, kStreamChunk)));
  // The buffer is reused, so fill has to set every point of its part. 150000 points go out as
  // 65536, 65536 and 18928; a count of 0 (C when nVars = nPublic + 1) never calls fill.
  for (uint64_t first = 0; first < count; first += chunk.size()) {
    const std::span<P> part(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), count - first)));
    fill(first, part);
    out.Write(part.data(), part.size_bytes());
  }
}

void Emit(const types::ProvingKey& pk, const ZkeyStream& src, ContainerWriter& out) {
  const uint64_t nCoefs = src.nCoefs;
  const SectionSizes sizes = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  const std::vector<Planned> plan = Plan(pk, 4 + nCoefs * (12 + 32));
  // The count includes the alignment sections.
  out.Begin("zkey", kZkeyVersion, static_cast<uint32_t>(plan.size()));
  for (const Planned& s : plan) {
    out.SectionHeader(s.id, s.size);
    switch (s.id) {
      case kSecHeader:
        out.WriteU32(kProtocolGroth16);
        break;
      case kSecGroth16:
        out.WriteU32(32);
        out.Write(curve::Fp::kModulus.data(), 32);
        out.WriteU32(32);
        out.Write(ff::Element::kModulus.data(), 32);
        out.WriteU32(static_cast<uint32_t>(pk.nVars));
        out.WriteU32(static_cast<uint32_t>(pk.nPublic));
        out.WriteU32(static_cast<uint32_t>(pk.domainSize));
        // Points go out as their raw memory, which is already the file's form. delta1 sits between
        // gamma2 and delta2, so the G1 and G2 points are not grouped.
        out.Write(&pk.alpha1, sizeof(G1Affine));
        out.Write(&pk.beta1, sizeof(G1Affine));
        out.Write(&pk.beta2, sizeof(G2Affine));
        out.Write(&pk.gamma2, sizeof(G2Affine));
        out.Write(&pk.delta1, sizeof(G1Affine));
        out.Write(&pk.delta2, sizeof(G2Affine));
        break;
      case kSecIC: out.Write(pk.IC.data(), pk.IC.size_bytes()); break;
      case kSecCoefs: {
        out.WriteU32(static_cast<uint32_t>(nCoefs));
        uint64_t written = 0;
        src.coefs([&](uint32_t matrix, uint32_t row, uint32_t wire, const ff::Element& v) {
          WriteRecord(out, matrix, row, wire, v);
          ++written;
        });
        // A count that disagrees would shift every section after it.
        if (written != nCoefs) throw std::logic_error("coefficient records do not match their count");
        break;
      }
      case kSecB2:
        WriteChunked<G2Affine>(out, sizes.bytes[kSecB2] / sizeof(G2Affine), src.g2);
        break;
      case kSecA:
      case kSecB1:
      case kSecC:
      case kSecH:
        WriteChunked<G1Affine>(out, sizes.bytes[s.id] / sizeof(G1Affine),
                               [&](uint64_t first, std::span<G1Affine> part) { src.g1(s.id, first, part); });
        break;
      case kSecContributions: {
        // No circuit hash known, no contributions.
        const uint8_t zeros[64 + 4] = {};
        out.Write(zeros, sizeof zeros);
        break;
      }
      default: break;  // the empty alignment section
    }
    // Alignment sections are reported too, with the id kAlignSection.
    if (src.done) src.done(s.id);
  }
}

// The sections of a key held in memory, as a stream.
ZkeyStream StreamOf(const types::ProvingKey& pk) {
  ZkeyStream src;
  src.nCoefs = pk.rowsA.terms.size() + pk.rowsB.terms.size();
  src.coefs = [&pk](const ZkeyStream::Emit& emit) {
    // Row starts {0, 2, 3} for A and {0, 1, 1} for B give two A terms and one B term for row 0,
    // then one A term for row 1: four records, equal to nCoefs.
    for (size_t j = 0; j + 1 < pk.rowsA.start.size(); ++j) {
      for (uint32_t matrix : {0u, 1u}) {
        const types::SparseRows& rows = matrix == 0 ? pk.rowsA : pk.rowsB;
        for (uint64_t t = rows.start[j]; t < rows.start[j + 1]; ++t)
          emit(matrix, static_cast<uint32_t>(j), rows.terms[t].wire, rows.terms[t].coef);
      }
    }
  };
  src.g1 = [&pk](uint32_t id, uint64_t first, std::span<G1Affine> out) {
    // Any id other than A, B1 and C means H here; Emit writes IC straight from the key and never
    // asks for it.
    const std::span<const G1Affine> from = id == kSecA ? pk.A : id == kSecB1 ? pk.B1 : id == kSecC ? pk.C : pk.H;
    std::copy_n(from.begin() + static_cast<ptrdiff_t>(first), out.size(), out.begin());
  };
  src.g2 = [&pk](uint64_t first, std::span<G2Affine> out) {
    std::copy_n(pk.B2.begin() + static_cast<ptrdiff_t>(first), out.size(), out.begin());
  };
  return src;
}

// A key whose rows lie packed in its mapping, with them as SparseRows (what
// Plan and Emit read); other keys are used as they are.
template <class F>
auto WithSparseRows(const types::ProvingKey& pk, F&& f) {
  if (pk.packedA.empty() && pk.packedB.empty()) return f(pk);
  // The caller's key stays unchanged. The copy lives only until f returns, so the result of f must
  // not refer to it.
  types::ProvingKey copy = pk;
  copy.rowsA = types::Unpack(pk.packedA, 0);
  copy.rowsB = types::Unpack(pk.packedB, 0);
  copy.packedA = {};
  copy.packedB = {};
  return f(copy);
}

}  // namespace

// Stored as v R^2 mod r: the Montgomery form v R, taken to Montgomery form once more.
ff::Limbs StoredCoefficient(const ff::Element& coef) {
  // Converts a copy, so the key's own coefficient keeps its single Montgomery factor.
  ff::Element e = coef;
  e.ToMont();
  return e.v;
}

Result<std::vector<uint8_t>> EncodeZkey(const types::ProvingKey& key) {
  try {
    // Unpacking comes before CheckWritable, which looks only at the sparse rows and would refuse a
    // key whose rows are still packed. It is also inside the try, as it allocates.
    return WithSparseRows(key, [](const types::ProvingKey& pk) -> Result<std::vector<uint8_t>> {
      if (Status st = CheckWritable(pk)) return *st;
      ContainerWriter out;
      Emit(pk, StreamOf(pk), out);
      return out.Take();
    });
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Status WriteZkey(const types::ProvingKey& key, const std::filesystem::path& path) {
  try {
    return WithSparseRows(key, [&](const types::ProvingKey& pk) -> Status {
      // Checked before the writer is opened, so a refused key creates no file.
      if (Status st = CheckWritable(pk)) return st;
      Result<std::unique_ptr<ContainerWriter>> out = ContainerWriter::ToFile(path);
      if (!out.ok()) return out.error();
      Emit(pk, StreamOf(pk), **out);
      return (*out)->Commit();
    });
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Status WriteZkeyStreamed(const types::ProvingKey& header, const ZkeyStream& stream,
                         const std::filesystem::path& path) {
  if (Status st = CheckCounts(header.nVars, header.nPublic, header.domainSize)) return st;
  if (header.nVars > std::numeric_limits<uint32_t>::max()) return Error{"nVars does not fit in 32 bits"};
  // IC is the one point section taken from header, so its length must match the planned size here;
  // the others are sized from the counts and filled by the stream.
  if (static_cast<int64_t>(header.IC.size()) != header.nPublic + 1) return Error{"the key's IC points do not match its counts"};
  if (stream.nCoefs > std::numeric_limits<uint32_t>::max()) return Error{"more coefficients than a .zkey can count"};
  try {
    Result<std::unique_ptr<ContainerWriter>> out = ContainerWriter::ToFile(path);
    if (!out.ok()) return out.error();
    // The stream's callbacks run inside this try, so a bad_alloc they throw is also returned as an
    // error.
    Emit(header, stream, **out);
    return (*out)->Commit();
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

}  // namespace g16::binfmt
