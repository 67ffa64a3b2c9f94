/*
 * Recognises input files by their first bytes and moves witnesses between GMP integers and
 * four-limb values. LoadWitnessValues lets KindOf choose the reader: a .wtns is read straight into
 * limbs, while JSON goes through big integers and then ToValues. A bad file ends in Fail, which
 * does not return, so the code after it relies on a usable one.
 */
#include "service/formats.hpp"

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "binfmt/wtns.hpp"
#include "core/failure.hpp"
#include "parsers/parsers.hpp"
#include "utils/utils.hpp"

namespace g16::service {

binfmt::FileKind KindOf(const std::string& path) {
  std::error_code ec;
  // On Linux fopen accepts a directory and only the read fails, so it is caught first. A missing
  // path gives false here and is reported by fopen.
  if (std::filesystem::is_directory(path, ec)) Fail(path, "is a directory");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(path, std::error_code(errno, std::generic_category()).message());
  // Enough for JSON behind a few hundred bytes of white space.
  uint8_t buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  const bool failed = std::ferror(f) != 0;
  // Saved now because fclose may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) Fail(path, std::error_code(err, std::generic_category()).message());
  return binfmt::DetectKind({buf, n});
}

const char* KindName(binfmt::FileKind kind) {
  switch (kind) {
    case binfmt::FileKind::kZkey: return "a .zkey proving key";
    case binfmt::FileKind::kWtns: return "a .wtns witness";
    case binfmt::FileKind::kR1cs: return "a .r1cs constraint system";
    case binfmt::FileKind::kJson: return "JSON";
    default: return "neither JSON nor a .zkey, .wtns or .r1cs file";
  }
}

std::vector<ff::Limbs> ToValues(const types::Witness& w, int threads) {
  std::vector<ff::Element> e = utils::BigIntArrayToElementArray(w, threads);
  std::vector<ff::Limbs> out(e.size());
  for (size_t i = 0; i < e.size(); ++i) out[i] = e[i].Regular();
  // A second copy of the secret; a plain memset just before the free could be optimised away.
  // Wiping w and the result is left to the caller.
  if (!e.empty()) explicit_bzero(e.data(), e.size() * sizeof(ff::Element));
  return out;
}

void WipeValues(std::vector<ff::Limbs>& v) {
  if (!v.empty()) explicit_bzero(v.data(), v.size() * sizeof(ff::Limbs));
}

// The limbs are zeroed but _mp_size stays, so a nonzero entry is no longer a well-formed number:
// afterwards only assign or destroy it.
void WipeValues(types::Witness& w) {
  for (mpz_class& x : w) {
    mpz_ptr z = x.get_mpz_t();
    // Every limb GMP holds, not only those of the value now in it.
    if (z->_mp_alloc > 0) explicit_bzero(z->_mp_d, static_cast<size_t>(z->_mp_alloc) * sizeof(mp_limb_t));
  }
}

types::Witness ToWitness(const std::vector<ff::Limbs>& values) {
  types::Witness w(values.size());
  // Four 64-bit words, least significant first, in native byte order: {5, 1, 0, 0} becomes 5 +
  // 2^64.
  for (size_t i = 0; i < values.size(); ++i) mpz_import(w[i].get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, values[i].data());
  return w;
}

std::vector<ff::Limbs> LoadWitnessValues(const std::string& path, int threads) {
  switch (const binfmt::FileKind kind = KindOf(path)) {
    case binfmt::FileKind::kWtns: return Take(binfmt::LoadWtns(path), path);
    case binfmt::FileKind::kZkey:
    case binfmt::FileKind::kR1cs: Fail(path, std::string("not a witness but ") + KindName(kind));
    // Anything else goes to the JSON reader, whose errors say what is wrong.
    default: return ToValues(Take(parsers::ParseWitness(ReadFile(path)), path), threads);
  }
}

}  // namespace g16::service
