/*
 * Adds a contribution to a Groth16 key and checks a key that carries contributions. ReadZkeyFile
 * fixes section sizes, counts and deltas up front, so the later steps index into sections without
 * checking them again. Contribute draws a factor, rewrites the deltas, C and H, and appends a
 * record to section 10. VerifyZkey first walks the record chain, then streams a freshly built
 * initial key through VerifySink, which compares sections as they pass and gathers two sums for C,
 * and last tests H in CheckH. A failed check is thrown as Unsound; Contribute turns it into an
 * Error, VerifyZkey into the verdict's problem.
 */
#include "ceremony/zkey_phase2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "binfmt/points.hpp"
#include "binfmt/zkey_layout.hpp"
#include "ceremony/keys.hpp"
#include "ceremony/rng.hpp"
#include "core/parallel.hpp"
#include "curve/msm.hpp"
#include "ff/element.hpp"
#include "ff/field.hpp"
#include "prover/fft.hpp"

namespace g16::ceremony {

using curve::G1Affine;
using curve::G1Jacobian;
using curve::G2Affine;
using curve::G2Jacobian;

namespace {

constexpr size_t kChunk = kZkeyChunk;

template <class T>
T Load(const uint8_t* p) {
  // Section bytes have no alignment guarantee, so the value is copied out rather than read through
  // a cast pointer. The bytes are taken as they stand, which means T's layout in memory must equal
  // the file's.
  T v;
  std::memcpy(static_cast<void*>(&v), p, sizeof v);
  return v;
}

template <class T>
void Append(std::vector<uint8_t>& out, const T& v) {
  // The mirror of Load: the raw object bytes go out with no conversion, so T must hold plain data
  // without padding.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

template <class P>
void HashU(Blake2b& h, const P& p) {
  h.Update(EncodeU(p));
}

// ContributionHash and Transcript both go through here, so a change to the fields or their order
// would make the transcripts of existing keys fail in CheckRecords.
void HashRecord(Blake2b& h, const ZkeyRecord& r) {
  HashU(h, r.deltaAfter);
  HashU(h, r.g1_s);
  HashU(h, r.g1_sx);
  HashU(h, r.g2_spx);
  h.Update(r.transcript);
}

// Why a point a record or the header holds is refused, or nullptr.
template <class P>
const char* Problem(const P& p, bool subgroup) {
  // G1 of BN254 has prime order, so callers pass false for its points. G2 of the curve has a
  // cofactor, so a G2 point can be on the curve and still outside the subgroup, and callers pass
  // true.
  return binfmt::detail::PointProblem(p, subgroup);
}

// Random scalars of 128 bits from the operating system: a forged section
// escapes one combination with probability 2^-128 in a group of prime order.
std::vector<ff::Limbs> RandomScalars(size_t n) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::vector<ff::Limbs> out(n);
  for (ff::Limbs& k : out) {
    // Only the low 16 bytes are random; the two upper 64-bit words are cleared below, which keeps
    // each scalar under 2^128 and so below the group order without any reduction.
    randombytes_buf(k.data(), 16);
    k[2] = k[3] = 0;
  }
  return out;
}

// Pages of the input already streamed leave the resident set.
void Done(const ZkeyFile& f, std::span<const uint8_t> range) {
  if (f.file) f.file->DoneWith(range);
}

// Sections 8 and 9 of a key: points off the curve are refused before any
// arithmetic reads them.
Status CheckPoints(std::span<const G1Affine> points, uint32_t id, size_t at, int threads) {
  // A negative index means that no bad point was found. The index counts from the start of this
  // chunk, so `at` is added for the message: index 5 in a chunk that starts at point 1000 is
  // reported as entry 1005.
  const int64_t bad = binfmt::detail::FirstBadPointIndex(points, threads, [](size_t, size_t) {});
  if (bad < 0) return std::nullopt;
  return Error{"section " + std::to_string(id) + " (" + binfmt::SectionName(id) + ") entry " +
               std::to_string(at + static_cast<size_t>(bad)) + " " +
               binfmt::detail::PointProblem(points[static_cast<size_t>(bad)], false)};
}

// Thrown from deep inside chunk loops and sink callbacks to end the work at the first problem. It
// must not leave this file: Contribute and VerifyZkey both catch it.
struct Unsound {
  std::string problem;
};

}  // namespace

// ---- Records ----------------------------------------------------------------------

Digest ContributionHash(const ZkeyRecord& r) {
  Blake2b h;
  HashRecord(h, r);
  return h.Final();
}

Digest Transcript(const Digest& circuitHash, std::span<const ZkeyRecord> earlier, const G1Affine& g1_s,
                  const G1Affine& g1_sx) {
  Blake2b h;
  h.Update(circuitHash);
  // Contribute passes all records of the input and CheckRecords passes those before the one under
  // test, so both hash the same prefix. For the first contribution the prefix is empty and only
  // the circuit hash and the two new points go in.
  for (const ZkeyRecord& r : earlier) HashRecord(h, r);
  HashU(h, g1_s);
  HashU(h, g1_sx);
  return h.Final();
}

namespace {

std::vector<uint8_t> RecordParameters(const ZkeyRecord& r) {
  Contribution c;  // the ptau record's parameters are the same pairs
  c.type = r.type;
  c.name = r.name;
  c.beaconExp = r.beaconExp;
  c.beaconHash = r.beaconHash;
  return EncodeParameters(c);
}

// Must stay in step with the offsets in ParseRecords: 64 + 64 + 64 + 128 + 64 + 4 + 4 bytes make
// the fixed 392, and the parameters follow.
void WriteRecord(const ZkeyRecord& r, std::vector<uint8_t>& out) {
  Append(out, r.deltaAfter);
  Append(out, r.g1_s);
  Append(out, r.g1_sx);
  Append(out, r.g2_spx);
  out.insert(out.end(), r.transcript.begin(), r.transcript.end());
  Append(out, r.type);
  const std::vector<uint8_t> params = RecordParameters(r);
  Append(out, static_cast<uint32_t>(params.size()));
  out.insert(out.end(), params.begin(), params.end());
}

Status ParseRecords(std::span<const uint8_t> body, ZkeyFile& f) {
  if (body.size() < 68) return Error{"section 10 (contributions) is shorter than the circuit hash and a count"};
  std::memcpy(f.circuitHash.data(), body.data(), 64);
  const uint32_t n = Load<uint32_t>(body.data() + 64);
  // From here on `at` never exceeds body.size(), so the subtractions below cannot wrap. Each
  // length is compared with what remains before `at` moves past it.
  size_t at = 68;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string which = "contribution #" + std::to_string(i + 1);
    if (body.size() - at < kZkeyRecordFixedSize) return Error{which + " is cut short"};
    const uint8_t* p = body.data() + at;
    ZkeyRecord r;
    r.deltaAfter = Load<G1Affine>(p);
    r.g1_s = Load<G1Affine>(p + 64);
    r.g1_sx = Load<G1Affine>(p + 128);
    r.g2_spx = Load<G2Affine>(p + 192);
    std::memcpy(r.transcript.data(), p + 320, 64);
    r.type = Load<uint32_t>(p + 384);
    const uint32_t len = Load<uint32_t>(p + 388);
    at += kZkeyRecordFixedSize;
    // A type other than 0 or 1 ends the parse, so later code can treat a record as a beacon
    // exactly when its type is 1.
    if (r.type > 1) return Error{which + ": unknown type " + std::to_string(r.type)};
    if (body.size() - at < len) return Error{which + ": parameters run past the section"};
    Contribution params;  // the ptau record's parameter pairs
    params.type = r.type;
    if (Status st = ParseParameters(body.subspan(at, len), which, params)) return *st;
    r.name = std::move(params.name);
    r.beaconExp = params.beaconExp;
    r.beaconHash = std::move(params.beaconHash);
    at += len;
    f.records.push_back(std::move(r));
  }
  // The count and the records must use up the section exactly. Contribute relies on this when it
  // appends a new record to a copy of these bytes.
  if (at != body.size()) return Error{"section 10 (contributions) has bytes after its records"};
  return std::nullopt;
}

}  // namespace

