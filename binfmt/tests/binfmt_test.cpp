// The readers on the JS tool's own files (shared fixtures, skipped when
// absent), the witness format both ways, and format recognition.
#include <gtest/gtest.h>
#include <unistd.h>
#include <rapidjson/document.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "binfmt/binfmt.hpp"
#include "binfmt/tests/mutation.hpp"
#include "testutil/shared.hpp"

namespace g16::binfmt {
namespace {

using curve::G1Affine;
using curve::G2Affine;

// Passed to WithRows to get a matrix's rows by value, so that the tests can keep them after the
// call.
types::SparseRows Copy(const types::SparseRows& rows) { return rows; }

constexpr const char* kSmall = "fixtures/circom/small/";

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

rapidjson::Document ReadJson(const std::string& path) {
  const std::vector<uint8_t> b = ReadAll(path);
  rapidjson::Document d;
  d.Parse(reinterpret_cast<const char*>(b.data()), b.size());
  // A plain expectation, since ASSERT cannot be used in a function that returns a value; the
  // caller goes on with the document as it is.
  EXPECT_FALSE(d.HasParseError()) << path;
  return d;
}

std::string Dec(const ff::Limbs& w) {
  mpz_class v;
  // Four 64-bit words, least significant first, in the machine's byte order: {33, 0, 0, 0} becomes
  // "33".
  mpz_import(v.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w.data());
  return v.get_str();
}

// The JS tool's text of a point: plain affine decimals, infinity as 0, 1, 0.
std::vector<std::string> Text(const G1Affine& p) {
  if (p.IsIdentity()) return {"0", "1", "0"};
  return {p.x.String(), p.y.String(), "1"};
}
std::vector<std::string> Text(const G2Affine& p) {
  // Each coordinate takes two strings, c0 then c1, so infinity is x = (0, 0), y = (1, 0), z = (0,
  // 0).
  if (p.IsIdentity()) return {"0", "0", "1", "0", "0", "0"};
  return {p.x.c0.String(), p.x.c1.String(), p.y.c0.String(), p.y.c1.String(), "1", "0"};
}
// Flattens nested arrays depth first, so a G2 point written as three pairs becomes the six strings
// that Text returns. The leaves must be strings; a number would reach GetArray.
std::vector<std::string> Flat(const rapidjson::Value& v) {
  std::vector<std::string> out;
  if (v.IsString()) return {v.GetString()};
  for (const auto& e : v.GetArray()) {
    for (std::string& s : Flat(e)) out.push_back(std::move(s));
  }
  return out;
}

Result<types::ProvingKey> LoadFixtureKey(const std::string& file) { return LoadZkey(file, 4); }

TEST(ZkeyFixture, FinalKeyMatchesItsJsonExport) {
  std::string zkey, json;
  G16_NEED_SHARED(zkey, std::string(kSmall) + "circuit_final.zkey");
  G16_NEED_SHARED(json, std::string(kSmall) + "circuit_final.zkey.json");
  Result<types::ProvingKey> pk = LoadFixtureKey(zkey);
  ASSERT_TRUE(pk.ok()) << pk.error().message;
  const rapidjson::Document d = ReadJson(json);
  EXPECT_EQ(pk->nVars, 587);
  EXPECT_EQ(pk->nPublic, 3);
  EXPECT_EQ(pk->domainSize, 1024);
  EXPECT_EQ(pk->nVars, d["nVars"].GetInt());
  EXPECT_EQ(Text(pk->alpha1), Flat(d["vk_alpha_1"]));
  EXPECT_EQ(Text(pk->beta1), Flat(d["vk_beta_1"]));
  EXPECT_EQ(Text(pk->delta1), Flat(d["vk_delta_1"]));
  EXPECT_EQ(Text(pk->beta2), Flat(d["vk_beta_2"]));
  EXPECT_EQ(Text(pk->gamma2), Flat(d["vk_gamma_2"]));
  EXPECT_EQ(Text(pk->delta2), Flat(d["vk_delta_2"]));
  // One IC point for the constant and one for each of the 3 public wires; C below covers the
  // remaining 587 - 4 wires.
  ASSERT_EQ(pk->IC.size(), 4u);
  for (size_t i = 0; i < pk->IC.size(); ++i) EXPECT_EQ(Text(pk->IC[i]), Flat(d["IC"][i]));
  ASSERT_EQ(pk->A.size(), 587u);
  ASSERT_EQ(pk->C.size(), 587u - 4);
  ASSERT_EQ(pk->H.size(), 1024u);
  // The first two wires, one from the middle and the last, so an offset error at either end of a
  // section shows up.
  for (size_t i : {size_t{0}, size_t{1}, size_t{300}, size_t{586}}) {
    EXPECT_EQ(Text(pk->A[i]), Flat(d["A"][i])) << i;
    EXPECT_EQ(Text(pk->B1[i]), Flat(d["B1"][i])) << i;
    EXPECT_EQ(Text(pk->B2[i]), Flat(d["B2"][i])) << i;
    // The key's C starts at wire 4, while the JSON array is indexed by wire: i = 300 compares
    // C[296] with entry 300. Below 4 there is no C point, so both sides fall back to the first
    // one, C[0] and entry 4.
    EXPECT_EQ(Text(pk->C[i - (i >= 4 ? 4 : i)]), Flat(d["C"][i >= 4 ? i : 4])) << i;
  }
  EXPECT_EQ(Text(pk->H[1023]), Flat(d["hExps"][1023]));

  // Every coefficient, as a plain value, at its row and wire.
  const auto& coefs = d["ccoefs"];
  size_t seen = 0;
  const types::SparseRows rowsA = types::WithRows(*pk, 0, Copy), rowsB = types::WithRows(*pk, 1, Copy);
  for (const auto& c : coefs.GetArray()) {
    const types::SparseRows& rows = c["matrix"].GetInt() == 0 ? rowsA : rowsB;
    const uint32_t row = c["constraint"].GetUint(), wire = c["signal"].GetUint();
    bool found = false;
    // Searches the whole row, so the order of terms within it does not matter.
    for (uint64_t t = rows.start[row]; t < rows.start[row + 1]; ++t) {
      found |= rows.terms[t].wire == wire && rows.terms[t].coef.String() == c["value"].GetString();
    }
    EXPECT_TRUE(found) << "row " << row << " wire " << wire;
    ++seen;
  }
  // The search shows that the JSON's entries are in the key; the totals catch terms that the key
  // has beyond them.
  EXPECT_EQ(seen, rowsA.terms.size() + rowsB.terms.size());
  EXPECT_FALSE(CheckZkeyFull(*pk, 4).has_value());
}

// Written back, the key's sections 1 to 9 are the setup tool's bytes.
TEST(ZkeyFixture, RewrittenKeyKeepsEverySectionsBytes) {
  std::string zkey;
  G16_NEED_SHARED(zkey, std::string(kSmall) + "circuit_final.zkey");
  Result<types::ProvingKey> pk = LoadFixtureKey(zkey);
  ASSERT_TRUE(pk.ok()) << pk.error().message;
  Result<std::vector<uint8_t>> out = EncodeZkey(*pk);
  ASSERT_TRUE(out.ok());
  // Kept in a named vector because the container's sections are spans into it; a temporary would
  // leave them dangling.
  const std::vector<uint8_t> original = ReadAll(zkey);
  Result<Container> a = ReadContainer(original, "zkey", 1), b = ReadContainer(*out, "zkey", 1);
  ASSERT_TRUE(a.ok() && b.ok());
  // Sections are paired by id, so the two files may store them in a different order.
  for (uint32_t id = 1; id <= 9; ++id) {
    Result<std::span<const uint8_t>> x = a->Unique(id, "x"), y = b->Unique(id, "y");
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_TRUE(std::equal(x->begin(), x->end(), y->begin(), y->end())) << "section " << id;
  }
}

// Delta is still one before the first contribution, so its points in both groups are the plain
// generators, as gamma's is.
TEST(ZkeyFixture, KeyBeforeContributionHasGeneratorGammaAndDelta) {
  std::string zkey;
  G16_NEED_SHARED(zkey, std::string(kSmall) + "circuit_0000.zkey");
  Result<types::ProvingKey> pk = LoadFixtureKey(zkey);
  ASSERT_TRUE(pk.ok()) << pk.error().message;
  EXPECT_EQ(pk->nVars, 587);
  EXPECT_TRUE(pk->gamma2 == G2Affine::Generator());
  EXPECT_TRUE(pk->delta2 == G2Affine::Generator());
  EXPECT_TRUE(pk->delta1 == G1Affine::Generator());
}

// Damages a good key one section at a time, first by cutting the file short and then by changing
// the size the section declares while its bytes stay put.
TEST(ZkeyFixture, EveryTruncationAndSectionEditIsRefused) {
  std::string zkey;
  G16_NEED_SHARED(zkey, std::string(kSmall) + "circuit_final.zkey");
  const std::vector<uint8_t> good = ReadAll(zkey);
  Result<Container> c = ReadContainer(good, "zkey", 1);
  ASSERT_TRUE(c.ok());
  for (const Section& s : c->sections) {
    // A section's body follows a 12-byte header, a u32 id and then a u64 size, so the size is at
    // header + 4.
    const uint64_t header = s.offset - 12;
    // At the section boundary, inside its header, inside its body, one byte short.
    for (uint64_t n : {header, header + 5, s.offset + s.size / 2, s.offset + s.size - 1}) {
      // An empty section at the end would put the middle cut at the full length, which is no cut.
      if (n >= good.size()) continue;
      std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_FALSE(ReadZkey(cut, nullptr, 2).ok()) << "cut at " << n;
    }
    for (int64_t delta : {-1, 1, 44, -64}) {
      std::vector<uint8_t> edit = good;
      // The negative deltas rely on unsigned wraparound: 100 with -64 gives 36, while a size below
      // 64 becomes a huge one.
      const uint64_t size = s.size + static_cast<uint64_t>(delta);
      std::memcpy(edit.data() + header + 4, &size, 8);
      Result<types::ProvingKey> pk = ReadZkey(edit, nullptr, 2);
      // Section 10 is left out of the demand: with its size changed, the key may be accepted or
      // refused.
      EXPECT_FALSE(pk.ok() && s.id != 10) << "section " << s.id << " size " << delta;
    }
  }
}

// Ties the fixtures together: the witness against its JSON, the witness against the constraints
// through both readers, and the key's rows against the constraints they were made from.
TEST(WtnsFixture, WitnessMatchesItsJsonAndSatisfiesTheR1cs) {
  std::string wtns, json, r1csPath, zkey;
  G16_NEED_SHARED(wtns, std::string(kSmall) + "witness.wtns");
  G16_NEED_SHARED(json, std::string(kSmall) + "witness.json");
  G16_NEED_SHARED(r1csPath, std::string(kSmall) + "circuit.r1cs");
  G16_NEED_SHARED(zkey, std::string(kSmall) + "circuit_final.zkey");
  Result<std::vector<ff::Limbs>> w = LoadWtns(wtns);
  ASSERT_TRUE(w.ok()) << w.error().message;
  const rapidjson::Document d = ReadJson(json);
  ASSERT_EQ(w->size(), d.GetArray().Size());
  for (size_t i = 0; i < w->size(); ++i) EXPECT_EQ(Dec((*w)[i]), d[static_cast<rapidjson::SizeType>(i)].GetString());
  // Written back: the same bytes.
  EXPECT_EQ(EncodeWtns(*w), ReadAll(wtns));

  Result<R1cs> r1cs = LoadR1cs(r1csPath);
  ASSERT_TRUE(r1cs.ok()) << r1cs.error().message;
  EXPECT_EQ(r1cs->nWires, 587u);
  EXPECT_EQ(r1cs->nConstraints, 584u);
  EXPECT_EQ(r1cs->NPublic(), 3u);
  EXPECT_EQ(r1cs->wireToLabel.size(), 587u);
  EXPECT_EQ(FirstUnsatisfied(*r1cs, *w), -1);
  std::vector<ff::Limbs> wrong = *w;
  // Changes one wire's value by one. Which constraint breaks first depends on the circuit, so the
  // test asks only that some constraint does.
  wrong[5][0] ^= 1;
  EXPECT_GE(FirstUnsatisfied(*r1cs, wrong), 0);
  // Read in place: the same terms in the same order, the same verdicts.
  Result<R1csFile> file = R1csFile::Open(r1csPath);
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->nWires(), 587u);
  EXPECT_EQ(file->nConstraints(), 584u);
  EXPECT_EQ(file->NPublic(), 3u);
  // Counts the terms of the walk and doubles as the index of the matching term in the decoded
  // system.
  size_t seen = 0;
  bool same = true;
  file->ForEachTerm([&](uint32_t c, int k, uint32_t wire, const uint8_t* value) {
    const std::span<const R1csTerm> lc = r1cs->Combination(c, k);
    const size_t first = static_cast<size_t>(lc.data() - r1cs->terms.data());
    // The range test comes first: it checks that the reported constraint and k own this term, and
    // it keeps the index inside terms when the walk yields too many.
    same &= seen >= first && seen < first + lc.size() && r1cs->terms[seen].wire == wire &&
            std::memcmp(r1cs->terms[seen].value.data(), value, 32) == 0;
    ++seen;
  });
  EXPECT_TRUE(same);
  // Catches a walk that stops early, which the term by term comparison cannot notice.
  EXPECT_EQ(seen, r1cs->terms.size());
  EXPECT_EQ(FirstUnsatisfied(*file, *w), -1);
  // Both searches must name the same first failing constraint, not merely agree that one fails;
  // the last wire, 586, is among those changed.
  for (const size_t at : {size_t{1}, size_t{5}, size_t{586}}) {
    std::vector<ff::Limbs> bad = *w;
    bad[at][0] ^= 1;
    EXPECT_EQ(FirstUnsatisfied(*file, bad), FirstUnsatisfied(*r1cs, bad)) << "wire " << at;
  }

