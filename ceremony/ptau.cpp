/*
 * Reads, checks and writes the sections of a ptau file, and computes the challenge a ceremony
 * starts from. OpenPtau maps a file and hands its bytes to ReadPtau, which takes the power from
 * the header, derives the size each point section must have from it, and then parses the
 * contribution records. Points are not decoded at that stage: Ptau::Points copies ranges of them
 * out on demand, relying on the sizes already checked. The writers mirror the readers field by
 * field, so a change of layout has to be made in both.
 */
#include "ceremony/ptau.hpp"

#include <cstring>

#include "curve/fp.hpp"

namespace g16::ceremony {

// For power 3, tauG1 holds 2 * 8 - 1 = 15 points and tauG2, alphaTauG1 and betaTauG1 hold 8 each.
// An id that is not a section of powers gives 0.
uint64_t PowerCount(uint32_t section, uint32_t power) {
  switch (section) {
    case kTauG1: return (uint64_t{2} << power) - 1;
    case kTauG2:
    case kAlphaTauG1:
    case kBetaTauG1: return uint64_t{1} << power;
    case kBetaG2: return 1;
    default: return 0;
  }
}

uint64_t LagrangeCount(uint32_t section, uint32_t power) {
  // Blocks 2^0 .. 2^P back to back: 2^(P+1) - 1 points; tauG1 one block more.
  return section == kLagrangeTauG1 ? (uint64_t{4} << power) - 1 : (uint64_t{2} << power) - 1;
}

const char* SectionName(uint32_t section) {
  switch (section) {
    case kHeader: return "header";
    case kTauG1: return "tauG1";
    case kTauG2: return "tauG2";
    case kAlphaTauG1: return "alphaTauG1";
    case kBetaTauG1: return "betaTauG1";
    case kBetaG2: return "betaG2";
    case kContributions: return "contributions";
    case kLagrangeTauG1: return "lagrange tauG1";
    case kLagrangeTauG2: return "lagrange tauG2";
    case kLagrangeAlphaTauG1: return "lagrange alphaTauG1";
    case kLagrangeBetaTauG1: return "lagrange betaTauG1";
    default: return "unknown";
  }
}

std::string CutName(const std::string& utf8) {
  // Count UTF-16 code units; a supplementary character cut in half leaves a
  // lone surrogate, which the JS tool's UTF-8 encoder writes as U+FFFD.
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < utf8.size() && units < 64;) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte alone gives the length of the sequence; continuation bytes are not checked. If
    // the text ends inside a sequence, append stops at the end of the string.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (len == 4) {
      // After 63 ASCII characters a four-byte character would need units 64 and 65, so the result
      // is those 63 bytes plus the 3 of U+FFFD.
      if (units + 2 > 64) {
        out += "\xEF\xBF\xBD";
        break;
      }
      units += 2;
    } else {
      units += 1;
    }
    out.append(utf8, i, len);
    i += len;
  }
  return out;
}

// Types are written in ascending order, which ParseParameters insists on. Types 1 and 3 carry a
// length byte, type 2 is a single bare value. A name "ab" on a record of type 0 gives the four
// bytes 1, 2, 'a', 'b'; a missing or empty name writes nothing.
std::vector<uint8_t> EncodeParameters(const Contribution& c) {
  std::vector<uint8_t> p;
  if (c.name && !c.name->empty()) {
    const std::string n = CutName(*c.name);
    p.push_back(1);
    // The length fits its byte: CutName keeps at most 64 units of at most 3 bytes each, 192 in
    // all.
    p.push_back(static_cast<uint8_t>(n.size()));
    p.insert(p.end(), n.begin(), n.end());
  }
  if (c.type == 1) {
    p.push_back(2);
    p.push_back(c.beaconExp.value_or(0));
    const std::vector<uint8_t>& h = c.beaconHash ? *c.beaconHash : std::vector<uint8_t>{};
    p.push_back(3);
    p.push_back(static_cast<uint8_t>(h.size()));
    p.insert(p.end(), h.begin(), h.end());
  }
  return p;
}

