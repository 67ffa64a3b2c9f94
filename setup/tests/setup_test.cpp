#include "setup/setup.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "binfmt/zkey.hpp"
#include "parsers/groth16_json.hpp"
#include "parsers/parsers.hpp"
#include "prover/fft.hpp"
#include "prover/key.hpp"
#include "prover/prover.hpp"
#include "types/types.hpp"
#include "verifier/verifier.hpp"

namespace g16::setup {
namespace {

namespace fs = std::filesystem;
using types::R;

// The braces below read constraints first: {61, 5} is 61 constraints with 5 public signals, which
// takes 61 + 5 + 1 = 67 rows and therefore a domain of 128.
struct Shape {
  int64_t constraints, publics;
};
// One constraint with and without a public signal, every output public, a domain
// filled exactly (4 + 3 + 1 = 8 rows), and a few ordinary ones.
const Shape kShapes[] = {{1, 0}, {1, 1}, {4, 1}, {4, 3}, {9, 2}, {13, 13}, {40, 0}, {61, 5}};

// The shape of the witness is left at its default, kField, and threads = 0 uses all cores. A
// generation error is reported with its message before the value is taken.
Circuit Make(Shape s, uint64_t seed, int threads = 0) {
  Result<Circuit> c = GenerateCircuit({s.constraints, s.publics, seed, threads});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return std::move(c).value();
}

// Binary mode keeps the bytes as they are on disk, which the file-for-file comparisons rely on.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a fresh folder for one test and removes it with everything inside when the scope ends,
// including when a fatal assertion returns early.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "g16-setup-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X's in the buffer it is given, so it needs the
    // writable string t and not a temporary path's text.
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Side values of every row: sum over variables of w_i * table_i[row], mod R.
std::vector<mpz_class> RowSums(const std::vector<types::Table>& tables, const types::Witness& w, int64_t m) {
  std::vector<mpz_class> sums(static_cast<size_t>(m), 0);
  for (size_t i = 0; i < tables.size(); ++i)
    for (const types::PolEntry& e : tables[i]) {
      EXPECT_GE(e.index, 0);
      EXPECT_LT(e.index, m);
      // Reducing after every term keeps each sum in [0, R), given non-negative inputs, so callers
      // can compare sums with == and need no further reduction.
      sums[e.index] = (sums[e.index] + w[i] * e.value) % R;
    }
  return sums;
}

TEST(GenerateCircuit, KeysHaveTheShapeOfRealOnes) {
  for (const Shape s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.constraints << " constraints, " << s.publics << " public");
    const Circuit c = Make(s, 11);
    const types::Pk& pk = c.pk;
    const size_t nv = static_cast<size_t>(pk.NVars);
    // The constraints, one input row for each public signal, and one more for the constant one.
    const int64_t rows = s.constraints + s.publics + 1;
    EXPECT_EQ(pk.NPublic, s.publics);
    EXPECT_EQ(c.witness.size(), nv);
    // Together these three checks pin the domain to the smallest power of two that holds the rows.
    // For {9, 2} there are 12 rows: 16 passes, 8 is too small and 32 is not below 24.
    EXPECT_EQ(pk.DomainSize & (pk.DomainSize - 1), 0);
    EXPECT_GE(pk.DomainSize, rows);
    EXPECT_LT(pk.DomainSize, 2 * rows);
    for (size_t n : {pk.A.size(), pk.B1.size(), pk.B2.size(), pk.C.size(), pk.PolsA.size(), pk.PolsB.size(),
                     pk.PolsC.size()})
      EXPECT_EQ(n, nv);
    EXPECT_EQ(pk.HExps.size(), static_cast<size_t>(pk.DomainSize) + 1);
    EXPECT_EQ(c.vk.IC.size(), static_cast<size_t>(s.publics) + 1);
    // Public variables, the constant one included, have their points in IC, so their places in C
    // are only padding and hold the identity.
    for (int64_t i = 0; i <= s.publics; ++i) EXPECT_TRUE(pk.C[i].IsIdentity()) << i;
    EXPECT_EQ(c.vk.Alpha, pk.VkAlpha1);
    EXPECT_EQ(c.vk.Beta, pk.VkBeta2);
    EXPECT_EQ(c.vk.Delta, pk.VkDelta2);
    EXPECT_FALSE(c.vk.Gamma == c.vk.Delta);
    // Variable 0 is the constant one; the public signals start at index 1.
    EXPECT_EQ(c.witness[0], 1);
    for (const mpz_class& v : c.witness) EXPECT_TRUE(v >= 0 && v < R);
    // An empty optional means the prover's own input check found nothing to object to.
    EXPECT_EQ(prover::CheckProvingInput(pk, c.witness), std::nullopt);
  }
}

// Every constraint row holds A * B = C for the witness; the input rows N + i hold
// variable i alone on the A side; the rows above them are empty.
TEST(GenerateCircuit, WitnessSatisfiesEveryRow) {
  for (const Shape s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.constraints << " constraints, " << s.publics << " public");
    const Circuit c = Make(s, 5);
    const int64_t m = c.pk.DomainSize;
    const std::vector<mpz_class> a = RowSums(c.pk.PolsA, c.witness, m), b = RowSums(c.pk.PolsB, c.witness, m),
                                 cc = RowSums(c.pk.PolsC, c.witness, m);
    for (int64_t j = 0; j < s.constraints; ++j) {
      // The product of two reduced sums can exceed R, so it is reduced again before it is compared
      // with the already reduced C side.
      EXPECT_EQ(a[j] * b[j] % R, cc[j]) << "row " << j;
      EXPECT_NE(cc[j], 0) << "row " << j;  // a real product, not 0 = 0
    }
    // With B and C both zero, an input row satisfies A * B = C whatever the signal's value is. For
    // {4, 1}, row 4 carries the constant one and row 5 the public signal.
    for (int64_t i = 0; i <= s.publics; ++i) {
      const int64_t j = s.constraints + i;
      EXPECT_EQ(a[j], c.witness[i]) << "row " << j;
      EXPECT_EQ(b[j], 0) << "row " << j;
      EXPECT_EQ(cc[j], 0) << "row " << j;
    }
    for (int64_t j = s.constraints + s.publics + 1; j < m; ++j) EXPECT_TRUE(a[j] == 0 && b[j] == 0 && cc[j] == 0);
    // Each public signal is the output of a constraint, so the inputs determine it.
    for (int64_t i = 1; i <= s.publics; ++i) EXPECT_FALSE(c.pk.PolsC[i].empty()) << "signal " << i;
  }
}

