// The C interface: the command's load, prove and verify steps behind opaque
// handles, with every failure turned into a status and a message at the
// boundary (no exception may cross into C).
#include "g16/g16.h"

#include <gmpxx.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "binfmt/container.hpp"
#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "binfmt/zkey_layout.hpp"
#include "core/parallel.hpp"
#include "parsers/groth16_json.hpp"
#include "parsers/parsers.hpp"
#include "prover/key.hpp"
#include "prover/prover.hpp"
#include "types/key_check.hpp"
#include "utils/utils.hpp"
#include "verifier/verifier.hpp"

struct g16_key {
  g16::types::ProvingKey key;
  bool forgeable = false;
  int threads = 0;
  // The quotient's buffers, one set per proof running at once, kept for the
  // next proofs: allocated and touched once rather than for every proof.
  std::mutex mu;
  std::vector<std::unique_ptr<g16::prover::Workspace>> spare;
};

namespace g16::capi {

namespace {

// A failure inside the library, carried to the boundary as a status and message.
struct Failure {
  int code;
  std::string message;
};

struct Texts {
  std::string proof, pub;
};

struct OutputSizes {
  size_t proof, pub;
};

[[noreturn]] void Raise(int code, std::string message) { throw Failure{code, std::move(message)}; }

void CheckThreads(int threads) {
  if (threads < 0 || threads > kMaxThreads)
    Raise(G16_ERR_ARGUMENT, "threads: " + std::to_string(threads) + " is not in 0 .. " + std::to_string(kMaxThreads));
}

template <class T>
T Take(Result<T> r, int code, std::string_view source) {
  if (!r.ok()) Raise(code, std::string(source) + ": " + r.error().message);
  return std::move(*r);
}

std::span<const uint8_t> Bytes(const void* data, size_t size) { return {static_cast<const uint8_t*>(data), size}; }

const char* KindName(binfmt::FileKind kind) {
  switch (kind) {
    case binfmt::FileKind::kZkey: return "a .zkey proving key";
    case binfmt::FileKind::kWtns: return "a .wtns witness";
    default: return "a .r1cs constraint system";
  }
}

// The first bytes tell the file's form, as for the command; a file that cannot
// be opened is an I/O error, not a bad key.
binfmt::FileKind KindOfFile(const std::string& path) {
  // A FIFO would block the open and a device might never end: regular files only.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    Raise(G16_ERR_IO, path + ": " + std::error_code(errno, std::generic_category()).message());
  if (S_ISDIR(st.st_mode)) Raise(G16_ERR_IO, path + ": is a directory");
  if (!S_ISREG(st.st_mode)) Raise(G16_ERR_IO, path + ": not a regular file");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Raise(G16_ERR_IO, path + ": " + std::error_code(errno, std::generic_category()).message());
  uint8_t buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) Raise(G16_ERR_IO, path + ": " + std::error_code(err, std::generic_category()).message());
  return binfmt::DetectKind({buf, n});
}

// What `g16 prove` checks of a key before proving, and the prover's key-only
// checks, so that a proof can fail only on its witness.
std::unique_ptr<g16_key> Finish(types::ProvingKey key, int threads, const std::string& source) {
  if (Status s = types::CheckPkPoints(key)) Raise(G16_ERR_KEY, source + ": " + s->message);
  if (Status s = prover::CheckKeyShape(key)) Raise(G16_ERR_KEY, source + ": " + s->message);
  auto k = std::make_unique<g16_key>();
  k->forgeable = types::ForgeableKeyWarning(key).has_value();
  k->key = std::move(key);
  k->threads = threads;
  return k;
}

std::unique_ptr<g16_key> LoadFile(const std::string& path, int threads) {
  switch (const binfmt::FileKind kind = KindOfFile(path)) {
    case binfmt::FileKind::kZkey: return Finish(Take(binfmt::LoadZkey(path, threads), G16_ERR_KEY, path), threads, path);
    case binfmt::FileKind::kWtns:
    case binfmt::FileKind::kR1cs: Raise(G16_ERR_KEY, path + ": not a proving key but " + KindName(kind));
    // Anything else goes to the JSON reader, whose errors say what is wrong.
    default: return Finish(Take(parsers::ReadProvingKey(path, threads), G16_ERR_KEY, path), threads, path);
  }
}

std::unique_ptr<g16_key> LoadBuffer(std::span<const uint8_t> bytes, int threads) {
  const std::string source = "proving key buffer";
  switch (const binfmt::FileKind kind = binfmt::DetectKind(bytes.first(std::min<size_t>(bytes.size(), 4096)))) {
    case binfmt::FileKind::kZkey: {
      // The key reads its points in place: it keeps its own copy of the bytes.
      auto copy = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
      return Finish(Take(binfmt::ReadZkey(*copy, copy, threads), G16_ERR_KEY, source), threads, source);
    }
    case binfmt::FileKind::kWtns:
    case binfmt::FileKind::kR1cs: Raise(G16_ERR_KEY, source + ": not a proving key but " + KindName(kind));
    default: {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Finish(Take(parsers::ParseProvingKey(text, threads), G16_ERR_KEY, source), threads, source);
    }
  }
}

// The counts of a .zkey's Groth16 header (section 2: n8q, q, n8r, r, then
// nVars, nPublic and domainSize as 32-bit words), the sections found by
// walking the container's chain only.
g16_key_info ZkeyCounts(std::span<const uint8_t> bytes, const std::string& source) {
  const binfmt::Container c =
      Take(binfmt::ReadContainer(bytes, "zkey", binfmt::kZkeyVersion), G16_ERR_KEY, source);
  const std::span<const uint8_t> h =
      Take(c.Unique(binfmt::kSecGroth16, binfmt::SectionName(binfmt::kSecGroth16)), G16_ERR_KEY, source);
  constexpr size_t kCounts = 4 + 32 + 4 + 32;
  if (h.size() != binfmt::kGroth16HeaderSize)
    Raise(G16_ERR_KEY, source + ": section 2 (" + binfmt::SectionName(binfmt::kSecGroth16) + ") has " +
                           std::to_string(h.size()) + " bytes, expected " + std::to_string(binfmt::kGroth16HeaderSize));
  const int64_t nVars = binfmt::LoadU32(h.data() + kCounts), nPublic = binfmt::LoadU32(h.data() + kCounts + 4),
                domainSize = binfmt::LoadU32(h.data() + kCounts + 8);
  if (Status s = binfmt::CheckCounts(nVars, nPublic, domainSize)) Raise(G16_ERR_KEY, source + ": " + s->message);
  return {G16_KEY_ZKEY, nVars, nPublic, domainSize, 0};
}

// Witness values are secrets: overwritten before their memory is released.
void Wipe(std::vector<ff::Limbs>& v) {
  if (!v.empty()) explicit_bzero(v.data(), v.size() * sizeof(ff::Limbs));
}
void Wipe(std::vector<mpz_class>& v) {
  for (mpz_class& x : v) {
    mpz_ptr z = x.get_mpz_t();
    if (z->_mp_alloc > 0) explicit_bzero(z->_mp_d, static_cast<size_t>(z->_mp_alloc) * sizeof(mp_limb_t));
    z->_mp_size = 0;
  }
}
struct WipeOnExit {
  std::vector<ff::Limbs> values;
  std::vector<mpz_class> json, pub;
  ~WipeOnExit() {
    Wipe(values);
    Wipe(json);
    Wipe(pub);
  }
};

std::vector<mpz_class> ToIntegers(std::span<const ff::Limbs> values) {
  std::vector<mpz_class> out(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    mpz_import(out[i].get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, values[i].data());
  return out;
}

std::string FitMessage(size_t values, int64_t nVars) {
  return "the witness has " + std::to_string(values) + " values, the key " + std::to_string(nVars) + " variables";
}

// A workspace of the key's spare ones for the length of one proof.
class Lease {
 public:
  explicit Lease(g16_key& k) : k_(k) {
    std::lock_guard<std::mutex> lock(k_.mu);
    if (!k_.spare.empty()) {
      ws_ = std::move(k_.spare.back());
      k_.spare.pop_back();
    }
    if (!ws_) ws_ = std::make_unique<prover::Workspace>();
  }
  // The buffers hold values made from the witness (the rows' sums): wiped
  // before the next proof takes them (a pass over four tables of the
  // domain's size, well under 1 ms at 2^16 where the proof takes tens).
  ~Lease() {
    for (auto* v : {&ws_->a, &ws_->b, &ws_->scratch})
      if (!v->empty()) explicit_bzero(v->data(), v->size() * sizeof(ff::Element));
    if (!ws_->h.empty()) explicit_bzero(ws_->h.data(), ws_->h.size() * sizeof(ff::Limbs));
    std::lock_guard<std::mutex> lock(k_.mu);
    try {
      k_.spare.push_back(std::move(ws_));
    } catch (...) {
      // No room to keep it: the buffers go with ws_.
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  prover::Workspace* get() { return ws_.get(); }

 private:
  g16_key& k_;
  std::unique_ptr<prover::Workspace> ws_;
};

void Fill(g16_error* err, int code, std::string_view message) {
  if (err == nullptr) return;
  err->code = code;
  const size_t n = std::min(message.size(), sizeof err->message - 1);
  std::memcpy(err->message, message.data(), n);
  err->message[n] = '\0';
}

template <class F>
int Guard(g16_error* err, F&& body) noexcept {
  try {
    body();
    Fill(err, G16_OK, "");
    return G16_OK;
  } catch (const Failure& f) {
    Fill(err, f.code, f.message);
    return f.code;
  } catch (const std::bad_alloc&) {
    Fill(err, G16_ERR_NO_MEMORY, "out of memory");
    return G16_ERR_NO_MEMORY;
  } catch (const std::exception& e) {
    Fill(err, G16_ERR_INTERNAL, e.what());
    return G16_ERR_INTERNAL;
  } catch (...) {
    Fill(err, G16_ERR_INTERNAL, "unknown failure");
    return G16_ERR_INTERNAL;
  }
}

void Require(const void* p, const char* name) {
  if (p == nullptr) Raise(G16_ERR_ARGUMENT, std::string(name) + ": NULL");
}

std::unique_ptr<g16_key> LoadKey(const char* path, const void* data, size_t size, int threads) {
  CheckThreads(threads);
  if (path != nullptr) return LoadFile(path, threads);
  if (data == nullptr && size > 0) Raise(G16_ERR_ARGUMENT, "data: NULL");
  return LoadBuffer(size == 0 ? std::span<const uint8_t>() : Bytes(data, size), threads);
}

Texts ToTexts(types::KeyFormat format, const types::Proof& proof, const std::vector<mpz_class>& pub);

Texts Prove(g16_key& k, const void* witness, size_t size, int threads) {
  CheckThreads(threads);
  if (witness == nullptr && size > 0) Raise(G16_ERR_ARGUMENT, "witness: NULL");
  const types::ProvingKey& key = k.key;
  const size_t nVars = static_cast<size_t>(key.nVars), nPublic = static_cast<size_t>(key.nPublic);
  const std::string source = "witness buffer";
  const auto misfit = [&](const std::string& why) {
    Raise(G16_ERR_MISMATCH, "proving key, witness buffer: do not fit together: " + why);
  };
  const std::span<const uint8_t> bytes = size == 0 ? std::span<const uint8_t>() : Bytes(witness, size);
  WipeOnExit w;
  switch (const binfmt::FileKind kind = binfmt::DetectKind(bytes.first(std::min<size_t>(bytes.size(), 4096)))) {
    case binfmt::FileKind::kWtns:
      w.values = Take(binfmt::ReadWtns(bytes), G16_ERR_WITNESS, source);
      // A .wtns names its own count; the ecosystem's provers refuse one that is not the key's.
      if (w.values.size() != nVars) misfit(FitMessage(w.values.size(), key.nVars));
      w.pub = ToIntegers(std::span<const ff::Limbs>(w.values).subspan(1, nPublic));
      break;
    case binfmt::FileKind::kZkey:
    case binfmt::FileKind::kR1cs: Raise(G16_ERR_WITNESS, source + ": not a witness but " + KindName(kind));
    default: {
      w.json = Take(parsers::ParseWitness({reinterpret_cast<const char*>(bytes.data()), bytes.size()}),
                    G16_ERR_WITNESS, source);
      // The legacy rule: at least nVars values, the rest ignored.
      if (w.json.size() < nVars) {
        misfit(key.format == types::KeyFormat::kLegacy ? prover::ShortWitness(w.json.size(), key.nVars)
                                                       : FitMessage(w.json.size(), key.nVars));
      }
      std::vector<ff::Element> e = utils::BigIntArrayToElementArray(w.json, threads == 0 ? k.threads : threads);
      w.values.resize(e.size());
      for (size_t i = 0; i < e.size(); ++i) w.values[i] = e[i].Regular();
      explicit_bzero(e.data(), e.size() * sizeof(ff::Element));
      // A legacy key's public signals stand as the witness spells them; a zkey's
      // are the values the proof takes.
      if (key.format == types::KeyFormat::kLegacy)
        w.pub.assign(w.json.begin() + 1, w.json.begin() + 1 + static_cast<ptrdiff_t>(nPublic));
      else
        w.pub = ToIntegers(std::span<const ff::Limbs>(w.values).subspan(1, nPublic));
    }
  }
  Lease lease(k);
  prover::ProveOptions o;
  o.threads = threads == 0 ? k.threads : threads;
  o.diagnostics = false;
  o.workspace = lease.get();
  const types::Proof proof = Take(prover::GenerateProof(key, w.values, o), G16_ERR_INTERNAL, "proving");
  return ToTexts(key.format, proof, w.pub);
}

Texts ToTexts(types::KeyFormat format, const types::Proof& proof, const std::vector<mpz_class>& pub) {
  if (format == types::KeyFormat::kZkey) return {parsers::ProofToGroth16Json(proof), parsers::ScalarsToGroth16Json(pub)};
  return {Take(parsers::ProofToJson(proof), G16_ERR_INTERNAL, "proof"), parsers::PublicToJson(pub)};
}

OutputSizes SizesFor(types::KeyFormat format, int64_t nPublic) {
  // The longest texts: every coordinate q - 1 and every signal r - 1 (the most
  // digits each can have); both writers spend the same on each signal, so the
  // public text grows by one signal's share from one signal to the next.
  const curve::Fp top = curve::Fp::Zero() - curve::Fp::One();
  const types::G1 a{top, top};
  const types::G2 b{{top, top}, {top, top}};
  const types::Proof longest{a, b, a};
  const auto pubText = [format, &longest](size_t n) {
    return ToTexts(format, longest, std::vector<mpz_class>(n, types::R - 1)).pub.size();
  };
  const size_t proof = ToTexts(format, longest, {}).proof.size();
  size_t pub = pubText(0);
  if (nPublic > 0) {
    const size_t one = pubText(1), each = pubText(2) - one;
    pub = std::max(pub, one + static_cast<size_t>(nPublic - 1) * each);
  }
  return {proof + 1, pub + 1};
}

bool VerifyTexts(std::string_view vkText, std::string_view pubText, std::string_view proofText) {
  const types::Vk vk = Take(parsers::ParseVk(vkText), G16_ERR_VERIFY_INPUT, "verification key");
  if (vk.IC.empty()) Raise(G16_ERR_VERIFY_INPUT, "verification key: no IC points");
  if (Status s = types::CheckVk(vk)) Raise(G16_ERR_VERIFY_INPUT, "verification key: " + s->message);
  const std::vector<mpz_class> pub = Take(parsers::ParsePublic(pubText), G16_ERR_VERIFY_INPUT, "public signals");
  const types::Proof proof = Take(parsers::ParseProof(proofText), G16_ERR_VERIFY_INPUT, "proof");
  // Texts that do not belong together are an error, not an invalid proof.
  if (pub.size() + 1 != vk.IC.size()) {
    Raise(G16_ERR_VERIFY_INPUT, "public signals: " + std::to_string(pub.size()) +
                                    " public signals, but the verification key expects " +
                                    std::to_string(vk.IC.size() - 1));
  }
  for (size_t i = 0; i < pub.size(); ++i)
    if (sgn(pub[i]) < 0 || pub[i] >= types::R)
      Raise(G16_ERR_VERIFY_INPUT, "public signals: public signal " + std::to_string(i + 1) + " is not in [0, r)");
  return verifier::Verify(vk, proof, pub);
}

}  // namespace
}  // namespace g16::capi

using namespace g16::capi;

extern "C" {

const char* g16_version(void) { return G16_VERSION_TEXT; }

const char* g16_status_name(int code) {
  switch (code) {
    case G16_OK: return "G16_OK";
    case G16_ERR_ARGUMENT: return "G16_ERR_ARGUMENT";
    case G16_ERR_IO: return "G16_ERR_IO";
    case G16_ERR_KEY: return "G16_ERR_KEY";
    case G16_ERR_WITNESS: return "G16_ERR_WITNESS";
    case G16_ERR_MISMATCH: return "G16_ERR_MISMATCH";
    case G16_ERR_SHORT_BUFFER: return "G16_ERR_SHORT_BUFFER";
    case G16_ERR_VERIFY_INPUT: return "G16_ERR_VERIFY_INPUT";
    case G16_ERR_NO_MEMORY: return "G16_ERR_NO_MEMORY";
    case G16_ERR_INTERNAL: return "G16_ERR_INTERNAL";
    default: return "unknown";
  }
}

int g16_key_load_file(const char* path, int threads, g16_key** key, g16_error* err) {
  return Guard(err, [&] {
    Require(key, "key");
    *key = nullptr;
    Require(path, "path");
    *key = LoadKey(path, nullptr, 0, threads).release();
  });
}

int g16_key_load_buffer(const void* data, size_t size, int threads, g16_key** key, g16_error* err) {
  return Guard(err, [&] {
    Require(key, "key");
    *key = nullptr;
    *key = LoadKey(nullptr, data, size, threads).release();
  });
}

void g16_key_free(g16_key* key) { delete key; }

int g16_key_get_info(const g16_key* key, g16_key_info* info, g16_error* err) {
  return Guard(err, [&] {
    Require(key, "key");
    Require(info, "info");
    *info = {key->key.format == g16::types::KeyFormat::kZkey ? G16_KEY_ZKEY : G16_KEY_LEGACY, key->key.nVars,
             key->key.nPublic, key->key.domainSize, key->forgeable ? 1 : 0};
  });
}

int g16_key_output_sizes(const g16_key* key, size_t* proof_size, size_t* public_size, g16_error* err) {
  return Guard(err, [&] {
    Require(key, "key");
    Require(proof_size, "proof_size");
    Require(public_size, "public_size");
    const OutputSizes s = SizesFor(key->key.format, key->key.nPublic);
    *proof_size = s.proof;
    *public_size = s.pub;
  });
}

int g16_zkey_info_file(const char* path, g16_key_info* info, g16_error* err) {
  return Guard(err, [&] {
    Require(path, "path");
    Require(info, "info");
    if (KindOfFile(path) != g16::binfmt::FileKind::kZkey) Raise(G16_ERR_KEY, std::string(path) + ": not a .zkey");
    const auto file = Take(g16::binfmt::MappedFile::Open(path), G16_ERR_IO, path);
    *info = ZkeyCounts(file->bytes(), path);
  });
}

int g16_zkey_info_buffer(const void* data, size_t size, g16_key_info* info, g16_error* err) {
  return Guard(err, [&] {
    Require(info, "info");
    if (data == nullptr && size > 0) Require(data, "data");
    *info = ZkeyCounts(size == 0 ? std::span<const uint8_t>() : Bytes(data, size), "proving key buffer");
  });
}

int g16_output_sizes(int format, int64_t n_public, size_t* proof_size, size_t* public_size, g16_error* err) {
  return Guard(err, [&] {
    Require(proof_size, "proof_size");
    Require(public_size, "public_size");
    if (format != G16_KEY_LEGACY && format != G16_KEY_ZKEY)
      Raise(G16_ERR_ARGUMENT, "format: " + std::to_string(format) + " is not a g16_key_format");
    // A key's count fits the memory it was loaded into; this one only a sane bound.
    if (n_public < 0 || n_public > (int64_t{1} << 32))
      Raise(G16_ERR_ARGUMENT, "n_public: " + std::to_string(n_public) + " is not in 0 .. 2^32");
    const OutputSizes s =
        SizesFor(format == G16_KEY_ZKEY ? g16::types::KeyFormat::kZkey : g16::types::KeyFormat::kLegacy, n_public);
    *proof_size = s.proof;
    *public_size = s.pub;
  });
}

int g16_prove(const g16_key* key, const void* witness, size_t witness_size, int threads, char* proof_buf,
              size_t* proof_len, char* public_buf, size_t* public_len, g16_error* err) {
  return Guard(err, [&] {
    Require(key, "key");
    Require(proof_len, "proof_len");
    Require(public_len, "public_len");
    if (proof_buf == nullptr && *proof_len > 0) Require(proof_buf, "proof_buf");
    if (public_buf == nullptr && *public_len > 0) Require(public_buf, "public_buf");
    // The handle is shared by every proving thread; only its lock-guarded pool changes.
    const Texts t = Prove(const_cast<g16_key&>(*key), witness, witness_size, threads);
    const size_t needProof = t.proof.size() + 1, needPub = t.pub.size() + 1;
    if (*proof_len < needProof || *public_len < needPub) {
      const std::string what = *proof_len < needProof ? "proof buffer: " + std::to_string(*proof_len) +
                                                            " bytes, the proof needs " + std::to_string(needProof)
                                                      : "public buffer: " + std::to_string(*public_len) +
                                                            " bytes, the public signals need " + std::to_string(needPub);
      *proof_len = needProof;
      *public_len = needPub;
      Raise(G16_ERR_SHORT_BUFFER, what);
    }
    std::memcpy(proof_buf, t.proof.c_str(), needProof);
    std::memcpy(public_buf, t.pub.c_str(), needPub);
    *proof_len = t.proof.size();
    *public_len = t.pub.size();
  });
}

int g16_prove_alloc(const g16_key* key, const void* witness, size_t witness_size, int threads, char** proof_json,
                    char** public_json, g16_error* err) {
  return Guard(err, [&] {
    Require(proof_json, "proof_json");
    Require(public_json, "public_json");
    *proof_json = *public_json = nullptr;
    Require(key, "key");
    const Texts t = Prove(const_cast<g16_key&>(*key), witness, witness_size, threads);
    char* proof = static_cast<char*>(std::malloc(t.proof.size() + 1));
    char* pub = static_cast<char*>(std::malloc(t.pub.size() + 1));
    if (proof == nullptr || pub == nullptr) {
      std::free(proof);
      std::free(pub);
      throw std::bad_alloc();
    }
    std::memcpy(proof, t.proof.c_str(), t.proof.size() + 1);
    std::memcpy(pub, t.pub.c_str(), t.pub.size() + 1);
    *proof_json = proof;
    *public_json = pub;
  });
}

void g16_free(void* p) { std::free(p); }

int g16_verify(const char* vk_json, size_t vk_len, const char* public_json, size_t public_len, const char* proof_json,
               size_t proof_len, int* valid, g16_error* err) {
  return Guard(err, [&] {
    Require(valid, "valid");
    *valid = 0;
    Require(vk_json, "vk_json");
    Require(public_json, "public_json");
    Require(proof_json, "proof_json");
    *valid = VerifyTexts({vk_json, vk_len}, {public_json, public_len}, {proof_json, proof_len}) ? 1 : 0;
  });
}

}  // extern "C"