// ---- Reading a key ------------------------------------------------------------------

std::span<const uint8_t> ZkeyFile::Body(uint32_t id) const {
  return container.Unique(id, binfmt::SectionName(id)).value();
}

Result<ZkeyFile> ReadZkeyFile(std::span<const uint8_t> bytes) {
  Result<binfmt::Container> c = binfmt::ReadContainer(bytes, "zkey", binfmt::kZkeyVersion);
  if (!c.ok()) return c.error();
  ZkeyFile f;
  f.container = std::move(*c);
  // Looks up each of the ten sections once and returns the error here, which is why Body can call
  // value() without a test of its own.
  for (uint32_t id = binfmt::kSecHeader; id <= binfmt::kSecContributions; ++id) {
    Result<std::span<const uint8_t>> s = f.container.Unique(id, binfmt::SectionName(id));
    if (!s.ok()) return s.error();
  }
  const std::span<const uint8_t> h1 = f.Body(binfmt::kSecHeader);
  if (h1.size() != 4 || Load<uint32_t>(h1.data()) != binfmt::kProtocolGroth16) return Error{"not a Groth16 key"};
  const std::span<const uint8_t> h = f.Body(binfmt::kSecGroth16);
  if (h.size() != binfmt::kGroth16HeaderSize) return Error{"section 2 (Groth16 header) has the wrong size"};
  // The header opens with a length and a modulus for each field: 4 + 32 bytes for the base field,
  // then 4 + 32 for the scalar field at offset 36. The counts therefore start at 72.
  if (Load<uint32_t>(h.data()) != 32 || std::memcmp(h.data() + 4, curve::Fp::kModulus.data(), 32) != 0 ||
      Load<uint32_t>(h.data() + 36) != 32 || std::memcmp(h.data() + 40, ff::Element::kModulus.data(), 32) != 0) {
    return Error{"not a key over BN254"};
  }
  f.nVars = Load<uint32_t>(h.data() + 72);
  f.nPublic = Load<uint32_t>(h.data() + 76);
  f.domainSize = Load<uint32_t>(h.data() + 80);
  if (Status st = binfmt::CheckCounts(f.nVars, f.nPublic, f.domainSize)) return *st;
  // Once these sizes hold, a point index below the header's counts lies inside its section.
  // ScaleSection, VerifySink and CheckH cut their chunks on that ground.
  const binfmt::SectionSizes sizes = binfmt::ExpectedSizes(f.nVars, f.nPublic, f.domainSize);
  for (uint32_t id : {binfmt::kSecIC, binfmt::kSecA, binfmt::kSecB1, binfmt::kSecB2, binfmt::kSecC, binfmt::kSecH}) {
    if (f.Body(id).size() != sizes.bytes[id]) {
      return Error{"section " + std::to_string(id) + " (" + binfmt::SectionName(id) + "): size " +
                   std::to_string(f.Body(id).size()) + ", expected " + std::to_string(sizes.bytes[id])};
    }
  }
  const std::span<const uint8_t> coefs = f.Body(binfmt::kSecCoefs);
  // The coefficient section carries its own count, so it is checked apart from the others: 3
  // entries need 4 + 44 * 3 = 136 bytes. The product is taken in 64 bits, so a large count cannot
  // wrap to a matching size.
  if (coefs.size() < 4 || coefs.size() != 4 + 44 * uint64_t{Load<uint32_t>(coefs.data())}) {
    return Error{"section 4 (coefficients): size does not match its count"};
  }
  f.delta1 = Load<G1Affine>(h.data() + 468);
  f.delta2 = Load<G2Affine>(h.data() + 532);
  if (const char* p = Problem(f.delta1, false)) return Error{std::string("delta1 ") + p};
  if (const char* p = Problem(f.delta2, true)) return Error{std::string("delta2 ") + p};
  // The identity stays the identity under any factor, and a pairing with it is 1 whatever the
  // other point is, so a key with such a delta could not be tied to its contributions.
  if (f.delta1.IsIdentity() || f.delta2.IsIdentity()) return Error{"delta is the point at infinity"};
  if (Status st = ParseRecords(f.Body(binfmt::kSecContributions), f)) return *st;
  return f;
}

