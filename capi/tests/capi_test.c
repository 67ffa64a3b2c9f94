/* The C interface as an app sees it, built against the installed library:
 *   capi_test ZKEY_DIR LEGACY_DIR
 * ZKEY_DIR holds circuit.zkey, witness.wtns, verification_key.json;
 * LEGACY_DIR proving_key.json, witness.json, verification_key.json (both as
 * `g16 setup` writes them). Proves and verifies with both key forms, from
 * paths and buffers, from several threads at once, and provokes every status.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <g16/g16.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

/* The status and the message's start, for each call expected to fail. */
static void Expect(int got, const g16_error* e, int want, const char* text) {
  CHECK(got == want, "got %s (%s), want %s", g16_status_name(got), e->message, g16_status_name(want));
  CHECK(e->code == got, "error code %d, returned %d", e->code, got);
  CHECK(text == NULL || strstr(e->message, text) != NULL, "message \"%s\" lacks \"%s\"", e->message, text);
}

static int Verify(const Bytes* vk, const char* pub, const char* proof) {
  g16_error e;
  int valid = -1;
  int s = g16_verify(vk->data, vk->size, pub, strlen(pub), proof, strlen(proof), &valid, &e);
  CHECK(s == G16_OK, "verify: %s", e.message);
  return valid;
}

static char path_zkey[4096], path_legacy[4096];

/* The text with every run of digits as one '#': the form without the numbers,
 * which differ from proof to proof. */
static char* Shape(const char* text) {
  char* out = malloc(strlen(text) + 1);
  char* o = out;
  for (const char* p = text; *p; ++p)
    if (!(*p >= '0' && *p <= '9')) *o++ = *p;
    else if (o == out || o[-1] != '#') *o++ = '#';
  *o = '\0';
  return out;
}

/* The texts are `g16 prove`'s: the public signals to the byte, the proof to its shape. */
static void SameAsCommand(const char* dir, const char* proof, const char* pub) {
  Bytes cp = ReadAll(dir, "cli_proof.json"), cs = ReadAll(dir, "cli_public.json");
  char *a = Shape(proof), *b = Shape(cp.data);
  CHECK(strcmp(pub, cs.data) == 0, "public signals\n%s\nbut g16 prove wrote\n%s", pub, cs.data);
  CHECK(strcmp(a, b) == 0, "proof shape\n%s\nbut g16 prove's is\n%s", a, b);
  free(a);
  free(b);
  free(cp.data);
  free(cs.data);
}

typedef struct {
  const g16_key* key;
  const Bytes* wtns;
  const Bytes* vk;
  int ok;
} Job;

static void* ProveMany(void* arg) {
  Job* j = arg;
  j->ok = 1;
  for (int i = 0; i < 3; ++i) {
    char *proof = NULL, *pub = NULL;
    g16_error e;
    if (g16_prove_alloc(j->key, j->wtns->data, j->wtns->size, 2, &proof, &pub, &e) != G16_OK ||
        Verify(j->vk, pub, proof) != 1)
      j->ok = 0;
    g16_free(proof);
    g16_free(pub);
  }
  return NULL;
}

/* Runs this program again as `capi_test --child KIND ZKEY_DIR`: a limit set
 * in the child stays out of this process. */
static int Child(const char* self, const char* kind, const char* dir) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--child", kind, dir, (char*)NULL);
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

/* No memory: a key buffer larger than the memory left, which the library
 * copies before reading. */
static int ChildNoMemory(void) {
  const size_t size = (size_t)256 << 20;
  char* buf = malloc(size);
  if (buf == NULL) return 98;
  memset(buf, 0, size);
  memcpy(buf, "zkey", 4);
  /* Room for what the process holds now and a little more, not for a copy. */
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == NULL || fscanf(f, "%lu", &pages) != 1) return 98;
  fclose(f);
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)64 << 20);
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 98;
  g16_key* key = NULL;
  g16_error e;
  int s = g16_key_load_buffer(buf, size, 1, &key, &e);
  Expect(s, &e, G16_ERR_NO_MEMORY, "out of memory");
  CHECK(key == NULL, "a key after a failed load");
  free(buf);
  return failures == 0 ? 0 : 1;
}

