/* The native prover interface answered by g16, as an app written against
 * that interface calls it (its header included as "prover.h"):
 *   compat_test ZKEY_DIR    (circuit.zkey, witness.wtns, verification_key.json)
 */
#include <g16/g16.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "prover.h"

static Bytes vk;

static int Valid(const char* proof, const char* pub) {
  int valid = -1;
  g16_error e;
  if (g16_verify(vk.data, vk.size, pub, strlen(pub), proof, strlen(proof), &valid, &e) != G16_OK)
    fprintf(stderr, "verify: %s\n", e.message);
  return valid;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char zpath[4096];
  snprintf(zpath, sizeof zpath, "%s/circuit.zkey", argv[1]);
  Bytes zkey = ReadAll(argv[1], "circuit.zkey"), wtns = ReadAll(argv[1], "witness.wtns");
  vk = ReadAll(argv[1], "verification_key.json");
  char msg[256];

  unsigned long long proofSize = 0, pubSize = 0, pubSize2 = 0;
  groth16_proof_size(&proofSize);
  CHECK(proofSize > 100, "proof size %llu", proofSize);
  CHECK(groth16_public_size_for_zkey_file(zpath, &pubSize, msg, sizeof msg) == PROVER_OK, "%s", msg);
  CHECK(groth16_public_size_for_zkey_buf(zkey.data, zkey.size, &pubSize2, msg, sizeof msg) == PROVER_OK, "%s", msg);
  CHECK(pubSize == pubSize2 && pubSize > 4, "public sizes %llu %llu", pubSize, pubSize2);

  char* proof = malloc(proofSize);
  char* pub = malloc(pubSize);
  unsigned long long pl = proofSize, sl = pubSize;
  /* The one-shot calls, from a buffer and from a path. */
  CHECK(groth16_prover(zkey.data, zkey.size, wtns.data, wtns.size, proof, &pl, pub, &sl, msg, sizeof msg) ==
            PROVER_OK, "%s", msg);
  CHECK(pl == strlen(proof) && sl == strlen(pub), "lengths %llu %llu", pl, sl);
  CHECK(Valid(proof, pub) == 1, "one-shot proof from a buffer");
  pl = proofSize, sl = pubSize;
  CHECK(groth16_prover_zkey_file(zpath, wtns.data, wtns.size, proof, &pl, pub, &sl, msg, sizeof msg) == PROVER_OK,
        "%s", msg);
  CHECK(Valid(proof, pub) == 1, "one-shot proof from a path");

  /* The prover object, made both ways, for many proofs. */
  void* objects[2] = {NULL, NULL};
  CHECK(groth16_prover_create(&objects[0], zkey.data, zkey.size, msg, sizeof msg) == PROVER_OK, "%s", msg);
  CHECK(groth16_prover_create_zkey_file(&objects[1], zpath, msg, sizeof msg) == PROVER_OK, "%s", msg);
  for (int i = 0; i < 4; ++i) {
    pl = proofSize, sl = pubSize;
    CHECK(groth16_prover_prove(objects[i % 2], wtns.data, wtns.size, proof, &pl, pub, &sl, msg, sizeof msg) ==
              PROVER_OK, "%s", msg);
    CHECK(Valid(proof, pub) == 1, "proof %d", i);
  }

  /* A short buffer: the sizes that proof needed come back (another proof,
   * with other blinding, may need a few bytes more or less: the size queries
   * give the bound). */
  char tiny[4];
  memset(tiny, 'x', sizeof tiny);
  pl = sizeof tiny, sl = pubSize;
  CHECK(groth16_prover_prove(objects[0], wtns.data, wtns.size, tiny, &pl, pub, &sl, msg, sizeof msg) ==
            PROVER_ERROR_SHORT_BUFFER, "short buffer");
  CHECK(pl > sizeof tiny && pl <= proofSize && sl <= pubSize, "needed %llu %llu", pl, sl);
  CHECK(memcmp(tiny, "xxxx", 4) == 0, "a short buffer was written");

  /* The other codes, and a message cut to its buffer. */
  CHECK(groth16_prover_prove(objects[0], "[\"1\", \"2\"]", 10, proof, &pl, pub, &sl, msg, sizeof msg) ==
            PROVER_INVALID_WITNESS_LENGTH, "witness length");
  pl = proofSize, sl = pubSize;
  CHECK(groth16_prover_prove(objects[0], wtns.data, wtns.size - 3, proof, &pl, pub, &sl, msg, sizeof msg) ==
            PROVER_ERROR && strstr(msg, "witness") != NULL, "bad witness: %s", msg);
  void* bad = NULL;
  char cut[6];
  memset(cut, 'x', sizeof cut);
  CHECK(groth16_prover_create(&bad, wtns.data, wtns.size, cut, sizeof cut) == PROVER_ERROR && bad == NULL,
        "a witness as the key");
  CHECK(strlen(cut) == sizeof cut - 1, "message not cut: %s", cut);
  CHECK(groth16_prover_create_zkey_file(&bad, "/nonexistent.zkey", msg, sizeof msg) == PROVER_ERROR &&
            strstr(msg, "/nonexistent.zkey") != NULL, "missing file: %s", msg);
  CHECK(groth16_public_size_for_zkey_buf(zkey.data, 10, &pubSize2, msg, sizeof msg) == PROVER_ERROR, "short key");
  CHECK(groth16_prover(zkey.data, 10, wtns.data, wtns.size, proof, &pl, pub, &sl, NULL, 0) == PROVER_ERROR,
        "one-shot with a bad key, no message buffer");

  groth16_prover_destroy(objects[0]);
  groth16_prover_destroy(objects[1]);
  free(proof);
  free(pub);
  free(zkey.data);
  free(wtns.data);
  free(vk.data);
  if (failures == 0) printf("compat_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