Result<ZkeyFile> OpenZkeyFile(const std::filesystem::path& path) {
  Result<std::shared_ptr<const binfmt::MappedFile>> m = binfmt::MappedFile::Open(path);
  if (!m.ok()) return m.error();
  Result<ZkeyFile> f = ReadZkeyFile((*m)->bytes());
  if (!f.ok()) return f.error();
  // Sections are read in place from the mapping, so the key shares ownership of it; without this
  // the mapping could end with the local `m`. Setting it also turns on the page release in Done.
  f->file = *m;
  return f;
}

// ---- Contributing -----------------------------------------------------------------------

namespace {

// Every point of a section times k, chunk by chunk, into the writer.
void ScaleSection(const ZkeyFile& in, uint32_t id, const ff::Limbs& k, binfmt::ContainerWriter& out, int threads) {
  const std::span<const uint8_t> body = in.Body(id);
  const size_t n = body.size() / sizeof(G1Affine);
  // One buffer serves all chunks. The last chunk may be shorter, so only the first m points are
  // current and the rest are left from the chunk before.
  std::vector<G1Affine> pts(std::min(n, kChunk));
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t m = std::min(n - at, kChunk);
    const std::span<const uint8_t> range = body.subspan(at * sizeof(G1Affine), m * sizeof(G1Affine));
    std::memcpy(static_cast<void*>(pts.data()), range.data(), range.size());
    // The points are now in `pts`, so the mapped pages can be let go before the slow
    // multiplication.
    Done(in, range);
    // Checked before multiplying, because the curve formulas mean nothing for a point off the
    // curve. A throw here leaves the output uncommitted.
    if (Status st = CheckPoints(std::span<const G1Affine>(pts).first(m), id, at, threads)) throw Unsound{st->message};
    ParallelRanges(threads, m, 256, [&](size_t b, size_t e) {
      curve::MulFixedScalar(std::span<G1Affine>(pts).subspan(b, e - b), k);
    });
    out.Write(pts.data(), m * sizeof(G1Affine));
  }
}