// The whole chain: a proof made from the generated key verifies with the generated
// verification key; a changed public signal, or a proof from a witness that breaks
// one constraint, does not.
TEST(GenerateCircuit, ProofsVerify) {
  for (const Shape s : {Shape{1, 1}, Shape{4, 1}, Shape{9, 2}, Shape{40, 0}, Shape{13, 13}}) {
    SCOPED_TRACE(testing::Message() << s.constraints << " constraints, " << s.publics << " public");
    const Circuit c = Make(s, 3);
    prover::ProveOptions opts;
    opts.diagnostics = false;
    opts.threads = 2;
    const Result<prover::ProofResult> p = prover::GenerateProof(c.pk, c.witness, opts);
    ASSERT_TRUE(p.ok()) << p.error().message;
    ASSERT_EQ(p->pubSignals.size(), static_cast<size_t>(s.publics));
    EXPECT_TRUE(verifier::Verify(c.vk, p->proof, p->pubSignals));
    if (s.publics > 0) {
      std::vector<mpz_class> changed = p->pubSignals;
      // Adding one modulo R always gives a different value and keeps it in range, so the verifier
      // must refuse it for being wrong and not for being too large.
      changed.back() = (changed.back() + 1) % R;
      EXPECT_FALSE(verifier::Verify(c.vk, p->proof, changed));
    }
    // Change the output of the last constraint (a public signal when there are some).
    size_t out = c.witness.size() - 1;
    while (c.pk.PolsC[out].empty()) --out;
    // Work on a copy. out was found by walking back from the last variable to one that occurs on a
    // C side, which makes it the output of a constraint.
    types::Witness bad = c.witness;
    bad[out] = (bad[out] + 1) % R;
    const Result<prover::ProofResult> q = prover::GenerateProof(c.pk, bad, opts);
    // The prover is expected to produce a proof even from the broken witness; rejecting it is left
    // to the verifier below.
    ASSERT_TRUE(q.ok()) << q.error().message;
    // The signals passed are those of the bad proof itself, so the rejection comes from the broken
    // constraint and not from a mismatch between proof and signals.
    EXPECT_FALSE(verifier::Verify(c.vk, q->proof, q->pubSignals));
  }
}

