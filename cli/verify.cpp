// g16 verify: one pairing-product check of a proof against its public signals,
// or (--batch) many proofs of one key checked together.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "cli/common.hpp"
#include "parsers/parsers.hpp"
#include "parsers/proof_list.hpp"
#include "types/key_check.hpp"
#include "types/types.hpp"
#include "verifier/batch.hpp"
#include "verifier/verifier.hpp"

namespace g16::cli {

namespace {

namespace fs = std::filesystem;

// With --batch, pub holds the list file or folder instead of the signals file, and proof has to
// stay empty.
struct VerifyArgs {
  Common common;
  bool batch = false;
  std::string vk, pub, proof;
};

types::Vk LoadVk(const std::string& path) {
  const types::Vk vk = Take(parsers::ParseVk(ReadFile(path)), path);
  // This comes before the counts in CheckSignals, whose message takes 1 from IC.size(): with no
  // points that would wrap to a huge number.
  if (vk.IC.empty()) Fail(path, "no IC points");
  if (Status s = types::CheckVk(vk)) Fail(path, s->message);
  // Only a warning: the check goes on, and the exit code still depends on the pairing result
  // alone.
  if (auto w = types::ForgeableKeyWarning(vk)) Warn(path, *w);
  return vk;
}

// Files that do not belong together are an error, not an invalid proof.
void CheckSignals(const std::vector<mpz_class>& pub, const types::Vk& vk, const std::string& file,
                  const std::string& vkFile, const std::string& what = "") {
  // IC holds one constant point and one per signal, so a key with 3 points wants 2 signals.
  if (pub.size() + 1 != vk.IC.size())
    Fail(file, what + std::to_string(pub.size()) + " public signals, but " + vkFile + " expects " +
                   std::to_string(vk.IC.size() - 1));
  // Values that differ by r act as the same scalar, so without the upper bound one statement could
  // be written in several ways. Signals are counted from 1 in the message.
  for (size_t i = 0; i < pub.size(); ++i)
    if (sgn(pub[i]) < 0 || pub[i] >= types::R)
      Fail(file, what + "public signal " + std::to_string(i + 1) + " is not in [0, r)");
}

int Verify(const VerifyArgs& a) {
  // The parser cannot demand these two arguments, since --batch takes one fewer, so their absence
  // is caught here.
  if (a.pub.empty() || a.proof.empty())
    Fail("", "verify needs VERIFICATION_KEY PUBLIC PROOF (or --batch VERIFICATION_KEY LIST)");
  const types::Vk vk = LoadVk(a.vk);
  const std::vector<mpz_class> pub = Take(parsers::ParsePublic(ReadFile(a.pub)), a.pub);
  const types::Proof proof = Take(parsers::ParseProof(ReadFile(a.proof)), a.proof);
  CheckSignals(pub, vk, a.pub, a.vk);
  const bool ok = verifier::Verify(vk, proof, pub);
  if (!a.common.quiet) std::cout << (ok ? "proof is valid" : "proof is invalid") << std::endl;
  return ok ? kValid : kInvalid;
}

// Orders names as people number files: runs of digits by their value, so
// proof_9 comes before proof_10.
bool NaturalLess(const std::string& a, const std::string& b) {
  // Each name has its own index because equal numbers may differ in length: after p007 and p7 the
  // walk stands at 4 and 2.
  size_t i = 0, j = 0;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros are dropped, except a last digit, so the longer run is the larger number and
      // runs of equal length compare as text. For 9 and 10 the lengths 1 and 2 decide. Nothing is
      // converted to an integer, so a long run cannot overflow.
      std::string_view x(a.data() + i, ie - i), y(b.data() + j, je - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie, j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i, ++j;
    }
  }
  // Here at least one name is used up, and the one with nothing left comes first. If both ended
  // together, as 01 and 1 do, plain text order decides, so two different names never tie and
  // std::sort gets a strict order.
  return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// The pairs proof<S>.json / public<S>.json of a folder, in natural order of S.
struct FolderList {
  // The three vectors run in parallel: index i is the same pair in each, and VerifyBatch uses it
  // for the parsed proofs too.
  std::vector<std::string> proofFiles, pubFiles;
  std::vector<parsers::ProofTexts> texts;
};
FolderList ReadFolder(const std::string& dir) {
  std::map<std::string, std::string> proofs, pubs;  // S -> path
  std::error_code ec;
  // The error_code forms report a failed listing through ec instead of throwing. It is looked at
  // after the loop and before the pairing, or a listing cut short would show up as a missing
  // partner.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    // The 5 is the length of ".json". proof_1.json gives S = "_1", and proof.json gives an empty
    // S, which pairs with public.json.
    const std::string stem = name.substr(0, name.size() - 5);
    if (stem.starts_with("proof")) proofs[stem.substr(5)] = it->path().string();
    if (stem.starts_with("public")) pubs[stem.substr(6)] = it->path().string();
  }
  if (ec) Fail(dir, ec.message());
  // Pairs are checked in both directions, here for a public file without a proof and below for the
  // reverse, so no file is skipped silently.
  for (const auto& [s, path] : pubs)
    if (!proofs.contains(s)) Fail(path, "no proof" + s + ".json beside it");
  std::vector<std::string> suffixes;
  for (const auto& [s, path] : proofs) {
    if (!pubs.contains(s)) Fail(path, "no public" + s + ".json beside it");
    suffixes.push_back(s);
  }
  if (suffixes.empty()) Fail(dir, "no proof*.json with public*.json in this folder");
  std::sort(suffixes.begin(), suffixes.end(), NaturalLess);
  FolderList f;
  for (const std::string& s : suffixes) {
    f.proofFiles.push_back(proofs[s]);
    f.pubFiles.push_back(pubs[s]);
    f.texts.push_back({ReadFile(proofs[s]), ReadFile(pubs[s])});
  }
  return f;
}

int VerifyBatch(const VerifyArgs& a) {
  if (a.pub.empty()) Fail("", "verify --batch needs VERIFICATION_KEY LIST");
  if (!a.proof.empty()) Fail(a.proof, "--batch takes VERIFICATION_KEY LIST, one file or folder after the key");
  const types::Vk vk = LoadVk(a.vk);
  const std::string& src = a.pub;
  std::error_code ec;
  parsers::ProofList list;
  FolderList folder;
  // With ec a path that cannot be examined counts as no directory and goes on to ReadFile in the
  // other branch.
  if (fs::is_directory(src, ec)) {
    folder = ReadFolder(src);
    parsers::ProofTextsFailure where;
    Result<parsers::ProofList> r = parsers::ParseProofFiles(folder.texts, a.common.threads, &where);
    // The parser sees only texts, so its failure gives an entry and which half of the pair is at
    // fault; these lead back to the file's path.
    if (!r.ok()) Fail((where.pub ? folder.pubFiles : folder.proofFiles)[where.entry], r.error().message);
    list = std::move(*r);
    for (size_t i = 0; i < list.proofs.size(); ++i) CheckSignals(list.publics[i], vk, folder.pubFiles[i], a.vk);
  } else {
    list = Take(parsers::ParseProofList(ReadFile(src), a.common.threads), src);
    if (!list.array) Fail(src, "not a list: want [{\"proof\": ..., \"public\": [...]}, ...]");
    // All entries share one file, so the message names the entry, counted from 0 as in the results
    // below.
    for (size_t i = 0; i < list.proofs.size(); ++i)
      CheckSignals(list.publics[i], vk, src, a.vk, "entry " + std::to_string(i) + ": ");
  }
  const std::vector<bool> valid = verifier::VerifyBatch(vk, list.proofs, list.publics, a.common.threads);
  const size_t good = static_cast<size_t>(std::count(valid.begin(), valid.end(), true));
  if (!a.common.quiet) {
    for (size_t i = 0; i < valid.size(); ++i) {
      if (valid[i]) continue;
      std::cout << "proof " << i;
      // proofFiles is filled only for a folder; a proof from a list file has just its number.
      if (!folder.proofFiles.empty()) std::cout << " (" << folder.proofFiles[i] << ")";
      std::cout << " is invalid\n";
    }
    std::cout << good << " of " << valid.size() << " proofs valid" << std::endl;
  }
  return good == valid.size() ? kValid : kInvalid;
}

}  // namespace

// The options write into the shared VerifyArgs during parsing, after this function has returned.
// The callback's copy of the pointer keeps it alive until the command has run.
Command AddVerify(CLI::App& app) {
  auto a = std::make_shared<VerifyArgs>();
  CLI::App* cmd = app.add_subcommand("verify", "check a proof, or with --batch many (exit 0 valid, 1 invalid, 2 error)");
  cmd->add_flag("--batch", a->batch,
                "VERIFICATION_KEY LIST: a JSON array of {\"proof\": ..., \"public\": [...]}, or a folder of "
                "proof<S>.json with public<S>.json");
  cmd->add_option("verification_key", a->vk, "verification_key.json")->required();
  cmd->add_option("public", a->pub, "public.json (with --batch: the list file or folder)");
  cmd->add_option("proof", a->proof, "proof.json");
  AddCommon(cmd, a->common);
  return {cmd, [a] {
            ApplyThreads(a->common);
            return a->batch ? VerifyBatch(*a) : Verify(*a);
          }};
}

}  // namespace g16::cli