void CopySection(const ZkeyFile& in, std::span<const uint8_t> body, binfmt::ContainerWriter& out) {
  constexpr size_t kBytes = size_t{16} << 20;
  for (size_t at = 0; at < body.size(); at += kBytes) {
    const std::span<const uint8_t> range = body.subspan(at, std::min(kBytes, body.size() - at));
    out.Write(range.data(), range.size());
    // Released only after the write, since the writer reads straight from the mapped range.
    Done(in, range);
  }
}

}  // namespace

Result<Digest> Contribute(const ZkeyFile& in, const Contributor& who, const std::filesystem::path& outPath,
                          const StageFn& progress, int threads) {
  // Declared outside the try block so that wipe can reach the secrets from the handlers as well as
  // from the normal path.
  ff::Element delta, inverse;
  ff::Limbs deltaWords{}, inverseWords{};
  const auto wipe = [&] {
    sodium_memzero(&delta, sizeof delta);
    sodium_memzero(&inverse, sizeof inverse);
    sodium_memzero(&deltaWords, sizeof deltaWords);
    sodium_memzero(&inverseWords, sizeof inverseWords);
  };
  try {
    // Refused before any work, with the same exponent bounds that CheckRecords applies. The upper
    // bound of 63 also lets the exponent fit the uint8_t of the record.
    if (who.beacon && (who.beaconHash.empty() || who.beaconHash.size() > 255 || who.beaconExp < kMinBeaconExp ||
                       who.beaconExp > kMaxBeaconExp)) {
      return Error{"a beacon takes a hash of 1 to 255 bytes and an exponent from 10 to 63"};
    }
    if (progress) progress(who.beacon ? "beacon: 2^" + std::to_string(who.beaconExp) + " hashes" : "drawing the key");
    ZkeyRecord r;
    {
      ChaChaRng rng(who.beacon ? BeaconSeed(who.beaconHash, who.beaconExp) : RandomSeed(who.entropy));
      // The order of draws is part of the beacon format: CheckRecords reseeds the generator and
      // takes the scalar first, then the G1 point. Swapping these two lines would make new beacon
      // contributions fail verification.
      delta = DrawFr(rng);
      r.g1_s = DrawG1(rng);
    }
    // Zero has no inverse and would send both deltas to infinity. The exception passes through the
    // last handler, which wipes and rethrows.
    if (delta.IsZero()) throw std::runtime_error("drew a zero delta");
    deltaWords = delta.Regular();
    inverse.Inverse(delta);
    inverseWords = inverse.Regular();
    G1Jacobian t;
    r.g1_sx = t.ScalarMul(G1Jacobian::FromAffine(r.g1_s), deltaWords).ToAffine();
    // Has to come after g1_s and g1_sx and before g2_spx, because the G2 base is hashed from this
    // transcript. The proof is thereby tied to this circuit and to the records before it.
    r.transcript = Transcript(in.circuitHash, in.records, r.g1_s, r.g1_sx);
    G2Jacobian u;
    r.g2_spx = u.ScalarMul(G2Jacobian::FromAffine(HashToG2(r.transcript)), deltaWords).ToAffine();
    // The factor goes on top of the current deltas, while C and H take its inverse. With a drawn
    // value of 3, delta d becomes 3d and a C point P becomes P/3, so delta times the point is
    // unchanged.
    const G1Affine delta1 = t.ScalarMul(G1Jacobian::FromAffine(in.delta1), deltaWords).ToAffine();
    const G2Affine delta2 = u.ScalarMul(G2Jacobian::FromAffine(in.delta2), deltaWords).ToAffine();
    r.deltaAfter = delta1;
    r.type = who.beacon ? 1 : 0;
    if (who.name) r.name = CutName(*who.name);
    if (who.beacon) {
      r.beaconExp = static_cast<uint8_t>(who.beaconExp);
      r.beaconHash = who.beaconHash;
    }
    // The factor has done its work here and is cleared before the long streaming phase. The
    // inverse has to live on until sections 8 and 9 are scaled.
    sodium_memzero(&delta, sizeof delta);
    sodium_memzero(&deltaWords, sizeof deltaWords);

    // Starts from the raw section, so the circuit hash and earlier records keep their exact bytes.
    // Only the count at offset 64 is replaced before the new record is appended.
    std::vector<uint8_t> records(in.Body(binfmt::kSecContributions).begin(), in.Body(binfmt::kSecContributions).end());
    const uint32_t count = static_cast<uint32_t>(in.records.size() + 1);
    std::memcpy(records.data() + 64, &count, 4);
    WriteRecord(r, records);

    Result<std::unique_ptr<binfmt::ContainerWriter>> w = binfmt::ContainerWriter::ToFile(outPath);
    if (!w.ok()) {
      wipe();
      return w.error();
    }
    binfmt::ContainerWriter& out = **w;
    out.Begin("zkey", binfmt::kZkeyVersion, 10);
    for (uint32_t id = binfmt::kSecHeader; id <= binfmt::kSecContributions; ++id) {
      const std::span<const uint8_t> body = in.Body(id);
      if (id == binfmt::kSecContributions) {
        out.SectionHeader(id, records.size());
        out.Write(records.data(), records.size());
        continue;
      }
      out.SectionHeader(id, body.size());
      if (id == binfmt::kSecGroth16) {
        std::vector<uint8_t> h(body.begin(), body.end());
        // The deltas are the last two fields of the header: 64 bytes at 468 and 128 bytes at 532.
        // The bytes before them are carried over, and VerifySink compares those with the initial
        // key.
        std::memcpy(h.data() + 468, &delta1, 64);
        std::memcpy(h.data() + 532, &delta2, 128);
        out.Write(h.data(), h.size());
      } else if (id == binfmt::kSecC || id == binfmt::kSecH) {
        if (progress) progress(binfmt::SectionName(id) + ": " + std::to_string(body.size() / 64) + " points over delta");
        // Only these two sections hold points divided by delta, so they alone take the inverse;
        // the remaining point sections are copied.
        ScaleSection(in, id, inverseWords, out, threads);
      } else {
        CopySection(in, body, out);
      }
    }
    wipe();
    // The output takes its final place only here, after all ten sections are written. An earlier
    // return or throw never reaches this call.
    if (Status st = out.Commit()) return *st;
    return ContributionHash(r);
  } catch (const Unsound& u) {
    wipe();
    return Error{u.problem};
  } catch (const std::bad_alloc&) {
    wipe();
    return Error{"out of memory"};
  } catch (...) {
    wipe();
    throw;
  }
}

