// The ecosystem's native prover interface over g16's own C interface: the
// prover object is a g16_key, the codes and the size protocol are that
// interface's.
#include "g16/compat/prover.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "g16/g16.h"

namespace {

// Adapts g16's C interface to the ecosystem's prover functions. A prover object is a g16_key
// pointer: the create functions load it, prove calls borrow it, and destroy frees it. The one-shot
// functions run that whole cycle for a single proof, so the key is loaded anew on every call.
// Results pass through Answer, which turns g16 statuses into PROVER_ codes and copies the error
// text into the caller's buffer. The size queries load no key and give upper bounds that include
// the terminating NUL.
void Message(char* out, unsigned long long max, const char* text) {
  if (out == nullptr || max == 0) return;
  // Keeps one byte for the NUL: with max 8, a 14-character text is cut to 7. The zero check above
  // keeps max - 1 from wrapping.
  const size_t n = std::min<unsigned long long>(std::strlen(text), max - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// On success msg is left untouched, so callers must look at the code before reading it.
int Answer(int status, const g16_error& e, char* msg, unsigned long long max) {
  if (status == G16_OK) return PROVER_OK;
  Message(msg, max, e.message);
  switch (status) {
    case G16_ERR_SHORT_BUFFER: return PROVER_ERROR_SHORT_BUFFER;
    // g16_prove reports a mismatch when the witness's value count does not fit the key's
    // variables, hence the length code.
    case G16_ERR_MISMATCH: return PROVER_INVALID_WITNESS_LENGTH;
    default: return PROVER_ERROR;
  }
}

// A size_t may be narrower than the interface's 64-bit sizes.
size_t Narrow(unsigned long long v) { return static_cast<size_t>(std::min<unsigned long long>(v, SIZE_MAX)); }

// From the key's header alone: apps ask before every one-shot proof.
int PublicSize(int status, const g16_key_info& info, g16_error& e, unsigned long long* public_size, char* msg,
               unsigned long long max) {
  if (status == G16_OK) {
    size_t proof = 0, pub = 0;
    status = g16_output_sizes(G16_KEY_ZKEY, info.n_public, &proof, &pub, &e);
    if (status == G16_OK) *public_size = pub;
  }
  return Answer(status, e, msg, max);
}

// A null proof or pub is accepted when its size is 0, but the short-buffer answer comes only after
// the whole proof has been computed, so the size queries are the cheap way to ask.
int Prove(void* object, const void* wtns, unsigned long long wtns_size, char* proof, unsigned long long* proof_size,
          char* pub, unsigned long long* public_size, char* msg, unsigned long long max) {
  g16_error e{};
  if (proof_size == nullptr || public_size == nullptr) {
    Message(msg, max, "proof_size and public_size may not be NULL");
    return PROVER_ERROR;
  }
  // Refused rather than clamped: a clamped size would describe a cut-off witness.
  if (wtns_size > SIZE_MAX) {
    Message(msg, max, "witness buffer: larger than this machine's memory");
    return PROVER_ERROR;
  }
  // Clamping is harmless for these capacities, since no buffer can exceed SIZE_MAX bytes.
  size_t proofLen = Narrow(*proof_size), pubLen = Narrow(*public_size);
  // Threads 0 means the key's own setting, which Create's callers also leave at 0.
  const int status = g16_prove(static_cast<const g16_key*>(object), wtns, static_cast<size_t>(wtns_size), 0, proof,
                               &proofLen, pub, &pubLen, &e);
  // Both sizes are written even if one buffer was short. After success they hold text lengths: a
  // 10-character text needs 11 bytes but returns 10, so callers must restore the capacities before
  // the next proof. Other errors leave them unchanged.
  if (status == G16_OK || status == G16_ERR_SHORT_BUFFER) {
    *proof_size = proofLen;
    *public_size = pubLen;
  }
  return Answer(status, e, msg, max);
}

// The loaders null the key first and set it only on success, so a failed create leaves *object
// null.
int Create(void** object, int status, g16_key* key, const g16_error& e, char* msg, unsigned long long max) {
  *object = key;
  return Answer(status, e, msg, max);
}

}  // namespace

extern "C" {

int groth16_public_size_for_zkey_buf(const void* zkey_buffer, unsigned long long zkey_size,
                                     unsigned long long* public_size, char* error_msg,
                                     unsigned long long error_msg_maxsize) {
  g16_error e{};
  g16_key_info info{};
  // The -1 marks a message already written; returning early keeps Answer from replacing it with
  // the empty text in e.
  const int status = public_size == nullptr ? (Message(error_msg, error_msg_maxsize, "public_size: NULL"), -1)
                                            : g16_zkey_info_buffer(zkey_buffer, Narrow(zkey_size), &info, &e);
  if (status < 0) return PROVER_ERROR;
  return PublicSize(status, info, e, public_size, error_msg, error_msg_maxsize);
}

int groth16_public_size_for_zkey_file(const char* zkey_fname, unsigned long long* public_size, char* error_msg,
                                      unsigned long long error_msg_maxsize) {
  g16_error e{};
  g16_key_info info{};
  const int status = public_size == nullptr ? (Message(error_msg, error_msg_maxsize, "public_size: NULL"), -1)
                                            : g16_zkey_info_file(zkey_fname, &info, &e);
  if (status < 0) return PROVER_ERROR;
  return PublicSize(status, info, e, public_size, error_msg, error_msg_maxsize);
}

void groth16_proof_size(unsigned long long* proof_size) {
  size_t proof = 0, pub = 0;
  // The proof's bound does not depend on the public count, so 0 serves. On failure *proof_size
  // keeps its old value.
  if (proof_size != nullptr && g16_output_sizes(G16_KEY_ZKEY, 0, &proof, &pub, nullptr) == G16_OK) *proof_size = proof;
}

int groth16_prover_create(void** prover_object, const void* zkey_buffer, unsigned long long zkey_size,
                          char* error_msg, unsigned long long error_msg_maxsize) {
  // Checked before loading, because Create writes through the pointer on every path.
  if (prover_object == nullptr) return Message(error_msg, error_msg_maxsize, "prover_object: NULL"), PROVER_ERROR;
  g16_error e{};
  g16_key* key = nullptr;
  const int status = g16_key_load_buffer(zkey_buffer, Narrow(zkey_size), 0, &key, &e);
  return Create(prover_object, status, key, e, error_msg, error_msg_maxsize);
}

int groth16_prover_create_zkey_file(void** prover_object, const char* zkey_file_path, char* error_msg,
                                    unsigned long long error_msg_maxsize) {
  if (prover_object == nullptr) return Message(error_msg, error_msg_maxsize, "prover_object: NULL"), PROVER_ERROR;
  g16_error e{};
  g16_key* key = nullptr;
  const int status = g16_key_load_file(zkey_file_path, 0, &key, &e);
  return Create(prover_object, status, key, e, error_msg, error_msg_maxsize);
}

int groth16_prover_prove(void* prover_object, const void* wtns_buffer, unsigned long long wtns_size,
                         char* proof_buffer, unsigned long long* proof_size, char* public_buffer,
                         unsigned long long* public_size, char* error_msg, unsigned long long error_msg_maxsize) {
  return Prove(prover_object, wtns_buffer, wtns_size, proof_buffer, proof_size, public_buffer, public_size, error_msg,
               error_msg_maxsize);
}

// Null is accepted, as delete ignores it.
void groth16_prover_destroy(void* prover_object) { g16_key_free(static_cast<g16_key*>(prover_object)); }

int groth16_prover(const void* zkey_buffer, unsigned long long zkey_size, const void* wtns_buffer,
                   unsigned long long wtns_size, char* proof_buffer, unsigned long long* proof_size,
                   char* public_buffer, unsigned long long* public_size, char* error_msg,
                   unsigned long long error_msg_maxsize) {
  void* object = nullptr;
  int status = groth16_prover_create(&object, zkey_buffer, zkey_size, error_msg, error_msg_maxsize);
  // Nothing to destroy here: a failed create holds no key.
  if (status != PROVER_OK) return status;
  status = Prove(object, wtns_buffer, wtns_size, proof_buffer, proof_size, public_buffer, public_size, error_msg,
                 error_msg_maxsize);
  groth16_prover_destroy(object);
  return status;
}

int groth16_prover_zkey_file(const char* zkey_file_path, const void* wtns_buffer, unsigned long long wtns_size,
                             char* proof_buffer, unsigned long long* proof_size, char* public_buffer,
                             unsigned long long* public_size, char* error_msg, unsigned long long error_msg_maxsize) {
  void* object = nullptr;
  int status = groth16_prover_create_zkey_file(&object, zkey_file_path, error_msg, error_msg_maxsize);
  if (status != PROVER_OK) return status;
  status = Prove(object, wtns_buffer, wtns_size, proof_buffer, proof_size, public_buffer, public_size, error_msg,
                 error_msg_maxsize);
  // Runs whether or not the proof succeeded, which is why the status is stored first.
  groth16_prover_destroy(object);
  return status;
}

}  // extern "C"
