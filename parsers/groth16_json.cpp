// The groth16-dialect JSON files, in the JS setup tool's exact text form.
#include "parsers/groth16_json.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "curve/pairing.hpp"
#include "parsers/point_text.hpp"

namespace g16::parsers {
namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// One document: the JS tool indents by one space.
struct Doc {
  rapidjson::StringBuffer buf;
  Writer w{buf};
  Doc() { w.SetIndent(' ', 1); }
  std::string Text() const { return std::string(buf.GetString(), buf.GetSize()); }
};

void Str(Writer& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
void Pair(Writer& w, const curve::Fp2& f) {
  w.StartArray();
  WriteNumber(w, f.c0);
  WriteNumber(w, f.c1);
  w.EndArray();
}

// Two F_p6 halves of three F_p2 pairs each, real parts first.
void WriteFp12(Writer& w, const curve::Fp12& f) {
  w.StartArray();
  for (const curve::Fp6* half : {&f.c0, &f.c1}) {
    w.StartArray();
    for (const curve::Fp2* c : {&half->c0, &half->c1, &half->c2}) Pair(w, *c);
    w.EndArray();
  }
  w.EndArray();
}

}  // namespace

std::string ProofToGroth16Json(const types::Proof& p) {
  Doc doc;
  Writer& w = doc.w;
  w.StartObject();
  w.Key("pi_a");
  WriteG1(w, p.A);
  w.Key("pi_b");
  WriteG2(w, p.B);
  w.Key("pi_c");
  WriteG1(w, p.C);
  w.Key("protocol");
  w.String("groth16");
  w.Key("curve");
  w.String("bn128");
  w.EndObject();
  return doc.Text();
}

std::string ScalarsToGroth16Json(const std::vector<mpz_class>& values) {
  Doc doc;
  Writer& w = doc.w;
  w.StartArray();
  for (const mpz_class& v : values) Str(w, v.get_str(10));
  w.EndArray();
  return doc.Text();
}

std::string VkToGroth16Json(const types::Vk& vk) {
  Doc doc;
  Writer& w = doc.w;
  w.StartObject();
  w.Key("protocol");
  w.String("groth16");
  w.Key("curve");
  w.String("bn128");
  w.Key("nPublic");
  w.Int64(static_cast<int64_t>(vk.IC.size()) - 1);
  w.Key("vk_alpha_1");
  WriteG1(w, vk.Alpha);
  w.Key("vk_beta_2");
  WriteG2(w, vk.Beta);
  w.Key("vk_gamma_2");
  WriteG2(w, vk.Gamma);
  w.Key("vk_delta_2");
  WriteG2(w, vk.Delta);
  // The JS tool's final exponentiation raises to the same multiple of
  // (p^12 - 1) / r as curve::Pairing (checked on its files byte for byte).
  w.Key("vk_alphabeta_12");
  WriteFp12(w, curve::Pairing(vk.Alpha, vk.Beta));
  w.Key("IC");
  w.StartArray();
  for (const types::G1& p : vk.IC) WriteG1(w, p);
  w.EndArray();
  w.EndObject();
  return doc.Text();
}

}  // namespace g16::parsers