// ---- Verifying ----------------------------------------------------------------------------

namespace {

// Compares the stream of the initial key with the key's sections; C is
// compared through a random combination, H is checked apart (its stored
// points are not those of the initial key, whatever the contributions).
class VerifySink final : public ZkeySink {
 public:
  // Keeps a reference, so the key must outlive the sink.
  VerifySink(const ZkeyFile& key, int threads) : key_(key), threads_(threads) {}

  void Section(uint32_t id, uint64_t size) override {
    id_ = id;
    at_ = 0;
    // Section 10 is exempt because the key's copy has grown by its records, while the initial
    // key's has none. H is covered here by size although its bytes are skipped below.
    if (id != binfmt::kSecContributions && size != key_.Body(id).size()) {
      throw Unsound{binfmt::SectionName(id) + ": the section's size is not the one the circuit gives"};
    }
  }

  void Bytes(std::span<const uint8_t> data) override {
    // The offset before this piece is kept for the comparison, since at_ moves on at once, also
    // for the cases that return early.
    const size_t at = at_;
    at_ += data.size();
    switch (id_) {
      case binfmt::kSecGroth16: return Header(data);
      case binfmt::kSecH: return;
      case binfmt::kSecContributions:
        // Only the first piece holds the hash, and it must bring at least its 64 bytes. What
        // follows it is ignored, as the initial key's record count differs from that of a key with
        // contributions.
        if (at == 0 && std::memcmp(data.data(), key_.circuitHash.data(), 64) != 0) {
          throw Unsound{"the circuit hash does not match the circuit and the ptau"};
        }
        return;
      default: break;
    }
    const std::span<const uint8_t> have = key_.Body(id_).subspan(at, data.size());
    if (std::memcmp(have.data(), data.data(), data.size()) != 0) {
      // The memcmp above has found a difference, so the search below must stop within the piece.
      size_t i = 0;
      while (have[i] == data[i]) ++i;
      // Turns the byte offset into an entry number. Section 4 has a 4-byte count in front: a
      // difference at byte 100 gives (100 - 4) / 44 = entry 2. The min keeps a difference inside
      // the count itself from going below zero, so byte 2 reports entry 0.
      const size_t point = id_ == binfmt::kSecB2 ? 128 : id_ == binfmt::kSecCoefs ? 44 : 64;
      throw Unsound{"section " + std::to_string(id_) + " (" + binfmt::SectionName(id_) +
                    ") does not match the circuit and the ptau (entry " +
                    std::to_string((at + i - std::min<size_t>(at + i, id_ == binfmt::kSecCoefs ? 4 : 0)) / point) + ")"};
    }
    Done(key_, have);
  }

