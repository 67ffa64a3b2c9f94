// What a front end reads back from a result it did not make itself, and what
// it counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/groth16_json.hpp"
#include "prover/prover.hpp"
#include "service/job.hpp"
#include "service/metrics.hpp"
#include "setup/setup.hpp"

namespace {

using namespace g16::service;

// A real proof in the JS tool's indented form, as a zkey's job writes it.
std::string MakeProof() {
  // Small enough to prove at start-up: 4 constraints + 2 publics + 1 make 7 rows, hence a domain
  // of 8. The fixed seed gives the same key and witness on each run.
  g16::setup::Options o;
  o.constraints = 4;
  o.publics = 2;
  o.seed = 5;
  g16::Result<g16::setup::Circuit> c = g16::setup::GenerateCircuit(o);
  // This runs during static initialization, where no test assertion can report a failure, so an
  // empty string marks it and the first test checks for that.
  if (!c.ok()) return "";
  g16::prover::ProveOptions po;
  po.diagnostics = false;
  auto p = g16::prover::GenerateProof(c->pk, c->witness, po);
  return p.ok() ? g16::parsers::ProofToGroth16Json(p->proof) : "";
}
const std::string kProof = MakeProof();
// Written by hand, not taken from the circuit's witness. The line breaks and indents would expose
// any reformatting by ReadAnswer.
const std::string kPublic = "[\n \"37\",\n \"7\"\n]";

TEST(ReadAnswer, GivesBackTheJobsTextsUnchanged) {
  ASSERT_FALSE(kProof.empty());
  auto r = ReadAnswer("{\"proof\":" + kProof + ",\"public\":" + kPublic + "}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Two layers: the outer result says the text could be read as an answer, the inner one whether
  // that answer is a proof or a refusal.
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value().proof, kProof);
  EXPECT_EQ(r->value().pub, kPublic);
}

TEST(ReadAnswer, ErrorResultsKeepTheirKindAndStatus) {
  const struct {
    std::string kind;
    int status;
    std::string_view want;
  } cases[] = {{"bad_request", 400, "bad_request"},       {"witness_mismatch", 400, "witness_mismatch"},
               {"body_too_large", 413, "body_too_large"}, {"unsatisfied", 422, "unsatisfied"},
               {"max_deliver", 500, "max_deliver"},       {"prove_error", 500, "prove_error"},
               {"made_up", 500, "internal"}};
  for (const auto& c : cases) {
    // The status passed in is 0, so the expected one can only be derived from the kind; an unknown
    // kind such as made_up comes back as internal with 500. The quotes in the message test the
    // JSON escaping both ways.
    auto r = ReadAnswer(ErrorAnswer({0, c.kind, "z: \"quoted\" line"}));
    ASSERT_TRUE(r.ok()) << c.kind;
    ASSERT_FALSE(r->ok()) << c.kind;
    EXPECT_EQ(r->refusal().status, c.status) << c.kind;
    EXPECT_EQ(r->refusal().kind, c.want) << c.kind;
    EXPECT_EQ(r->refusal().message, "z: \"quoted\" line") << c.kind;
  }
}

TEST(ReadAnswer, RefusesWhatNoJobWrites) {
  // Among these are an error that is not a string, an error without its kind, a proof without
  // public signals, a signal that is not a number, and valid members in the wrong order: the proof
  // must come first.
  for (const std::string& bad : std::vector<std::string>{"", "[]", "{\"error\":1,\"kind\":\"x\"}", "{\"error\":\"e\"}", "{\"proof\":{}}",
        "{\"proof\":" + kProof + ",\"public\":[\"x\"]}", "{\"proof\":{\"pi_a\":1},\"public\":" + kPublic + "}",
        "{\"public\":" + kPublic + ",\"proof\":" + kProof + "}"}) {
    EXPECT_FALSE(ReadAnswer(bad).ok()) << bad;
  }
}

TEST(ProofMetrics, HistogramAndSeriesFromTheStart) {
  // Only b is verifiable, so a must get no verification lines; the last two flags turn on the
  // response and redelivery series.
  ProofMetrics m({{"a", "b"}, {"bad_request", "max_deliver"}, {"b"}, true, true});
  const std::string empty = m.Text();
  EXPECT_NE(empty.find("g16_proofs_total{key=\"b\"} 0\n"), std::string::npos);
  EXPECT_NE(empty.find("g16_failures_total{kind=\"max_deliver\"} 0\n"), std::string::npos);
  EXPECT_NE(empty.find("g16_verifications_total{key=\"b\",result=\"invalid\"} 0\n"), std::string::npos);
  EXPECT_EQ(empty.find("g16_verifications_total{key=\"a\""), std::string::npos);
  EXPECT_EQ(m.MeanProofSeconds(), 0);
  // The two times fall in different buckets: 0.3 lies between 0.25 and 0.5, and 7 between 5 and
  // 10. The cumulative counts are thus 0 at 0.25, 1 at 0.5 and 2 at 10, with a mean of 7.3 / 2 =
  // 3.65.
  m.Proof("a", 0.3);
  m.Proof("a", 7);
  m.Failure("bad_request");
  m.Redelivered();
  m.SetProving(true);
  m.Verification("b", false);
  // Statuses are not seeded, so the 503 line exists only after this call.
  m.Response(503);
  EXPECT_DOUBLE_EQ(m.MeanProofSeconds(), 3.65);
  const std::string t = m.Text("g16_extra 1\n");
  for (const char* want : {"g16_proofs_total{key=\"a\"} 2\n", "g16_prove_seconds_bucket{key=\"a\",le=\"0.25\"} 0\n",
                           "g16_prove_seconds_bucket{key=\"a\",le=\"0.5\"} 1\n",
                           "g16_prove_seconds_bucket{key=\"a\",le=\"10\"} 2\n",
                           "g16_prove_seconds_bucket{key=\"a\",le=\"+Inf\"} 2\n", "g16_prove_seconds_sum{key=\"a\"} 7.3\n",
                           "g16_failures_total{kind=\"bad_request\"} 1\n", "g16_redelivered_total 1\n",
                           "g16_proving 1\n", "g16_verifications_total{key=\"b\",result=\"invalid\"} 1\n",
                           "g16_responses_total{status=\"503\"} 1\n", "g16_extra 1\n"})
    EXPECT_NE(t.find(want), std::string::npos) << want;
}

}  // namespace
