/*
 * Turns --key texts into key specs and specs into loaded keys, and reads a token from a file.
 * Parsing is a separate pass from loading, so a malformed or repeated name can end the command
 * before time is spent on a large key. Keys come back in the order of their options, as shared
 * pointers to const objects that several holders can keep.
 */
#include "cli/held_keys.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <set>

#include "prover/prover.hpp"

namespace g16::cli {

std::vector<service::KeySpec> ParseKeyOptions(const std::vector<std::string>& texts) {
  std::vector<service::KeySpec> specs;
  std::set<std::string> names;
  for (const std::string& text : texts) {
    service::Outcome<service::KeySpec> s = service::ParseKeySpec(text);
    if (!s.ok()) Fail("", s.refusal().message);
    // insert reports false in second when the name is already there, so of a=x and a=y the second
    // is refused even though the files differ.
    if (!names.insert(s.value().name).second) Fail("", "--key " + text + ": the name " + s.value().name + " is taken");
    specs.push_back(std::move(s.value()));
  }
  return specs;
}

std::vector<std::shared_ptr<const service::LoadedKey>> LoadKeys(const std::vector<service::KeySpec>& specs,
                                                                 const Common& common) {
  std::vector<std::shared_ptr<const service::LoadedKey>> keys;
  for (const service::KeySpec& s : specs) {
    const auto start = std::chrono::steady_clock::now();
    keys.push_back(service::LoadedKey::Load(s, common.threads));
    // The reference stays valid through the print because the key just pushed is held by the
    // vector.
    const service::KeyInfo& i = keys.back()->info();
    if (!common.quiet)
      std::cerr << "g16: key " << i.name << ": " << i.format << ", " << i.nVars << " variables, " << i.nPublic
                << " public, domain " << i.domainSize << (i.canVerify ? ", with verification key" : "")
                << ", loaded in " << prover::FormatDuration(std::chrono::steady_clock::now() - start) << std::endl;
  }
  return keys;
}

std::string ReadTokenFile(const std::string& file) {
  std::string t = ReadFile(file);
  // Taking an unsigned char matters: isspace is undefined for the negative values a plain char can
  // have.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  // base() turns the reverse position into the one just after the last character kept: " ab \n"
  // becomes " ab". Text of white space alone is erased whole and meets the empty test below.
  t.erase(std::find_if_not(t.rbegin(), t.rend(), space).base(), t.end());
  t.erase(t.begin(), std::find_if_not(t.begin(), t.end(), space));
  if (t.empty()) Fail(file, "no token in the file");
  return t;
}

}  // namespace g16::cli