/* A fault inside: the operating system refuses the proof its randomness. */
static int ChildNoRandom(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/circuit.zkey", dir);
  Bytes w = ReadAll(dir, "witness.wtns");
  g16_key* key = NULL;
  g16_error e;
  if (g16_key_load_file(path, 1, &key, &e) != G16_OK) return 97;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    return 98;
  char *proof = NULL, *pub = NULL;
  int s = g16_prove_alloc(key, w.data, w.size, 1, &proof, &pub, &e);
  Expect(s, &e, G16_ERR_INTERNAL, "getrandom");
  CHECK(proof == NULL && pub == NULL, "texts after a failed proof");
  g16_key_free(key);
  free(w.data);
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0)
    return strcmp(argv[2], "memory") == 0 ? ChildNoMemory() : ChildNoRandom(argv[3]);
  if (argc != 3) {
    fprintf(stderr, "usage: capi_test ZKEY_DIR LEGACY_DIR\n");
    return 2;
  }
  const char* zdir = argv[1];
  const char* ldir = argv[2];
  snprintf(path_zkey, sizeof path_zkey, "%s/circuit.zkey", zdir);
  snprintf(path_legacy, sizeof path_legacy, "%s/proving_key.json", ldir);
  Bytes zkey = ReadAll(zdir, "circuit.zkey"), wtns = ReadAll(zdir, "witness.wtns"),
        zvk = ReadAll(zdir, "verification_key.json");
  Bytes lkey = ReadAll(ldir, "proving_key.json"), ljson = ReadAll(ldir, "witness.json"),
        lvk = ReadAll(ldir, "verification_key.json");
  g16_error e;
  CHECK(strlen(g16_version()) > 0, "no version");

  /* A zkey from its path, into caller buffers sized by the key. */
  g16_key* zk = NULL;
  CHECK(g16_key_load_file(path_zkey, 0, &zk, &e) == G16_OK, "load zkey: %s", e.message);
  g16_key_info info;
  CHECK(g16_key_get_info(zk, &info, &e) == G16_OK && info.format == G16_KEY_ZKEY && info.n_public >= 1,
        "zkey info");
  /* The header alone gives the same counts. */
  g16_key_info peek, peekBuf;
  CHECK(g16_zkey_info_file(path_zkey, &peek, &e) == G16_OK && g16_zkey_info_buffer(zkey.data, 1024, &peekBuf, &e) ==
            G16_ERR_KEY, "peek: %s", e.message);
  CHECK(g16_zkey_info_buffer(zkey.data, zkey.size, &peekBuf, &e) == G16_OK, "peek buffer: %s", e.message);
  CHECK(peek.n_vars == info.n_vars && peek.n_public == info.n_public && peek.domain_size == info.domain_size &&
            peekBuf.n_public == info.n_public && peek.format == G16_KEY_ZKEY,
        "peeked counts differ");
  Expect(g16_zkey_info_file(path_legacy, &peek, &e), &e, G16_ERR_KEY, "not a .zkey");
  size_t proofCap = 0, pubCap = 0;
  CHECK(g16_key_output_sizes(zk, &proofCap, &pubCap, &e) == G16_OK, "sizes: %s", e.message);
  char* proof = malloc(proofCap);
  char* pub = malloc(pubCap);
  size_t proofLen = proofCap, pubLen = pubCap;
  CHECK(g16_prove(zk, wtns.data, wtns.size, 0, proof, &proofLen, pub, &pubLen, &e) == G16_OK, "prove: %s",
        e.message);
  CHECK(proofLen == strlen(proof) && pubLen == strlen(pub), "lengths %zu %zu", proofLen, pubLen);
  CHECK(strstr(proof, "\"pi_a\": [") != NULL && strstr(proof, "\"protocol\": \"groth16\"") != NULL,
        "not the JS tool's form: %s", proof);
  CHECK(pub[0] == '[' && pub[1] == '\n', "public signals: %s", pub);
  CHECK(Verify(&zvk, pub, proof) == 1, "the proof does not verify");
  SameAsCommand(zdir, proof, pub);
  /* The same proof with another public signal is invalid, not an error. */
  char* other = strdup(pub);
  char* digit = strchr(other, '"') + 1;
  *digit = *digit == '1' ? '2' : '1';
  CHECK(Verify(&zvk, other, proof) == 0, "a wrong public signal verifies");
  free(other);

  /* Too small: the sizes needed come back and the buffers stay untouched. */
  char small[8];
  memset(small, 'x', sizeof small);
  size_t sl = sizeof small, pl = pubCap;
  Expect(g16_prove(zk, wtns.data, wtns.size, 0, small, &sl, pub, &pl, &e), &e, G16_ERR_SHORT_BUFFER,
         "proof buffer: 8 bytes");
  CHECK(sl == proofLen + 1 || (sl > sizeof small && sl <= proofCap), "needed %zu", sl);
  CHECK(memcmp(small, "xxxxxxxx", 8) == 0, "a short buffer was written");
  sl = proofCap;
  pl = 1;
  Expect(g16_prove(zk, wtns.data, wtns.size, 0, proof, &sl, pub, &pl, &e), &e, G16_ERR_SHORT_BUFFER,
         "public buffer: 1 bytes");
  CHECK(pl > 1 && pl <= pubCap, "needed %zu of %zu", pl, pubCap);

  /* Several threads at once on the one key. */
  pthread_t t[4];
  Job jobs[4];
  for (int i = 0; i < 4; ++i) {
    jobs[i] = (Job){zk, &wtns, &zvk, 0};
    pthread_create(&t[i], NULL, ProveMany, &jobs[i]);
  }
  for (int i = 0; i < 4; ++i) {
    pthread_join(t[i], NULL);
    CHECK(jobs[i].ok, "thread %d: a proof failed or did not verify", i);
  }

  /* A zkey from a buffer, which may go once loaded. */
  g16_key* zb = NULL;
  char* copy = malloc(zkey.size);
  memcpy(copy, zkey.data, zkey.size);
  CHECK(g16_key_load_buffer(copy, zkey.size, 0, &zb, &e) == G16_OK, "load zkey buffer: %s", e.message);
  memset(copy, 0, zkey.size);
  free(copy);
  char *p2 = NULL, *s2 = NULL;
  CHECK(g16_prove_alloc(zb, wtns.data, wtns.size, 0, &p2, &s2, &e) == G16_OK, "prove: %s", e.message);
  CHECK(Verify(&zvk, s2, p2) == 1, "the proof of the buffer's key does not verify");
  g16_free(p2);
  g16_free(s2);

  /* The zkey with the witness as JSON: the same public signals. */
  Bytes zjson = ReadAll(zdir, "witness.json");
  CHECK(g16_prove_alloc(zk, zjson.data, zjson.size, 0, &p2, &s2, &e) == G16_OK, "prove: %s", e.message);
  CHECK(strcmp(s2, pub) == 0, "public signals %s, from the .wtns %s", s2, pub);
  CHECK(Verify(&zvk, s2, p2) == 1, "the proof from a JSON witness does not verify");
  g16_free(p2);
  g16_free(s2);
  free(zjson.data);

  /* A legacy key, from its path and from a buffer, with its JSON witness, then its .wtns. */
  g16_key *lk = NULL, *lb = NULL;
  CHECK(g16_key_load_file(path_legacy, 0, &lk, &e) == G16_OK, "load legacy: %s", e.message);
  CHECK(g16_key_load_buffer(lkey.data, lkey.size, 0, &lb, &e) == G16_OK, "load legacy buffer: %s", e.message);
  CHECK(g16_key_get_info(lk, &info, &e) == G16_OK && info.format == G16_KEY_LEGACY, "legacy info");
  for (int i = 0; i < 2; ++i) {
    CHECK(g16_prove_alloc(i ? lb : lk, ljson.data, ljson.size, 0, &p2, &s2, &e) == G16_OK, "prove: %s", e.message);
    CHECK(strstr(p2, "\"protocol\":\"groth\"") != NULL, "not the legacy form: %s", p2);
    SameAsCommand(ldir, p2, s2);
    CHECK(Verify(&lvk, s2, p2) == 1, "the legacy proof does not verify");
    g16_free(p2);
    g16_free(s2);
  }
  Bytes lwtns = ReadAll(ldir, "witness.wtns");
  CHECK(g16_prove_alloc(lk, lwtns.data, lwtns.size, 0, &p2, &s2, &e) == G16_OK, "prove: %s", e.message);
  CHECK(Verify(&lvk, s2, p2) == 1, "the legacy proof from a .wtns does not verify");
  g16_free(p2);
  g16_free(s2);
  free(lwtns.data);

  /* Every other status. */
  g16_key* none = (g16_key*)&e;
  Expect(g16_key_load_file(NULL, 0, &none, &e), &e, G16_ERR_ARGUMENT, "path");
  CHECK(none == NULL, "the handle is not cleared");
  Expect(g16_key_load_file(path_zkey, -1, &none, &e), &e, G16_ERR_ARGUMENT, "threads");
  Expect(g16_key_load_file(path_zkey, 1025, &none, &e), &e, G16_ERR_ARGUMENT, "threads");
  Expect(g16_prove_alloc(NULL, wtns.data, wtns.size, 0, &p2, &s2, &e), &e, G16_ERR_ARGUMENT, "key");
  Expect(g16_output_sizes(7, 1, &sl, &pl, &e), &e, G16_ERR_ARGUMENT, "format");
  Expect(g16_key_load_file("/nonexistent/circuit.zkey", 0, &none, &e), &e, G16_ERR_IO,
         "/nonexistent/circuit.zkey: No such file");
  Expect(g16_key_load_file(zdir, 0, &none, &e), &e, G16_ERR_IO, "is a directory");
  /* A FIFO with no writer would block an open: refused before. */
  char fifo[4200];
  snprintf(fifo, sizeof fifo, "%s/key.fifo", zdir);
  CHECK(mkfifo(fifo, 0600) == 0, "mkfifo %s", fifo);
  Expect(g16_key_load_file(fifo, 0, &none, &e), &e, G16_ERR_IO, "not a regular file");
  Expect(g16_zkey_info_file(fifo, &peek, &e), &e, G16_ERR_IO, "not a regular file");
  unlink(fifo);
  Expect(g16_key_load_buffer(wtns.data, wtns.size, 0, &none, &e), &e, G16_ERR_KEY, "not a proving key but a .wtns");
  Expect(g16_key_load_buffer(zkey.data, zkey.size / 2, 0, &none, &e), &e, G16_ERR_KEY, "proving key buffer: ");
  Expect(g16_key_load_buffer("{\"nVars\": 1}", 12, 0, &none, &e), &e, G16_ERR_KEY, "proving key buffer: ");
  CHECK(none == NULL, "a handle after a failed load");
  Expect(g16_prove_alloc(zk, wtns.data, wtns.size - 1, 0, &p2, &s2, &e), &e, G16_ERR_WITNESS, "witness buffer: ");
  Expect(g16_prove_alloc(zk, "[\"1\", x]", 8, 0, &p2, &s2, &e), &e, G16_ERR_WITNESS, "witness buffer: ");
  Expect(g16_prove_alloc(zk, zkey.data, 64, 0, &p2, &s2, &e), &e, G16_ERR_WITNESS, "not a witness");
  CHECK(p2 == NULL && s2 == NULL, "texts after a failed proof");
  Expect(g16_prove_alloc(zk, "[\"1\", \"2\"]", 10, 0, &p2, &s2, &e), &e, G16_ERR_MISMATCH,
         "do not fit together: the witness has 2 values");
  Expect(g16_prove_alloc(lk, "[\"1\"]", 5, 0, &p2, &s2, &e), &e, G16_ERR_MISMATCH, "do not fit together");
  int valid = 7;
  Expect(g16_verify("{}", 2, pub, strlen(pub), proof, strlen(proof), &valid, &e), &e, G16_ERR_VERIFY_INPUT,
         "verification key: ");
  CHECK(valid == 0, "valid after an error");
  Expect(g16_verify(zvk.data, zvk.size, "[\"1\"]", 5, proof, strlen(proof), &valid, &e), &e, G16_ERR_VERIFY_INPUT,
         "public signals: 1 public signals, but the verification key expects 2");
  const char* big = "[\"1\", \"21888242871839275222246405745257275088548364400416034343698204186575808495617\"]";
  Expect(g16_verify(zvk.data, zvk.size, big, strlen(big), proof, strlen(proof), &valid, &e), &e,
         G16_ERR_VERIFY_INPUT, "public signal 2 is not in [0, r)");
  Expect(g16_verify(zvk.data, zvk.size, pub, strlen(pub), "{\"pi_a\": 1}", 11, &valid, &e), &e,
         G16_ERR_VERIFY_INPUT, "proof: ");
  /* NULL error records are allowed. */
  CHECK(g16_key_load_file(NULL, 0, &none, NULL) == G16_ERR_ARGUMENT, "no error record");
  CHECK(strcmp(g16_status_name(42), "unknown") == 0, "status name of 42");
  /* The sanitizers reserve terabytes of address space, and their operator new
   * reports a failed allocation instead of throwing: no memory limit there. */
  if (getenv("G16_SANITIZED") == NULL) CHECK(Child(argv[0], "memory", zdir) == 0, "the out-of-memory child failed");
  CHECK(Child(argv[0], "random", zdir) == 0, "the no-randomness child failed");

  g16_key_free(zk);
  g16_key_free(zb);
  g16_key_free(lk);
  g16_key_free(lb);
  g16_key_free(NULL);
  free(proof);
  free(pub);
  Bytes all[] = {zkey, wtns, zvk, lkey, ljson, lvk};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) free(all[i].data);
  if (failures == 0) printf("capi_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
