/* g16: Groth16 proofs over BN254 as a C library.
 *
 * A key is loaded once (from a path or a buffer; a .zkey or a legacy JSON
 * proving key, with the checks `g16 prove` makes) and then proves any number
 * of witnesses (.wtns or a JSON array of decimal strings), from any number of
 * threads at once. A proof comes back as the two texts `g16 prove` writes:
 * proof.json and public.json (the JS tool's groth16 form for a .zkey, the
 * legacy form for a legacy key).
 *
 * Every function returns a g16_status and, when `err` is not NULL, fills it
 * with the same code and a one-line message; nothing aborts, nothing throws,
 * and no function writes past a length it was given.
 *
 * The interface is stable: functions and enum values are only ever added.
 */
#ifndef G16_G16_H
#define G16_G16_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define G16_API __attribute__((visibility("default")))
#else
#define G16_API
#endif

typedef enum g16_status {
  G16_OK = 0,
  G16_ERR_ARGUMENT = 1,     /* a NULL pointer or a value out of range */
  G16_ERR_IO = 2,           /* a file that cannot be read */
  G16_ERR_KEY = 3,          /* not a proving key, or one that fails its checks */
  G16_ERR_WITNESS = 4,      /* a witness that is neither a valid .wtns nor a JSON array of scalars */
  G16_ERR_MISMATCH = 5,     /* a witness that does not fit the key (its number of values) */
  G16_ERR_SHORT_BUFFER = 6, /* an output buffer too small; the lengths needed are returned */
  G16_ERR_VERIFY_INPUT = 7, /* a verification key, proof or public signals that cannot be read */
  G16_ERR_NO_MEMORY = 8,
  G16_ERR_INTERNAL = 9      /* no randomness, the thread library failed, or a fault of g16 */
} g16_status;

/* Long enough for any message g16 writes about its own inputs; a longer one
 * (a very long path) is cut, always NUL-terminated. */
#define G16_MESSAGE_SIZE 512

typedef struct g16_error {
  int code; /* a g16_status */
  char message[G16_MESSAGE_SIZE];
} g16_error;

typedef enum g16_key_format { G16_KEY_LEGACY = 0, G16_KEY_ZKEY = 1 } g16_key_format;

typedef struct g16_key g16_key;

typedef struct g16_key_info {
  int format; /* a g16_key_format */
  int64_t n_vars, n_public, domain_size;
  /* The key's gamma equals its delta: anyone can forge proofs for it (g16
   * prove warns; proofs are still made). */
  int forgeable;
} g16_key_info;

/* "0.1.0" */
G16_API const char* g16_version(void);

/* The name of a status ("G16_ERR_KEY"); "unknown" for any other number. */
G16_API const char* g16_status_name(int code);

/* `threads`: 0 for every core, else 1 .. 1024; also what a proof with this key
 * takes when it asks for 0. */
G16_API int g16_key_load_file(const char* path, int threads, g16_key** key, g16_error* err);
/* The bytes are copied: the buffer may be freed once this returns. */
G16_API int g16_key_load_buffer(const void* data, size_t size, int threads, g16_key** key, g16_error* err);
/* NULL is allowed. The key must not be in use by another thread. */
G16_API void g16_key_free(g16_key* key);
G16_API int g16_key_get_info(const g16_key* key, g16_key_info* info, g16_error* err);

/* A .zkey's counts from its container and Groth16 header alone (format, n_vars,
 * n_public, domain_size; forgeable is 0: the points are not read), for sizing
 * buffers before a key is loaded, at the cost of a few pages however large the
 * key. Not a check of the key: g16_key_load_* makes those. */
G16_API int g16_zkey_info_file(const char* path, g16_key_info* info, g16_error* err);
G16_API int g16_zkey_info_buffer(const void* data, size_t size, g16_key_info* info, g16_error* err);

/* The buffer sizes (NUL included) that hold any proof.json and public.json of
 * this key (a legacy key's JSON witness whose public values are not below r
 * may need more: g16_prove then says how much). */
G16_API int g16_key_output_sizes(const g16_key* key, size_t* proof_size, size_t* public_size, g16_error* err);
/* The same for any key of this format (a g16_key_format) and number of public signals. */
G16_API int g16_output_sizes(int format, int64_t n_public, size_t* proof_size, size_t* public_size, g16_error* err);

/* A proof into caller buffers. On entry *proof_len and *public_len are the
 * sizes of proof_buf and public_buf; on G16_OK they are the text lengths (the
 * texts are NUL-terminated); on G16_ERR_SHORT_BUFFER they are the sizes needed
 * (NUL included) and neither buffer was written. The witness is read, never
 * kept: the library's copies of its values and the quotient's buffers made
 * from them are wiped before it returns. Any number of threads may prove with
 * one key at once. */
G16_API int g16_prove(const g16_key* key, const void* witness, size_t witness_size, int threads, char* proof_buf,
                      size_t* proof_len, char* public_buf, size_t* public_len, g16_error* err);

/* The same into texts the library allocates (NUL-terminated; release each with
 * g16_free). On an error both pointers are set to NULL. */
G16_API int g16_prove_alloc(const g16_key* key, const void* witness, size_t witness_size, int threads,
                            char** proof_json, char** public_json, g16_error* err);

G16_API void g16_free(void* p);

/* Checks a proof against its public signals (the texts of
 * verification_key.json, public.json and proof.json, either spelling, as `g16
 * verify` reads them). G16_OK with *valid set to 1 or 0; inputs that cannot be
 * read or do not belong together are G16_ERR_VERIFY_INPUT, not an invalid
 * proof. */
G16_API int g16_verify(const char* vk_json, size_t vk_len, const char* public_json, size_t public_len,
                       const char* proof_json, size_t proof_len, int* valid, g16_error* err);

#ifdef __cplusplus
}
#endif

#endif /* G16_G16_H */