// A fatal size mismatch returns from this helper only, before any index goes out of range; the
// calling test carries on with its other checks.
void ExpectSamePoints(const std::vector<types::G1>& a, const std::vector<types::G1>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << what << "[" << i << "]";
}

// Each table is turned into a map from row to value first, so the order of entries may differ
// between the two sides.
void ExpectSameTables(const std::vector<types::Table>& a, const std::vector<types::Table>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    std::map<int64_t, mpz_class> x, y;
    for (const auto& e : a[i]) x[e.index] = e.value;
    for (const auto& e : b[i]) y[e.index] = e.value;
    EXPECT_EQ(x, y) << what << "[" << i << "]";
  }
}

TEST(WriteCircuit, FilesLoadBackAsTheSameRecords) {
  for (const Shape s : {Shape{1, 0}, Shape{4, 1}, Shape{13, 13}, Shape{61, 5}}) {
    SCOPED_TRACE(testing::Message() << s.constraints << " constraints, " << s.publics << " public");
    const Circuit c = Make(s, 21);
    TempDir dir;
    // Neither sub nor dir exists yet, so the writer has to create both levels.
    ASSERT_EQ(WriteCircuit(c, dir.path() / "sub" / "dir"), std::nullopt);
    const fs::path d = dir.path() / "sub" / "dir";
    const Result<types::Pk> pk = parsers::ParsePk(ReadAll(d / "proving_key.json"));
    ASSERT_TRUE(pk.ok()) << pk.error().message;
    EXPECT_EQ(pk->NVars, c.pk.NVars);
    EXPECT_EQ(pk->NPublic, c.pk.NPublic);
    EXPECT_EQ(pk->DomainSize, c.pk.DomainSize);
    ExpectSamePoints(pk->A, c.pk.A, "A");
    ExpectSamePoints(pk->B1, c.pk.B1, "B1");
    ExpectSamePoints(pk->C, c.pk.C, "C");
    ExpectSamePoints(pk->HExps, c.pk.HExps, "hExps");
    ASSERT_EQ(pk->B2.size(), c.pk.B2.size());
    for (size_t i = 0; i < pk->B2.size(); ++i) EXPECT_EQ(pk->B2[i], c.pk.B2[i]) << "B2[" << i << "]";
    EXPECT_EQ(pk->VkAlpha1, c.pk.VkAlpha1);
    EXPECT_EQ(pk->VkBeta1, c.pk.VkBeta1);
    EXPECT_EQ(pk->VkDelta1, c.pk.VkDelta1);
    EXPECT_EQ(pk->VkBeta2, c.pk.VkBeta2);
    EXPECT_EQ(pk->VkDelta2, c.pk.VkDelta2);
    ExpectSameTables(pk->PolsA, c.pk.PolsA, "polsA");
    ExpectSameTables(pk->PolsB, c.pk.PolsB, "polsB");
    ExpectSameTables(pk->PolsC, c.pk.PolsC, "polsC");

    const Result<types::Vk> vk = parsers::ParseVk(ReadAll(d / "verification_key.json"));
    ASSERT_TRUE(vk.ok()) << vk.error().message;
    EXPECT_EQ(vk->Alpha, c.vk.Alpha);
    EXPECT_EQ(vk->Beta, c.vk.Beta);
    EXPECT_EQ(vk->Gamma, c.vk.Gamma);
    EXPECT_EQ(vk->Delta, c.vk.Delta);
    ExpectSamePoints(vk->IC, c.vk.IC, "IC");

    const Result<types::Witness> w = parsers::ParseWitness(ReadAll(d / "witness.json"));
    ASSERT_TRUE(w.ok()) << w.error().message;
    EXPECT_EQ(*w, c.witness);

    // Only the three files, each rw-r--r--, no temporary left behind.
    size_t files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(d)) {
      ++files;
      struct stat st {};
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      // The mask drops the file type bits and keeps the nine permission bits.
      EXPECT_EQ(st.st_mode & 0777, 0644u) << e.path();
    }
    EXPECT_EQ(files, 3u);
  }
}