  // The key's rows are the r1cs's A and B, plus one A row per public wire and the constant.
  Result<types::ProvingKey> pk = LoadFixtureKey(zkey);
  ASSERT_TRUE(pk.ok());
  // Sorted by wire so that a row can be compared with a combination whose terms are stored in
  // another order.
  auto rowOf = [](const types::SparseRows& rows, uint32_t j) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (uint64_t t = rows.start[j]; t < rows.start[j + 1]; ++t) out.emplace_back(rows.terms[t].wire, rows.terms[t].coef.String());
    std::sort(out.begin(), out.end());
    return out;
  };
  const types::SparseRows rowsA = types::WithRows(*pk, 0, Copy), rowsB = types::WithRows(*pk, 1, Copy);
  for (uint32_t c = 0; c < r1cs->nConstraints; ++c) {
    // Only A and B are compared, because the key carries rows for those two matrices and none for
    // C.
    for (int k = 0; k < 2; ++k) {
      std::vector<std::pair<uint32_t, std::string>> want;
      for (const R1csTerm& t : r1cs->Combination(c, k)) want.emplace_back(t.wire, Dec(t.value));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(rowOf(k == 0 ? rowsA : rowsB, c), want) << "constraint " << c << " matrix " << k;
    }
  }
  // Rows 584 to 587 follow the constraints: row 584 + s holds the single term wire s with
  // coefficient 1, where s = 0 is the constant.
  for (uint32_t s = 0; s <= 3; ++s) {
    EXPECT_EQ(rowOf(rowsA, r1cs->nConstraints + s), (std::vector<std::pair<uint32_t, std::string>>{{s, "1"}}));
  }
  // From row 584 + 4 = 588 up to the domain size of 1024 there is only padding.
  for (uint32_t j = r1cs->nConstraints + 4; j < 1024; ++j) {
    EXPECT_TRUE(rowOf(rowsA, j).empty() && rowOf(rowsB, j).empty());
  }
}

