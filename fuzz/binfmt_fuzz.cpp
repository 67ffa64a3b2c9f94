// libFuzzer entry for the binary container readers (.zkey, .wtns, .r1cs),
// chosen by the input's magic the way the command recognises files.
//
// Besides "no crash, no leak, no out-of-bounds read": a key that loads passes
// the full check except for B2's subgroup and header points at infinity
// (which a load leaves to the full check and the caller),
// and what the writers make of an accepted file reads back to the same bytes.
//
// With G16_FUZZ_WRITE_SEEDS=DIR the executable writes small valid files of
// each kind into DIR and exits (seeds for machines without the fixtures).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "binfmt/binfmt.hpp"
#include "binfmt/tests/key_builder.hpp"

namespace {

using namespace g16;

void Require(bool ok) {
  if (!ok) std::abort();
}

void FuzzZkey(std::span<const uint8_t> in) {
  Result<types::ProvingKey> pk = binfmt::ReadZkey(in, nullptr, 1);
  if (!pk.ok()) return;
  Result<std::vector<uint8_t>> out = binfmt::EncodeZkey(*pk);
  Require(out.ok());
  Result<types::ProvingKey> back = binfmt::ReadZkey(*out, nullptr, 1);
  Require(back.ok());
  Result<std::vector<uint8_t>> again = binfmt::EncodeZkey(*back);
  Require(again.ok() && *again == *out);
  if (pk->nVars <= 64) {
    Status full = binfmt::CheckZkeyFull(*pk, 1);
    Require(!full || full->message.find("subgroup") != std::string::npos ||
            full->message.find("point at infinity") != std::string::npos);
  }
}

void FuzzWtns(std::span<const uint8_t> in) {
  Result<std::vector<ff::Limbs>> w = binfmt::ReadWtns(in);
  if (!w.ok()) return;
  const std::vector<uint8_t> out = binfmt::EncodeWtns(*w);
  Result<std::vector<ff::Limbs>> back = binfmt::ReadWtns(out);
  Require(back.ok() && *back == *w);
}

void FuzzR1cs(std::span<const uint8_t> in) {
  Result<binfmt::R1cs> r = binfmt::ReadR1cs(in);
  // The in-place reader accepts exactly what the decoding one does, and walks its terms.
  Result<binfmt::R1csFile> f = binfmt::R1csFile::FromBytes(std::vector<uint8_t>(in.begin(), in.end()));
  Require(r.ok() == f.ok());
  if (!r.ok()) return;
  Require(r->lc.size() == 3 * size_t{r->nConstraints} + 1 && r->lc.back() == r->terms.size());
  for (const binfmt::R1csTerm& t : r->terms) Require(t.wire < r->nWires);
  size_t seen = 0;
  f->ForEachTerm([&](uint32_t, int, uint32_t wire, const uint8_t*) {
    Require(seen < r->terms.size() && r->terms[seen].wire == wire);
    ++seen;
  });
  Require(seen == r->terms.size());
}

void WriteSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const types::ProvingKey pk = binfmt::testing::RandomKey(1, 6, 2, 8, 2);
  Require(!binfmt::WriteZkey(pk, dir / "small.zkey"));
  const std::vector<ff::Limbs> w = {{1, 0, 0, 0}, {7, 0, 0, 0}, {0, 0, 0, 0}};
  Require(!binfmt::WriteWtns(w, dir / "small.wtns"));
  // One constraint w1 * w1 = w2 over three wires, with a label section.
  auto r1cs = binfmt::ContainerWriter::ToFile(dir / "small.r1cs");
  Require(r1cs.ok());
  binfmt::ContainerWriter& o = **r1cs;
  o.Begin("r1cs", 1, 3);
  o.SectionHeader(1, 64);
  o.WriteU32(32);
  o.Write(ff::Element::kModulus.data(), 32);
  for (uint32_t v : {3u, 1u, 1u, 0u}) o.WriteU32(v);
  o.WriteU64(3);
  o.WriteU32(1);
  o.SectionHeader(2, 3 * 4 + 3 * 36);
  for (uint32_t wire : {1u, 1u, 2u}) {
    const ff::Limbs one = {1, 0, 0, 0};
    o.WriteU32(1);
    o.WriteU32(wire);
    o.Write(one.data(), 32);
  }
  o.SectionHeader(3, 3 * 8);
  for (uint64_t label : {0ull, 1ull, 2ull}) o.WriteU64(label);
  Require(!o.Commit());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("G16_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  switch (binfmt::DetectKind(in)) {
    case binfmt::FileKind::kWtns: FuzzWtns(in); break;
    case binfmt::FileKind::kR1cs: FuzzR1cs(in); break;
    default: FuzzZkey(in); break;
  }
  return 0;
}