// The details of the text that real keys show and other tools expect.
TEST(WriteCircuit, TextShapes) {
  // Four constraints and two public signals take 4 + 2 + 1 = 7 rows, so the domain is 8 and
  // domainBits is 3. The literal indexes below depend on these counts.
  const Circuit c = Make({4, 2}, 8);
  TempDir dir;
  ASSERT_EQ(WriteCircuit(c, dir.path()), std::nullopt);
  rapidjson::Document pk, vk;
  pk.Parse(ReadAll(dir.path() / "proving_key.json").c_str());
  vk.Parse(ReadAll(dir.path() / "verification_key.json").c_str());
  ASSERT_FALSE(pk.HasParseError());
  ASSERT_FALSE(vk.HasParseError());
  EXPECT_STREQ(pk["protocol"].GetString(), "groth");
  EXPECT_EQ(pk["domainSize"].GetInt64(), int64_t{1} << pk["domainBits"].GetInt64());
  // Variables 0 to 2 are the constant and the two public signals, whose C entries are written as
  // null; variable 3 is the first private one and has a real point.
  for (int i = 0; i <= 2; ++i) EXPECT_TRUE(pk["C"][i].IsNull()) << i;
  EXPECT_TRUE(pk["C"][3].IsArray());
  EXPECT_TRUE(pk["polsA"][0].IsObject());
  // Rows are object keys in text form. The input row of variable 0 is row nConstraints + 0, hence
  // "4".
  EXPECT_STREQ(pk["polsA"][0]["4"].GetString(), "1");  // the input row of the constant one
  EXPECT_STREQ(vk["protocol"].GetString(), "groth");
  EXPECT_EQ(vk["nPublic"].GetInt64(), 2);
  EXPECT_EQ(vk["IC"].Size(), 3u);
  // Finite points end in "1" (G2: ["1", "0"]); the identity is ["0", "1", "0"] and
  // [["0", "0"], ["1", "0"], ["0", "0"]]. Both kinds occur: variables absent from a side.
  auto str = [](const rapidjson::Value& v) { return std::string(v.GetString()); };
  size_t identities = 0;
  for (rapidjson::SizeType i = 0; i < c.pk.B1.size(); ++i) {
    const auto& b1 = pk["B1"][i];
    const auto& b2 = pk["B2"][i];
    ASSERT_EQ(b1.Size(), 3u);
    ASSERT_EQ(b2.Size(), 3u);
    if (c.pk.B1[i].IsIdentity()) {
      ++identities;
      EXPECT_EQ(str(b1[0]) + str(b1[1]) + str(b1[2]), "010") << i;
      // The six strings joined in order: "00" for the first coordinate, "10" for the second and
      // "00" for the third.
      EXPECT_EQ(str(b2[0][0]) + str(b2[0][1]) + str(b2[1][0]) + str(b2[1][1]) + str(b2[2][0]) + str(b2[2][1]),
                "001000")
          << i;
    } else {
      EXPECT_EQ(str(b1[2]), "1") << i;
      EXPECT_EQ(str(b2[2][0]) + str(b2[2][1]), "10") << i;
    }
  }
  // At least one identity and at least one finite point must occur, otherwise one branch of the
  // loop would have passed without being run.
  EXPECT_GT(identities, 0u);
  EXPECT_LT(identities, c.pk.B1.size());
}

TEST(WriteCircuit, SameSeedSameFilesWhateverTheThreads) {
  TempDir a, b, other;
  // One thread against all cores with the same seed: the text must match byte for byte. The third
  // folder differs only in its seed, and each of its three files must differ.
  ASSERT_EQ(WriteCircuit(Make({61, 5}, 99, 1), a.path()), std::nullopt);
  ASSERT_EQ(WriteCircuit(Make({61, 5}, 99, 0), b.path()), std::nullopt);
  ASSERT_EQ(WriteCircuit(Make({61, 5}, 100, 0), other.path()), std::nullopt);
  for (const char* f : {"proving_key.json", "verification_key.json", "witness.json"}) {
    EXPECT_EQ(ReadAll(a.path() / f), ReadAll(b.path() / f)) << f;
    EXPECT_NE(ReadAll(a.path() / f), ReadAll(other.path() / f)) << f;
  }
}

TEST(GenerateCircuit, RejectsCountsOutOfRange) {
  // In order: no constraint, a negative count, negative publics, and more publics than
  // constraints. The next two need 2^27 + 1 rows, which would take a domain of 2^28. With
  // INT64_MAX constraints, even adding the extra row no longer fits in int64_t.
  const Shape bad[] = {{0, 0}, {-1, 0}, {3, -1}, {3, 4}, {int64_t{1} << 27, 0}, {(int64_t{1} << 26), (int64_t{1} << 26)},
                       {INT64_MAX, INT64_MAX}, {INT64_MAX, 0}};
  for (const Shape s : bad) {
    const Result<Circuit> c = GenerateCircuit({s.constraints, s.publics, 1, 0});
    EXPECT_FALSE(c.ok()) << s.constraints << " constraints, " << s.publics << " public";
  }
}

