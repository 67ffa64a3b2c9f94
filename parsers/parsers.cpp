// Proofs and public signals out: compact JSON with decimal coordinate strings.
#include "parsers/parsers.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "curve/encoding.hpp"

namespace g16::parsers {
namespace {

// The unsigned decimal value of one 32-byte big-endian coordinate.
std::string Decimal32(const uint8_t* bytes) {
  mpz_class v;
  mpz_import(v.get_mpz_t(), 32, 1, 1, 1, 0, bytes);
  return v.get_str(10);
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

bool WriteStrings(Writer& w, std::initializer_list<std::string> items) {
  bool ok = w.StartArray();
  for (const auto& s : items) ok = ok && w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return ok && w.EndArray();
}

// G1 as [x, y, "1"]: bytes 0-31 and 32-63 of the encoding.
bool WriteG1(Writer& w, const types::G1& p) {
  uint8_t b[64];
  curve::EncodeG1(p, b);
  return WriteStrings(w, {Decimal32(b), Decimal32(b + 32), "1"});
}

// G2 as [[x.c0, x.c1], [y.c0, y.c1], ["1", "0"]]: real coefficient first,
// while the encoding holds x.c1 | x.c0 | y.c1 | y.c0.
bool WriteG2(Writer& w, const types::G2& p) {
  uint8_t b[128];
  curve::EncodeG2(p, b);
  return w.StartArray() && WriteStrings(w, {Decimal32(b + 32), Decimal32(b)}) &&
         WriteStrings(w, {Decimal32(b + 96), Decimal32(b + 64)}) && WriteStrings(w, {"1", "0"}) &&
         w.EndArray();
}

}  // namespace

Result<std::string> ProofToJson(const types::Proof& p) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  bool ok = w.StartObject() && w.Key("pi_a") && WriteG1(w, p.A) && w.Key("pi_b") && WriteG2(w, p.B) &&
            w.Key("pi_c") && WriteG1(w, p.C) && w.Key("protocol") && w.String("groth") && w.EndObject();
  if (!ok) return Error{"cannot write the proof as JSON"};
  return std::string(buf.GetString(), buf.GetSize());
}

std::vector<std::string> ArrayBigIntToString(const std::vector<mpz_class>& bi) {
  std::vector<std::string> out;
  out.reserve(bi.size());
  for (const auto& v : bi) out.push_back(v.get_str(10));
  return out;
}

std::string PublicToJson(const std::vector<mpz_class>& signals) {
  if (signals.empty()) return "null";
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartArray();
  for (const auto& s : ArrayBigIntToString(signals)) w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace g16::parsers
