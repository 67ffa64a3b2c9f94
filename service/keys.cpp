#include "service/keys.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "core/failure.hpp"
#include "service/formats.hpp"
#include "service/key_files.hpp"
#include "parsers/parsers.hpp"
#include "parsers/proof_list.hpp"
#include "prover/key.hpp"
#include "prover/prover.hpp"
#include "types/key_check.hpp"
#include "verifier/batch.hpp"
#include "verifier/verifier.hpp"

namespace g16::service {

namespace {

Refusal BadBody(std::string message) { return {400, "bad_request", "request body: " + std::move(message)}; }

// The media type alone, lower case ("Application/JSON; charset=utf-8" -> "application/json").
std::string MediaType(std::string_view contentType) {
  std::string t(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  t.erase(0, std::min(t.size(), t.find_first_not_of(" \t")));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// A proof and its signals nest four deep; a document twice as deep is no
// request, and refusing it first keeps the recursive tree code below (writer,
// destructor) off deep input.
constexpr unsigned kMaxVerifyDepth = 8;

struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
  unsigned depth = 0;
  bool tooDeep = false;
  bool Default() { return true; }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool EndArray(rapidjson::SizeType) { return --depth, true; }
  bool Open() { return !(tooDeep = ++depth > kMaxVerifyDepth); }
};

// The number reader's error repeats the entry's text, which in a witness is a
// secret: the answer (and whatever logs it on the way) gets the problem alone.
std::string WithoutValue(std::string message) {
  for (const std::string_view prefix : {parsers::kErrBigIntPrefix, std::string_view("invalid hexadecimal digit ")}) {
    if (message.starts_with(prefix)) {
      std::string_view problem = prefix;
      while (problem.ends_with(' ') || problem.ends_with(':')) problem.remove_suffix(1);
      return std::string(problem) + " (a witness entry; its text is not repeated)";
    }
  }
  return message;
}

}  // namespace

bool ValidKeyName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-';
  });
}

Outcome<KeySpec> ParseKeySpec(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Refusal{0, "usage", "--key " + std::string(text) + ": want NAME=PK[,VK]"};
  KeySpec s;
  s.name = text.substr(0, eq);
  if (!ValidKeyName(s.name)) {
    return Refusal{0, "usage", "--key " + std::string(text) + ": the name must be 1 to 64 of A-Z a-z 0-9 _ . -"};
  }
  std::string_view files = text.substr(eq + 1);
  const size_t comma = files.rfind(',');
  s.pk = files.substr(0, comma);
  if (comma != std::string_view::npos) {
    s.vk = files.substr(comma + 1);
    if (s.vk.empty()) return Refusal{0, "usage", "--key " + std::string(text) + ": empty VK after the comma"};
  }
  if (s.pk.empty()) return Refusal{0, "usage", "--key " + std::string(text) + ": no proving key file"};
  return s;
}

std::shared_ptr<const LoadedKey> LoadedKey::Load(const KeySpec& keyArg, int threads) {
  std::shared_ptr<LoadedKey> k(new LoadedKey());
  std::string format;
  switch (const binfmt::FileKind kind = KindOf(keyArg.pk)) {
    case binfmt::FileKind::kZkey:
      k->key_ = LoadZkeyKey(keyArg.pk, threads);
      if (Status s = binfmt::CheckZkeyFull(k->key_, threads)) Fail(keyArg.pk, s->message);
      format = "zkey";
      break;
    case binfmt::FileKind::kWtns:
    case binfmt::FileKind::kR1cs: Fail(keyArg.pk, std::string("not a proving key but ") + KindName(kind));
    // Anything else goes to the JSON reader, whose errors say what is wrong.
    default:
      // Every key-only check `g16 prove` makes, so that a request can only fail on its own witness.
      k->key_ = LoadLegacyProvingKey(keyArg.pk, threads);
      format = "legacy";
      break;
  }
  const types::ProvingKey& key = k->key_;
  if (Status s = prover::CheckKeyShape(key)) Fail(keyArg.pk, s->message);
  if (!keyArg.vk.empty()) {
    types::Vk vk = Take(parsers::ParseVk(ReadFile(keyArg.vk)), keyArg.vk);
    if (vk.IC.empty()) Fail(keyArg.vk, "no IC points");
    if (Status s = types::CheckVk(vk)) Fail(keyArg.vk, s->message);
    if (auto w = types::ForgeableKeyWarning(vk)) Warn(keyArg.vk, *w);
    // A VK of another circuit would call every proof of this key invalid.
    if (vk.IC.size() != static_cast<size_t>(key.nPublic) + 1)
      Fail(keyArg.vk, std::to_string(vk.IC.size() - 1) + " public signals, but " + keyArg.pk + " has " +
                        std::to_string(key.nPublic));
    k->vk_ = std::move(vk);
  }
  k->info_ = {keyArg.name, format, key.nVars, key.nPublic, key.domainSize, k->vk_.has_value()};
  return k;
}