TEST(WriteCircuit, UnwritablePlaceFailsAndLeavesNothing) {
  const Circuit c = Make({4, 1}, 1);
  TempDir dir;
  const fs::path file = dir.path() / "file";
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before WriteCircuit meets it.
  std::ofstream(file) << "x";
  EXPECT_NE(WriteCircuit(c, file), std::nullopt);          // a file where a folder should be
  EXPECT_NE(WriteCircuit(c, file / "below"), std::nullopt);  // below a file
  EXPECT_EQ(ReadAll(file), "x");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The one entry is the file made above: neither failed call added a folder or a temporary.
  EXPECT_EQ(entries, 1u);

  // The second file cannot take its place (a folder holds its name): the first one,
  // already written, must not replace the old key either.
  const fs::path d = dir.path() / "keys";
  // A file cannot be renamed over a folder, so this makes the step that puts the verification key
  // in place fail.
  fs::create_directories(d / "verification_key.json");
  std::ofstream(d / "proving_key.json") << "old";
  const Status s = WriteCircuit(c, d);
  ASSERT_NE(s, std::nullopt);
  // The message has to name the file that failed, not merely report an error.
  EXPECT_NE(s->message.find("verification_key.json"), std::string::npos) << s->message;
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole text of a key.
  EXPECT_TRUE(ReadAll(d / "proving_key.json") == "old");
  EXPECT_FALSE(fs::exists(d / "witness.json"));
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++entries;
  // The two entries are the ones placed beforehand, the folder and the old key, so temporaries are
  // cleaned up after a failure too.
  EXPECT_EQ(entries, 2u);
}

// ---- The zkey-form key and the witness shapes -------------------------------

Options ShapeOptions(Shape s, uint64_t seed, WitnessShape shape) {
  // Fields are set by name and threads keeps its default of 0, all cores.
  Options o;
  o.constraints = s.constraints;
  o.publics = s.publics;
  o.seed = seed;
  o.shape = shape;
  return o;
}

// Reads wires 1 to nPublic and skips wire 0, the constant one. The limbs are regular values, so
// they go through FromRegular before becoming integers for the verifier.
std::vector<mpz_class> Publics(const std::vector<ff::Limbs>& w, int64_t nPublic) {
  std::vector<mpz_class> out;
  for (int64_t i = 1; i <= nPublic; ++i) out.push_back(ff::Element::FromRegular(w[i]).ToBigInt());
  return out;
}

// Proofs from the zkey-form key verify against its verification key, in both
// witness shapes; the legacy key of the bits shape proves too; a changed
// public signal fails.
TEST(GenerateZkeyCircuit, ProofsVerifyInBothShapes) {
  for (const WitnessShape shape : {WitnessShape::kField, WitnessShape::kBits}) {
    for (const Shape s : {Shape{1, 0}, Shape{4, 1}, Shape{13, 13}, Shape{61, 5}, Shape{300, 2}}) {
      SCOPED_TRACE(testing::Message() << s.constraints << " constraints, " << s.publics << " public, shape "
                                      << static_cast<int>(shape));
      const Result<ZkeyCircuit> z = GenerateZkeyCircuit(ShapeOptions(s, 21, shape));
      ASSERT_TRUE(z.ok()) << z.error().message;
      EXPECT_EQ(z->pk.format, types::KeyFormat::kZkey);
      EXPECT_FALSE(prover::CheckKeyShape(z->pk).has_value());
      EXPECT_EQ(z->pk.IC.size(), static_cast<size_t>(s.publics) + 1);
      // The domain is rebuilt from the row count: {300, 2} has 303 rows, which rounds up to 2^9 =
      // 512.
      EXPECT_EQ(z->pk.domainSize, int64_t{1} << prover::CeilLog2(static_cast<size_t>(s.constraints + s.publics + 1)));
      prover::ProveOptions opts;
      opts.diagnostics = false;
      opts.threads = 2;
      // This form of GenerateProof returns the proof alone, without public signals, so they are
      // read from the witness below.
      const Result<types::Proof> p = prover::GenerateProof(z->pk, z->witness, opts);
      ASSERT_TRUE(p.ok()) << p.error().message;
      std::vector<mpz_class> pub = Publics(z->witness, s.publics);
      EXPECT_TRUE(verifier::Verify(z->vk, *p, pub));
      // The {1, 0} shape has no public signal to change.
      if (!pub.empty()) {
        pub.back() = (pub.back() + 1) % R;
        EXPECT_FALSE(verifier::Verify(z->vk, *p, pub));
      }
      const Circuit c = *GenerateCircuit(ShapeOptions(s, 21, shape));
      const Result<prover::ProofResult> q = prover::GenerateProof(c.pk, c.witness, opts);
      ASSERT_TRUE(q.ok()) << q.error().message;
      EXPECT_TRUE(verifier::Verify(c.vk, q->proof, q->pubSignals));
    }
  }
}

