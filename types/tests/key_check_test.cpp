/*
 * Tests the key checks on small hand-made keys. The builders return keys that pass; tables of
 * cases then pair a field name with a lambda that puts that one point at infinity, and the error
 * must start with that name. No circuit or proof is needed, since the checks look only at header
 * points. A second test covers gamma equal to delta, which must warn without being refused.
 */
#include "types/key_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace g16::types {
namespace {

G1 G1Times(uint64_t k) { return curve::ScalarMul(G1::Generator(), mpz_class(static_cast<unsigned long>(k))).ToAffine(); }
G2 G2Times(uint64_t k) { return curve::ScalarMul(G2::Generator(), mpz_class(static_cast<unsigned long>(k))).ToAffine(); }

// The multipliers 2, 3, 5 and 7 are non-zero and differ, so no header point is the identity and
// gamma does not match delta.
Vk GoodVk() { return Vk{G1Times(2), G2Times(3), G2Times(5), G2Times(7), {G1Times(11)}}; }

Pk GoodPk() {
  Pk pk;
  pk.VkAlpha1 = G1Times(2);
  pk.VkBeta1 = G1Times(3);
  pk.VkBeta2 = G2Times(3);
  pk.VkDelta1 = G1Times(7);
  pk.VkDelta2 = G2Times(7);
  return pk;
}

ProvingKey GoodProvingKey(KeyFormat format) {
  ProvingKey pk;
  pk.format = format;
  pk.alpha1 = G1Times(2);
  pk.beta1 = G1Times(3);
  pk.beta2 = G2Times(3);
  pk.gamma2 = format == KeyFormat::kZkey ? G2Times(5) : G2::Identity();
  pk.delta1 = G1Times(7);
  pk.delta2 = G2Times(7);
  return pk;
}

// Each case clears one header point; the error must name that point's field.
template <class Key>
struct Case {
  const char* field;
  std::function<void(Key&)> clear;
};

void ExpectNames(const Status& s, const char* field) {
  // ASSERT_TRUE leaves this helper on an empty status, so the next line never reads a missing
  // error.
  ASSERT_TRUE(s.has_value()) << field;
  // rfind with position 0 can match only at the start, so a field name later in the text does not
  // count.
  EXPECT_EQ(s->message.rfind(std::string(field) + " is the point at infinity", 0), 0u) << s->message;
}

// The good key passes; with each case's point cleared it is refused by name.
template <class Key, class Check>
void ExpectEachRefused(const Key& good, const std::vector<Case<Key>>& cases, Check check) {
  EXPECT_FALSE(check(good));
  for (const auto& c : cases) {
    // A fresh copy per case keeps exactly one point cleared; otherwise the first cleared point
    // would be named every time.
    Key k = good;
    c.clear(k);
    ExpectNames(check(k), c.field);
  }
}

TEST(CheckKeys, RefusesEveryHeaderPointAtInfinity) {
  const std::vector<Case<Vk>> vk = {
      {"vk_alfa_1", [](Vk& k) { k.Alpha = G1::Identity(); }},
      {"vk_beta_2", [](Vk& k) { k.Beta = G2::Identity(); }},
      {"vk_gamma_2", [](Vk& k) { k.Gamma = G2::Identity(); }},
      {"vk_delta_2", [](Vk& k) { k.Delta = G2::Identity(); }},
  };
  ExpectEachRefused(GoodVk(), vk, [](const Vk& k) { return CheckVk(k); });

  const std::vector<Case<Pk>> pk = {
      {"vk_alfa_1", [](Pk& k) { k.VkAlpha1 = G1::Identity(); }},
      {"vk_beta_1", [](Pk& k) { k.VkBeta1 = G1::Identity(); }},
      {"vk_beta_2", [](Pk& k) { k.VkBeta2 = G2::Identity(); }},
      {"vk_delta_1", [](Pk& k) { k.VkDelta1 = G1::Identity(); }},
      {"vk_delta_2", [](Pk& k) { k.VkDelta2 = G2::Identity(); }},
  };
  ExpectEachRefused(GoodPk(), pk, [](const Pk& k) { return CheckPkPoints(k); });

  // The compact form: a legacy key has no gamma (identity there is fine), a
  // zkey names its points as the binary header does.
  EXPECT_FALSE(CheckPkPoints(GoodProvingKey(KeyFormat::kLegacy)));
  EXPECT_FALSE(CheckPkPoints(GoodProvingKey(KeyFormat::kZkey)));
  // Each entry holds the legacy name and the zkey name of the same point; a null legacy name marks
  // gamma, which the legacy check must ignore.
  const std::vector<std::pair<Case<ProvingKey>, const char*>> compact = {
      {{"vk_alfa_1", [](ProvingKey& k) { k.alpha1 = G1::Identity(); }}, "alpha1"},
      {{"vk_beta_1", [](ProvingKey& k) { k.beta1 = G1::Identity(); }}, "beta1"},
      {{"vk_beta_2", [](ProvingKey& k) { k.beta2 = G2::Identity(); }}, "beta2"},
      {{"vk_delta_1", [](ProvingKey& k) { k.delta1 = G1::Identity(); }}, "delta1"},
      {{"vk_delta_2", [](ProvingKey& k) { k.delta2 = G2::Identity(); }}, "delta2"},
      {{nullptr, [](ProvingKey& k) { k.gamma2 = G2::Identity(); }}, "gamma2"},
  };
  for (const auto& [c, zkeyName] : compact) {
    ProvingKey legacy = GoodProvingKey(KeyFormat::kLegacy), zkey = GoodProvingKey(KeyFormat::kZkey);
    c.clear(legacy);
    c.clear(zkey);
    if (c.field != nullptr) {
      ExpectNames(CheckPkPoints(legacy), c.field);
    } else {
      EXPECT_FALSE(CheckPkPoints(legacy));
    }
    ExpectNames(CheckPkPoints(zkey), zkeyName);
  }
}

TEST(CheckKeys, WarnsWhenGammaEqualsDelta) {
  Vk vk = GoodVk();
  EXPECT_FALSE(ForgeableKeyWarning(vk));
  EXPECT_FALSE(ForgeableKeyWarning(GoodProvingKey(KeyFormat::kZkey)));
  // Both are now 5 times the generator: equal, yet not the identity, so CheckVk passes and only
  // the warning reacts.
  vk.Delta = vk.Gamma;
  EXPECT_FALSE(CheckVk(vk)) << "such a key still works";
  ASSERT_TRUE(ForgeableKeyWarning(vk));
  EXPECT_NE(ForgeableKeyWarning(vk)->find("forge"), std::string::npos);

  ProvingKey zkey = GoodProvingKey(KeyFormat::kZkey);
  zkey.delta2 = zkey.gamma2;
  EXPECT_FALSE(CheckPkPoints(zkey));
  EXPECT_TRUE(ForgeableKeyWarning(zkey));
  // A legacy key's gamma is unknown (identity): no claim either way.
  ProvingKey legacy = GoodProvingKey(KeyFormat::kLegacy);
  // gamma2 and delta2 are now both the identity and compare equal, so only the format test keeps
  // the warning away.
  legacy.delta2 = G2::Identity();
  EXPECT_FALSE(ForgeableKeyWarning(legacy));
}

}  // namespace
}  // namespace g16::types