  void G1Points(std::span<const G1Affine> points, size_t at) override {
    if (id_ != binfmt::kSecC) return ZkeySink::G1Points(points, at);
    const std::span<const uint8_t> body = key_.Body(binfmt::kSecC).subspan(at * 64, points.size() * 64);
    // C cannot be compared byte for byte, since each contribution scales its points. The key's
    // points are collected next to the initial ones at the same indices.
    std::vector<G1Affine> have(points.size());
    std::memcpy(static_cast<void*>(have.data()), body.data(), body.size());
    Done(key_, body);
    if (Status st = CheckPoints(have, binfmt::kSecC, at, threads_)) throw Unsound{st->message};
    // Both sums must use the same scalars in the same order. Then, if every initial point is delta
    // times its counterpart in the key, the sums keep that ratio, and one pairing check after the
    // stream settles the whole section.
    const std::vector<ff::Limbs> rho = RandomScalars(points.size());
    // Both sums on one team: each alone would leave threads idle at its end.
    const curve::MsmInput<G1Affine> in[] = {{points, rho}, {have, rho}};
    const curve::MsmResults r = curve::MsmMany(in, {}, threads_);
    // Results come back in the order of `in`: the initial key first, then the key under test. The
    // sums run across batches and are complete only when Stream has returned.
    cInit_.Add(cInit_, r.g1[0]);
    cKey_.Add(cKey_, r.g1[1]);
  }

  G1Jacobian cInit_ = G1Jacobian::Identity(), cKey_ = G1Jacobian::Identity();

 private:
  void Header(std::span<const uint8_t> h) {
    const std::span<const uint8_t> k = key_.Body(binfmt::kSecGroth16);
    struct Field {
      size_t from, to;
      const char* problem;
    } const fields[] = {
        {0, 72, "different curves"},
        {72, 84, "different circuit parameters (nVars, nPublic or domain size)"},
        {84, 148, "alpha1 differs from the ptau's (a key from another ceremony?)"},
        {148, 212, "beta1 differs from the ptau's"},
        {212, 340, "beta2 differs from the ptau's"},
        {340, 468, "gamma2 is not the generator"},
    };
    for (const Field& f : fields) {
      if (std::memcmp(h.data() + f.from, k.data() + f.from, f.to - f.from) != 0) throw Unsound{f.problem};
    }
  }