Outcome<ProveJob> LoadedKey::Prepare(std::string_view body, std::string_view contentType) const {
  const auto mismatch = [this](const std::string& why) {
    return Refusal{400, "witness_mismatch", info_.name + ", request body: do not fit together: " + why};
  };
  const size_t nVars = static_cast<size_t>(key_.nVars), nPublic = static_cast<size_t>(key_.nPublic);
  struct Witness {
    std::vector<ff::Limbs> values;
    std::vector<mpz_class> pub;  // entries 1 .. nPublic, as `g16 prove` writes them
    ~Witness() { WipeValues(values); }
  };
  auto w = std::make_shared<Witness>();
  if (MediaType(contentType) == "application/octet-stream") {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // As `g16 prove`: a .wtns names its count, which must be the key's, before its values are read.
    Result<uint32_t> count = binfmt::WtnsCount(bytes);
    if (!count.ok()) return BadBody(count.error().message);
    if (*count != nVars) return mismatch(WitnessCountMismatch(*count, key_.nVars));
    Result<std::vector<ff::Limbs>> values = binfmt::ReadWtns(bytes);
    if (!values.ok()) return BadBody(values.error().message);
    w->values = std::move(*values);
    w->pub = ToWitness({w->values.begin() + 1, w->values.begin() + 1 + static_cast<ptrdiff_t>(nPublic)});
  } else {
    Result<types::Witness> json = parsers::ParseWitness(body);
    if (!json.ok()) return BadBody(WithoutValue(json.error().message));
    struct Wipe {
      types::Witness& w;
      ~Wipe() { WipeValues(w); }
    } wipe{*json};
    // `g16 prove`'s message for this key form.
    if (json->size() < nVars) {
      return mismatch(key_.format == types::KeyFormat::kLegacy ? prover::ShortWitness(json->size(), key_.nVars)
                                                               : WitnessCountMismatch(json->size(), key_.nVars));
    }
    // Connection threads only parse: one thread.
    w->values = ToValues(*json, 1);
    // A legacy key's public signals stand as sent; a zkey's are the values a proof takes.
    if (key_.format == types::KeyFormat::kLegacy)
      w->pub.assign(json->begin() + 1, json->begin() + 1 + static_cast<ptrdiff_t>(nPublic));
    else
      w->pub = ToWitness({w->values.begin() + 1, w->values.begin() + 1 + static_cast<ptrdiff_t>(nPublic)});
  }
  // The service holds its keys until every job has run.
  return ProveJob{[this, w = std::shared_ptr<const Witness>(std::move(w))](int threads) -> Outcome<FinishJob> {
    prover::ProveOptions o;
    o.threads = threads;
    o.diagnostics = false;
    o.workspace = &workspace_;
    auto check = std::make_shared<ProofCheck>();
    check->Arm(o);
    Result<types::Proof> proof = prover::GenerateProof(key_, w->values, o);
    if (!proof.ok()) return Refusal{500, "prove_error", info_.name + ": " + proof.error().message};
    return FinishJob{[this, w, check, proof = std::move(*proof)]() -> Outcome<std::string> {
      // As `g16 prove`: no answer is a proof that the key's verifier refuses.
      if (Status s = check->Check(key_, w->values, proof))
        return Refusal{422, "unsatisfied", "request body: " + s->message};
      Result<ProofFiles> files = ProofToFiles(key_.format, proof, w->pub);
      if (!files.ok()) return Refusal{500, "prove_error", info_.name + ": " + files.error().message};
      return "{\"proof\":" + files->proof + ",\"public\":" + files->pub + "}";
    }};
  }};
}

Outcome<std::string> ProveJob::operator()(int threads) const {
  Outcome<FinishJob> finish = prove(threads);
  if (!finish.ok()) return finish.refusal();
  return finish.value()();
}

Outcome<Verdict> LoadedKey::Verify(std::string_view body) const {
  if (!vk_) {
    return Refusal{404, "no_verification_key",
                   "key " + info_.name + " has no verification key (--key " + info_.name + "=PK,VK)"};
  }
  DepthCheck depth;
  rapidjson::MemoryStream in(body.data(), body.size());
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseIterativeFlag>(in, depth);
  if (depth.tooDeep) return BadBody("nested more than " + std::to_string(kMaxVerifyDepth) + " deep");
  Result<parsers::ProofList> list = parsers::ParseProofList(body);
  if (!list.ok()) return BadBody(list.error().message);
  // As `g16 verify`: signals that do not belong to the key are an error, not an invalid proof.
  for (size_t e = 0; e < list->publics.size(); ++e) {
    const std::vector<mpz_class>& pub = list->publics[e];
    const std::string entry = list->array ? "entry " + std::to_string(e) + ": " : "";
    if (pub.size() + 1 != vk_->IC.size()) {
      return BadBody(entry + std::to_string(pub.size()) + " public signals, but key " + info_.name + " expects " +
                     std::to_string(vk_->IC.size() - 1));
    }
    for (size_t i = 0; i < pub.size(); ++i)
      if (sgn(pub[i]) < 0 || pub[i] >= types::R)
        return BadBody(entry + "public signal " + std::to_string(i + 1) + " is not in [0, r)");
  }
  if (!list->array) return Verdict{{verifier::Verify(*vk_, list->proofs[0], list->publics[0])}, false};
  return Verdict{verifier::VerifyBatch(*vk_, list->proofs, list->publics), true};
}

}  // namespace g16::service