// Three entries: the constant 1 that entry 0 must be, a small value, and r - 1, the largest value
// the reader accepts. r is odd, so taking one from its low limb needs no borrow.
std::vector<uint8_t> SmallWtns() {
  std::vector<ff::Limbs> v = {{1, 0, 0, 0}, {33, 0, 0, 0}, ff::Element::kModulus};
  v[2][0] -= 1;  // r - 1
  return EncodeWtns(v);
}


// The decoding reader and the one that reads in place refuse alike: the
// shared error, or "the readers disagree".
Result<bool> BothR1csReaders(const std::vector<uint8_t>& b) {
  Result<R1cs> decoded = ReadR1cs(b);
  Result<R1csFile> inPlace = R1csFile::FromBytes(b);
  // Checked before either error is read, since from here on both results are known to have the
  // same state.
  if (decoded.ok() != inPlace.ok()) return Error{"the readers disagree"};
  if (!decoded.ok()) {
    // The same verdict is not enough: equal messages show that both readers stopped at the same
    // check.
    if (decoded.error().message != inPlace.error().message) return Error{"the readers disagree"};
    return decoded.error();
  }
  return true;
}

TEST(Wtns, RoundTripAndHostileFiles) {
  const std::vector<uint8_t> good = SmallWtns();
  Result<std::vector<ff::Limbs>> w = ReadWtns(good);
  ASSERT_TRUE(w.ok()) << w.error().message;
  ASSERT_EQ(w->size(), 3u);
  EXPECT_EQ((*w)[1], (ff::Limbs{33, 0, 0, 0}));
  EXPECT_EQ(EncodeWtns(*w), good);

  // Layout: 12 header, section 1 header at 12, body at 24 (n8, prime, count), section 2 header at 64, values at 76.
  using B = std::vector<uint8_t>;
  // Each row is a name, an edit to a fresh fault and the text expected in the error. The count is
  // at 24 + 4 + 32 = 60, and raising it to 4 asks for 128 bytes where 96 are stored. Byte 64 is
  // the id of section 2, so writing 3 there removes the values and writing 1 makes a second
  // header. Byte 68 holds the whole size, 96, and zeroing it leaves the values behind the last
  // section.
  testing::ExpectRefused(good, {
      {"magic", [](B& b) { b[1] = 'x'; }, "not a wtns file (wrong magic)"},
      {"version 3", [](B& b) { b[4] = 3; }, "unsupported wtns version 3"},
      {"n8", [](B& b) { b[24] = 48; }, "n8 is 48, expected 32"},
      {"prime", [](B& b) { b[28] ^= 2; }, "prime is not the order r"},
      {"count up", [](B& b) { b[60] = 4; }, "section 2 (values): size 96, expected 128 for 4 entries"},
      {"count zero", [](B& b) { b[60] = 0; }, "the witness has no entries"},
      {"value r", [](B& b) { std::memcpy(b.data() + 76 + 64, ff::Element::kModulus.data(), 32); },
       "witness entry 2 is not below r"},
      {"entry 0", [](B& b) { b[76] = 2; }, "witness entry 0 is not 1"},
      {"no values", [](B& b) { b[64] = 3; }, "missing section 2 (values)"},
      {"two headers", [](B& b) { b[64] = 1; }, "section 1 (header) appears 2 times"},
      {"section size", [](B& b) { b[68] = 0; }, "bytes after the last section"},
  }, [](const std::vector<uint8_t>& b) { return ReadWtns(b); });
  // Tries each proper prefix, from the empty file to one byte short.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ReadWtns(std::span<const uint8_t>(good).first(n)).ok()) << n;
  }
}

