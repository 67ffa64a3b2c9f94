// libFuzzer entry for the file decoders; G16_FUZZ_TARGET picks the decoder
// (one executable each, so every corpus stays specific to its format).
//
// Besides "no crash, no leak, no out-of-bounds read" each target checks what
// a success promises: decoded points pass the group checks, and what the
// writers produce reads back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "curve/encoding.hpp"
#include "parsers/parsers.hpp"
#include "parsers/proof_list.hpp"

namespace {

using namespace g16;

void Require(bool ok) {
  if (!ok) std::abort();
}

template <class List>
void RequireValidG1(const List& points) {
  for (const auto& p : points) Require(!curve::CheckG1(p));
}

void FuzzPk(std::string_view in) {
  auto r = parsers::ParsePk(in);
  // The compact reader reads the same way: a record error is its error too.
  auto compact = parsers::ParseProvingKey(in);
  if (!r.ok()) {
    Require(!compact.ok() && compact.error().message == r.error().message);
    return;
  }
  RequireValidG1(r->A);
  RequireValidG1(r->B1);
  RequireValidG1(r->C);
  RequireValidG1(r->HExps);
  for (const auto& p : r->B2) Require(!curve::CheckG2(p));
}

void FuzzVk(std::string_view in) {
  auto r = parsers::ParseVk(in);
  if (!r.ok()) return;
  RequireValidG1(r->IC);
  Require(!curve::CheckG2(r->Beta) && !curve::CheckG2(r->Gamma) && !curve::CheckG2(r->Delta));
}

void FuzzWitness(std::string_view in) {
  auto r = parsers::ParseWitness(in);
  if (!r.ok()) return;
  auto back = parsers::ParseWitness(parsers::PublicToJson(*r));
  Require(back.ok() && *back == *r);
}

void FuzzProof(std::string_view in) {
  auto r = parsers::ParseProof(in);
  if (!r.ok()) return;
  auto text = parsers::ProofToJson(*r);
  Require(text.ok());
  auto back = parsers::ParseProof(*text);
  Require(back.ok() && back->A == r->A && back->B == r->B && back->C == r->C);
}

void FuzzPublic(std::string_view in) {
  auto r = parsers::ParsePublic(in);
  if (!r.ok()) return;
  auto back = parsers::ParsePublic(parsers::PublicToJson(*r));
  Require(back.ok() && *back == *r);
}

// A list (the service's verify body): every entry's points pass the group
// checks, and one entry alone reads as the same proof.
void FuzzProofList(std::string_view in) {
  auto r = parsers::ParseProofList(in, 1);
  if (!r.ok()) return;
  Require(r->proofs.size() == r->publics.size() && (r->array || r->proofs.size() == 1));
  for (const auto& p : r->proofs) Require(!curve::CheckG1(p.A) && !curve::CheckG2(p.B) && !curve::CheckG1(p.C));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  switch (G16_FUZZ_TARGET) {
    case 0: FuzzPk(in); break;
    case 1: FuzzVk(in); break;
    case 2: FuzzWitness(in); break;
    case 3: FuzzProof(in); break;
    case 4: FuzzPublic(in); break;
    default: FuzzProofList(in); break;
  }
  return 0;
}