  const ZkeyFile& key_;
  int threads_;
  uint32_t id_ = 0;
  uint64_t at_ = 0;
};

// The records, oldest first: points, transcript, proof of knowledge, the
// link from the previous delta, a beacon's derivation; then the header's
// deltas as the last record left them.
void CheckRecords(const ZkeyFile& key) {
  // The initial key has delta 1, so the chain starts at the generator. Contributions of 3 and 5
  // move it to 3G and then 15G; with no records at all, delta1 must be the generator itself.
  G1Affine cur = G1Affine::Generator();
  for (size_t i = 0; i < key.records.size(); ++i) {
    const ZkeyRecord& r = key.records[i];
    const std::string which = "contribution #" + std::to_string(i + 1) + ": ";
    for (const auto& [p, what] : {std::pair{&r.deltaAfter, "deltaAfter"}, std::pair{&r.g1_s, "g1_s"}, std::pair{&r.g1_sx, "g1_sx"}}) {
      if (const char* problem = Problem(*p, false)) throw Unsound{which + what + " " + problem};
      // With g1_s and g1_sx both at infinity the two sides of the pairing equation would be 1 for
      // any g2_spx, and the proof would show nothing.
      if (p->IsIdentity()) throw Unsound{which + what + " is the point at infinity"};
    }
    if (const char* problem = Problem(r.g2_spx, true)) throw Unsound{which + "g2_spx " + problem};
    if (r.g2_spx.IsIdentity()) throw Unsound{which + "g2_spx is the point at infinity"};
    // Recomputed from the records before this one, whose transcripts have already been checked.
    // The G2 base below is derived from this value, as Contribute derives it.
    const Digest transcript = Transcript(key.circuitHash, std::span(key.records).first(i), r.g1_s, r.g1_sx);
    if (transcript != r.transcript) throw Unsound{which + "inconsistent transcript"};
    const G2Affine g2_sp = HashToG2(transcript);
    if (!SameRatio(r.g1_s, r.g1_sx, g2_sp, r.g2_spx)) throw Unsound{which + "the proof of knowledge of delta fails"};
    // The same G2 pair is used as in the line above, so the factor between the two deltas is the
    // very scalar whose knowledge was just proved.
    if (!SameRatio(cur, r.deltaAfter, g2_sp, r.g2_spx)) throw Unsound{which + "delta does not follow from the one before"};
    if (r.type == 1) {
      if (r.beaconHash->empty() || *r.beaconExp < kMinBeaconExp || *r.beaconExp > kMaxBeaconExp) {
        throw Unsound{which + "beacon parameters out of range"};
      }
      // Replays the draws of Contribute from the published beacon. Matching g1_s and g1_sx fixes
      // the scalar, and the two pairing checks above carry it over to deltaAfter.
      ChaChaRng rng(BeaconSeed(*r.beaconHash, *r.beaconExp));
      ff::Element d = DrawFr(rng);
      const G1Affine g1_s = DrawG1(rng);
      G1Jacobian t;
      const G1Affine g1_sx = t.ScalarMul(G1Jacobian::FromAffine(g1_s), d.Regular()).ToAffine();
      sodium_memzero(&d, sizeof d);
      if (!(g1_s == r.g1_s) || !(g1_sx == r.g1_sx)) throw Unsound{which + "the key does not follow from the beacon"};
    }
    cur = r.deltaAfter;
  }
  if (!(key.delta1 == cur)) throw Unsound{"delta1 is not the last contribution's"};
  // The chain above runs in G1 only. This ties delta2 to the same scalar, which matters because
  // the C and H checks pair against delta2.
  if (!SameRatio(G1Affine::Generator(), key.delta1, G2Affine::Generator(), key.delta2)) {
    throw Unsound{"delta1 and delta2 do not match"};
  }
}

// sum rho_i (tau^(i+n) - tau^i) G1 = rho(tau) (tau^n - 1) G1, where rho(x)
// (degree n - 2) times x^n - 1 vanishes on the even 2n-th roots and is
// -2 rho(x) on the odd ones, omega_2n omega_n^i: so with the stored
// H[i] = L^{2n}_{2i+1}(tau) / delta G1 the same value over delta is
// sum_i sigma_i H[i], sigma = -2 DFT_n(rho_k omega_2n^k).
// The test is linear in rho, so rho_k = x^k for one random x suffices: a
// wrong H leaves a non-zero polynomial of degree n - 2 in x, which a random x
// is a root of with probability below n / r. Then sigma has a closed form,
// made chunk by chunk (no vector of n scalars, no transform): with
// y_j = x omega_2n omega_n^j, y_j^n = -x^n, so
// sum_{k<n-1} y_j^k = (y_j^(n-1) - 1) / (y_j - 1) = -(x^n + y_j) / (y_j (y_j - 1))
// and sigma_j = 2 (x^n + y_j) / (y_j (y_j - 1)); x = 0 and x^n = -1, where
// a denominator vanishes, are drawn again.
void CheckH(const InitialZkey& init, const ZkeyFile& key, int threads) {
  const size_t n = init.domainSize();
  ff::Element x, xn;
  do {
    x = SystemRandomElement();
    // n is at once the exponent and the domain size; x^n is computed once and reused for each
    // sigma below.
    xn.Exp(x, ff::Limbs{n, 0, 0, 0});
  } while (x.IsZero() || (xn + ff::Element::One()).IsZero());
  const G1Affine r1 = init.VanishingCombination(x, threads).ToAffine();
  const ff::Element c = x * prover::RootOfUnity(init.log2n() + 1);
  const ff::Element& w = prover::RootOfUnity(init.log2n());
  const ff::Element two = ff::Element::FromUint64(2);
  std::vector<ff::Limbs> s(std::min(n, kChunk));
  std::vector<G1Affine> pts(std::min(n, kChunk));
  const std::span<const uint8_t> body = key.Body(binfmt::kSecH);
  G1Jacobian r2 = G1Jacobian::Identity();
  constexpr size_t kPiece = 1024;
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t m = std::min(n - at, kChunk);
    const std::span<const uint8_t> range = body.subspan(at * 64, m * 64);
    std::memcpy(static_cast<void*>(pts.data()), range.data(), range.size());
    Done(key, range);
    if (Status st = CheckPoints(std::span<const G1Affine>(pts).first(m), binfmt::kSecH, at, threads)) {
      throw Unsound{st->message};
    }
    // Work is handed out in pieces of 1024 points, rounded up: m = 2500 gives three, the last
    // covering 2048 to 2499. Each piece writes its own stretch of `s`, so the threads need no
    // lock.
    ParallelRanges(threads, (m + kPiece - 1) / kPiece, 1, [&](size_t b0, size_t b1) {
      std::vector<ff::Element> y(kPiece), d(kPiece);
      for (size_t b = b0; b < b1; ++b) {
        const size_t lo = b * kPiece, hi = std::min(m, lo + kPiece);
        ff::Element wj;
        // The power starts from the index in the whole section, at + lo, so a piece depends
        // neither on its neighbours nor on the order in which threads run.
        wj.Exp(w, ff::Limbs{at + lo, 0, 0, 0});
        for (size_t i = lo; i < hi; ++i, wj.MulAssign(w)) {
          y[i - lo] = c * wj;
          d[i - lo] = y[i - lo] * (y[i - lo] - ff::Element::One());
        }
        // Replaces the denominators by their inverses together, which needs every one to be
        // non-zero. y = 0 would take x = 0, and y = 1 would give 1 = y^n = -x^n; the draw loop
        // above excludes both.
        ff::BatchInverse(std::span(d).first(hi - lo));
        // For n = 2 the formula can be checked by hand: x^2 = -y^2, so 2 (y - y^2) / (y (y - 1)) =
        // -2, which is -2 times the one-term sum.
        for (size_t i = lo; i < hi; ++i) s[i] = (two * (xn + y[i - lo]) * d[i - lo]).Regular();
      }
    });
    r2.Add(r2, curve::MsmG1(std::span<const G1Affine>(pts).first(m), std::span<const ff::Limbs>(s).first(m), threads));
  }
  // r1 must be delta times r2. The pair delta2 and generator has that same ratio, so the secret
  // behind delta is never needed.
  if (!SameRatio(r1, r2.ToAffine(), key.delta2, G2Affine::Generator())) {
    throw Unsound{"section 9 (H points) does not match the ptau's powers over delta"};
  }
}

}  // namespace

