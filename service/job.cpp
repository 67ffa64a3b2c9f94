#include "service/job.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

#include "parsers/parsers.hpp"

namespace g16::service {

size_t MaxWitnessBytes(const KeyInfo& key) {
  return static_cast<size_t>(key.nVars) * 128 + (size_t{1} << 16);
}

std::string ErrorAnswer(const Refusal& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("error");
  w.String(r.message.data(), static_cast<rapidjson::SizeType>(r.message.size()));
  w.Key("kind");
  w.String(r.kind.data(), static_cast<rapidjson::SizeType>(r.kind.size()));
  w.EndObject();
  return {buf.GetString(), buf.GetSize()};
}

Result<Outcome<AnswerFiles>> ReadAnswer(std::string_view answer) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseIterativeFlag>(answer.data(), answer.size());
  if (d.HasParseError() || !d.IsObject()) return Error{"a result that is not a JSON object"};
  if (auto e = d.FindMember("error"); e != d.MemberEnd()) {
    auto k = d.FindMember("kind");
    if (!e->value.IsString() || k == d.MemberEnd() || !k->value.IsString()) return Error{"a malformed error result"};
    // The kind is one of the fixed names, with the status an HTTP front end
    // answers it with; an unknown one is kept as "internal".
    static constexpr std::pair<std::string_view, int> kKinds[] = {
        {"bad_request", 400}, {"witness_mismatch", 400}, {"body_too_large", 413},
        {"unsatisfied", 422}, {"max_deliver", 500}, {"prove_error", 500}};
    Refusal r{500, "internal", e->value.GetString()};
    for (const auto& [kind, status] : kKinds)
      if (kind == k->value.GetString()) r.kind = kind, r.status = status;
    return Outcome<AnswerFiles>(std::move(r));
  }
  // A job's answer is {"proof":P,"public":Q} with Q an array of numeric texts, so
  // the last ',"public":' is where P ends; the texts are cut out rather than
  // written again, which keeps their spacing.
  constexpr std::string_view kHead = "{\"proof\":", kMid = ",\"public\":";
  const size_t mid = answer.rfind(kMid);
  if (!answer.starts_with(kHead) || !answer.ends_with('}') || mid == std::string_view::npos || mid < kHead.size())
    return Error{"a result that is neither a proof nor an error"};
  AnswerFiles f{std::string(answer.substr(kHead.size(), mid - kHead.size())),
                std::string(answer.substr(mid + kMid.size(), answer.size() - 1 - mid - kMid.size()))};
  if (!parsers::ParseProof(f.proof).ok() || !parsers::ParsePublic(f.pub).ok())
    return Error{"a result whose proof or public signals do not parse"};
  return Outcome<AnswerFiles>(std::move(f));
}

}  // namespace g16::service
