// The zkey reader, writer and full check on small self-made keys (no shared
// material needed): round trips, and hostile files as a table of mutations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

#include "binfmt/binfmt.hpp"
#include "binfmt/tests/mutation.hpp"
#include "binfmt/tests/key_builder.hpp"
#include "curve/tests/group_test_util.hpp"

namespace g16::binfmt {
namespace {

using curve::G1Affine;
using curve::G2Affine;

// Small enough to trace by hand: IC has 2 + 1 = 3 points, C has 12 - 2 - 1 = 9 and H has 16. The
// messages in the table of hostile files spell such numbers out, as in "nVars 12", so a change
// here means changing them too.
constexpr int64_t kVars = 12, kPublic = 2, kDomain = 16;

// Encoded once, on first use; tests that mutate the bytes work on copies. The seed matters:
// WriteReadWriteIsByteIdentical builds its own key from the same arguments and expects it to match
// these bytes.
const std::vector<uint8_t>& SmallKeyBytes() {
  static const std::vector<uint8_t> bytes = [] {
    Result<std::vector<uint8_t>> b = EncodeZkey(testing::RandomKey(7, kVars, kPublic, kDomain));
    EXPECT_TRUE(b.ok()) << b.error().message;
    return *b;
  }();
  return bytes;
}

// Body offset of the one section `id` of an encoded container.
uint64_t Offset(const std::vector<uint8_t>& bytes, uint32_t id) {
  // The file's own first four bytes are passed as the expected magic, so the helper is not tied to
  // zkey containers.
  Result<Container> c = ReadContainer(bytes, std::string_view(reinterpret_cast<const char*>(bytes.data()), 4), 2);
  EXPECT_TRUE(c.ok());
  for (const Section& s : c->sections) {
    if (s.id == id) return s.offset;
  }
  // A missing section fails the test without stopping it: the caller goes on with offset 0.
  ADD_FAILURE() << "no section " << id;
  return 0;
}

// Overwrites four bytes in place with no bounds check: at + 4 must not pass the end of b. Copying
// bytes lets `at` have any alignment.
void PutU32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void PutU64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Writes the in-memory bytes of v, 32 for ff::Limbs and 128 for G2Affine. This works because the
// format stores limbs and points just as memory holds them.
template <class T>
void Put(std::vector<uint8_t>& b, uint64_t at, const T& v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A twist point outside G2 (a random one: its cofactor part is almost surely
// non-zero), and one whose only fault is a component of order 10069, the
// cofactor's smallest prime: the hardest case for a random combination.
G2Affine TwistPointOutsideG2() {
  // The fixed seed gives the same point on each call, which keeps a failing run repeatable.
  std::mt19937_64 rng(99);
  return curve::testutil::RandomTwistPoint(rng);
}

// Adds to p a point T of order 10069. For p in the subgroup the sum stays on the curve but leaves
// the subgroup, since [r](p + T) = [r]T and the prime 10069 does not divide the prime r. A random
// multiplier divisible by 10069, about one in 10069, would hide T from a combined test.
G2Affine SmallOrderShifted(const G2Affine& p) {
  // cofactor h = 2p - r; T = (h / 10069) Q has order 10069 for a generic Q.
  const mpz_class p_ = curve::Fp::ModulusBigInt(), r = ff::Element::ModulusBigInt();
  const mpz_class h = 2 * p_ - r;
  // The division below drops a remainder silently, so T has the wanted order only if 10069 divides
  // h exactly.
  EXPECT_EQ(h % 10069, 0);
  const ff::Limbs k = curve::testutil::FromMpz(h / 10069);
  // First [r] removes the subgroup part, then [h / 10069] leaves order 10069.
  const curve::G2Jacobian q = curve::ScalarMulReference(curve::G2Jacobian::FromAffine(TwistPointOutsideG2()),
                                                        ff::Element::kModulus);
  const curve::G2Jacobian t = curve::ScalarMulReference(q, k);
  // If T were the identity, the result would be p itself, a good point. With T not the identity,
  // [10069]T the identity and 10069 prime, the order is exactly 10069.
  EXPECT_FALSE(t.IsIdentity());
  EXPECT_TRUE(curve::ScalarMulReference(t, ff::Limbs{10069, 0, 0, 0}).IsIdentity());
  curve::G2Jacobian sum = curve::G2Jacobian::FromAffine(p);
  sum.Add(sum, t);
  return sum.ToAffine();
}

// Compares keys by value, not by where their data lives: one may be built in memory, the other
// loaded with packed rows and spans into a file. A failed ASSERT_EQ leaves only this helper, and
// the calling test goes on.
void ExpectSameKey(const types::ProvingKey& a, const types::ProvingKey& b) {
  EXPECT_EQ(a.nVars, b.nVars);
  EXPECT_EQ(a.nPublic, b.nPublic);
  EXPECT_EQ(a.domainSize, b.domainSize);
  EXPECT_TRUE(a.alpha1 == b.alpha1 && a.beta1 == b.beta1 && a.delta1 == b.delta1);
  EXPECT_TRUE(a.beta2 == b.beta2 && a.gamma2 == b.gamma2 && a.delta2 == b.delta2);
  // The four-iterator std::equal also compares lengths, so sections of different size count as
  // different and neither is read past its end.
  auto same = [](auto x, auto y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
  EXPECT_TRUE(same(a.IC, b.IC) && same(a.A, b.A) && same(a.B1, b.B1) && same(a.B2, b.B2) && same(a.C, b.C) &&
              same(a.H, b.H));
  // Returning by value keeps the rows after WithRows has returned, so the rows of both keys can be
  // compared side by side.
  const auto copy = [](const types::SparseRows& r) { return r; };
  const types::SparseRows ra = types::WithRows(a, 0, copy), rb = types::WithRows(a, 1, copy);
  const types::SparseRows sa = types::WithRows(b, 0, copy), sb = types::WithRows(b, 1, copy);
  for (auto [x, y] : {std::pair{&ra, &sa}, std::pair{&rb, &sb}}) {
    EXPECT_EQ(x->start, y->start);
    // The loop indexes both lists by x's length, so unequal lengths must stop here.
    ASSERT_EQ(x->terms.size(), y->terms.size());
    for (size_t i = 0; i < x->terms.size(); ++i) {
      EXPECT_EQ(x->terms[i].wire, y->terms[i].wire);
      EXPECT_EQ(x->terms[i].coef, y->terms[i].coef);
    }
  }
}

TEST(Zkey, WriteReadWriteIsByteIdentical) {
  const types::ProvingKey pk = testing::RandomKey(7, kVars, kPublic, kDomain);
  const std::vector<uint8_t>& bytes = SmallKeyBytes();
  // No owner is passed, so the caller must keep the bytes alive as long as the key, whose spans
  // may point into them. Here they are static.
  Result<types::ProvingKey> back = ReadZkey(bytes, nullptr, 2);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->format, types::KeyFormat::kZkey);
  ExpectSameKey(pk, *back);
  // The loaded key holds packed rows where the built one holds plain ones, so this shows that the
  // writer gives the same bytes for both forms.
  Result<std::vector<uint8_t>> again = EncodeZkey(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, bytes);

  // The same through a file: written atomically, mapped back.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("g16-zkey-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // An empty Status means success.
  ASSERT_FALSE(WriteZkey(*back, dir / "k.zkey").has_value());
  Result<types::ProvingKey> loaded = LoadZkey(dir / "k.zkey", 3);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ExpectSameKey(pk, *loaded);
  // Raw bytes are compared as well, since two files could load as equal keys and still differ.
  std::ifstream in(dir / "k.zkey", std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
      << "no temporary file left behind";
  // `loaded` still holds the mapping of k.zkey here. On a POSIX system, removing the name of a
  // mapped file leaves the mapping valid.
  std::filesystem::remove_all(dir);
}

// The smallest shapes: no private wire (empty C section), no public one.
TEST(Zkey, EdgeShapesRoundTrip) {
  // (3, 2, 4) gives C 3 - 2 - 1 = 0 points; (1, 0, 2) has a single wire, one IC point and again an
  // empty C; (2, 0, 2) gives C one point. A domain of 2 is the smallest that CheckCounts accepts.
  for (auto [vars, pub, domain] : {std::tuple{3, 2, 4}, std::tuple{1, 0, 2}, std::tuple{2, 0, 2}}) {
    const types::ProvingKey pk = testing::RandomKey(9, vars, pub, domain);
    Result<std::vector<uint8_t>> bytes = EncodeZkey(pk);
    ASSERT_TRUE(bytes.ok());
    Result<types::ProvingKey> back = ReadZkey(*bytes, nullptr);
    ASSERT_TRUE(back.ok()) << back.error().message;
    ExpectSameKey(pk, *back);
    EXPECT_FALSE(CheckZkeyFull(*back).has_value());
    EXPECT_EQ(*EncodeZkey(*back), *bytes);
  }
}

TEST(Zkey, WrittenPointSectionsAreAlignedAndReadInPlace) {
  const std::vector<uint8_t>& bytes = SmallKeyBytes();
  // Sections 1, 2 and 4 are not listed: no span of points is laid over them, so their position
  // need not suit a point type.
  for (uint32_t id : {3u, 5u, 6u, 7u, 8u, 9u}) EXPECT_EQ(Offset(bytes, id) % 8, 0u) << "section " << id;
  // Mapped memory is page-aligned, so a loaded key's points are the mapping's bytes.
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
  // The uint64_t buffer guarantees an 8-byte boundary at its start; its length is the file's,
  // rounded up to whole words.
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(aligned.data()), bytes.size());
  Result<types::ProvingKey> pk = ReadZkey(view, nullptr);
  ASSERT_TRUE(pk.ok());
  // Equal addresses show that no copy was made, which equal values could not.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(pk->B2.data()), view.data() + Offset(bytes, 7));
  // Shifted by 4 bytes nothing is aligned: the copies must read the same.
  std::vector<uint64_t> shifted((bytes.size() + 11) / 8);
  // A base 4 bytes past an 8-byte boundary puts bodies whose offset is a multiple of 8 at 4 modulo
  // 8, so Points takes its copying branch. The 11 in the buffer size is these 4 bytes plus 7 for
  // rounding up.
  auto* base = reinterpret_cast<uint8_t*>(shifted.data()) + 4;
  std::memcpy(base, bytes.data(), bytes.size());
  Result<types::ProvingKey> copy = ReadZkey(std::span<const uint8_t>(base, bytes.size()), nullptr);
  ASSERT_TRUE(copy.ok());
  ExpectSameKey(*pk, *copy);
}

// Sections of several parallel blocks, loaded from files with the point
// sections aligned and (an empty section up front shifts all by 12 bytes)
// misaligned, copied from the file: the same key, and the first bad point
// named whatever the thread count; with faults in several sections, the
// first in file order (the coefficients before every point section), as if
// the sections were checked one after another.
TEST(Zkey, LargeSectionsLoadAlignedOrCopied) {
  const types::ProvingKey pk = testing::RandomKey(21, 9000, 3, 16384, 2);
  Result<std::vector<uint8_t>> bytes = EncodeZkey(pk);
  ASSERT_TRUE(bytes.ok());
  std::vector<uint8_t> shifted(bytes->begin(), bytes->begin() + 12);
  // Bytes 8 to 11 hold the section count, which must grow by one for the section inserted next.
  PutU32(shifted, 8, LoadU32(shifted.data() + 8) + 1);
  // A section header is a four-byte id and an eight-byte size. The reader never looks up id 0x7f,
  // and size 0 means that no body follows. As 12 is 4 modulo 8, aligned bodies behind it become
  // misaligned.
  shifted.insert(shifted.end(), {0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  shifted.insert(shifted.end(), bytes->begin() + 12, bytes->end());
  std::vector<uint8_t> bad = shifted;
  // Byte 40 of a 64-byte point lies in y, which starts at byte 32: x stays, y changes, and the
  // point leaves the curve. Entry 8200 must be reported even if another thread reaches 8900 first.
  bad[Offset(bad, 5) + 64 * 8200 + 40] ^= 1;
  bad[Offset(bad, 5) + 64 * 8900 + 40] ^= 1;
  std::vector<uint8_t> later = bad;  // also B2, C and H, at lower indices
  // Read loads the A points before B2, C and H and returns at the first error, so these extra
  // faults must not change the message.
  later[Offset(later, 7) + 128 * 3 + 1] ^= 1;
  later[Offset(later, 8) + 64 * 2 + 40] ^= 1;
  later[Offset(later, 9) + 64 * 16000 + 40] ^= 1;
  std::vector<uint8_t> coefs = later;  // and the last coefficient entry's row
  // The section is a four-byte count, then entries of 44 bytes: matrix at 0, row at 4, wire at 8,
  // value at 12. Row 16384 is the first one outside a domain of 16384.
  const size_t s4 = Offset(coefs, 4), lastEntry = LoadU32(coefs.data() + s4) - 1;
  PutU32(coefs, s4 + 4 + lastEntry * 44 + 4, 16384);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("g16-zkey-big-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::pair<const char*, const std::vector<uint8_t>*> files[] = {
      {"aligned.zkey", &*bytes}, {"shifted.zkey", &shifted}, {"bad.zkey", &bad}, {"later.zkey", &later},
      {"coefs.zkey", &coefs}};
  for (auto [name, content] : files) {
    // The temporary stream closes at the end of the statement, so the bytes are handed to the
    // system before LoadZkey maps the file.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(content->data()),
                                                      static_cast<std::streamsize>(content->size()));
  }
  for (int threads : {1, 4}) {
    for (const char* name : {"aligned.zkey", "shifted.zkey"}) {
      // The points of aligned.zkey are used in place from the mapping, while those of shifted.zkey
      // are read from the file into copies.
      Result<types::ProvingKey> loaded = LoadZkey(dir / name, threads);
      ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message;
      ExpectSameKey(pk, *loaded);
    }
    for (const char* name : {"bad.zkey", "later.zkey"}) {
      Result<types::ProvingKey> refused = LoadZkey(dir / name, threads);
      ASSERT_FALSE(refused.ok()) << name;
      EXPECT_EQ(refused.error().message, "section 5 (A points) entry 8200 is not on the curve") << name;
    }
    // The faults of later.zkey are in this file too, but Read checks all coefficients before it
    // loads a point, so even the last entry's error comes first.
    Result<types::ProvingKey> refused = LoadZkey(dir / "coefs.zkey", threads);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "section 4 (coefficients) entry " + std::to_string(lastEntry) +
                                           ": row 16384 is outside the domain of 16384");
  }
  std::filesystem::remove_all(dir);
}

TEST(Zkey, FullCheckPassesAGoodKeyAndNamesABadB2Point) {
  const types::ProvingKey pk = testing::RandomKey(11, 300, 3, 512);
  EXPECT_FALSE(CheckZkeyFull(pk, 4).has_value());
  EXPECT_FALSE(CheckZkeyFullPerPoint(pk, 4).has_value());
  const std::vector<G2Affine> original(pk.B2.begin(), pk.B2.end());
  // A generic twist point, and a subgroup point plus a component of order 10069.
  for (auto [index, bad] : {std::pair<size_t, G2Affine>{17, TwistPointOutsideG2()},
                            std::pair<size_t, G2Affine>{250, SmallOrderShifted(original[250])}}) {
    // B2 is a read-only span, so a changed version needs its own vector, which must outlive the
    // key that points to it.
    std::vector<G2Affine> b2 = original;
    b2[index] = bad;
    // The same bad point again three entries later, at 20 for index 17: the lower index must be
    // the one reported.
    b2[index + 3] = bad;
    types::ProvingKey k = pk;
    k.B2 = b2;
    const std::string want = "B2 points entry " + std::to_string(index) + " is not in the subgroup of order r";
    Status batched = CheckZkeyFull(k, 4), single = CheckZkeyFullPerPoint(k, 4);
    ASSERT_TRUE(batched.has_value());
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(batched->message, want);
    EXPECT_EQ(single->message, want);
    // The load does not test B2 for the subgroup (the prover tests the proof's B).
    Result<std::vector<uint8_t>> bytes = EncodeZkey(k);
    ASSERT_TRUE(bytes.ok());
    // Both bad points lie on the curve, and Points asks PointProblem for no subgroup test, so the
    // file loads.
    EXPECT_TRUE(ReadZkey(*bytes, nullptr).ok());
  }
}

TEST(Zkey, FullCheckRefusesBadValuesInMemory) {
  const types::ProvingKey good = testing::RandomKey(5, kVars, kPublic, kDomain);
  struct Case {
    const char* name;
    // The vector is a private copy of A: a mutation that edits a point does so there and then sets
    // k.A to it, because the key's own spans are read-only.
    std::function<void(types::ProvingKey&, std::vector<G1Affine>&)> apply;
    const char* want;
  };
  const Case cases[] = {
      {"legacy", [](auto& k, auto&) { k.format = types::KeyFormat::kLegacy; }, "not a key in zkey form"},
      {"short H", [](auto& k, auto&) { k.H = k.H.first(3); }, "H points: 3 entries, expected 16"},
      {"A off curve", [](auto& k, auto& a) { a[4].y = a[4].y + curve::Fp::One(); k.A = a; },
       "A points entry 4 is not on the curve"},
      {"gamma2 outside G2", [](auto& k, auto&) { k.gamma2 = TwistPointOutsideG2(); },
       "header point gamma2 is not in the subgroup of order r"},
      {"row wire", [](auto& k, auto&) { k.rowsB.terms.back().wire = kVars; }, "coefficient rows B: term"},
      {"delta1 at infinity", [](auto& k, auto&) { k.delta1 = G1Affine::Identity(); },
       "delta1 is the point at infinity"},
  };
  for (const Case& c : cases) {
    // A fresh key and vector for each case keep mutations from adding up. The vector must live
    // until CheckZkeyFull returns, as k.A may point into it.
    types::ProvingKey k = good;
    std::vector<G1Affine> a(good.A.begin(), good.A.end());
    c.apply(k, a);
    Status st = CheckZkeyFull(k, 2);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_NE(st->message.find(c.want), std::string::npos) << c.name << ": " << st->message;
  }
}

// Each mutation of a good file, and the one error it must give.
TEST(Zkey, HostileFilesGiveOneClearError) {
  const std::vector<uint8_t>& good = SmallKeyBytes();
  // Offsets come from the good file and hold for the mutated copies too, because the mutations
  // overwrite bytes and leave the length alone.
  const uint64_t s2 = Offset(good, 2), s4 = Offset(good, 4), s5 = Offset(good, 5);
  // The moduli themselves are the smallest values to refuse, so they test that the bound is
  // strict.
  const ff::Limbs q = curve::Fp::kModulus, r = ff::Element::kModulus;
  using B = std::vector<uint8_t>;
  // The 12-byte header of section id, just before its body.
  auto header = [&](uint32_t id) { return Offset(good, id) - 12; };
  const G2Affine outside = TwistPointOutsideG2();
  // The order of checks decides which error wins. With nVars 13, section 5 should take 13 * 64 =
  // 832 bytes but has 768; IC, tested earlier, depends on nPublic alone. With domain 8, H should
  // take 8 * 64 = 512 bytes, and sizes are compared before any row. Renaming section 6 to 5 also
  // removes B1, but 5 is looked up first, so the duplicate is named. A wrong size for section 1
  // displaces what follows, so only "section" is expected.
  testing::ExpectRefused(good, {
      {"magic", [](B& b) { b[0] = 'Z'; }, "not a zkey file (wrong magic)"},
      {"version", [](B& b) { PutU32(b, 4, 2); }, "unsupported zkey version 2 (this reader knows 1 to 1)"},
      {"count up", [](B& b) { PutU32(b, 8, LoadU32(b.data() + 8) + 1); }, "file ends inside the header of section"},
      {"count down", [](B& b) { PutU32(b, 8, LoadU32(b.data() + 8) - 1); }, "bytes after the last section"},
      {"count huge", [](B& b) { PutU32(b, 8, 0xffffffffu); }, "section count 4294967295 does not fit"},
      {"size past end", [&](B& b) { PutU64(b, header(9) + 4, 1ull << 62); }, "section 9 runs past the end of the file"},
      {"protocol", [&](B& b) { PutU32(b, Offset(good, 1), 2); }, "not a Groth16 key: protocol 2 (PLONK)"},
      {"header size", [&](B& b) { PutU64(b, header(1) + 4, 8); }, "section"},
      {"n8q", [&](B& b) { PutU32(b, s2, 48); }, "curve is not BN254: n8q is 48, expected 32"},
      {"q", [&](B& b) { b[s2 + 4] ^= 1; }, "curve is not BN254: q differs"},
      {"n8r", [&](B& b) { PutU32(b, s2 + 36, 16); }, "curve is not BN254: n8r is 16, expected 32"},
      {"r", [&](B& b) { b[s2 + 40 + 31] ^= 1; }, "curve is not BN254: r differs"},
      {"nPublic", [&](B& b) { PutU32(b, s2 + 76, kVars); }, "nVars 12 is below nPublic + 1 = 13"},
      {"domain 3", [&](B& b) { PutU32(b, s2 + 80, 3); }, "domain size 3 is not a power of two in [2, 2^28]"},
      {"domain 2^29", [&](B& b) { PutU32(b, s2 + 80, 1u << 29); }, "domain size 536870912 is not a power"},
      {"domain small", [&](B& b) { PutU32(b, s2 + 80, 2); }, "domain size 2 is below nPublic + 1 = 3"},
      {"nVars up", [&](B& b) { PutU32(b, s2 + 72, kVars + 1); }, "section 5 (A points): size 768, expected 832"},
      {"domain down", [&](B& b) { PutU32(b, s2 + 80, 8); }, "section 9 (H points): size 1024, expected 512"},
      {"alpha1 x = q", [&](B& b) { Put(b, s2 + 84, q); }, "header point alpha1 has a coordinate not below q"},
      {"delta1 off curve", [&](B& b) { b[s2 + 468 + 40] ^= 4; }, "header point delta1 is not on the curve"},
      {"beta2 outside G2", [&](B& b) { Put(b, s2 + 212, outside); },
       "header point beta2 is not in the subgroup of order r"},
      {"delta2 off curve", [&](B& b) { b[s2 + 532 + 70] ^= 1; }, "header point delta2 is not on the curve"},
      {"missing A", [&](B& b) { PutU32(b, header(5), 11); }, "missing section 5 (A points)"},
      {"A twice", [&](B& b) { PutU32(b, header(6), 5); }, "section 5 (A points) appears 2 times"},
      {"coef count", [&](B& b) { PutU32(b, s4, LoadU32(b.data() + s4) + 1); }, "section 4 (coefficients): size"},
      {"matrix 2", [&](B& b) { PutU32(b, s4 + 4, 2); }, "section 4 (coefficients) entry 0: matrix 2 is neither A"},
      {"row past domain", [&](B& b) { PutU32(b, s4 + 4 + 44 + 4, kDomain); },
       "section 4 (coefficients) entry 1: row 16 is outside the domain of 16"},
      {"wire past nVars", [&](B& b) { PutU32(b, s4 + 4 + 8, kVars); },
       "section 4 (coefficients) entry 0: wire 12 is not below nVars 12"},
      {"value r", [&](B& b) { Put(b, s4 + 4 + 2 * 44 + 12, r); }, "section 4 (coefficients) entry 2: value is not below r"},
      {"A off curve", [&](B& b) { b[s5 + 64 + 33] ^= 1; }, "section 5 (A points) entry 1 is not on the curve"},
      {"A y = q", [&](B& b) { Put(b, s5 + 2 * 64 + 32, q); }, "section 5 (A points) entry 2 has a coordinate not below q"},
      {"B2 off curve", [&](B& b) { b[Offset(good, 7) + 128 * 3 + 1] ^= 1; }, "section 7 (B2 points) entry 3 is not on the curve"},
      {"H off curve", [&](B& b) { b[Offset(good, 9) + 64 * 15 + 63] ^= 1; }, "section 9 (H points) entry 15"},
  }, [](const std::vector<uint8_t>& b) { return ReadZkey(b, nullptr, 2); });
}

// Every prefix of the file: an error each time, never a crash or an overread
// (the sanitizer build checks the latter).
TEST(Zkey, EveryTruncationIsRefused) {
  const std::vector<uint8_t>& good = SmallKeyBytes();
  // Runs from the empty file to one byte short of the full one.
  for (size_t n = 0; n < good.size(); ++n) {
    // A new vector of n bytes ends its allocation at the cut, so the sanitizer can see a read past
    // it; a span over `good` would hide one.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    Result<types::ProvingKey> pk = ReadZkey(cut, nullptr, 1);
    ASSERT_FALSE(pk.ok()) << n;
  }
}

TEST(Zkey, WriterRefusesKeysItCannotWrite) {
  types::ProvingKey pk = testing::RandomKey(3, kVars, kPublic, kDomain);
  pk.format = types::KeyFormat::kLegacy;
  EXPECT_FALSE(EncodeZkey(pk).ok());
  // Back to the zkey format, so that the next refusal comes from C alone, cut from 9 points to 1.
  pk.format = types::KeyFormat::kZkey;
  pk.C = pk.C.first(1);
  EXPECT_FALSE(EncodeZkey(pk).ok());
  // The key is a good one; the error comes from the directory, which does not exist.
  EXPECT_TRUE(WriteZkey(testing::RandomKey(3, kVars, kPublic, kDomain), "/nonexistent-dir/k.zkey").has_value());
}

}  // namespace
}  // namespace g16::binfmt