// A row's entries can span the chunks its rows are built from, which the
// threads take in any order: each row ends sorted by wire (then value), the
// same whatever the threads, so the key written from it is the same file
// (20,000 constraints: rows across chunk edges).
TEST(GenerateZkeyCircuit, SameSeedSameRowsWhateverTheThreads) {
  Options one = ShapeOptions({20000, 2}, 5, WitnessShape::kField), all = one;
  one.threads = 1;
  all.threads = 0;
  const Result<ZkeyCircuit> a = GenerateZkeyCircuit(one), b = GenerateZkeyCircuit(all);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto before = [](const types::RowTerm& x, const types::RowTerm& y) {
    return x.wire != y.wire ? x.wire < y.wire : ff::Compare(x.coef.v, y.coef.v) < 0;
  };
  for (auto [x, y] : {std::pair{&a->pk.rowsA, &b->pk.rowsA}, std::pair{&a->pk.rowsB, &b->pk.rowsB}}) {
    ASSERT_EQ(x->start, y->start);
    ASSERT_EQ(x->terms.size(), y->terms.size());
    size_t differ = 0, unsorted = 0;
    for (size_t i = 0; i < x->terms.size(); ++i) {
      differ += x->terms[i].wire != y->terms[i].wire || !(x->terms[i].coef == y->terms[i].coef);
    }
    for (size_t j = 0; j + 1 < x->start.size(); ++j) {
      for (uint64_t t = x->start[j] + 1; t < x->start[j + 1]; ++t) unsorted += before(x->terms[t], x->terms[t - 1]);
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(unsorted, 0u);
  }
}

// The key written as it is made is the file of the key made whole, byte for
// byte, whatever the threads: in both shapes, small and past a chunk of
// points (70,000 constraints), with the same verification key and witness.
TEST(WriteZkeyCircuit, SameBytesAsTheKeyMadeWhole) {
  const fs::path dir = fs::path(testing::TempDir()) / "g16_streamed_zkey";
  fs::create_directories(dir);
  struct Case {
    Shape shape;
    WitnessShape witness;
    int threads;
  };
  for (const Case c : {Case{{1, 0}, WitnessShape::kField, 0}, Case{{61, 5}, WitnessShape::kBits, 1},
                       Case{{70000, 3}, WitnessShape::kBits, 2}}) {
    SCOPED_TRACE(testing::Message() << c.shape.constraints << " constraints, shape " << static_cast<int>(c.witness)
                                    << ", " << c.threads << " threads");
    Options o = ShapeOptions(c.shape, 9, c.witness);
    const Result<ZkeyCircuit> whole = GenerateZkeyCircuit(o);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    const Result<std::vector<uint8_t>> expected = binfmt::EncodeZkey(whole->pk);
    ASSERT_TRUE(expected.ok()) << expected.error().message;
    o.threads = c.threads;
    const fs::path key = dir / "circuit.zkey";
    const Result<ZkeyFiles> streamed = WriteZkeyCircuit(o, key);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    std::ifstream in(key, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == *expected) << got.size() << " bytes against " << expected->size();
    EXPECT_EQ(streamed->witness, whole->witness);
    EXPECT_EQ(streamed->domainSize, whole->pk.domainSize);
    EXPECT_EQ(parsers::VkToGroth16Json(streamed->vk), parsers::VkToGroth16Json(whole->vk));
  }
  fs::remove_all(dir);
}

// The two forms of one seed share the constraints, the witness and every point
// but H (and C's public padding); their rows hold the same terms.
TEST(GenerateZkeyCircuit, SameCircuitAsTheLegacyForm) {
  for (const WitnessShape shape : {WitnessShape::kField, WitnessShape::kBits}) {
    const Options o = ShapeOptions({50, 3}, 17, shape);
    const ZkeyCircuit z = *GenerateZkeyCircuit(o);
    const Circuit c = *GenerateCircuit(o);
    // PrepareKey turns the legacy record into the same ProvingKey type that the zkey form uses, so
    // points and rows can be compared field by field.
    const types::ProvingKey legacy = *prover::PrepareKey(c.pk);
    ASSERT_EQ(z.pk.nVars, legacy.nVars);
    for (size_t i = 0; i < z.witness.size(); ++i) EXPECT_EQ(ff::Element::FromRegular(z.witness[i]).ToBigInt(), c.witness[i]);
    // The form of std::equal with four iterators also returns false when the lengths differ, so no
    // separate size check is needed.
    EXPECT_TRUE(std::equal(z.pk.A.begin(), z.pk.A.end(), legacy.A.begin(), legacy.A.end()));
    EXPECT_TRUE(std::equal(z.pk.B1.begin(), z.pk.B1.end(), legacy.B1.begin(), legacy.B1.end()));
    EXPECT_TRUE(std::equal(z.pk.B2.begin(), z.pk.B2.end(), legacy.B2.begin(), legacy.B2.end()));
    EXPECT_TRUE(std::equal(z.pk.C.begin(), z.pk.C.end(), legacy.C.begin(), legacy.C.end()));
    EXPECT_EQ(z.pk.delta2, legacy.delta2);
    EXPECT_EQ(z.vk.IC, c.vk.IC);
    EXPECT_EQ(z.vk.Gamma, z.pk.gamma2);
    // Pairs of pointers let one loop body check both sides without copying the rows.
    for (const auto& [zr, lr] : {std::pair{&z.pk.rowsA, &legacy.rowsA}, std::pair{&z.pk.rowsB, &legacy.rowsB}}) {
      // start[j] and start[j + 1] bound the terms of row j. Equal start arrays mean that each row
      // has the same number of terms in both keys.
      ASSERT_EQ(zr->start, lr->start);
      for (size_t j = 0; j + 1 < zr->start.size(); ++j) {
        // Keyed by wire, so the order of terms within a row does not matter.
        std::map<uint32_t, mpz_class> x, y;
        for (uint64_t t = zr->start[j]; t < zr->start[j + 1]; ++t) x[zr->terms[t].wire] = zr->terms[t].coef.ToBigInt();
        for (uint64_t t = lr->start[j]; t < lr->start[j + 1]; ++t) y[lr->terms[t].wire] = lr->terms[t].coef.ToBigInt();
        EXPECT_EQ(x, y) << "row " << j;
      }
    }
  }
}

// The bits shape: about three quarters of the witness 0 or 1, every row
// satisfied; the field shape has hardly any.
TEST(GenerateCircuit, BitsShapeHoldsMostlyBits) {
  for (const WitnessShape shape : {WitnessShape::kField, WitnessShape::kBits}) {
    const Circuit c = *GenerateCircuit(ShapeOptions({4000, 2}, 6, shape));
    const int64_t m = c.pk.DomainSize;
    const std::vector<mpz_class> a = RowSums(c.pk.PolsA, c.witness, m), b = RowSums(c.pk.PolsB, c.witness, m),
                                 cc = RowSums(c.pk.PolsC, c.witness, m);
    // This runs over the whole domain: input rows hold because B and C are zero there, and the
    // rows above them are empty. It is fatal, so one bad row does not print thousands of failures.
    for (int64_t j = 0; j < m; ++j) ASSERT_EQ(a[j] * b[j] % R, cc[j]) << "row " << j;
    // The share of witness values equal to 0 or 1, with the constant one counted as well.
    const double bits = static_cast<double>(std::count_if(c.witness.begin(), c.witness.end(),
                                                          [](const mpz_class& v) { return v == 0 || v == 1; })) /
                        static_cast<double>(c.witness.size());
    if (shape == WitnessShape::kBits) {
      // The bounds allow five points either side of the intended three quarters.
      EXPECT_GT(bits, 0.70);
      EXPECT_LT(bits, 0.80);
    } else {
      // Full-size values are hardly ever 0 or 1, but the constant one always counts, so the share
      // is small and not zero.
      EXPECT_LT(bits, 0.01);
    }
  }
}

}  // namespace
}  // namespace g16::setup
