#include <limits>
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
  uint64_t size;
  bool points;  // wants an 8-byte aligned body
};

// Sections 1..10 with an empty alignment section before each point section
// whose body would otherwise start off an 8-byte boundary (a section header is
// 12 bytes, so each one shifts the parity of what follows by 4).
std::vector<Planned> Plan(const types::ProvingKey& pk, uint64_t coefBytes) {
  const SectionSizes s = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  std::vector<Planned> plan;
  uint64_t at = 12;
  auto add = [&](uint32_t id, uint64_t size, bool points) {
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
  if (pk.nVars > std::numeric_limits<uint32_t>::max()) return Error{"nVars does not fit in 32 bits"};
  const SectionSizes s = ExpectedSizes(pk.nVars, pk.nPublic, pk.domainSize);
  const std::pair<uint32_t, uint64_t> have[] = {
      {kSecIC, pk.IC.size_bytes()}, {kSecA, pk.A.size_bytes()}, {kSecB1, pk.B1.size_bytes()},
      {kSecB2, pk.B2.size_bytes()}, {kSecC, pk.C.size_bytes()}, {kSecH, pk.H.size_bytes()}};
  for (auto [id, bytes] : have) {
    if (bytes != s.bytes[id]) return Error{"the key's " + SectionName(id) + " do not match its counts"};
  }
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

void WriteRows(ContainerWriter& out, const types::SparseRows& rows, uint32_t matrix, size_t j) {
  for (uint64_t t = rows.start[j]; t < rows.start[j + 1]; ++t) {
    const types::RowTerm& term = rows.terms[t];
    out.WriteU32(matrix);
    out.WriteU32(static_cast<uint32_t>(j));
    out.WriteU32(term.wire);
    const ff::Limbs v = StoredCoefficient(term.coef);
    out.Write(v.data(), 32);
  }
}

template <class P>
void WritePoints(ContainerWriter& out, std::span<const P> points) {
  out.Write(points.data(), points.size_bytes());
}

void Emit(const types::ProvingKey& pk, ContainerWriter& out) {
  const uint64_t nCoefs = pk.rowsA.terms.size() + pk.rowsB.terms.size();
  const std::vector<Planned> plan = Plan(pk, 4 + nCoefs * (12 + 32));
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
        out.Write(&pk.alpha1, sizeof(G1Affine));
        out.Write(&pk.beta1, sizeof(G1Affine));
        out.Write(&pk.beta2, sizeof(G2Affine));
        out.Write(&pk.gamma2, sizeof(G2Affine));
        out.Write(&pk.delta1, sizeof(G1Affine));
        out.Write(&pk.delta2, sizeof(G2Affine));
        break;
      case kSecIC: WritePoints(out, pk.IC); break;
      case kSecCoefs:
        out.WriteU32(static_cast<uint32_t>(nCoefs));
        for (size_t j = 0; j + 1 < pk.rowsA.start.size(); ++j) {
          WriteRows(out, pk.rowsA, 0, j);
          WriteRows(out, pk.rowsB, 1, j);
        }
        break;
      case kSecA: WritePoints(out, pk.A); break;
      case kSecB1: WritePoints(out, pk.B1); break;
      case kSecB2: WritePoints(out, pk.B2); break;
      case kSecC: WritePoints(out, pk.C); break;
      case kSecH: WritePoints(out, pk.H); break;
      case kSecContributions: {
        // No circuit hash known, no contributions.
        const uint8_t zeros[64 + 4] = {};
        out.Write(zeros, sizeof zeros);
        break;
      }
      default: break;  // the empty alignment section
    }
  }
}

// A key whose rows lie packed in its mapping, with them as SparseRows (what
// Plan and Emit read); other keys are used as they are.
template <class F>
auto WithSparseRows(const types::ProvingKey& pk, F&& f) {
  if (pk.packedA.empty() && pk.packedB.empty()) return f(pk);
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
  ff::Element e = coef;
  e.ToMont();
  return e.v;
}

Result<std::vector<uint8_t>> EncodeZkey(const types::ProvingKey& key) {
  try {
    return WithSparseRows(key, [](const types::ProvingKey& pk) -> Result<std::vector<uint8_t>> {
      if (Status st = CheckWritable(pk)) return *st;
      ContainerWriter out;
      Emit(pk, out);
      return out.Take();
    });
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

Status WriteZkey(const types::ProvingKey& key, const std::filesystem::path& path) {
  try {
    return WithSparseRows(key, [&](const types::ProvingKey& pk) -> Status {
      if (Status st = CheckWritable(pk)) return st;
      Result<std::unique_ptr<ContainerWriter>> out = ContainerWriter::ToFile(path);
      if (!out.ok()) return out.error();
      Emit(pk, **out);
      return (*out)->Commit();
    });
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

}  // namespace g16::binfmt