namespace {
template <class T>
void Append(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
// Parameters have varying lengths, so a record can start at any offset; memcpy avoids an unaligned
// read.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

void WriteRecord(const Contribution& c, std::vector<uint8_t>& out) {
  Append(out, c.tauG1);
  Append(out, c.tauG2);
  Append(out, c.alphaG1);
  Append(out, c.betaG1);
  Append(out, c.betaG2);
  uint8_t key[kPublicKeySize];
  WritePublicKeyLem(c.key, key);
  out.insert(out.end(), key, key + sizeof key);
  out.insert(out.end(), c.partialHash.begin(), c.partialHash.end());
  out.insert(out.end(), c.nextChallenge.begin(), c.nextChallenge.end());
  Append(out, c.type);
  const std::vector<uint8_t> params = EncodeParameters(c);
  // The length goes ahead of the parameters, so they are encoded into their own vector first.
  Append(out, static_cast<uint32_t>(params.size()));
  out.insert(out.end(), params.begin(), params.end());
}

Status ParseParameters(std::span<const uint8_t> params, const std::string& which, Contribution& c) {
  const uint8_t* q = params.data();
  const size_t len = params.size();
  size_t k = 0;
  int last = 0;
  while (k < len) {
    const uint8_t t = q[k++];
    // Starting from last = 0, this one test refuses type 0, repeated types and descending types.
    if (t <= last || t > 3) return Error{which + ": parameters out of order or of unknown type"};
    last = t;
    if (k >= len) return Error{which + ": parameter without a value"};
    if (t == 2) {
      c.beaconExp = q[k++];
      continue;
    }
    const uint8_t l = q[k++];
    // k never exceeds len here, so the subtraction cannot wrap.
    if (len - k < l) return Error{which + ": parameter runs past its record"};
    if (t == 1) c.name = std::string(reinterpret_cast<const char*>(q + k), l);
    else c.beaconHash = std::vector<uint8_t>(q + k, q + k + l);
    k += l;
  }
  // Reads c.type, so the caller must set it before parsing the parameters.
  if (c.type == 1 && (!c.beaconExp || !c.beaconHash)) return Error{which + ": a beacon without its parameters"};
  return std::nullopt;
}

Result<std::vector<Contribution>> ParseContributions(std::span<const uint8_t> body) {
  if (body.size() < 4) return Error{"contributions section shorter than its count"};
  const uint32_t n = Load<uint32_t>(body.data());
  std::vector<Contribution> out;
  size_t at = 4;
  // n comes from the file and nothing is reserved from it; a count that is too large ends with an
  // error at the first record the section cannot hold.
  for (uint32_t i = 0; i < n; ++i) {
    const std::string which = "contribution " + std::to_string(i + 1);
    // at stays within body.size() because each advance is checked first, which keeps this unsigned
    // subtraction from wrapping.
    if (body.size() - at < kRecordFixedSize) return Error{which + " is cut short"};
    const uint8_t* p = body.data() + at;
    Contribution c;
    c.tauG1 = Load<curve::G1Affine>(p);
    c.tauG2 = Load<curve::G2Affine>(p + 64);
    c.alphaG1 = Load<curve::G1Affine>(p + 192);
    c.betaG1 = Load<curve::G1Affine>(p + 256);
    c.betaG2 = Load<curve::G2Affine>(p + 320);
    c.key = ReadPublicKeyLem(p + 448);
    // The offsets are running sums of WriteRecord's fields: 448 bytes of points, 768 of key
    // (1216), 216 of partial hash (1432), 64 of challenge (1496).
    std::memcpy(c.partialHash.data(), p + 1216, kPartialHashSize);
    std::memcpy(c.nextChallenge.data(), p + 1432, kDigestSize);
    c.type = Load<uint32_t>(p + 1496);
    const uint32_t len = Load<uint32_t>(p + 1500);
    at += kRecordFixedSize;
    if (body.size() - at < len) return Error{which + ": parameters run past the section"};
    if (c.type > 1) return Error{which + ": unknown type " + std::to_string(c.type)};
    if (Status st = ParseParameters(body.subspan(at, len), which, c)) return *st;
    at += len;
    out.push_back(std::move(c));
  }
  if (at != body.size()) return Error{"contributions section has bytes after its records"};
  return out;
}

// One section is enough to ask about, since ReadPtau accepts the Lagrange sections only as a full
// set.
bool Ptau::HasLagrange() const { return container.Count(kLagrangeTauG1) > 0; }

// Takes for granted that the lookup succeeds. ReadPtau has already made it for the required
// sections; for a Lagrange section, ask HasLagrange first.
std::span<const uint8_t> Ptau::Body(uint32_t section) const { return container.Unique(section, SectionName(section)).value(); }

// first and out.size() count points, not bytes, and the range must lie inside the section: subspan
// does not check it.
template <class P>
void Ptau::Points(uint32_t section, uint64_t first, std::span<P> out) const {
  const std::span<const uint8_t> range = Body(section).subspan(first * sizeof(P), out.size() * sizeof(P));
  // Read from the file, not the mapping: the pages never join the resident set.
  if (file && file->CopyOut(range, out.data())) return;
  std::memcpy(out.data(), range.data(), range.size());
}
// The template's body is visible only here, so each point type used elsewhere needs its
// instantiation.
template void Ptau::Points<curve::G1Affine>(uint32_t, uint64_t, std::span<curve::G1Affine>) const;
template void Ptau::Points<curve::G2Affine>(uint32_t, uint64_t, std::span<curve::G2Affine>) const;

Result<Ptau> ReadPtau(std::span<const uint8_t> bytes) {
  Result<binfmt::Container> c = binfmt::ReadContainer(bytes, "ptau", 1);
  if (!c) return c.error();
  Ptau p;
  p.container = std::move(*c);
  auto unique = [&](uint32_t id) { return p.container.Unique(id, SectionName(id)); };
  auto header = unique(kHeader);
  if (!header) return header.error();
  if (header->size() != 44) return Error{"header section has " + std::to_string(header->size()) + " bytes, expected 44"};
  const uint8_t* h = header->data();
  if (Load<uint32_t>(h) != 32) return Error{"field elements of " + std::to_string(Load<uint32_t>(h)) + " bytes, not 32"};
  ff::Limbs q;
  std::memcpy(q.data(), h + 4, 32);
  if (ff::Compare(q, curve::Fp::kModulus) != 0) return Error{"not a bn128 file (another base field)"};
  p.power = Load<uint32_t>(h + 36);
  p.ceremonyPower = Load<uint32_t>(h + 40);
  // Bounding the power before sized runs keeps the shifts in PowerCount and LagrangeCount well
  // below 64 bits.
  if (p.power < 1 || p.power > kMaxPower) return Error{"power " + std::to_string(p.power) + " outside 1..28"};
  if (p.ceremonyPower < p.power || p.ceremonyPower > kMaxPower)
    return Error{"ceremony power " + std::to_string(p.ceremonyPower) + " below the power or above 28"};
  auto sized = [&](uint32_t id, uint64_t points) -> Status {
    auto b = unique(id);
    if (!b) return b.error();
    // For power 3, tauG1 must be 15 * 64 = 960 bytes and tauG2 8 * 128 = 1024.
    const uint64_t want = points * (IsG2Section(id) ? kG2Size : kG1Size);
    if (b->size() != want)
      return Error{"section " + std::to_string(id) + " (" + SectionName(id) + ") has " + std::to_string(b->size()) +
                   " bytes, expected " + std::to_string(want)};
    return std::nullopt;
  };
  for (uint32_t id = kTauG1; id <= kBetaG2; ++id)
    if (Status s = sized(id, PowerCount(id, p.power))) return *s;
  auto records = unique(kContributions);
  if (!records) return records.error();
  auto parsed = ParseContributions(*records);
  if (!parsed) return parsed.error();
  p.contributions = std::move(*parsed);
  // Finding even one of these sections makes all four compulsory, each with its exact size.
  const size_t lagrange = p.container.Count(kLagrangeTauG1) + p.container.Count(kLagrangeTauG2) +
                          p.container.Count(kLagrangeAlphaTauG1) + p.container.Count(kLagrangeBetaTauG1);
  if (lagrange != 0) {
    for (uint32_t id = kLagrangeTauG1; id <= kLagrangeBetaTauG1; ++id)
      if (Status s = sized(id, LagrangeCount(id, p.power))) return *s;
  }
  return p;
}

Result<Ptau> OpenPtau(const std::filesystem::path& path) {
  auto f = binfmt::MappedFile::Open(path);
  if (!f) return f.error();
  Result<Ptau> p = ReadPtau((*f)->bytes());
  // Set only on success; a Ptau that comes straight from ReadPtau is not given a file, and Points
  // then copies from the bytes in memory.
  if (p) p->file = *f;
  return p;
}

void WriteHeader(binfmt::ContainerWriter& w, uint32_t power, uint32_t ceremonyPower) {
  // 4 bytes of field size, 32 of modulus and two 4-byte powers make the 44 that ReadPtau demands.
  w.SectionHeader(kHeader, 44);
  w.WriteU32(32);
  w.Write(curve::Fp::kModulus.data(), 32);
  w.WriteU32(power);
  w.WriteU32(ceremonyPower);
}

void WriteContributions(binfmt::ContainerWriter& w, std::span<const Contribution> records) {
  std::vector<uint8_t> body(4);
  const auto count = static_cast<uint32_t>(records.size());
  std::memcpy(body.data(), &count, 4);
  for (const Contribution& c : records) WriteRecord(c, body);
  // The section header needs the size up front, so the whole body is built in memory before
  // anything is written.
  w.SectionHeader(kContributions, body.size());
  w.Write(body.data(), body.size());
}

// Hashes the digest of the empty input, then every section of powers with the generator in each
// place, as if tau, alpha and beta were all 1. The order of sections is part of the result.
Digest FirstChallenge(uint32_t power) {
  Blake2b h;
  h.Update(Blake2b512({}));
  const auto g1 = EncodeU(curve::G1Affine::Generator());
  const auto g2 = EncodeU(curve::G2Affine::Generator());
  // Whole runs of one point per update: the digest does not depend on the cut.
  std::vector<uint8_t> run;
  auto feed = [&](std::span<const uint8_t> point, uint64_t count) {
    constexpr uint64_t kRun = 4096;
    run.clear();
    // The buffer holds at most 4096 copies and is fed repeatedly. For power 13, tauG1's 16383
    // points go in as three full runs and one of 4095.
    for (uint64_t i = 0; i < std::min(count, kRun); ++i) run.insert(run.end(), point.begin(), point.end());
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min(kRun, count - done);
      h.Update(std::span(run).first(n * point.size()));
      done += n;
    }
  };
  feed(g1, PowerCount(kTauG1, power));
  feed(g2, PowerCount(kTauG2, power));
  feed(g1, PowerCount(kAlphaTauG1, power));
  feed(g1, PowerCount(kBetaTauG1, power));
  feed(g2, 1);
  return h.Final();
}

}  // namespace g16::ceremony