TEST(Wtns, FileWriteReplacesAtomically) {
  // The process id keeps test runs that happen at the same time out of each other's folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("g16-wtns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<ff::Limbs> v = {{1, 0, 0, 0}, {5, 0, 0, 0}};
  ASSERT_FALSE(WriteWtns(v, dir / "w.wtns").has_value());
  // The second write finds the file already there and must replace it without an error.
  ASSERT_FALSE(WriteWtns(v, dir / "w.wtns").has_value());
  Result<std::vector<ff::Limbs>> back = LoadWtns(dir / "w.wtns");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  EXPECT_FALSE(LoadWtns(dir / "absent.wtns").ok());
  EXPECT_FALSE(LoadWtns(dir).ok());  // a folder
  std::filesystem::remove_all(dir);
}

TEST(R1cs, HostileFilesAreRefused) {
  std::string path;
  G16_NEED_SHARED(path, std::string(kSmall) + "circuit.r1cs");
  const std::vector<uint8_t> good = ReadAll(path);
  Result<Container> c = ReadContainer(good, "r1cs", 1);
  ASSERT_TRUE(c.ok());
  const uint64_t h = c->sections[1].offset, cs = c->sections[0].offset;  // stored as 2, 1, 3
  // The edits below use offsets taken by position, so a fixture with another section order has to
  // stop the test here.
  ASSERT_EQ(c->sections[1].id, 1u);
  using B = std::vector<uint8_t>;
  // Raising the low byte of nConstraints from 584 to 585 makes the scan look for constraint 584
  // just where the section ends; lowering it leaves the last constraint's bytes over. Three wires
  // are too few for the constant and 3 public ones. cs + 4 and cs + 8 are the wire and value of
  // the first term, just after the 4-byte count, so constraint 0 needs a term in A.
  testing::ExpectRefused(good, {
      {"prime", [&](B& b) { b[h + 4] ^= 1; }, "prime is not the order r"},
      {"constraints up", [&](B& b) { b[h + 60] += 1; }, "section 2 (constraints) ends inside constraint 584 (A)"},
      {"constraints down", [&](B& b) { b[h + 60] -= 1; }, "bytes after the last constraint"},
      {"wires", [&](B& b) { b[h + 36] = 3; b[h + 37] = 0; }, "wires cannot hold"},
      {"term wire", [&](B& b) { std::memset(b.data() + cs + 4, 0xff, 4); }, "constraint 0 (A): wire 4294967295"},
      {"term value", [&](B& b) { std::memcpy(b.data() + cs + 8, ff::Element::kModulus.data(), 32); },
       "constraint 0 (A): a value is not below r"},
  }, BothR1csReaders);
  // Cuts the file in the middle of each section's body, whatever order the sections are stored in.
  for (const Section& s : c->sections) {
    EXPECT_FALSE(BothR1csReaders(B(good.begin(), good.begin() + static_cast<ptrdiff_t>(s.offset + s.size / 2))).ok());
  }
}

// The four letters are enough for a container, with or without a version after them, but three are
// not. JSON is recognised after leading blanks, while blanks alone or an empty input stay unknown.
TEST(DetectKind, FromContent) {
  auto kind = [](std::string_view s) {
    return DetectKind(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(kind("zkey\1\0\0\0"), FileKind::kZkey);
  EXPECT_EQ(kind("wtns"), FileKind::kWtns);
  EXPECT_EQ(kind("r1cs\1"), FileKind::kR1cs);
  EXPECT_EQ(kind(" \n\t{\"A\":1}"), FileKind::kJson);
  EXPECT_EQ(kind("[\"1\"]"), FileKind::kJson);
  EXPECT_EQ(kind("null"), FileKind::kJson);
  EXPECT_EQ(kind("ptau"), FileKind::kUnknown);
  EXPECT_EQ(kind("zke"), FileKind::kUnknown);
  EXPECT_EQ(kind("   "), FileKind::kUnknown);
  EXPECT_EQ(kind(""), FileKind::kUnknown);
}

}  // namespace
}  // namespace g16::binfmt