Result<ZkeyVerdict> VerifyZkey(const binfmt::R1csFile& r1cs, const Ptau& ptau, const ZkeyFile& key,
                               const StageFn& progress, int threads) {
  ZkeyVerdict v;
  try {
    if (progress) progress("checking " + std::to_string(key.records.size()) + " contributions");
    // Needs only the key, so a broken chain is reported before the initial key is built from the
    // circuit and the ptau.
    CheckRecords(key);
    Result<InitialZkey> init = InitialZkey::Make(r1cs, ptau, threads);
    if (!init.ok()) return init.error();
    // Must precede the stream and CheckH: CheckH takes n from the initial key but indexes the
    // key's H section, whose size was checked against the key's own domain size.
    if (init->nVars() != key.nVars || init->nPublic() != key.nPublic || init->domainSize() != key.domainSize) {
      throw Unsound{"different circuit parameters: the key has " + std::to_string(key.nVars) + " variables, " +
                    std::to_string(key.nPublic) + " public, domain " + std::to_string(key.domainSize) +
                    "; the circuit " + std::to_string(init->nVars()) + ", " + std::to_string(init->nPublic()) + ", " +
                    std::to_string(init->domainSize())};
    }
    VerifySink sink(key, threads);
    // The sink throws at the first difference, in which case circuitHash in the verdict stays
    // zero. The C sums may be read only after this call.
    v.circuitHash = init->Stream(sink, progress, threads);
    if (progress) progress("C and H against the initial key");
    if (!SameRatio(sink.cInit_.ToAffine(), sink.cKey_.ToAffine(), key.delta2, G2Affine::Generator())) {
      throw Unsound{"section 8 (C points) does not match the initial key over delta"};
    }
    CheckH(*init, key, threads);
  } catch (const Unsound& u) {
    // An unsound key is a successful result with a problem named, not an Error. Callers have to
    // look at `problem` as well as at ok().
    v.problem = u.problem;
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
  return v;
}

}  // namespace g16::ceremony
